// The card's file tree: directories and elementary files with their contact and contactless conditions.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "scframework/datamodel/AccessCondition.h"

namespace scframework::datamodel {

/// Conditions of an elementary file, in archive order.
struct FileAccessConditions
{
    AccessCondition read;
    AccessCondition update;
    AccessCondition deletion;
    AccessCondition copyable;

    /// All four conditions set to `condition`.
    static FileAccessConditions all(const AccessCondition& condition);
    bool operator==(const FileAccessConditions& other) const = default;
};

/// Conditions of a dedicated file (directory), in archive order.
struct DirectoryAccessConditions
{
    AccessCondition deletion;
    AccessCondition createEF;
    AccessCondition createDF;

    /// All three conditions set to `condition`.
    static DirectoryAccessConditions all(const AccessCondition& condition);
    bool operator==(const DirectoryAccessConditions& other) const = default;
};

/// An elementary file of the card's file tree.
class FileEntry
{
public:
    /// Nameless, identifier 0, every condition "nobody": the state the archive loader fills.
    FileEntry();
    FileEntry(std::string fileName, std::uint16_t id, std::uint16_t maxSize, const FileAccessConditions& contact,
              const FileAccessConditions& contactless);
    FileEntry(const FileEntry&) = default;
    FileEntry(FileEntry&&) = default;
    FileEntry& operator=(const FileEntry&) = default;
    FileEntry& operator=(FileEntry&&) = default;

    std::string getName() const { return name; }
    FileAccessConditions getContactAccessConditions() const { return contactAccessCondition; }

    std::string name;
    std::uint16_t fileId = 0;
    FileAccessConditions contactAccessCondition;
    FileAccessConditions contactlessAccessCondition;
    std::uint32_t fileMaxSize = 0;
    std::vector<unsigned char> fileData;
};

/// A dedicated file: its files and subdirectories by name (held by value; copies are deep).
class DirectoryEntry
{
public:
    /// Deepest nesting of directories that is written or read back; a deeper tree is refused.
    static constexpr unsigned kMaxDepth = 32;

    /// Nameless, identifier 0, every condition "nobody" (0xFF), no entries. Code that wants an open
    /// directory says so with DirectoryAccessConditions::all(AccessCondition::ALWAYS).
    DirectoryEntry();
    DirectoryEntry(std::string dirName, std::uint16_t id, const DirectoryAccessConditions& contact,
                   const DirectoryAccessConditions& contactless);
    DirectoryEntry(const DirectoryEntry&) = default;
    DirectoryEntry(DirectoryEntry&&) = default;
    DirectoryEntry& operator=(const DirectoryEntry&) = default;
    DirectoryEntry& operator=(DirectoryEntry&&) = default;

    std::string getName() const { return name; }
    DirectoryAccessConditions getContactAccessConditions() const { return contactAccessCondition; }

    /// Inserts a copy under the file's name; an existing entry of that name stays.
    void addFile(const FileEntry& file);
    /// Inserts a copy under the directory's name; an existing entry of that name stays.
    void addDirectory(const DirectoryEntry& directory);
    /// Number of files removed (0 or 1).
    std::size_t removeFile(const std::string& fileName);
    /// Number of subdirectories removed (0 or 1).
    std::size_t removeDirectory(const std::string& dirName);
    /// Removes the first subdirectory, in name order, whose identifier is `id`.
    void removeDirectoryById(std::uint16_t id);

    DirectoryEntry* findDirectory(const std::string& dirName);
    const DirectoryEntry* findDirectory(const std::string& dirName) const;
    DirectoryEntry* findDirectoryById(std::uint16_t id);
    const DirectoryEntry* findDirectoryById(std::uint16_t id) const;
    FileEntry* findFile(const std::string& fileName);
    const FileEntry* findFile(const std::string& fileName) const;
    /// The file in subdirectory `dirName` when that is not empty and names one, else in this directory.
    FileEntry* findFile(const std::string& dirName, const std::string& fileName);
    const FileEntry* findFile(const std::string& dirName, const std::string& fileName) const;

    std::string name;
    std::uint16_t dirId = 0;
    DirectoryAccessConditions contactAccessCondition;
    DirectoryAccessConditions contactlessAccessCondition;
    std::map<std::string, FileEntry> files;
    std::map<std::string, DirectoryEntry> dirs;
};

}  // namespace scframework::datamodel
