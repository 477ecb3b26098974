/*
 * Puts the emulated root files, the cmapfile and an msroots entry into two places: the context's
 * file store and the shared virtual tree. File bodies come from the callbacks in the sources, and
 * the emulation flags choose which root files are made. The store is normally changed before the
 * tree, and a store error ends the call. Cache sync is off while the tree changes, and a single
 * save at the end gives the final status.
 */
#include "minidriver/card/InitialFiles.h"

#include "minidriver/card/CardFiles.h"
#include "platform/StatusCodes.h"

namespace tessel::minidriver {

namespace dm = scframework::datamodel;

namespace {

bool hasData(const dm::DirectoryEntry& root, const std::string& dirName, const std::string& fileName)
{
    // A missing directory, a missing file and an empty file all count as no data, so the caller
    // fills the file anew.
    const dm::DirectoryEntry* dir = dirName.empty() ? &root : root.findDirectory(dirName);
    const dm::FileEntry* file = dir != nullptr ? dir->findFile(fileName) : nullptr;
    return file != nullptr && !file->fileData.empty();
}

/// One root file: into the context's store (added or updated) and the tree.
DWORD placeRootFile(VirtualFileTable& table, ContextFileStore& store, const InitialFileSources& sources,
                    const std::string& name, DWORD accessCondition, const Bytes& body)
{
    DWORD status = 0;
    // Any nonzero status counts as absent. The tree entry is created just in this branch, while
    // the body is written to the tree in both.
    if (store.findFile("", name) != 0) {
        status = store.addFile("", name, accessCondition, body);
        if (status != 0) return status;
        table.createFile("", name, static_cast<uint32_t>(body.size()), sources.fileConditions(accessCondition));
    } else {
        status = store.updateFile("", name, body);
        if (status != 0) return status;
    }
    table.writeFile("", name, body);
    return 0;
}

}  // namespace

DWORD fillInitialFiles(VirtualFileTable& table, dm::DirectoryEntry& root, ContextFileStore& store,
                       const InitialFileSources& sources)
{
    // These two are called further down without a test, and calling an empty std::function throws.
    // The other sources are tested where they are used.
    if (!sources.fileConditions || !sources.directoryConditions) return SCARD_F_UNKNOWN_ERROR;
    const bool wasSyncing = table.cacheSync();
    table.setCacheSync(false);
    DWORD status = 0;
    Bytes body;
    // A cardapps that already has data is left alone, unlike cardcf and cardid, which are rebuilt
    // on each call when their flag is set.
    if ((sources.emulationFlags & kEmulateCardApps) != 0 && !hasData(root, "", "cardapps")) {
        // A missing callback leaves the status at 0, which must not pass for success, so it
        // becomes SCARD_F_UNKNOWN_ERROR; a failing callback's own status is returned.
        if (!sources.cardApps || (status = sources.cardApps(body)) != 0) return status ? status : SCARD_F_UNKNOWN_ERROR;
        if ((status = placeRootFile(table, store, sources, "cardapps", kEveryoneReadAdminWrite, body)) != 0)
            return status;
    }
    if ((sources.emulationFlags & kEmulateCacheFile) != 0) {
        if (!sources.cacheFile || (status = sources.cacheFile(body)) != 0)
            return status ? status : SCARD_F_UNKNOWN_ERROR;
        if ((status = placeRootFile(table, store, sources, "cardcf", kEveryoneReadUserWrite, body)) != 0) return status;
    }
    if ((sources.emulationFlags & kEmulateCardId) != 0) {
        if (!sources.cardId) return SCARD_F_UNKNOWN_ERROR;
        status = sources.cardId(body);
        // Pads with zeros or cuts: 12 bytes gain four zeros, 20 lose their last four.
        if (sources.cardIdSixteenBytes) body.resize(16, 0);
        if (status != 0) return status;
        if ((status = placeRootFile(table, store, sources, "cardid", kEveryoneReadAdminWrite, body)) != 0)
            return status;
    }
    const bool hasMscp = root.findDirectory("mscp") != nullptr;
    // A tree without mscp may hold its cmapfile in the root, so the existing file is looked for
    // there.
    const std::string cmapDir = hasMscp ? "mscp" : "";
    // Built even when the tree already has a cmapfile, since the merge below needs the containers
    // now on the card.
    if (!sources.cmapFile || (status = sources.cmapFile(body)) != 0) return status ? status : SCARD_F_UNKNOWN_ERROR;
    if (hasData(root, cmapDir, "cmapfile")) {
        // The shared copy was left by an earlier process: containers created or deleted since (by this host or
        // another) enter it, for a host finds the card's containers through this file.
        Bytes current;
        table.readFile(cmapDir, "cmapfile", current);
        const Bytes reconciled = reconcileCMapFile(current, body);
        // An unchanged body causes no write. Otherwise the store is updated if it has the file,
        // and the tree in either case.
        if (reconciled != current) {
            if (store.findFile(cmapDir, "cmapfile") == 0 &&
                (status = store.updateFile(cmapDir, "cmapfile", reconciled)))
                return status;
            table.writeFile(cmapDir, "cmapfile", reconciled);
        }
    } else {
        DWORD found = store.findFile("mscp", "cmapfile");
        if (found == SCARD_E_DIR_NOT_FOUND) {
            if ((status = store.addDirectory("mscp", kUserCreateDeleteDir)) != 0) return status;
            // With the directory just added, the file is missing too, so the next branch creates
            // it.
            found = SCARD_E_FILE_NOT_FOUND;
        }
        if (found == SCARD_E_FILE_NOT_FOUND) {
            if ((status = store.addFile("mscp", "cmapfile", kEveryoneReadUserWrite, body)) != 0) return status;
            table.createDirectory("mscp", sources.directoryConditions(kUserCreateDeleteDir));
            table.createFile("mscp", "cmapfile", static_cast<uint32_t>(body.size()),
                             sources.fileConditions(kEveryoneReadUserWrite));
        } else if (found == 0) {
            if ((status = store.updateFile("mscp", "cmapfile", body)) != 0) return status;
        }
        table.writeFile("mscp", "cmapfile", body);
    }
    if (sources.rootPropagation && sources.hasRootCertificates && sources.hasRootCertificates()) {
        // Looked up again because the step above may have created mscp after hasMscp was taken.
        const dm::DirectoryEntry* mscp = root.findDirectory("mscp");
        if (mscp == nullptr || mscp->findFile("msroots") == nullptr) {
            status = store.addFile("mscp", "msroots", kEveryoneReadUserWrite, {});
            table.createFile("mscp", "msroots", 0, sources.fileConditions(kEveryoneReadUserWrite));
            if (status != 0) return status;
        }
    }
    // The caller's sync setting is put back before the collected changes are saved in one go.
    table.setCacheSync(wasSyncing);
    return table.saveToCache();
}

}  // namespace tessel::minidriver
