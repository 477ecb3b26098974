// The files the host writes, kept in the card application's file tree and shared with the session's
// other processes through the reader's cache entry "VIRTUAL_FILE_SYSTEM"; and the routing that
// decides, per file, whether the tree or the card's own file structure answers.
#pragma once

#include <cstdint>
#include <string>

#include "minidriver/card/VirtualContainerMap.h"
#include "scframework/datamodel/FileTree.h"

namespace tessel::minidriver {

inline constexpr char kVirtualFileSystemEntry[] = "VIRTUAL_FILE_SYSTEM";

/// Which root files the virtual tree keeps; a clear bit leaves the file to the card.
inline constexpr uint32_t kEmulateCardId = 0x2;
inline constexpr uint32_t kEmulateCacheFile = 0x4;
inline constexpr uint32_t kEmulateCardApps = 0x8;

enum class FileOperation { create, remove, read, write };
enum class FileRoute {
    card,             ///< the card's own file structure
    virtualTree,      ///< the virtual tree
    containerMap,     ///< cmapfile: the virtual tree after the card object's container-map update
    ignoredRootStore  ///< msroots deleted while root management is off: nothing, and 0
};

/// The file system a file request goes to. Names are compared whole and case-sensitively.
FileRoute routeFile(const std::string& dirName, const std::string& fileName, FileOperation operation,
                    uint32_t emulationFlags, bool enableVirtualFileSystem, bool disableRootManagement);

/// True for a file of mscp whose name holds "kxc" or "ksc": backed by a certificate object.
bool isCertificateFileName(const std::string& dirName, const std::string& fileName);
/// The container index of "kxc%02X" / "ksc%02X" at the start of the name; -1 when it does not parse.
int certificateFileIndex(const std::string& fileName);

/// The tree of one application with its shared copy. While synchronisation is on, every operation
/// works on the shared copy: it reads, changes and writes it under the reader's cache lock, so that
/// another process's change made in between is not lost. A shared copy that cannot be read or written (a
/// damaged or foreign cache, a stalled lock) is logged and left alone: the tree here holds the change.
class VirtualFileTable
{
public:
    /// Neither is owned. `root` is the application's tree; `store` may be null (no shared copy).
    VirtualFileTable(scframework::datamodel::DirectoryEntry* root, SharedEntryStore* store);

    void setCacheSync(bool enabled) { m_sync = enabled; }
    bool cacheSync() const { return m_sync; }
    /// True once the shared copy could not be read or written: the table then works on its own tree only,
    /// and its owner should not sync later tables either.
    bool storeFailed() const { return m_storeFailed; }

    /// Replaces the tree by the shared copy when there is a non-empty one that decodes; 0, or
    /// SCARD_E_INVALID_PARAMETER for a copy that does not decode (the tree is kept). A store that cannot
    /// be read counts as holding no copy.
    DWORD loadFromCache();
    /// Writes the tree; 0 whatever the store answered (a failure is logged).
    DWORD saveToCache();

    DWORD createDirectory(const std::string& dirName, const scframework::datamodel::DirectoryAccessConditions& ac);
    DWORD deleteDirectory(const std::string& dirName);
    /// An existing file is kept as it is (size, conditions, data) and 0 is answered.
    DWORD createFile(const std::string& dirName, const std::string& fileName, uint32_t initialSize,
                     const scframework::datamodel::FileAccessConditions& ac);
    DWORD deleteFile(const std::string& dirName, const std::string& fileName);
    DWORD readFile(const std::string& dirName, const std::string& fileName, Bytes& out);
    DWORD writeFile(const std::string& dirName, const std::string& fileName, const Bytes& data);

private:
    template <class Change>
    DWORD change(Change&& edit);

    scframework::datamodel::DirectoryEntry* m_root;
    SharedEntryStore* m_store;
    void storeFailure(const wchar_t* what, DWORD status);

    bool m_sync = true;
    bool m_storeFailed = false;
};

}  // namespace tessel::minidriver
