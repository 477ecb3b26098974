// The binary and JSON archives of the data model: card profiles and file tables for the caches, and
// the JSON export for diagnosis.
//
// The binary form is cereal's binary archive (little-endian, 64-bit sizes, no header, no versions).
// It is a stored format that other processes read back from shared memory, so every load treats its
// input as untrusted: all lengths and counts are checked against the bytes that remain, the directory
// tree's depth is bounded, polymorphic type names must be registered and fit the list they appear in,
// and a key or credential class must agree with its stored type. Any fault raises cereal::Exception
// (a std::runtime_error) and the caller's object is left untouched; callers treat the cache entry as
// empty. Private key material is never written: the RSA private components, the EC private value and
// secret-key values are archived as empty byte strings, and loading discards any that it finds.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <cereal/details/helpers.hpp>

#include "scframework/datamodel/CardProfile.h"
#include "scframework/datamodel/Credential.h"
#include "scframework/datamodel/FileTree.h"

namespace cereal {
class BinaryOutputArchive;
}

namespace scframework::datamodel {

class BoundedBinaryInputArchive;

/// The profile as the root of a fresh binary archive.
std::vector<unsigned char> saveCardProfileBinary(const CardProfile& profile);
/// Reads a profile written by saveCardProfileBinary from exactly `size` bytes; trailing bytes are an error.
std::unique_ptr<CardProfile> loadCardProfileBinary(const unsigned char* data, std::size_t size);
std::unique_ptr<CardProfile> loadCardProfileBinary(const std::vector<unsigned char>& bytes);

/// The profile as one member of a binary record of the caller's own.
void saveCardProfileBinary(cereal::BinaryOutputArchive& archive, const CardProfile& profile);
/// Reads a profile from the caller's archive; `profile` is replaced only when the whole profile loaded.
void loadCardProfileBinary(BoundedBinaryInputArchive& archive, CardProfile& profile);

/// The virtual file system's table: a directory tree as the root of a fresh binary archive.
std::vector<unsigned char> saveDirectoryEntryBinary(const DirectoryEntry& root);
DirectoryEntry loadDirectoryEntryBinary(const unsigned char* data, std::size_t size);
DirectoryEntry loadDirectoryEntryBinary(const std::vector<unsigned char>& bytes);

/// Indented JSON under the root member "cardContent": the profile as an owned pointer record
/// ({"ptr_wrapper": {"valid": 0}} when `profile` is null).
std::string saveCardProfileJson(const CardProfile* profile);
inline std::string saveCardProfileJson(const std::unique_ptr<CardProfile>& profile)
{
    return saveCardProfileJson(profile.get());
}
/// Indented JSON under the root member "credentialMap": an array of {"key", "value"} entries whose
/// values are polymorphic pointer records of declared class Credential.
std::string saveCredentialMapJson(const CredentialMap& credentials);

/// Any single archived class or record (AccessCondition, AccessConditionRule, ObjectPath, the
/// concrete data-object, key and credential classes, PinAttribute, BioInfo, CryptoMechanism, the
/// access-condition records, FileEntry, DirectoryEntry, CardApplication, CardProfile) as the root of
/// a fresh archive. The object itself is the root, not a pointer to it.
template <class T>
std::vector<unsigned char> saveBinary(const T& object);
template <class T>
std::unique_ptr<T> loadBinary(const unsigned char* data, std::size_t size);
template <class T>
std::string saveJson(const T& object, const std::string& rootName);

}  // namespace scframework::datamodel
