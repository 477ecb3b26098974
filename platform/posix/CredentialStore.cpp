// The credential store on Linux: "user" keys in the kernel key ring (the session key ring for logon-
// session credentials, the user key ring for machine ones); where the key ring cannot be used (no
// keyctl, or refused by a sandbox), files of mode 0600 in a folder of mode 0700 of the user's runtime
// folder, which the system empties at log-off.
#include "platform/CredentialStore.h"

#include <fcntl.h>
#include <linux/keyctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/StatusCodes.h"

namespace scframework::platform {

namespace {

constexpr std::size_t kMaxBlob = 5 * 512;  // CRED_MAX_CREDENTIAL_BLOB_SIZE
constexpr std::size_t kMaxTarget = 32767;  // CRED_MAX_GENERIC_TARGET_NAME_LENGTH

long keyctl(int operation, unsigned long a2, unsigned long a3 = 0, unsigned long a4 = 0, unsigned long a5 = 0)
{
    return syscall(SYS_keyctl, operation, a2, a3, a4, a5);
}

bool keyRingMissing(int error)
{
    return error == ENOSYS || error == EPERM || error == EACCES || error == EOPNOTSUPP;
}

// The key ring of a logon-session credential: the process's session key ring when it has one (a login
// gives every process of the session the same), else the user's session key ring. Asked without
// creating: a key ring made for this process alone would hide the credential from the others.
long sessionKeyRing()
{
    const long id = keyctl(KEYCTL_GET_KEYRING_ID, static_cast<unsigned long>(KEY_SPEC_SESSION_KEYRING), 0);
    if (id >= 0) return id;
    return keyctl(KEYCTL_GET_KEYRING_ID, static_cast<unsigned long>(KEY_SPEC_USER_SESSION_KEYRING), 1);
}

long userKeyRing()
{
    return keyctl(KEYCTL_GET_KEYRING_ID, static_cast<unsigned long>(KEY_SPEC_USER_KEYRING), 1);
}

long findKey(long ring, const std::string& target)
{
    if (ring < 0) return -1;
    return keyctl(KEYCTL_SEARCH, static_cast<unsigned long>(ring), reinterpret_cast<unsigned long>("user"),
                  reinterpret_cast<unsigned long>(target.c_str()), 0);
}

// ---- the owner-only folder --------------------------------------------------------------------------

std::string storeFolder()
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string base;
    if (runtime && runtime[0] == '/') {
        struct stat st
        {
        };
        if (stat(runtime, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0)
            base = runtime;
    }
    if (base.empty()) return "/dev/shm/tessel-credentials-" + std::to_string(geteuid());
    return base + "/tessel-credentials";
}

bool ensureFolder(std::string& folder)
{
    folder = storeFolder();
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st
    {
    };
    // Refuse a folder (or link) that someone else made or can reach.
    return lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

std::string fileName(const std::string& target)
{
    std::string name = "c.";
    for (unsigned char c : target) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
            name.push_back(static_cast<char>(c));
        } else {
            char hex[4];
            std::snprintf(hex, sizeof(hex), "%%%02X", c);
            name += hex;
        }
    }
    return name.size() > 240 ? std::string() : name;
}

bool fileWrite(const std::string& target, const std::vector<unsigned char>& blob, DWORD* lastError)
{
    std::string folder;
    const std::string name = fileName(target);
    if (name.empty() || !ensureFolder(folder)) {
        if (lastError) *lastError = ERROR_ACCESS_DENIED;
        return false;
    }
    const std::string path = folder + "/" + name;
    const std::string temporary = path + ".tmp" + std::to_string(getpid());
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (lastError) *lastError = ERROR_ACCESS_DENIED;
        return false;
    }
    const bool written = write(fd, blob.data(), blob.size()) == static_cast<ssize_t>(blob.size());
    close(fd);
    if (!written || rename(temporary.c_str(), path.c_str()) != 0) {
        unlink(temporary.c_str());
        if (lastError) *lastError = ERROR_INTERNAL_ERROR;
        return false;
    }
    return true;
}

