// The card service of a card described by PKCS#15 structures: its profile is read from EF.DIR, EF.OD,
// CIAInfo and the directory files (or taken built in), and every change of an object list is followed by
// the rewriting of that kind's directory file. Derived services (IAS-ECC) refine the virtual operations.
#pragma once

#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "scframework/card/CardService.h"

namespace scframework::card {

class PKCS15Service : public CardService
{
public:
    PKCS15Service(iso7816::ApduStack* lower, const iso7816::Aid& mainAid, const iso7816::Aid& secondAid, int profileId);
    ~PKCS15Service() override = default;

    uint32_t getSerialNumber(ByteVector& out, int& kind, int origin) override;
    uint32_t getManufacturer(std::string& out) override;
    uint32_t getCardName(std::string& out) override;
    uint32_t getLastUpdate(ByteVector& out, bool noCacheRead) override;
    uint32_t updateLastUpdate(ByteVector aid) override;
    uint32_t setCardLabel(std::string label) override;
    uint32_t selectApplication(bool bypassSm) override;
    uint32_t selectSecondaryApplication(bool bypassSm) override;
    uint32_t selectAid(ByteVector aid, bool bypassSm) override;
    uint32_t selectAidOrReselect(ByteVector aid, bool bypassSm) override;
    uint32_t selectMasterFile() override;
    uint32_t selectFileWithSize(const datamodel::ObjectPath& path, size_t& size) override;
    uint32_t selectFile(const datamodel::ObjectPath& path, bool directoryOnly) override;
    void noteReadFault(const datamodel::ObjectPath& path) override;
    uint32_t readFile(const datamodel::ObjectPath& path, ByteVector& out, bool bypassCacheRead,
                      bool noCacheWrite) override;

    /// Installs the built-in profile of the card-profile id, else the one read from the card.
    uint32_t loadCardProfile() override;
    std::unique_ptr<datamodel::CardProfile> builtinProfile() override;
    /// Replaces the service's profile and its credential and mechanism maps.
    virtual void setCardProfile(std::unique_ptr<datamodel::CardProfile> profile);
    /// Reads a file and unwraps the value it stores.
    virtual uint32_t readFileValue(const datamodel::ObjectPath& path, ByteVector& out, bool bypassCacheRead);
    /// Writes a whole file from offset 0 and keeps the session cache in step with it. A maximum size of 0
    /// or kUnknownLength means none.
    virtual uint32_t writeFile(const datamodel::ObjectPath& path, const ByteVector& content, size_t maximumSize,
                               bool keepCacheUntouched, bool relativeToCurrentDirectory);
    /// Writes the bytes wrapped as a stored value.
    virtual uint32_t writeFileValue(const datamodel::ObjectPath& path, const ByteVector& value);
    /// Deletes a file (a file that is not there counts as deleted) and drops its cache entry.
    virtual uint32_t deleteFile(const datamodel::ObjectPath& path);
    /// Removes a data object or certificate from the card, then from the profile, then rewrites the
    /// directory of its kind.
    virtual uint32_t removeObject(int kind, datamodel::ObjectPath path);
    /// Removes a key from the card, then from the profile, then rewrites the directory of its kind.
    virtual uint32_t removeKeyObject(int kind, int keyType, datamodel::ObjectPath path);
    /// Removes what a key change cut short left of a key pair this system made: a public key that belongs to no
    /// private key (its entry, its file and both halves on the card). The card's own keys are never touched.
    uint32_t removeHalfMadeKeys();
    /// Writes an object's value into its file, then rewrites the directory of its kind.
    virtual uint32_t updateObjectValue(datamodel::DataObject* object, bool write);
    /// Raises the container and file freshness counters of the minidriver cache file "cardcf" on the card.
    virtual uint32_t updateCardCacheFile();
    /// Re-encodes the changed credential's entry of the authentication-object directory on the card.
    uint32_t updateAuthObjectDirectory(datamodel::Credential& credential, int mode) override;
    /// Writes into the file currently selected and keeps its cache entry in step.
    virtual uint32_t updateFileAndCache(const datamodel::ObjectPath& path, const ByteVector& content);
    /// Erases the card's objects and empties the first application's lists, keeping the minidriver's
    /// identity and cache-file objects; then rewrites the directories.
    virtual uint32_t resetCard();
    /// eraseApplicationObjects, then eraseKeysAndFiles; the first failure of the card is reported.
    virtual uint32_t eraseCardObjects();
    /// Deletes the first application's keys, certificates and data objects on the card (not in the profile).
    virtual uint32_t eraseApplicationObjects();
    /// Removes every key and file that the service's identifier ranges allow.
    virtual uint32_t eraseKeysAndFiles();
    /// Rewrites the directories of data objects, public and private keys, certificates and trusted
    /// certificates of the first application; the first failure is reported, the others still run.
    virtual uint32_t rewriteDirectories();

