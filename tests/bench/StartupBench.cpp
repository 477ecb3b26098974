// Start-up cost of the minidriver library in a fresh process: loading it and one CardAcquireContext
// without a card (what every host pays before its first card), against a fair baseline in the same
// run: the libraries the library itself names as its dependencies (with what they bring), OpenSSL
// initialised and one AES encryption, which the library cannot do without either. With a third argument,
// the loader's floor as well: a library without code that has the library's imports and as many pages for
// the loader to write (generated from it at build time), loaded and then the baseline's OpenSSL work, which
// is the least any library with these imports and this much relocated data can cost. And the baseline's work
// followed in the same process by loading the library and its first acquisition, each timed apart: what the
// library's own load and its deferred initialisation add to the baseline. Each measurement is a
// new process (fork), so every load is a first load; the kinds take turns, so that all see the same state of
// the machine. Prints figures; checks nothing but that every side works.
//
// Usage: startup_bench LIBRARY [ROUNDS [FLOOR_LIBRARY]]
#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using AcquireContext = std::uint32_t (*)(void*, std::uint32_t);

// The names of the library's own dependencies (its DT_NEEDED entries), read from its dynamic section in
// a throwaway process.
std::vector<std::string> directDependenciesOf(const char* library)
{
    int fds[2];
    if (pipe(fds) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        void* handle = dlopen(library, RTLD_NOW);
        link_map* map = nullptr;
        if (handle && dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_ld) {
            const char* strings = nullptr;
            for (const ElfW(Dyn)* d = map->l_ld; d->d_tag != DT_NULL; ++d)
                if (d->d_tag == DT_STRTAB) strings = reinterpret_cast<const char*>(d->d_un.d_ptr);
            for (const ElfW(Dyn)* d = map->l_ld; strings && d->d_tag != DT_NULL; ++d) {
                if (d->d_tag != DT_NEEDED) continue;
                const std::string line = std::string(strings + d->d_un.d_val) + "\n";
                if (write(fds[1], line.data(), line.size()) < 0) break;
            }
        }
        _exit(0);
    }
    close(fds[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    std::vector<std::string> names;
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        names.push_back(text.substr(start, end - start));
    return names;
}

// OpenSSL initialised and one AES-256-GCM encryption of one block, through libcrypto found at run time (the
// benchmark does not link it, or every process would start with it loaded).
bool initialiseOpenSslAndEncrypt()
{
    void* crypto = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_NOLOAD);
    if (!crypto) return false;
    using Init = int (*)(std::uint64_t, const void*);
    using NewContext = void* (*)();
    using FreeContext = void (*)(void*);
    using Cipher = const void* (*)();
    using EncryptInit = int (*)(void*, const void*, void*, const unsigned char*, const unsigned char*);
    using EncryptUpdate = int (*)(void*, unsigned char*, int*, const unsigned char*, int);
    using EncryptFinal = int (*)(void*, unsigned char*, int*);
    auto init = reinterpret_cast<Init>(dlsym(crypto, "OPENSSL_init_crypto"));
    auto newContext = reinterpret_cast<NewContext>(dlsym(crypto, "EVP_CIPHER_CTX_new"));
    auto freeContext = reinterpret_cast<FreeContext>(dlsym(crypto, "EVP_CIPHER_CTX_free"));
    auto aes = reinterpret_cast<Cipher>(dlsym(crypto, "EVP_aes_256_gcm"));
    auto encryptInit = reinterpret_cast<EncryptInit>(dlsym(crypto, "EVP_EncryptInit_ex"));
    auto encryptUpdate = reinterpret_cast<EncryptUpdate>(dlsym(crypto, "EVP_EncryptUpdate"));
    auto encryptFinal = reinterpret_cast<EncryptFinal>(dlsym(crypto, "EVP_EncryptFinal_ex"));
    if (!init || !newContext || !freeContext || !aes || !encryptInit || !encryptUpdate || !encryptFinal) return false;
    constexpr std::uint64_t kLoadConfig = 0x40;  // OPENSSL_INIT_LOAD_CONFIG
    if (init(kLoadConfig, nullptr) != 1) return false;
    unsigned char key[32] = {1}, iv[12] = {2}, in[16] = {3}, out[32];
    int n = 0;
    void* context = newContext();
    const bool ok = context && encryptInit(context, aes(), nullptr, key, iv) == 1 &&
                    encryptUpdate(context, out, &n, in, sizeof in) == 1 && encryptFinal(context, out + n, &n) == 1;
    freeContext(context);
    return ok;
}

double microsecondsSince(Clock::time_point begin)
{
    return std::chrono::duration<double, std::micro>(Clock::now() - begin).count();
}

// One fresh process: the N figures (microseconds) that `work` wrote in it, all negative when it failed.
template <std::size_t N, class Work>
std::array<double, N> inFreshProcess(Work work)
{
    std::array<double, N> figures;
    figures.fill(-1);
    int fds[2];
    if (pipe(fds) != 0) return figures;
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        std::array<double, N> mine{};
        if (!work(mine)) mine.fill(-1);
        if (write(fds[1], mine.data(), sizeof mine) != sizeof mine) _exit(1);
        _exit(0);  // without the library's exit work, which is not measured
    }
    close(fds[1]);
    if (read(fds[0], figures.data(), sizeof figures) != sizeof figures) figures.fill(-1);
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    return figures;
}

