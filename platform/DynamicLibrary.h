// Loading a shared library by path and finding its exported functions (LoadLibrary / dlopen).
#pragma once

#include <memory>
#include <string>

namespace scframework::platform {

class DynamicLibrary
{
public:
    virtual ~DynamicLibrary() = default;
    /// The address of an exported function, or null.
    virtual void* symbol(const char* name) const = 0;

    /// Loads the library at the path (UTF-8); null with `error` set when it cannot be loaded.
    static std::unique_ptr<DynamicLibrary> load(const std::string& path, std::string& error);
};

}  // namespace scframework::platform
