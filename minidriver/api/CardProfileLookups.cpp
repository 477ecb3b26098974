// Card-profile look-ups: the first match in the profile's own order wins everywhere.
#include "minidriver/api/CardProfileLookups.h"

#include "scframework/card/CardService.h"
#include "scframework/datamodel/CardProfile.h"
#include "scframework/datamodel/CertificateObject.h"
#include "scframework/datamodel/Credential.h"

namespace tessel::minidriver {

namespace dm = scframework::datamodel;

namespace {

// The cast turns null entries and certificates of another type into null, so match only ever sees
// an X.509 certificate. The list keeps ownership of the result.
template <class Match>
dm::X509CertificateObject* firstCertificate(const dm::CardApplication::OwnedList<dm::CertificateObject>& list,
                                            Match&& match)
{
    for (const auto& object : list) {
        auto* certificate = dynamic_cast<dm::X509CertificateObject*>(object.get());
        if (certificate && match(*certificate)) return certificate;
    }
    return nullptr;
}

// The predicate is handed on as an lvalue on purpose: it runs again for each application, and
// forwarding it could leave it moved-from after the first one.
template <class Match>
dm::X509CertificateObject* walkCertificates(const dm::CardProfile* profile, Match&& match)
{
    if (!profile) return nullptr;
    for (const auto& application : profile->applications)
        if (auto* found = firstCertificate(application->certificates, match)) return found;
    return nullptr;
}

// Ids must agree in length and in every byte. An empty id is no wildcard: it matches only a key
// whose own id is empty.
template <class T>
T* firstKeyById(const dm::CardApplication::OwnedList<T>& list, const std::vector<unsigned char>& id)
{
    for (const auto& key : list)
        if (key && key->id == id) return key.get();
    return nullptr;
}

}  // namespace

dm::X509CertificateObject* findCertificateById(const dm::CardProfile* profile, const std::vector<unsigned char>& id)
{
    return walkCertificates(profile, [&](const dm::X509CertificateObject& c) { return c.id == id; });
}

dm::X509CertificateObject* findCertificateByLabel(const dm::CardProfile* profile, const std::string& label)
{
    return walkCertificates(profile, [&](const dm::X509CertificateObject& c) { return c.label == label; });
}

dm::X509CertificateObject* findCertificateByValue(const dm::CardProfile* profile,
                                                  const std::vector<unsigned char>& value)
{
    auto sameValue = [&](const dm::X509CertificateObject& c) { return c.value == value; };
    // An ordinary certificate of a later application wins over a trusted one of an earlier
    // application, because this pass covers all applications before the second pass starts. The
    // walk accepts a null profile, but the loop below does not, hence the separate test after it.
    if (auto* found = walkCertificates(profile, sameValue)) return found;
    if (!profile) return nullptr;
    for (const auto& application : profile->applications)
        if (auto* found = firstCertificate(application->trustedCertificates, sameValue)) return found;
    return nullptr;
}

dm::PrivateKeyObject* findPrivateKeyById(const dm::CardProfile* profile, const std::vector<unsigned char>& id)
{
    if (!profile) return nullptr;
    for (const auto& application : profile->applications)
        if (auto* key = firstKeyById(application->privateKeys, id)) return key;
    return nullptr;
}

dm::PublicKeyObject* findPublicKeyById(const dm::CardProfile* profile, const std::vector<unsigned char>& id)
{
    if (!profile) return nullptr;
    for (const auto& application : profile->applications)
        if (auto* key = firstKeyById(application->publicKeys, id)) return key;
    return nullptr;
}

dm::Credential* findUserCredential(const PinCredentialMap& map)
{
    // A lookup with find adds no entry for a missing id. An id 1 that maps to a null credential
    // gives null as well, so callers cannot tell the two cases apart.
    const auto it = map.find(1);
    return it == map.end() ? nullptr : it->second;
}

unsigned char pinIdForCredentialId(const PinCredentialMap& map, unsigned char credentialId)
{
    // Answered before the search, so a credential in the map that carries number 0 is never looked
    // for.
    if (credentialId == 0) return 0;
    // The map iterates in ascending key order, which is what makes the lowest PIN id win: if ids 1
    // and 3 both carry credential 5, the result is 1.
    for (const auto& [pinId, credential] : map)
        if (credential && credential->_credentialID == credentialId) return pinId;
    return 0xFF;
}

dm::ObjectPath getCredentialPath(scframework::card::CardServiceInterface* service, unsigned char credentialId)
{
    if (!service) return dm::ObjectPath();
    return getCredentialPath(service->getCardProfile(), credentialId);
}

dm::ObjectPath getCredentialPath(const dm::CardProfile* profile, unsigned char credentialId)
{
    if (!profile) return dm::ObjectPath();
    // Global credentials are searched first, so a number that is both global and local to an
    // application gives the empty path.
    for (const auto& credential : profile->globalCredentials)
        if (credential && credential->_credentialID == credentialId) return dm::ObjectPath();
    for (const auto& application : profile->applications) {
        for (const auto& credential : application->localCredentials) {
            if (!credential || credential->_credentialID != credentialId) continue;
            // The first local match decides. Without an AID the search ends here and does not go
            // on to a later application with the same number.
            if (application->aid.empty()) return dm::ObjectPath();
            return dm::ObjectPath({application->aid}, 0);
        }
    }
    return dm::ObjectPath();
}

dm::AccessCondition makeContainerAccessCondition(dm::KeyObject::KeyOperationAccess operations, int operation)
{
    // A missing entry means open access here, not denied access. The result is returned by value,
    // since the map is a by-value parameter and ends with the call.
    const auto it = operations.find(operation);
    if (it == operations.end()) return dm::AccessCondition(dm::AccessCondition::kEveryone, 0, 0);
    return it->second;
}

}  // namespace tessel::minidriver
