// The card's file tree: insertion, removal and look-up of directories and files.
#include "scframework/datamodel/FileTree.h"

#include <utility>

namespace scframework::datamodel {

// Keeps a card's directories and files as a tree in which each DirectoryEntry owns its children by
// value, in maps keyed by name. Adding copies an entry in, and the look-ups return pointers to the
// stored entries, or null when nothing matches. Such a pointer is valid only until its entry is
// removed. Searches by name or id cover a directory's direct children and do not descend further.
FileAccessConditions FileAccessConditions::all(const AccessCondition& condition)
{
    return FileAccessConditions{condition, condition, condition, condition};
}

DirectoryAccessConditions DirectoryAccessConditions::all(const AccessCondition& condition)
{
    return DirectoryAccessConditions{condition, condition, condition};
}

// Both interfaces start at NEVER, so an entry that is not filled in carries no condition that
// permits access.
FileEntry::FileEntry()
    : contactAccessCondition(FileAccessConditions::all(AccessCondition::NEVER)),
      contactlessAccessCondition(FileAccessConditions::all(AccessCondition::NEVER))
{
}

FileEntry::FileEntry(std::string fileName, std::uint16_t id, std::uint16_t maxSize, const FileAccessConditions& contact,
                     const FileAccessConditions& contactless)
    : name(std::move(fileName)),
      fileId(id),
      contactAccessCondition(contact),
      contactlessAccessCondition(contactless),
      fileMaxSize(maxSize)
{
}

DirectoryEntry::DirectoryEntry()
    : contactAccessCondition(DirectoryAccessConditions::all(AccessCondition::NEVER)),
      contactlessAccessCondition(DirectoryAccessConditions::all(AccessCondition::NEVER))
{
}

DirectoryEntry::DirectoryEntry(std::string dirName, std::uint16_t id, const DirectoryAccessConditions& contact,
                               const DirectoryAccessConditions& contactless)
    : name(std::move(dirName)), dirId(id), contactAccessCondition(contact), contactlessAccessCondition(contactless)
{
}

void DirectoryEntry::addFile(const FileEntry& file)
{
    // emplace does not overwrite: if the name is taken, the old entry stays and the caller is not
    // told. To replace a file, remove it first.
    files.emplace(file.name, file);
}

void DirectoryEntry::addDirectory(const DirectoryEntry& directory)
{
    // A directory whose name is taken is ignored as a whole; its files are not merged into the
    // existing one. Testing first also avoids copying a subtree for nothing.
    if (dirs.find(directory.name) != dirs.end()) return;
    // Copy first: `directory` may lie inside this tree.
    DirectoryEntry copy = directory;
    // std::move is only a cast here. The map's pair builds its key from copy.name before the value
    // takes over the contents of copy.
    dirs.emplace(copy.name, std::move(copy));
}

std::size_t DirectoryEntry::removeFile(const std::string& fileName)
{
    return files.erase(fileName);
}

std::size_t DirectoryEntry::removeDirectory(const std::string& dirName)
{
    // Erasing destroys the whole subtree, so pointers to anything below it dangle. The result is 1
    // if the name existed, otherwise 0.
    return dirs.erase(dirName);
}

void DirectoryEntry::removeDirectoryById(std::uint16_t id)
{
    for (auto it = dirs.begin(); it != dirs.end(); ++it) {
        if (it->second.dirId == id) {
            dirs.erase(it);
            // Erasing invalidates the iterator, so the loop must not go on to increment it.
            // Further directories with the same id therefore stay.
            return;
        }
    }
}

DirectoryEntry* DirectoryEntry::findDirectory(const std::string& dirName)
{
    auto it = dirs.find(dirName);
    return it == dirs.end() ? nullptr : &it->second;
}

const DirectoryEntry* DirectoryEntry::findDirectory(const std::string& dirName) const
{
    // The cast lets both overloads share one search. It is harmless because the non-const version
    // only reads and the result becomes const again.
    return const_cast<DirectoryEntry*>(this)->findDirectory(dirName);
}

DirectoryEntry* DirectoryEntry::findDirectoryById(std::uint16_t id)
{
    for (auto& [key, dir] : dirs) {
        (void)key;
        // Ids are not keys, so this scans the children, and the first match in map order wins. The
        // loop binds by reference so that the address is that of the stored entry.
        if (dir.dirId == id) return &dir;
    }
    return nullptr;
}

const DirectoryEntry* DirectoryEntry::findDirectoryById(std::uint16_t id) const
{
    return const_cast<DirectoryEntry*>(this)->findDirectoryById(id);
}

FileEntry* DirectoryEntry::findFile(const std::string& fileName)
{
    auto it = files.find(fileName);
    return it == files.end() ? nullptr : &it->second;
}

const FileEntry* DirectoryEntry::findFile(const std::string& fileName) const
{
    return const_cast<DirectoryEntry*>(this)->findFile(fileName);
}

FileEntry* DirectoryEntry::findFile(const std::string& dirName, const std::string& fileName)
{
    if (!dirName.empty()) {
        // Once the named directory exists, its answer is final, even when null. If it does not
        // exist, the search falls back to this directory's own files: with no "A" present,
        // findFile("A", "f") returns the "f" stored here.
        if (DirectoryEntry* dir = findDirectory(dirName)) return dir->findFile(fileName);
    }
    return findFile(fileName);
}

const FileEntry* DirectoryEntry::findFile(const std::string& dirName, const std::string& fileName) const
{
    return const_cast<DirectoryEntry*>(this)->findFile(dirName, fileName);
}

}  // namespace scframework::datamodel
