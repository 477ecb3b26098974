// The host's key commands: sign, import, generate and delete keys, the containers' public keys and
// properties, card properties, RSA decryption and ECDH key derivation.
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/pem.h>

#include <cstdlib>
#include <cstring>

#include "platform/StatusCodes.h"
#include "tools/host/HostCommon.h"
#include "tools/host/TransactedTable.h"

namespace tessel::host {

namespace {

// The host's unpadding of a whole block: this host hands back a block without padding as it is.
DWORD WINAPI unpadNone(PCARD_RSA_DECRYPT_INFO info, DWORD* length, PBYTE* out)
{
    if (info->dwPaddingType != CARD_PADDING_NONE) return SCARD_E_UNSUPPORTED_FEATURE;
    *out = static_cast<PBYTE>(hostAlloc(info->cbData));
    if (!*out) return SCARD_E_NO_MEMORY;
    std::memcpy(*out, info->pbData, info->cbData);
    *length = info->cbData;
    return 0;
}

}  // namespace

namespace {

// Without --key-spec the container's own key names it: an EC key of P-256, P-384 or P-521 signs as that curve's
// ECDSA key; an RSA key (or a key that cannot be read) as the signature key.
DWORD defaultSigningKeySpec(CARD_DATA& cd, BYTE container)
{
    CONTAINER_INFO info{};
    info.dwVersion = CONTAINER_INFO_CURRENT_VERSION;
    if (cd.pfnCardGetContainerInfo(&cd, container, 0, &info) != 0) return AT_SIGNATURE;
    const std::vector<BYTE> blob = takeContainerPublicKey(info);
    const bool rsa = blob.size() >= 2 && blob[0] == 0x06 && blob[1] == 0x02;
    if (rsa) return AT_SIGNATURE;
    switch (blobKeyBits(blob.data(), static_cast<DWORD>(blob.size()))) {
        case 256:
            return AT_ECDSA_P256;
        case 384:
            return AT_ECDSA_P384;
        case 521:
            return AT_ECDSA_P521;
        default:
            return AT_SIGNATURE;
    }
}

}  // namespace

// Signs the hash of a file. RSA signatures are written big-endian (the host's little-endian form reversed),
// ECDSA signatures as DER (from the raw r || s), so that openssl pkeyutl -verify reads them as they are.
int sign(const Options& opt, int argc, char** argv)
{
    const CommandOptions o = parseCommandOptions(argc, argv);
    const int container = containerArgument(o);
    if (container < 0 || o.positional.size() < 2) return 2;
    const HashChoice* h = hashChoice(o.get("--hash", "sha256"));
    if (!h) return 2;
    std::vector<BYTE> data;
    if (!readWholeFile(o.positional[1], data)) {
        std::fprintf(stderr, "tessel-host: cannot read %s\n", o.positional[1].c_str());
        return 1;
    }
    std::vector<BYTE> digest(EVP_MAX_MD_SIZE);
    unsigned int digestLength = 0;
    EVP_Digest(data.data(), data.size(), digest.data(), &digestLength, h->md(), nullptr);
    digest.resize(digestLength);
    const DWORD keySpec = static_cast<DWORD>(std::strtoul(o.get("--key-spec", "0").c_str(), nullptr, 10));
    std::string pin = obtainPin(o, "--pin", "PIN: ");
    if (pin.empty()) return 2;
    return withCard(opt, [&](CARD_DATA& cd) {
        // The PIN and the operation that needs it in one card transaction, with the deauthentication after it.
        const HeldCard held(cd);
        if (int rc = verifyForKey(cd, o, pin)) return rc;
        std::vector<WCHAR> algId(h->cng, h->cng + std::char_traits<char16_t>::length(h->cng) + 1);
        BCRYPT_PSS_PADDING_INFO pss{reinterpret_cast<LPCWSTR>(algId.data()), static_cast<ULONG>(digest.size())};
        CARD_SIGNING_INFO info{};
        info.dwVersion = 2;
        info.bContainerIndex = static_cast<BYTE>(container);
        info.dwKeySpec = keySpec ? keySpec : defaultSigningKeySpec(cd, static_cast<BYTE>(container));
        info.aiHashAlg = h->alg;
        info.pbData = digest.data();
        info.cbData = static_cast<DWORD>(digest.size());
        if (o.has("--pss")) {
            info.dwSigningFlags = CARD_PADDING_INFO_PRESENT | CRYPT_NOHASHOID;
            info.dwPaddingType = CARD_PADDING_PSS;
            info.pPaddingInfo = &pss;
            if (!keySpec && info.dwKeySpec == AT_SIGNATURE) info.dwKeySpec = AT_KEYEXCHANGE;
        }
        const DWORD rc = cd.pfnCardSignData(&cd, &info);
        if (rc) return fail("CardSignData", rc);
        std::vector<BYTE> signature(info.pbSignedData, info.pbSignedData + info.cbSignedData);
        hostFree(info.pbSignedData);
        cd.pfnCardDeauthenticateEx(&cd, 0xFF, 0);
        // The container's key decides the form: a raw r || s of a P-256, P-384 or P-521 key has 64, 96 or 132
        // bytes, which no RSA key of a multiple of 64 bits gives; --key-spec names the kind outright.
        const size_t n = signature.size();
        const bool ec = keySpec ? keySpec >= 3 : (n == 64 || n == 96 || n == 132);
        if (!ec) {
            std::reverse(signature.begin(), signature.end());
        } else if (!o.has("--raw")) {
            const size_t half = signature.size() / 2;
            ECDSA_SIG* sig = ECDSA_SIG_new();
            ECDSA_SIG_set0(sig, BN_bin2bn(signature.data(), static_cast<int>(half), nullptr),
                           BN_bin2bn(signature.data() + half, static_cast<int>(half), nullptr));
            unsigned char* der = nullptr;
            const int n = i2d_ECDSA_SIG(sig, &der);
            signature.assign(der, der + (n > 0 ? n : 0));
            OPENSSL_free(der);
            ECDSA_SIG_free(sig);
        }
        if (!writeOutput(o, signature)) return fail("writing the signature", SCARD_F_UNKNOWN_ERROR);
        return 0;
    });
}

// Imports a key blob into a container: a CryptoAPI RSA private-key blob (openssl rsa -outform MSBLOB) or a CNG
// EC private-key blob, after the user PIN. The key size of an RSA blob is read from the blob itself.
int importKey(const Options& opt, int argc, char** argv)
{
    const CommandOptions o = parseCommandOptions(argc, argv);
    const int container = containerArgument(o);
    if (container < 0 || o.positional.size() < 2) return 2;
    const unsigned long keySpec = std::strtoul(o.get("--key-spec", "1").c_str(), nullptr, 10);
    if (keySpec < 1 || keySpec > 8) return 2;
    std::vector<BYTE> blob;
    if (!readWholeFile(o.positional[1], blob) || blob.empty()) {
        std::fprintf(stderr, "tessel-host: cannot read %s\n", o.positional[1].c_str());
        return 1;
    }
    DWORD keySize = 0;
    if (keySpec <= 2 && blob.size() >= 16)
        keySize =
            static_cast<DWORD>(blob[12] | (blob[13] << 8) | (blob[14] << 16) | (static_cast<DWORD>(blob[15]) << 24));
    std::string pin = obtainPin(o, "--pin", "PIN: ");
    if (pin.empty()) return 2;
    return withCard(opt, [&](CARD_DATA& cd) {
        // The PIN and the operation that needs it in one card transaction, with the deauthentication after it.
        const HeldCard held(cd);
        if (int rc = verifyForKey(cd, o, pin)) return rc;
        const DWORD rc = cd.pfnCardCreateContainer(&cd, static_cast<BYTE>(container), CARD_CREATE_CONTAINER_KEY_IMPORT,
                                                   static_cast<DWORD>(keySpec), keySize, blob.data());
        std::fill(blob.begin(), blob.end(), 0);
        cd.pfnCardDeauthenticateEx(&cd, 0xFF, 0);
        if (rc) return fail("CardCreateContainer", rc);
        std::printf("container %02d: key imported\n", container);
        return 0;
    });
}

// Generates a key pair on the card into a container, after the user PIN.
int generateKey(const Options& opt, int argc, char** argv)
{
    const CommandOptions o = parseCommandOptions(argc, argv);
    const int container = containerArgument(o);
    if (container < 0) return 2;
    const unsigned long keySpec = std::strtoul(o.get("--key-spec", "1").c_str(), nullptr, 10);
    if (keySpec < 1 || keySpec > 8) return 2;
    const DWORD keySize =
        static_cast<DWORD>(std::strtoul(o.get("--key-size", keySpec <= 2 ? "2048" : "0").c_str(), nullptr, 10));
    std::string pin = obtainPin(o, "--pin", "PIN: ");
    if (pin.empty()) return 2;
    return withCard(opt, [&](CARD_DATA& cd) {
        // The PIN and the operation that needs it in one card transaction, with the deauthentication after it.
        const HeldCard held(cd);
        if (int rc = verifyForKey(cd, o, pin)) return rc;
        const DWORD rc = cd.pfnCardCreateContainer(&cd, static_cast<BYTE>(container), CARD_CREATE_CONTAINER_KEY_GEN,
                                                   static_cast<DWORD>(keySpec), keySize, nullptr);
        cd.pfnCardDeauthenticateEx(&cd, 0xFF, 0);
        if (rc) return fail("CardCreateContainer", rc);
        std::printf("container %02d: key pair generated\n", container);
        return 0;
    });
}

// Deletes a container and its key pair, after the user PIN.
int deleteKey(const Options& opt, int argc, char** argv)
{
    const CommandOptions o = parseCommandOptions(argc, argv);
    const int container = containerArgument(o);
    if (container < 0) return 2;
    std::string pin = obtainPin(o, "--pin", "PIN: ");
    if (pin.empty()) return 2;
    return withCard(opt, [&](CARD_DATA& cd) {
        // The PIN and the operation that needs it in one card transaction, with the deauthentication after it.
        const HeldCard held(cd);
        if (int rc = verifyForKey(cd, o, pin)) return rc;
        const DWORD rc = cd.pfnCardDeleteContainer(&cd, static_cast<BYTE>(container), 0);
        cd.pfnCardDeauthenticateEx(&cd, 0xFF, 0);
        if (rc) return fail("CardDeleteContainer", rc);
        std::printf("container %02d: deleted\n", container);
        return 0;
    });
}

// The public key blob of a container as CardGetContainerInfo hands it over (PUBLICKEYBLOB for RSA, a CNG public
// blob for EC), in hex or into a file.
int containerInfo(const Options& opt, int argc, char** argv)
{
    const CommandOptions o = parseCommandOptions(argc, argv);
    const int container = containerArgument(o);
    if (container < 0) return 2;
    return withCard(opt, [&](CARD_DATA& cd) {
        CONTAINER_INFO info{};
        info.dwVersion = CONTAINER_INFO_CURRENT_VERSION;
        const DWORD rc = cd.pfnCardGetContainerInfo(&cd, static_cast<BYTE>(container), 0, &info);
        if (rc) return fail("CardGetContainerInfo", rc);
        const bool signature = info.cbSigPublicKey != 0;
        const std::vector<BYTE> blob = takeContainerPublicKey(info);
        if (blob.empty()) {
            std::fprintf(stderr, "tessel-host: container %02d has no public key\n", container);
            return 1;
        }
        std::fprintf(stderr, "container %02d: %s key of %u bits\n", container, signature ? "signature" : "key-exchange",
                     blobKeyBits(blob.data(), static_cast<DWORD>(blob.size())));
        return writeOutput(o, blob) ? 0 : fail("writing the key blob", SCARD_F_UNKNOWN_ERROR);
    });
}

// A container property that is a number ("PIN Identifier", "Associated ECDH Key" and the like), in decimal.
int containerProperty(const Options& opt, int argc, char** argv)
{
    const CommandOptions o = parseCommandOptions(argc, argv);
    const int container = containerArgument(o);
    if (container < 0 || o.positional.size() < 2) return 2;
    const std::string& name = o.positional[1];
    std::vector<WCHAR> property(name.begin(), name.end());
    property.push_back(0);
    return withCard(opt, [&](CARD_DATA& cd) {
        BYTE value[4] = {};
        DWORD size = 0;
        const DWORD rc = cd.pfnCardGetContainerProperty(&cd, static_cast<BYTE>(container), property.data(), value,
                                                        sizeof value, &size, 0);
        if (rc) return fail("CardGetContainerProperty", rc);
        DWORD number = 0;
        for (DWORD i = size; i-- > 0;) number = number << 8 | value[i];
        std::printf("%s: %lu\n", name.c_str(), static_cast<unsigned long>(number));
        return 0;
    });
}

// A card property read by name, shown in the form of its record: "PIN Information" with its fields, "Key Sizes"
// with its four bit lengths, a four-byte value as a number, anything else as hex.
int property(const Options& opt, int argc, char** argv)
{
    const CommandOptions o = parseCommandOptions(argc, argv);
    if (o.positional.empty() || o.positional.size() > 2) return 2;
    const std::string& name = o.positional[0];
    DWORD flags = 0;
    if (o.positional.size() == 2) {
        char* end = nullptr;
        const unsigned long value = std::strtoul(o.positional[1].c_str(), &end, 0);
        if (o.positional[1].empty() || *end != '\0' || value > 0xFFFFFFFFul) return 2;
        flags = static_cast<DWORD>(value);
    }
    std::vector<WCHAR> property(name.begin(), name.end());
    property.push_back(0);
    return withCard(opt, [&](CARD_DATA& cd) {
        std::vector<BYTE> value(4096);
        DWORD size = 0;
        if (name == "PIN Information") {
            PIN_INFO info{};
            info.dwVersion = PIN_INFO_CURRENT_VERSION;
            std::memcpy(value.data(), &info, sizeof info);
        } else if (name == "Key Sizes") {
            CARD_KEY_SIZES sizes{};
            sizes.dwVersion = CARD_KEY_SIZES_CURRENT_VERSION;
            std::memcpy(value.data(), &sizes, sizeof sizes);
        }
        const DWORD rc =
            cd.pfnCardGetProperty(&cd, property.data(), value.data(), static_cast<DWORD>(value.size()), &size, flags);
        if (rc) return fail("CardGetProperty", rc);
        if (name == "PIN Information" && size >= sizeof(PIN_INFO)) {
            PIN_INFO info;
            std::memcpy(&info, value.data(), sizeof info);
            std::printf("type %u, purpose %u, change 0x%02X, unblock 0x%02X, cache %u %u\n",
                        static_cast<unsigned>(info.PinType), static_cast<unsigned>(info.PinPurpose),
                        static_cast<unsigned>(info.dwChangePermission), static_cast<unsigned>(info.dwUnblockPermission),
                        static_cast<unsigned>(info.PinCachePolicy.PinCachePolicyType),
                        static_cast<unsigned>(info.PinCachePolicy.dwPinCachePolicyInfo));
        } else if (name == "Key Sizes" && size >= sizeof(CARD_KEY_SIZES)) {
            CARD_KEY_SIZES sizes;
            std::memcpy(&sizes, value.data(), sizeof sizes);
            std::printf("minimum %u, default %u, maximum %u, increment %u\n",
                        static_cast<unsigned>(sizes.dwMinimumBitlen), static_cast<unsigned>(sizes.dwDefaultBitlen),
                        static_cast<unsigned>(sizes.dwMaximumBitlen), static_cast<unsigned>(sizes.dwIncrementalBitlen));
        } else if (size == 4) {
            DWORD number = 0;
            for (DWORD i = size; i-- > 0;) number = number << 8 | value[i];
            std::printf("%lu\n", static_cast<unsigned long>(number));
        } else {
            for (DWORD i = 0; i < size && i < value.size(); ++i) std::printf("%02X", value[i]);
            std::printf("\n");
        }
        return 0;
    });
}

// Decrypts a file of openssl's big-endian RSA ciphertext; the plaintext goes to --out (else hex).
int decrypt(const Options& opt, int argc, char** argv)
{
    const CommandOptions o = parseCommandOptions(argc, argv);
    const int container = containerArgument(o);
    if (container < 0 || o.positional.size() < 2) return 2;
    std::vector<BYTE> block;
    if (!readWholeFile(o.positional[1], block) || block.empty()) {
        std::fprintf(stderr, "tessel-host: cannot read %s\n", o.positional[1].c_str());
        return 1;
    }
    const std::string padding = o.get("--padding", "pkcs1");
    const HashChoice* h = hashChoice(o.get("--hash", "sha1"));
    if (!h || (padding != "pkcs1" && padding != "oaep" && padding != "none")) return 2;
    std::string pin = obtainPin(o, "--pin", "PIN: ");
    if (pin.empty()) return 2;
    return withCard(opt, [&](CARD_DATA& cd) {
        if (!cd.pfnCardRSADecrypt) return fail("CardRSADecrypt", SCARD_E_UNSUPPORTED_FEATURE);
        // The PIN and the operation that needs it in one card transaction, with the deauthentication after it.
        const HeldCard held(cd);
        if (int rc = verifyForKey(cd, o, pin)) return rc;
        std::reverse(block.begin(), block.end());
        std::vector<WCHAR> algId(h->cng, h->cng + std::char_traits<char16_t>::length(h->cng) + 1);
        BCRYPT_OAEP_PADDING_INFO oaep{reinterpret_cast<LPCWSTR>(algId.data()), nullptr, 0};
        CARD_RSA_DECRYPT_INFO info{};
        info.dwVersion = 2;
        info.bContainerIndex = static_cast<BYTE>(container);
        info.dwKeySpec = 1;
        info.pbData = block.data();
        info.cbData = static_cast<DWORD>(block.size());
        info.dwPaddingType = padding == "oaep"   ? CARD_PADDING_OAEP
                             : padding == "none" ? CARD_PADDING_NONE
                                                 : CARD_PADDING_PKCS1;
        if (padding == "oaep") info.pPaddingInfo = &oaep;
        cd.pfnCspUnpadData = unpadNone;
        const DWORD rc = cd.pfnCardRSADecrypt(&cd, &info);
        cd.pfnCardDeauthenticateEx(&cd, 0xFF, 0);
        if (rc) return fail("CardRSADecrypt", rc);
        std::vector<BYTE> plain(block.begin(), block.begin() + info.cbData);
        std::reverse(plain.begin(), plain.end());
        std::fill(block.begin(), block.end(), 0);
        const bool ok = writeOutput(o, plain);
        std::fill(plain.begin(), plain.end(), 0);
        return ok ? 0 : fail("writing the plaintext", SCARD_F_UNKNOWN_ERROR);
    });
}

// Agrees a secret with a peer's public key (a PEM or DER file) and derives key material from it.
int derive(const Options& opt, int argc, char** argv)
{
    const CommandOptions o = parseCommandOptions(argc, argv);
    const int container = containerArgument(o);
    if (container < 0 || o.positional.size() < 2) return 2;
    std::vector<BYTE> peerFile;
    if (!readWholeFile(o.positional[1], peerFile)) return 1;
    EVP_PKEY* peer = nullptr;
    {
        const unsigned char* p = peerFile.data();
        peer = d2i_PUBKEY(nullptr, &p, static_cast<long>(peerFile.size()));
        if (!peer) {
            BIO* bio = BIO_new_mem_buf(peerFile.data(), static_cast<int>(peerFile.size()));
            peer = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
            BIO_free(bio);
        }
    }
    if (!peer) {
        std::fprintf(stderr, "tessel-host: %s holds no public key\n", o.positional[1].c_str());
        return 1;
    }
    std::vector<BYTE> point(133);
    size_t pointLength = 0;
    EVP_PKEY_get_octet_string_param(peer, "encoded-pub-key", point.data(), point.size(), &pointLength);
    const int bits = EVP_PKEY_get_bits(peer);
    EVP_PKEY_free(peer);
    const size_t coordinate = (static_cast<size_t>(bits) + 7) / 8;
    if (pointLength != 1 + 2 * coordinate || point[0] != 4) return 1;
    const uint32_t magic = bits == 256 ? 0x314B4345 : bits == 384 ? 0x334B4345 : 0x354B4345;
    std::vector<BYTE> blob(8);
    for (int i = 0; i < 4; ++i) {
        blob[i] = static_cast<BYTE>(magic >> (8 * i));
        blob[4 + i] = static_cast<BYTE>(coordinate >> (8 * i));
    }
    blob.insert(blob.end(), point.begin() + 1, point.begin() + static_cast<long>(pointLength));
    const std::string kdf = o.get("--kdf", "HASH");
    const std::string labelText = o.get("--label");
    std::vector<BYTE> label(labelText.begin(), labelText.end());
    std::vector<BYTE> seed, key, other, prepend, append;
    if ((o.values.count("--seed") && !parseHexOption(o.get("--seed"), seed)) ||
        (o.values.count("--hmac-key") && !parseHexOption(o.get("--hmac-key"), key)) ||
        (o.values.count("--other-info") && !parseHexOption(o.get("--other-info"), other)))
        return 2;
    const std::string hashName = o.get("--hash");
    std::u16string hash16(hashName.begin(), hashName.end());
    std::vector<BYTE> hashBytes(reinterpret_cast<const BYTE*>(hash16.c_str()),
                                reinterpret_cast<const BYTE*>(hash16.c_str()) + 2 * (hash16.size() + 1));
    uint32_t protocol = static_cast<uint32_t>(std::strtoul(o.get("--tls-protocol", "0").c_str(), nullptr, 0));
    std::string pin = obtainPin(o, "--pin", "PIN: ");
    if (pin.empty()) return 2;
    return withCard(opt, [&](CARD_DATA& cd) {
        if (!cd.pfnCardConstructDHAgreement) return fail("CardConstructDHAgreement", SCARD_E_UNSUPPORTED_FEATURE);
        // The PIN and the operation that needs it in one card transaction, with the deauthentication after it.
        const HeldCard held(cd);
        if (int rc = verifyForKey(cd, o, pin)) return rc;
        CARD_DH_AGREEMENT_INFO agreement{};
        agreement.dwVersion = 2;
        agreement.bContainerIndex = static_cast<BYTE>(container);
        agreement.dwPublicKey = static_cast<DWORD>(blob.size());
        agreement.pbPublicKey = blob.data();
        DWORD rc = cd.pfnCardConstructDHAgreement(&cd, &agreement);
        if (rc) return fail("CardConstructDHAgreement", rc);
        std::vector<BCryptBuffer> buffers;
        auto add = [&buffers](ULONG type, std::vector<BYTE>& v) {
            if (!v.empty()) buffers.push_back({static_cast<ULONG>(v.size()), type, v.data()});
        };
        if (!hashName.empty()) buffers.push_back({static_cast<ULONG>(hashBytes.size()), 0, hashBytes.data()});
        add(3, key);
        add(4, label);
        add(5, seed);
        add(8, other);
        if (protocol) buffers.push_back({4, 7, &protocol});
        BCryptBufferDesc list{0, static_cast<ULONG>(buffers.size()), buffers.data()};
        std::vector<WCHAR> kdfName(kdf.begin(), kdf.end());
        kdfName.push_back(0);
        CARD_DERIVE_KEY derived{};
        derived.dwVersion = 1;
        derived.dwFlags = o.has("--secret-as-key") ? 1 : 0;
        derived.pwszKDF = kdfName.data();
        derived.bSecretAgreementIndex = agreement.bSecretAgreementIndex;
        derived.pParameterList = buffers.empty() ? nullptr : &list;
        rc = cd.pfnCardDeriveKey(&cd, &derived);
        std::vector<BYTE> out(derived.pbDerivedKey,
                              derived.pbDerivedKey + (derived.pbDerivedKey ? derived.cbDerivedKey : 0));
        hostFree(derived.pbDerivedKey);
        cd.pfnCardDestroyDHAgreement(&cd, agreement.bSecretAgreementIndex, 0);
        cd.pfnCardDeauthenticateEx(&cd, 0xFF, 0);
        if (rc) return fail("CardDeriveKey", rc);
        const bool ok = writeOutput(o, out);
        std::fill(out.begin(), out.end(), 0);
        return ok ? 0 : 1;
    });
}

}  // namespace tessel::host
