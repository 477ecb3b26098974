/*
 * Answers the host's file requests either from the card's own file structure or from a virtual
 * tree held in the card profile and, where sharing is on, in the shared cache. CardFileSystemEx
 * picks a route for each file call and passes card routes to its inner CardFileSystem. Both
 * consult specialFileOperation, which serves msroots and certificate files through the card model,
 * before they treat a file as ordinary. Work on the virtual tree runs through onTable, which ties
 * the tree to the cache for one operation. initFileSystem fills the context's store, which later
 * calls consult for a container's key id.
 */
#include "minidriver/card/CardFileSystem.h"

#include "minidriver/cache/CacheManager.h"
#include "minidriver/card/InitialFiles.h"
#include "minidriver/card/Smartcard.h"
#include "minidriver/context/AccessConditions.h"
#include "minidriver/context/ContextStore.h"
#include "minidriver/settings/MinidriverSettings.h"
#include "platform/StatusCodes.h"
#include "scframework/card/CardService.h"
#include "scframework/core/Logger.h"
#include "scframework/datamodel/CertificateObject.h"
#include "scframework/pkcs15/Pkcs15Service.h"

namespace tessel::minidriver {

namespace dm = scframework::datamodel;
using scframework::core::g_pLogger;
using scframework::core::logInfo;

namespace {

// Searches the certificates of every application and returns the first X.509 one with this label;
// the cast skips other kinds. The pointer belongs to the profile and must not be freed or kept
// beyond it.
dm::X509CertificateObject* certificateByLabel(dm::CardProfile* profile, const std::string& label)
{
    if (!profile) return nullptr;
    for (auto& app : profile->applications)
        for (auto& cert : app->certificates)
            if (auto* x = dynamic_cast<dm::X509CertificateObject*>(cert.get()); x && x->getLabel() == label) return x;
    return nullptr;
}

// An empty id finds nothing by design: callers pass an empty key id when no container was found,
// and that must not match a certificate that has no id either.
dm::X509CertificateObject* certificateById(dm::CardProfile* profile, const Bytes& id)
{
    if (!profile || id.empty()) return nullptr;
    for (auto& app : profile->applications)
        for (auto& cert : app->certificates)
            if (auto* x = dynamic_cast<dm::X509CertificateObject*>(cert.get()); x && x->getId() == id) return x;
    return nullptr;
}

// Prefers the application whose AID equals the one the service reports. If the service reports
// none, or none matches, the first application of the profile is taken; null means no service, no
// profile or no applications.
dm::CardApplication* firstApplication(scframework::card::CardServiceInterface* service)
{
    dm::CardProfile* profile = service ? service->getCardProfile() : nullptr;
    if (!profile || profile->applications.empty()) return nullptr;
    const Bytes aid = service->getApplicationAid().toVector();
    for (auto& app : profile->applications)
        if (!aid.empty() && app->aid == aid) return app.get();
    return profile->applications.front().get();
}

/// The context's store as the fill of the emulated files writes to it.
class StoreOfContext : public ContextFileStore
{
public:
    // Only a reference is held, so the ContextStore must outlive this adapter. The adapter turns
    // byte vectors into the pointer and length that the store takes.
    explicit StoreOfContext(ContextStore& store) : m_store(store) {}
    DWORD findFile(const std::string& dirName, const std::string& fileName) override
    {
        return m_store.findFile(dirName, fileName);
    }
    DWORD addFile(const std::string& dirName, const std::string& fileName, DWORD accessCondition,
                  const Bytes& body) override
    {
        return m_store.addFile(dirName, fileName, accessCondition, body.data(), body.size());
    }
    DWORD updateFile(const std::string& dirName, const std::string& fileName, const Bytes& body) override
    {
        return m_store.updateFile(dirName, fileName, body.data(), body.size());
    }
    DWORD addDirectory(const std::string& dirName, DWORD accessCondition) override
    {
        return m_store.addDirectory(dirName, accessCondition);
    }

private:
    ContextStore& m_store;
};

}  // namespace

// An empty result means that the file is not special and the caller must handle it itself. Any
// value is final, 0 included, so callers test whether the optional is set and not whether the code
// is zero. `out` matters only for reads and `data` only for writes; the callers pass null
// otherwise.
std::optional<DWORD> specialFileOperation(Smartcard& card, const ContextStore& store, FileOperation operation,
                                          const std::string& dirName, const std::string& fileName, ByteBuffer* out,
                                          const ByteBuffer* data)
{
    const MinidriverSettings* settings = card.settings();
    // Without settings, root management counts as disabled, so writes and deletes of msroots then
    // report success and change nothing.
    const bool noRootManagement = !settings || settings->getDisableMSRootManagement();
    // Creating msroots is not answered in this block; it goes on to the certificate file name test
    // below.
    if (dirName == "mscp" && fileName == "msroots" && operation != FileOperation::create) {
        Bytes current;
        switch (operation) {
            case FileOperation::read: {
                // The content is built from the card at each read and not taken from a stored
                // file. `out` is replaced even on failure, so the code has to be looked at first.
                const DWORD rc = card.buildRootStore(current);
                if (out) *out = ByteBuffer(current);
                return rc;
            }
            // Management off: the host's writes and deletes of msroots do not reach the card. On: their outcome
            // is the card's, a failure included.
            case FileOperation::write: {
                if (noRootManagement) return 0u;
                // The roots now on the card are needed to carry out the import. If they cannot be
                // read, the write ends here, before importRootStore is called. Missing data is
                // passed on as empty content.
                if (const DWORD rc = card.buildRootStore(current)) return rc;
                return card.importRootStore(current, data ? data->toVector() : Bytes());
            }
            // Only remove can arrive here, since create was excluded above.
            default: {
                if (noRootManagement) return 0u;
                if (const DWORD rc = card.buildRootStore(current)) return rc;
                return card.removeRootCertificates(current);
            }
        }
    }
    if (!isCertificateFileName(dirName, fileName)) return std::nullopt;
    const int index = certificateFileIndex(fileName);
    Bytes keyId;
    DWORD pending = 0;
    // Only an index within the container limit can give the no-container error. With a limit of
    // 20, index 5 without a container sets `pending`, while index 25 leaves it at 0 and the key id
    // empty. The range test also comes before the cast to uint8_t, which would otherwise cut a
    // large index down to another container's number.
    if (index >= 0 && static_cast<uint32_t>(index) < card.maxContainers() &&
        !store.containerKeyId(static_cast<uint8_t>(index), keyId))
        pending = SCARD_E_NO_KEY_CONTAINER;
    dm::CardProfile* profile = card.getCardService() ? card.getCardService()->getCardProfile() : nullptr;
    // A container with a key id is read by that id alone: if no certificate carries it,
    // getCertificate is given null and its code is returned, with no search by label. A file that
    // was created but not yet written skips this path.
    if (operation == FileOperation::read && !keyId.empty() && !card.isPendingCertificateFile(fileName)) {
        Bytes body;
        const DWORD rc = card.getCertificate(certificateById(profile, keyId), body);
        if (out) *out = ByteBuffer(body);
        return rc;
    }
    // The key id takes precedence and the label, which is the file name here, is the fallback. The
    // result may still be null, and the card model's create, write and delete calls then receive
    // null.
    dm::X509CertificateObject* cert = certificateById(profile, keyId);
    if (!cert) cert = certificateByLabel(profile, fileName);
    switch (operation) {
        case FileOperation::read: {
            if (out) *out = ByteBuffer();
            // Created and not yet written: there is nothing to read.
            if (!cert && card.isPendingCertificateFile(fileName)) return 0u;
            // With no certificate found, an in-range index without a container reports
            // SCARD_E_NO_KEY_CONTAINER, while an index past the limit reads as an empty file with
            // code 0.
            if (!cert) return pending;
            Bytes body;
            const DWORD rc = card.getCertificate(cert, body);
            if (out) *out = ByteBuffer(body);
            return rc;
        }
        case FileOperation::create:
            // `pending` is not returned from here on: a certificate file may be created, written
            // or deleted while its container does not exist.
            return card.createCertificateFile(fileName, keyId, cert);
        case FileOperation::write:
            return card.writeCertificateFile(fileName, keyId, cert, data ? data->toVector() : Bytes());
        default:
            return card.deleteCertificateFile(fileName, cert);
    }
}

// ---- the card's own file structure

CardFileSystem::CardFileSystem(Smartcard* card, scframework::card::CardServiceInterface* service)
    : FileSystem(card, service), m_smartcard(card)
{
}

// The card's own files enter the store first, because the lookup that follows decides from them
// whether a container map must be made. The first step that fails ends the fill, and what was
// added before it stays in the store.
DWORD CardFileSystem::initFileSystem(ContextStore& store)
{
    DWORD rc = m_smartcard->addCardFiles(store);
    if (rc != 0) return rc;
    DWORD found = store.findFile("mscp", "cmapfile");
    if (found == SCARD_E_DIR_NOT_FOUND) {
        // A card whose own tree has no "mscp" still shows the minidriver's application directory, as the virtual
        // file system does: the host finds the container map and the certificates there.
        if ((rc = store.addDirectory("mscp", kUserCreateDeleteDir)) != 0) return rc;
        // With the directory now in place, the case becomes the ordinary one of a missing file,
        // and the next block adds the container map.
        found = SCARD_E_FILE_NOT_FOUND;
    }
    // A cmapfile that came with the card's own files is kept as it is; one is built only when the
    // store has none.
    if (found == SCARD_E_FILE_NOT_FOUND) {
        ByteBuffer body;
        if ((rc = m_smartcard->buildCMapFile(store, body)) != 0) return rc;
        if ((rc = store.addFile("mscp", "cmapfile", kEveryoneReadUserWrite, body.data(), body.size())) != 0) return rc;
    }
    if ((rc = m_smartcard->addCertificateFiles(store)) != 0) return rc;
    const MinidriverSettings* settings = m_smartcard->settings();
    const bool propagation = !settings || !settings->getTurnOffRootCertificatePropagation();
    // msroots is entered without content, since its reads are answered from the card by
    // specialFileOperation. Missing settings count as propagation allowed, and a card without
    // roots gets no such file.
    if (propagation && m_smartcard->hasRootCertificates())
        return store.addFile("mscp", "msroots", kEveryoneReadUserWrite, nullptr, 0);
    return 0;
}

// Builds the path from the application's own path, the directory's id if one is named, and the
// file's id. An empty directory name means the application's root. `out` is already changed when a
// name is not found, so it may be used only if the result is 0.
DWORD CardFileSystem::cardPath(const std::string& dirName, const std::string& fileName, dm::ObjectPath& out)
{
    dm::CardApplication* app = firstApplication(service());
    if (!app) return SCARD_F_UNKNOWN_ERROR;
    out = app->getPath();
    const dm::FileEntry* file = nullptr;
    if (dirName.empty()) {
        file = app->root.findFile(fileName);
    } else {
        const dm::DirectoryEntry* dir = app->root.findDirectory(dirName);
        if (!dir) return SCARD_E_DIR_NOT_FOUND;
        file = dir->findFile(fileName);
        // The directory id is added as two bytes, high byte first: 0x5015 becomes 0x50, 0x15.
        out.adfList.push_back({static_cast<unsigned char>(dir->dirId >> 8), static_cast<unsigned char>(dir->dirId)});
    }
    if (!file) return SCARD_E_FILE_NOT_FOUND;
    out.id = file->fileId;
    return 0;
}

// The card's own directories and files are not created or removed from the host: the card's
// structure is fixed when it is personalised.
DWORD CardFileSystem::createDirectory(const std::string&, DWORD)
{
    // With a service the request is refused as unsupported; without one the answer is the general
    // error, so the host can tell a fixed structure from a card that is not available.
    return service() ? SCARD_E_UNSUPPORTED_FEATURE : SCARD_F_UNKNOWN_ERROR;
}

DWORD CardFileSystem::deleteDirectory(const std::string&)
{
    return service() ? SCARD_E_UNSUPPORTED_FEATURE : SCARD_F_UNKNOWN_ERROR;
}

// Certificate files are the exception to the fixed structure, so specialFileOperation is asked
// before the refusal. The size and access condition are ignored, as the card model is given
// neither.
DWORD CardFileSystem::createFile(const ContextStore& store, const std::string& dirName, const std::string& fileName,
                                 DWORD, DWORD)
{
    if (auto special =
            specialFileOperation(*m_smartcard, store, FileOperation::create, dirName, fileName, nullptr, nullptr))
        return *special;
    return service() ? SCARD_E_UNSUPPORTED_FEATURE : SCARD_F_UNKNOWN_ERROR;
}

// Certificate files and msroots may be deleted through the card model; a file of the card's own
// structure is refused.
DWORD CardFileSystem::deleteFile(const ContextStore& store, const std::string& dirName, const std::string& fileName)
{
    if (auto special =
            specialFileOperation(*m_smartcard, store, FileOperation::remove, dirName, fileName, nullptr, nullptr))
        return *special;
    return service() ? SCARD_E_UNSUPPORTED_FEATURE : SCARD_F_UNKNOWN_ERROR;
}

DWORD CardFileSystem::readFile(const ContextStore& store, const std::string& dirName, const std::string& fileName,
                               ByteBuffer& out)
{
    if (auto special = specialFileOperation(*m_smartcard, store, FileOperation::read, dirName, fileName, &out, nullptr))
        return *special;
    // Reading by path needs a PKCS #15 service. The cast gives null both for another kind of
    // service and for none at all, and both end in the same error.
    auto* p15 = dynamic_cast<scframework::card::PKCS15Service*>(service());
    if (!p15) return SCARD_F_UNKNOWN_ERROR;
    dm::ObjectPath path;
    if (const DWORD rc = cardPath(dirName, fileName, path)) return rc;
    Bytes body;
    const uint32_t code = p15->readFileValue(path, body, false);
    // The service has its own error codes, which are converted for the host. `out` keeps its old
    // content on failure.
    if (code != 0) return m_smartcard->toScardError(code);
    out = ByteBuffer(body);
    return 0;
}

DWORD CardFileSystem::writeFile(ContextStore& store, const std::string& dirName, const std::string& fileName,
                                const ByteBuffer& data)
{
    if (auto special =
            specialFileOperation(*m_smartcard, store, FileOperation::write, dirName, fileName, nullptr, &data))
        return *special;
    auto* p15 = dynamic_cast<scframework::card::PKCS15Service*>(service());
    if (!p15) return SCARD_F_UNKNOWN_ERROR;
    dm::ObjectPath path;
    // The file must already be part of the application's structure: a write to an unknown name
    // returns the not-found code and creates nothing.
    if (const DWORD rc = cardPath(dirName, fileName, path)) return rc;
    return m_smartcard->toScardError(p15->writeFileValue(path, data.toVector()));
}

// ---- the router with the virtual tree

CardFileSystemEx::CardFileSystemEx(Smartcard* card, scframework::card::CardServiceInterface* service,
                                   uint32_t emulationFlags)
    : FileSystem(card, service),
      m_smartcard(card),
      m_cardFileSystem(std::make_unique<CardFileSystem>(card, service)),
      m_emulationFlags(emulationFlags)
{
}

CardFileSystemEx::~CardFileSystemEx() = default;

// Without settings the virtual file system is on, so only an explicit setting sends everything to
// the card's own structure.
bool CardFileSystemEx::virtualFileSystem() const
{
    const MinidriverSettings* settings = m_smartcard->settings();
    return settings ? settings->getEnableVirtualFileSystem() : true;
}

// Uses the same default as specialFileOperation, where missing settings mean disabled. The two
// have to agree, or the route chosen for msroots would not fit the way it is then handled.
bool CardFileSystemEx::rootManagementDisabled() const
{
    const MinidriverSettings* settings = m_smartcard->settings();
    return !settings || settings->getDisableMSRootManagement();
}

dm::CardApplication* CardFileSystemEx::application()
{
    return firstApplication(service());
}

// Runs one operation on a table made for that call alone. The table works directly on the
// application's root entry, so changes outlast it. The operation must not keep the references it
// receives, since the table and its store end with this call.
template <class Operation>
DWORD CardFileSystemEx::onTable(Operation&& operation)
{
    dm::CardApplication* app = application();
    CacheManager* cache = m_smartcard->getCacheManager();
    // Without an application the operation is not run at all, and whatever it would have filled in
    // stays as it was.
    if (!app) return SCARD_F_UNKNOWN_ERROR;
    std::unique_ptr<CacheEntryStore> store;
    // The shared copy is used only if a cache exists and the card model allows derived data to be
    // shared. Otherwise the store stays null and the table works on this object's tree alone.
    if (cache && cache->sharedCache() && m_smartcard->derivedDataShared())
        store =
            std::make_unique<CacheEntryStore>(cache->sharedCache(), m_smartcard->readerName(), kVirtualFileSystemEntry);
    VirtualFileTable table(&app->root, store.get());
    // Synchronising needs three things at once: it is switched on, a store exists, and no earlier
    // cache failure was seen. m_cacheBypassed is not set back here, so a single failure counts for
    // later operations too.
    table.setCacheSync(m_cacheSync && store != nullptr && !m_cacheBypassed);
    const DWORD rc = operation(table, *app);
    // A cache that failed once is left alone by this card object: its own tree holds the files from here on.
    if (table.storeFailed()) m_cacheBypassed = true;
    return rc;
}

// Order matters here: the tree is loaded from the cache, the card's files are added and checked
// for read faults, then the minidriver's files are placed with synchronising on, and the
// certificates come last.
DWORD CardFileSystemEx::initFileSystem(ContextStore& store)
{
    if (!virtualFileSystem()) return m_cardFileSystem->initFileSystem(store);
    const MinidriverSettings* settings = m_smartcard->settings();
    DWORD rc = onTable([&](VirtualFileTable& table, dm::CardApplication&) {
        // A failed load is only logged, since the fill further down places the initial files in
        // any case. The lambda therefore returns 0, and a missing application is caught by the
        // check after it.
        const DWORD loaded = table.loadFromCache();
        logInfo(g_pLogger.get(), L"\tCacheManager::getData %hs (return = 0x%08X)", kVirtualFileSystemEntry, loaded);
        return DWORD{0};
    });
    dm::CardApplication* app = application();
    if (!app) {
        logInfo(g_pLogger.get(), L"CardFileSystemEx::initFileSystem: no application found");
        return SCARD_F_UNKNOWN_ERROR;
    }
    if ((rc = m_smartcard->addCardFiles(store)) != 0) {
        logInfo(g_pLogger.get(), L"CardFileSystemEx::initFileSystem: error addfile");
        return rc;
    }
    // A root file that did not decode must not reach the shared copy of the tree.
    m_smartcard->checkReadFaults();
    // Synchronising is off while the sources are set up and on again just before the fill, so any
    // table used in between does not write to the shared copy.
    m_cacheSync = false;
    // The contents are handed over as callbacks, so fillInitialFiles decides which of them are
    // fetched. They capture this object and the store by reference, which holds because `sources`
    // does not outlive this function.
    InitialFileSources sources;
    sources.emulationFlags = m_emulationFlags;
    sources.cardIdSixteenBytes = settings && settings->getDefaultCardIdFormattingRule() == 1;
    sources.rootPropagation = !settings || !settings->getTurnOffRootCertificatePropagation();
    sources.cardApps = [this](Bytes& out) {
        ByteBuffer b;
        const DWORD r = m_smartcard->getCardAppsContent(b);
        out = b.toVector();
        return r;
    };
    sources.cacheFile = [this](Bytes& out) {
        ByteBuffer b;
        const DWORD r = m_smartcard->getCacheFileContent(b);
        out = b.toVector();
        return r;
    };
    sources.cardId = [this](Bytes& out) {
        ByteBuffer b;
        const DWORD r = m_smartcard->getCardIdentifier(b);
        out = b.toVector();
        return r;
    };
    sources.cmapFile = [this, &store](Bytes& out) {
        ByteBuffer b;
        const DWORD r = m_smartcard->buildCMapFile(store, b);
        out = b.toVector();
        return r;
    };
    sources.hasRootCertificates = [this] { return m_smartcard->hasRootCertificates(); };
    uint8_t credentialId = 0, altId = 0;
    m_smartcard->getCredentialIds(1, credentialId, altId);
    // The ids are captured by value, so each conversion in the fill uses the same pair. They start
    // at 0 in case the lookup sets nothing.
    sources.fileConditions = [credentialId, altId](DWORD ac) {
        return fromFileAccessCondition(ac, credentialId, altId);
    };
    sources.directoryConditions = [credentialId, altId](DWORD ac) {
        return fromDirectoryAccessCondition(ac, credentialId, altId);
    };
    m_cacheSync = true;
    StoreOfContext files(store);
    // The fill gets both the table and the context's store, so the virtual tree and what the host
    // sees are set up in one pass.
    rc = onTable([&](VirtualFileTable& table, dm::CardApplication& application) {
        return fillInitialFiles(table, application.root, files, sources);
    });
    if (rc != 0) {
        logInfo(g_pLogger.get(),
                L"CardFileSystemEx::initFileSystem: error placing the minidriver files (Return = 0x%08X)", rc);
        return rc;
    }
    rc = m_smartcard->addCertificateFiles(store);
    if (rc != 0)
        logInfo(g_pLogger.get(), L"CardFileSystemEx::initFileSystem error addding certificates (Return = 0x%08X)", rc);
    return rc;
}

DWORD CardFileSystemEx::createDirectory(const std::string& dirName, DWORD accessCondition)
{
    if (!virtualFileSystem()) return m_cardFileSystem->createDirectory(dirName, accessCondition);
    uint8_t credentialId = 0, altId = 0;
    // The credential ids are needed to turn the host's access condition into the tree's own form.
    // If they cannot be found, the call ends before the tree is touched.
    if (const DWORD rc = m_smartcard->getCredentialIds(1, credentialId, altId)) return rc;
    return onTable([&](VirtualFileTable& table, dm::CardApplication&) {
        return table.createDirectory(dirName, fromDirectoryAccessCondition(accessCondition, credentialId, altId));
    });
}

DWORD CardFileSystemEx::deleteDirectory(const std::string& dirName)
{
    if (!virtualFileSystem()) return m_cardFileSystem->deleteDirectory(dirName);
    return onTable([&](VirtualFileTable& table, dm::CardApplication&) { return table.deleteDirectory(dirName); });
}

DWORD CardFileSystemEx::createFile(const ContextStore& store, const std::string& dirName, const std::string& fileName,
                                   DWORD initialSize, DWORD accessCondition)
{
    // The route is settled first, from the name, the operation and the settings. Only what is
    // neither sent to the card nor ignored goes on to the special files and then the virtual tree.
    const FileRoute route = routeFile(dirName, fileName, FileOperation::create, m_emulationFlags, virtualFileSystem(),
                                      rootManagementDisabled());
    if (route == FileRoute::card)
        return m_cardFileSystem->createFile(store, dirName, fileName, initialSize, accessCondition);
    // The host is told that the create succeeded although nothing was made.
    if (route == FileRoute::ignoredRootStore) return 0;
    if (auto special =
            specialFileOperation(*m_smartcard, store, FileOperation::create, dirName, fileName, nullptr, nullptr))
        return *special;
    uint8_t credentialId = 0, altId = 0;
    if (const DWORD rc = m_smartcard->getCredentialIds(1, credentialId, altId)) return rc;
    // An ordinary file is made in the virtual tree only; the card's own structure is not asked to
    // create anything.
    return onTable([&](VirtualFileTable& table, dm::CardApplication&) {
        return table.createFile(dirName, fileName, initialSize,
                                fromFileAccessCondition(accessCondition, credentialId, altId));
    });
}

DWORD CardFileSystemEx::deleteFile(const ContextStore& store, const std::string& dirName, const std::string& fileName)
{
    const FileRoute route = routeFile(dirName, fileName, FileOperation::remove, m_emulationFlags, virtualFileSystem(),
                                      rootManagementDisabled());
    if (route == FileRoute::card) return m_cardFileSystem->deleteFile(store, dirName, fileName);
    if (route == FileRoute::ignoredRootStore) return 0;
    if (auto special =
            specialFileOperation(*m_smartcard, store, FileOperation::remove, dirName, fileName, nullptr, nullptr)) {
        // msroots deleted from the card leaves the shared tree too, so that the next process does not offer it
        // again while the card holds no roots (it is made anew when the card has some).
        if (*special == 0 && dirName == "mscp" && fileName == "msroots")
            onTable([&](VirtualFileTable& table, dm::CardApplication&) { return table.deleteFile(dirName, fileName); });
        // The host gets the card model's result. The outcome of removing msroots from the tree is
        // not passed on, because the roots have already left the card by then.
        return *special;
    }
    return onTable([&](VirtualFileTable& table, dm::CardApplication&) { return table.deleteFile(dirName, fileName); });
}

DWORD CardFileSystemEx::readFile(const ContextStore& store, const std::string& dirName, const std::string& fileName,
                                 ByteBuffer& out)
{
    const FileRoute route = routeFile(dirName, fileName, FileOperation::read, m_emulationFlags, virtualFileSystem(),
                                      rootManagementDisabled());
    if (route == FileRoute::card) return m_cardFileSystem->readFile(store, dirName, fileName, out);
    if (auto special = specialFileOperation(*m_smartcard, store, FileOperation::read, dirName, fileName, &out, nullptr))
        return *special;
    // Ordinary files are read from the virtual tree. `out` is set only on success, so a failed
    // read leaves the caller's buffer alone.
    return onTable([&](VirtualFileTable& table, dm::CardApplication&) {
        Bytes body;
        const DWORD rc = table.readFile(dirName, fileName, body);
        if (rc == 0) out = ByteBuffer(body);
        return rc;
    });
}

DWORD CardFileSystemEx::writeFile(ContextStore& store, const std::string& dirName, const std::string& fileName,
                                  const ByteBuffer& data)
{
    const FileRoute route = routeFile(dirName, fileName, FileOperation::write, m_emulationFlags, virtualFileSystem(),
                                      rootManagementDisabled());
    if (route == FileRoute::card) return m_cardFileSystem->writeFile(store, dirName, fileName, data);
    if (route == FileRoute::containerMap) {
        // The comparison, the update of the card and the write all use the same table, so the map
        // that was compared is the one replaced.
        return onTable([&](VirtualFileTable& table, dm::CardApplication&) {
            Bytes current;
            if (const DWORD rc = table.readFile(dirName, fileName, current)) return rc;
            const Bytes written = data.toVector();
            // A host that writes the map back unchanged gets success at once, with no call to the
            // card model and no new write to the tree.
            if (written == current) return DWORD{0};
            // The card follows the host's names first; what it refuses leaves the file as it was.
            if (const DWORD rc = m_smartcard->updateContainerMap(store, written)) return rc;
            return table.writeFile(dirName, fileName, written);
        });
    }
    if (auto special =
            specialFileOperation(*m_smartcard, store, FileOperation::write, dirName, fileName, nullptr, &data))
        return *special;
    // Reached only when the file is neither the container map nor special. The data goes to the
    // virtual tree and, with synchronising on, to its shared copy.
    return onTable([&](VirtualFileTable& table, dm::CardApplication&) {
        return table.writeFile(dirName, fileName, data.toVector());
    });
}

}  // namespace tessel::minidriver
