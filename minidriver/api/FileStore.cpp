// The context's in-memory file store: look-ups, updates and additions.
#include "minidriver/api/FileStore.h"

#include <algorithm>

#include "minidriver/api/CardDataContext.h"
#include "platform/StatusCodes.h"
#include "scframework/core/Logger.h"

namespace tessel::minidriver {

DWORD md_findDirectory(PCARD_DATA pCardData, const std::string& dirName, DirectoryRecord** out)
{
    CardDataContext* context = contextOf(pCardData);
    if (!context || dirName.empty()) return SCARD_E_INVALID_PARAMETER;
    for (DirectoryRecord& dir : context->m_rootDirectory.directories) {
        if (dir.name.matches(dirName)) {
            if (out) *out = &dir;
            return SCARD_S_SUCCESS;
        }
    }
    return SCARD_E_DIR_NOT_FOUND;
}

namespace {

// The file list a directory name stands for: the root's for an empty name.
DWORD fileListOf(PCARD_DATA pCardData, const std::string& dirName, HostVector<FileRecord>** list)
{
    CardDataContext* context = contextOf(pCardData);
    if (!context) return SCARD_E_INVALID_PARAMETER;
    if (dirName.empty()) {
        *list = &context->m_rootDirectory.files;
        return SCARD_S_SUCCESS;
    }
    DirectoryRecord* dir = nullptr;
    DWORD rc = md_findDirectory(pCardData, dirName, &dir);
    if (rc != SCARD_S_SUCCESS) return rc;
    *list = &dir->files;
    return SCARD_S_SUCCESS;
}

}  // namespace

DWORD md_findFile(PCARD_DATA pCardData, const std::string& dirName, const std::string& fileName, FileRecord** out)
{
    if (!contextOf(pCardData) || fileName.empty()) return SCARD_E_INVALID_PARAMETER;
    HostVector<FileRecord>* files = nullptr;
    DWORD rc = fileListOf(pCardData, dirName, &files);
    if (rc != SCARD_S_SUCCESS) return rc;
    for (FileRecord& file : *files) {
        if (file.name.matches(fileName)) {
            if (out) *out = &file;
            return SCARD_S_SUCCESS;
        }
    }
    return SCARD_E_FILE_NOT_FOUND;
}

DWORD md_updateFile(PCARD_DATA pCardData, const std::string& dirName, const std::string& fileName,
                    const unsigned char* body, size_t size, FileRecord** out)
{
    FileRecord* file = nullptr;
    DWORD rc = md_findFile(pCardData, dirName, fileName, &file);
    if (rc != SCARD_S_SUCCESS) return rc;
    if (size && body)
        file->body.assign(body, body + size);
    else
        file->body.clear();
    if (out) *out = file;
    return SCARD_S_SUCCESS;
}

DWORD md_addFile(PCARD_DATA pCardData, const std::string& dirName, const std::string& fileName, DWORD accessCondition,
                 const unsigned char* body, size_t size)
{
    CardDataContext* context = contextOf(pCardData);
    if (!context || fileName.empty()) return SCARD_E_INVALID_PARAMETER;
    DWORD rc = md_findFile(pCardData, dirName, fileName);
    if (rc == SCARD_E_DIR_NOT_FOUND) return rc;
    if (rc != SCARD_E_FILE_NOT_FOUND) {
        rc = ERROR_FILE_EXISTS;
    } else {
        HostVector<FileRecord>* files = nullptr;
        fileListOf(pCardData, dirName, &files);
        HostVector<unsigned char> copy(context->allocator());
        if (size && body) copy.assign(body, body + size);
        files->emplace_back(StoreName(fileName), accessCondition, std::move(copy));
        rc = SCARD_S_SUCCESS;
    }
    scframework::core::logTrace(scframework::core::g_pLogger.get(), L"md_addFile %hs/%hs (0x%08X%hs)", dirName,
                                fileName, rc, rc ? " ERROR" : "");
    return rc;
}

DWORD md_addDirectory(PCARD_DATA pCardData, const std::string& dirName, DWORD accessCondition)
{
    CardDataContext* context = contextOf(pCardData);
    if (!context || dirName.empty()) return SCARD_E_INVALID_PARAMETER;
    DWORD rc = md_findDirectory(pCardData, dirName);
    if (rc == SCARD_S_SUCCESS) return SCARD_S_SUCCESS;
    if (rc != SCARD_E_DIR_NOT_FOUND) return rc;
    context->m_rootDirectory.directories.emplace_back(StoreName(dirName), accessCondition,
                                                      HostAllocator<char>(context->allocator()));
    return SCARD_S_SUCCESS;
}

DWORD md_removeFile(PCARD_DATA pCardData, const std::string& dirName, const std::string& fileName)
{
    HostVector<FileRecord>* files = nullptr;
    DWORD rc = fileListOf(pCardData, dirName, &files);
    if (rc != SCARD_S_SUCCESS) return rc;
    auto it = std::find_if(files->begin(), files->end(), [&](const FileRecord& f) { return f.name.matches(fileName); });
    if (it == files->end()) return SCARD_E_FILE_NOT_FOUND;
    files->erase(it);
    return SCARD_S_SUCCESS;
}

DWORD md_removeDirectory(PCARD_DATA pCardData, const std::string& dirName)
{
    CardDataContext* context = contextOf(pCardData);
    if (!context || dirName.empty()) return SCARD_E_INVALID_PARAMETER;
    auto& dirs = context->m_rootDirectory.directories;
    auto it = std::find_if(dirs.begin(), dirs.end(), [&](const DirectoryRecord& d) { return d.name.matches(dirName); });
    if (it == dirs.end()) return SCARD_E_DIR_NOT_FOUND;
    dirs.erase(it);
    return SCARD_S_SUCCESS;
}

}  // namespace tessel::minidriver
