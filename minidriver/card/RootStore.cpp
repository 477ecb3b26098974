/*
 * Presents the card's certification-authority certificates to the host as one certificate store
 * and carries the host's changes to that store back to the card. Outwards, collectRootCertificates
 * picks the roots from the profile and buildRootStore packs their encodings. Inwards,
 * compareRootStores reduces two stores to added and removed certificates, and importRootStore and
 * removeRootCertificates apply these through RootStoreCard, selecting the application before each
 * change. The profile is the shared state: certificate values read once are kept in it, and later
 * look-ups compare against those values.
 */
#include "minidriver/card/RootStore.h"

#include <algorithm>

#include "platform/CertificateStore.h"
#include "platform/StatusCodes.h"
#include "scframework/datamodel/CardProfile.h"
#include "scframework/datamodel/CertificateObject.h"
#include "scframework/datamodel/KeyObject.h"
#include "scframework/datamodel/ObjectBuilders.h"
#include "scframework/framework-crypto/CertificateHelper.h"

namespace tessel::minidriver {

namespace dm = scframework::datamodel;

bool isCaCertificate(const Bytes& der)
{
    return scframework::crypto::CertificateHelper::load(der).isCa();
}

namespace {

// Only keys of the same application count, so a certificate whose key lies in another application
// is still treated as one without a key.
bool hasPrivateKey(const dm::CardApplication& application, const Bytes& id)
{
    return std::any_of(application.privateKeys.begin(), application.privateKeys.end(),
                       [&](const auto& key) { return key->id == id; });
}

}  // namespace

// Nothing is read from the card or parsed here, so the answer is quick but weaker than a collected
// list: a certificate without a key counts even if it turns out not to be a CA's, and
// buildRootStore may then still give an empty body.
bool hasRootCertificates(const dm::CardProfile* profile)
{
    if (profile == nullptr) return false;
    for (const auto& application : profile->applications)
        if (!application->trustedCertificates.empty()) return true;
    for (const auto& application : profile->applications)
        for (const auto& certificate : application->certificates) {
            const auto* x509 = dynamic_cast<const dm::X509CertificateObject*>(certificate.get());
            if (x509 != nullptr && !hasPrivateKey(*application, x509->id)) return true;
        }
    return false;
}

// The pointers returned are borrowed from the profile, which keeps ownership. Objects that are not
// X.509 certificates are passed over, and a null profile gives an empty list.
std::vector<dm::X509CertificateObject*> collectRootCertificates(dm::CardProfile* profile,
                                                                const CertificateFileReader& readFile)
{
    std::vector<dm::X509CertificateObject*> roots;
    if (profile == nullptr) return roots;
    auto consider = [&](dm::X509CertificateObject* certificate) {
        if (certificate->value.empty()) {
            // A certificate with no value and no way to read one is left out without an error, as
            // is one whose read gives nothing; the latter stays empty in the profile, so a later
            // call tries it again.
            if (!readFile) return;
            Bytes read = readFile(certificate->getPath());
            if (read.empty()) return;
            // The value is kept before the CA test, so a certificate that is no root is not read
            // again on the next call either, and callers without a reader can work from what is
            // already loaded.
            certificate->value = std::move(read);
        }
        if (isCaCertificate(certificate->value)) roots.push_back(certificate);
    };
    for (auto& application : profile->applications) {
        for (auto& certificate : application->certificates) {
            auto* x509 = dynamic_cast<dm::X509CertificateObject*>(certificate.get());
            if (x509 != nullptr && !hasPrivateKey(*application, x509->id)) consider(x509);
        }
        for (auto& certificate : application->trustedCertificates) {
            auto* x509 = dynamic_cast<dm::X509CertificateObject*>(certificate.get());
            if (x509 != nullptr) consider(x509);
        }
    }
    return roots;
}

DWORD buildRootStore(dm::CardProfile* profile, const CertificateFileReader& readFile, Bytes& out)
{
    out.clear();
    const auto roots = collectRootCertificates(profile, readFile);
    // Having no roots is a success with an empty body; no store is built around an empty list.
    if (roots.empty()) return 0;
    std::vector<scframework::platform::CertificateBytes> values;
    for (const auto* root : roots) values.push_back(root->value);
    if (!scframework::platform::saveCertificateStore(values, out)) {
        out.clear();
        return SCARD_E_UNEXPECTED;
    }
    return 0;
}

// The settings are worded as prohibitions and the policy as permissions, so both are inverted:
// (false, true) gives propagation on and management off, the same as the defaults of
// RootStorePolicy.
RootStorePolicy makeRootStorePolicy(bool turnOffPropagation, bool disableManagement)
{
    return RootStorePolicy{!turnOffPropagation, !disableManagement};
}

// Certificates are compared byte for byte and each difference is listed once: current {A, B}
// against written {B, C, C} gives removed {A} and added {C}. A certificate encoded differently
// therefore counts as one removed and one added.
DWORD compareRootStores(const Bytes& current, const Bytes& written, RootStoreChange& out)
{
    out = RootStoreChange{};
    std::vector<scframework::platform::CertificateBytes> before;
    std::vector<scframework::platform::CertificateBytes> after;
    // An empty current store means there were no roots before and skips the parser. The written
    // store has no such exemption and has to load.
    if (!current.empty() && !scframework::platform::loadCertificateStore(current, before))
        return SCARD_E_INVALID_PARAMETER;
    if (!scframework::platform::loadCertificateStore(written, after)) return SCARD_E_INVALID_PARAMETER;
    auto contains = [](const std::vector<scframework::platform::CertificateBytes>& list, const Bytes& der) {
        return std::find(list.begin(), list.end(), der) != list.end();
    };
    for (const auto& der : before)
        if (!contains(after, der) && !contains(out.removed, der)) out.removed.push_back(der);
    for (const auto& der : after)
        if (!contains(before, der) && !contains(out.added, der)) out.added.push_back(der);
    return 0;
}

namespace {

// Reading needs a rule of its own because it stays open to everyone, while updating and deleting
// share the condition passed in.
std::vector<dm::AccessConditionRule> readAlwaysChangeWith(const dm::AccessCondition& change)
{
    dm::AccessConditionRule read;
    read._operations.set(dm::AccessConditionRule::kRead);
    read._accessCondition = dm::AccessCondition::ALWAYS;
    dm::AccessConditionRule modify;
    modify._operations.set(dm::AccessConditionRule::kUpdate);
    modify._operations.set(dm::AccessConditionRule::kDelete);
    modify._accessCondition = change;
    return {read, modify};
}

}  // namespace

bool isWholeCertificate(const Bytes& der)
{
    return scframework::crypto::CertificateHelper::load(der).isWhole();
}

Bytes certificateKeyId(const Bytes& der)
{
    return scframework::crypto::CertificateHelper::load(der).getPublicKeySha1();
}

// The condition is chosen by whether an administrator reference exists: {user 1, administrator 3}
// guards the root with administrator credential 3, {user 1, administrator 0} with user credential
// 1.
std::unique_ptr<dm::X509CertificateObject> makeTrustedRootObject(const Bytes& der,
                                                                 const CertificateCredentials& credentials)
{
    const auto helper = scframework::crypto::CertificateHelper::load(der);
    // A card without an administrator's credential guards its roots with the user PIN, which the host's write
    // of msroots needed: a condition naming no credential would leave them open to anyone.
    const dm::AccessCondition change =
        credentials.administrator != 0
            ? dm::AccessCondition(dm::AccessCondition::kAdministrator, credentials.administrator)
            : dm::AccessCondition(dm::AccessCondition::kUser, credentials.user);
    return dm::X509CertificateObjectBuilder()
        .setLabel(helper.getCommonName())
        .setPrivate(false)
        .setModifiable(true)
        .setCopyable(true)
        .setDestroyable(true)
        .setAccessConditionRules(readAlwaysChangeWith(change))
        .setCategory(2)
        .setValue(der)
        // Named as other PKCS#15 readers name a certificate: by the SHA-1 of its public key.
        .setId(certificateKeyId(der))
        .setTrusted(true)
        .build();
}

// `keyId` has to be the id of the container's private key. That match is what makes hasPrivateKey
// true for the certificate and so keeps it out of the roots; with another id, a CA certificate
// stored here would be offered in msroots.
std::unique_ptr<dm::X509CertificateObject> makeContainerCertificateObject(const Bytes& der, const Bytes& keyId,
                                                                          const std::string& label,
                                                                          const CertificateCredentials& credentials)
{
    return dm::X509CertificateObjectBuilder()
        .setLabel(label)
        .setPrivate(false)
        .setModifiable(true)
        .setCopyable(true)
        .setDestroyable(true)
        .setDefaultCredentialId(credentials.user)
        .setAccessConditionRules(
            readAlwaysChangeWith(dm::AccessCondition(dm::AccessCondition::kUser, credentials.user)))
        .setValue(der)
        .setId(keyId)
        .build();
}

namespace {

// Both lists are searched, so a certificate already held for a container is found as well as a
// trusted one. Only values already loaded can match, since nothing is read here.
dm::X509CertificateObject* findByValue(dm::CardProfile* profile, const Bytes& der)
{
    if (profile == nullptr) return nullptr;
    for (auto& application : profile->applications)
        for (auto* list : {&application->trustedCertificates, &application->certificates})
            for (auto& certificate : *list) {
                auto* x509 = dynamic_cast<dm::X509CertificateObject*>(certificate.get());
                if (x509 != nullptr && x509->value == der) return x509;
            }
    return nullptr;
}

/// Removes the certificates that are the card's roots; the first failure, the others still tried.
DWORD removeFromCard(dm::CardProfile* profile, RootStoreCard& card, const std::vector<Bytes>& certificates)
{
    DWORD first = 0;
    // Only the card's roots are removed here: a container's certificate goes with its container.
    const auto roots = collectRootCertificates(profile, nullptr);
    for (const auto& der : certificates) {
        auto found = std::find_if(roots.begin(), roots.end(),
                                  [&](const dm::X509CertificateObject* root) { return root->value == der; });
        // A certificate that is not among the roots is skipped without an error, so asking for the
        // removal of one the card does not hold still answers 0.
        if (found == roots.end()) continue;
        DWORD status = card.selectApplication();
        if (status == 0) status = card.removeTrustedCertificate(**found);
        // Later failures do not replace the first one: results 0, X, 0, Y give X.
        if (first == 0) first = status;
    }
    return first;
}

}  // namespace

DWORD importRootStore(dm::CardProfile* profile, RootStoreCard& card, const RootStorePolicy& policy,
                      const CertificateCredentials& credentials, const Bytes& current, const Bytes& written)
{
    RootStoreChange change;
    // The stores are compared before the policy is consulted, so a malformed store is refused even
    // while root management is off; a well-formed one then answers 0 without any effect.
    const DWORD status = compareRootStores(current, written, change);
    if (status != 0) return status;
    if (!policy.management) return 0;
    // Removals come before additions, and their first failure is carried on as the starting
    // result, so it takes precedence over a failure to add while the additions are still
    // attempted.
    DWORD first = removeFromCard(profile, card, change.removed);
    for (const auto& der : change.added) {
        // Certificates that are not a CA's and ones the profile already holds are dropped silently
        // and do not make the write fail. The look-up runs for each certificate in turn, against
        // the profile as the earlier steps left it.
        if (!isCaCertificate(der) || findByValue(profile, der) != nullptr) continue;
        DWORD created = card.selectApplication();
        if (created == 0) created = card.createTrustedCertificate(makeTrustedRootObject(der, credentials));
        if (first == 0) first = created;
    }
    return first;
}

DWORD removeRootCertificates(dm::CardProfile* profile, RootStoreCard& card, const RootStorePolicy& policy,
                             const Bytes& current)
{
    if (!policy.management) return 0;
    std::vector<scframework::platform::CertificateBytes> certificates;
    // A store that cannot be loaded names no certificate to remove, so the deletion counts as done
    // instead of failing.
    if (!scframework::platform::loadCertificateStore(current, certificates)) return 0;
    return removeFromCard(profile, card, certificates);
}

}  // namespace tessel::minidriver
