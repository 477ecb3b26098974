/*
 * Decides per request whether a file is answered by the card's own file structure or by a tree
 * held in memory, and runs the operations on that tree. The routing and name functions keep no
 * state; VirtualFileTable works on its owner's tree. Its edits pass through change(), which takes
 * over the shared copy, applies the edit and writes the result back within one store call, while
 * readFile() refreshes the tree through loadFromCache() first. A store failure switches
 * synchronisation off, and the same operations then work on this process's tree alone until
 * setCacheSync() turns it on again.
 */
#include "minidriver/card/VirtualFileSystem.h"

#include <cstdio>
#include <exception>

#include "platform/StatusCodes.h"
#include "scframework/core/Logger.h"
#include "scframework/datamodel/DataModelArchive.h"

namespace tessel::minidriver {

namespace dm = scframework::datamodel;

FileRoute routeFile(const std::string& dirName, const std::string& fileName, FileOperation operation,
                    uint32_t emulationFlags, bool enableVirtualFileSystem, bool disableRootManagement)
{
    // A clear bit sends the root file to the card at once, but a set bit only lets it fall through
    // to the last line. With flags 0x2 and the virtual file system off, cardid therefore still
    // goes to the card.
    if (dirName.empty()) {
        if (fileName == "cardid" && (emulationFlags & kEmulateCardId) == 0) return FileRoute::card;
        if (fileName == "cardcf" && (emulationFlags & kEmulateCacheFile) == 0) return FileRoute::card;
        if (fileName == "cardapps" && (emulationFlags & kEmulateCardApps) == 0) return FileRoute::card;
    }
    // Tested before the general rule, so cmapfile goes to the tree or the container map even when
    // the virtual file system is off.
    if (dirName == "mscp" && fileName == "cmapfile")
        return operation == FileOperation::write ? FileRoute::containerMap : FileRoute::virtualTree;
    if (dirName == "mscp" && fileName == "msroots" && operation == FileOperation::remove)
        return disableRootManagement ? FileRoute::ignoredRootStore : FileRoute::virtualTree;
    return enableVirtualFileSystem ? FileRoute::virtualTree : FileRoute::card;
}

bool isCertificateFileName(const std::string& dirName, const std::string& fileName)
{
    // The tag may stand anywhere in the name, while certificateFileIndex() wants it at the start:
    // "akxc01" passes here and gives -1 there, so callers must still check the index.
    return dirName == "mscp" && fileName.size() >= 3 &&
           (fileName.find("kxc") != std::string::npos || fileName.find("ksc") != std::string::npos);
}

int certificateFileIndex(const std::string& fileName)
{
    const std::string prefix = fileName.find("kxc") != std::string::npos ? "kxc" : "ksc";
    if (fileName.compare(0, 3, prefix) != 0) return -1;
    // Up to two hexadecimal digits, as a "%02X" scan reads them.
    int value = -1;
    size_t i = 3;
    for (; i < fileName.size() && i < 5; ++i) {
        const char c = fileName[i];
        int digit = -1;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        if (digit < 0) break;
        // The first digit replaces the -1 and a second one shifts it: "kxc1F" gives 1, then 1 * 16
        // + 15 = 31. "ksc7" gives 7, "kxc" stays at -1, and two digits cap the result at 255.
        value = (value < 0 ? 0 : value * 16) + digit;
    }
    return value;
}

VirtualFileTable::VirtualFileTable(dm::DirectoryEntry* root, SharedEntryStore* store) : m_root(root), m_store(store) {}

namespace {

void logStoreFailure(const wchar_t* what, DWORD status)
{
    scframework::core::logInfo(scframework::core::g_pLogger.get(), L"CacheManager::%ls %hs (return = 0x%08X)", what,
                               kVirtualFileSystemEntry, status);
}

bool decodeTree(const Bytes& value, dm::DirectoryEntry& out)
{
    try {
        // The loader reports bad data by throwing, so `out` is assigned only once the whole value
        // has been decoded.
        out = dm::loadDirectoryEntryBinary(value);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

DWORD VirtualFileTable::loadFromCache()
{
    if (m_root == nullptr) return SCARD_F_UNKNOWN_ERROR;
    if (!m_sync || m_store == nullptr) return 0;
    Bytes value;
    const DWORD status = m_store->load(value);
    // A shared copy that cannot be had (a damaged or foreign cache, a stalled lock) is no copy: the tree
    // stays as the card gave it.
    if (status != 0) {
        // A missing entry is the normal state before the first write, so it must not count as a
        // failure: that would end synchronisation before any copy was made.
        if (status != SCARD_E_FILE_NOT_FOUND) storeFailure(L"getData", status);
        return 0;
    }
    if (value.empty()) return 0;
    dm::DirectoryEntry tree;
    // Decoding goes into a separate tree so that a bad value cannot damage the current one.
    // Synchronisation stays on, and the next change() overwrites the bad value.
    if (!decodeTree(value, tree)) return SCARD_E_INVALID_PARAMETER;
    *m_root = std::move(tree);
    return 0;
}

DWORD VirtualFileTable::saveToCache()
{
    if (m_root == nullptr) return SCARD_F_UNKNOWN_ERROR;
    if (!m_sync || m_store == nullptr) return 0;
    // Encoded before the store is locked, which keeps the lock short. The stored value is replaced
    // unread, so a single edit belongs in change(), which merges with it.
    const Bytes encoded = dm::saveDirectoryEntryBinary(*m_root);
    const DWORD status = m_store->change([&](Bytes& value) {
        value = encoded;
        return true;
    });
    // The tree here stays whole whatever the cache answered; the other processes read the card instead.
    if (status != 0) storeFailure(L"addData", status);
    return 0;
}

// Runs one edit, which answers 0 or an error code, on the freshest tree available. Without
// synchronisation nothing is rolled back, so an edit must find its target before it alters
// anything, as those below do.
template <class Change>
DWORD VirtualFileTable::change(Change&& edit)
{
    if (m_root == nullptr) return SCARD_F_UNKNOWN_ERROR;
    if (!m_sync || m_store == nullptr) return edit(*m_root);
    DWORD result = 0;
    bool edited = false;
    const DWORD status = m_store->change([&](Bytes& value) {
        edited = true;
        // The shared copy is the authority; a copy that does not decode is replaced by this tree.
        if (!value.empty()) {
            dm::DirectoryEntry tree;
            if (decodeTree(value, tree)) *m_root = std::move(tree);
        }
        // Copied after the shared tree was taken over, so a failed edit falls back to the shared
        // state and not to this process's older one.
        dm::DirectoryEntry before = *m_root;
        result = edit(*m_root);
        if (result != 0) {
            *m_root = std::move(before);
            return false;
        }
        value = dm::saveDirectoryEntryBinary(*m_root);
        return true;
    });
    if (status == 0) return result;
    // The cache could not be had or not be written: the change holds in this process's tree (made here
    // when the shared copy was never reached), and the failure is only logged.
    storeFailure(L"addData", status);
    // An edit that already ran must not run again: a second deleteFile() would find nothing and
    // answer SCARD_E_FILE_NOT_FOUND for a file it had just removed.
    return edited ? result : edit(*m_root);
}

void VirtualFileTable::storeFailure(const wchar_t* what, DWORD status)
{
    logStoreFailure(what, status);
    // From here on this tree is the only copy: reading the shared one again would undo what was kept here.
    m_sync = false;
    // Never cleared in this class, so the owner can tell a failed store from synchronisation
    // switched off by setCacheSync().
    m_storeFailed = true;
}

DWORD VirtualFileTable::createDirectory(const std::string& dirName, const dm::DirectoryAccessConditions& ac)
{
    return change([&](dm::DirectoryEntry& root) {
        if (root.findDirectory(dirName) == nullptr) root.addDirectory(dm::DirectoryEntry(dirName, 0, ac, ac));
        return DWORD(0);
    });
}

DWORD VirtualFileTable::deleteDirectory(const std::string& dirName)
{
    return change([&](dm::DirectoryEntry& root) {
        return root.removeDirectory(dirName) == 0 ? DWORD(SCARD_E_DIR_NOT_FOUND) : DWORD(0);
    });
}

DWORD VirtualFileTable::createFile(const std::string& dirName, const std::string& fileName, uint32_t initialSize,
                                   const dm::FileAccessConditions& ac)
{
    return change([&](dm::DirectoryEntry& root) {
        // The target is looked up inside the edit because change() may just have replaced the
        // tree's contents, which would leave a pointer taken earlier dangling. An empty directory
        // name means the root.
        dm::DirectoryEntry* target = &root;
        if (!dirName.empty()) {
            target = root.findDirectory(dirName);
            if (target == nullptr) return DWORD(SCARD_E_DIR_NOT_FOUND);
        }
        if (target->findFile(fileName) != nullptr) return DWORD(0);
        dm::FileEntry file(fileName, 0, 0, ac, ac);
        file.fileMaxSize = initialSize;
        target->addFile(file);
        return DWORD(0);
    });
}

DWORD VirtualFileTable::deleteFile(const std::string& dirName, const std::string& fileName)
{
    return change([&](dm::DirectoryEntry& root) {
        dm::DirectoryEntry* target = &root;
        if (!dirName.empty()) {
            target = root.findDirectory(dirName);
            if (target == nullptr) return DWORD(SCARD_E_DIR_NOT_FOUND);
        }
        return target->removeFile(fileName) == 0 ? DWORD(SCARD_E_FILE_NOT_FOUND) : DWORD(0);
    });
}

DWORD VirtualFileTable::readFile(const std::string& dirName, const std::string& fileName, Bytes& out)
{
    const DWORD status = loadFromCache();
    // An undecodable shared copy is tolerated and the own tree answers. The status that does
    // return here is the one for a null root, which the next lines would dereference.
    if (status != 0 && status != SCARD_E_INVALID_PARAMETER) return status;
    const dm::DirectoryEntry* target = m_root;
    if (!dirName.empty()) target = m_root->findDirectory(dirName);
    const dm::FileEntry* file = target != nullptr ? target->findFile(fileName) : nullptr;
    // A missing directory gives this same code, unlike in createFile() and deleteFile(), which
    // answer SCARD_E_DIR_NOT_FOUND.
    if (file == nullptr) return SCARD_E_FILE_NOT_FOUND;
    out = file->fileData;
    return 0;
}

DWORD VirtualFileTable::writeFile(const std::string& dirName, const std::string& fileName, const Bytes& data)
{
    return change([&](dm::DirectoryEntry& root) {
        dm::DirectoryEntry* target = &root;
        if (!dirName.empty()) target = root.findDirectory(dirName);
        dm::FileEntry* file = target != nullptr ? target->findFile(fileName) : nullptr;
        if (file == nullptr) return DWORD(SCARD_E_FILE_NOT_FOUND);
        file->fileData = data;
        return DWORD(0);
    });
}

}  // namespace tessel::minidriver
