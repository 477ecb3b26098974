// The PKCS#15 service's profile load: while a profile is read, the directory last selected and what each
// file read gave are remembered, so that a file is selected and read at most once.
#include "scframework/card/ResultCodes.h"
#include "scframework/card/ServiceGuard.h"
#include "scframework/core/IntBuffer.h"
#include "scframework/iso7816/Templates.h"
#include "scframework/pkcs15/Pkcs15Service.h"
#include "scframework/pkcs15/ScPkcs15Profile.h"

namespace scframework::card {

using datamodel::ObjectPath;

namespace {
const ByteVector kMasterFileId{0x3F, 0x00};
// The shared cache's entry listing the file keys that profile loads found missing, one a line.
const char* const kAbsentFilesKey = "!ABSENT!EF!";
}  // namespace

PKCS15Service::ProfileLoadScope::ProfileLoadScope(PKCS15Service& service) : m_service(service)
{
    if (m_service.m_loadDepth++ != 0) return;
    m_service.forgetLoadedFiles();
    m_service.m_absentFiles.clear();
    m_service.m_absentFilesLearnt = false;
    ByteVector list;
    if (m_service.m_cache.get && m_service.m_cache.get(kAbsentFilesKey, list)) {
        std::string line;
        for (unsigned char c : list) {
            if (c == '\n') {
                if (!line.empty()) m_service.m_absentFiles.insert(line);
                line.clear();
            } else {
                line.push_back(static_cast<char>(c));
            }
        }
        if (!line.empty()) m_service.m_absentFiles.insert(line);
    }
}

PKCS15Service::ProfileLoadScope::~ProfileLoadScope()
{
    if (--m_service.m_loadDepth != 0) return;
    m_service.forgetLoadedFiles();
    // A load that met a fault may have been told that a file is missing when it is not: what it learnt of
    // absent files stays with it.
    if (m_service.m_absentFilesLearnt && m_service.m_cache.add && !m_service.readFaultsNoted()) {
        ByteVector list;
        for (const std::string& key : m_service.m_absentFiles) {
            list.insert(list.end(), key.begin(), key.end());
            list.push_back('\n');
        }
        if (m_service.m_cache.remove) m_service.m_cache.remove(kAbsentFilesKey);
        m_service.m_cache.add(kAbsentFilesKey, list);
    }
    m_service.m_absentFiles.clear();
    m_service.m_absentFilesLearnt = false;
}

void PKCS15Service::forgetAbsentFiles()
{
    m_absentFiles.clear();
    m_absentFilesLearnt = false;
    if (m_cache.remove) m_cache.remove(kAbsentFilesKey);
}

void PKCS15Service::noteReadFault(const datamodel::ObjectPath& path)
{
    // A later read in this process asks the card again.
    if (const std::string key = loadedFileKey(path); !key.empty()) {
        if (const auto it = m_loadedFiles.find(key); it != m_loadedFiles.end()) {
            core::secureZero(it->second.content.data(), it->second.content.size());
            m_loadedFiles.erase(it);
        }
    }
    if (!path.adfList.empty()) m_absentFiles.erase(fileCacheKey(path));
    CardService::noteReadFault(path);
}

void PKCS15Service::forgetLoadedFiles()
{
    m_directoryKnown = false;
    for (auto& [key, file] : m_loadedFiles) core::secureZero(file.content.data(), file.content.size());
    m_loadedFiles.clear();
}

std::string PKCS15Service::loadedFileKey(const ObjectPath& path) const
{
    if (!path.adfList.empty()) return fileCacheKey(path);
    if (!m_directoryKnown) return {};
    ObjectPath resolved = path;
    resolved.adfList = m_currentDirectory;
    return fileCacheKey(resolved);
}

uint32_t PKCS15Service::selectApplication(bool bypassSm)
{
    const std::list<ByteVector> application{ByteVector(m_mainAid.begin(), m_mainAid.end())};
    if (m_loadDepth > 0 && m_directoryKnown && !m_mainAid.empty() && m_currentDirectory == application)
        return service_code::kSuccess;
    m_directoryKnown = false;
    const uint32_t code = CardService::selectApplication(bypassSm);
    if (m_loadDepth > 0 && code == service_code::kSuccess && !m_mainAid.empty()) {
        m_currentDirectory = application;
        m_directoryKnown = true;
    }
    return code;
}

uint32_t PKCS15Service::selectSecondaryApplication(bool bypassSm)
{
    m_directoryKnown = false;
    return CardService::selectSecondaryApplication(bypassSm);
}

uint32_t PKCS15Service::selectAid(ByteVector aid, bool bypassSm)
{
    m_directoryKnown = false;
    return CardService::selectAid(std::move(aid), bypassSm);
}

uint32_t PKCS15Service::selectAidOrReselect(ByteVector aid, bool bypassSm)
{
    m_directoryKnown = false;
    return CardService::selectAidOrReselect(std::move(aid), bypassSm);
}

uint32_t PKCS15Service::selectMasterFile()
{
    const std::list<ByteVector> master{kMasterFileId};
    if (m_loadDepth > 0 && m_directoryKnown && m_currentDirectory == master) return service_code::kSuccess;
    m_directoryKnown = false;
    const uint32_t code = CardService::selectMasterFile();
    if (m_loadDepth > 0 && code == service_code::kSuccess) {
        m_currentDirectory = master;
        m_directoryKnown = true;
    }
    return code;
}

uint32_t PKCS15Service::selectFile(const ObjectPath& path, bool directoryOnly)
{
    m_directoryKnown = false;
    const uint32_t code = CardService::selectFile(path, directoryOnly);
    // A selection that succeeded ends in the path's directory.
    if (m_loadDepth > 0 && code == service_code::kSuccess && !path.adfList.empty()) {
        m_currentDirectory = path.adfList;
        m_directoryKnown = true;
    }
    return code;
}

uint32_t PKCS15Service::selectFileWithSize(const ObjectPath& path, size_t& size)
{
    if (m_loadDepth == 0) return CardService::selectFileWithSize(path, size);
    return guardService("selectFileWithSize", [&]() -> uint32_t {
        if (!m_card) return service_code::kGenericFailure;
        // A file of the current directory (named beside it or relative to it) is selected without walking.
        const bool beside = path.adfList.empty() || path.adfList == m_currentDirectory;
        // Without path selection the walk goes to the directory first: once there, it is known even when the
        // file turns out to be missing.
        const auto& front = path.adfList.empty() ? ByteVector() : path.adfList.front();
        const bool byPath = m_card->supportsSelectByPath() && front.size() >= 2 && front[0] == 0x3F && front[1] == 0x00;
        if ((!m_directoryKnown || !beside) && !path.adfList.empty() && path.id != 0 && !byPath) {
            m_directoryKnown = false;
            if (const uint32_t walk = walkComponents(path, false); walk != service_code::kSuccess) return walk;
            m_currentDirectory = path.adfList;
            m_directoryKnown = true;
        }
        if (byPath && path.id != 0 && !(m_directoryKnown && beside)) {
            // A path from the master file names the file whatever is current; a file that is not there is
            // reported at once (selecting the application would not make it appear).
            m_directoryKnown = false;
            ByteVector bytes;
            for (const auto& component : path.adfList) bytes.insert(bytes.end(), component.begin(), component.end());
            bytes.push_back(static_cast<unsigned char>(path.id >> 8));
            bytes.push_back(static_cast<unsigned char>(path.id));
            ByteVector fcp;
            const uint32_t code = toServiceError(m_card->selectPathWithFci(bytes, fcp));
            if (code == service_code::kSuccess || code == service_code::kNotFound) {
                size = kUnknownLength;
                if (code == service_code::kSuccess && !fcp.empty()) {
                    const auto parsed = iso7816::parseFcp(iso7816::Bytes(fcp.data(), fcp.size()));
                    if (parsed) size = parsed->fileSize;
                }
                m_currentDirectory = path.adfList;
                m_directoryKnown = code == service_code::kSuccess;
                return code;
            }
        }
        if (m_directoryKnown && (path.adfList.empty() || path.adfList == m_currentDirectory) && path.id != 0) {
            size = kUnknownLength;
            ByteVector fcp;
            const uint32_t code = toServiceError(m_card->selectFileWithFci(path.id, fcp));
            if (code == service_code::kSuccess && !fcp.empty()) {
                const auto parsed = iso7816::parseFcp(iso7816::Bytes(fcp.data(), fcp.size()));
                if (parsed) size = parsed->fileSize;
            }
            // A file missing beside the directory does not move the card away from it.
            if (code != service_code::kSuccess && code != service_code::kNotFound) m_directoryKnown = false;
            return code;
        }
        m_directoryKnown = false;
        const uint32_t code = CardService::selectFileWithSize(path, size);
        // The walk ends in the path's directory whenever it reached the file; a path without components
        // leaves the directory where it was, which is then not known.
        if ((code == service_code::kSuccess || code == service_code::kNotFound) && !path.adfList.empty()) {
            m_currentDirectory = path.adfList;
            m_directoryKnown = code == service_code::kSuccess;
        }
        return code;
    });
}

uint32_t PKCS15Service::readFile(const ObjectPath& path, ByteVector& out, bool bypassCacheRead, bool noCacheWrite)
{
    if (m_loadDepth == 0) return CardService::readFile(path, out, bypassCacheRead, noCacheWrite);
    return guardService("readFile", [&]() -> uint32_t {
        const std::string key = loadedFileKey(path);
        if (!key.empty()) {
            if (const auto it = m_loadedFiles.find(key); it != m_loadedFiles.end()) {
                out = it->second.code == service_code::kSuccess ? it->second.content : ByteVector();
                return it->second.code;
            }
        }
        // A file named from its directory that an earlier load found missing is not asked for again.
        const std::string absentKey = path.adfList.empty() ? std::string() : fileCacheKey(path);
        if (!absentKey.empty() && !bypassCacheRead && m_absentFiles.count(absentKey) != 0) {
            out.clear();
            m_loadedFiles[key] = LoadedFile{service_code::kNotFound, {}};
            return service_code::kNotFound;
        }
        const uint32_t code = CardService::readFile(path, out, bypassCacheRead, noCacheWrite);
        // Only what the card itself says about the file is kept: its content or that it is not there.
        if (!key.empty() && (code == service_code::kSuccess || code == service_code::kNotFound))
            m_loadedFiles[key] = LoadedFile{code, code == service_code::kSuccess ? out : ByteVector()};
        if (!absentKey.empty() && code == service_code::kNotFound && !noCacheWrite) {
            m_absentFiles.insert(absentKey);
            m_absentFilesLearnt = true;
        } else if (!absentKey.empty() && code == service_code::kSuccess) {
            m_absentFilesLearnt = m_absentFiles.erase(absentKey) != 0 || m_absentFilesLearnt;
        }
        return code;
    });
}

void PKCS15Service::setCardProfile(std::unique_ptr<datamodel::CardProfile> profile)
{
    installCardProfile(std::move(profile));
}

std::unique_ptr<datamodel::CardProfile> PKCS15Service::builtinProfile()
{
    return createBuiltinProfile(m_profileId);
}

uint32_t PKCS15Service::loadCardProfile()
{
    return guardService("loadCardProfile", [&]() -> uint32_t {
        // The read positions the card and fills the cache; its content is not needed here.
        const ProfileLoadScope scope(*this);
        ByteVector content;
        // Read again only when the application could be selected: otherwise nothing changed on the card.
        if (readFile(ObjectPath(0x2F01), content, false, false) != service_code::kSuccess &&
            selectApplication(false) == service_code::kSuccess)
            readFile(ObjectPath(0x2F01), content, false, false);
        if (auto builtin = builtinProfile()) {
            setCardProfile(std::move(builtin));
            return service_code::kSuccess;
        }
        auto profile = createScPkcs15Profile(*this);
        if (!profile) return service_code::kNotFound;
        setCardProfile(std::move(profile));
        return service_code::kSuccess;
    });
}

}  // namespace scframework::card
