// The card profile and its applications: ownership of the object lists, technical paths and mechanisms.
#include "scframework/datamodel/CardProfile.h"

#include <utility>

namespace scframework::datamodel {

namespace {

// Shared by the add methods. The pointer is moved into a local first, so the caller's pointer ends
// up empty on each way out, including a null argument or a failing `push_back`.
template <class T>
void append(std::list<std::unique_ptr<T>>& list, std::unique_ptr<T>&& object)
{
    std::unique_ptr<T> taken = std::move(object);
    if (taken) list.push_back(std::move(taken));
}

// Leaves `path` with no components; its identifier is kept.
void emptyComponents(ObjectPath& path)
{
    path.adfList.clear();
}

}  // namespace

// The other two constructors delegate here, directly or through each other, so a new application
// starts with both root conditions set to ALWAYS whichever one is used.
CardApplication::CardApplication()
{
    root.contactAccessCondition = DirectoryAccessConditions::all(AccessCondition::ALWAYS);
    root.contactlessAccessCondition = DirectoryAccessConditions::all(AccessCondition::ALWAYS);
}

CardApplication::CardApplication(std::string applicationName) : CardApplication()
{
    name = std::move(applicationName);
}

CardApplication::CardApplication(std::string applicationName, const std::vector<unsigned char>& applicationId)
    : CardApplication(std::move(applicationName))
{
    aid = applicationId;
    // `aid` and `path` are separate copies of the identifier. Assigning one later does not update
    // the other.
    path = ObjectPath({applicationId}, 0);
}

void CardApplication::addPrivateKey(std::unique_ptr<PrivateKeyObject>&& key)
{
    append(privateKeys, std::move(key));
}
void CardApplication::addPublicKey(std::unique_ptr<PublicKeyObject>&& key)
{
    append(publicKeys, std::move(key));
}
void CardApplication::addSecretKey(std::unique_ptr<SecretKeyObject>&& key)
{
    append(secretKeys, std::move(key));
}
void CardApplication::addCertificate(std::unique_ptr<CertificateObject>&& certificate)
{
    append(certificates, std::move(certificate));
}
void CardApplication::addTrustedCertificate(std::unique_ptr<CertificateObject>&& certificate)
{
    append(trustedCertificates, std::move(certificate));
}
void CardApplication::addUsefulCertificate(std::unique_ptr<CertificateObject>&& certificate)
{
    append(usefulCertificates, std::move(certificate));
}
void CardApplication::addOpaqueDataObject(std::unique_ptr<OpaqueDataObject>&& object)
{
    append(opaqueDataObjects, std::move(object));
}
void CardApplication::addLocalCredential(std::unique_ptr<Credential>&& credential)
{
    append(localCredentials, std::move(credential));
}

void CardApplication::removeOpaqueDataObject(const ObjectPath& objectPath)
{
    // Null entries are skipped because the list is public and may be filled without `append`. If
    // two objects share the path, only the earlier one goes.
    for (auto it = opaqueDataObjects.begin(); it != opaqueDataObjects.end(); ++it) {
        if (*it && (*it)->hasPath(objectPath)) {
            // Erasing destroys the object and invalidates `it`, so the loop must end here rather
            // than advance.
            opaqueDataObjects.erase(it);
            return;
        }
    }
}

void CardApplication::setTechnicalPath(const std::string& pathName, const ObjectPath& technical)
{
    // `emplace` never overwrites, so replacing a path means erasing the old entry from the public
    // map first.
    technicalPath.emplace(pathName, technical);
}

ObjectPath CardApplication::getTechnicalPath(const std::string& pathName) const
{
    auto it = technicalPath.find(pathName);
    // The result is a copy, and an unknown name looks the same as a name registered with an empty
    // path.
    return it == technicalPath.end() ? ObjectPath() : it->second;
}

void CardApplication::addCryptoMechanism(std::uint32_t mechanism, CryptoMechanism&& description)
{
    cryptoMechanisms.emplace(mechanism, std::move(description));
}

void CardApplication::mergeCryptoMechanisms(std::map<std::uint32_t, CryptoMechanism>&& mechanisms)
{
    // Present numbers win: with 1 and 2 here, merging 2 and 3 adds only 3 and keeps the old 2. The
    // binding is a reference, so the descriptions are moved out of the source map, not copied.
    for (auto& [number, mechanism] : mechanisms) cryptoMechanisms.emplace(number, std::move(mechanism));
    // Drops what is left in the source: refused entries and moved-from ones.
    mechanisms.clear();
}

CardProfile::CardProfile(std::string cardLabel) : label(std::move(cardLabel)) {}

// The members are default-initialized and then assigned, which keeps the transfer rules in the
// assignment operator alone.
CardProfile::CardProfile(CardProfile&& other) noexcept
{
    *this = std::move(other);
}

// Members are listed by hand, so a new one needs both a move and a reset here; otherwise it is
// lost in a move or lingers in the source. Being noexcept, the operator ends the program if a
// member's assignment throws.
CardProfile& CardProfile::operator=(CardProfile&& other) noexcept
{
    // Without this check a self-move would run into the clearing below and wipe the profile.
    if (this == &other) return *this;
    label = std::move(other.label);
    applications = std::move(other.applications);
    globalCredentials = std::move(other.globalCredentials);
    serialNumber = std::move(other.serialNumber);
    manufacturerID = std::move(other.manufacturerID);
    lastUpdatePath = std::move(other.lastUpdatePath);
    lastUpdate = std::move(other.lastUpdate);
    mechanismReference = std::move(other.mechanismReference);
    profileGuid = std::move(other.profileGuid);
    profileDescription = std::move(other.profileDescription);
    // A moved-from container is only "valid but unspecified": leave the source plainly empty.
    other.label.clear();
    other.applications.clear();
    other.globalCredentials.clear();
    other.serialNumber.clear();
    other.manufacturerID.clear();
    // Only the components are dropped; the source's path identifier is not reset.
    emptyComponents(other.lastUpdatePath);
    other.lastUpdate.clear();
    other.mechanismReference.clear();
    other.profileGuid.clear();
    other.profileDescription.clear();
    return *this;
}

CardProfile::ApplicationList::iterator CardProfile::addApplication(std::unique_ptr<CardApplication>&& application,
                                                                   bool atFront)
{
    std::unique_ptr<CardApplication> taken = std::move(application);
    // A null pointer inserts nothing, so callers must compare the result with `end()` before
    // dereferencing it.
    if (!taken) return applications.end();
    // List iterators survive other insertions, so the returned position stays usable until this
    // entry is erased.
    return applications.insert(atFront ? applications.begin() : applications.end(), std::move(taken));
}

bool CardProfile::addGlobalCredential(std::unique_ptr<Credential>&& credential)
{
    // Taking ownership before the checks means a refused credential is destroyed on return, and
    // the caller's pointer is empty whatever the result.
    std::unique_ptr<Credential> taken = std::move(credential);
    if (!taken) return false;
    // Only `_credentialID` counts: with ID 3 present, another credential with ID 3 is refused even
    // if its label or type differs. The scan is linear and keeps insertion order.
    for (const auto& present : globalCredentials)
        if (present && present->_credentialID == taken->_credentialID) return false;
    globalCredentials.push_back(std::move(taken));
    return true;
}

}  // namespace scframework::datamodel
