// The card profile: a whole card's applications with their objects, mechanisms and file trees.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "scframework/datamodel/AccessCondition.h"
#include "scframework/datamodel/CertificateObject.h"
#include "scframework/datamodel/Credential.h"
#include "scframework/datamodel/DataObject.h"
#include "scframework/datamodel/FileTree.h"
#include "scframework/datamodel/KeyObject.h"

namespace scframework::datamodel {

/// A mechanism the card supports, with its key-size range in bits and its capability codes.
struct CryptoMechanism
{
    CryptoMechanism() = default;
    CryptoMechanism(std::uint32_t minimumKeySize, std::uint32_t maximumKeySize, std::set<int>&& capabilities)
        : minKeySize(minimumKeySize), maxKeySize(maximumKeySize), mechanismCapabilities(std::move(capabilities))
    {
    }

    bool operator==(const CryptoMechanism& other) const = default;

    std::uint32_t minKeySize = 0;
    std::uint32_t maxKeySize = 0;
    std::set<int> mechanismCapabilities;
};

/// One application of the card. Owns every object in its lists and its whole file tree.
class CardApplication
{
public:
    template <class T>
    using OwnedList = std::list<std::unique_ptr<T>>;

    static constexpr int kDefaultCredObjectCreationPolicy = 1;

    /// Empty name: the state the archive loader fills.
    CardApplication();
    explicit CardApplication(std::string applicationName);
    /// `path` becomes the single component `applicationId` with identifier 0.
    CardApplication(std::string applicationName, const std::vector<unsigned char>& applicationId);
    CardApplication(const CardApplication&) = delete;
    CardApplication& operator=(const CardApplication&) = delete;

    std::vector<unsigned char> getAid() const { return aid; }
    ObjectPath getPath() const { return path; }

    // Each appends the moved-in object (the caller's pointer is empty afterwards); a null pointer is ignored.
    void addPrivateKey(std::unique_ptr<PrivateKeyObject>&& key);
    void addPublicKey(std::unique_ptr<PublicKeyObject>&& key);
    void addSecretKey(std::unique_ptr<SecretKeyObject>&& key);
    void addCertificate(std::unique_ptr<CertificateObject>&& certificate);
    void addTrustedCertificate(std::unique_ptr<CertificateObject>&& certificate);
    void addUsefulCertificate(std::unique_ptr<CertificateObject>&& certificate);
    void addOpaqueDataObject(std::unique_ptr<OpaqueDataObject>&& object);
    void addLocalCredential(std::unique_ptr<Credential>&& credential);

    void clearCertificates() { certificates.clear(); }
    void clearPublicKeys() { publicKeys.clear(); }
    void clearPrivateKeys() { privateKeys.clear(); }
    void clearSecretKeys() { secretKeys.clear(); }
    /// Destroys and removes the first data object whose path equals `objectPath`.
    void removeOpaqueDataObject(const ObjectPath& objectPath);

    /// Adds the path under `name` unless the name is present (then the existing entry stays).
    void setTechnicalPath(const std::string& name, const ObjectPath& technical);
    /// The path registered for `name`, or an empty path.
    ObjectPath getTechnicalPath(const std::string& name) const;

    /// Adds the mechanism unless its number is present.
    void addCryptoMechanism(std::uint32_t mechanism, CryptoMechanism&& description);
    /// Adds every entry whose number is not present; `mechanisms` is empty afterwards.
    void mergeCryptoMechanisms(std::map<std::uint32_t, CryptoMechanism>&& mechanisms);

    std::string name;
    std::vector<unsigned char> aid;
    OwnedList<Credential> localCredentials;
    OwnedList<PrivateKeyObject> privateKeys;
    OwnedList<PublicKeyObject> publicKeys;
    OwnedList<SecretKeyObject> secretKeys;
    OwnedList<CertificateObject> certificates;
    OwnedList<CertificateObject> trustedCertificates;
    /// Not archived: a restored application has none.
    OwnedList<CertificateObject> usefulCertificates;
    OwnedList<OpaqueDataObject> opaqueDataObjects;
    std::map<std::uint32_t, CryptoMechanism> cryptoMechanisms;
    std::map<std::string, ObjectPath> technicalPath;
    ObjectPath path;
    /// The application's file tree; open to everyone until the card's own conditions are known.
    DirectoryEntry root;
    int credObjectCreationPolicy = kDefaultCredObjectCreationPolicy;
    bool readOnly = false;
};

/// The data model's picture of a whole card.
class CardProfile
{
public:
    using ApplicationList = std::list<std::unique_ptr<CardApplication>>;

    CardProfile() = default;
    explicit CardProfile(std::string cardLabel);
    /// Takes over every member; the source is left with empty lists, strings, vectors and maps.
    CardProfile(CardProfile&& other) noexcept;
    CardProfile& operator=(CardProfile&& other) noexcept;
    CardProfile(const CardProfile&) = delete;
    CardProfile& operator=(const CardProfile&) = delete;

    /// Inserts at the front or at the end; returns the new entry's position (end() for a null pointer).
    ApplicationList::iterator addApplication(std::unique_ptr<CardApplication>&& application, bool atFront);
    /// False (and the credential is destroyed) when a global credential with the same `_credentialID`
    /// is present or the pointer is null; else appends it.
    bool addGlobalCredential(std::unique_ptr<Credential>&& credential);

    void setSerialNumber(const std::vector<unsigned char>& serial) { serialNumber = serial; }
    std::vector<unsigned char> getSerialNumber() const { return serialNumber; }
    std::string getManufacturerID() const { return manufacturerID; }
    void setManufacturerID(const std::string& manufacturer) { manufacturerID = manufacturer; }
    std::vector<unsigned char> getLastUpdate() const { return lastUpdate; }
    void setLastUpdate(const std::vector<unsigned char>& update) { lastUpdate = update; }
    std::map<std::uint32_t, std::uint32_t> getMechanismReference() const { return mechanismReference; }
    void setMechanismReference(const std::map<std::uint32_t, std::uint32_t>& references)
    {
        mechanismReference = references;
    }
    std::string getProfileGuid() const { return profileGuid; }

    std::string label;
    ApplicationList applications;
    std::list<std::unique_ptr<Credential>> globalCredentials;
    std::vector<unsigned char> serialNumber;
    std::string manufacturerID;
    ObjectPath lastUpdatePath;
    std::vector<unsigned char> lastUpdate;
    std::map<std::uint32_t, std::uint32_t> mechanismReference;
    std::string profileGuid;
    std::string profileDescription;
};

}  // namespace scframework::datamodel
