// The objects that the byte fixtures of tests/datamodel/data describe, built through the public API.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "scframework/datamodel/CardProfile.h"

namespace scframework::datamodel::testing {

using Bytes = std::vector<unsigned char>;

// Builds card objects with fixed contents, so that a test can compare their archived form byte by
// byte. Small helpers make byte strings and access rules, fillCertificate and fillKey set the
// fields that related classes share, and the make functions add what is particular to one class.
// makeCardProfile joins most of these objects into one profile, while makeDirectoryTree stands
// apart. Each make function returns a new object that the caller owns, so repeated calls give
// equal but separate objects. A value changed here has to change in the byte fixtures too.
inline Bytes textBytes(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

// The operations are bit positions, not a mask: {0, 1, 3} sets bits 0, 1 and 3, which is 11 as a
// number. Naming a position twice has no further effect.
inline AccessConditionRule rule(std::initializer_list<std::size_t> operations, AccessCondition condition)
{
    AccessConditionRule r;
    for (std::size_t bit : operations) r._operations.set(bit);
    r._accessCondition = condition;
    return r;
}

inline std::unique_ptr<OpaqueDataObject> makeOpaqueDataObject()
{
    auto o = std::make_unique<OpaqueDataObject>(ObjectPath({{0xA0, 0x00, 0x00, 0x00, 0x01}, {0x50, 0x15}}, 0x4401),
                                                "App", "Data", true, false, true, false);
    o->defaultCredentialId = 1;
    o->userConsent = 2;
    o->setAccessConditionRules({rule({0, 1}, AccessCondition(0x01, 0x01, 0x00))});
    o->lifeCycleState = 5;
    // Set by hand and not derived from value, which holds two bytes. 256 is the smallest number
    // that needs a second byte, so the byte order shows in a binary record.
    o->size = 256;
    o->value = {0x01, 0x02};
    o->applicationOID = {0x06, 0x03, 0x2A, 0x03, 0x04};
    return o;
}

// Overwrites label, priv, access rules, path and size, whatever the constructor put there, so call
// it before setting anything of these differently.
inline void fillCertificate(CertificateObject& c)
{
    c.label = "Cert";
    c.priv = false;
    c.setAccessConditionRules({rule({0, 1, 3}, AccessCondition::ALWAYS)});
    c.path = ObjectPath({{0x50, 0x15}}, 0x4301);
    c.size = 1024;
}

inline std::unique_ptr<X509CertificateObject> makeX509Certificate()
{
    // The empty path and label are placeholders that fillCertificate replaces. The bytes 45 01 are
    // the same ones that fillKey gives to key.id, so certificate and keys carry a common value.
    auto c = std::make_unique<X509CertificateObject>(Bytes{0x45, 0x01}, ObjectPath(), "", false, true, true, true);
    fillCertificate(*c);
    c->value = {0x30, 0x03, 0x02, 0x01, 0x00};
    c->category = CertificateObject::kTrustedCategory;
    c->_trusted = true;
    c->_storedInCard = false;
    return c;
}

// Shared by the RSA, EC and AES keys, so all of them get keySize 2048 whatever their key material.
// The objects serve as record contents, not as working keys.
inline void fillKey(KeyObject& key)
{
    key.label = "Key";
    key.priv = true;
    key.modifiable = true;
    key.copyable = false;
    key.destroyable = true;
    key.defaultCredentialId = 1;
    key.path = ObjectPath(0x4B01);
    key.id = {0x45, 0x01};
    key.keySize = 2048;
    // Bits 2 and 9 give 4 + 512 = 0x204. The access conditions below are keyed by the same two
    // numbers, so change both places together.
    key.keyOperations.set(2).set(9);
    key.keyProperties.set(0).set(4);
    key.setKeyOperationAccess({{2, AccessCondition(0x02, 0x01, 0x00)}, {9, AccessCondition(0x01, 0x02, 0x00)}});
    key.keyGen = 1;
    // The same two mechanism numbers are used in makeCardProfile, for the mechanism table and the
    // mechanism reference. 0x1041 does not fit in one byte.
    key.addAllowedMechanisms({1, 0x1041});
    key.startDate = textBytes("20240101000000Z");
    key.native = 0;
}

inline const Bytes kP256 = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};

// Gives every RSA part a short value of its own, so that two fields written in the wrong order
// change the bytes. The modulus has 24 bits and does not follow keySize.
inline std::unique_ptr<RsaPrivateKeyObject> makeRsaPrivateKey()
{
    auto k = std::make_unique<RsaPrivateKeyObject>();
    fillKey(*k);
    k->_publicKeyInfo = {0x30, 0x02, 0x05, 0x00};
    k->publicModulus = {0xC1, 0xC2, 0xC3};
    k->publicExponent = {0x01, 0x00, 0x01};
    k->primeP = {0x0B, 0x0D};
    k->primeQ = {0x11, 0x13};
    k->exponentP = {0x07};
    k->exponentQ = {0x05};
    k->coefficient = {0x03};
    return k;
}

inline std::unique_ptr<EcPublicKeyObject> makeEcPublicKey()
{
    auto k = std::make_unique<EcPublicKeyObject>();
    fillKey(*k);
    k->ecParams = kP256;
    k->ecPoint = {0x04, 0xAA, 0xBB};
    return k;
}

inline std::unique_ptr<SecretKeyObject> makeSecretKey()
{
    auto k = std::make_unique<SecretKeyObject>();
    fillKey(*k);
    k->_keyType = kKeyTypeAes;
    k->value = {0x00, 0x11, 0x22, 0x33};
    return k;
}

// Sets the optional fields that makeAdminPin leaves alone, and the other way round, so the two
// PINs together cover both groups.
inline std::unique_ptr<PasswordCredential> makeUserPin()
{
    PinAttribute pin;
    pin.minSize = 6;
    pin.maxSize = 8;
    pin.reservedSize = 8;
    pin.changeDelay = 30;
    auto c = std::make_unique<PasswordCredential>(kPurposeUserPin, 1, 0x81, "User PIN", false, pin);
    c->_unblockMode = 2;
    c->_extendedID = {0x01};
    // 2 is the number that makeAdminPin passes as its second constructor argument.
    c->_unblockCredentialIDs = {0x02};
    c->_se = 3;
    c->_useRequiredSM = true;
    c->_lifeCycleState = 5;
    c->_path = ObjectPath({{0x3F, 0x00}}, 0);
    return c;
}

inline std::unique_ptr<PasswordCredential> makeAdminPin()
{
    auto c = std::make_unique<PasswordCredential>(kPurposeSecurityOfficer, 2, 0x82, "Admin PIN", false, PinAttribute());
    c->_changeCredentialID = 0xFF;
    c->_virtualPin = true;
    c->_changeRequiredSM = true;
    c->_resetRequiredSM = true;
    return c;
}

inline std::unique_ptr<BiometricCredential> makeFace()
{
    auto c = std::make_unique<BiometricCredential>(kSecretBiometricFacial, kPurposeUserPin, 0x10, 0x90, "Face", true);
    // Two entries that differ in the first and last value; the -1 brings a negative number into
    // the record.
    c->_bioInfoList = {BioInfo{0x91, 2, -1}, BioInfo{0x92, 2, 1}};
    return c;
}

inline std::unique_ptr<ChallengeResponseCredential> makeAdminKey()
{
    auto c = std::make_unique<ChallengeResponseCredential>(kPurposeSecurityOfficer, 4, 0x84, "Admin Key", false);
    c->keyId = {0x11, 0x22};
    c->keyAlgoID = ChallengeResponseCredential::kAlgorithmAes;
    c->keySize = 128;
    return c;
}

// Builds a root with one file, cardid, and one subdirectory, mscp, which holds cmapfile. The
// access conditions differ between entries, so a mix-up of levels would show.
inline DirectoryEntry makeDirectoryTree()
{
    const AccessCondition nobody = AccessCondition::NEVER;
    const AccessCondition password1(0x01, 0x01, 0x00);
    DirectoryEntry root("PKI", 0x3F00, DirectoryAccessConditions{nobody, password1, AccessCondition(0x06, 0, 0)},
                        DirectoryAccessConditions::all(nobody));
    root.addFile(FileEntry(
        "cardid", 0x0010, 16,
        FileAccessConditions{AccessCondition::ALWAYS, AccessCondition(0x06, 0, 0), nobody, AccessCondition::ALWAYS},
        FileAccessConditions::all(nobody)));
    // at() finds an entry but does not create one, so this has to follow the addFile call for
    // "cardid".
    root.files.at("cardid").fileData = {0x01, 0x02, 0x03};
    DirectoryEntry mscp("mscp", 0x5000, DirectoryAccessConditions::all(password1),
                        DirectoryAccessConditions::all(nobody));
    mscp.addFile(FileEntry("cmapfile", 0, 0, FileAccessConditions::all(password1), FileAccessConditions::all(nobody)));
    // mscp already has its file at this point, so the tree is complete whether or not addDirectory
    // takes a copy.
    root.addDirectory(mscp);
    return root;
}

// Fills the application first and the profile second. Each add call takes over a new object, which
// is why makeX509Certificate is called three times instead of sharing one certificate.
inline std::unique_ptr<CardProfile> makeCardProfile()
{
    auto app = std::make_unique<CardApplication>("PKI", Bytes{0xA0, 0x00, 0x00, 0x00, 0x63});
    app->addLocalCredential(makeAdminKey());
    app->addPrivateKey(makeRsaPrivateKey());
    app->addPublicKey(makeEcPublicKey());
    app->addSecretKey(makeSecretKey());
    app->addCertificate(makeX509Certificate());
    app->addTrustedCertificate(makeX509Certificate());
    app->addUsefulCertificate(makeX509Certificate());  // never archived
    app->addOpaqueDataObject(makeOpaqueDataObject());
    app->addCryptoMechanism(1, CryptoMechanism(1024, 4096, {1, 2}));
    app->addCryptoMechanism(0x1041, CryptoMechanism(256, 384, {}));
    app->setTechnicalPath("PrKD", ObjectPath({{0x50, 0x15}}, 0x4401));

    auto profile = std::make_unique<CardProfile>("Varesk");
    // app is empty after this move, so everything that belongs to the application must be added
    // above.
    profile->addApplication(std::move(app), false);
    profile->addGlobalCredential(makeUserPin());
    profile->addGlobalCredential(makeAdminPin());
    // An object of the base class itself, next to the two derived PINs, so the global credentials
    // cover both kinds of pointer record.
    profile->addGlobalCredential(std::make_unique<Credential>());
    profile->setSerialNumber({0x12, 0x34});
    profile->setManufacturerID("Varesk");
    profile->lastUpdatePath = ObjectPath(0x5032);
    profile->setLastUpdate(textBytes("2024"));
    profile->setMechanismReference({{1, 0x1041}});
    profile->profileGuid = "G";
    profile->profileDescription = "D";
    return profile;
}

}  // namespace scframework::datamodel::testing
