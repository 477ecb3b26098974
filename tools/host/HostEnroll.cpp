// The host's enrolment: a certificate issued by a CA of the caller's for a container's key, written to the
// card and read back.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <fstream>
#include <memory>

#include "platform/StatusCodes.h"
#include "tools/host/HostCommon.h"
#include "tools/host/TransactedTable.h"

namespace tessel::host {

namespace {

template <class T, void (*Free)(T*)>
struct OsslDeleter
{
    void operator()(T* p) const { Free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, OsslDeleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, OsslDeleter<X509, X509_free>>;

/// The public key of a container's public-key blob: a PUBLICKEYBLOB of an RSA key (little-endian modulus) or a CNG
/// ECC public blob of P-256, P-384 or P-521 (big-endian X and Y); null for anything else.
PkeyPtr publicKeyOfBlob(const std::vector<BYTE>& blob)
{
    auto le32 = [&](size_t at) {
        return static_cast<uint32_t>(blob[at]) | static_cast<uint32_t>(blob[at + 1]) << 8 |
               static_cast<uint32_t>(blob[at + 2]) << 16 | static_cast<uint32_t>(blob[at + 3]) << 24;
    };
    OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
    if (!build) return nullptr;
    const char* type = nullptr;
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    std::vector<BYTE> point;
    bool ok = false;
    if (blob.size() >= 20 && blob[0] == 0x06 && le32(8) == 0x31415352) {  // "RSA1"
        const uint32_t bits = le32(12);
        if (bits >= 512 && bits <= 16384 && bits % 8 == 0 && blob.size() == 20 + bits / 8) {
            type = "RSA";
            n = BN_lebin2bn(blob.data() + 20, static_cast<int>(bits / 8), nullptr);
            e = BN_new();
            ok = n && e && BN_set_word(e, le32(16)) == 1 &&
                 OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, n) == 1 &&
                 OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, e) == 1;
        }
    } else if (blob.size() >= 8) {
        const uint32_t coordinate = le32(4);
        const char* curve = coordinate == 32   ? "P-256"
                            : coordinate == 48 ? "P-384"
                            : coordinate == 66 ? "P-521"
                                               : nullptr;
        if (curve && blob.size() == 8 + 2 * static_cast<size_t>(coordinate)) {
            type = "EC";
            point.push_back(0x04);
            point.insert(point.end(), blob.begin() + 8, blob.end());
            ok = OSSL_PARAM_BLD_push_utf8_string(build, OSSL_PKEY_PARAM_GROUP_NAME, curve, 0) == 1 &&
                 OSSL_PARAM_BLD_push_octet_string(build, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) == 1;
        }
    }
    OSSL_PARAM* params = ok ? OSSL_PARAM_BLD_to_param(build) : nullptr;
    EVP_PKEY* key = nullptr;
    if (params) {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
        if (ctx && EVP_PKEY_fromdata_init(ctx) == 1) EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
        EVP_PKEY_CTX_free(ctx);
    }
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(build);
    BN_free(n);
    BN_free(e);
    return PkeyPtr(key);
}

/// The first PEM object of a file, read by `read`; null when there is none.
template <class T>
T* readPem(const std::string& path, T* (*read)(BIO*, T**, pem_password_cb*, void*))
{
    BIO* bio = BIO_new_file(path.c_str(), "rb");
    if (!bio) return nullptr;
    T* object = read(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return object;
}

bool addExtension(X509* certificate, X509* issuer, int nid, const char* value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, certificate, nullptr, nullptr, 0);
    auto* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    const bool ok = extension && X509_add_ext(certificate, extension, -1) == 1;
    X509_EXTENSION_free(extension);
    return ok;
}

/// A certificate for `key`, issued and signed (SHA-256) by the CA: a fresh random serial, valid from now for
/// `days`, an end entity whose key usage follows the container's slot (signature, or key exchange: RSA key
/// encipherment, EC key agreement). Empty when openssl refuses a step.
std::vector<BYTE> issueCertificate(EVP_PKEY* key, bool signatureSlot, X509* ca, EVP_PKEY* caKey,
                                   const std::string& commonName, long days)
{
    X509Ptr certificate(X509_new());
    if (!certificate) return {};
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1) return {};
    serial[0] &= 0x7F;
    BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
    ASN1_INTEGER* asn1Serial = number ? BN_to_ASN1_INTEGER(number, nullptr) : nullptr;
    BN_free(number);
    // auto: the Windows headers take X509_NAME for a macro of their own.
    auto* subject = X509_NAME_new();
    const bool rsa = EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA;
    const char* usage = signatureSlot ? "critical,digitalSignature"
                        : rsa         ? "critical,digitalSignature,keyEncipherment"
                                      : "critical,digitalSignature,keyAgreement";
    bool ok = asn1Serial && subject && X509_set_version(certificate.get(), 2) == 1 &&
              X509_set_serialNumber(certificate.get(), asn1Serial) == 1 &&
              X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                         reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0) == 1 &&
              X509_set_subject_name(certificate.get(), subject) == 1 &&
              X509_set_issuer_name(certificate.get(), X509_get_subject_name(ca)) == 1 &&
              X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0) &&
              X509_gmtime_adj(X509_getm_notAfter(certificate.get()), days * 24 * 3600) &&
              X509_set_pubkey(certificate.get(), key) == 1 &&
              addExtension(certificate.get(), ca, NID_basic_constraints, "critical,CA:FALSE") &&
              addExtension(certificate.get(), ca, NID_key_usage, usage) &&
              addExtension(certificate.get(), ca, NID_subject_key_identifier, "hash") &&
              addExtension(certificate.get(), ca, NID_authority_key_identifier, "keyid:always") &&
              X509_sign(certificate.get(), caKey, EVP_sha256()) > 0;
    ASN1_INTEGER_free(asn1Serial);
    X509_NAME_free(subject);
    if (!ok) return {};
    unsigned char* der = nullptr;
    const int length = i2d_X509(certificate.get(), &der);
    std::vector<BYTE> out(der, der + (length > 0 ? length : 0));
    OPENSSL_free(der);
    return out;
}

