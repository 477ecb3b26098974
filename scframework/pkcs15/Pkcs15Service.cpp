// The PKCS#15 card service: the card's identity (serial number, manufacturer, label, last-update time) and
// the lookup of its applications and directory files.
#include "scframework/pkcs15/Pkcs15Service.h"

#include "scframework/card/ResultCodes.h"
#include "scframework/card/ServiceGuard.h"
#include "scframework/pkcs15/ScPkcs15Profile.h"
#include "scframework/pkcs15map/CiaInfo.h"

namespace scframework::card {

using datamodel::CardApplication;
using datamodel::ObjectPath;
namespace tp = technical_path;

// The base class is built first; the body then hands it ownership of a new Pkcs15Card that talks
// through the same `lower` stack.
PKCS15Service::PKCS15Service(iso7816::ApduStack* lower, const iso7816::Aid& mainAid, const iso7816::Aid& secondAid,
                             int profileId)
    : CardService(lower, mainAid, secondAid, profileId)
{
    replaceCard(std::make_unique<Pkcs15Card>(lower));
}

// Answers from m_serialNumber, filled from the profile on the first successful call, so a later
// profile change does not alter a number already held. The third argument is ignored, and on
// failure neither output is written.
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

// A missing profile and an empty manufacturer are reported alike, with `out` left untouched.
uint32_t PKCS15Service::getManufacturer(std::string& out)
{
    if (!m_profile || m_profile->manufacturerID.empty()) return service_code::kNotImplemented;
    out = m_profile->manufacturerID;
    return service_code::kSuccess;
}

// Succeeds in every case: the generic name stands in only when there is no profile, while a
// profile with an empty label yields an empty name.
uint32_t PKCS15Service::getCardName(std::string& out)
{
    out = m_profile ? m_profile->label : "Generic 7816 Card";
    return service_code::kSuccess;
}

// Tries sources from cheapest to least certain: the time held in the profile, then the last-update
// file or the CIAInfo, then a file with a fixed identifier. A time in the profile is returned
// without touching the card, even with noCacheRead set.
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
            // Content under five bytes counts as no directory: four bytes lead to the selection
            // and second read, five go straight to decoding. The selection is tried without
            // bypassing secure messaging first, then with it; only the second read decides whether
            // to go on.
            if (code != service_code::kSuccess || dir.size() < 5) {
                if (selectApplication(false) != service_code::kSuccess) selectApplication(true);
                code = readFile(ObjectPath(0x2F00), dir, false, false);
                if (code != service_code::kSuccess || dir.size() <= 4) return service_code::kNotImplemented;
            }
            for (const auto& application : pkcs15map::decodeDirRecords(dir)) {
                // The first record not named "ID Application" supplies the AID for both paths. If
                // every record is skipped, both paths stay empty and the check below returns
                // kNotImplemented.
                if (application->name == "ID Application") continue;
                ciaInfo = ObjectPath({application->aid}, 0x5032);
                lastUpdate = ObjectPath({application->aid}, 0xDA7E);
                break;
            }
        }
        if (ciaInfo.isEmpty() && lastUpdate.isEmpty()) return service_code::kNotImplemented;
        uint32_t last = service_code::kSuccess;
        // The CIAInfo is read only when no last-update path is known. It either holds the time
        // itself, which ends the search, or may name the file that does.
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
                // A reference without an application identifier is taken to lie in the CIAInfo's
                // application; otherwise the read would lack the directory it belongs to.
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
        // Only a missing file leads here; any other read error ends in kNotImplemented. The
        // fallback keeps the directory of the path that was tried and swaps the identifier, so
        // AID/DA7E becomes AID/FD02, and its content is accepted only at exactly 10 bytes.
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

// Stamps a new time on the card after a change to the application's objects. The removals ignore
// the result, so a failure here does not turn a finished removal into a failed one.
uint32_t PKCS15Service::updateLastUpdate(ByteVector aid)
{
    return guardService("updateLastUpdate", [&]() -> uint32_t {
        bool isFirst = false;
        CardApplication* application = findApplication(aid, isFirst);
        if (!application) return service_code::kGenericFailure;
        ObjectPath ciaInfo = application->getTechnicalPath(tp::kCiaInfo);
        // For an application other than the profile's first, the path loses its application
        // identifier and so names the file relative to the current selection.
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
        // With no separate time file, the whole CIAInfo is written back with the time inside it;
        // otherwise only the named file receives the time and the CIAInfo stays as it is.
        const uint32_t code = timePath.isEmpty() ? writeFile(ciaInfo, updated, kUnknownLength, false, false)
                                                 : writeFile(timePath, time, kUnknownLength, false, false);
        // The profile follows only after the card accepted the write; getLastUpdate then answers
        // from it without reading.
        if (code == service_code::kSuccess && m_profile) m_profile->lastUpdate = time;
        return code;
    });
}

// Rewrites the label inside the first application's CIAInfo. The profile label and the
// application's name change only after the write succeeds, so a refused write leaves the model
// matching the card. Without a first application nothing is written and the call succeeds.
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

// The returned pointer is owned by the profile and dies with it. An unknown identifier falls back
// to the first application with isFirst true, so callers cannot tell it from a real match; null
// comes back, with isFirst false, when there is no profile or it has no applications.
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

// Attribute certificates share the directory of ordinary certificates, just as the removals look
// for both in one list; trusted and useful certificates each have their own.
const char* directoryFileName(int kind)
{
    switch (kind) {
        case datamodel::kOpaqueDataObjectType:
            return tp::kDcod;
        case datamodel::kCertificateType:
        case datamodel::kAttributeCertificateType:
            return tp::kCd;
        case datamodel::kTrustedCertificateType:
            return tp::kTrustedCd;
        case datamodel::kUsefulCertificateType:
            return tp::kUsefulCd;
        case datamodel::kPublicKeyType:
            return tp::kPukd;
        case datamodel::kPrivateKeyType:
            return tp::kPrkd;
        case datamodel::kSecretKeyType:
            return tp::kSkd;
        default:
            return nullptr;
    }
}

}  // namespace scframework::card
