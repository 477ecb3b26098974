// On-card file-system description and KSP data values.
#include "scframework/pkcs15map/FileSystemValues.h"

#include "scframework/core/StringUtils.h"

namespace scframework::pkcs15map {

using namespace scframework::iso7816_15;
using datamodel::AccessCondition;
using datamodel::DirectoryAccessConditions;
using datamodel::DirectoryEntry;
using datamodel::FileAccessConditions;
using datamodel::FileEntry;

namespace {

const AccessCondition kFree(AccessCondition::kEveryone, 0, 0);
const AccessCondition kUser(AccessCondition::kUser, 0, 0);
const AccessCondition kAdmin(AccessCondition::kAdministrator, 0, 0);
const AccessCondition kNever(AccessCondition::kNobody, 0, 0);

// How much a condition restricts: 0 everyone, 1 the user (one credential or either of two),
// 2 the administrator, 3 nobody (also every code this description cannot express).
int rank(std::uint8_t code)
{
    switch (code) {
        case AccessCondition::kEveryone:
            return 0;
        case AccessCondition::kPassword:
        case AccessCondition::kUser:
        case AccessCondition::kBiometric:
            return 1;
        case AccessCondition::kAdministrator:
            return 2;
        default:
            return 3;
    }
}

struct FileValue
{
    int value;
    std::uint8_t read;
    std::uint8_t update;
};
// The card's values with the (read, update) conditions they stand for, least restrictive first.
constexpr FileValue kFileValues[] = {{0, 0x00, 0x00}, {1, 0x00, 0x02}, {5, 0x02, 0x02},
                                     {3, 0x00, 0x06}, {2, 0xFF, 0x02}, {6, 0x06, 0x06}};

// Octets 3F 00 give 0x3F00; longer identifiers keep their low 16 bits, and no octets give 0.
std::uint16_t fileIdOf(const SNACC::AsnOcts& efid)
{
    std::int32_t value = 0;
    octsToInt(efid, value);
    return static_cast<std::uint16_t>(value & 0xFFFF);
}

}  // namespace

// Looks for a table value at least as restrictive on both sides and takes the one with the
// smallest sum of ranks. Read by the user with update by everyone has ranks (1, 0) and gives 5,
// whose ranks are (1, 1). Where no value is restrictive enough, as for update by nobody, the
// result is 6.
CardFileAccessCondition fileAccessConditionValue(std::uint8_t read, std::uint8_t update)
{
    const int r = rank(read), u = rank(update);
    const FileValue* best = nullptr;
    for (const FileValue& v : kFileValues) {
        if (rank(v.read) < r || rank(v.update) < u) continue;
        // The strict comparison keeps the earlier entry on a tie. Read by the administrator and
        // update by the user, ranks (2, 1), fits both 2 and 6 with a sum of 4 each, and 2 is taken
        // because it stands first in the table.
        if (!best || rank(v.read) + rank(v.update) < rank(best->read) + rank(best->update)) best = &v;
    }
    return CardFileAccessCondition(best ? best->value : 6);
}

CardDirectoryAccessCondition directoryAccessConditionValue(std::uint8_t createEF)
{
    switch (rank(createEF)) {
        case 0:
            return CardDirectoryAccessCondition(0);
        case 1:
            return CardDirectoryAccessCondition(1);
        default:
            // The administrator is the most restrictive condition the description has.
            return CardDirectoryAccessCondition(2);
    }
}

FileEntry efToFileEntry(const EF& ef)
{
    // Eight octets are let through because a size above 0x7FFFFFFF needs a fifth, leading zero
    // octet as an INTEGER; the range test then brings the value back to 32 bits.
    const std::int64_t size = integerValue(ef.fileSize, 8);
    if (size < 0 || size > 0xFFFFFFFFll)
        throw SNACC::SnaccException(__FILE__, __LINE__, "efToFileEntry", "file size out of range", INTEGER_ERROR);
    FileAccessConditions c;
    // Reverses fileAccessConditionValue. The value 4 is read like 0 although the table does not
    // write it, and an unknown value becomes nobody, so that a description not understood opens
    // nothing.
    switch (integerValue(ef.efAccessCondition, 4)) {
        case 0:
        case 4:
            c = FileAccessConditions::all(kFree);
            break;
        case 1:
            c = {kFree, kUser, kUser, kFree};
            break;
        case 2:
            c = {kNever, kUser, kUser, kNever};
            break;
        case 3:
            c = {kFree, kAdmin, kAdmin, kFree};
            break;
        case 5:
            c = FileAccessConditions::all(kUser);
            break;
        case 6:
            c = FileAccessConditions::all(kAdmin);
            break;
        default:
            c = FileAccessConditions::all(kNever);
            break;
    }
    // The description holds one condition per file, so both condition arguments receive the same
    // set. fileEntryToEf takes its pair back from the contact side.
    FileEntry file(core::toNarrowString(ef.name), fileIdOf(ef.efid), 0, c, c);
    file.fileMaxSize = static_cast<std::uint32_t>(size);  // the whole size: a 16-bit cut would lose data
    return file;
}

void fileEntryToEf(const FileEntry& file, EF& out)
{
    out.name = core::toWString(file.name);
    intToOcts(file.fileId, out.efid);
    Bytes size;
    // Collects the size low byte first and inserts at the front, which gives big-endian order: 300
    // becomes 01 2C.
    for (std::uint32_t v = file.fileMaxSize; v; v >>= 8) size.insert(size.begin(), static_cast<std::uint8_t>(v));
    // An INTEGER needs at least one octet, and a set top bit would make it negative: 0 becomes 00,
    // and 128 becomes 00 80.
    if (size.empty() || (size[0] & 0x80)) size.insert(size.begin(), 0x00);
    setIntegerContent(out.fileSize, size);
    out.efAccessCondition =
        fileAccessConditionValue(file.contactAccessCondition.read._acByte, file.contactAccessCondition.update._acByte);
}

DirectoryEntry dfToDirectoryEntry(const DF& df)
{
    DirectoryAccessConditions c;
    switch (integerValue(df.dfAccessCondition, 4)) {
        case 0:
            c = DirectoryAccessConditions::all(kFree);
            break;
        case 1:
            c = DirectoryAccessConditions::all(kUser);
            break;
        case 2:
            c = DirectoryAccessConditions::all(kAdmin);
            break;
        default:
            c = DirectoryAccessConditions::all(kNever);
            break;
    }
    DirectoryEntry directory(core::toNarrowString(df.name), fileIdOf(df.efid), c, c);
    if (df.files)
        for (const EF& ef : *df.files) directory.addFile(efToFileEntry(ef));
    return directory;
}

void directoryEntryToDf(const DirectoryEntry* directory, DF* out)
{
    if (!directory || !out) return;
    out->name = core::toWString(directory->name);
    intToOcts(directory->dirId, out->efid);
    out->dfAccessCondition = directoryAccessConditionValue(directory->contactAccessCondition.createEF._acByte);
    for (const auto& [name, file] : directory->files) {
        // The list is created with the first file, so a directory without files is written without
        // the optional element, which dfToDirectoryEntry reads back as no files.
        if (!out->files) out->files = new DFSeqOf;
        EF ef;
        fileEntryToEf(file, ef);
        out->files->push_back(ef);
    }
}

bool decodeFileSystem(const Bytes& content, DirectoryEntry& root)
{
    try {
        FileSystem fs;
        decodeDer(content, fs);
        // The whole description is decoded before the first entry is added, but converting an
        // entry can still raise, for instance on a size out of range. The entries added before it
        // then stay in the root and the result is false.
        for (const EF& ef : fs.files) root.addFile(efToFileEntry(ef));
        if (fs.directories)
            for (const DF& df : *fs.directories) root.addDirectory(dfToDirectoryEntry(df));
        return true;
    } catch (const SNACC::SnaccException&) {
        return false;
    }
}

Bytes encodeFileSystem(const DirectoryEntry& root)
{
    FileSystem fs;
    for (const auto& [name, file] : root.files) {
        EF ef;
        fileEntryToEf(file, ef);
        fs.files.push_back(ef);
    }
    for (const auto& [name, directory] : root.dirs) {
        // Created on the first directory, so that a root with files alone leaves the optional
        // element out.
        if (!fs.directories) fs.directories = new FileSystemSeqOf1;
        DF df;
        directoryEntryToDf(&directory, &df);
        fs.directories->push_back(df);
    }
    return encodeDer(fs);
}

Bytes decodeKspDataValue(const Bytes& content)
{
    Bytes out;
    decodeKspDataValue(content, out);
    return out;
}

bool decodeKspDataValue(const Bytes& content, Bytes& out)
{
    // So short a content is handed over as it is and counts as success, which keeps an empty file
    // from being reported as one that failed to decode.
    if (content.size() <= 2) {
        out = content;
        return true;
    }
    try {
        KSPDataValue wrapped;
        decodeDer(content, wrapped);
        out.assign(wrapped.value.c_ustr(), wrapped.value.c_ustr() + wrapped.value.Len());
        return true;
    } catch (const SNACC::SnaccException&) {
        out = content;
        return false;
    }
}

Bytes encodeKspDataValue(const Bytes& value)
{
    KSPDataValue wrapped;
    // The length is passed along, so zero bytes inside the value do not end it.
    wrapped.value.Set(reinterpret_cast<const char*>(value.data()), value.size());
    return encodeDer(wrapped);
}

}  // namespace scframework::pkcs15map
