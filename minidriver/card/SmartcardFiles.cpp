// The card object's minidriver files: the context's file store filled from the card profile at acquisition
// (one fill for every edition), the emulated root files and cmapfile, and the file operations, which the file
// system answers.
#include <algorithm>
#include <cctype>
#include <set>

#include "minidriver/cache/CacheManager.h"
#include "minidriver/card/InitialFiles.h"
#include "minidriver/card/SmartcardParts.h"
#include "minidriver/card/VirtualFileSystem.h"
#include "minidriver/context/AccessConditions.h"
#include "minidriver/context/ContextStore.h"
#include "minidriver/settings/MinidriverSettings.h"
#include "platform/StatusCodes.h"
#include "scframework/card/CardService.h"
#include "scframework/card/ResultCodes.h"
#include "scframework/datamodel/CardProfile.h"
#include "scframework/datamodel/CertificateObject.h"
#include "scframework/pkcs15/Pkcs15Service.h"

namespace tessel::minidriver {

namespace {

/// The containers of the card's list that the context holds as well; with `validOnly`, only the valid ones, each
/// with the key id the context holds for it.
std::vector<SmartcardContainer> containersInContext(const std::vector<SmartcardContainer>& containers,
                                                    const ContextStore& store, bool validOnly)
{
    std::vector<SmartcardContainer> present;
    for (const SmartcardContainer& c : containers) {
        Bytes keyId;
        if (validOnly && !(c.flags & kContainerValid)) continue;
        if (!store.containerKeyId(c.index, keyId)) continue;
        present.push_back(c);
        if (validOnly) present.back().keyId = keyId;
    }
    return present;
}

}  // namespace

DWORD Smartcard::getCacheFileContent(ByteBuffer& out)
{
    Bytes lastUpdate;
    dm::CardProfile* profile = nullptr;
    if (m_pCardService) {
        m_pCardService->getLastUpdate(lastUpdate, false);
        profile = m_pCardService->getCardProfile();
    }
    out = ByteBuffer(
        makeCacheFileContent(profile, lastUpdate, [this](const dm::ObjectPath& path) { return readCardFile(path); }));
    return 0;
}

DWORD Smartcard::getCardAppsContent(ByteBuffer& out)
{
    out = ByteBuffer(makeCardAppsContent());
    return 0;
}

DWORD Smartcard::buildCMapFile(const ContextStore& store, ByteBuffer& out)
{
    DWORD count = 0;
    getMaxContainerCount(count);
    out = ByteBuffer(Bytes(count * kCMapRecordSize, 0));
    // The context's containers were taken from this card's container list when it was acquired.
    std::vector<SmartcardContainer> containers;
    getContainerList(containers, 0);
    const std::vector<SmartcardContainer> present = containersInContext(containers, store, false);
    Bytes body;
    const DWORD rc = makeCMapFile(present, count, body);
    out = ByteBuffer(body);
    return rc;
}

DWORD Smartcard::addCardFiles(ContextStore& store)
{
    CardFileFill fill;
    fill.virtualFileSystem = m_pSettings && m_pSettings->getEnableVirtualFileSystem();
    return fillCardFiles(store, fill);
}

namespace {

std::string lowerCase(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

}  // namespace

uint32_t Smartcard::readFileValue(const dm::ObjectPath& path, Bytes& body)
{
    sc::PKCS15Service* p15 = pkcs15Service();
    if (!p15) return sc::service_code::kNotImplemented;
    return p15->readFileValue(path, body, false);
}

Bytes Smartcard::rootFileBody(const dm::CardApplication& app, const std::string& name, const dm::FileEntry& file,
                              const CardFileFill& fill)
{
    if (file.fileId == 0 && fill.virtualFileSystem) return file.fileData;
    dm::ObjectPath path = app.aid.empty() && !fill.editionRootFiles ? app.getPath() : dm::ObjectPath({app.aid}, 0);
    path.id = file.fileId;
    Bytes body;
    if (readFileValue(path, body) != 0 || !fill.editionRootFiles) return body;
    if (name == "cardcf") return editionCacheFile(body);
    if (name == "cardid") return editionCardIdentifier(body);
    return body;
}

bool Smartcard::directoryFileBody(const dm::CardApplication& app, const std::string& dirName,
                                  const dm::DirectoryEntry& dir, const std::string& name, const dm::FileEntry& file,
                                  bool virtualFileSystem, Bytes& body)
{
    body.clear();
    if (file.fileId == 0 && virtualFileSystem) {
        body = file.fileData;
        return true;
    }
    // The minidriver's own directory is the profile's: only its container map is shown without the virtual
    // file system.
    if (dirName == "mscp") {
        body = file.fileData;
        return virtualFileSystem || name == "cmapfile";
    }
    const dm::ObjectPath path(
        {app.aid, {static_cast<unsigned char>(dir.dirId >> 8), static_cast<unsigned char>(dir.dirId)}}, file.fileId);
    const uint32_t code = readFileValue(path, body);
    if (code == 0) return true;
    // A read refused for its security condition lists the file empty; a file not found (or a general failure)
    // is the profile's with the virtual file system; any other failure leaves the file out.
    if (code == sc::service_code::kSecurityStatus) {
        body.clear();
        return true;
    }
    if (code == sc::service_code::kGenericFailure || code == sc::service_code::kNotFound) {
        body = file.fileData;
        return virtualFileSystem;
    }
    return false;
}

DWORD Smartcard::fillCardFiles(ContextStore& store, const CardFileFill& fill)
{
    dm::CardProfile* profile = cardProfile();
    if (!profile) return 0;
    for (auto& app : profile->applications) {
        for (auto& [name, file] : app->root.files) {
            const std::string fileName = lowerCase(name);
            const Bytes body = rootFileBody(*app, fileName, file, fill);
            const DWORD rc = store.addFile("", fileName, toFileAccessCondition(file.contactAccessCondition),
                                           body.data(), body.size());
            if (rc != 0) return rc;
        }
        for (auto& [dirName, dir] : app->root.dirs) {
            const std::string directory = lowerCase(dirName);
            DWORD rc = store.addDirectory(directory, toDirectoryAccessCondition(dir.contactAccessCondition));
            if (rc != 0) return rc;
            for (auto& [name, file] : dir.files) {
                Bytes body;
                if (!directoryFileBody(*app, directory, dir, name, file, fill.virtualFileSystem, body)) continue;
                rc = store.addFile(directory, lowerCase(name), toFileAccessCondition(file.contactAccessCondition),
                                   body.data(), body.size());
                if (rc != 0) return rc;
            }
        }
    }
    return 0;
}

DWORD Smartcard::addCertificateFiles(ContextStore& store)
{
    dm::CardProfile* profile = cardProfile();
    if (!profile) return 0;
    std::vector<SmartcardContainer> containers;
    getContainerList(containers, 0);
    const std::vector<SmartcardContainer> present = containersInContext(containers, store, true);
    std::set<std::string> added;
    for (const CertificateFile& file : makeCertificateFiles(*profile, present)) {
        const DWORD rc = store.addFile("mscp", file.name, kEveryoneReadUserWrite, file.body.data(), file.body.size());
        if (rc != 0) return rc;
        added.insert(file.name);
    }
    // A certificate file that a host wrote for an index without a container is found by its label, the file's
    // name: it is listed too, so that every process can read and delete it.
    for (const auto& app : profile->applications)
        for (const auto& certificate : app->certificates) {
            const auto* x509 = dynamic_cast<const dm::X509CertificateObject*>(certificate.get());
            if (!x509) continue;
            const std::string name = x509->getLabel();
            if (!isCertificateFileName("mscp", name) || added.count(name)) continue;
            // A name of a container the context holds reads as that container's certificate, not this one.
            const int index = certificateFileIndex(name);
            if (std::any_of(present.begin(), present.end(), [&](const SmartcardContainer& c) {
                    return c.keyId == x509->id || (index >= 0 && c.index == index);
                }))
                continue;
            const Bytes body = x509->getValue();
            const DWORD rc = store.addFile("mscp", name, kEveryoneReadUserWrite, body.data(), body.size());
            if (rc != 0) return rc;
            added.insert(name);
        }
    return 0;
}

DWORD Smartcard::createDirectory(std::string dirName, DWORD accessCondition)
{
    return m_pFileSystem ? m_pFileSystem->createDirectory(dirName, accessCondition) : SCARD_F_UNKNOWN_ERROR;
}

DWORD Smartcard::deleteDirectory(std::string dirName)
{
    return m_pFileSystem ? m_pFileSystem->deleteDirectory(dirName) : SCARD_F_UNKNOWN_ERROR;
}

DWORD Smartcard::createFile(const ContextStore& store, std::string dirName, std::string fileName, DWORD initialSize,
                            DWORD accessCondition)
{
    return m_pFileSystem ? m_pFileSystem->createFile(store, dirName, fileName, initialSize, accessCondition)
                         : SCARD_F_UNKNOWN_ERROR;
}

DWORD Smartcard::deleteFile(const ContextStore& store, std::string dirName, std::string fileName)
{
    return m_pFileSystem ? m_pFileSystem->deleteFile(store, dirName, fileName) : SCARD_F_UNKNOWN_ERROR;
}

DWORD Smartcard::readFile(const ContextStore& store, std::string dirName, std::string fileName, ByteBuffer& out)
{
    return m_pFileSystem ? m_pFileSystem->readFile(store, dirName, fileName, out) : SCARD_F_UNKNOWN_ERROR;
}

DWORD Smartcard::writeFile(ContextStore& store, std::string dirName, std::string fileName, const ByteBuffer& data)
{
    return m_pFileSystem ? m_pFileSystem->writeFile(store, dirName, fileName, data) : SCARD_F_UNKNOWN_ERROR;
}

DWORD Smartcard::initFileSystem(ContextStore& store)
{
    if (!m_pFileSystem) return SCARD_F_UNKNOWN_ERROR;
    try {
        return m_pFileSystem->initFileSystem(store);
    } catch (...) {
        // Cached card data that could not be used: dropped, then the files are made from the card.
        if (m_pReader && m_pCacheManager) m_pCacheManager->removeReader(readerName());
    }
    return m_pFileSystem->initFileSystem(store);
}

}  // namespace tessel::minidriver
