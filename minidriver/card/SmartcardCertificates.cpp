// The card object's changes of certificate objects on the card: the containers' certificate files that the
// host creates, writes and deletes, and the trusted roots behind the host's msroots.
#include <memory>

#include "minidriver/card/RootStore.h"
#include "minidriver/card/Smartcard.h"
#include "minidriver/card/SmartcardParts.h"
#include "platform/StatusCodes.h"
#include "scframework/core/Logger.h"
#include "scframework/datamodel/CardProfile.h"
#include "scframework/datamodel/CertificateObject.h"
#include "scframework/pkcs15/Pkcs15Service.h"

namespace tessel::minidriver {

namespace {

/// The card's trusted roots as the root-store rules change them, over the PKCS#15 service.
class ServiceRootStore : public RootStoreCard
{
public:
    ServiceRootStore(Smartcard& card, sc::PKCS15Service& service, dm::CardApplication& application)
        : m_card(card), m_service(service), m_application(application)
    {
    }
    DWORD selectApplication() override
    {
        return m_service.selectFile(m_application.getPath(), true) == 0 ? 0 : SCARD_F_UNKNOWN_ERROR;
    }
    DWORD createTrustedCertificate(std::unique_ptr<dm::X509CertificateObject> object) override
    {
        const uint32_t code = m_service.createObject(object.get(), 0, nullptr);
        logInfo(g_pLogger.get(), L"\tSmartcard::importRootStore trusted certificate added (return = 0x%08X)", code);
        return m_card.toScardError(code);
    }
    DWORD removeTrustedCertificate(const dm::X509CertificateObject& object) override
    {
        // By the kind the profile holds it as: a root read back from the card sits among its certificates.
        const uint32_t code = m_service.removeObject(object.getObjectType(), object.getPath());
        logInfo(g_pLogger.get(), L"\tSmartcard::importRootStore trusted certificate removed (return = 0x%08X)", code);
        return m_card.toScardError(code);
    }

private:
    Smartcard& m_card;
    sc::PKCS15Service& m_service;
    dm::CardApplication& m_application;
};

}  // namespace

DWORD Smartcard::importRootStore(const Bytes& current, const Bytes& written)
{
    sc::PKCS15Service* p15 = pkcs15Service();
    dm::CardApplication* app = p15 ? p15->getApplication() : nullptr;
    if (!m_pCardService || !app) return SCARD_F_UNKNOWN_ERROR;
    CertificateCredentials credentials;
    uint8_t alternate = 0;
    if (const DWORD rc = getCredentialIds(1, credentials.user, alternate)) return rc;
    getCredentialIds(2, credentials.administrator, alternate);
    ServiceRootStore card(*this, *p15, *app);
    const RootStorePolicy policy = makeRootStorePolicy(false, false);
    return tessel::minidriver::importRootStore(cardProfile(), card, policy, credentials, current, written);
}

DWORD Smartcard::removeRootCertificates(const Bytes& current)
{
    sc::PKCS15Service* p15 = pkcs15Service();
    dm::CardApplication* app = p15 ? p15->getApplication() : nullptr;
    if (!m_pCardService || !app) return SCARD_F_UNKNOWN_ERROR;
    ServiceRootStore card(*this, *p15, *app);
    return tessel::minidriver::removeRootCertificates(cardProfile(), card, makeRootStorePolicy(false, false), current);
}

DWORD Smartcard::createCertificateFile(const std::string& fileName, const Bytes& keyId,
                                       dm::X509CertificateObject* existing)
{
    if (!m_pCardService || !pkcs15Service()) return SCARD_F_UNKNOWN_ERROR;
    uint8_t credentialId = 0, altCredentialId = 0;
    if (const DWORD rc = getCredentialIds(1, credentialId, altCredentialId)) return rc;
    // A certificate the card holds already is changed by the write: a second object would name the key twice.
    if (!existing) m_pendingCertificateFiles[fileName] = keyId;
    return 0;
}

DWORD Smartcard::writeCertificateFile(const std::string& fileName, const Bytes& keyId,
                                      dm::X509CertificateObject* existing, const Bytes& data)
{
    sc::PKCS15Service* p15 = pkcs15Service();
    if (!m_pCardService || !p15) return SCARD_F_UNKNOWN_ERROR;
    const auto pending = m_pendingCertificateFiles.find(fileName);
    if (!existing && pending == m_pendingCertificateFiles.end()) return SCARD_E_FILE_NOT_FOUND;
    // Other readers of the card take the object's file as one certificate: nothing else is written there.
    if (!isWholeCertificate(data)) return SCARD_E_INVALID_PARAMETER;
    dm::CardApplication* app = p15->getApplication();
    if (!app || m_pCardService->selectFile(app->getPath(), true) != 0) return SCARD_F_UNKNOWN_ERROR;
    if (!existing) {
        CertificateCredentials credentials;
        uint8_t alternate = 0;
        if (const DWORD rc = getCredentialIds(1, credentials.user, alternate)) return rc;
        const Bytes id = keyId.empty() ? pending->second : keyId;
        // Readable by everyone, changed or removed on the card only with the user PIN, as the host's own write.
        auto object = makeContainerCertificateObject(data, id, fileName, credentials);
        const uint32_t code = p15->createObject(object.get(), 0, nullptr);
        logInfo(g_pLogger.get(), L"\tSmartcard::writeCertificateFile %hs created (return = 0x%08X)", fileName.c_str(),
                code);
        if (code == 0) m_pendingCertificateFiles.erase(fileName);
        return toScardError(code);
    }
    Bytes oldValue;
    if (const DWORD rc = getCertificate(existing, oldValue)) return rc;
    const Bytes oldId = existing->id;
    existing->setValue(data);
    // The container names the certificate; a file named only by its label keeps the object's own id.
    if (!keyId.empty()) existing->id = keyId;
    const uint32_t code = p15->updateObjectValue(existing, true);
    logInfo(g_pLogger.get(), L"\tSmartcard::writeCertificateFile %hs updated (return = 0x%08X)", fileName.c_str(),
            code);
    if (code != 0) {
        // The file may hold the new certificate while its directory entry was refused: both as they were.
        existing->setValue(oldValue);
        existing->id = oldId;
        const uint32_t restored = p15->updateObjectValue(existing, true);
        logInfo(g_pLogger.get(), L"\tSmartcard::writeCertificateFile %hs restored (return = 0x%08X)", fileName.c_str(),
                restored);
    }
    return toScardError(code);
}

DWORD Smartcard::deleteCertificateFile(const std::string& fileName, dm::X509CertificateObject* existing)
{
    if (m_pendingCertificateFiles.erase(fileName) != 0 && !existing) return 0;
    if (!existing) return SCARD_E_FILE_NOT_FOUND;
    sc::PKCS15Service* p15 = pkcs15Service();
    dm::CardApplication* app = p15 ? p15->getApplication() : nullptr;
    if (!m_pCardService || !app || m_pCardService->selectFile(app->getPath(), true) != 0) return SCARD_F_UNKNOWN_ERROR;
    const uint32_t code = p15->removeObject(existing->getObjectType(), existing->getPath());
    logInfo(g_pLogger.get(), L"\tSmartcard::deleteCertificateFile %hs (return = 0x%08X)", fileName.c_str(), code);
    return toScardError(code);
}

}  // namespace tessel::minidriver
