// The Linux registry stand-in: one REGEDIT4 `.reg` file per root, read through the trust checks of
// SafeFile.h and cached while the file stays the same.
#include "platform/Registry.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/StatusCodes.h"
#include "platform/posix/RegFile.h"
#include "platform/posix/SafeFile.h"

namespace scframework::platform {

namespace {

using posix::FileIdentity;
using posix::RegKeyEntry;
using posix::RegStore;

struct CachedStore
{
    std::string path;
    FileIdentity identity;
    bool loaded = false;   // the file was read and parsed: `store` holds it
    bool settled = false;  // `identity` is the file last read, parsed or refused as malformed: not read again
                           // while it stays the same
    RegStore store;
    std::string lastComplaint;  // the last problem reported, so that it is reported once
    std::size_t reads = 0;      // how often the file was opened to be read
};

// The whole state of the stand-in, made on first use: the library's attach handler reads settings
// while the runtime may not yet have run this file's initialisers.
struct RegistryState
{
    std::mutex mutex;
    CachedStore machine;
    CachedStore user;
    RegistryNoticeSink sink = nullptr;
    std::vector<std::string> pending;  // problems found before a receiver was set
};

constexpr std::size_t kMaxPendingNotices = 16;

// Not destroyed with the static objects: the library's reader watchers may still read settings while they are
// destroyed at exit (a host may exit without unloading the library). releaseRegistryState frees it when no
// such thread is left.
RegistryState*& statePointer()
{
    static RegistryState* registry = new RegistryState;
    return registry;
}

RegistryState& state()
{
    RegistryState*& registry = statePointer();
    if (!registry) registry = new RegistryState;
    return *registry;
}

std::string storePath(HKEY root)
{
    // secure_getenv ignores the setting in set-user-id programs, whose environment belongs to the caller.
    if (root == HKEY_LOCAL_MACHINE) {
        const char* value = secure_getenv("TESSEL_REGISTRY_FILE");
        return value ? value : "/etc/tessel/registry.reg";
    }
    if (root == HKEY_CURRENT_USER) {
        const char* value = secure_getenv("TESSEL_REGISTRY_FILE_HKCU");
        if (value) return value;
        const passwd* pw = getpwuid(geteuid());
        if (pw && pw->pw_dir && pw->pw_dir[0] == '/') return std::string(pw->pw_dir) + "/.config/tessel/registry.reg";
    }
    return {};
}

CachedStore* cacheFor(HKEY root)
{
    if (root == HKEY_LOCAL_MACHINE) return &state().machine;
    if (root == HKEY_CURRENT_USER) return &state().user;
    return nullptr;
}

// The caller holds the state's mutex.
void complain(CachedStore& cache, const std::string& text)
{
    if (cache.lastComplaint == text) return;
    cache.lastComplaint = text;
    syslog(LOG_WARNING, "registry store ignored: %s", text.c_str());
    RegistryState& registry = state();
    const std::string notice = "Registry store " + cache.path + " ignored: " + text;
    if (registry.sink)
        registry.sink(notice);
    else if (registry.pending.size() < kMaxPendingNotices)
        registry.pending.push_back(notice);
}

// Brings the cached store of a root up to date with its file; the caller holds the state's mutex. A
// missing, untrusted or malformed file gives an empty store. Every call looks at the file (one stat), so a
// change is seen at the next lookup; the file is read and parsed again only when its identity has changed
// (device, inode, size, modification or status-change time: a write, a replacement, a change of owner or
// mode). A file that was refused as untrusted is checked again at every call, since what made it untrusted
// may lie in a folder on its path and be mended without touching the file.
const RegStore* currentStore(HKEY root)
{
    CachedStore* cache = cacheFor(root);
    if (!cache) return nullptr;
    const std::string path = storePath(root);
    FileIdentity now;
    const bool present = posix::currentIdentity(path, now);
    if (present && cache->settled && cache->path == path && cache->identity == now) return &cache->store;

    cache->settled = false;
    cache->loaded = false;
    cache->store = RegStore();
    cache->path = path;
    if (!present) return &cache->store;  // nothing there (or nothing that can be looked at): no values

    std::string content, why;
    FileIdentity identity;
    ++cache->reads;
    if (!posix::readTrustedFile(path, posix::kMaxRegFileSize, content, identity, why)) {
        if (access(path.c_str(), F_OK) == 0) complain(*cache, why);
        return &cache->store;
    }
    cache->identity = identity;
    cache->settled = true;
    std::string parseError;
    if (!posix::parseRegFile(content, root, cache->store, parseError)) {
        cache->store = RegStore();
        complain(*cache, parseError);
        return &cache->store;
    }
    cache->loaded = true;
    cache->lastComplaint.clear();
    return &cache->store;
}

bool normalise(std::wstring_view keyPath, std::wstring& out)
{
    return posix::normaliseKeyPath(keyPath, out);
}

}  // namespace

LONG registryQueryValue(HKEY root, std::wstring_view keyPath, std::wstring_view valueName, DWORD, RegistryValue& out)
{
    out = RegistryValue();
    std::wstring path;
    if (!normalise(keyPath, path)) return static_cast<LONG>(ERROR_FILE_NOT_FOUND);
    std::lock_guard<std::mutex> lock(state().mutex);
    const RegStore* store = currentStore(root);
    if (!store) return static_cast<LONG>(ERROR_INVALID_HANDLE);
    const RegKeyEntry* key = store->findKey(path);
    if (!key) return static_cast<LONG>(ERROR_FILE_NOT_FOUND);
    const posix::RegValueEntry* value = RegStore::findValue(*key, valueName);
    if (!value) return static_cast<LONG>(ERROR_FILE_NOT_FOUND);
    out = value->value;
    return static_cast<LONG>(ERROR_SUCCESS);
}

bool registryKeyExists(HKEY root, std::wstring_view keyPath, DWORD)
{
    std::wstring path;
    if (!normalise(keyPath, path)) return false;
    std::lock_guard<std::mutex> lock(state().mutex);
    const RegStore* store = currentStore(root);
    return store && store->hasKey(path);
}

LONG registryEnumValues(HKEY root, std::wstring_view keyPath, DWORD,
                        std::vector<std::pair<std::wstring, RegistryValue>>& out)
{
    out.clear();
    std::wstring path;
    if (!normalise(keyPath, path)) return static_cast<LONG>(ERROR_FILE_NOT_FOUND);
    std::lock_guard<std::mutex> lock(state().mutex);
    const RegStore* store = currentStore(root);
    if (!store) return static_cast<LONG>(ERROR_INVALID_HANDLE);
    if (!store->hasKey(path)) return static_cast<LONG>(ERROR_FILE_NOT_FOUND);
    if (const RegKeyEntry* key = store->findKey(path))
        for (const posix::RegValueEntry& entry : key->values) out.emplace_back(entry.name, entry.value);
    return static_cast<LONG>(ERROR_SUCCESS);
}

LONG registryEnumSubKeys(HKEY root, std::wstring_view keyPath, DWORD, std::vector<std::wstring>& out)
{
    out.clear();
    std::wstring path;
    if (!keyPath.empty() && !normalise(keyPath, path)) return static_cast<LONG>(ERROR_FILE_NOT_FOUND);
    std::lock_guard<std::mutex> lock(state().mutex);
    const RegStore* store = currentStore(root);
    if (!store) return static_cast<LONG>(ERROR_INVALID_HANDLE);
    if (!path.empty() && !store->hasKey(path)) return static_cast<LONG>(ERROR_FILE_NOT_FOUND);
    const std::wstring prefix = path.empty() ? std::wstring() : posix::foldRegistryName(path) + L"\\";
    std::vector<std::wstring> folded;
    for (const RegKeyEntry& key : store->keys()) {
        const std::wstring name = posix::foldRegistryName(key.path);
        if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
        const size_t end = name.find(L'\\', prefix.size());
        const std::wstring child =
            name.substr(prefix.size(), end == std::wstring::npos ? std::wstring::npos : end - prefix.size());
        if (std::find(folded.begin(), folded.end(), child) != folded.end()) continue;
        folded.push_back(child);
        out.push_back(key.path.substr(prefix.size(), child.size()));
    }
    return static_cast<LONG>(ERROR_SUCCESS);
}

LONG registrySetValue(HKEY root, std::wstring_view keyPath, std::wstring_view valueName, DWORD type,
                      const unsigned char* data, std::size_t size)
{
    std::wstring path;
    if (!normalise(keyPath, path) || path.empty()) return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    if (valueName.size() > posix::kMaxValueNameLength || size > posix::kMaxValueDataSize || (size && !data))
        return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    if (!cacheFor(root)) return static_cast<LONG>(ERROR_INVALID_HANDLE);
    const std::string file = storePath(root);
    if (file.empty()) return static_cast<LONG>(ERROR_ACCESS_DENIED);

    std::lock_guard<std::mutex> lock(state().mutex);
    // Most writes repeat what the store holds (each process registers the same values): answer those
    // from the cached store without touching the file.
    if (const RegStore* cached = currentStore(root)) {
        const RegKeyEntry* key = cached->findKey(path);
        const posix::RegValueEntry* current = key ? RegStore::findValue(*key, valueName) : nullptr;
        if (current && current->value.type == type && current->value.data.size() == size &&
            (size == 0 || std::equal(data, data + size, current->value.data.begin())))
            return static_cast<LONG>(ERROR_SUCCESS);
    }
    // Writers of other processes are serialised by a lock file beside the store.
    const int lockFd = open((file + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lockFd < 0) return static_cast<LONG>(ERROR_ACCESS_DENIED);
    LONG rc = static_cast<LONG>(ERROR_SUCCESS);
    if (flock(lockFd, LOCK_EX) != 0) rc = static_cast<LONG>(ERROR_ACCESS_DENIED);

    RegStore store;
    if (rc == static_cast<LONG>(ERROR_SUCCESS) && access(file.c_str(), F_OK) == 0) {
        // An existing store that cannot be trusted or read is never overwritten.
        std::string content, why, error;
        FileIdentity identity;
        if (!posix::readTrustedFile(file, posix::kMaxRegFileSize, content, identity, why) ||
            !posix::parseRegFile(content, root, store, error))
            rc = static_cast<LONG>(ERROR_ACCESS_DENIED);
    }
    if (rc == static_cast<LONG>(ERROR_SUCCESS)) {
        RegistryValue value;
        value.type = type;
        if (size) value.data.assign(data, data + size);
        const RegKeyEntry* existing = store.findKey(path);
        const posix::RegValueEntry* current = existing ? RegStore::findValue(*existing, valueName) : nullptr;
        if (!current || current->value.type != value.type || current->value.data != value.data) {
            RegStore::setValue(store.createKey(path), valueName, value);
            std::string why;
            if (!posix::writeFileAtomically(file, posix::formatRegFile(store, root), why))
                rc = static_cast<LONG>(ERROR_ACCESS_DENIED);
        }
    }
    close(lockFd);
    return rc;
}

RegistryStoreState registryStoreState(HKEY root)
{
    RegistryStoreState result;
    std::lock_guard<std::mutex> lock(state().mutex);
    CachedStore* cache = cacheFor(root);
    if (!cache) return result;
    currentStore(root);
    result.path = cache->path;
    result.reads = cache->reads;
    if (cache->loaded) {
        result.source = RegistryStoreState::Source::Read;
    } else if (access(cache->path.c_str(), F_OK) != 0) {
        result.source = RegistryStoreState::Source::Missing;
    } else {
        result.source = RegistryStoreState::Source::Ignored;
        result.reason = cache->lastComplaint;
    }
    return result;
}

void setRegistryNoticeSink(RegistryNoticeSink sink)
{
    RegistryState& registry = state();
    std::lock_guard<std::mutex> lock(registry.mutex);
    registry.sink = sink;
    if (!sink) return;
    for (const std::string& notice : registry.pending) sink(notice);
    registry.pending.clear();
}

void releaseRegistryState()
{
    RegistryState*& registry = statePointer();
    delete registry;
    registry = nullptr;
}

}  // namespace scframework::platform
