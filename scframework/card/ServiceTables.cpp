// The numbering tables shared by the card services: platform names, profile GUIDs, well-known AIDs.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <unordered_map>

#include "scframework/card/CardMechanismIds.h"
#include "scframework/card/CardService.h"

namespace scframework::card {

const ByteVector kCardManagerAid = {0xA0, 0x00, 0x00, 0x01, 0x51, 0x00, 0x00};
const ByteVector kCardManagerAidAlt = {0xA0, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00};
const ByteVector kCidAid = {0xA0, 0x00, 0x00, 0x03, 0x97, 0x43, 0x49, 0x44, 0x5F, 0x01, 0x00};

// Matching ignores case because the copy is upper-cased to fit the table's keys; braces or blanks
// around the GUID make it miss. A GUID outside the table gives 0, a number no entry uses.
int profileNumberFromGuid(std::string guid)
{
    static const std::unordered_map<std::string, int> kGuids = {
        {"5800F6C2-FBF1-49F9-8B5B-570F323B814E", 1},  {"17DE44AA-46F2-4C5F-AA22-1F2B2C4F93F7", 2},
        {"ADB50DA1-56D9-48C2-9B79-4D3C1CD9A288", 3},  {"9292192A-6FC2-4CA3-8C2A-1CDD90D6D937", 4},
        {"AC4E1282-C03A-49C2-96CE-36187333ED02", 5},  {"BC404AD9-42A1-44B5-A5FB-299B157F7F83", 6},
        {"7099B2DF-C581-4CE6-AA29-5BF8EB670211", 7},  {"F69BD459-DB19-4CBC-8766-02E356947B4C", 8},
        {"F5170301-F98B-4704-ADBE-27C47F5FD581", 9},  {"76C059DD-5297-487D-B6B0-47C5B2F212EA", 10},
        {"669EE171-6398-4D5D-86D5-BC273E8F8F7E", 11}, {"B437270F-6251-4F65-BE01-D8C6850875C7", 12},
    };
    // toupper is undefined for negative values other than EOF, so each character is passed as
    // unsigned char.
    std::transform(guid.begin(), guid.end(), guid.begin(), [](unsigned char c) { return std::toupper(c); });
    const auto it = kGuids.find(guid);
    return it == kGuids.end() ? 0 : it->second;
}

// Reads the last four bytes, or fewer if there are fewer, as a big-endian number: 01 02 03 04 05
// gives 0x02030405, 12 34 gives 0x1234 and an empty vector gives 0.
uint32_t numberFromTrailingBytes(const ByteVector& bytes)
{
    uint32_t value = 0;
    const size_t start = bytes.size() > 4 ? bytes.size() - 4 : 0;
    for (size_t i = start; i < bytes.size(); ++i) value = (value << 8) | bytes[i];
    return value;
}

bool isRsaMechanism(uint32_t m)
{
    return m == 1 || (m >= 3 && m <= 9) || m == 0x0D || m == 0x0E || (m >= 0x40 && m <= 0x47) ||
           (m >= 0x60 && m <= 0x67) || (m >= mechanism_id::kRsaOaepSha1 && m <= mechanism_id::kRsaOaepSha512);
}

std::string platformName(int applicationType, int profileId)
{
    static const char* const kNames[] = {"Unknown", "Iso7816",  "IAS",  "Veritor", "PIV",
                                         "IAS-LDS", "CombICAO", "Kalm", "LDS",     "Pagina"};
    // The range test keeps the index inside kNames. The suffixes below depend on the profile
    // alone, so type 0 with profile 4 gives "Unknown (SSCD)".
    std::string name = applicationType >= 1 && applicationType <= 9 ? kNames[applicationType] : "Unknown";
    if (profileId == 4) name += " (SSCD)";
    if (profileId == 14) name += " (P60)";
    if (profileId == 15) name += " (P71)";
    return name;
}

// The colon before each component keeps paths apart whose bytes run together: {A0 00} with id 2F01
// gives "!EF!:A000:2F01", while {A0}, {00} gives "!EF!:A0:00:2F01".
std::string buildFileCacheKey(const datamodel::ObjectPath& path)
{
    std::string key = "!EF!";
    char hex[3];
    for (const auto& component : path.adfList) {
        key += ':';
        for (unsigned char b : component) {
            std::snprintf(hex, sizeof hex, "%02X", b);
            key += hex;
        }
    }
    char id[8];
    std::snprintf(id, sizeof id, ":%04X", static_cast<unsigned>(path.id));
    return key + id;
}

}  // namespace scframework::card
