// Finds "tessel.cfg" in its candidate folders and loads it, once per process.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "minidriver/settings/MinidriverXmlConfiguration.h"

namespace tessel::minidriver {

class ConfigurationLoader
{
public:
    virtual ~ConfigurationLoader() = default;

    /// A new configuration holding the defaults, filled from the first candidate file that exists.
    /// Never fails. Writes no log: it runs before the log file exists; what it refused is kept in
    /// lastNotice() for the caller to log once the logger is there.
    std::unique_ptr<MinidriverXmlConfiguration> load();

    /// The candidate paths in the order they are tried.
    static std::vector<std::string> candidatePaths();

    /// Why the chosen file was ignored (an unsafe file or folder) or gave only defaults (unreadable or
    /// malformed); empty when it was read.
    const std::string& lastNotice() const { return m_notice; }

private:
    std::string m_notice;
};

}  // namespace tessel::minidriver
