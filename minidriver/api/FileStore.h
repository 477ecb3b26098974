// The in-memory copy of the minidriver file system that each card context keeps: directories and
// files with names, access conditions and bodies, two levels deep.
#pragma once

#include <cstring>
#include <string>

#include "minidriver/api/HostAllocator.h"
#include "platform/Minidriver.h"

namespace tessel::minidriver {

/// Up to 8 characters and a terminating zero, zero-padded.
struct StoreName
{
    char text[9] = {};
    StoreName() = default;
    explicit StoreName(const std::string& name) { std::strncpy(text, name.c_str(), 8); }
    /// A stored entry matches a name when it equals that name cut to its first 8 characters.
    bool matches(const std::string& name) const { return std::strncmp(text, name.substr(0, 8).c_str(), 9) == 0; }
    std::string str() const { return std::string(text); }
};

struct FileRecord
{
    FileRecord(const StoreName& n, DWORD ac, HostVector<unsigned char> b)
        : name(n), accessCondition(ac), body(std::move(b))
    {
    }
    StoreName name;
    DWORD accessCondition;
    HostVector<unsigned char> body;  // empty: not read yet, or really empty
};

struct DirectoryRecord
{
    DirectoryRecord(const StoreName& n, DWORD ac, const HostAllocator<char>& a)
        : name(n), accessCondition(ac), files(a), directories(a)
    {
    }
    StoreName name;
    DWORD accessCondition;
    HostVector<FileRecord> files;
    HostVector<DirectoryRecord> directories;  // only the root has directories
};

/// Locates a directory of the root by name. SCARD_E_INVALID_PARAMETER for a missing context or an
/// empty name, SCARD_E_DIR_NOT_FOUND when there is none.
DWORD md_findDirectory(PCARD_DATA pCardData, const std::string& dirName, DirectoryRecord** out = nullptr);

/// Locates a file in a directory (the root for an empty directory name).
DWORD md_findFile(PCARD_DATA pCardData, const std::string& dirName, const std::string& fileName,
                  FileRecord** out = nullptr);

/// Replaces a stored body (an empty body empties it, so the next read goes to the card).
DWORD md_updateFile(PCARD_DATA pCardData, const std::string& dirName, const std::string& fileName,
                    const unsigned char* body, size_t size, FileRecord** out = nullptr);

/// Appends a file; ERROR_FILE_EXISTS when one of that name is there.
DWORD md_addFile(PCARD_DATA pCardData, const std::string& dirName, const std::string& fileName, DWORD accessCondition,
                 const unsigned char* body, size_t size);

/// Appends a directory to the root; an existing one is kept unchanged.
DWORD md_addDirectory(PCARD_DATA pCardData, const std::string& dirName, DWORD accessCondition);

/// Removes one file from its list; the others keep their order.
DWORD md_removeFile(PCARD_DATA pCardData, const std::string& dirName, const std::string& fileName);

/// Removes one directory with all its files.
DWORD md_removeDirectory(PCARD_DATA pCardData, const std::string& dirName);

}  // namespace tessel::minidriver
