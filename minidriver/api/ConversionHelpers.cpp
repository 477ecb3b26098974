// Minidriver conversion helpers.
#include "minidriver/api/ConversionHelpers.h"

#include <cstring>

#include "platform/Text.h"
#include "scframework/core/StringUtils.h"

namespace tessel::minidriver {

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
        if (std::strchr("\"*/:<>?\\|", c)) return false;
    }
    return true;
}

namespace {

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
    using namespace scframework::crypto;
    if (equalsWide(name, "MD5")) return HASH_MD5;
    if (equalsWide(name, "SHA256")) return HASH_SHA256;
    if (equalsWide(name, "SHA384")) return HASH_SHA384;
    if (equalsWide(name, "SHA512")) return HASH_SHA512;
    return HASH_SHA1;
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
    return fromTable(v, {{1, "Global Cache"}, {2, "Session Cache"}, {3, "No Cache"}});
}

std::string pinStrengthText(uint32_t v)
{
    return fromTable(v, {{1, "Plaintext"}, {2, "Session Pin"}});
}

std::vector<unsigned char> curveOidForKeySpec(uint32_t keySpec)
{
    switch (keySpec) {
        case 3:
        case 6:
            return {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
        case 4:
        case 7:
            return {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x22};
        case 5:
        case 8:
            return {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x23};
        default:
            return {};
    }
}

}  // namespace tessel::minidriver
