// The on-card description of the files and directories the system created in an application (one DER
// FileSystem in file FF00) and the KSP data value that wraps stored file content.
#pragma once

#include "scframework/datamodel/FileTree.h"
#include "scframework/pkcs15map/DerHelpers.h"

namespace scframework::pkcs15map {

datamodel::FileEntry efToFileEntry(const iso7816_15::EF& ef);
void fileEntryToEf(const datamodel::FileEntry& file, iso7816_15::EF& out);
/// The card's value for a (read, update) pair. A pair the description cannot hold takes the value that
/// grants no more than the pair: the nearest more restrictive one, else read and write by the administrator.
iso7816_15::CardFileAccessCondition fileAccessConditionValue(std::uint8_t read, std::uint8_t update);
datamodel::DirectoryEntry dfToDirectoryEntry(const iso7816_15::DF& df);
void directoryEntryToDf(const datamodel::DirectoryEntry* directory, iso7816_15::DF* out);
iso7816_15::CardDirectoryAccessCondition directoryAccessConditionValue(std::uint8_t createEF);

/// Adds the described files and directories to `root`. Returns false when the description could not be
/// read completely (what was read before stays in `root`): the caller must then not write the
/// description back, or the entries it could not read would be lost on the card.
bool decodeFileSystem(const Bytes& content, datamodel::DirectoryEntry& root);
/// DER of the FileSystem describing the root's files and first-level directories.
Bytes encodeFileSystem(const datamodel::DirectoryEntry& root);

/// The wrapped value of a KSPDataValue (an empty value gives empty bytes); other input unchanged.
Bytes decodeKspDataValue(const Bytes& content);
/// The same into `out`; false when content of more than two bytes did not decode and is given unchanged (an
/// unwrapped file, or an answer garbled: either way one no cache should keep).
bool decodeKspDataValue(const Bytes& content, Bytes& out);
Bytes encodeKspDataValue(const Bytes& value);

}  // namespace scframework::pkcs15map
