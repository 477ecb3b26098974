// Tests of the loader shim as built: it is copied into a fresh folder with a stand-in target under the
// target's file name, loaded by full path, and called through its one export.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kUnexpected = 0x8010001Fu;  // SCARD_E_UNEXPECTED
constexpr std::uint32_t kAnswer = 0x5A5A0001u;      // the stand-in target, given a record
constexpr std::uint32_t kAnswerNull = 0x5A5A0002u;  // the stand-in target, given no record

struct ProbeRecord
{
    std::uint32_t flags = 0;
    std::uint32_t calls = 0;
    void* function = nullptr;
};

/// The file of the loaded library that holds `address`.
fs::path libraryOf(const void* address)
{
#ifdef _WIN32
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCWSTR>(address), &module))
        return {};
    wchar_t path[4096];
    const DWORD n = GetModuleFileNameW(module, path, 4096);
    return n > 0 && n < 4096 ? fs::path(std::wstring(path, n)) : fs::path();
#else
    Dl_info info{};
    if (dladdr(address, &info) == 0 || !info.dli_fname) return {};
    return fs::path(info.dli_fname);
#endif
}

#ifdef _WIN32
using AcquireFn = std::uint32_t(__stdcall*)(void*, std::uint32_t);
#else
using AcquireFn = std::uint32_t (*)(void*, std::uint32_t);
#endif

/// A path the build wrote in; under Wine the host's file system is drive Z:.
fs::path builtFile(const char* path)
{
#ifdef _WIN32
    std::string text(path);
    if (!text.empty() && text[0] == '/') text = "Z:" + text;
    for (char& c : text)
        if (c == '/') c = '\\';
    return fs::path(text);
#else
    return fs::path(path);
#endif
}

/// A library loaded by full path for the length of a scope.
class Library
{
public:
    explicit Library(const fs::path& path)
    {
#ifdef _WIN32
        m_handle = LoadLibraryW(path.c_str());
#else
        m_handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
#endif
    }
    ~Library()
    {
        close();
    }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    bool loaded() const
    {
        return m_handle != nullptr;
    }

    AcquireFn acquire() const
    {
#ifdef _WIN32
        return reinterpret_cast<AcquireFn>(
            reinterpret_cast<void (*)()>(GetProcAddress(m_handle, "CardAcquireContext")));
#else
        return reinterpret_cast<AcquireFn>(dlsym(m_handle, "CardAcquireContext"));
#endif
    }

    void close()
    {
        if (!m_handle) return;
#ifdef _WIN32
        FreeLibrary(m_handle);
#else
        dlclose(m_handle);
#endif
        m_handle = nullptr;
    }

    /// True while the library at `path` is loaded in this process (by anyone).
    static bool isLoaded(const fs::path& path)
    {
#ifdef _WIN32
        return GetModuleHandleW(path.c_str()) != nullptr;
#else
        void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (handle) dlclose(handle);
        return handle != nullptr;
#endif
    }

private:
#ifdef _WIN32
    HMODULE m_handle = nullptr;
#else
    void* m_handle = nullptr;
#endif
};

class LoaderShimTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        static std::atomic<int> counter{0};
#ifdef _WIN32
        const unsigned long pid = GetCurrentProcessId();
#else
        const unsigned long pid = static_cast<unsigned long>(getpid());
#endif
        m_folder =
            fs::temp_directory_path() / ("tessel-shim-test-" + std::to_string(pid) + "-" + std::to_string(counter++));
        fs::remove_all(m_folder);
        ASSERT_TRUE(fs::create_directories(m_folder));
        m_shimFile = m_folder / builtFile(SHIM_TEST_SHIM).filename();
        m_targetFile = m_folder / builtFile(SHIM_TEST_TARGET).filename();
        fs::copy_file(builtFile(SHIM_TEST_SHIM), m_shimFile);
    }

    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(m_folder, ec);
    }

    void placeTarget(const char* builtTarget)
    {
        fs::copy_file(builtFile(builtTarget), m_targetFile);
    }

    fs::path m_folder;
    fs::path m_shimFile;
    fs::path m_targetFile;
};