    /// The application whose path starts with the identifier (the first one for an empty identifier or
    /// when none matches); `isFirst` tells whether it is the profile's first application.
    datamodel::CardApplication* findApplication(const ByteVector& aid, bool& isFirst);
    using CardService::findApplication;

    /// Rewrites the directory file of an object kind from the application's lists, all or nothing: a write the
    /// card refuses part way is undone, the file's old content and size written back. Entries of the file that
    /// this system cannot read are kept as they were, and entries of objects that did not change keep their
    /// bytes; a file that would not change is not written.
    virtual uint32_t rewriteDirectoryFile(int kind, const ByteVector& aid);
    /// The directory file of a kind built from the application's lists alone.
    virtual bool buildDirectoryFile(int kind, ByteVector& out, const ByteVector& aid);
    /// The same, merged with the file's content on the card: its entries that the system cannot read stay at
    /// their place, an entry whose object is unchanged keeps its bytes, and what follows the last entry that
    /// can be split off stays at the end.
    bool buildDirectoryFile(int kind, ByteVector& out, const ByteVector& aid, const ByteVector& onCard);
    /// Writes the content into the kind's directory file, all or nothing.
    virtual uint32_t writeDirectoryFile(const ByteVector& content, int kind, const ByteVector& aid);

    // ---- objects, keys, files and directories created on the card
    /// Creates an object on the card and in the profile, then rewrites the directory of its kind; when that
    /// rewrite fails the object is taken off the card again. The option byte and the argument (a secret that
    /// stays with the caller) reach the private-key hooks unchanged.
    virtual uint32_t createObject(datamodel::DataObject* object, uint8_t option, core::ProtectedBuffer* argument);
    /// Generates a key pair on the card, completes both objects from the public part read back and rewrites
    /// the key directories; a failed step removes both keys from the card again.
    virtual uint32_t generateKeyPair(datamodel::PrivateKeyObject* privateKey, datamodel::PublicKeyObject* publicKey,
                                     uint8_t credentialReference, SecretPtr secret);
    /// Creates a secret key on the card, then rewrites the secret-key directory (removing the key when that fails).
    virtual uint32_t createSecretKey(datamodel::SecretKeyObject* key);
    /// Gives the file a new size on the card.
    virtual uint32_t resizeFile(uint16_t fileId, size_t newSize);
    /// Creates a directory in the current application; the model gains it once the card made it.
    virtual uint32_t createDirectory(datamodel::DirectoryEntry entry);
    /// Creates a file in the parent directory; the model gains it once the card made it.
    virtual uint32_t createFile(const datamodel::ObjectPath& parent, datamodel::FileEntry entry);
    /// Creates the file of a path (CREATE FILE in the path's directory) with four access conditions.
    virtual uint32_t createFileWithId(const datamodel::ObjectPath& path, uint16_t size,
                                      const datamodel::AccessCondition conditions[4]);
    /// Deletes a file, then drops it from the application's file-system description.
    virtual uint32_t deleteFileFromApplication(const datamodel::ObjectPath& path);
    /// Deletes a directory; the model loses it only when the card no longer has it.
    virtual uint32_t deleteDirectory(const datamodel::ObjectPath& path);
    /// Creates the object's file and writes the data into it; a failed write deletes the file again.
    virtual uint32_t writeObjectData(datamodel::DataObject& object, ByteVector data);
    /// Control parameters of CREATE FILE for a file; none here (the card's own service knows its format).
    virtual bool buildFileControlParameters(const datamodel::FileAccessConditions& conditions,
                                            const datamodel::ObjectPath& path, uint16_t size, ByteVector& out);
    /// Control parameters of CREATE FILE for a directory; none here.
    virtual bool buildDirectoryControlParameters(const datamodel::DirectoryAccessConditions& conditions,
                                                 const datamodel::ObjectPath& path, ByteVector& out);
    /// The first writable application of the profile, else the first one; null without a profile.
    virtual datamodel::CardApplication* getApplication();
    virtual bool getApplicationIdentifier(ByteVector& out);
    virtual bool getApplicationPath(datamodel::ObjectPath& out);
    /// Restores the profile from its binary archive; a malformed archive throws and changes nothing.
    virtual void loadCardProfileFromCache(const ByteVector& bytes);

