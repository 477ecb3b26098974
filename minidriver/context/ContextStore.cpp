// The context's file store (look-ups, updates, additions, removals) and its container map.
#include "minidriver/context/ContextStore.h"

#include <algorithm>
#include <cstdio>

#include "platform/StatusCodes.h"
#include "scframework/core/Logger.h"

namespace tessel::minidriver {

// Keeps a card context's files and containers in memory that comes from the host's allocator. The
// file look-ups build on one another: findFile gets its list from fileListOf, which asks
// findDirectory unless the name is empty, and updateFile and addFile start from findFile. What
// they hand out points into the vectors under m_rootDirectory, so adding, removing or clearing can
// leave an earlier pointer dangling. The container methods work on m_containerMap, keyed by index,
// and share only the allocator with the file store.
ContextStore::ContextStore(const HostAllocator<unsigned char>& allocator)
    : m_containerMap(HostAllocator<std::pair<const uint8_t, ContainerEntry>>(allocator)),
      m_rootDirectory(StoreName(), 0, HostAllocator<char>(allocator)),
      m_allocator(allocator)
{
}

// ---- the file store

DWORD ContextStore::findDirectory(const std::string& dirName, DirectoryRecord** out)
{
    if (dirName.empty()) return SCARD_E_INVALID_PARAMETER;
    for (DirectoryRecord& dir : m_rootDirectory.directories) {
        // Only the first 8 characters count: a directory stored as "abcdefgh" is found by
        // "abcdefghij" too, while "abc" does not match a stored "abcd" because the terminating
        // zero is compared as well.
        if (dir.name.matches(dirName)) {
            if (out) *out = &dir;
            return SCARD_S_SUCCESS;
        }
    }
    return SCARD_E_DIR_NOT_FOUND;
}

// An empty name selects the root's own list and cannot fail. This is why the file methods accept
// an empty directory name although findDirectory refuses one.
DWORD ContextStore::fileListOf(const std::string& dirName, HostVector<FileRecord>** list)
{
    if (dirName.empty()) {
        *list = &m_rootDirectory.files;
        return SCARD_S_SUCCESS;
    }
    DirectoryRecord* dir = nullptr;
    DWORD rc = findDirectory(dirName, &dir);
    if (rc != SCARD_S_SUCCESS) return rc;
    *list = &dir->files;
    return SCARD_S_SUCCESS;
}

DWORD ContextStore::findFile(const std::string& dirName, const std::string& fileName, FileRecord** out)
{
    if (fileName.empty()) return SCARD_E_INVALID_PARAMETER;
    HostVector<FileRecord>* files = nullptr;
    DWORD rc = fileListOf(dirName, &files);
    if (rc != SCARD_S_SUCCESS) return rc;
    for (FileRecord& file : *files) {
        if (file.name.matches(fileName)) {
            // The pointer refers to an element of the vector, so use it before the next change to
            // that list.
            if (out) *out = &file;
            return SCARD_S_SUCCESS;
        }
    }
    return SCARD_E_FILE_NOT_FOUND;
}

// Only the body changes; name and access condition stay. A null body or a zero size both end in an
// empty body, which FileRecord does not tell apart from one that was not read yet.
DWORD ContextStore::updateFile(const std::string& dirName, const std::string& fileName, const unsigned char* body,
                               size_t size, FileRecord** out)
{
    FileRecord* file = nullptr;
    DWORD rc = findFile(dirName, fileName, &file);
    if (rc != SCARD_S_SUCCESS) return rc;
    if (size && body)
        file->body.assign(body, body + size);
    else
        file->body.clear();
    if (out) *out = file;
    return SCARD_S_SUCCESS;
}

// Uses findFile as the existence test, so "not found" is the good case here. Names that agree in
// their first 8 characters collide: after "certificate1", adding "certificate2" gives
// ERROR_FILE_EXISTS, as both are stored as "certific".
DWORD ContextStore::addFile(const std::string& dirName, const std::string& fileName, DWORD accessCondition,
                            const unsigned char* body, size_t size)
{
    if (fileName.empty()) return SCARD_E_INVALID_PARAMETER;
    DWORD rc = findFile(dirName, fileName);
    if (rc == SCARD_E_DIR_NOT_FOUND) return rc;
    if (rc != SCARD_E_FILE_NOT_FOUND) {
        rc = ERROR_FILE_EXISTS;
    } else {
        HostVector<FileRecord>* files = nullptr;
        // The result needs no check: findFile has just resolved the same directory, or it would
        // have returned SCARD_E_DIR_NOT_FOUND above.
        fileListOf(dirName, &files);
        // Built on the host's allocator so that the move below hands the bytes over without
        // another copy.
        HostVector<unsigned char> copy(m_allocator);
        if (size && body) copy.assign(body, body + size);
        files->emplace_back(StoreName(fileName), accessCondition, std::move(copy));
        rc = SCARD_S_SUCCESS;
    }
    scframework::core::logTrace(scframework::core::g_pLogger.get(), L"md_addFile %hs/%hs (0x%08X%hs)", dirName,
                                fileName, rc, rc ? " ERROR" : "");
    return rc;
}

DWORD ContextStore::addDirectory(const std::string& dirName, DWORD accessCondition)
{
    if (dirName.empty()) return SCARD_E_INVALID_PARAMETER;
    DWORD rc = findDirectory(dirName);
    // An existing directory counts as success, and the access condition passed in is then ignored.
    if (rc == SCARD_S_SUCCESS) return SCARD_S_SUCCESS;
    if (rc != SCARD_E_DIR_NOT_FOUND) return rc;
    // Growing the vector may move the directories, which invalidates DirectoryRecord pointers
    // handed out earlier.
    m_rootDirectory.directories.emplace_back(StoreName(dirName), accessCondition, HostAllocator<char>(m_allocator));
    return SCARD_S_SUCCESS;
}

DWORD ContextStore::removeFile(const std::string& dirName, const std::string& fileName)
{
    HostVector<FileRecord>* files = nullptr;
    DWORD rc = fileListOf(dirName, &files);
    if (rc != SCARD_S_SUCCESS) return rc;
    auto it = std::find_if(files->begin(), files->end(), [&](const FileRecord& f) { return f.name.matches(fileName); });
    if (it == files->end()) return SCARD_E_FILE_NOT_FOUND;
    // Later files move down one place, so pointers to them now refer to a different file or past
    // the end.
    files->erase(it);
    return SCARD_S_SUCCESS;
}

DWORD ContextStore::removeDirectory(const std::string& dirName)
{
    if (dirName.empty()) return SCARD_E_INVALID_PARAMETER;
    auto& dirs = m_rootDirectory.directories;
    auto it = std::find_if(dirs.begin(), dirs.end(), [&](const DirectoryRecord& d) { return d.name.matches(dirName); });
    if (it == dirs.end()) return SCARD_E_DIR_NOT_FOUND;
    // Destroying the record destroys its file list and bodies with it; HostAllocator wipes that
    // storage as it is freed.
    dirs.erase(it);
    return SCARD_S_SUCCESS;
}

void ContextStore::clearFiles(bool release)
{
    // The records and their bodies are freed here in either mode; without `release` just the two
    // lists' own capacity stays for refilling.
    m_rootDirectory.files.clear();
    m_rootDirectory.directories.clear();
    if (!release) return;
    m_rootDirectory.files.shrink_to_fit();
    m_rootDirectory.directories.shrink_to_fit();
}

// ---- the container map

uint32_t defaultKeySize(uint32_t keySpec)
{
    switch (keySpec) {
        case 1:
        case 2:
            return 2048;
        case 3:
        case 6:
            return 256;
        case 4:
        case 7:
            return 384;
        case 5:
        case 8:
            // 521 is the real bit length of the P-521 curve, not a slip for 512.
            return 521;
        default:
            return 0;
    }
}

DWORD ContextStore::setContainer(uint8_t index, uint32_t keySpec, uint32_t keySize, uint8_t pinId,
                                 const std::string& name, const std::vector<unsigned char>& keyId,
                                 const std::vector<unsigned char>& publicKey)
{
    // Erasing first matters twice: emplace would leave an existing entry untouched, and the
    // emptiness test below must not count the entry being replaced. Setting index 0 again when it
    // is the sole container therefore gives flags 3.
    m_containerMap.erase(index);
    ContainerEntry entry(m_allocator);
    // At most 39 characters are kept, which leaves the last of the 40 bytes for the terminating
    // zero.
    std::snprintf(entry.name, sizeof entry.name, "%.39s", name.c_str());
    entry.flags = static_cast<uint8_t>(m_containerMap.empty() ? 3 : 1);
    // A size of 0 means "take the default": keySpec 3 gives 256. An unlisted keySpec leaves 0,
    // which getContainer and isContainerPresent read as a container without a key pair.
    entry.keySize = keySize ? keySize : defaultKeySize(keySpec);
    entry.keySpec = keySpec;
    entry.keyId.assign(keyId.begin(), keyId.end());
    entry.setPublicKey(publicKey.begin(), publicKey.end());
    entry.pinId = pinId;
    m_containerMap.emplace(index, std::move(entry));
    return SCARD_S_SUCCESS;
}

DWORD ContextStore::removeContainer(uint8_t index)
{
    return m_containerMap.erase(index) ? SCARD_S_SUCCESS : SCARD_E_NO_KEY_CONTAINER;
}

DWORD ContextStore::getContainer(uint8_t index, std::vector<unsigned char>& keyId, std::string& name, bool& empty) const
{
    // The out-values are reset before the look-up so that a failed call leaves nothing from an
    // earlier one.
    keyId.clear();
    name.clear();
    empty = true;
    auto it = m_containerMap.find(index);
    if (it == m_containerMap.end()) return SCARD_E_NO_KEY_CONTAINER;
    // The length is bounded by the array, so a name that fills all 40 bytes without a zero is not
    // read past its end; it is then reported as empty.
    const size_t length = strnlen(it->second.name, sizeof it->second.name);
    if (length >= 1 && length <= 39) name.assign(it->second.name, length);
    keyId.assign(it->second.keyId.begin(), it->second.keyId.end());
    empty = it->second.keySize == 0;
    return SCARD_S_SUCCESS;
}

// Both branches go through ContainerEntry's own methods because these also drop publicKeyBlob,
// which was made from the old key.
DWORD ContextStore::setContainerPublicKey(uint8_t index, const unsigned char* data, size_t size)
{
    auto it = m_containerMap.find(index);
    if (it == m_containerMap.end()) return SCARD_E_NO_KEY_CONTAINER;
    if (!data || !size)
        it->second.clearPublicKey();
    else
        it->second.setPublicKey(data, data + size);
    return SCARD_S_SUCCESS;
}

DWORD ContextStore::findContainerByKeyId(const std::vector<unsigned char>& keyId, uint8_t* index,
                                         const char** name) const
{
    if (!name) return SCARD_E_UNEXPECTED;
    *name = nullptr;
    for (const auto& [i, entry] : m_containerMap) {
        // Entries without bit 0 in their flags are skipped, even when the key id matches.
        if (!(entry.flags & 1)) continue;
        // The sizes must be compared first, since std::equal reads as many bytes from the entry as
        // keyId holds.
        if (entry.keyId.size() != keyId.size() || !std::equal(keyId.begin(), keyId.end(), entry.keyId.begin()))
            continue;
        // The name set next points into the map entry and stays usable until that entry is removed
        // or replaced; changes to other indexes do not move it.
        if (index) *index = i;
        *name = entry.name;
        return SCARD_S_SUCCESS;
    }
    return SCARD_E_NO_KEY_CONTAINER;
}

bool ContextStore::isContainerPresent(uint8_t index) const
{
    auto it = m_containerMap.find(index);
    if (it == m_containerMap.end() || it->second.keySize == 0) return false;
    const auto& key = it->second.publicKey;
    // An empty cached key yields false as well, because there is no byte to find.
    return std::any_of(key.begin(), key.end(), [](unsigned char b) { return b != 0; });
}

bool ContextStore::containerKeyId(uint8_t index, std::vector<unsigned char>& keyId) const
{
    const auto it = m_containerMap.find(index);
    if (it == m_containerMap.end()) return false;
    keyId.assign(it->second.keyId.begin(), it->second.keyId.end());
    return true;
}

// Only the key id changes; the cached public key and its blob stay as they are.
bool ContextStore::setContainerKeyId(uint8_t index, const std::vector<unsigned char>& keyId)
{
    const auto it = m_containerMap.find(index);
    if (it == m_containerMap.end()) return false;
    it->second.keyId.assign(keyId.begin(), keyId.end());
    return true;
}

}  // namespace tessel::minidriver
