// The PKCS#15 card service: profile loading and the rewriting of directory files.
#include "scframework/pkcs15/Pkcs15Service.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <optional>

#include "scframework/card/ResultCodes.h"
#include "scframework/card/ServiceGuard.h"
#include "scframework/core/Logger.h"
#include "scframework/iso7816/Templates.h"
#include "scframework/pkcs15/ScPkcs15Profile.h"
#include "scframework/pkcs15map/AuthObjects.h"
#include "scframework/pkcs15map/CertificateEntries.h"
#include "scframework/pkcs15map/CiaInfo.h"
#include "scframework/pkcs15map/ContainerEntries.h"
#include "scframework/pkcs15map/FileSystemValues.h"
#include "scframework/pkcs15map/KeyEntries.h"

// After the mapping's headers: see the note on the ASN.1 runtime's import declarations there.
#include "scframework/core/IntBuffer.h"

namespace scframework::card {

using datamodel::CardApplication;
using datamodel::ObjectPath;
namespace tp = technical_path;

PKCS15Service::PKCS15Service(iso7816::ApduStack* lower, const iso7816::Aid& mainAid, const iso7816::Aid& secondAid,
                             int profileId)
    : CardService(lower, mainAid, secondAid, profileId)
{
    replaceCard(std::make_unique<Pkcs15Card>(lower));
}

uint32_t PKCS15Service::getSerialNumber(ByteVector& out, int& kind, int)
{
    return guardService("getSerialNumber", [&]() -> uint32_t {
        if (m_serialNumber.empty()) {
            if (!m_profile) return service_code::kNotImplemented;
            m_serialNumber = m_profile->serialNumber;
        }
        if (m_serialNumber.empty()) return service_code::kNotImplemented;
        out = m_serialNumber;
        kind = m_serialNumberKind;
        return service_code::kSuccess;
    });
}

uint32_t PKCS15Service::getManufacturer(std::string& out)
{
    if (!m_profile || m_profile->manufacturerID.empty()) return service_code::kNotImplemented;
    out = m_profile->manufacturerID;
    return service_code::kSuccess;
}

uint32_t PKCS15Service::getCardName(std::string& out)
{
    out = m_profile ? m_profile->label : "Generic 7816 Card";
    return service_code::kSuccess;
}

uint32_t PKCS15Service::getLastUpdate(ByteVector& out, bool noCacheRead)
{
    return guardService("getLastUpdate", [&]() -> uint32_t {
        if (m_profile && !m_profile->lastUpdate.empty()) {
            out = m_profile->lastUpdate;
            return service_code::kSuccess;
        }
        ObjectPath ciaInfo;
        ObjectPath lastUpdate;
        if (CardApplication* first = getFirstApplication()) {
            ciaInfo = first->getTechnicalPath(tp::kCiaInfo);
            lastUpdate = first->getTechnicalPath(tp::kLastUpdate);
        } else {
            ByteVector dir;
            uint32_t code = readFile(ObjectPath(0x2F00), dir, false, false);
            if (code != service_code::kSuccess || dir.size() < 5) {
                if (selectApplication(false) != service_code::kSuccess) selectApplication(true);
                code = readFile(ObjectPath(0x2F00), dir, false, false);
                if (code != service_code::kSuccess || dir.size() <= 4) return service_code::kNotImplemented;
            }
            for (const auto& application : pkcs15map::decodeDirRecords(dir)) {
                if (application->name == "ID Application") continue;
                ciaInfo = ObjectPath({application->aid}, 0x5032);
                lastUpdate = ObjectPath({application->aid}, 0xDA7E);
                break;
            }
        }
        if (ciaInfo.isEmpty() && lastUpdate.isEmpty()) return service_code::kNotImplemented;
        uint32_t last = service_code::kSuccess;
        if (lastUpdate.isEmpty()) {
            ByteVector content;
            last = readFile(ciaInfo, content, noCacheRead, false);
            if (last == service_code::kSuccess) {
                ByteVector time;
                ObjectPath referenced;
                if (pkcs15map::readCiaInfoLastUpdate(content, time, referenced) && !time.empty()) {
                    out = time;
                    return service_code::kSuccess;
                }
                lastUpdate = referenced;
                if (!lastUpdate.isEmpty() && lastUpdate.adfList.empty()) lastUpdate.adfList = ciaInfo.adfList;
            }
        }
        if (!lastUpdate.isEmpty()) {
            ByteVector content;
            last = readFile(lastUpdate, content, noCacheRead, false);
            if (last == service_code::kSuccess) {
                if (content.empty()) return service_code::kNotImplemented;
                out = content;
                return service_code::kSuccess;
            }
        }
        if (last == service_code::kNotFound) {
            ObjectPath fallback = lastUpdate.isEmpty() ? ciaInfo : lastUpdate;
            fallback.id = 0xFD02;
            ByteVector content;
            if (readFile(fallback, content, noCacheRead, false) == service_code::kSuccess && content.size() == 10) {
                out = content;
                return service_code::kSuccess;
            }
        }
        return service_code::kNotImplemented;
    });
}

uint32_t PKCS15Service::updateLastUpdate(ByteVector aid)
{
    return guardService("updateLastUpdate", [&]() -> uint32_t {
        bool isFirst = false;
        CardApplication* application = findApplication(aid, isFirst);
        if (!application) return service_code::kGenericFailure;
        ObjectPath ciaInfo = application->getTechnicalPath(tp::kCiaInfo);
        if (!isFirst) ciaInfo.adfList.clear();
        ByteVector content;
        if (const uint32_t code = readFile(ciaInfo, content, false, false); code != service_code::kSuccess) return code;
        if (content.empty()) return service_code::kSuccess;
        ByteVector time;
        ObjectPath timePath;
        const ByteVector updated = pkcs15map::updateCiaInfoLastUpdate(content, time, timePath);
        if (updated.empty() && timePath.isEmpty()) return service_code::kGenericFailure;
        // A CIAInfo that keeps no time and names no file for it comes back unchanged: the card holds no
        // last-update time, so nothing is written and the profile does not pretend to know one.
        if (timePath.isEmpty() && updated == content) return service_code::kSuccess;
        const uint32_t code = timePath.isEmpty() ? writeFile(ciaInfo, updated, kUnknownLength, false, false)
                                                 : writeFile(timePath, time, kUnknownLength, false, false);
        if (code == service_code::kSuccess && m_profile) m_profile->lastUpdate = time;
        return code;
    });
}

uint32_t PKCS15Service::setCardLabel(std::string label)
{
    return guardService("setCardLabel", [&]() -> uint32_t {
        CardApplication* first = getFirstApplication();
        if (!first) return service_code::kSuccess;
        const ObjectPath path = first->getTechnicalPath(tp::kCiaInfo);
        ByteVector content;
        if (const uint32_t code = readFile(path, content, false, false); code != service_code::kSuccess) return code;
        const ByteVector updated = pkcs15map::setCiaInfoLabel(content, label);
        if (const uint32_t code = writeFile(path, updated, kUnknownLength, false, false);
            code != service_code::kSuccess)
            return code;
        if (m_profile) m_profile->label = label;
        first->name = label;
        return service_code::kSuccess;
    });
}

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
    if (m_service.m_absentFilesLearnt && m_service.m_cache.add) {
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

void PKCS15Service::forgetUndecodedFile(const datamodel::ObjectPath& path)
{
    if (const std::string key = loadedFileKey(path); !key.empty()) {
        if (const auto it = m_loadedFiles.find(key); it != m_loadedFiles.end()) {
            core::secureZero(it->second.content.data(), it->second.content.size());
            m_loadedFiles.erase(it);
        }
    }
    CardService::forgetUndecodedFile(path);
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

uint32_t PKCS15Service::readFileValue(const ObjectPath& path, ByteVector& out, bool bypassCacheRead)
{
    ByteVector bytes;
    const uint32_t code = readFile(path, bytes, bypassCacheRead, false);
    if (code != service_code::kSuccess) {
        out.clear();
        return code;
    }
    if (!pkcs15map::decodeKspDataValue(bytes, out)) forgetUndecodedFile(path);
    core::secureZero(bytes.data(), bytes.size());
    return service_code::kSuccess;
}

uint32_t PKCS15Service::writeFile(const ObjectPath& path, const ByteVector& content, size_t maximumSize,
                                  bool keepCacheUntouched, bool relativeToCurrentDirectory)
{
    return writeWholeFile(path, content, maximumSize, keepCacheUntouched, relativeToCurrentDirectory, false);
}

uint32_t PKCS15Service::writeWholeFile(const ObjectPath& path, const ByteVector& content, size_t maximumSize,
                                       bool keepCacheUntouched, bool relativeToCurrentDirectory, bool keepSize)
{
    return guardService("writeFile", [&]() -> uint32_t {
        // A changed card makes what a profile load learnt about it stale.
        if (m_loadDepth > 0) forgetLoadedFiles();
        if (!m_card) return service_code::kGenericFailure;
        if (maximumSize != 0 && maximumSize != kUnknownLength && content.size() > maximumSize)
            return service_code::kDataTooLong;
        ObjectPath target = path;
        if (relativeToCurrentDirectory) target.adfList.clear();
        // Without an identifier the write would land in whatever file the card has selected.
        if (target.id == 0) return service_code::kNotFound;
        size_t size = kUnknownLength;
        uint32_t code = selectFileWithSize(target, size);
        if (code != service_code::kSuccess) return code;
        ByteVector data = content;
        // A directory that shrank keeps the file's size: the zero bytes end it for every reader, and no
        // entry of the old content survives behind the new end.
        if (keepSize && size != kUnknownLength && size > data.size()) data.resize(size, 0x00);
        bool resized = false;
        if (size != data.size()) {
            if (!m_card->supportsFileResize()) {
                core::secureZero(data.data(), data.size());
                return service_code::kGenericFailure;
            }
            code = resizeFile(target.id, data.size());
            if (code != service_code::kSuccess) {
                core::secureZero(data.data(), data.size());
                return code;
            }
            resized = true;
        }
        code = toServiceError(m_card->updateBinary(data));
        if (code == service_code::kKeyValueNotWritable && resized &&
            selectFile(ObjectPath(target.id), false) == service_code::kSuccess)
            code = toServiceError(m_card->updateBinary(data));
        if (code == service_code::kSuccess && !keepCacheUntouched) {
            const std::string key = fileCacheKey(path);
            ByteVector cached;
            if (m_cache.get && m_cache.get(key, cached)) {
                if (m_cache.update) m_cache.update(key, data);
            } else if (m_cache.add) {
                m_cache.add(key, data);
            }
        }
        core::secureZero(data.data(), data.size());
        return code;
    });
}

uint32_t PKCS15Service::resizeFile(uint16_t fileId, size_t newSize)
{
    return guardService("resizeFile", [&]() -> uint32_t {
        if (!m_card) return service_code::kGenericFailure;
        // A file of the card holds at most 65535 bytes: a larger size cannot be asked for.
        if (newSize > 0xFFFF) return service_code::kDataTooLong;
        // The new size (80) of the file (83) as control parameters.
        const ByteVector request{0x62,
                                 0x08,
                                 0x80,
                                 0x02,
                                 static_cast<unsigned char>(newSize >> 8),
                                 static_cast<unsigned char>(newSize),
                                 0x83,
                                 0x02,
                                 static_cast<unsigned char>(fileId >> 8),
                                 static_cast<unsigned char>(fileId)};
        const uint32_t code = toServiceError(m_card->resizeFile(request));
        if (code != service_code::kSuccess)
            core::logDebug(core::g_pLogger.get(),
                           L"PKCS15Service::resizeFile - file %04X to %u bytes (Return = 0x%08X)",
                           static_cast<unsigned>(fileId), static_cast<unsigned>(newSize), code);
        return code;
    });
}

uint32_t PKCS15Service::writeFileValue(const ObjectPath& path, const ByteVector& value)
{
    ByteVector wrapped = pkcs15map::encodeKspDataValue(value);
    const uint32_t code = writeFile(path, wrapped, kUnknownLength, false, false);
    core::secureZero(wrapped.data(), wrapped.size());
    return code;
}

uint32_t PKCS15Service::deleteFile(const ObjectPath& path)
{
    return guardService("deleteFile", [&]() -> uint32_t {
        // A changed card makes what a profile load learnt about it stale.
        if (m_loadDepth > 0) forgetLoadedFiles();
        if (!m_card) return service_code::kGenericFailure;
        const uint32_t selected = selectFile(path, false);
        if (selected == service_code::kNotFound) return service_code::kSuccess;
        if (selected != service_code::kSuccess) return service_code::kGenericFailure;
        const uint32_t code = toServiceError(m_card->deleteFile());
        if (code == service_code::kSuccess || code == service_code::kNotFound) {
            const std::string key = fileCacheKey(path);
            ByteVector cached;
            if (m_cache.get && m_cache.get(key, cached) && m_cache.remove) m_cache.remove(key);
        }
        return code;
    });
}

namespace {

template <class List>
bool removeFirstWithPath(List& list, const ObjectPath& path)
{
    for (auto it = list.begin(); it != list.end(); ++it)
        if (*it && (*it)->path == path) {
            list.erase(it);
            return true;
        }
    return false;
}

template <class List>
bool removeFirstKey(List& list, const ObjectPath& path, int keyType)
{
    for (auto it = list.begin(); it != list.end(); ++it)
        if (*it && (*it)->path == path && (*it)->getKeyType() == keyType) {
            list.erase(it);
            return true;
        }
    return false;
}

ByteVector firstComponent(const ObjectPath& path)
{
    return path.adfList.empty() ? ByteVector() : path.adfList.front();
}

}  // namespace

namespace {

/// An object taken out of its list for the length of a change, and put back where it stood unless the change
/// went through.
template <class T>
class TakenOut
{
public:
    using List = CardApplication::OwnedList<T>;
    TakenOut(List& list, typename List::iterator at) : m_list(&list), m_next(std::next(at))
    {
        m_held.splice(m_held.begin(), list, at);
    }
    TakenOut(const TakenOut&) = delete;
    TakenOut& operator=(const TakenOut&) = delete;
    ~TakenOut()
    {
        if (!m_held.empty()) m_list->splice(m_next, m_held);
    }
    /// The object taken out.
    T& object() { return *m_held.front(); }
    /// The change went through: the object is destroyed.
    void drop() { m_held.clear(); }

private:
    List* m_list;
    typename List::iterator m_next;
    List m_held;
};

/// Takes the object at `at` out of `list` unless `at` is the list's end.
template <class T>
void takeOut(std::optional<TakenOut<T>>& out, CardApplication::OwnedList<T>& list,
             typename CardApplication::OwnedList<T>::iterator at)
{
    if (at != list.end()) out.emplace(list, at);
}

CardApplication::OwnedList<datamodel::CertificateObject>* certificateList(CardApplication& application, int kind)
{
    switch (kind) {
        case 1:
        case 2:
            return &application.certificates;
        case 3:
            return &application.trustedCertificates;
        case 4:
            return &application.usefulCertificates;
        default:
            return nullptr;
    }
}

template <class List>
typename List::iterator firstWithPath(List& list, const ObjectPath& path)
{
    return std::find_if(list.begin(), list.end(), [&](const auto& object) { return object && object->path == path; });
}

template <class List>
typename List::iterator firstKey(List& list, const ObjectPath& path, int keyType)
{
    return std::find_if(list.begin(), list.end(),
                        [&](const auto& key) { return key && key->path == path && key->getKeyType() == keyType; });
}

}  // namespace

uint32_t PKCS15Service::removeObjectFromCard(int kind, const ObjectPath& path)
{
    if (kind < 0 || kind > 4) return service_code::kNotSupported;
    const ByteVector aid = firstComponent(path);
    // The card first: the model loses the object only once the card no longer has it.
    const uint32_t deleted = deleteFile(path);
    if (deleted != service_code::kSuccess) return deleted;
    bool isFirst = false;
    if (CardApplication* application = findApplication(aid, isFirst)) {
        switch (kind) {
            case 0:
                removeFirstWithPath(application->opaqueDataObjects, path);
                break;
            case 1:
            case 2:
                removeFirstWithPath(application->certificates, path);
                break;
            case 3:
                removeFirstWithPath(application->trustedCertificates, path);
                break;
            default:
                removeFirstWithPath(application->usefulCertificates, path);
                break;
        }
    }
    updateLastUpdate(aid);
    return service_code::kSuccess;
}

uint32_t PKCS15Service::removeKeyFromCard(int kind, int keyType, const ObjectPath& path)
{
    if (kind < 5 || kind > 7) return service_code::kNotSupported;
    const ByteVector aid = firstComponent(path);
    const uint32_t erased = deleteKeyOnCard(kind, keyType, path);
    if (erased != service_code::kSuccess) return erased;
    bool isFirst = false;
    if (CardApplication* application = findApplication(aid, isFirst)) {
        if (kind == 5) {
            // The file of a public key goes with it: it would name a key that is no longer there.
            if (const auto it = firstKey(application->publicKeys, path, keyType); it != application->publicKeys.end()) {
                deletePublicKeyFile(**it);
                application->publicKeys.erase(it);
            }
        } else if (kind == 6)
            removeFirstKey(application->privateKeys, path, keyType);
        else
            removeFirstKey(application->secretKeys, path, keyType);
    }
    updateLastUpdate(aid);
    return service_code::kSuccess;
}

// A removal rewrites the directory first and takes the object off the card only then: an entry cannot be left
// naming a file or key that is gone, and a key erased on the card cannot be brought back. Either step failing
// leaves the directory, the card and the profile as they were.
uint32_t PKCS15Service::removeObject(int kind, ObjectPath path)
{
    return guardService("removeObject", [&]() -> uint32_t {
        if (kind < 0 || kind > 4) return service_code::kNotSupported;
        const ByteVector aid = firstComponent(path);
        bool isFirst = false;
        CardApplication* application = findApplication(aid, isFirst);
        std::optional<TakenOut<datamodel::OpaqueDataObject>> data;
        std::optional<TakenOut<datamodel::CertificateObject>> certificate;
        if (application && kind == 0) {
            takeOut(data, application->opaqueDataObjects, firstWithPath(application->opaqueDataObjects, path));
        } else if (application) {
            auto& list = *certificateList(*application, kind);
            takeOut(certificate, list, firstWithPath(list, path));
        }
        FileChange change(*this);
        if (const uint32_t code = rewriteDirectoryFile(kind, aid, change); code != service_code::kSuccess) {
            change.undo();
            return code;
        }
        if (const uint32_t code = deleteFile(path); code != service_code::kSuccess) {
            change.undo();
            return code;
        }
        if (data) data->drop();
        if (certificate) certificate->drop();
        updateLastUpdate(aid);
        return service_code::kSuccess;
    });
}

uint32_t PKCS15Service::removeKeyObject(int kind, int keyType, ObjectPath path)
{
    return guardService("removeKeyObject", [&]() -> uint32_t {
        if (kind < 5 || kind > 7) return service_code::kNotSupported;
        const ByteVector aid = firstComponent(path);
        bool isFirst = false;
        CardApplication* application = findApplication(aid, isFirst);
        std::optional<TakenOut<datamodel::PublicKeyObject>> publicKey;
        std::optional<TakenOut<datamodel::PrivateKeyObject>> privateKey;
        std::optional<TakenOut<datamodel::SecretKeyObject>> secretKey;
        if (application && kind == 5)
            takeOut(publicKey, application->publicKeys, firstKey(application->publicKeys, path, keyType));
        else if (application && kind == 6)
            takeOut(privateKey, application->privateKeys, firstKey(application->privateKeys, path, keyType));
        else if (application)
            takeOut(secretKey, application->secretKeys, firstKey(application->secretKeys, path, keyType));
        FileChange change(*this);
        if (const uint32_t code = rewriteDirectoryFile(kind, aid, change); code != service_code::kSuccess) {
            change.undo();
            return code;
        }
        if (const uint32_t code = deleteKeyOnCard(kind, keyType, path); code != service_code::kSuccess) {
            change.undo();
            return code;
        }
        // The key is gone: a file left behind by a failed deletion names nothing and gives way to the next key.
        if (publicKey) deletePublicKeyFile(publicKey->object());
        if (publicKey) publicKey->drop();
        if (privateKey) privateKey->drop();
        if (secretKey) secretKey->drop();
        updateLastUpdate(aid);
        return service_code::kSuccess;
    });
}

uint32_t PKCS15Service::updateObjectValue(datamodel::DataObject* object, bool write)
{
    return guardService("updateObjectValue", [&]() -> uint32_t {
        if (!object) return service_code::kInvalidParameter;
        if (!m_card) return service_code::kGenericFailure;
        const int kind = object->getObjectType();
        uint32_t code = service_code::kSuccess;
        // The value and the directory change together: a failure of either gives both their old content back.
        FileChange change(*this);
        switch (kind) {
            case 0: {
                auto* opaque = dynamic_cast<datamodel::OpaqueDataObject*>(object);
                if (!opaque) return service_code::kGenericFailure;
                if (!write) break;
                if (opaque->label == "MiniDriver") {
                    ByteVector wrapped = pkcs15map::encodeKspDataValue(opaque->value);
                    code = change.write(opaque->path, wrapped, false, false, nullptr, true);
                    core::secureZero(wrapped.data(), wrapped.size());
                } else {
                    code = change.write(opaque->path, opaque->value, false, false, nullptr, true);
                }
                break;
            }
            case 1:
            case 3:
            case 4: {
                if (!write) break;
                auto* certificate = dynamic_cast<datamodel::X509CertificateObject*>(object);
                if (!certificate) return service_code::kGenericFailure;
                code = change.write(certificate->path, certificate->value, false, false, nullptr, true);
                break;
            }
            case 5:
            case 6:
                // A key's value never leaves the card; its directory entry (a new id, a new label) is rewritten.
                if (!dynamic_cast<datamodel::KeyObject*>(object)) return service_code::kGenericFailure;
                if (write) return service_code::kKeyValueNotWritable;
                break;
            default:
                return service_code::kNotSupported;
        }
        if (code == service_code::kSuccess) code = rewriteDirectoryFile(kind, {}, change);
        if (code != service_code::kSuccess) change.undo();
        return code;
    });
}

uint32_t PKCS15Service::updateCardCacheFile()
{
    guardService("updateCardCacheFile", [&]() -> uint32_t {
        CardApplication* first = getFirstApplication();
        if (!first) return service_code::kSuccess;
        const datamodel::FileEntry* cardcf = first->root.findFile("cardcf");
        if (!cardcf) return service_code::kSuccess;
        const ObjectPath path(cardcf->fileId);
        ByteVector content;
        uint32_t code = readFileValue(path, content, true);
        if (code != service_code::kSuccess) {
            selectApplication(true);
            if (selectFile(first->getPath(), true) == service_code::kSuccess) code = readFileValue(path, content, true);
        }
        if (code != service_code::kSuccess) return service_code::kSuccess;
        if (content.size() < 6) content.resize(6, 0x00);
        content[0] = 1;
        auto raise = [&content](size_t at) {
            const uint16_t value = static_cast<uint16_t>((content[at] | content[at + 1] << 8) + 1);
            content[at] = static_cast<uint8_t>(value);
            content[at + 1] = static_cast<uint8_t>(value >> 8);
        };
        raise(2);
        raise(4);
        writeFileValue(path, content);
        return service_code::kSuccess;
    });
    return service_code::kSuccess;
}

uint32_t PKCS15Service::updateAuthObjectDirectory(datamodel::Credential& credential, int mode)
{
    guardService("updateAuthObjectDirectory", [&]() -> uint32_t {
        CardApplication* first = getFirstApplication();
        if (!first) return service_code::kSuccess;
        const ObjectPath path = first->getTechnicalPath(tp::kAod);
        ByteVector content;
        if (readFile(path, content, false, false) != service_code::kSuccess) return service_code::kSuccess;
        const ByteVector updated = pkcs15map::updateAodfEntry(content, credential, static_cast<unsigned>(mode));
        // An entry that cannot be re-encoded leaves the directory as it is rather than emptying it; a write the
        // card refuses part way is undone.
        if (!updated.empty() && updated != content) {
            FileChange change(*this);
            if (change.write(path, updated, false, false) != service_code::kSuccess) change.undo();
        }
        return service_code::kSuccess;
    });
    return service_code::kSuccess;
}

uint32_t PKCS15Service::updateFileAndCache(const ObjectPath& path, const ByteVector& content)
{
    return guardService("updateFileAndCache", [&]() -> uint32_t {
        // A changed card makes what a profile load learnt about it stale.
        if (m_loadDepth > 0) forgetLoadedFiles();
        if (!m_card) return service_code::kGenericFailure;
        const uint32_t code = toServiceError(m_card->updateBinary(content));
        if (code != service_code::kSuccess || !m_cache.get) return code;
        const std::string key = fileCacheKey(path);
        ByteVector cached;
        if (m_cache.get(key, cached)) {
            if (m_cache.update) m_cache.update(key, content);
        } else if (m_cache.add) {
            m_cache.add(key, content);
        }
        return code;
    });
}

namespace {

bool equalsIgnoringCase(const std::string& a, const char* b)
{
    const std::string other(b);
    return a.size() == other.size() && std::equal(a.begin(), a.end(), other.begin(), [](char x, char y) {
               return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
           });
}

/// The minidriver's own objects survive an erasure: its card identifier and its cache file.
bool keptByErasure(const datamodel::OpaqueDataObject& object)
{
    return equalsIgnoringCase(object.application, "MINIDRIVER") &&
           (equalsIgnoringCase(object.label, "CARDID") || equalsIgnoringCase(object.label, "CARDCF"));
}

/// Keeps the first failure; a missing object counts as erased.
void noteFailure(uint32_t& first, uint32_t code)
{
    if (first == service_code::kSuccess && code != service_code::kSuccess && code != service_code::kNotFound)
        first = code;
}

}  // namespace

uint32_t PKCS15Service::eraseApplicationObjects()
{
    return guardService("eraseApplicationObjects", [&]() -> uint32_t {
        CardApplication* first = getFirstApplication();
        if (!first) return service_code::kSuccess;
        uint32_t failure = service_code::kSuccess;
        for (const auto& key : first->privateKeys)
            noteFailure(failure, deleteKeyOnCard(key->getObjectType(), key->getKeyType(), key->path));
        for (const auto& key : first->publicKeys) {
            noteFailure(failure, deleteKeyOnCard(key->getObjectType(), key->getKeyType(), key->path));
            if (key->valueInFile) noteFailure(failure, deleteFile(key->path));
        }
        for (const auto* list : {&first->certificates, &first->usefulCertificates, &first->trustedCertificates})
            for (const auto& certificate : *list) noteFailure(failure, deleteFile(certificate->path));
        for (const auto& object : first->opaqueDataObjects)
            if (!keptByErasure(*object)) noteFailure(failure, deleteFile(object->path));
        return failure;
    });
}

uint32_t PKCS15Service::eraseKeysAndFiles()
{
    return guardService("eraseKeysAndFiles", [&]() -> uint32_t {
        uint32_t failure = service_code::kSuccess;
        const IdRange keys = getKeyReferenceRange();
        for (const auto& [kind, keyType] : {std::pair{6, 1}, std::pair{5, 1}, std::pair{6, 2}, std::pair{5, 2}})
            for (uint32_t r = keys.first; r <= keys.last && r <= 0xFFFF; ++r)
                noteFailure(failure, CardService::deleteKeyOnCard(kind, keyType, ObjectPath(static_cast<uint16_t>(r))));
        for (const IdRange range : {getCertificateFileIdRange(), getDataObjectFileIdRange()})
            for (uint32_t id = range.first; id < range.last && id <= 0xFFFF; ++id)
                noteFailure(failure, deleteFile(ObjectPath(static_cast<uint16_t>(id))));
        return failure;
    });
}

uint32_t PKCS15Service::eraseCardObjects()
{
    uint32_t failure = eraseApplicationObjects();
    noteFailure(failure, eraseKeysAndFiles());
    return failure;
}

uint32_t PKCS15Service::resetCard()
{
    return guardService("resetCard", [&]() -> uint32_t {
        if (const uint32_t code = eraseCardObjects(); code != service_code::kSuccess) return code;
        if (CardApplication* application = getFirstApplication()) {
            application->certificates.clear();
            application->publicKeys.clear();
            application->privateKeys.clear();
            application->secretKeys.clear();
            application->opaqueDataObjects.remove_if([](const auto& object) { return !keptByErasure(*object); });
        }
        return rewriteDirectories();
    });
}

uint32_t PKCS15Service::rewriteDirectories()
{
    uint32_t first = service_code::kSuccess;
    for (int kind : {0, 5, 6, 1, 3}) {
        const uint32_t code = rewriteDirectoryFile(kind, {});
        if (first == service_code::kSuccess) first = code;
    }
    return first;
}

CardApplication* PKCS15Service::findApplication(const ByteVector& aid, bool& isFirst)
{
    isFirst = false;
    if (!m_profile || m_profile->applications.empty()) return nullptr;
    CardApplication* first = m_profile->applications.front().get();
    if (!aid.empty())
        for (const auto& application : m_profile->applications)
            if (application && !application->path.adfList.empty() && application->path.adfList.front() == aid) {
                isFirst = application.get() == first;
                return application.get();
            }
    isFirst = true;
    return first;
}

const char* directoryFileName(int kind)
{
    switch (kind) {
        case 0:
            return tp::kDcod;
        case 1:
        case 2:
            return tp::kCd;
        case 3:
            return tp::kTrustedCd;
        case 4:
            return tp::kUsefulCd;
        case 5:
            return tp::kPukd;
        case 6:
            return tp::kPrkd;
        case 7:
            return tp::kSkd;
        default:
            return nullptr;
    }
}

}  // namespace scframework::card
