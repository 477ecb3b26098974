// Process, module, thread and session identity on Linux, from /proc and the dynamic loader.
#include "platform/Process.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/Text.h"

namespace scframework::platform {

namespace {

std::wstring readLinkWide(const char* link)
{
    char buffer[PATH_MAX];
    const ssize_t n = readlink(link, buffer, sizeof(buffer));
    if (n <= 0 || static_cast<size_t>(n) >= sizeof(buffer)) return {};
    std::wstring out;
    if (!utf8ToWide(std::string_view(buffer, static_cast<size_t>(n)), out)) return {};
    return out;
}

struct FindByBase
{
    const void* base;
    std::string path;
    bool found;
};

int findByBase(struct dl_phdr_info* info, size_t, void* data)
{
    auto* search = static_cast<FindByBase*>(data);
    if (reinterpret_cast<const void*>(info->dlpi_addr) != search->base) {
        // The main program reports base 0 with an empty name; shared objects report their load address.
        return 0;
    }
    search->found = true;
    if (info->dlpi_name) search->path = info->dlpi_name;
    return 1;
}

}  // namespace

std::wstring processPath()
{
    // The program of a process is fixed from its start (a new program is a new process image, and this
    // library with it), so the link is read once.
    static const std::wstring path = readLinkWide("/proc/self/exe");
    return path;
}

HMODULE moduleFromAddress(const void* address)
{
    Dl_info info{};
    if (!address || dladdr(address, &info) == 0 || !info.dli_fbase) return nullptr;
    return reinterpret_cast<HMODULE>(info.dli_fbase);
}

HMODULE ownModule()
{
    static const char kMarker = 0;
    return moduleFromAddress(&kMarker);
}

bool pinOwnModule()
{
    static const char kMarker = 0;
    Dl_info info{};
    if (dladdr(&kMarker, &info) == 0 || !info.dli_fname) return false;
    // A second reference with RTLD_NODELETE makes every later dlclose leave the object mapped.
    void* handle = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    return handle != nullptr;
}

namespace {

std::wstring lookUpModulePath(HMODULE module);

}  // namespace

std::wstring modulePath(HMODULE module)
{
    if (!module) return processPath();
    // The own module's path is asked for often (the configuration search, the event source, the log): it is
    // the path the module was loaded from, as Windows keeps it, looked up once.
    static const HMODULE own = ownModule();
    if (module == own) {
        static const std::wstring path = lookUpModulePath(own);
        return path;
    }
    return lookUpModulePath(module);
}

namespace {

std::wstring lookUpModulePath(HMODULE module)
{
    // dladdr on the module's first byte names the object mapped there; the main program has no
    // name of its own in the loader's list, so fall back to /proc/self/exe for it.
    Dl_info info{};
    if (dladdr(module, &info) == 0 || info.dli_fbase != reinterpret_cast<void*>(module)) return {};
    FindByBase search{reinterpret_cast<const void*>(module), {}, false};
    dl_iterate_phdr(findByBase, &search);
    std::string path = search.found ? search.path : std::string();
    if (path.empty()) {
        if (info.dli_fname && info.dli_fname[0] == '/') {
            path = info.dli_fname;
        } else {
            return processPath();
        }
    }
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved)) path = resolved;
    std::wstring out;
    if (!utf8ToWide(path, out)) return {};
    return out;
}

}  // namespace

std::wstring parentFolder(const std::wstring& path)
{
    const auto pos = path.find_last_of(L"\\/");
    if (pos == std::wstring::npos) return {};
    return path.substr(0, pos == 0 ? 1 : pos);  // the root folder keeps its separator
}

std::vector<std::wstring> systemFolders()
{
    // Linux has no Windows system programs, so no folder holds the privileged hosts.
    return {};
}

DWORD processId()
{
    return static_cast<DWORD>(getpid());
}

DWORD threadId()
{
    return static_cast<DWORD>(syscall(SYS_gettid));
}

namespace {

// The audit session of the process, or kInvalidSessionId when it has none. A process's audit session is set
// once, when its login begins, and is inherited, so it is read once.
DWORD auditSessionId()
{
    const int fd = open("/proc/self/sessionid", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return kInvalidSessionId;
    char text[24];
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) return kInvalidSessionId;
    text[n] = '\0';
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (errno != 0 || end == text || value >= 0xFFFFFFFFull) return kInvalidSessionId;
    return static_cast<DWORD>(value);
}

}  // namespace

DWORD processSessionId()
{
    // The audit login session groups the processes of one login, as a Windows session does; it is
    // unset (0xFFFFFFFF) outside a login, for example in containers, where the POSIX session serves.
    static const DWORD audit = auditSessionId();
    if (audit != kInvalidSessionId) return audit;
    const pid_t sid = getsid(0);
    if (sid < 0) return kInvalidSessionId;
    return static_cast<DWORD>(sid);
}

DWORD threadSessionId()
{
    return kInvalidSessionId;
}

bool isWindows8OrGreater()
{
    return true;
}

bool isWorkstationLocked()
{
    return false;
}

bool isWindowStationVisible()
{
    return true;
}

bool isWindowHandle(HWND)
{
    return false;
}

wchar_t pathSeparator()
{
    return L'/';
}

std::string narrowPath(const std::wstring& path)
{
    std::string out;
    if (!wideToUtf8(path, out)) return {};
    return out;
}

bool otherThreadsEndBeforeExitHooks()
{
    return false;
}

const char* textLineEnd()
{
    return "\n";
}

}  // namespace scframework::platform
