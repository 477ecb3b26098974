// A thread still reading the registry stand-in while the process ends, as a reader watcher of the library does
// when its host exits without unloading it: the exit must be clean (under the sanitizers, no use of freed
// memory). Exits 0 when the process got as far as its exit handlers.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/Registry.h"

using namespace scframework::platform;

int main()
{
    char folder[] = "/tmp/tessel-regexit-XXXXXX";
    if (!mkdtemp(folder)) return 2;
    const std::string store = std::string(folder) + "/registry.reg";
    FILE* f = std::fopen(store.c_str(), "wb");
    if (!f) return 2;
    std::fputs("REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tessel\\Reader]\r\n\"LogLevel\"=dword:00000004\r\n", f);
    std::fclose(f);
    chmod(store.c_str(), 0600);
    setenv("TESSEL_REGISTRY_FILE", store.c_str(), 1);

    static std::atomic<int> rounds{0};
    std::thread([] {
        for (;;) {
            std::vector<std::wstring> keys;
            registryEnumSubKeys(HKEY_LOCAL_MACHINE, L"SOFTWARE", 0, keys);
            RegistryValue value;
            registryQueryValue(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Tessel\\Reader", L"LogLevel", 0, value);
            rounds.fetch_add(1);
        }
    }).detach();
    while (rounds.load() < 100) std::this_thread::yield();
    unlink(store.c_str());
    rmdir(folder);
    // Leaving main runs the exit handlers while the thread keeps reading.
    return 0;
}
