// Minidriver conversion helpers.
#include "minidriver/api/ConversionHelpers.h"

#include <cstdint>
#include <cstring>

#include "minidriver/api/CardMechanisms.h"
#include "minidriver/card/KeyContainers.h"
#include "platform/Text.h"
#include "scframework/core/StringUtils.h"
#include "scframework/framework-crypto/DomainParameter.h"
#include "scframework/pkcs15map/DerHelpers.h"

namespace tessel::minidriver {

// Converts names, roles, hash names and key specifications between the host interface and the
// system's own forms, and turns numeric codes into log texts. Most conversions are stateless
// lookups that answer unknown input with a fixed fallback instead of an error. keySpecForKey is
// the exception in that it may also write the key size back to its caller.
std::string toStoreName(const char* name)
{
    return name ? scframework::core::toLower(name) : std::string();
}

bool isValidFileName(const char* name)
{
    if (!name) return true;
    for (size_t i = 0; i < 255 && name[i]; ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (c >= 0x01 && c <= 0x1F) return false;
        // strchr would also match the terminating zero, but the loop condition ends before c can
        // be 0.
        if (std::strchr("\"*/:<>?\\|", c)) return false;
    }
    return true;
}

namespace {

// Exact match including the end: for "user", the text "users" passes the loop and fails on
// text[4], while "use" fails at its own terminator, so nothing behind it is read.
bool equalsWide(const WCHAR* text, const char* ascii)
{
    if (!text) return false;
    size_t i = 0;
    for (; ascii[i]; ++i)
        if (text[i] != static_cast<WCHAR>(static_cast<unsigned char>(ascii[i]))) return false;
    return text[i] == 0;
}

std::string fromTable(uint32_t value, std::initializer_list<std::pair<uint32_t, const char*>> table)
{
    for (const auto& [v, text] : table)
        if (v == value) return text;
    return "invalid value";
}

}  // namespace

unsigned roleFromUserName(const WCHAR* name)
{
    if (equalsWide(name, "user")) return 1;
    if (equalsWide(name, "admin")) return 2;
    return 0;
}

scframework::crypto::HashType hashTypeFromAlgorithmName(const WCHAR* name)
{
    const HashAlgorithm* row = hashByName(name);
    // The fallback cannot be told from a real SHA-1 request by the result.
    return row ? row->hash : scframework::crypto::HASH_SHA1;
}

std::string pinTypeText(uint32_t v)
{
    return fromTable(v, {{0, "AlphaNumericPinType (Regular PIN)"},
                         {1, "ExternalPinType (Biometric PIN)"},
                         {2, "ChallengeResponsePinType (Challenge/Response PIN)"},
                         {3, "EmptyPinType (No PIN)"}});
}

std::string pinPurposeText(uint32_t v)
{
    return fromTable(v, {{0, "AuthenticationPin (Authentication PIN)"},
                         {1, "DigitalSignaturePin (Digital Signature PIN)"},
                         {2, "EncryptionPin (Encryption PIN)"},
                         {3, "NonRepudiationPin (Non Repudiation PIN)"},
                         {4, "AdministratorPin (Administrator PIN)"},
                         {5, "PrimaryCardPin (Primary Card PIN)"},
                         {6, "UnblockOnlyPin (Unblock only PIN (PUK))"}});
}

std::string pinCachePolicyText(uint32_t v)
{
    return fromTable(v,
                     {{0, "PinCacheNormal"}, {1, "PinCacheTimed"}, {2, "PinCacheNone"}, {3, "PinCacheAlwaysPrompt"}});
}

std::string cacheModeText(uint32_t v)
{
    // Numbering starts at 1 here, so 0 gives "invalid value", unlike the PIN tables that start at
    // 0.
    return fromTable(v, {{1, "Global Cache"}, {2, "Session Cache"}, {3, "No Cache"}});
}

std::string pinStrengthText(uint32_t v)
{
    return fromTable(v, {{1, "Plaintext"}, {2, "Session Pin"}});
}

int keySpecForKey(uint32_t& keySize, bool isRsa, bool signature, const scframework::datamodel::KeyObject* key)
{
    if (isRsa) return signature ? 2 : 1;
    // The first of three consecutive EC specifications, ordered by size: a 384-bit key gives 3 + 1
    // = 4 for signature and 6 + 1 = 7 otherwise.
    const int family = signature ? 3 : 6;
    auto bySize = [family](uint32_t bits) {
        switch (bits) {
            case 256:
                return family;
            case 384:
                return family + 1;
            case 521:
                return family + 2;
            default:
                return -1;
        }
    };
    // A size given by the caller is final: 512 gives -1 even if the key object names a supported
    // curve.
    if (keySize != 0) return bySize(keySize);
    // The cast yields null for a null key as well as for one of another type, so both end in -1.
    const auto* ec = dynamic_cast<const scframework::datamodel::EcPrivateKeyObject*>(key);
    if (!ec || ec->ecParams.empty()) return -1;
    const std::string oid = scframework::pkcs15map::oidDerToText(ec->ecParams);
    if (oid.empty()) return -1;
    const auto curve = scframework::crypto::findNamedCurve(oid);
    if (!curve) return -1;
    const int spec = bySize(static_cast<uint32_t>(curve->bits));
    // Written back only for a supported curve: a 384-bit curve without the signature flag returns
    // 7 and sets keySize to 384, while another size returns -1 and leaves it 0.
    if (spec > 0) keySize = static_cast<uint32_t>(curve->bits);
    return spec;
}

std::vector<unsigned char> curveOidForKeySpec(uint32_t keySpec)
{
    return curveOfKeySpec(keySpec);
}

}  // namespace tessel::minidriver
