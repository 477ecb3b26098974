// What the IAS-ECC service creates on the card: files and directories with IAS-ECC control parameters (the
// description in file FF00 rewritten after each change), key SDOs, and the key of a challenge-response credential.
#include "scframework/card/ResultCodes.h"
#include "scframework/card/ServiceGuard.h"
#include "scframework/core/IntBuffer.h"
#include "scframework/core/Logger.h"
#include "scframework/ias/IasService.h"
#include "scframework/pkcs15map/FileSystemValues.h"

namespace scframework::ias {

using card::ByteVector;
using card::guardService;
using datamodel::ObjectPath;
namespace service_code = card::service_code;
namespace card_code = card::card_code;

namespace {
/// Wipes a plain copy of a secret on every way out.
struct WipeOnExit
{
    // Held by reference, so the wipe covers whatever the vector contains when the scope ends,
    // including bytes filled in after the guard was made. Declare the vector before its guard:
    // locals are destroyed in reverse order, so the wipe then runs while the buffer still exists.
    ByteVector& bytes;
    ~WipeOnExit() { core::secureZero(bytes.data(), bytes.size()); }
};
}  // namespace

datamodel::CardApplication* IasService::currentApplication()
{
    return getFirstApplication();
}

// ---- files and directories

bool IasService::buildFileControlParameters(const datamodel::FileAccessConditions& conditions, const ObjectPath& path,
                                            uint16_t size, ByteVector& out)
{
    // The builder lives for this one call and works on the service's m_attributes, which is tied
    // to m_credentials, so the access conditions are expressed in terms of this service's
    // credentials.
    return FileControlParameters(m_attributes).buildFileControlParameters(conditions, path, size, out);
}

bool IasService::buildDirectoryControlParameters(const datamodel::DirectoryAccessConditions& conditions,
                                                 const ObjectPath& path, ByteVector& out)
{
    return FileControlParameters(m_attributes).buildDirectoryControlParameters(conditions, path, out);
}

// createDirectory and createFile call this before they change the card, so that nothing is created
// which the description could not list afterwards. The deletions reach it only through
// rewriteFileSystemDescription, after the card has deleted.
uint32_t IasService::checkDescriptionRewritable()
{
    datamodel::CardApplication* app = currentApplication();
    // Without an application there is no description to protect, and rewriteFileSystemDescription
    // stops at the same condition before it writes.
    if (!app) return service_code::kSuccess;
    ObjectPath file = app->path;
    file.id = kFileSystemDescriptionFile;
    ByteVector content;
    const uint32_t code = readFile(file, content, false, false);
    // An absent file and an empty one both hold no entries that a rewrite could lose.
    if (code == service_code::kNotFound || (code == service_code::kSuccess && content.empty()))
        return service_code::kSuccess;
    // Any other read error says nothing about what the file holds, so it is passed on and blocks
    // the rewrite.
    if (code != service_code::kSuccess) return code;
    // Only the decoder's verdict counts here. The decoded tree goes into a scratch entry and is
    // dropped, so the tree in memory, which may already carry a change still to be written, stays
    // as it is.
    datamodel::DirectoryEntry scratch;
    if (pkcs15map::decodeFileSystem(pkcs15map::Bytes(content.begin(), content.end()), scratch))
        return service_code::kSuccess;
    core::logDebug(core::g_pLogger.get(),
                   L"IASService - the card's file-system description cannot be read whole; it is not rewritten");
    return service_code::kGenericFailure;
}

// Encodes the whole tree in app->root rather than a single change, so a caller must bring the tree
// up to date before calling. The first write assumes that FF00 exists; only when it does not is
// the file created and the write repeated.
uint32_t IasService::rewriteFileSystemDescription()
{
    datamodel::CardApplication* app = currentApplication();
    if (!app) return service_code::kSuccess;
    if (const uint32_t code = checkDescriptionRewritable(); code != service_code::kSuccess) return code;
    const pkcs15map::Bytes description = pkcs15map::encodeFileSystem(app->root);
    ObjectPath file = app->path;
    file.id = kFileSystemDescriptionFile;
    const ByteVector content(description.begin(), description.end());
    uint32_t code = writeFile(file, content, 0, false, false);
    // Success leaves here too, as does every error except a missing file, the one case that
    // creating FF00 can cure.
    if (code != service_code::kNotFound) return code;
    // A card personalised without a description gets one: readable by everyone, written under the user PIN
    // like the files it lists.
    card::Iso7816Card* c = getCard();
    datamodel::FileAccessConditions conditions;
    conditions.read = datamodel::AccessCondition(0x00, 0);
    conditions.update = datamodel::AccessCondition(0x02, 0);
    conditions.deletion = datamodel::AccessCondition(0x06, 0);
    ByteVector fcp;
    // At this point code still holds kNotFound from the write, and that is what the caller gets
    // when there is no card object or the conditions cannot be expressed.
    if (!c || !buildFileControlParameters(conditions, file, static_cast<uint16_t>(content.size()), fcp)) return code;
    // CREATE FILE places the new file under the directory currently selected, so the application
    // DF has to be selected first.
    if ((code = selectFile(app->path, true)) != service_code::kSuccess) return code;
    // The write above has just met a missing FF00. What was noted as absent is dropped before the
    // card changes, so that the second write is not answered from that earlier finding.
    forgetAbsentFiles();
    if ((code = toServiceError(c->createFile(fcp))) != service_code::kSuccess) return code;
    // The creation gave the file only its size and conditions; this second write puts the
    // description into it.
    return writeFile(file, content, 0, false, false);
}

// Works from the card to memory to the description: the tree gets the entry only after the card
// has accepted the directory, so a refusal leaves the tree unchanged. The result of the final
// rewrite is returned, so an error from it can arrive when the directory already exists on the
// card and in the tree.
uint32_t IasService::createDirectory(datamodel::DirectoryEntry entry)
{
    return guardService("createDirectory", [&]() -> uint32_t {
        card::Iso7816Card* c = getCard();
        if (!c) return service_code::kGenericFailure;
        datamodel::CardApplication* app = currentApplication();
        if (!app) return service_code::kSuccess;
        if (const uint32_t code = checkDescriptionRewritable(); code != service_code::kSuccess) return code;
        uint16_t id = 0;
        if (!allocateDirectoryFileId(id)) return service_code::kMemoryFull;
        // The new directory goes directly under the application DF, which is also why its entry is
        // added to the root of the tree and to no subdirectory.
        ObjectPath target = app->path;
        target.id = id;
        ByteVector fcp;
        buildDirectoryControlParameters(entry.getContactAccessConditions(), target, fcp);
        if (const uint32_t code = selectFile(app->path, true); code != service_code::kSuccess) return code;
        forgetAbsentFiles();
        if (const uint32_t code = toServiceError(c->createDirectory(fcp)); code != service_code::kSuccess) return code;
        // entry is the caller's copy, taken by value; the allocated identifier replaces whatever
        // dirId it came with.
        entry.dirId = id;
        app->root.addDirectory(entry);
        return rewriteFileSystemDescription();
    });
}

uint32_t IasService::createFile(const ObjectPath& parent, datamodel::FileEntry entry)
{
    return guardService("createFile", [&]() -> uint32_t {
        // The fileId passed in only tells whether a file is wanted: 0 ends in success with nothing
        // created, and any other value is later replaced by the allocated identifier.
        if (entry.fileId == 0) return service_code::kSuccess;
        card::Iso7816Card* c = getCard();
        if (!c) return service_code::kGenericFailure;
        datamodel::CardApplication* app = currentApplication();
        if (!app) return service_code::kSuccess;
        if (const uint32_t code = checkDescriptionRewritable(); code != service_code::kSuccess) return code;
        uint16_t id = 0;
        if (!allocateFileId(parent.id, id)) return service_code::kMemoryFull;
        ObjectPath target = parent;
        // A parent given without a directory path is taken to lie in the current application.
        if (target.adfList.empty()) target.adfList = app->path.adfList;
        target.id = id;
        ByteVector fcp;
        // Conditions the card cannot express are not replaced by none: such a file is not created at all.
        if (!buildFileControlParameters(entry.getContactAccessConditions(), target,
                                        static_cast<uint16_t>(entry.fileMaxSize), fcp))
            return service_code::kInvalidParameter;
        // The parent's identifier names a DF of the application (0: the application DF itself).
        ObjectPath directory(target.adfList, 0);
        // The identifier becomes a two-byte path component, high byte first: parent 0xFC01 appends
        // FC 01 to the application's path, and the file is created inside that directory.
        if (parent.id != 0)
            directory.adfList.push_back(
                {static_cast<unsigned char>(parent.id >> 8), static_cast<unsigned char>(parent.id)});
        if (const uint32_t code = selectFile(directory, true); code != service_code::kSuccess) return code;
        forgetAbsentFiles();
        if (const uint32_t code = toServiceError(c->createFile(fcp)); code != service_code::kSuccess) return code;
        entry.fileId = id;
        // The entry goes into the root unless a directory directly below it has the parent's
        // identifier. One level is enough for directories made by createDirectory, which adds them
        // to the root only.
        datamodel::DirectoryEntry* into = &app->root;
        if (parent.id != 0)
            for (auto& [name, sub] : app->root.dirs)
                if (sub.dirId == parent.id) into = &sub;
        into->addFile(entry);
        return rewriteFileSystemDescription();
    });
}

namespace {
// Searches the files of a directory first and then its subdirectories, depth first, and stops at
// the first match, so one call removes at most one entry. Matching goes by identifier alone,
// whatever directory the file is in, so identifiers have to be unique across the tree.
bool removeFileEntry(datamodel::DirectoryEntry& directory, uint16_t id)
{
    for (auto it = directory.files.begin(); it != directory.files.end(); ++it)
        if (it->second.fileId == id) {
            // Erasing invalidates the iterator, so the function returns without advancing it.
            directory.files.erase(it);
            return true;
        }
    for (auto& [name, sub] : directory.dirs)
        if (removeFileEntry(sub, id)) return true;
    return false;
}
}  // namespace

// A file the card no longer has is still taken out of the cache and the tree, so memory and
// description catch up with the card. The code returned is that of the deletion: kNotFound stays
// kNotFound, and the outcome of the rewrite does not alter it.
uint32_t IasService::deleteFileFromApplication(const ObjectPath& path)
{
    return guardService("deleteFileFromApplication", [&]() -> uint32_t {
        if (path.id == 0) return service_code::kSuccess;
        card::Iso7816Card* c = getCard();
        if (!c) return service_code::kGenericFailure;
        uint32_t code = selectFile(path, false);
        // The delete command names no file and acts on the current selection. It is sent only
        // after a successful selection, since otherwise it could hit whatever was selected before.
        if (code == service_code::kSuccess) code = toServiceError(c->deleteFile());
        if (code != service_code::kSuccess && code != service_code::kNotFound) return code;
        // Cached content must not outlive the file, or a later file of the same path could be
        // answered with the old bytes. The cache hook is optional, hence the test.
        if (m_cache.remove) m_cache.remove(fileCacheKey(path));
        datamodel::CardApplication* app = currentApplication();
        if (!app) return code;
        // The description follows every deletion of a listed file, also that of the last one, so that no
        // entry of a deleted file survives on the card.
        if (removeFileEntry(app->root, path.id)) rewriteFileSystemDescription();
        return code;
    });
}

// The directory is named by the last component of adfList; path.id plays no part in finding its
// entry. Unlike the deletion of a file, this returns the result of the rewrite, so a directory
// already missing from the card ends in success when the description could be written.
uint32_t IasService::deleteDirectory(const ObjectPath& path)
{
    return guardService("deleteDirectory", [&]() -> uint32_t {
        card::Iso7816Card* c = getCard();
        // An empty list names no directory, and back() further down needs at least one component.
        if (!c || path.adfList.empty()) return service_code::kGenericFailure;
        uint32_t code = selectFile(path, true);
        if (code == service_code::kSuccess) code = toServiceError(c->deleteDirectory());
        if (code != service_code::kSuccess && code != service_code::kNotFound) return code;
        datamodel::CardApplication* app = currentApplication();
        if (!app) return code;
        const ByteVector& last = path.adfList.back();
        // Only a two-byte component is a file identifier that can match an entry: FC 01 gives
        // (0xFC << 8) | 0x01 = 0xFC01. A longer one, such as an AID, leaves the tree untouched.
        if (last.size() == 2) {
            const uint16_t id = static_cast<uint16_t>((last[0] << 8) | last[1]);
            for (auto it = app->root.dirs.begin(); it != app->root.dirs.end(); ++it)
                if (it->second.dirId == id) {
                    // The files listed under the directory go with its entry. The loop has to end
                    // here because the iterator is no longer valid.
                    app->root.dirs.erase(it);
                    break;
                }
        }
        return rewriteFileSystemDescription();
    });
}

// ---- key SDOs

uint64_t IasService::capabilitiesLastField()
{
    // Asked through the virtual getCapabilities instead of being fixed here, so a derived service
    // that reports another number changes the padding of its EC keys. This class reports 2, which
    // makes the comparisons with 2 in the EC methods below true.
    card::CardCapabilities capabilities;
    getCapabilities(capabilities);
    return capabilities.lastNumber;
}

// Each call makes a new writer around the card object of the moment, which is null when the card
// is not an IasCard. The callback lets the writer authenticate a credential through this service;
// it captures this, so a writer must not outlive the service.
KeyObjectWriter IasService::keyWriter()
{
    return KeyObjectWriter(iasCard(), m_attributes, [this](uint8_t reference, core::ProtectedBuffer* secret) {
        // A missing secret is refused before authenticate is reached.
        if (!secret) return service_code::kInvalidParameter;
        ByteVector plain;
        WipeOnExit wipe{plain};
        if (!secret->getData(plain)) return service_code::kGenericFailure;
        // The number of tries left is required by authenticate but not handed on; the writer
        // learns only the result code.
        uint8_t tries = 0;
        return authenticate(reference, core::ProtectedBuffer::create(plain.data(), plain.size()), tries);
    });
}

uint32_t IasService::putDataChunked(const Bytes& data)
{
    return keyWriter().putDataChunked(data);
}

uint32_t IasService::createRsaPublicKeySdo(const datamodel::KeyObject* key)
{
    // The dynamic_cast turns a key of another kind into null, so the writer gets either a key of
    // the right type or none. The other methods taking KeyObject pointers rely on the same
    // conversion.
    return guardService("createRsaPublicKeySdo", [&]() -> uint32_t {
        return keyWriter().createRsaPublicKeySdo(dynamic_cast<const datamodel::RsaPublicKeyObject*>(key));
    });
}

uint32_t IasService::createRsaPrivateKeySdo(const datamodel::KeyObject* key, uint8_t credentialReference,
                                            core::ProtectedBuffer* secret)
{
    return guardService("createRsaPrivateKeySdo", [&]() -> uint32_t {
        return keyWriter().createRsaPrivateKeySdo(dynamic_cast<const datamodel::RsaPrivateKeyObject*>(key),
                                                  credentialReference, secret);
    });
}

uint32_t IasService::createEcPublicKeySdo(const datamodel::KeyObject* key)
{
    // The last argument asks for the padded form of the cofactor: with a capability number of 2, a
    // cofactor of 01 is written as 00 01.
    return guardService("createEcPublicKeySdo", [&]() -> uint32_t {
        return keyWriter().createEcPublicKeySdo(dynamic_cast<const datamodel::EcPublicKeyObject*>(key),
                                                capabilitiesLastField() == 2);
    });
}

uint32_t IasService::createEcPrivateKeySdo(const datamodel::KeyObject* key, uint8_t credentialReference,
                                           core::ProtectedBuffer* secret)
{
    return guardService("createEcPrivateKeySdo", [&]() -> uint32_t {
        return keyWriter().createEcPrivateKeySdo(dynamic_cast<const datamodel::EcPrivateKeyObject*>(key),
                                                 credentialReference, secret, capabilitiesLastField() == 2);
    });
}

uint32_t IasService::prepareRsaKeyPair(const datamodel::KeyObject* privateKey, const datamodel::KeyObject* publicKey)
{
    return guardService("prepareRsaKeyPair", [&]() -> uint32_t {
        return keyWriter().prepareRsaKeyPair(dynamic_cast<const datamodel::RsaPrivateKeyObject*>(privateKey),
                                             dynamic_cast<const datamodel::RsaPublicKeyObject*>(publicKey));
    });
}

uint32_t IasService::prepareEcKeyPair(const datamodel::KeyObject* privateKey, const datamodel::KeyObject* publicKey)
{
    // The pair needs the same cofactor form as the single EC key SDOs, so the flag is derived in
    // the same way.
    return guardService("prepareEcKeyPair", [&]() -> uint32_t {
        return keyWriter().prepareEcKeyPair(dynamic_cast<const datamodel::EcPrivateKeyObject*>(privateKey),
                                            dynamic_cast<const datamodel::EcPublicKeyObject*>(publicKey),
                                            capabilitiesLastField() == 2);
    });
}

uint32_t IasService::createRsaPublicKeySdo(datamodel::RsaPublicKeyObject& key)
{
    // Forwards to the virtual pointer form, so a derived class that overrides only that one also
    // handles the calls arriving through the PKCS#15 hooks. The remaining reference forms do the
    // same.
    return createRsaPublicKeySdo(static_cast<const datamodel::KeyObject*>(&key));
}

uint32_t IasService::createEcPublicKeySdo(datamodel::EcPublicKeyObject& key)
{
    return createEcPublicKeySdo(static_cast<const datamodel::KeyObject*>(&key));
}

uint32_t IasService::createRsaPrivateKeySdo(datamodel::RsaPrivateKeyObject& key, uint8_t option,
                                            core::ProtectedBuffer* argument)
{
    // The hook's option is used as the credential reference and its argument as the secret for
    // that credential.
    return createRsaPrivateKeySdo(static_cast<const datamodel::KeyObject*>(&key), option, argument);
}

uint32_t IasService::createEcPrivateKeySdo(datamodel::EcPrivateKeyObject& key, uint8_t option,
                                           core::ProtectedBuffer* argument)
{
    return createEcPrivateKeySdo(static_cast<const datamodel::KeyObject*>(&key), option, argument);
}

uint32_t IasService::prepareRsaKeyPair(datamodel::RsaPrivateKeyObject& privateKey,
                                       datamodel::RsaPublicKeyObject& publicKey)
{
    return prepareRsaKeyPair(static_cast<const datamodel::KeyObject*>(&privateKey),
                             static_cast<const datamodel::KeyObject*>(&publicKey));
}

uint32_t IasService::prepareEcKeyPair(datamodel::EcPrivateKeyObject& privateKey,
                                      datamodel::EcPublicKeyObject& publicKey)
{
    return prepareEcKeyPair(static_cast<const datamodel::KeyObject*>(&privateKey),
                            static_cast<const datamodel::KeyObject*>(&publicKey));
}

// ---- the challenge-response key

uint32_t IasService::importTdesKey(datamodel::ChallengeResponseCredential& credential, const ByteVector& key)
{
    // Builds one SDO from two key values and sends it. A failed build gives kGenericFailure, the
    // same code that makes the caller below try the second layout.
    auto write = [&](const ByteVector& first, const ByteVector& second) {
        const std::unique_ptr<DOUPSymmetricKeyData> doup = DOUPSymmetricKeyBuilder()
                                                               .setSdoId(credential._cardCredentialID)
                                                               .setFirstKeyValue(Bytes(first.data(), first.size()))
                                                               .setSecondKeyValue(Bytes(second.data(), second.size()))
                                                               .build();
        if (!doup) return service_code::kGenericFailure;
        return putDataChunked(doup->encode());
    };
    // The first attempt gives the full 24 bytes as both values. Only kGenericFailure leads to the
    // split layout; success and every more specific error are returned at once.
    uint32_t code = write(key, key);
    if (code != service_code::kGenericFailure) return code;
    // Cards that keep the key as two halves take bytes 16-23 padded with FF, and bytes 0-15.
    ByteVector first(key.begin() + 16, key.begin() + 24);
    // For a key of bytes 00 to 17 (hex), first becomes 10 to 17 followed by eight FF, and second
    // becomes 00 to 0F, 16 bytes each. The slices need a key of 24 bytes, which
    // changeChallengeResponseKey checks before calling.
    first.insert(first.end(), 8, 0xFF);
    ByteVector second(key.begin(), key.begin() + 16);
    WipeOnExit wipeFirst{first};
    WipeOnExit wipeSecond{second};
    return write(first, second);
}

uint32_t IasService::importAesKeyPair(datamodel::ChallengeResponseCredential& credential, const ByteVector& key)
{
    // The two 32-byte reads below stay inside the key only for these lengths.
    if (key.size() != 32 && key.size() != 64) return service_code::kGenericFailure;
    // A 64-byte key is split into bytes 0-31 and 32-63. With 32 bytes the offset is 0, so both
    // halves are the same key.
    const size_t half = key.size() == 64 ? 32 : 0;
    const Bytes firstHalf(key.data(), 32);
    const Bytes secondHalf(key.data() + half, 32);
    // The halves go in swapped: bytes 32-63 as the first value and 0-31 as the second. The split
    // triple-DES layout likewise puts the end of the key first.
    const std::unique_ptr<DOUPSymmetricKeyData> doup = DOUPSymmetricKeyBuilder()
                                                           .setSdoClass(sdo_class::kAesKey)
                                                           .setSdoId(credential._cardCredentialID)
                                                           .setFirstKeyValue(secondHalf)
                                                           .setSecondKeyValue(firstHalf)
                                                           .build();
    if (!doup) return service_code::kGenericFailure;
    return putDataChunked(doup->encode());
}

uint32_t IasService::changeChallengeResponseKey(datamodel::ChallengeResponseCredential& credential,
                                                card::SecretPtr newKey)
{
    return guardService("changeChallengeResponseKey", [&]() -> uint32_t {
        if (!getCard() || !newKey) return service_code::kGenericFailure;
        ByteVector key;
        // Set up before getData fills the vector, so the plain key is wiped on every return below,
        // including a failed extraction.
        WipeOnExit wipe{key};
        if (!newKey->getData(key)) return service_code::kGenericFailure;
        // The plain copy is all that is needed from here on, so the protected one is let go before
        // the card is addressed.
        newKey.reset();
        using Credential = datamodel::ChallengeResponseCredential;
        // Checked before any selection, so a triple-DES key of the wrong length leaves the card's
        // current directory alone. The length of an AES key is checked in importAesKeyPair, after
        // the master file has been selected.
        if (credential.keyAlgoID == Credential::kAlgorithmTripleDes && key.size() != 24)
            return service_code::kGenericFailure;
        if (const uint32_t code = selectMasterFile(); code != service_code::kSuccess) return code;
        // Stays the result when the credential's algorithm is neither of the two, in which case no
        // key is written.
        uint32_t code = service_code::kGenericFailure;
        if (credential.keyAlgoID == Credential::kAlgorithmTripleDes)
            code = importTdesKey(credential, key);
        else if (credential.keyAlgoID == Credential::kAlgorithmAes)
            code = importAesKeyPair(credential, key);
        // Runs whether or not the import succeeded, so that later commands do not start from the
        // master file. The caller gets the result of the import, not of this selection.
        selectApplication(true);
        return code;
    });
}

}  // namespace scframework::ias
