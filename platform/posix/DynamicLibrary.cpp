// Shared libraries on Linux.
#include "platform/DynamicLibrary.h"

#include <dlfcn.h>

namespace scframework::platform {

namespace {

// Owns the handle that load() gets from dlopen: the destructor closes it, so pointers from
// symbol() must not be used after the wrapper is gone.
class PosixLibrary : public DynamicLibrary
{
public:
    explicit PosixLibrary(void* handle) : m_handle(handle) {}
    ~PosixLibrary() override { dlclose(m_handle); }
    void* symbol(const char* name) const override { return dlsym(m_handle, name); }

private:
    void* m_handle;
};

}  // namespace

std::unique_ptr<DynamicLibrary> DynamicLibrary::load(const std::string& path, std::string& error)
{
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        // dlerror() clears its message when it returns it, so it is called once and the result
        // kept.
        const char* why = dlerror();
        error = why ? why : "cannot load " + path;
        return nullptr;
    }
    return std::make_unique<PosixLibrary>(handle);
}

}  // namespace scframework::platform
