// A plain host of the minidriver library, as the smart-card providers and users' programs are: it loads
// the library, asks for a context without a card and ends without unloading it (or, with --unload,
// unloads it first). What the library writes is its own; this prints the acquisition's result only.
//
// Usage: lifecycle_host LIBRARY [--unload] [--no-acquire]
#include <cstdint>
#include <cstdio>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

using AcquireContext = std::uint32_t (*)(void*, std::uint32_t);

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: lifecycle_host LIBRARY [--unload] [--no-acquire]\n");
        return 2;
    }
    bool unload = false;
    bool noAcquire = false;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--unload") == 0) unload = true;
        if (std::strcmp(argv[i], "--no-acquire") == 0) noAcquire = true;
    }
#ifdef _WIN32
    HMODULE library = LoadLibraryA(argv[1]);
    if (!library) {
        std::fprintf(stderr, "cannot load %s: error %lu\n", argv[1], GetLastError());
        return 2;
    }
    auto acquire =
        reinterpret_cast<AcquireContext>(reinterpret_cast<void*>(GetProcAddress(library, "CardAcquireContext")));
#else
    void* library = dlopen(argv[1], RTLD_NOW);
    if (!library) {
        std::fprintf(stderr, "cannot load %s: %s\n", argv[1], dlerror());
        return 2;
    }
    auto acquire = reinterpret_cast<AcquireContext>(dlsym(library, "CardAcquireContext"));
#endif
    if (!acquire) {
        std::fprintf(stderr, "%s exports no CardAcquireContext\n", argv[1]);
        return 3;
    }
    if (!noAcquire) {
        std::printf("%08X\n", static_cast<unsigned>(acquire(nullptr, 0)));
        std::fflush(stdout);
    }
    if (unload) {
#ifdef _WIN32
        FreeLibrary(library);
#else
        dlclose(library);
#endif
    }
    return 0;
}
