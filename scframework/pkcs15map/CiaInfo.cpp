// CIAInfo label and last update, application directory records, supported algorithms.
#include "scframework/pkcs15map/CiaInfo.h"

#include <ctime>

#include "scframework/core/StringUtils.h"
#include "scframework/pkcs15map/AccessRules.h"

namespace scframework::pkcs15map {

using namespace scframework::iso7816_15;
using datamodel::ObjectPath;

namespace {

// Reads and rewrites CIAInfo data, turns directory records into card applications, and builds two
// tables from the supported algorithms. This method is the shared entry for raw CIAInfo bytes: it
// throws unless they start with the SEQUENCE tag 0x30, and reports empty input as tag 0.
// setCiaInfoLabel lets that exception through to its caller, while the two last-update methods
// catch it and fall back to false or to the unchanged bytes. The algorithm tables start from a
// structure that is already decoded.
void decodeCiaInfo(const Bytes& bytes, CIAInfo& out)
{
    if (bytes.empty() || bytes[0] != 0x30)
        throw SNACC::InvalidTagException("CIAInfo", bytes.empty() ? 0 : bytes[0], __FILE__, __LINE__, " CIAInfo::BDec");
    decodeDer(bytes, out);
}

// Returns true only for a last update that refers to a file by an understood path. In every other
// case the caller's path is left untouched.
bool referencedPath(const LastUpdate& lastUpdate, ObjectPath& path)
{
    if (lastUpdate.choiceId != LastUpdate::referencedTimeCid || !lastUpdate.referencedTime) return false;
    const ReferencedValue& value = *lastUpdate.referencedTime;
    if (value.choiceId != ReferencedValue::pathCid || !value.path) return false;
    ObjectPath candidate;
    bool understood = false;
    pathToIsoPath(value.path, candidate, understood);
    if (understood) path = candidate;
    return understood;
}

}  // namespace

Bytes setCiaInfoLabel(const Bytes& ciaInfo, const std::string& label)
{
    CIAInfo info;
    decodeCiaInfo(ciaInfo, info);
    // The label is optional in CIAInfo, so one is created when the card data has none.
    if (!info.label) info.label = new UTF8String2;
    *info.label = core::toWString(label);
    return encodeDer(info);
}

// On true exactly one output is filled: the time when CIAInfo holds it directly, or the path of
// the file that holds it. On false both are empty.
bool readCiaInfoLastUpdate(const Bytes& ciaInfo, Bytes& time, ObjectPath& path)
{
    time.clear();
    path = ObjectPath();
    try {
        CIAInfo info;
        decodeCiaInfo(ciaInfo, info);
        if (!info.lastUpdate) return false;
        if (info.lastUpdate->choiceId == LastUpdate::generalizedTimeCid) {
            time = asnStringBytes(info.lastUpdate->generalizedTime);
            return !time.empty();
        }
        return referencedPath(*info.lastUpdate, path);
    } catch (const SNACC::SnaccException&) {
        time.clear();
        path = ObjectPath();
        return false;
    }
}

// Returns re-encoded bytes only when the time is stored in CIAInfo itself. If it lives in another
// file, the input comes back unchanged, and the caller gets that file's path together with the new
// time to write there.
Bytes updateCiaInfoLastUpdate(const Bytes& ciaInfo, Bytes& time, ObjectPath& path)
{
    path = ObjectPath();
    try {
        CIAInfo info;
        decodeCiaInfo(ciaInfo, info);
        // Gives 14 digits and a closing Z, which marks the time as UTC; that is why the clock
        // value goes through toUtcTime first. The output is set even if CIAInfo has no last
        // update, but keeps the caller's content when decoding fails.
        const std::string now = core::formatTime(core::toUtcTime(std::time(nullptr)), "%Y%m%d%H%M%SZ");
        time.assign(now.begin(), now.end());
        if (!info.lastUpdate) return ciaInfo;
        if (info.lastUpdate->choiceId == LastUpdate::generalizedTimeCid) {
            // The structure holds a raw pointer, so the old time is freed before its replacement
            // is stored. The choice id stays the same and still matches the new value.
            delete info.lastUpdate->generalizedTime;
            info.lastUpdate->generalizedTime = new SNACC::GeneralizedTime(now);
            return encodeDer(info);
        }
        if (!referencedPath(*info.lastUpdate, path)) path = ObjectPath();
        return ciaInfo;
    } catch (const SNACC::SnaccException&) {
        path = ObjectPath();
        return ciaInfo;
    }
}

std::unique_ptr<datamodel::CardApplication> decodeDirRecord(const Bytes& record)
{
    try {
        DIRRecord dir;
        decodeDer(record, dir);
        const Bytes aid(dir.aid.c_ustr(), dir.aid.c_ustr() + dir.aid.Len());
        // A record without a label still gives an application, with an empty name.
        return std::make_unique<datamodel::CardApplication>(dir.label ? core::wstringToUtf8(*dir.label) : "", aid);
    } catch (const SNACC::SnaccException&) {
        return nullptr;
    }
}

std::vector<std::unique_ptr<datamodel::CardApplication>> decodeDirRecords(const Bytes& content)
{
    std::vector<std::unique_ptr<datamodel::CardApplication>> applications;
    for (const Bytes& record : splitDerObjects(content))
        if (auto application = decodeDirRecord(record)) applications.push_back(std::move(application));
    return applications;
}

namespace {

// Maps operation bits to capability numbers. Bits 4 and 5 add two numbers each, and bits 0 and 2
// add none: with bits 0, 4 and 6 set the result is {0, 2, 9}.
std::set<int> capabilities(const Operations& operations)
{
    std::set<int> out;
    if (bitSet(operations, 1)) out.insert(3);
    if (bitSet(operations, 3)) out.insert(5);
    if (bitSet(operations, 4)) out.insert({0, 9});
    if (bitSet(operations, 5)) out.insert({1, 10});
    if (bitSet(operations, 6)) out.insert(2);
    if (bitSet(operations, 7)) out.insert(8);
    if (bitSet(operations, 8)) out.insert(11);
    return out;
}

// Key-size range of a known algorithm; false for one the system does not know.
bool keySizes(std::int64_t a, std::uint32_t maxEc, std::uint32_t maxRsa, std::uint32_t& min, std::uint32_t& max)
{
    if ((a >= 0 && a <= 9 && a != 2) || a == 13 || a == 14 || (a >= 64 && a <= 71) || (a >= 96 && a <= 103)) {
        min = 1024;
        max = maxRsa;
        return true;
    }
    // From here on the algorithm number fixes the minimum, while the maximum is the caller's
    // limit. With maxEc 521, algorithm 4165 gives 384 to 521. The maximum is set before the number
    // is matched, so the outputs count only when the result is true.
    max = maxEc;
    if ((a >= 4160 && a <= 4164) || a == 4167 || a == 4168 || a == 4176)
        min = 256;
    else if (a == 4165 || a == 4169)
        min = 384;
    else if (a == 4166 || a == 4170)
        min = 512;
    else
        return false;
    return true;
}

}  // namespace

std::map<std::uint32_t, datamodel::CryptoMechanism> buildMechanisms(const CIAInfo& ciaInfo, std::int64_t maxEc,
                                                                    std::int64_t maxRsa)
{
    std::map<std::uint32_t, datamodel::CryptoMechanism> table;
    if (!ciaInfo.supportedAlgorithms) return table;
    for (const AlgorithmInfo& info : *ciaInfo.supportedAlgorithms) {
        std::set<int> caps = capabilities(info.supportedOperations);
        // Going through a signed 32-bit type makes numbers with the top bit set negative.
        // 0xFFFFFFFF becomes -1, which matches no range in keySizes, so the entry is skipped.
        const std::int64_t algorithm = static_cast<std::int32_t>(integerValue(info.algorithm, 4));
        std::uint32_t min = 0, max = 0;
        if (!keySizes(algorithm, static_cast<std::uint32_t>(maxEc), static_cast<std::uint32_t>(maxRsa), min, max))
            continue;
        // The key is the algorithm number, not the card's reference. If an algorithm is listed
        // twice, emplace keeps the first entry and does not merge the capabilities of the second.
        table.emplace(static_cast<std::uint32_t>(algorithm), datamodel::CryptoMechanism(min, max, std::move(caps)));
    }
    return table;
}

// Maps each card reference to a mechanism id. Unlike buildMechanisms it does not filter by
// keySizes, so it can contain algorithms missing from that table. For a repeated reference the
// first entry wins.
MechanismMap readAlgorithmReferences(const CIAInfoSeqOf1* supportedAlgorithms)
{
    MechanismMap map;
    if (!supportedAlgorithms) return map;
    for (const AlgorithmInfo& info : *supportedAlgorithms) {
        const auto reference = static_cast<std::uint32_t>(integerValue(info.reference, 4));
        const auto algorithm = static_cast<std::uint32_t>(integerValue(info.algorithm, 4));
        map.emplace(reference, static_cast<std::uint32_t>(toMechanismId(algorithm)));
    }
    return map;
}

}  // namespace scframework::pkcs15map
