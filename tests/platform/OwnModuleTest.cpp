// Module queries from inside a loaded shared library: its own module is the library, not the host.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "platform/Process.h"

namespace {

using PathFn = std::size_t (*)(wchar_t*, std::size_t);
using VersionFn = std::size_t (*)(int, wchar_t*, std::size_t);

TEST(OwnModule, InsideASharedLibrary)
{
    void* library = dlopen(TESSEL_TEST_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, library) << dlerror();
    auto path = reinterpret_cast<PathFn>(dlsym(library, "tesselTestOwnModulePath"));
    auto version = reinterpret_cast<VersionFn>(dlsym(library, "tesselTestVersion"));
    ASSERT_TRUE(path && version);

    wchar_t buffer[4096] = {};
    ASSERT_GT(path(buffer, 4096), 0u);
    const std::wstring libraryPath = buffer;
    EXPECT_EQ(L'/', libraryPath[0]);
    EXPECT_NE(std::wstring::npos, libraryPath.find(L"libplatform_own_module_library.so")) << libraryPath.size();
    EXPECT_NE(scframework::platform::processPath(), libraryPath);

    // The library has the compiled-in version strings; the host program is another module.
    ASSERT_GT(version(0, buffer, 4096), 0u);
    EXPECT_EQ(std::wstring(L"Tessel Varesk Minidriver"), buffer);
    EXPECT_EQ(0u, version(1, buffer, 4096));
    dlclose(library);
}

}  // namespace
