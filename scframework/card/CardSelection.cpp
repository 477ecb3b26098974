// CardService: application and file selection (with the re-selections a card's state asks for), and the
// reads of files and public keys through the session cache.
#include "scframework/card/CardService.h"

#include "scframework/card/ServiceGuard.h"
#include "scframework/iso7816/Templates.h"

namespace scframework::card {

using datamodel::ObjectPath;

namespace {
constexpr DWORD kResetCardDisposition = 1;  // SCARD_RESET_CARD
}  // namespace

// With bypassSm and an open session, the select goes out with secure messaging switched off from
// the start. Otherwise it is sent as the stack stands, and switched off only if the card answers
// kWrongParameters during a session.
uint32_t CardService::selectApplication(bool bypassSm)
{
    return guardService("selectApplication", [&]() -> uint32_t {
        if (m_mainAid.empty() || !m_card) return service_code::kGenericFailure;
        iso7816::ApduStack* lower = lowerStack();
        const bool session = lower && lower->isSmSessionOpen();
        if (bypassSm && session) {
            lower->disableSm();
            const uint32_t code = m_card->selectByAid(m_mainAid);
            lower->enableSm();
            return toServiceError(code);
        }
        uint32_t code = m_card->selectByAid(m_mainAid);
        // Some selections are refused because of the secure messaging wrapping itself, so the same
        // AID is tried once more in plain. The retry's code replaces the first one.
        if (session && code == card_code::kWrongParameters) {
            lower->disableSm();
            code = m_card->selectByAid(m_mainAid);
            lower->enableSm();
        }
        return toServiceError(code);
    });
}

// Unlike selectAidOrReselect, this never selects the main application as a way out, so a missing
// AID is reported after the first answer.
uint32_t CardService::selectAid(ByteVector aid, bool bypassSm)
{
    return guardService("selectAid", [&]() -> uint32_t {
        if (aid.empty() || !m_card) return service_code::kGenericFailure;
        const iso7816::Aid name(aid.data(), aid.size());
        iso7816::ApduStack* lower = lowerStack();
        if (bypassSm && lower && lower->isSmSessionOpen()) {
            lower->disableSm();
            uint32_t code = m_card->selectByAid(name);
            lower->enableSm();
            // A kSecureMessaging answer to the plain select means it is repeated with secure
            // messaging on again, which is why enableSm comes before this line.
            if (code == card_code::kSecureMessaging) code = m_card->selectByAid(name);
            return toServiceError(code);
        }
        return toServiceError(m_card->selectByAid(name));
    });
}

// Tries the AID, and if the card does not find it, selects the main application and tries again.
// The result of that intermediate selection is ignored: the second attempt on the AID decides what
// is returned.
uint32_t CardService::selectAidOrReselect(ByteVector aid, bool bypassSm)
{
    return guardService("selectAidOrReselect", [&]() -> uint32_t {
        if (aid.empty() || !m_card) return service_code::kGenericFailure;
        const iso7816::Aid name(aid.data(), aid.size());
        iso7816::ApduStack* lower = lowerStack();
        uint32_t code;
        if (bypassSm && lower && lower->isSmSessionOpen()) {
            lower->disableSm();
            code = m_card->selectByAid(name);
            // On this branch only kNotFound leads to a retry. The other branch also retries after
            // kSelectionFailed and lets selectApplication bypass secure messaging.
            if (code == card_code::kNotFound) {
                selectApplication(false);
                code = m_card->selectByAid(name);
            }
            lower->enableSm();
        } else {
            code = m_card->selectByAid(name);
            if (code == card_code::kNotFound || code == card_code::kSelectionFailed) {
                selectApplication(true);
                code = m_card->selectByAid(name);
            }
        }
        return toServiceError(code);
    });
}

// Needs a second AID given at construction; without one it fails before any command is sent.
uint32_t CardService::selectSecondaryApplication(bool bypassSm)
{
    return guardService("selectSecondaryApplication", [&]() -> uint32_t {
        if (m_secondAid.empty()) return service_code::kGenericFailure;
        return selectAidOrReselect(ByteVector(m_secondAid.begin(), m_secondAid.end()), bypassSm);
    });
}

uint32_t CardService::selectMasterFile()
{
    return guardService("selectMasterFile", [&]() -> uint32_t {
        if (!m_card) return service_code::kGenericFailure;
        uint32_t code = m_card->selectMasterFile();
        // The master file may be out of reach from the current application, so the secondary one
        // is selected before a second try. Without a second AID the first answer stands.
        if (code == card_code::kNotFound && !m_secondAid.empty()) {
            selectSecondaryApplication(false);
            code = m_card->selectMasterFile();
        }
        return toServiceError(code);
    });
}

// ---- files

uint32_t CardService::walkComponents(const ObjectPath& path, bool specialAid)
{
    // This value survives when the path has no components or only empty ones, so a walk that
    // selected nothing counts as a failure.
    uint32_t result = service_code::kGenericFailure;
    bool first = true;
    for (const auto& component : path.adfList) {
        if (component.empty()) continue;
        auto selectOnce = [&]() -> uint32_t {
            // Two bytes are a file identifier, high byte first: 3F 00 gives 0x3F00, the master
            // file, and 50 15 gives the dedicated file 0x5015. Any other length is taken as an
            // AID.
            if (component.size() == 2) {
                const uint16_t fid = static_cast<uint16_t>((component[0] << 8) | component[1]);
                return fid == 0x3F00 ? m_card->selectMasterFile() : m_card->selectDedicatedFile(fid);
            }
            const iso7816::Aid name(component.data(), component.size());
            uint32_t code = m_card->selectByAid(name);
            if (specialAid && (code == card_code::kSelectionFailed || code == card_code::kNotFound)) {
                iso7816::ApduStack* lower = lowerStack();
                // A reset is spent only on kSelectionFailed during an open session; kNotFound goes
                // straight to the reselection. In both cases the main application is selected
                // before the AID is tried again.
                if (code == card_code::kSelectionFailed && lower && lower->isSmSessionOpen())
                    lower->reconnectCard(kResetCardDisposition);
                selectApplication(true);
                code = m_card->selectByAid(name);
            }
            return code;
        };
        uint32_t code = toServiceError(selectOnce());
        // A secure messaging error on an AID is returned at once, before the reselection below
        // could disturb the card's state further.
        if (component.size() != 2 && code == service_code::kSecureMessaging) return code;
        // Only the first selected component gets this second chance. Later components are relative
        // to the ones before them, and going back to the main application would lose the position
        // reached so far.
        if (code != service_code::kSuccess && first) {
            selectApplication(false);
            code = toServiceError(selectOnce());
        }
        if (code != service_code::kSuccess) return code;
        result = code;
        first = false;
    }
    return result;
}

namespace {
// The path must start with 3F00 and have at least two elements, counting a non-zero id as one.
// 3F00 with id 0x0011 qualifies; 3F00 alone does not.
bool qualifiesForPathSelection(Iso7816Card& card, const ObjectPath& path)
{
    if (!card.supportsSelectByPath() || path.adfList.empty()) return false;
    const size_t elements = path.adfList.size() + (path.id != 0 ? 1 : 0);
    const auto& first = path.adfList.front();
    return elements >= 2 && first.size() >= 2 && first[0] == 0x3F && first[1] == 0x00;
}

ByteVector concatenated(const ObjectPath& path)
{
    ByteVector out;
    for (const auto& c : path.adfList) out.insert(out.end(), c.begin(), c.end());
    return out;
}
}  // namespace

// Uses one select by path where card and path allow it, and otherwise walks the directories one at
// a time. With directoryOnly the id is left out, so the final selection is the directory.
uint32_t CardService::selectFile(const ObjectPath& path, bool directoryOnly)
{
    return guardService("selectFile", [&]() -> uint32_t {
        if (!m_card) return service_code::kGenericFailure;
        if (qualifiesForPathSelection(*m_card, path)) {
            ByteVector bytes = concatenated(path);
            size_t elements = path.adfList.size();
            if (!directoryOnly && path.id != 0) {
                bytes.push_back(static_cast<unsigned char>(path.id >> 8));
                bytes.push_back(static_cast<unsigned char>(path.id));
                ++elements;
            }
            // qualifiesForPathSelection counted the id, which directoryOnly drops. For 3F00 with
            // id 0x0011 that leaves one element, too few for a path select, so control falls
            // through to the walk.
            if (elements >= 2) {
                uint32_t code = toServiceError(m_card->selectPath(bytes));
                if (code != service_code::kSuccess) {
                    selectApplication(false);
                    code = toServiceError(m_card->selectPath(bytes));
                }
                return code;
            }
        }
        const uint32_t walk = path.adfList.empty() ? service_code::kGenericFailure : walkComponents(path, true);
        // With no directories named, the current one is what was asked for, so this is a success
        // even though walk holds kGenericFailure.
        if (directoryOnly)
            return walk == service_code::kSuccess || path.adfList.empty() ? service_code::kSuccess : walk;
        if (!path.adfList.empty() && walk != service_code::kSuccess) return walk;
        // An id of 0 means the path names a directory, so the walk's result is the answer. If the
        // path is empty as well, that is kGenericFailure.
        if (path.id == 0) return walk;
        return toServiceError(m_card->selectElementaryFile(path.id));
    });
}

// Selects like selectFile but asks for the file control information, from which the size is taken.
// The walk here runs without the special AID recovery, leaving the retry on the first component.
uint32_t CardService::selectFileWithSize(const ObjectPath& path, size_t& size)
{
    return guardService("selectFileWithSize", [&]() -> uint32_t {
        // Set before anything can fail, so size never keeps a caller's old value. It stays unknown
        // when the card returns no control information or it cannot be parsed.
        size = kUnknownLength;
        if (!m_card) return service_code::kGenericFailure;
        ByteVector fcp;
        auto takeSize = [&]() {
            if (fcp.empty()) return;
            const std::unique_ptr<iso7816::Fcp> parsed = iso7816::parseFcp(iso7816::Bytes(fcp.data(), fcp.size()));
            if (parsed) size = parsed->fileSize;
        };
        if (qualifiesForPathSelection(*m_card, path)) {
            ByteVector bytes = concatenated(path);
            bytes.push_back(static_cast<unsigned char>(path.id >> 8));
            bytes.push_back(static_cast<unsigned char>(path.id));
            uint32_t code = toServiceError(m_card->selectPathWithFci(bytes, fcp));
            if (code != service_code::kSuccess) {
                selectApplication(false);
                code = toServiceError(m_card->selectPathWithFci(bytes, fcp));
            }
            if (code == service_code::kSuccess) takeSize();
            return code;
        }
        if (!path.adfList.empty()) {
            const uint32_t walk = walkComponents(path, false);
            if (walk != service_code::kSuccess) return walk;
        }
        const uint32_t code = m_card->selectFileWithFci(path.id, fcp);
        if (code == card_code::kSuccess) takeSize();
        return toServiceError(code);
    });
}

// Records that something went wrong while reading and drops the cached copy, so that the next
// readFile goes to the card. The flag stays set; nothing here clears it.
void CardService::noteReadFault(const ObjectPath& path)
{
    m_bReadFaults = true;
    if (m_cache.remove) m_cache.remove(fileCacheKey(path));
}

std::string CardService::fileCacheKey(const ObjectPath& path) const
{
    return buildFileCacheKey(path);
}

// Order matters: cache, selection, read, then cache again. A hit returns without touching the
// card, so the card's current selection is then not the file; callers must not rely on it.
uint32_t CardService::readFile(const ObjectPath& path, ByteVector& out, bool bypassCacheRead, bool noCacheWrite)
{
    return guardService("readFile", [&]() -> uint32_t {
        const std::string key = fileCacheKey(path);
        if (m_cache.get && !bypassCacheRead) {
            ByteVector cached;
            // The callback's return value decides, not the content, so an empty file that was
            // cached counts as a hit.
            if (m_cache.get(key, cached)) {
                out = std::move(cached);
                return service_code::kSuccess;
            }
        }
        if (!m_card) return service_code::kGenericFailure;
        size_t size = kUnknownLength;
        const uint32_t selected = selectFileWithSize(path, size);
        // That the file is not there is the card's word, which the caller weighs against the card's directories;
        // any other refusal may be gone at the next try.
        if (selected != service_code::kSuccess) {
            out.clear();
            if (selected != service_code::kNotFound) noteReadFault(path);
            return selected;
        }
        ByteVector bytes;
        const uint32_t code = toServiceError(m_card->readBinary(bytes, size));
        if (code != service_code::kSuccess) {
            noteReadFault(path);
            return code;
        }
        out = bytes;
        // The bytes of an irregular read still reach the caller with a success code, but they are
        // kept out of the cache and an older entry is removed.
        if (m_card->lastReadIrregular()) {
            noteReadFault(path);
        } else if (!noCacheWrite && m_cache.add) {
            m_cache.add(key, bytes);
        }
        // The caller and the cache have been served by now, so the local copy of the file is
        // cleared before its memory is released.
        core::secureZero(bytes.data(), bytes.size());
        return service_code::kSuccess;
    });
}

// The key is not read as a file: its directory is selected, then the low byte of the id serves as
// key reference for the card's key read.
uint32_t CardService::readPublicKey(const ObjectPath& keyPath, bool ellipticCurve, ByteVector& out)
{
    return guardService("readPublicKey", [&]() -> uint32_t {
        const uint32_t code = selectFile(keyPath, true);
        if (code != service_code::kSuccess) {
            out.clear();
            return code;
        }
        const uint8_t reference = static_cast<uint8_t>(keyPath.id);
        return ellipticCurve ? readEcPublicKey(reference, out) : readRsaPublicKey(reference, out);
    });
}

}  // namespace scframework::card
