// CardService: profile editing, the copies of objects the card accepted and the free identifiers of the
// application's files, and the access conditions of a new object.
#include "scframework/card/CardService.h"

namespace scframework::card {

using datamodel::ObjectPath;

namespace {
// Keeps the cached profile in step with the card and answers questions from it. Objects are added
// as copies, with key secrets zeroed before they are dropped, because clearing a vector alone
// leaves its bytes in memory. Free identifiers are found by scanning what the profile already
// lists, so these methods need a profile with a suitable application. An allocation reserves
// nothing: until the new object or file is recorded in the profile, the next call returns the same
// number. The access conditions depend on the object's flags alone.
void wipe(std::vector<unsigned char>& v)
{
    core::secureZero(v.data(), v.size());
    v.clear();
}
}  // namespace

bool CardService::addObjectToProfile(const datamodel::DataObject* object)
{
    // A null object means there is nothing to add and counts as success, even when no profile is
    // loaded.
    if (!object) return true;
    // An object without an application path is looked up under an empty identifier; there is no
    // fallback to the first application, unlike in allocateCertificateFileId.
    datamodel::CardApplication* app =
        findApplication(object->path.adfList.empty() ? ByteVector() : object->path.adfList.front());
    if (!app) return false;
    const int kind = object->getObjectType();
    // The type code selects the list and the dynamic_cast confirms the class. If the two disagree
    // the result is false and the profile is unchanged. The application receives its own copy, so
    // the caller keeps ownership of the object passed in.
    switch (kind) {
        case datamodel::kOpaqueDataObjectType: {
            const auto* o = dynamic_cast<const datamodel::OpaqueDataObject*>(object);
            if (!o) return false;
            app->addOpaqueDataObject(std::make_unique<datamodel::OpaqueDataObject>(*o));
            return true;
        }
        case datamodel::kCertificateType:
        case datamodel::kTrustedCertificateType:
        case datamodel::kUsefulCertificateType: {
            const auto* c = dynamic_cast<const datamodel::X509CertificateObject*>(object);
            if (!c) return false;
            // The three certificate kinds share one class, so a single copy serves them all and
            // the kind only picks the receiving list.
            auto copy = std::make_unique<datamodel::X509CertificateObject>(*c);
            if (kind == datamodel::kCertificateType)
                app->addCertificate(std::move(copy));
            else if (kind == datamodel::kTrustedCertificateType)
                app->addTrustedCertificate(std::move(copy));
            else
                app->addUsefulCertificate(std::move(copy));
            return true;
        }
        case datamodel::kPublicKeyType: {
            // Class and key type must both match. An RSA object reporting another key type falls
            // through to the EC test, fails the cast there and is refused.
            if (const auto* k = dynamic_cast<const datamodel::RsaPublicKeyObject*>(object);
                k && k->getKeyType() == datamodel::kKeyTypeRsa) {
                app->addPublicKey(std::make_unique<datamodel::RsaPublicKeyObject>(*k));
                return true;
            }
            if (const auto* k = dynamic_cast<const datamodel::EcPublicKeyObject*>(object);
                k && k->getKeyType() == datamodel::kKeyTypeEc) {
                app->addPublicKey(std::make_unique<datamodel::EcPublicKeyObject>(*k));
                return true;
            }
            return false;
        }
        case datamodel::kPrivateKeyType: {
            if (const auto* k = dynamic_cast<const datamodel::RsaPrivateKeyObject*>(object);
                k && k->getKeyType() == datamodel::kKeyTypeRsa) {
                auto copy = std::make_unique<datamodel::RsaPrivateKeyObject>(*k);
                // The wipe acts on the copy, so the caller's key keeps its values. It has to come
                // before addPrivateKey, because the copy is moved away there.
                for (auto* secret :
                     {&copy->primeP, &copy->primeQ, &copy->exponentP, &copy->exponentQ, &copy->coefficient})
                    wipe(*secret);
                app->addPrivateKey(std::move(copy));
                return true;
            }
            if (const auto* k = dynamic_cast<const datamodel::EcPrivateKeyObject*>(object);
                k && k->getKeyType() == datamodel::kKeyTypeEc) {
                auto copy = std::make_unique<datamodel::EcPrivateKeyObject>(*k);
                // As with RSA, the private value is erased from the copy before the profile takes
                // it over.
                wipe(copy->value);
                app->addPrivateKey(std::move(copy));
                return true;
            }
            return false;
        }
        case datamodel::kSecretKeyType: {
            const auto* k = dynamic_cast<const datamodel::SecretKeyObject*>(object);
            if (!k) return false;
            auto copy = std::make_unique<datamodel::SecretKeyObject>(*k);
            // The profile is cached and shared across processes: the secret value stays on the card only.
            wipe(copy->value);
            app->addSecretKey(std::move(copy));
            return true;
        }
        default:
            return false;
    }
}

// Returns the first application whose identifier matches exactly, skipping null slots, or null
// when there is no profile or no match. The profile owns the result, so the pointer must not
// outlive that application.
datamodel::CardApplication* CardService::findApplication(const ByteVector& aid)
{
    if (!m_profile) return nullptr;
    for (const auto& app : m_profile->applications)
        if (app && app->aid == aid) return app.get();
    return nullptr;
}

namespace {
/// The lowest identifier of the range that `used` does not report; false (with the range's end) when none.
template <class Used>
bool firstFree(const IdRange& range, uint16_t& id, Used used)
{
    // The end of the range is exclusive, and the 32-bit counter cannot wrap to 0 after 0xFFFF.
    // Example: for a range from 0x10 to 0x13 with 0x10 and 0x11 in use, the result is 0x12.
    for (uint32_t candidate = range.first; candidate < range.last; ++candidate) {
        if (!used(static_cast<uint16_t>(candidate))) {
            id = static_cast<uint16_t>(candidate);
            return true;
        }
    }
    // The identifier is overwritten on failure too, so callers must check the return value before
    // using it.
    id = static_cast<uint16_t>(range.last);
    return false;
}
}  // namespace

// An empty path means the first application. All three certificate lists are searched, because
// they draw on one identifier range: a number held by a trusted certificate is not free for an
// ordinary one.
bool CardService::allocateCertificateFileId(const ObjectPath& path, uint16_t& id)
{
    datamodel::CardApplication* app =
        path.adfList.empty() ? getFirstApplication() : findApplication(path.adfList.front());
    if (!app) return false;
    return firstFree(getCertificateFileIdRange(), id, [app](uint16_t candidate) {
        for (const auto* list : {&app->certificates, &app->trustedCertificates, &app->usefulCertificates})
            for (const auto& c : *list)
                if (c && c->path.id == candidate) return true;
        return false;
    });
}

bool CardService::allocateDirectoryFileId(uint16_t& id)
{
    datamodel::CardApplication* app = getFirstApplication();
    if (!app) return false;
    // Only directories directly under the root are compared.
    return firstFree(getDirectoryFileIdRange(), id, [app](uint16_t candidate) {
        for (const auto& [name, dir] : app->root.dirs)
            if (dir.dirId == candidate) return true;
        return false;
    });
}

// Parent 0 stands for the root; any other value must be a directory directly under it. An unknown
// parent gives false and leaves the identifier untouched.
bool CardService::allocateFileId(uint16_t parentDirectoryId, uint16_t& id)
{
    datamodel::CardApplication* app = getFirstApplication();
    if (!app) return false;
    const datamodel::DirectoryEntry* dir = &app->root;
    if (parentDirectoryId != 0) {
        // Cleared so that a failed search is not mistaken for the root.
        dir = nullptr;
        for (const auto& [name, sub] : app->root.dirs)
            if (sub.dirId == parentDirectoryId) {
                dir = &sub;
                break;
            }
        if (!dir) return false;
    }
    // Only this directory's files are compared, so the same number may be in use in another
    // directory.
    return firstFree(getFileIdRange(), id, [dir](uint16_t candidate) {
        for (const auto& [name, file] : dir->files)
            if (file.fileId == candidate) return true;
        return false;
    });
}

datamodel::CardApplication* CardService::getFirstApplication()
{
    if (!m_profile || m_profile->applications.empty()) return nullptr;
    // The first slot may itself be null, so callers' single null test covers a missing profile, an
    // empty list and an empty slot.
    return m_profile->applications.front().get();
}

bool CardService::allocateDataObjectFileId(uint16_t& id)
{
    datamodel::CardApplication* app = getFirstApplication();
    if (!app) return false;
    // Only opaque data objects are compared; identifiers held by certificates or directory entries
    // are not looked at.
    return firstFree(getDataObjectFileIdRange(), id, [app](uint16_t candidate) {
        for (const auto& object : app->opaqueDataObjects)
            if (object && object->path.id == candidate) return true;
        return false;
    });
}

// The caller must supply room for four entries, since the array parameter is only a pointer. Their
// order is fixed: reading, modifying, destroying, copying.
void CardService::computeAccessConditions(const datamodel::DataObject& object, datamodel::AccessCondition out[4])
{
    const datamodel::AccessCondition read(object.priv ? 2 : 0, 0, 0);
    const datamodel::AccessCondition admin(6, 0, 0);
    out[0] = read;
    // A set flag grants the operation on the same terms as reading; a clear one demands the admin
    // condition. Example: a private object that is only modifiable gets first arguments 2, 2, 6,
    // 6.
    out[1] = object.modifiable ? read : admin;
    out[2] = object.destroyable ? read : admin;
    out[3] = object.copyable ? read : admin;
}

}  // namespace scframework::card
