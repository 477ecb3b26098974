// What a card context keeps of its card, below the card model: the in-memory copy of the minidriver file
// system (directories and files with names, access conditions and bodies, two levels deep) and the container
// map. The entry points own one in each context and hand it to the card object with each call that needs it.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "minidriver/context/HostAllocator.h"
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

struct ContainerEntry
{
    explicit ContainerEntry(const HostAllocator<unsigned char>& a) : keyId(a), publicKey(a), publicKeyBlob(a) {}
    /// Replaces the cached public key; the blob made of the old one goes with it.
    template <class It>
    void setPublicKey(It first, It last)
    {
        publicKey.assign(first, last);
        publicKeyBlob.clear();
    }
    void clearPublicKey()
    {
        publicKey.clear();
        publicKeyBlob.clear();
    }
    char name[40] = {};
    uint8_t flags = 0;
    uint32_t keySize = 0;
    uint32_t keySpec = 0;
    HostVector<unsigned char> keyId;
    /// The container's public key (DER SubjectPublicKeyInfo); change it through setPublicKey.
    HostVector<unsigned char> publicKey;
    /// The host's public-key blob of publicKey under keySpec, kept once made (empty: not made yet). A record
    /// gets a new key only as a new record (creation, import, replacement) or through setPublicKey, and the
    /// records are made anew for a new card, so the blob never outlives the key it was made of.
    HostVector<unsigned char> publicKeyBlob;
    uint8_t pinId = 0;
    uint8_t altPinId = 0xFF;
    uint8_t computeSignature = 0;
    uint8_t secureMessaging = 0;
    uint32_t mechanismOverride = 0;
};

/// The key size a container of a key specification has when none is given: 2048 for RSA, the curve's for EC;
/// 0 for others.
uint32_t defaultKeySize(uint32_t keySpec);

class ContextStore
{
public:
    /// Everything the store keeps is allocated through the host's allocator of its context.
    explicit ContextStore(const HostAllocator<unsigned char>& allocator);
    ContextStore(const ContextStore&) = delete;
    ContextStore& operator=(const ContextStore&) = delete;

    HostAllocator<unsigned char> allocator() const { return m_allocator; }

    // ---- the file store; an empty directory name is the root

    /// Locates a directory of the root by name. SCARD_E_INVALID_PARAMETER for an empty name,
    /// SCARD_E_DIR_NOT_FOUND when there is none.
    DWORD findDirectory(const std::string& dirName, DirectoryRecord** out = nullptr);
    /// Locates a file in a directory. SCARD_E_INVALID_PARAMETER for an empty file name, SCARD_E_DIR_NOT_FOUND or
    /// SCARD_E_FILE_NOT_FOUND when there is none.
    DWORD findFile(const std::string& dirName, const std::string& fileName, FileRecord** out = nullptr);
    /// Replaces a stored body (an empty body empties it, so the next read goes to the card).
    DWORD updateFile(const std::string& dirName, const std::string& fileName, const unsigned char* body, size_t size,
                     FileRecord** out = nullptr);
    /// Appends a file; ERROR_FILE_EXISTS when one of that name is there.
    DWORD addFile(const std::string& dirName, const std::string& fileName, DWORD accessCondition,
                  const unsigned char* body, size_t size);
    /// Appends a directory to the root; an existing one is kept unchanged.
    DWORD addDirectory(const std::string& dirName, DWORD accessCondition);
    /// Removes one file from its list; the others keep their order.
    DWORD removeFile(const std::string& dirName, const std::string& fileName);
    /// Removes one directory with all its files.
    DWORD removeDirectory(const std::string& dirName);
    /// Empties the file store (every file and directory with its body); the root keeps its own name and access
    /// condition. `release` gives the lists' storage back to the host as well.
    void clearFiles(bool release = false);

    // ---- the container map

    /// Enters a container at `index`, replacing one there; the first container of an empty map is the default.
    DWORD setContainer(uint8_t index, uint32_t keySpec, uint32_t keySize, uint8_t pinId, const std::string& name,
                       const std::vector<unsigned char>& keyId, const std::vector<unsigned char>& publicKey);
    /// SCARD_E_NO_KEY_CONTAINER when there is no such entry.
    DWORD removeContainer(uint8_t index);
    /// The name, key id and whether the container holds no key pair; SCARD_E_NO_KEY_CONTAINER (and empty
    /// out-values) when there is no such entry.
    DWORD getContainer(uint8_t index, std::vector<unsigned char>& keyId, std::string& name, bool& empty) const;
    /// Replaces the cached public key (null or empty: none).
    DWORD setContainerPublicKey(uint8_t index, const unsigned char* data, size_t size);
    /// The first valid container in index order whose key id equals keyId; name is borrowed from the map.
    DWORD findContainerByKeyId(const std::vector<unsigned char>& keyId, uint8_t* index, const char** name) const;
    /// A container with a key pair whose public key is cached and not all zero.
    bool isContainerPresent(uint8_t index) const;
    /// The key id of container `index`; false when there is no such container.
    bool containerKeyId(uint8_t index, std::vector<unsigned char>& keyId) const;
    /// Container `index` takes another key id; false when there is no such container.
    bool setContainerKeyId(uint8_t index, const std::vector<unsigned char>& keyId);

    /// The minidriver containers by container index.
    HostMap<uint8_t, ContainerEntry> m_containerMap;
    /// The root of the file store.
    DirectoryRecord m_rootDirectory;

private:
    /// The file list a directory name stands for: the root's for an empty name.
    DWORD fileListOf(const std::string& dirName, HostVector<FileRecord>** list);

    HostAllocator<unsigned char> m_allocator;
};

}  // namespace tessel::minidriver
