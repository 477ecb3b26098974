// Starts and stops the card simulator as a child process, inserting and removing its card in vpcd's reader.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/Text.h"
#include "platform/pcsc/Pcsc.h"
#include "tests/pcsc/PcscConnection.h"

namespace pcsctest {

inline std::string envOr(const char* name, const std::string& fallback)
{
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : fallback;
}

inline std::string scenario(const std::string& name)
{
    return envOr("TESSEL_SCENARIOS", ".") + "/" + name;
}

/// The non-empty lines of a file: the commands of the simulator's command log ("commandLog"), one a line.
inline std::vector<std::string> readLines(const std::string& path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

/// Removes a folder of a test's card, unless KEEP_DIR is set (to look at the card of a failed run).
inline void removeCardFolder(const std::string& dir)
{
    if (!dir.empty() && !std::getenv("KEEP_DIR")) std::system(("rm -rf '" + dir + "'").c_str());
}

/// The two personalisers of the simulated cards: personalise.py's PKCS#15 card (TESSEL_PERSONALISE), and the
/// Varesk card of make-varesk.sh (TESSEL_MAKE_VARESK).
enum class Personaliser {
    Pkcs15,
    Varesk,
};

/// Makes a fresh folder /tmp/tessel-NAME-XXXXXX and personalises a card in it (or in its `subfolder`): the
/// scenario.json, expected.json, keys and certificates of the personaliser. The folder; empty (and nothing left
/// behind) when either step failed.
inline std::string personaliseCard(const std::string& name, Personaliser personaliser,
                                   const std::string& subfolder = std::string())
{
    std::string pattern = "/tmp/tessel-" + name + "-XXXXXX";
    if (!mkdtemp(pattern.data())) return std::string();
    const std::string target = subfolder.empty() ? pattern : pattern + "/" + subfolder;
    const std::string command = personaliser == Personaliser::Varesk
                                    ? "bash " + envOr("TESSEL_MAKE_VARESK", "make-varesk.sh") + " " + target
                                    : "python3 " + envOr("TESSEL_PERSONALISE", "personalise.py") + " " + target;
    if (std::system((command + " >/dev/null").c_str()) != 0) {
        removeCardFolder(pattern);
        return std::string();
    }
    return pattern;
}

inline bool waitForCard(bool present, int timeoutMs = 5000);

class SimulatorProcess
{
public:
    explicit SimulatorProcess(const std::string& scenarioFile)
    {
        // The card of an earlier simulator must be gone first, or its insertion would be taken for this one's.
        waitForCard(false);
        const std::string program = envOr("TESSEL_CARDSIM", "tessel-cardsim");
        m_pid = fork();
        if (m_pid == 0) {
            execl(program.c_str(), program.c_str(), "--scenario", scenarioFile.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~SimulatorProcess() { stop(); }
    void stop()
    {
        if (m_pid <= 0) return;
        kill(m_pid, SIGTERM);
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_pid = -1;
        waitForCard(false);
    }
    bool running() const { return m_pid > 0; }

private:
    pid_t m_pid = -1;
};

/// Waits until the reader shows a card (present = true) or none; false on timeout.
inline bool waitForCard(bool present, int timeoutMs)
{
    auto& api = scframework::platform::pcsc();
    SCARDCONTEXT ctx = 0;
    if (api.establishContext(SCARD_SCOPE_USER, &ctx) != 0) return false;
    scframework::platform::WString name(kReader.begin(), kReader.end());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    bool ok = false;
    while (std::chrono::steady_clock::now() < deadline) {
        SCARD_READERSTATEW state{};
        state.szReader = name.c_str();
        state.dwCurrentState = SCARD_STATE_UNAWARE;
        if (api.getStatusChange(ctx, 0, &state, 1) == 0) {
            const bool has = (state.dwEventState & SCARD_STATE_PRESENT) != 0;
            if (has == present) {
                ok = true;
                break;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    api.releaseContext(ctx);
    return ok;
}

}  // namespace pcsctest
