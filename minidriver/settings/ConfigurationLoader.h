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
    /// notices() for the caller to log once the logger is there.
    std::unique_ptr<MinidriverXmlConfiguration> load();

    /// The candidate paths in the order they are tried.
    static std::vector<std::string> candidatePaths();

    /// What the last load found: why the chosen file was ignored (an unsafe file or folder, anything but a
    /// regular file, unreadable or too large) or gave only defaults (malformed), or each value it gave that
    /// did not read; empty when all was read.
    const std::vector<std::string>& notices() const { return m_notices; }
    /// True when the last load read a file (its values, checked, are in the configuration).
    bool fileRead() const { return m_fileRead; }

private:
    bool m_fileRead = false;
    std::vector<std::string> m_notices;
};

}  // namespace tessel::minidriver
