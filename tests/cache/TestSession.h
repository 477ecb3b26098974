// A session namespace of the test's own, so that the cache tests never meet the segments of other
// processes (or of each other), and its removal afterwards.
#pragma once

#include <cstdint>
#include <string>

#ifndef _WIN32
#include <unistd.h>

#include <filesystem>
#include <system_error>
#endif

namespace cachetest {

/// Linux: a session number of this process's own (the number only names the objects there). Windows:
/// the process's own session, whose namespace the kernel provides.
inline uint32_t testSession()
{
#ifdef _WIN32
    return 0xFFFFFFFFu;
#else
    return 0x50000000u | (static_cast<uint32_t>(getpid()) & 0x00FFFFFFu);
#endif
}

/// Removes the shared-memory objects named in the test session (Linux; Windows removes them itself).
inline void removeSessionObjects(uint32_t session)
{
#ifndef _WIN32
    const std::string tag = ".S" + std::to_string(session) + ".";
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", error)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("tessel-", 0) == 0 && name.find(tag) != std::string::npos)
            std::filesystem::remove(entry.path(), error);
    }
#else
    (void)session;
#endif
}

}  // namespace cachetest
