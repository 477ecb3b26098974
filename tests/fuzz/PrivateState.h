// A fuzz target's own copy of the state that the library shares between processes on Linux: a /dev/shm of its
// own (a mount namespace, and a user namespace where the target is not root), a session key ring of its own,
// and an empty registry store, configuration folder and runtime folder in a private temporary folder. Nothing
// the target does reaches the machine's shared segments, mutexes, credentials or settings, nor another run's.
// Call it before the process starts a thread (LLVMFuzzerInitialize).
#pragma once

#include <fcntl.h>
#include <linux/keyctl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace fuzzstate {

namespace detail {

inline bool writeFile(const char* path, const std::string& text)
{
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

inline bool ownMountNamespace(std::string& why)
{
    if (::unshare(CLONE_NEWNS) != 0) {
        // Without the right to mount here, a user namespace of our own gives it (the user keeps its number).
        const uid_t uid = ::geteuid();
        const gid_t gid = ::getegid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
            why = std::string("no mount or user namespace (") + std::strerror(errno) + ")";
            return false;
        }
        writeFile("/proc/self/setgroups", "deny");
        if (!writeFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n") ||
            !writeFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n")) {
            why = "the user namespace's identity maps could not be written";
            return false;
        }
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
        why = std::string("no private /dev/shm (") + std::strerror(errno) + ")";
        return false;
    }
    return true;
}

}  // namespace detail

/// The private temporary folder of the run (empty before enter succeeded).
inline std::string& folder()
{
    static std::string path;
    return path;
}

/// Enters the private state; false with the reason when the system offers no way to it, in which case the
/// caller must not touch shared state at all.
inline bool enter(std::string& why)
{
    if (!detail::ownMountNamespace(why)) return false;
    // A session key ring of this process alone: the cache key and the cached passwords go there.
    if (::syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, 0, 0, 0, 0) < 0 && errno != ENOSYS && errno != EPERM &&
        errno != EACCES) {
        why = std::string("no session key ring of its own (") + std::strerror(errno) + ")";
        return false;
    }
    // In the private /dev/shm, so that it goes with the namespace.
    char pattern[] = "/dev/shm/tessel-fuzz-XXXXXX";
    if (!::mkdtemp(pattern)) {
        why = std::string("no private folder (") + std::strerror(errno) + ")";
        return false;
    }
    folder() = pattern;
    const std::string runtime = folder() + "/runtime";
    const std::string appData = folder() + "/appdata";
    ::mkdir(runtime.c_str(), 0700);
    ::mkdir(appData.c_str(), 0700);
    ::setenv("TESSEL_REGISTRY_FILE", (folder() + "/hklm.reg").c_str(), 1);
    ::setenv("TESSEL_REGISTRY_FILE_HKCU", (folder() + "/hkcu.reg").c_str(), 1);
    ::setenv("TESSEL_COMMON_APPDATA", appData.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    return true;
}

}  // namespace fuzzstate
