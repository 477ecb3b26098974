// A preloaded scan of every heap block a process gives back: free, realloc (when it moves the block) and
// operator delete look into the block before it goes, for the byte strings of a secrets file. A block that
// holds one, freed while a function of the watched module is on the stack, is written to the report with the
// freeing stack: a secret that module let go in the clear.
//
//   TESSEL_SCAN_SECRETS  a file of lines "LABEL HEX" (the byte strings to look for, at most 64 bytes each)
//   TESSEL_SCAN_LATE_SECRETS  optional: a file of the same form that grows while the process runs (secrets made
//                        during the run, such as session keys, which the simulated card writes as it derives them);
//                        read again whenever it changes
//   TESSEL_SCAN_MODULE   a part of the watched module's file name (a block counts only with a frame in it)
//   TESSEL_SCAN_REPORT   the report, appended to (one entry per block, with the process id)
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

extern "C" {
void __libc_free(void*);
void* __libc_realloc(void*, size_t);
}

namespace {

constexpr int kMaxSecrets = 512;
constexpr size_t kMaxSecretLength = 64;
constexpr int kMaxFrames = 48;

struct Secret
{
    char label[48];
    unsigned char bytes[kMaxSecretLength];
    size_t length;
};

Secret g_secrets[kMaxSecrets];
int g_secretCount = 0;
int g_baseCount = 0;
char g_module[256];
char g_late[1024];
struct timespec g_lateTime = {};
off_t g_lateSize = -1;
// Frees of every thread meet here: the table is read again while the scan runs.
pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
char g_report[1024];
bool g_ready = false;
thread_local bool t_inside = false;

int hexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/// Reads the secrets file with plain system calls and fixed buffers: nothing here may allocate.
void loadSecrets(const char* path)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    static char text[64 * 1024];
    size_t n = 0;
    for (;;) {
        const ssize_t r = read(fd, text + n, sizeof text - 1 - n);
        if (r <= 0) break;
        n += static_cast<size_t>(r);
    }
    close(fd);
    text[n] = 0;
    char* line = text;
    while (*line && g_secretCount < kMaxSecrets) {
        char* end = std::strchr(line, '\n');
        if (end) *end = 0;
        char* space = std::strchr(line, ' ');
        if (space) {
            Secret& s = g_secrets[g_secretCount];
            const size_t labelLength = static_cast<size_t>(space - line);
            std::memcpy(s.label, line, labelLength < sizeof s.label - 1 ? labelLength : sizeof s.label - 1);
            s.label[labelLength < sizeof s.label - 1 ? labelLength : sizeof s.label - 1] = 0;
            s.length = 0;
            for (const char* h = space + 1; h[0] && h[1] && s.length < kMaxSecretLength; h += 2) {
                const int hi = hexValue(h[0]), lo = hexValue(h[1]);
                if (hi < 0 || lo < 0) break;
                s.bytes[s.length++] = static_cast<unsigned char>(hi << 4 | lo);
            }
            if (s.length >= 4) ++g_secretCount;
        }
        if (!end) break;
        line = end + 1;
    }
}

__attribute__((constructor)) void start()
{
    t_inside = true;
    const char* secrets = std::getenv("TESSEL_SCAN_SECRETS");
    const char* module = std::getenv("TESSEL_SCAN_MODULE");
    const char* report = std::getenv("TESSEL_SCAN_REPORT");
    if (secrets && module && report && std::strlen(module) < sizeof g_module && std::strlen(report) < sizeof g_report) {
        std::strcpy(g_module, module);
        std::strcpy(g_report, report);
        loadSecrets(secrets);
        g_baseCount = g_secretCount;
        const char* late = std::getenv("TESSEL_SCAN_LATE_SECRETS");
        if (late && std::strlen(late) < sizeof g_late) std::strcpy(g_late, late);
        // The unwinder loads itself (and allocates) on its first use: once here, not inside free.
        void* frames[4];
        backtrace(frames, 4);
        g_ready = g_secretCount > 0 || g_late[0];
    }
    t_inside = false;
}

void writeText(int fd, const char* text)
{
    const size_t n = std::strlen(text);
    if (write(fd, text, n) < 0) return;
}

/// Takes the late secrets in again when their file changed since it was last read.
void refreshLateSecrets()
{
    if (!g_late[0]) return;
    struct stat st;
    if (stat(g_late, &st) != 0) return;
    if (st.st_size == g_lateSize && st.st_mtim.tv_sec == g_lateTime.tv_sec && st.st_mtim.tv_nsec == g_lateTime.tv_nsec)
        return;
    g_lateSize = st.st_size;
    g_lateTime = st.st_mtim;
    g_secretCount = g_baseCount;
    loadSecrets(g_late);
}

/// The first secret the block holds, or null.
const Secret* heldSecret(const void* block, size_t size)
{
    for (int i = 0; i < g_secretCount; ++i)
        if (size >= g_secrets[i].length && memmem(block, size, g_secrets[i].bytes, g_secrets[i].length))
            return &g_secrets[i];
    return nullptr;
}

/// Reports the block when a frame of the watched module is on the stack.
void inspect(void* block, const char* how)
{
    if (!block || !g_ready || t_inside) return;
    t_inside = true;
    pthread_mutex_lock(&g_lock);
    refreshLateSecrets();
    const size_t size = malloc_usable_size(block);
    const Secret* secret = heldSecret(block, size);
    if (secret) {
        void* frames[kMaxFrames];
        const int n = backtrace(frames, kMaxFrames);
        bool watched = false;
        for (int i = 0; i < n && !watched; ++i) {
            Dl_info info;
            if (dladdr(frames[i], &info) && info.dli_fname && std::strstr(info.dli_fname, g_module)) watched = true;
        }
        if (watched) {
            const int fd = open(g_report, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
            if (fd >= 0) {
                char head[256];
                std::snprintf(head, sizeof head, "process %d: %s of a block of %zu bytes that holds %s\n",
                              static_cast<int>(getpid()), how, size, secret->label);
                writeText(fd, head);
                backtrace_symbols_fd(frames, n, fd);
                writeText(fd, "\n");
                close(fd);
            }
        }
    }
    pthread_mutex_unlock(&g_lock);
    t_inside = false;
}

}  // namespace

extern "C" void free(void* p)
{
    inspect(p, "free");
    __libc_free(p);
}

extern "C" void* realloc(void* p, size_t n)
{
    // A block that grows past its storage may move, and then its old storage goes without free: such a block
    // that holds a secret is moved here, through the scan. One that fits stays where it is.
    if (!p || !g_ready || t_inside || n <= malloc_usable_size(p)) return __libc_realloc(p, n);
    t_inside = true;
    pthread_mutex_lock(&g_lock);
    refreshLateSecrets();
    const bool holds = heldSecret(p, malloc_usable_size(p)) != nullptr;
    pthread_mutex_unlock(&g_lock);
    t_inside = false;
    if (!holds) return __libc_realloc(p, n);
    void* moved = std::malloc(n);
    if (!moved) return nullptr;
    std::memcpy(moved, p, malloc_usable_size(p));
    inspect(p, "realloc");
    __libc_free(p);
    return moved;
}

void operator delete(void* p) noexcept
{
    inspect(p, "delete");
    __libc_free(p);
}
void operator delete[](void* p) noexcept
{
    inspect(p, "delete");
    __libc_free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    inspect(p, "delete");
    __libc_free(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
    inspect(p, "delete");
    __libc_free(p);
}
