// DLLs on Windows.
#include "platform/DynamicLibrary.h"

#include <windows.h>

#include "platform/Text.h"

namespace scframework::platform {

namespace {

// Loads a DLL from a UTF-8 path and ties its module handle to an object that frees it on
// destruction. Addresses from symbol() must therefore not be used after that object is gone. A
// failed load gives a null pointer and a message in error.
class Win32Library : public DynamicLibrary
{
public:
    explicit Win32Library(HMODULE module) : m_module(module) {}
    ~Win32Library() override { FreeLibrary(m_module); }
    void* symbol(const char* name) const override { return reinterpret_cast<void*>(GetProcAddress(m_module, name)); }

private:
    HMODULE m_module;
};

}  // namespace

std::unique_ptr<DynamicLibrary> DynamicLibrary::load(const std::string& path, std::string& error)
{
    // LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR below needs a fully qualified path.
    std::wstring wide;
    if (!utf8ToWide(path, wide)) {
        error = "invalid path";
        return nullptr;
    }
    // The library's dependencies are looked up beside it and in the system folder only.
    HMODULE module =
        LoadLibraryExW(wide.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!module) {
        error = "cannot load " + path + " (error " + std::to_string(GetLastError()) + ")";
        return nullptr;
    }
    return std::make_unique<Win32Library>(module);
}

}  // namespace scframework::platform
