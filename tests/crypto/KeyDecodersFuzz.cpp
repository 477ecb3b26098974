// Fuzz target: the decoders of key blobs that arrive from peers and cards (SubjectPublicKeyInfo and
// PKCS#8 of every key kind). Each must refuse or accept without reading outside its input.
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "scframework/framework-crypto/DHKey.h"
#include "scframework/framework-crypto/ECKey.h"
#include "scframework/framework-crypto/MLKEMKey.h"
#include "scframework/framework-crypto/RSAKey.h"

using namespace scframework::crypto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    IntBuffer<uint8_t> in(data, size);
    (void)createRSAPublicKeyFromSpki(in);
    (void)createECPublicKeyFromSpki(in);
    (void)createDHKeyFromPrivateKeyInfo(in);
    try {
        (void)createMLKEMPublicKeyFromSpki(in);
    } catch (const std::runtime_error&) {
    }
    try {
        (void)createMLKEMKeyFromPrivateKeyInfo(in);
    } catch (const std::runtime_error&) {
    }
    return 0;
}