std::string pemOf(const std::vector<BYTE>& der)
{
    const std::string b64 = base64(der.data(), der.size());
    std::string out = "-----BEGIN CERTIFICATE-----\n";
    for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
    return out + "-----END CERTIFICATE-----\n";
}

}  // namespace

// Enrols a container, as a certificate enrolment through the smart-card providers does: after the user PIN, a key
// pair generated on the card into the container (--existing keeps the key the container has), its public key
// taken from CardGetContainerInfo, a certificate for it issued by the CA of --ca-cert and --ca-key, created and
// written as the container's certificate file (kscNN for a signature key, kxcNN otherwise), and read back, which
// must give the same bytes. The certificate goes to --out as PEM (else to standard output).
int enroll(const Options& opt, int argc, char** argv)
{
    const CommandOptions o = parseCommandOptions(argc, argv);
    const int container = containerArgument(o);
    if (container < 0 || container > 0xFF || o.get("--ca-cert").empty() || o.get("--ca-key").empty()) return 2;
    const bool existing = o.has("--existing");
    const unsigned long keySpec = std::strtoul(o.get("--key-spec", "1").c_str(), nullptr, 10);
    if (!existing && (keySpec < 1 || keySpec > 8)) return 2;
    const DWORD keySize =
        static_cast<DWORD>(std::strtoul(o.get("--key-size", keySpec <= 2 ? "2048" : "0").c_str(), nullptr, 10));
    const long days = std::strtol(o.get("--days", "365").c_str(), nullptr, 10);
    if (days < 1 || days > 36500) return 2;
    X509Ptr ca(readPem<X509>(o.get("--ca-cert"), PEM_read_bio_X509));
    PkeyPtr caKey(readPem<EVP_PKEY>(o.get("--ca-key"), PEM_read_bio_PrivateKey));
    if (!ca || !caKey || X509_check_private_key(ca.get(), caKey.get()) != 1) {
        std::fprintf(stderr, "tessel-host: %s and %s are no CA certificate and its key\n", o.get("--ca-cert").c_str(),
                     o.get("--ca-key").c_str());
        return 1;
    }
    char defaultName[48];
    std::snprintf(defaultName, sizeof defaultName, "Tessel enrolled container %02d", container);
    const std::string commonName = o.get("--subject", defaultName);
    std::string pin = obtainPin(o, "--pin", "PIN: ");
    if (pin.empty()) return 2;
    return withCard(opt, [&](CARD_DATA& cd) {
        // The PIN and the operation that needs it in one card transaction, with the deauthentication after it.
        const HeldCard held(cd);
        if (int rc = verifyForKey(cd, o, pin)) return rc;
        const int result = [&]() -> int {
            const BYTE index = static_cast<BYTE>(container);
            DWORD rc = 0;
            if (!existing) {
                rc = cd.pfnCardCreateContainer(&cd, index, CARD_CREATE_CONTAINER_KEY_GEN, static_cast<DWORD>(keySpec),
                                               keySize, nullptr);
                if (rc) return fail("CardCreateContainer", rc);
                std::fprintf(stderr, "container %02d: key pair generated\n", container);
            }
            CONTAINER_INFO info{};
            info.dwVersion = CONTAINER_INFO_CURRENT_VERSION;
            if ((rc = cd.pfnCardGetContainerInfo(&cd, index, 0, &info))) return fail("CardGetContainerInfo", rc);
            const bool signatureSlot = info.cbSigPublicKey != 0;
            const std::vector<BYTE> blob = takeContainerPublicKey(info);
            PkeyPtr key = publicKeyOfBlob(blob);
            if (!key) {
                std::fprintf(stderr, "tessel-host: container %02d has no public key to certify\n", container);
                return 1;
            }
            const std::vector<BYTE> der =
                issueCertificate(key.get(), signatureSlot, ca.get(), caKey.get(), commonName, days);
            if (der.empty()) {
                std::fprintf(stderr, "tessel-host: openssl issued no certificate\n");
                return 1;
            }
            char name[6];
            std::snprintf(name, sizeof name, "%s%02x", signatureSlot ? "ksc" : "kxc", container);
            char mscp[] = "mscp";
            // A container enrolled before keeps its file, which the new certificate replaces.
            rc = cd.pfnCardCreateFile(&cd, mscp, name, 0, EveryoneReadUserWriteAc);
            if (rc && rc != static_cast<DWORD>(ERROR_FILE_EXISTS)) return fail("CardCreateFile", rc);
            std::vector<BYTE> data = der;
            if ((rc = cd.pfnCardWriteFile(&cd, mscp, name, 0, data.data(), static_cast<DWORD>(data.size()))))
                return fail("CardWriteFile", rc);
            PBYTE back = nullptr;
            DWORD backSize = 0;
            if ((rc = cd.pfnCardReadFile(&cd, mscp, name, 0, &back, &backSize))) return fail("CardReadFile", rc);
            const bool same = backSize == der.size() && std::equal(der.begin(), der.end(), back);
            hostFree(back);
            if (!same) {
                std::fprintf(stderr, "tessel-host: mscp/%s reads back other bytes than were written\n", name);
                return 1;
            }
            std::fprintf(stderr, "container %02d: certificate \"%s\" written to mscp/%s (%zu bytes) and read back\n",
                         container, commonName.c_str(), name, der.size());
            const std::string pem = pemOf(der);
            const std::string out = o.get("--out");
            if (out.empty()) {
                std::printf("%s", pem.c_str());
                return 0;
            }
            std::ofstream file(out, std::ios::binary);
            file << pem;
            return file ? 0 : fail("writing the certificate", SCARD_F_UNKNOWN_ERROR);
        }();
        cd.pfnCardDeauthenticateEx(&cd, 0xFF, 0);
        return result;
    });
}

}  // namespace tessel::host