TEST_F(LoaderShimTest, ForwardsToTheTargetInItsFolderAndFreesItOnUnload)
{
    placeTarget(SHIM_TEST_TARGET);
    {
        Library shim(m_shimFile);
        ASSERT_TRUE(shim.loaded());
        AcquireFn acquire = shim.acquire();
        ASSERT_NE(acquire, nullptr);
        // Nothing is loaded before the first call.
        EXPECT_FALSE(Library::isLoaded(m_targetFile));

        ProbeRecord record;
        EXPECT_EQ(acquire(&record, 0x1234u), kAnswer);
        EXPECT_EQ(record.flags, 0x1234u);
        EXPECT_EQ(record.calls, 1u);
        EXPECT_TRUE(Library::isLoaded(m_targetFile));
        // What the target put in the record leads straight to the target, not through the shim.
        ASSERT_NE(record.function, nullptr);
        EXPECT_TRUE(fs::equivalent(libraryOf(record.function), m_targetFile));

        // Arguments are not checked: a null record reaches the target, which answers it.
        EXPECT_EQ(acquire(nullptr, 7u), kAnswerNull);
        EXPECT_EQ(acquire(&record, 0u), kAnswer);
        EXPECT_EQ(record.calls, 2u);
    }
    EXPECT_FALSE(Library::isLoaded(m_targetFile));
}

TEST_F(LoaderShimTest, MissingTargetIsNotLookedForAgainUntilTheShimIsLoadedAnew)
{
    {
        Library shim(m_shimFile);
        ASSERT_TRUE(shim.loaded());
        AcquireFn acquire = shim.acquire();
        ASSERT_NE(acquire, nullptr);
        ProbeRecord record;
        EXPECT_EQ(acquire(&record, 0u), kUnexpected);
        placeTarget(SHIM_TEST_TARGET);
        EXPECT_EQ(acquire(&record, 0u), kUnexpected);
        EXPECT_EQ(record.calls, 0u);
        EXPECT_FALSE(Library::isLoaded(m_targetFile));
    }
    Library shim(m_shimFile);
    ASSERT_TRUE(shim.loaded());
    ProbeRecord record;
    EXPECT_EQ(shim.acquire()(&record, 0u), kAnswer);
    EXPECT_EQ(record.calls, 1u);
}

TEST_F(LoaderShimTest, TargetWithoutTheExportAnswersUnexpectedAndStaysLoadedUntilUnload)
{
    placeTarget(SHIM_TEST_TARGET_NOEXPORT);
    {
        Library shim(m_shimFile);
        ASSERT_TRUE(shim.loaded());
        AcquireFn acquire = shim.acquire();
        ASSERT_NE(acquire, nullptr);
        EXPECT_EQ(acquire(nullptr, 0u), kUnexpected);
        EXPECT_EQ(acquire(nullptr, 0u), kUnexpected);
        EXPECT_TRUE(Library::isLoaded(m_targetFile));
    }
    EXPECT_FALSE(Library::isLoaded(m_targetFile));
}

TEST_F(LoaderShimTest, ConcurrentFirstCallsAllReachTheTarget)
{
    placeTarget(SHIM_TEST_TARGET);
    Library shim(m_shimFile);
    ASSERT_TRUE(shim.loaded());
    AcquireFn acquire = shim.acquire();
    ASSERT_NE(acquire, nullptr);

    constexpr int kThreads = 8;
    std::vector<ProbeRecord> records(kThreads);
    std::vector<std::uint32_t> results(kThreads, 0);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            while (!go.load()) std::this_thread::yield();
            results[i] = acquire(&records[i], static_cast<std::uint32_t>(i));
        });
    }
    go = true;
    for (auto& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(results[i], kAnswer);
        EXPECT_EQ(records[i].flags, static_cast<std::uint32_t>(i));
        EXPECT_EQ(records[i].calls, 1u);
    }
}

#ifdef _WIN32
// The target's own imports are looked up in its folder and the system folder only: a copy of the
// imported library in the current directory is not taken, one beside the target is.
TEST_F(LoaderShimTest, TargetDependenciesComeFromItsFolderNotTheCurrentDirectory)
{
    placeTarget(SHIM_TEST_DEPENDENT);
    const fs::path dependency = builtFile(SHIM_TEST_DEPENDENCY);
    const fs::path elsewhere = m_folder / "current";
    ASSERT_TRUE(fs::create_directories(elsewhere));
    fs::copy_file(dependency, elsewhere / dependency.filename());

    const fs::path previous = fs::current_path();
    fs::current_path(elsewhere);
    {
        Library shim(m_shimFile);
        ASSERT_TRUE(shim.loaded());
        EXPECT_EQ(shim.acquire()(nullptr, 0u), kUnexpected);
    }
    fs::copy_file(dependency, m_folder / dependency.filename());
    {
        Library shim(m_shimFile);
        ASSERT_TRUE(shim.loaded());
        ProbeRecord record;
        EXPECT_EQ(shim.acquire()(&record, 0u), kAnswer);
    }
    fs::current_path(previous);
}
#endif

}  // namespace