    // ---- security data objects of the card's own key format; the derived card services write them
    virtual uint32_t createRsaPublicKeySdo(datamodel::RsaPublicKeyObject& key);
    virtual uint32_t createEcPublicKeySdo(datamodel::EcPublicKeyObject& key);
    virtual uint32_t createRsaPrivateKeySdo(datamodel::RsaPrivateKeyObject& key, uint8_t option,
                                            core::ProtectedBuffer* argument);
    virtual uint32_t createEcPrivateKeySdo(datamodel::EcPrivateKeyObject& key, uint8_t option,
                                           core::ProtectedBuffer* argument);
    virtual uint32_t prepareRsaKeyPair(datamodel::RsaPrivateKeyObject& privateKey,
                                       datamodel::RsaPublicKeyObject& publicKey);
    virtual uint32_t prepareEcKeyPair(datamodel::EcPrivateKeyObject& privateKey,
                                      datamodel::EcPublicKeyObject& publicKey);
    virtual uint32_t createSecretKeySdo(datamodel::SecretKeyObject& key);
    virtual uint32_t writeSecretKeyValue(datamodel::SecretKeyObject& key);

protected:
    /// While a profile is read nothing else talks to the card: for the lifetime of the scope the service
    /// knows the directory last selected (a directory already current is not selected again, a file beside
    /// it is selected without walking to it) and remembers what each file read gave, its content or its
    /// absence, so that a file is selected and read at most once. Scopes nest; what was learnt is forgotten
    /// (and zeroed) when the outermost one ends, and a write forgets it at once.
    class ProfileLoadScope
    {
    public:
        explicit ProfileLoadScope(PKCS15Service& service);
        ~ProfileLoadScope();
        ProfileLoadScope(const ProfileLoadScope&) = delete;
        ProfileLoadScope& operator=(const ProfileLoadScope&) = delete;

    private:
        PKCS15Service& m_service;
    };

    /// Drops the shared cache's list of files that profile loads found missing on the card; called before
    /// anything is created on it.
    void forgetAbsentFiles();

    /// The files one change of the card rewrites, each with what it held before. A change that fails part way
    /// writes them back, the last one first, with their old size, so that the card is left as the change found
    /// it; what is kept is zeroed when the change ends.
    class FileChange
    {
    public:
        explicit FileChange(PKCS15Service& service) : m_service(service) {}
        /// A change neither committed nor undone is undone: a step that fails, returns early or throws leaves the
        /// files as they were.
        ~FileChange();
        FileChange(const FileChange&) = delete;
        FileChange& operator=(const FileChange&) = delete;

        /// Keeps the file's content (`onCard` when the caller read it from the card just now, else read here),
        /// then writes `content` over it; with `keepSize` a shorter content is padded with zero bytes to the
        /// file's size. Nothing is written when the old content cannot be read, unless `unreadableToo` (a file
        /// that may be written but not read, which then cannot be written back).
        uint32_t write(const datamodel::ObjectPath& path, const ByteVector& content, bool relative, bool keepSize,
                       const ByteVector* onCard = nullptr, bool unreadableToo = false);
        /// Writes back what each file held, the last one written first; nothing is left to undo after it.
        void undo();
        /// The change stands: nothing is written back, now or when the object goes.
        void commit();

    private:
        struct Kept
        {
            datamodel::ObjectPath path;
            bool relative = false;
            ByteVector content;
        };
        PKCS15Service& m_service;
        std::vector<Kept> m_kept;
    };

    /// rewriteDirectoryFile within a larger change: what it writes is kept in `change`, which the caller undoes
    /// when a later step fails.
    uint32_t rewriteDirectoryFile(int kind, const ByteVector& aid, FileChange& change);
    /// The path of a kind's directory file in the application, and whether the write goes relative to the
    /// application currently selected (an application that is not the profile's first one).
    bool directoryFilePath(int kind, const ByteVector& aid, datamodel::ObjectPath& path, bool& relative);
    /// writeFile with the choice of keeping a file's size when the content is shorter. With `onCard`, the file's
    /// content as just read from the card, a directory file is written by writeDirectoryInOrder.
    uint32_t writeWholeFile(const datamodel::ObjectPath& path, const ByteVector& content, size_t maximumSize,
                            bool keepCacheUntouched, bool relativeToCurrentDirectory, bool keepSize,
                            const ByteVector* onCard = nullptr);
    /// Writes a directory file's new entries over what the card holds (the file selected, `onCard` all its bytes)
    /// so that a write cut at any command leaves a directory every reader reads whole and this system reads with
    /// every entry; `written` receives the file's bytes as written. A card result code.
    uint32_t writeDirectoryInOrder(uint16_t fileId, const ByteVector& content, const ByteVector& onCard,
                                   ByteVector& written);

