// Fuzz target: the private-key blob decoders, with the length their header declares and with the bytes
// given.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "minidriver/api/KeyBlobs.h"
#include "scframework/framework-crypto/ECKey.h"
#include "scframework/framework-crypto/RSAKey.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace tessel::minidriver;
    const std::vector<unsigned char> input(data, data + size);
    if (size >= 20) (void)rsaPrivateKeyBlobLength(input.data());
    if (size >= 8) (void)ecPrivateKeyBlobLength(input.data());
    if (auto rsa = rsaPrivateKeyFromBlob(input.data(), input.size())) {
        uint32_t m = 0;
        (void)buildRsaPublicKeyBlob(1, m, std::move(rsa));
    }
    if (auto ec = ecPrivateKeyFromBlob(input.data(), input.size())) {
        uint32_t c = 0;
        (void)buildEccPublicKeyBlob(3, c, std::move(ec));
    }
    return 0;
}
