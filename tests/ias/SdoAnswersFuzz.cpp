// Fuzz target: the decoders of the card's SDO answers (public keys, PIN and reset-code control parameters).
#include <cstddef>
#include <cstdint>

#include "scframework/ias/SecurityDataObjects.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const scframework::ias::Bytes answer(data, size);
    if (auto rsa = scframework::ias::decodeDoupRsaPublicKey(answer)) (void)rsa->modulus.size();
    if (auto ec = scframework::ias::decodeDoupEcPublicKey(answer)) (void)ec->publicPoint.size();
    if (auto docp = scframework::ias::decodeDocpAuthenticationObject(answer)) {
        // A decoded object must encode again without reading out of bounds.
        (void)docp->encoded();
    }
    return 0;
}
