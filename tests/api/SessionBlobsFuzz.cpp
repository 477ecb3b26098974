// Fuzz target: the blobs a host or a peer hands to the key functions: CNG key-data blobs, the messages of a
// shared-key establishment, blocks to decrypt under a session key (its key, chaining mode and IV taken from
// the input), session PINs, and the peer's ECDH public-key blob of CardConstructDHAgreement on each curve.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "minidriver/api/CryptoHelpers.h"
#include "minidriver/api/SessionKeys.h"
#include "minidriver/api/SessionPin.h"

using namespace tessel::minidriver;

namespace {

const WCHAR kCbc[] = TESSEL_WSTR("ChainingModeCBC");
const WCHAR kEcb[] = TESSEL_WSTR("ChainingModeECB");
const WCHAR kGcm[] = TESSEL_WSTR("ChainingModeGCM");
const WCHAR kAes[] = TESSEL_WSTR("AES");
const WCHAR kDes[] = TESSEL_WSTR("3DES");

template <size_t N>
void setText(WCHAR (&field)[N], const WCHAR* text)
{
    size_t i = 0;
    for (; text[i] && i + 1 < N; ++i) field[i] = text[i];
    field[i] = 0;
}

void sessionKeyBlock(const uint8_t* data, size_t size)
{
    // One header byte: key length, chaining mode, algorithm and IV length; then the key, then the block.
    if (size < 1) return;
    const uint8_t header = data[0];
    static const size_t kKeyLengths[] = {16, 24, 32, 0, 15, 33, 16, 32};
    const size_t keyLength = kKeyLengths[header & 7];
    const uint8_t* rest = data + 1;
    size_t left = size - 1;
    if (left < keyLength) return;
    SessionKeyEntry entry;
    entry.key = SecretBytes(rest, keyLength);
    rest += keyLength;
    left -= keyLength;
    switch ((header >> 3) & 3) {
        case 0:
            setText(entry.chainingMode, kCbc);
            break;
        case 1:
            setText(entry.chainingMode, kEcb);
            break;
        case 2:
            setText(entry.chainingMode, kGcm);
            break;
        default:
            break;  // empty: the default mode
    }
    if (header & 0x20) setText(entry.algorithmName, kDes);
    if (!(header & 0x40)) setText(entry.algorithmName, kAes);
    // The usable form's IV of zeros, or a length byte and 16 bytes of IV from the input.
    entry.ivLength = 16;
    if (!(header & 0x80)) {
        if (left < 17) return;
        entry.ivLength = rest[0];
        std::memcpy(entry.iv, rest + 1, 16);
        rest += 17;
        left -= 17;
    }
    SecretBytes plain;
    if (decryptSessionKeyData(entry, rest, left, plain)) {
        // PKCS#7 padding leaves at most one block less than what was decrypted.
        if (plain.size() > left) std::abort();
    }
}

void keyExchange(const uint8_t* data, size_t size)
{
    const auto parts = parseKeyExchangeMessage(size ? data : nullptr, size);
    if (!parts) return;
    if (parts->part1.size() + parts->part2.size() + kKeyExchangeHeader > size) std::abort();
    // What the server accepts, written again, is accepted again with the same parts.
    const auto rebuilt = buildKeyExchangeMessage(parts->type, parts->part1, parts->part2);
    if (!rebuilt) std::abort();
    const auto again = parseKeyExchangeMessage(rebuilt->data(), rebuilt->size());
    if (!again || again->type != parts->type || again->part1 != parts->part1 || again->part2 != parts->part2)
        std::abort();
}

void sessionPin(const uint8_t* data, size_t size)
{
    const ByteBuffer cardId(std::vector<unsigned char>(16, 0x5A));
    (void)decryptSessionPin(0x81, 1, cardId, size ? data : nullptr, size);
    // A blob of this process with the input laid over it: only the unchanged one passes.
    std::vector<unsigned char> blob;
    encryptSessionPin(0x81, 1, cardId, blob);
    bool changed = false;
    for (size_t i = 0; i < size && i < blob.size(); ++i) {
        changed |= data[i] != 0;
        blob[i] ^= data[i];
    }
    if (decryptSessionPin(0x81, 1, cardId, blob.data(), blob.size()) == 0 && changed) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const SecretBytes key = parseKeyDataBlob(size ? data : nullptr, size);
    if (!key.empty() && key.size() + 12 > size) std::abort();
    keyExchange(data, size);
    sessionKeyBlock(data, size);
    sessionPin(data, size);
    for (unsigned bits : {256u, 384u, 521u, 255u}) {
        ByteBuffer point;
        if (peerPointFromBlob(size ? data : nullptr, size, bits, point) == 0 && point.size() != size - 7) std::abort();
    }
    return 0;
}
