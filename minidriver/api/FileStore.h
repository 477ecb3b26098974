// The context's file store as the entry points reach it, by CARD_DATA: each operation is the context store's
// (ContextStore), with SCARD_E_INVALID_PARAMETER for a record without a context of this library.
#pragma once

#include <cstddef>
#include <string>

#include "minidriver/context/ContextStore.h"
#include "platform/Minidriver.h"

namespace tessel::minidriver {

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
