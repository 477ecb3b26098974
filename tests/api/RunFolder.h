// The folder of one test program's run (its registry store, the simulated cards it makes, logs), and the
// personalisation of a simulated Varesk card in it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace tessel::test {

/// A folder of this run, named for the program's kind and its process, made on the call; call it once (keep the
/// name in a static) so that every use meets the same folder.
inline std::string makeRunFolder(const char* kind)
{
    const std::string dir = ::testing::TempDir() + "tessel-" + kind + "-" + std::to_string(::getpid());
    std::filesystem::create_directories(dir);
    return dir;
}

/// Removes the run's folder when the run ends: registered with AddGlobalTestEnvironment.
class RunFolderCleanup : public ::testing::Environment
{
public:
    explicit RunFolderCleanup(std::string (*folder)()) : m_folder(folder) {}
    void TearDown() override
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_folder(), ignored);
    }

private:
    std::string (*m_folder)();
};

/// The simulated Varesk card of personalise.py (TESSEL_PERSONALISE names it) with `options`, made in `dir`: its
/// scenario.json and expected.json; true when the script succeeded.
inline bool personaliseVareskCard(const std::string& dir, const std::string& options = std::string())
{
    const char* script = std::getenv("TESSEL_PERSONALISE");
    const std::string command = std::string("python3 ") + (script ? script : "personalise.py") + " --edition varesk " +
                                options + (options.empty() ? "" : " ") + dir + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

}  // namespace tessel::test
