// The fixed profile of the Almera eID card: two applications whose keys, certificates, data objects and
// credentials are known in advance, so the card's PKCS#15 files need not be read. The labels are the
// card's own texts (UTF-8, accents included).
#include <ctime>

#include "scframework/datamodel/MechanismIds.h"
#include "scframework/pkcs15/ScPkcs15Profile.h"

namespace scframework::card {

using datamodel::AccessCondition;
using datamodel::CardApplication;
using datamodel::CardProfile;
using datamodel::KeyObject;
using datamodel::ObjectPath;
namespace mechanism = datamodel::mechanism;

namespace {

// Builds a complete card profile in memory from constants, without any card access. The helpers
// turn a label, path, id and flags into certificate, key and password objects; buildAlmeraProfile
// fills one application at a time and moves it into the profile. Objects refer to each other by
// value: a certificate and its key pair share one id, and a private key names the credential that
// unlocks it by that credential's id. These numbers must be kept in step by hand.
const ByteVector kSecp384r1{0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x22};
constexpr unsigned long kPrivateKeyProperties = 27;
constexpr unsigned long kPublicKeyProperties = 20;
constexpr unsigned long kSign = 4;
// 516 is 512 + 4, so it includes the kSign bit.
constexpr unsigned long kSignAndNonRepudiation = 516;
constexpr unsigned long kVerify = 64;

// Each object lies directly below its application: a path of one AID plus a 16-bit file or object
// id.
ObjectPath under(const ByteVector& aid, uint16_t id)
{
    return ObjectPath({aid}, id);
}

// Filled by position, so the order matters: {true, false, false, true} means private and
// destroyable, but neither modifiable nor copyable.
struct Flags
{
    bool priv, modifiable, copyable, destroyable;
};

std::unique_ptr<datamodel::X509CertificateObject> certificate(const char* label, const ObjectPath& path,
                                                              const ByteVector& id, Flags f)
{
    return std::make_unique<datamodel::X509CertificateObject>(id, path, label, f.priv, f.modifiable, f.copyable,
                                                              f.destroyable);
}

// defaultCredential and the credential number inside condition are separate arguments; the calls
// below pass the same number in both.
std::unique_ptr<datamodel::EcPrivateKeyObject> privateKey(const char* label, const ObjectPath& path,
                                                          const ByteVector& id, Flags f, uint8_t defaultCredential,
                                                          unsigned long operations, AccessCondition condition)
{
    auto key = std::make_unique<datamodel::EcPrivateKeyObject>(
        id, path, KeyObject::KeyProperties(kPrivateKeyProperties), KeyObject::KeyOperations(), kSecp384r1, label,
        f.priv, f.modifiable, f.copyable, f.destroyable);
    // Emptied first, so that the access set by the next call does not stand beside entries from
    // construction.
    key->keyOperationAccess.clear();
    key->setKeyOperations(KeyObject::KeyOperations(operations), condition);
    key->defaultCredentialId = defaultCredential;
    // In bits; has to match the curve passed to the constructor.
    key->keySize = 384;
    key->keyGen = 2;
    return key;
}

// Counterpart of privateKey for the verify operation. It takes no access condition and no default
// credential.
std::unique_ptr<datamodel::EcPublicKeyObject> publicKey(const char* label, const ObjectPath& path, const ByteVector& id,
                                                        Flags f)
{
    auto key = std::make_unique<datamodel::EcPublicKeyObject>(id, path, KeyObject::KeyProperties(kPublicKeyProperties),
                                                              KeyObject::KeyOperations(), kSecp384r1, label, f.priv,
                                                              f.modifiable, f.copyable, f.destroyable);
    key->keyOperationAccess.clear();
    key->setKeyOperations(KeyObject::KeyOperations(kVerify));
    key->keySize = 384;
    key->keyGen = 2;
    return key;
}

// id is the number keys and access conditions refer to, cardId the separate number given for the
// card; for the signature PIN they are 3 and 0x84.
std::unique_ptr<datamodel::PasswordCredential> password(int purpose, uint8_t id, uint8_t cardId, const char* label,
                                                        bool local)
{
    datamodel::PinAttribute attribute;
    const std::time_t now = std::time(nullptr);
    // The change time is the moment the profile is built, not a value from the card. gmtime
    // returns a pointer to storage that later calls overwrite, hence the immediate copy; on null
    // the attribute keeps its initial time.
    if (const std::tm* utc = std::gmtime(&now)) attribute.lastChangeTime = *utc;
    return std::make_unique<datamodel::PasswordCredential>(purpose, id, cardId, label, local, attribute);
}

}  // namespace

std::unique_ptr<CardProfile> buildAlmeraProfile()
{
    auto profile = std::make_unique<CardProfile>("Almera EID Card");
    const Flags none{false, false, false, false};

    {
        const ByteVector a1{0xE8, 0x28, 0xBD, 0x08, 0x0F, 0xF2, 0x50, 0x51, 0x58, 0x20, 0x41, 0x57, 0x50};
        auto app = std::make_unique<CardApplication>("ePKI");
        app->aid = a1;
        app->readOnly = true;
        app->setTechnicalPath(technical_path::kCiaInfo, under(a1, 0x5032));
        // Ties together the certificate, private key and public key of the PIN pair; mocId does
        // the same for the MOC pair.
        const ByteVector pinId{0x18, 0xAD, 0xB6, 0xFB, 0xA2, 0xD0, 0x11, 0x62,
                               0xED, 0x80, 0x36, 0x7A, 0x55, 0x56, 0x89, 0x02};
        const ByteVector mocId{0x68, 0x46, 0xC6, 0x02, 0xEC, 0xBC, 0x9B, 0x75,
                               0xEB, 0x67, 0x01, 0x73, 0x25, 0x22, 0xEC, 0x51};
        // Used for both halves of a key pair. The accented letters are plain narrow literals, so
        // the source has to stay in UTF-8 for the labels to match.
        const char* pinKey = "Clé d'authentification; PIN";
        const char* mocKey = "Clé d'authentification; MOC";
        auto pinCertificate = certificate("Certificat Authentification; PIN", under(a1, 0x3401), pinId, none);
        auto mocCertificate = certificate("Certificat Authentification; MOC", under(a1, 0x3402), mocId, none);
        const Flags privateFlags{true, false, false, false};
        // Both 1s mean the "PIN" credential added further down with id 1.
        auto pinPrivate = privateKey(pinKey, under(a1, 0x0001), pinId, privateFlags, 1, kSign,
                                     AccessCondition(AccessCondition::kPassword, 1, 0));
        // Same kind of key, but bound to credential 8, the biometric one, through condition type
        // 0x0A instead of a password.
        auto mocPrivate =
            privateKey(mocKey, under(a1, 0x0002), mocId, privateFlags, 8, kSign, AccessCondition(0x0A, 8, 0));
        auto pinPublic = publicKey(pinKey, under(a1, 0x0001), pinId, none);
        auto mocPublic = publicKey(mocKey, under(a1, 0x0002), mocId, none);
        // From here the local pointers are null, so any change to an object has to come before its
        // add call.
        app->addPublicKey(std::move(pinPublic));
        app->addPublicKey(std::move(mocPublic));
        app->addPrivateKey(std::move(pinPrivate));
        app->addPrivateKey(std::move(mocPrivate));
        app->addCertificate(std::move(pinCertificate));
        app->addCertificate(std::move(mocCertificate));

        // Holds only what differs between the data objects; private, copyable and destroyable are
        // false for all of them in the call below.
        struct Data
        {
            const char* label;
            const char* application;
            bool modifiable;
            uint16_t id;
        };
        for (const Data& d :
             {Data{"AWP Key Container 01", "CSP", false, 0xF001}, Data{"AWP Key Container 02", "CSP", false, 0xF002},
              Data{"Adresse électronique #1", "QX AWP Application", true, 0x0101},
              Data{"Adresse électronique #2", "QX AWP Application", true, 0x0102},
              Data{"Numéro de téléphone", "QX AWP Application", true, 0x0103},
              Data{"Contact en cas d'urgence", "QX AWP Application", true, 0x0104}})
            app->addOpaqueDataObject(std::make_unique<datamodel::OpaqueDataObject>(
                under(a1, d.id), d.application, d.label, false, d.modifiable, false, false));

        // min and max bound the key size. The 384-bit keys of this application lie within the
        // ranges of kEcdsa, kEcdsaSha256 and kEcdsaSha384, but below the 512 minimum of
        // kEcdsaSha512.
        struct Mechanism
        {
            uint32_t id, min, max;
        };
        for (const Mechanism& m :
             {Mechanism{mechanism::kRsaPkcs, 1024, 2048}, Mechanism{mechanism::kSha256RsaPkcs, 1024, 2048},
              Mechanism{mechanism::kSha384RsaPkcs, 1024, 2048}, Mechanism{mechanism::kSha512RsaPkcs, 1024, 2048},
              Mechanism{mechanism::kEcdsa, 256, 521}, Mechanism{mechanism::kEcdsaSha256, 256, 521},
              Mechanism{mechanism::kEcdsaSha384, 384, 521}, Mechanism{mechanism::kEcdsaSha512, 512, 521}})
            app->addCryptoMechanism(m.id, datamodel::CryptoMechanism(m.min, m.max, {3}));

        // Its id 1 is what the PIN key refers to; the 2 is its card number, not the PUK, whose id
        // is also 2.
        app->addLocalCredential(password(datamodel::kPurposeUserPin, 1, 2, "PIN", false));
        app->addLocalCredential(std::make_unique<datamodel::BiometricCredential>(
            datamodel::kSecretBiometric, datamodel::kPurposeUserPin, 8, 8, "Biometric", true));
        // Must come last in the block, as app is empty after the move.
        profile->addApplication(std::move(app), false);
    }
    {
        const ByteVector a2{0x51, 0x53, 0x43, 0x44, 0x20, 0x41, 0x70, 0x70,
                            0x6C, 0x69, 0x63, 0x61, 0x74, 0x69, 0x6F, 0x6E};
        auto app = std::make_unique<CardApplication>("QSCD");
        app->aid = a2;
        app->readOnly = true;
        app->setTechnicalPath(technical_path::kCiaInfo, under(a2, 0x5032));
        // The single mechanism of this application; the 384-bit signature key sits at its lower
        // bound.
        app->addCryptoMechanism(mechanism::kEcdsaSha384, datamodel::CryptoMechanism(384, 521, {3, 5}));
        const ByteVector id{0xD6, 0xE7, 0xDE, 0xD1, 0x0E, 0x67, 0x6A, 0x0B,
                            0x3C, 0x7E, 0x58, 0x2E, 0x7C, 0x92, 0x90, 0x77};
        const char* keyLabel = "Clé de signature qualifiée";
        auto signatureCertificate =
            certificate("Certificat de signature qualifiée", under(a2, 0x341F), id, {false, false, false, true});
        // Needs credential 3, the signature PIN added below, and carries the wider operation mask.
        // Unlike the keys of the first application it is destroyable.
        auto signaturePrivate = privateKey(keyLabel, under(a2, 0x001F), id, {true, false, false, true}, 3,
                                           kSignAndNonRepudiation, AccessCondition(AccessCondition::kPassword, 3, 0));
        auto signaturePublic = publicKey(keyLabel, under(a2, 0x001F), id, {false, false, false, true});
        app->addPublicKey(std::move(signaturePublic));
        app->addPrivateKey(std::move(signaturePrivate));
        app->addCertificate(std::move(signatureCertificate));
        // The application name comes before the label in this constructor, as in the loop above.
        app->addOpaqueDataObject(std::make_unique<datamodel::OpaqueDataObject>(
            under(a2, 0xF01F), "CSP", "QSCD Key Container 1F", false, false, false, false));
        auto signaturePin = password(datamodel::kPurposeLocalPin, 3, 0x84, "Signature PIN", true);
        // Set while the local pointer still owns the PIN. It is the one credential given a path
        // here, tying it to this application.
        signaturePin->_path = under(a2, 0x0000);
        app->addLocalCredential(std::move(signaturePin));
        profile->addApplication(std::move(app), false);
    }
    // Added to the profile itself rather than to one application, since it is not local to either.
    profile->addGlobalCredential(password(datamodel::kPurposeSecurityOfficer, 2, 3, "PUK", false));
    return profile;
}

}  // namespace scframework::card
