// Start-up cost of the minidriver library in a fresh process: loading it and one CardAcquireContext
// without a card (what every host pays before its first card), against loading the same dependencies
// alone, in the same run. Each round is a new process (fork), so every load is a first load. Prints
// figures; checks nothing but that the acquisition answers.
//
// Usage: startup_bench LIBRARY [ROUNDS]
#include <dlfcn.h>
#include <link.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using AcquireContext = std::uint32_t (*)(void*, std::uint32_t);

// The shared objects the library brings in (its dependencies, transitively), found by loading it once
// in a throwaway process and walking the loader's list.
std::vector<std::string> dependenciesOf(const char* library)
{
    int fds[2];
    if (pipe(fds) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        void* handle = dlopen(library, RTLD_NOW);
        link_map* map = nullptr;
        if (handle && dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0) {
            std::string self = map->l_name;
            while (map->l_prev) map = map->l_prev;
            for (; map; map = map->l_next) {
                const std::string name = map->l_name;
                if (name.empty() || name == self || name.find("linux-vdso") != std::string::npos) continue;
                const std::string line = name + "\n";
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

// One fresh process: the microseconds that `work` took in it, or a negative number when it failed.
template <class Work>
double inFreshProcess(Work work)
{
    int fds[2];
    if (pipe(fds) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const auto begin = Clock::now();
        const bool ok = work();
        double us = std::chrono::duration<double, std::micro>(Clock::now() - begin).count();
        if (!ok) us = -1;
        if (write(fds[1], &us, sizeof us) != sizeof us) _exit(1);
        _exit(0);  // without the library's exit work, which is not measured
    }
    close(fds[1]);
    double us = -1;
    if (read(fds[0], &us, sizeof us) != sizeof us) us = -1;
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    return us;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: startup_bench LIBRARY [ROUNDS]\n");
        return 2;
    }
    const char* library = argv[1];
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 200;
    const std::vector<std::string> dependencies = dependenciesOf(library);
    if (dependencies.empty()) {
        std::fprintf(stderr, "startup_bench: cannot load %s\n", library);
        return 1;
    }

    auto loadDependencies = [&] {
        for (const std::string& name : dependencies)
            if (!dlopen(name.c_str(), RTLD_NOW)) return false;
        return true;
    };
    auto loadAndAcquire = [&] {
        void* handle = dlopen(library, RTLD_NOW);
        if (!handle) return false;
        auto acquire = reinterpret_cast<AcquireContext>(dlsym(handle, "CardAcquireContext"));
        return acquire && acquire(nullptr, 0) == 0x80100004u;  // SCARD_E_INVALID_PARAMETER: no CARD_DATA
    };

    std::vector<double> alone, full;
    int failures = 0;
    for (int i = 0; i < rounds; ++i) {
        // Alternating, so that both see the same state of the machine.
        const double a = inFreshProcess(loadDependencies);
        const double f = inFreshProcess(loadAndAcquire);
        if (a < 0 || f < 0) {
            ++failures;
            continue;
        }
        alone.push_back(a);
        full.push_back(f);
    }
    const double aloneUs = median(alone), fullUs = median(full);
    std::printf("startup_bench: %d fresh processes each way, %zu dependencies, medians\n", rounds, dependencies.size());
    std::printf("  load the library and CardAcquireContext without a card: %8.0f us\n", fullUs);
    std::printf("  load its dependencies alone:                            %8.0f us\n", aloneUs);
    std::printf("  above the dependencies: %.0f us; ratio library / dependencies: %.2f (failures: %d)\n",
                fullUs - aloneUs, aloneUs > 0 ? fullUs / aloneUs : 0.0, failures);
    return failures == 0 ? 0 : 1;
}
