// The PKCS#15 service's removals: an object or key taken off the card and out of the profile with its
// directory rewritten, and the erasure of the first application's objects.
#include <algorithm>
#include <cctype>
#include <iterator>
#include <optional>

#include "scframework/card/ResultCodes.h"
#include "scframework/card/ServiceGuard.h"
#include "scframework/pkcs15/Pkcs15Service.h"

// After the service header: see the note on the ASN.1 runtime's import declarations in the mapping's headers.
#include "scframework/core/Logger.h"

namespace scframework::card {

using datamodel::CardApplication;
using datamodel::ObjectPath;

namespace {

template <class List>
typename List::iterator firstWithPath(List& list, const ObjectPath& path)
{
    return std::find_if(list.begin(), list.end(), [&](const auto& object) { return object && object->path == path; });
}

template <class List>
typename List::iterator firstKey(List& list, const ObjectPath& path, int keyType)
{
    return std::find_if(list.begin(), list.end(),
                        [&](const auto& key) { return key && key->path == path && key->getKeyType() == keyType; });
}

template <class List>
bool removeFirstWithPath(List& list, const ObjectPath& path)
{
    const auto it = firstWithPath(list, path);
    if (it == list.end()) return false;
    list.erase(it);
    return true;
}

template <class List>
bool removeFirstKey(List& list, const ObjectPath& path, int keyType)
{
    const auto it = firstKey(list, path, keyType);
    if (it == list.end()) return false;
    list.erase(it);
    return true;
}

ByteVector firstComponent(const ObjectPath& path)
{
    return path.adfList.empty() ? ByteVector() : path.adfList.front();
}

/// An object taken out of its list for the length of a change, and put back where it stood unless the change
/// went through.
template <class T>
class TakenOut
{
public:
    using List = CardApplication::OwnedList<T>;
    TakenOut(List& list, typename List::iterator at) : m_list(&list), m_next(std::next(at))
    {
        m_held.splice(m_held.begin(), list, at);
    }
    TakenOut(const TakenOut&) = delete;
    TakenOut& operator=(const TakenOut&) = delete;
    ~TakenOut()
    {
        if (!m_held.empty()) m_list->splice(m_next, m_held);
    }
    /// The object taken out.
    T& object() { return *m_held.front(); }
    /// The change went through: the object is destroyed.
    void drop() { m_held.clear(); }

private:
    List* m_list;
    typename List::iterator m_next;
    List m_held;
};

/// Takes the object at `at` out of `list` unless `at` is the list's end.
template <class T>
void takeOut(std::optional<TakenOut<T>>& out, CardApplication::OwnedList<T>& list,
             typename CardApplication::OwnedList<T>::iterator at)
{
    if (at != list.end()) out.emplace(list, at);
}

CardApplication::OwnedList<datamodel::CertificateObject>* certificateList(CardApplication& application, int kind)
{
    switch (kind) {
        case datamodel::kCertificateType:
        case datamodel::kAttributeCertificateType:
            return &application.certificates;
        case datamodel::kTrustedCertificateType:
            return &application.trustedCertificates;
        case datamodel::kUsefulCertificateType:
            return &application.usefulCertificates;
        default:
            return nullptr;
    }
}

}  // namespace

uint32_t PKCS15Service::removeObjectFromCard(int kind, const ObjectPath& path)
{
    if (kind < datamodel::kOpaqueDataObjectType || kind > datamodel::kUsefulCertificateType)
        return service_code::kNotSupported;
    const ByteVector aid = firstComponent(path);
    // The card first: the model loses the object only once the card no longer has it.
    const uint32_t deleted = deleteFile(path);
    if (deleted != service_code::kSuccess) return deleted;
    bool isFirst = false;
    if (CardApplication* application = findApplication(aid, isFirst)) {
        if (kind == datamodel::kOpaqueDataObjectType)
            removeFirstWithPath(application->opaqueDataObjects, path);
        else
            removeFirstWithPath(*certificateList(*application, kind), path);
    }
    updateLastUpdate(aid);
    return service_code::kSuccess;
}

uint32_t PKCS15Service::removeKeyFromCard(int kind, int keyType, const ObjectPath& path)
{
    if (kind < 5 || kind > 7) return service_code::kNotSupported;
    const ByteVector aid = firstComponent(path);
    const uint32_t erased = deleteKeyOnCard(kind, keyType, path);
    if (erased != service_code::kSuccess) return erased;
    bool isFirst = false;
    if (CardApplication* application = findApplication(aid, isFirst)) {
        if (kind == datamodel::kPublicKeyType) {
            // The file of a public key goes with it: it would name a key that is no longer there.
            if (const auto it = firstKey(application->publicKeys, path, keyType); it != application->publicKeys.end()) {
                deletePublicKeyFile(**it);
                application->publicKeys.erase(it);
            }
        } else if (kind == datamodel::kPrivateKeyType)
            removeFirstKey(application->privateKeys, path, keyType);
        else
            removeFirstKey(application->secretKeys, path, keyType);
    }
    updateLastUpdate(aid);
    return service_code::kSuccess;
}

// A removal rewrites the directory first and takes the object off the card only then: an entry cannot be left
// naming a file or key that is gone, and a key erased on the card cannot be brought back. Either step failing
// leaves the directory, the card and the profile as they were.
uint32_t PKCS15Service::removeObject(int kind, ObjectPath path)
{
    return guardService("removeObject", [&]() -> uint32_t {
        if (kind < datamodel::kOpaqueDataObjectType || kind > datamodel::kUsefulCertificateType)
            return service_code::kNotSupported;
        const ByteVector aid = firstComponent(path);
        bool isFirst = false;
        CardApplication* application = findApplication(aid, isFirst);
        std::optional<TakenOut<datamodel::OpaqueDataObject>> data;
        std::optional<TakenOut<datamodel::CertificateObject>> certificate;
        if (application && kind == datamodel::kOpaqueDataObjectType) {
            takeOut(data, application->opaqueDataObjects, firstWithPath(application->opaqueDataObjects, path));
        } else if (application) {
            auto& list = *certificateList(*application, kind);
            takeOut(certificate, list, firstWithPath(list, path));
        }
        // Undone on every failure below: the directory written back before the taken-out objects return.
        FileChange change(*this);
        if (const uint32_t code = rewriteDirectoryFile(kind, aid, change); code != service_code::kSuccess) return code;
        if (const uint32_t code = deleteFile(path); code != service_code::kSuccess) return code;
        change.commit();
        if (data) data->drop();
        if (certificate) certificate->drop();
        updateLastUpdate(aid);
        return service_code::kSuccess;
    });
}

uint32_t PKCS15Service::removeKeyObject(int kind, int keyType, ObjectPath path)
{
    return guardService("removeKeyObject", [&]() -> uint32_t {
        if (kind < datamodel::kPublicKeyType || kind > datamodel::kSecretKeyType) return service_code::kNotSupported;
        const ByteVector aid = firstComponent(path);
        bool isFirst = false;
        CardApplication* application = findApplication(aid, isFirst);
        std::optional<TakenOut<datamodel::PublicKeyObject>> publicKey;
        std::optional<TakenOut<datamodel::PrivateKeyObject>> privateKey;
        std::optional<TakenOut<datamodel::SecretKeyObject>> secretKey;
        if (application && kind == datamodel::kPublicKeyType)
            takeOut(publicKey, application->publicKeys, firstKey(application->publicKeys, path, keyType));
        else if (application && kind == datamodel::kPrivateKeyType)
            takeOut(privateKey, application->privateKeys, firstKey(application->privateKeys, path, keyType));
        else if (application)
            takeOut(secretKey, application->secretKeys, firstKey(application->secretKeys, path, keyType));
        // Undone on every failure below: the directory written back before the taken-out keys return.
        FileChange change(*this);
        if (const uint32_t code = rewriteDirectoryFile(kind, aid, change); code != service_code::kSuccess) return code;
        if (const uint32_t code = deleteKeyOnCard(kind, keyType, path); code != service_code::kSuccess) return code;
        change.commit();
        // The key is gone: a file left behind by a failed deletion names nothing and gives way to the next key.
        if (publicKey) deletePublicKeyFile(publicKey->object());
        if (publicKey) publicKey->drop();
        if (privateKey) privateKey->drop();
        if (secretKey) secretKey->drop();
        updateLastUpdate(aid);
        return service_code::kSuccess;
    });
}

namespace {

/// True for a container name as the minidriver makes one for a new key, a GUID in braces, which both objects of
/// the pair take as their label.
bool isContainerGuid(const std::string& label)
{
    if (label.size() != 38 || label.front() != '{' || label.back() != '}') return false;
    for (std::size_t i = 1; i + 1 < label.size(); ++i) {
        const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
        if (dash ? label[i] != '-' : !std::isxdigit(static_cast<unsigned char>(label[i]))) return false;
    }
    return true;
}

}  // namespace

// A key pair this system makes is listed public key first (generation, import), and a container's deletion takes the
// private key first: a change cut between the two directory writes (the process killed, the card taken out) leaves
// a public key entry that belongs to no private key. Such a key is recognised by what this system gives it: a
// container's name as its label, a key reference (its own, or that of its "4Cxx" file) of the service's range, and
// no private key of the application on that reference or with its id. The card's own objects are never of this
// kind; a public key of the card's that happened to look so would have a private key or none of our names.
uint32_t PKCS15Service::removeHalfMadeKeys()
{
    return guardService("removeHalfMadeKeys", [&]() -> uint32_t {
        CardApplication* application = getApplication();
        if (!application || !m_card) return service_code::kSuccess;
        const IdRange range = getKeyReferenceRange();
        struct HalfMade
        {
            ObjectPath path;
            int keyType;
            uint8_t reference;
        };
        std::vector<HalfMade> found;
        for (const auto& key : application->publicKeys) {
            if (!key || !isContainerGuid(key->label)) continue;
            const uint16_t id = key->path.id;
            if ((id & 0xFF00) != 0 && (id & 0xFF00) != 0x4C00) continue;
            const auto reference = static_cast<uint8_t>(id & 0xFF);
            if (reference < range.first || reference > range.last) continue;
            const bool partnered = std::any_of(
                application->privateKeys.begin(), application->privateKeys.end(), [&](const auto& privateKey) {
                    // The card addresses a key by the low five bits of its reference.
                    return privateKey &&
                           (privateKey->id == key->id || (privateKey->path.id & 0x1F) == (reference & 0x1F));
                });
            if (!partnered) found.push_back({key->path, key->getKeyType(), reference});
        }
        for (const HalfMade& half : found) {
            core::logDebug(core::g_pLogger.get(),
                           L"PKCS15Service::removeHalfMadeKeys - public key %04X without its private key removed",
                           static_cast<unsigned>(half.path.id));
            if (const uint32_t code = removeKeyObject(datamodel::kPublicKeyType, half.keyType, half.path);
                code != service_code::kSuccess)
                return code;
            // The private half a generation made before it was cut short goes too (nothing lists it).
            m_card->eraseAsymmetricKey(half.reference, half.keyType, true, true);
        }
        return service_code::kSuccess;
    });
}

namespace {

bool equalsIgnoringCase(const std::string& a, const char* b)
{
    const std::string other(b);
    return a.size() == other.size() && std::equal(a.begin(), a.end(), other.begin(), [](char x, char y) {
               return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
           });
}

/// The minidriver's own objects survive an erasure: its card identifier and its cache file.
bool keptByErasure(const datamodel::OpaqueDataObject& object)
{
    return equalsIgnoringCase(object.application, "MINIDRIVER") &&
           (equalsIgnoringCase(object.label, "CARDID") || equalsIgnoringCase(object.label, "CARDCF"));
}

/// Keeps the first failure; a missing object counts as erased.
void noteFailure(uint32_t& first, uint32_t code)
{
    if (first == service_code::kSuccess && code != service_code::kSuccess && code != service_code::kNotFound)
        first = code;
}

}  // namespace

uint32_t PKCS15Service::eraseApplicationObjects()
{
    return guardService("eraseApplicationObjects", [&]() -> uint32_t {
        CardApplication* first = getFirstApplication();
        if (!first) return service_code::kSuccess;
        uint32_t failure = service_code::kSuccess;
        for (const auto& key : first->privateKeys)
            noteFailure(failure, deleteKeyOnCard(key->getObjectType(), key->getKeyType(), key->path));
        for (const auto& key : first->publicKeys) {
            noteFailure(failure, deleteKeyOnCard(key->getObjectType(), key->getKeyType(), key->path));
            if (key->valueInFile) noteFailure(failure, deleteFile(key->path));
        }
        for (const auto* list : {&first->certificates, &first->usefulCertificates, &first->trustedCertificates})
            for (const auto& certificate : *list) noteFailure(failure, deleteFile(certificate->path));
        for (const auto& object : first->opaqueDataObjects)
            if (!keptByErasure(*object)) noteFailure(failure, deleteFile(object->path));
        return failure;
    });
}

uint32_t PKCS15Service::eraseKeysAndFiles()
{
    return guardService("eraseKeysAndFiles", [&]() -> uint32_t {
        uint32_t failure = service_code::kSuccess;
        const IdRange keys = getKeyReferenceRange();
        for (const auto& [kind, keyType] : {std::pair{6, 1}, std::pair{5, 1}, std::pair{6, 2}, std::pair{5, 2}})
            for (uint32_t r = keys.first; r <= keys.last && r <= 0xFFFF; ++r)
                noteFailure(failure, CardService::deleteKeyOnCard(kind, keyType, ObjectPath(static_cast<uint16_t>(r))));
        for (const IdRange range : {getCertificateFileIdRange(), getDataObjectFileIdRange()})
            for (uint32_t id = range.first; id < range.last && id <= 0xFFFF; ++id)
                noteFailure(failure, deleteFile(ObjectPath(static_cast<uint16_t>(id))));
        return failure;
    });
}

uint32_t PKCS15Service::eraseCardObjects()
{
    uint32_t failure = eraseApplicationObjects();
    noteFailure(failure, eraseKeysAndFiles());
    return failure;
}

uint32_t PKCS15Service::resetCard()
{
    return guardService("resetCard", [&]() -> uint32_t {
        if (const uint32_t code = eraseCardObjects(); code != service_code::kSuccess) return code;
        if (CardApplication* application = getFirstApplication()) {
            application->certificates.clear();
            application->publicKeys.clear();
            application->privateKeys.clear();
            application->secretKeys.clear();
            application->opaqueDataObjects.remove_if([](const auto& object) { return !keptByErasure(*object); });
        }
        return rewriteDirectories();
    });
}

uint32_t PKCS15Service::rewriteDirectories()
{
    uint32_t first = service_code::kSuccess;
    for (int kind : {0, 5, 6, 1, 3}) {
        const uint32_t code = rewriteDirectoryFile(kind, {});
        if (first == service_code::kSuccess) first = code;
    }
    return first;
}

}  // namespace scframework::card