    /// The card part of createObject, generateKeyPair and createSecretKey: the card and the profile change,
    /// the directory files are not rewritten.
    uint32_t createObjectOnCard(datamodel::DataObject& object, uint8_t option, core::ProtectedBuffer* argument);
    uint32_t generateKeyPairOnCard(datamodel::PrivateKeyObject& privateKey, datamodel::PublicKeyObject& publicKey);
    uint32_t createSecretKeyOnCard(datamodel::SecretKeyObject& key);
    /// The steps of createObjectOnCard for a key: its reference (the key's own, one registered for it, or the
    /// first free one) in the application's folder, then the key sent to the card. `sent` tells whether the card
    /// was asked: it is not when the key's material is incomplete (kInvalidParameter) or its kind and type are
    /// none the card takes (kNotImplemented).
    uint32_t assignKeyReference(datamodel::KeyObject& key, datamodel::ObjectPath& working);
    uint32_t writeKeyOnCard(datamodel::KeyObject& key, int kind, uint8_t option, core::ProtectedBuffer* argument,
                            datamodel::ObjectPath& working, bool& sent);
    /// The steps of generateKeyPairOnCard: the pair made on the card and its public part read back as a
    /// SubjectPublicKeyInfo (a failed generation erases both halves), then both objects completed and added to
    /// the profile.
    uint32_t generateEcKeyPairOnCard(datamodel::PrivateKeyObject& privateKey, datamodel::PublicKeyObject& publicKey,
                                     uint8_t reference, ByteVector& spki);
    uint32_t generateRsaKeyPairOnCard(datamodel::PrivateKeyObject& privateKey, datamodel::PublicKeyObject& publicKey,
                                      uint8_t reference, ByteVector& spki);
    uint32_t addGeneratedKeyPair(datamodel::PrivateKeyObject& privateKey, datamodel::PublicKeyObject& publicKey,
                                 uint8_t reference, const ByteVector& spki);
    /// The card and model part of removeObject and removeKeyObject, without the directory rewrite.
    uint32_t removeObjectFromCard(int kind, const datamodel::ObjectPath& path);
    uint32_t removeKeyFromCard(int kind, int keyType, const datamodel::ObjectPath& path);
    /// Puts an EC public key this system made into a file of its own, "4Cxx" for the key reference xx in the
    /// key's folder, as its SubjectPublicKeyInfo, and names that file in the key's path: a bare point carries no
    /// curve, and readers take both from the file. Nothing changes when the file cannot be written.
    uint32_t writePublicKeyFile(datamodel::EcPublicKeyObject& key, const ByteVector& subjectPublicKeyInfo);
    /// Deletes the file a public key's value lies in; nothing for a key kept otherwise.
    void deletePublicKeyFile(const datamodel::KeyObject& key);

private:
    struct LoadedFile
    {
        uint32_t code = 0;
        ByteVector content;
    };
    /// Forgets the directory and the files read within the profile-load scope.
    void forgetLoadedFiles();
    /// The key under which a read of the path is remembered; empty when the file's directory is not known.
    std::string loadedFileKey(const datamodel::ObjectPath& path) const;

    // Within a profile-load scope (ProfileLoadScope) the directory last selected is known; outside it is not
    // trusted, since other users of the card may have moved it.
    int m_loadDepth = 0;
    // Files (named from a directory) that the card or the shared cache's list says are missing; the card's
    // own answers of this load are added to the shared list when the outermost scope ends.
    std::set<std::string> m_absentFiles;
    bool m_absentFilesLearnt = false;
    bool m_directoryKnown = false;
    std::map<std::string, LoadedFile> m_loadedFiles;
    std::list<ByteVector> m_currentDirectory;
};

/// The name of the directory file that receives objects of a kind; null for kinds without one.
const char* directoryFileName(int kind);

}  // namespace scframework::card
