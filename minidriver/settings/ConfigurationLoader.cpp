// Configuration-file search: beside the host program, beside this library, then the two
// common application-data folders.
#include "minidriver/settings/ConfigurationLoader.h"

#include <sys/stat.h>

#include "platform/FileTrust.h"
#include "platform/Process.h"
#include "scframework/core/PlatformHelpers.h"

namespace tessel::minidriver {

namespace {

const char kFileName[] = "tessel.cfg";
#ifdef _WIN32
const char kSeparator[] = "\\";
#else
const char kSeparator[] = "/";
#endif

std::string folderOf(const std::string& path)
{
    size_t pos = scframework::core::findLastPathSeparator(path);
    return pos == std::string::npos ? path : path.substr(0, pos);
}

}  // namespace

std::vector<std::string> ConfigurationLoader::candidatePaths()
{
    const std::string sep = kSeparator;
    const std::string appData = scframework::core::getCommonAppDataPath();
    return {
        folderOf(scframework::core::getProcessPath()) + sep + kFileName,
        folderOf(scframework::core::getModulePath(scframework::platform::ownModule())) + sep + kFileName,
        appData + sep + "Corvane" + sep + "TesselClassic" + sep + kFileName,
        appData + sep + "Quorvex" + sep + "TesselClassic" + sep + kFileName,
    };
}

std::unique_ptr<MinidriverXmlConfiguration> ConfigurationLoader::load()
{
    auto configuration = std::make_unique<MinidriverXmlConfiguration>();
    m_notices.clear();
    m_fileRead = false;
    for (const std::string& candidate : candidatePaths()) {
        struct stat st;
        if (::stat(candidate.c_str(), &st) != 0) continue;
        configuration->configurationPath = candidate;
        // Settings change what the library trusts and logs, so a file that users other than its
        // owner and the administrators could have written is not read.
        std::string reason;
        if (!scframework::platform::isFileProtected(candidate, reason)) {
            m_notices.push_back("Configuration file " + candidate + " ignored: " + reason);
            break;
        }
        // Only a regular file is read: a FIFO or a device of that name would hold every process that loads
        // the library; a folder holds no settings.
        std::string document;
        if (scframework::platform::readRegularFile(candidate, xmls::kMaxDocumentSize, document, reason) !=
            scframework::platform::RegularFileRead::Read) {
            m_notices.push_back("Configuration file " + candidate + " ignored: " + reason);
            break;
        }
        // A file that does not read as settings leaves every key at its default; the caller logs why.
        if (!xmls::loadFromXmlText(document, *configuration)) {
            m_notices.push_back("Configuration file " + candidate +
                                " could not be read as settings; defaults are used");
            break;
        }
        m_fileRead = true;
        for (std::string& notice : configuration->checkValues(candidate)) m_notices.push_back(std::move(notice));
        break;
    }
    return configuration;
}

}  // namespace tessel::minidriver