bool fileRead(const std::string& target, std::vector<unsigned char>& blob, DWORD* lastError)
{
    std::string folder;
    const std::string name = fileName(target);
    if (name.empty() || !ensureFolder(folder)) {
        if (lastError) *lastError = ERROR_NOT_FOUND;
        return false;
    }
    const int fd = open((folder + "/" + name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (lastError) *lastError = ERROR_NOT_FOUND;
        return false;
    }
    struct stat st
    {
    };
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_size > 0 &&
              static_cast<std::size_t>(st.st_size) <= kMaxBlob;
    if (ok) {
        blob.resize(static_cast<std::size_t>(st.st_size));
        ok = read(fd, blob.data(), blob.size()) == static_cast<ssize_t>(blob.size());
    }
    close(fd);
    if (!ok) {
        blob.clear();
        if (lastError) *lastError = ERROR_NOT_FOUND;
    }
    return ok;
}

bool fileDelete(const std::string& target, DWORD* lastError)
{
    std::string folder;
    const std::string name = fileName(target);
    if (name.empty() || !ensureFolder(folder) || unlink((folder + "/" + name).c_str()) != 0) {
        if (lastError) *lastError = ERROR_NOT_FOUND;
        return false;
    }
    return true;
}

bool useFiles()
{
    static const bool files = [] {
        const long ring = sessionKeyRing();
        return ring < 0 && keyRingMissing(errno);
    }();
    return files;
}

}  // namespace

bool writeCredential(const std::string& target, const std::vector<unsigned char>& blob,
                     CredentialPersistence persistence, DWORD* lastError)
{
    if (target.empty() || target.size() > kMaxTarget || blob.empty() || blob.size() > kMaxBlob) {
        if (lastError) *lastError = ERROR_INVALID_PARAMETER;
        return false;
    }
    if (useFiles()) return fileWrite(target, blob, lastError);
    const long ring = persistence == CredentialPersistence::LogonSession ? sessionKeyRing() : userKeyRing();
    // One target lives in one key ring: a value stored in the other form goes.
    const long other = persistence == CredentialPersistence::LogonSession ? userKeyRing() : sessionKeyRing();
    const long stale = findKey(other, target);
    if (stale >= 0 && other != ring)
        keyctl(KEYCTL_UNLINK, static_cast<unsigned long>(stale), static_cast<unsigned long>(other));
    const long key =
        ring < 0 ? -1 : syscall(SYS_add_key, "user", target.c_str(), blob.data(), blob.size(), static_cast<int>(ring));
    if (key < 0) {
        if (lastError) *lastError = ERROR_INTERNAL_ERROR;
        return false;
    }
    // Only processes that hold the key ring (the session's) may read it; others of the user only see it.
    keyctl(KEYCTL_SETPERM, static_cast<unsigned long>(key), 0x3f010000ul);
    return true;
}

bool readCredential(const std::string& target, std::vector<unsigned char>& blob, DWORD* lastError)
{
    blob.clear();
    if (target.empty() || target.size() > kMaxTarget) {
        if (lastError) *lastError = ERROR_INVALID_PARAMETER;
        return false;
    }
    if (useFiles()) return fileRead(target, blob, lastError);
    long key = findKey(sessionKeyRing(), target);
    if (key < 0) key = findKey(userKeyRing(), target);
    if (key >= 0) {
        std::vector<unsigned char> buffer(kMaxBlob);
        const long length = keyctl(KEYCTL_READ, static_cast<unsigned long>(key),
                                   reinterpret_cast<unsigned long>(buffer.data()), buffer.size());
        if (length > 0 && static_cast<std::size_t>(length) <= buffer.size()) {
            blob.assign(buffer.begin(), buffer.begin() + length);
            std::memset(buffer.data(), 0, buffer.size());
            return true;
        }
        std::memset(buffer.data(), 0, buffer.size());
    }
    if (lastError) *lastError = ERROR_NOT_FOUND;
    return false;
}

bool deleteCredential(const std::string& target, DWORD* lastError)
{
    if (target.empty() || target.size() > kMaxTarget) {
        if (lastError) *lastError = ERROR_INVALID_PARAMETER;
        return false;
    }
    if (useFiles()) return fileDelete(target, lastError);
    bool deleted = false;
    for (const long ring : {sessionKeyRing(), userKeyRing()}) {
        const long key = findKey(ring, target);
        if (key >= 0 && (keyctl(KEYCTL_INVALIDATE, static_cast<unsigned long>(key)) == 0 ||
                         keyctl(KEYCTL_UNLINK, static_cast<unsigned long>(key), static_cast<unsigned long>(ring)) == 0))
            deleted = true;
    }
    if (!deleted && lastError) *lastError = ERROR_NOT_FOUND;
    return deleted;
}

}  // namespace scframework::platform