// One fresh process: the microseconds that `work` took in it, or a negative number when it failed.
template <class Work>
double timeInFreshProcess(Work work)
{
    return inFreshProcess<1>([&](std::array<double, 1>& figures) {
        const auto begin = Clock::now();
        const bool ok = work();
        figures[0] = microsecondsSince(begin);
        return ok;
    })[0];
}

struct Figures
{
    double min = 0, median = 0, max = 0;
};

Figures figuresOf(std::vector<double> values)
{
    if (values.empty()) return {};
    std::sort(values.begin(), values.end());
    return {values.front(), values[values.size() / 2], values.back()};
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: startup_bench LIBRARY [ROUNDS [FLOOR_LIBRARY]]\n");
        return 2;
    }
    const char* library = argv[1];
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 200;
    const char* floorLibrary = argc > 3 ? argv[3] : nullptr;
    const std::vector<std::string> dependencies = directDependenciesOf(library);
    if (dependencies.empty()) {
        std::fprintf(stderr, "startup_bench: cannot load %s\n", library);
        return 1;
    }

    auto baseline = [&] {
        for (const std::string& name : dependencies)
            if (!dlopen(name.c_str(), RTLD_NOW)) return false;
        return initialiseOpenSslAndEncrypt();
    };
    // The first CardAcquireContext, without a card: it runs the deferred initialisation and then refuses.
    auto acquireWithoutCard = [](void* handle) {
        auto acquire = handle ? reinterpret_cast<AcquireContext>(dlsym(handle, "CardAcquireContext")) : nullptr;
        return acquire && acquire(nullptr, 0) == 0x80100004u;  // SCARD_E_INVALID_PARAMETER: no CARD_DATA
    };
    auto loadAndAcquire = [&] { return acquireWithoutCard(dlopen(library, RTLD_NOW)); };
    auto loaderFloor = [&] { return dlopen(floorLibrary, RTLD_NOW) && initialiseOpenSslAndEncrypt(); };
    // What the library adds to the baseline's work, in two stages: its own load and its first acquisition.
    auto stages = [&](std::array<double, 2>& figures) {
        if (!baseline()) return false;
        auto begin = Clock::now();
        void* handle = dlopen(library, RTLD_NOW);
        figures[0] = microsecondsSince(begin);
        begin = Clock::now();
        const bool ok = acquireWithoutCard(handle);
        figures[1] = microsecondsSince(begin);
        return ok;
    };

    std::vector<double> base, full, floor, load, first;
    int failures = 0;
    for (int i = 0; i < rounds; ++i) {
        // In turn, each kind first in some rounds.
        double b = -1, f = -1, l = floorLibrary ? -1 : 0;
        std::array<double, 2> split{-1, -1};
        auto measure = [&](int which) {
            if (which == 0) b = timeInFreshProcess(baseline);
            if (which == 1) f = timeInFreshProcess(loadAndAcquire);
            if (which == 2 && floorLibrary) l = timeInFreshProcess(loaderFloor);
            if (which == 3) split = inFreshProcess<2>(stages);
        };
        for (int k = 0; k < 4; ++k) measure((i + k) % 4);
        if (b < 0 || f < 0 || l < 0 || split[0] < 0) {
            ++failures;
            continue;
        }
        base.push_back(b);
        full.push_back(f);
        floor.push_back(l);
        load.push_back(split[0]);
        first.push_back(split[1]);
    }
    const Figures b = figuresOf(base), f = figuresOf(full), l = figuresOf(floor);
    const Figures ld = figuresOf(load), fa = figuresOf(first);
    std::string names;
    for (const std::string& name : dependencies) names += (names.empty() ? "" : " ") + name;
    std::printf("startup_bench: %d fresh processes each way; the library's dependencies: %s\n", rounds, names.c_str());
    std::printf("                                                      min   median      max (us)\n");
    std::printf("  load the library, CardAcquireContext without card: %8.0f %8.0f %8.0f\n", f.min, f.median, f.max);
    std::printf("  baseline: dependencies, OpenSSL init, one AES:     %8.0f %8.0f %8.0f\n", b.min, b.median, b.max);
    auto ratio = [](double x, double y) { return y > 0 ? x / y : 0.0; };
    if (floorLibrary)
        std::printf("  loader's floor: its imports and written pages only: %8.0f %8.0f %8.0f\n", l.min, l.median,
                    l.max);
    std::printf("  after the baseline in one process: library loaded: %8.0f %8.0f %8.0f\n", ld.min, ld.median, ld.max);
    std::printf("    then its first CardAcquireContext without card:  %8.0f %8.0f %8.0f\n", fa.min, fa.median, fa.max);
    std::printf("  ratio library / baseline:                          %8.2f %8.2f %8.2f (failures: %d)\n",
                ratio(f.min, b.min), ratio(f.median, b.median), ratio(f.max, b.max), failures);
    if (floorLibrary)
        std::printf("  ratio loader's floor / baseline:                   %8.2f %8.2f %8.2f\n", ratio(l.min, b.min),
                    ratio(l.median, b.median), ratio(l.max, b.max));
    return failures == 0 ? 0 : 1;
}
