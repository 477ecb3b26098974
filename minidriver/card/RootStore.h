// The card's certification-authority certificates as the minidriver file msroots, and the rules for
// the host's changes to them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "minidriver/card/CardFiles.h"

namespace scframework::datamodel {
class CardProfile;
class X509CertificateObject;
}  // namespace scframework::datamodel

namespace tessel::minidriver {

/// True for DER bytes that are an X.509 certificate of a certification authority.
bool isCaCertificate(const Bytes& der);

/// True for DER bytes that are exactly one X.509 certificate, nothing before or after it.
bool isWholeCertificate(const Bytes& der);

/// The SHA-1 of a certificate's public key (the bits of its subjectPublicKey); empty for bytes that are no
/// certificate.
Bytes certificateKeyId(const Bytes& der);

/// True when the profile has a trusted certificate, or a certificate without a private key of its id.
bool hasRootCertificates(const scframework::datamodel::CardProfile* profile);

/// The root certificates in profile order: per application its certificates without a private key of
/// the same id, then its trusted certificates; those whose value is a CA certificate. An empty value
/// is read with `readFile` and, when the read gives bytes, stored in the profile.
std::vector<scframework::datamodel::X509CertificateObject*> collectRootCertificates(
    scframework::datamodel::CardProfile* profile, const CertificateFileReader& readFile);

/// The msroots body: the PKCS #7 store of the root certificates; empty when there are none.
/// SCARD_E_UNEXPECTED when the store cannot be made.
DWORD buildRootStore(scframework::datamodel::CardProfile* profile, const CertificateFileReader& readFile, Bytes& out);

/// What the host may do with msroots. Propagation off: the file is not offered. Management off: the
/// host's writes and deletes do not reach the card.
struct RootStorePolicy
{
    bool propagation = true;
    bool management = false;
};

/// The value DisableMSRootManagement takes when neither the card's key nor the configuration file
/// sets it: the card's trusted roots are changed from the host only where that is asked for.
inline constexpr bool kDisableMSRootManagementDefault = true;

/// The settings as read: TurnOffRootCertificatePropagation and DisableMSRootManagement.
RootStorePolicy makeRootStorePolicy(bool turnOffPropagation, bool disableManagement);

/// The difference between the current and the written msroots, by certificate encoding.
struct RootStoreChange
{
    std::vector<Bytes> added;
    std::vector<Bytes> removed;
};
/// SCARD_E_INVALID_PARAMETER when either store (an empty current one is allowed) is not PKCS #7.
DWORD compareRootStores(const Bytes& current, const Bytes& written, RootStoreChange& out);

/// Credential references of the card the certificate objects are protected with.
struct CertificateCredentials
{
    uint8_t user = 0;           ///< the user PIN: the key containers' certificates
    uint8_t administrator = 0;  ///< the administrator's credential: trusted roots
};

/// The object for a trusted root the host adds: labelled with its subject's common name, named by the SHA-1
/// of its public key, category 2, trusted; readable always, changed or deleted only with the administrator's
/// credential (with the user PIN on a card that has none).
std::unique_ptr<scframework::datamodel::X509CertificateObject> makeTrustedRootObject(
    const Bytes& der, const CertificateCredentials& credentials);

/// The object for a container's certificate written by the host: readable always, changed or deleted
/// only with the user PIN.
std::unique_ptr<scframework::datamodel::X509CertificateObject> makeContainerCertificateObject(
    const Bytes& der, const Bytes& keyId, const std::string& label, const CertificateCredentials& credentials);

/// What applying the host's msroots needs of the card: the narrow part of the card service the card
/// object will hand in. Each answers a PC/SC status code.
class RootStoreCard
{
public:
    virtual ~RootStoreCard() = default;
    /// Selects the application that holds the certificate objects.
    virtual DWORD selectApplication() = 0;
    /// Stores a new trusted-certificate object; on success the card service adds it to the profile.
    virtual DWORD createTrustedCertificate(std::unique_ptr<scframework::datamodel::X509CertificateObject> object) = 0;
    /// Removes the trusted-certificate object at its path; the card service drops it from the profile.
    virtual DWORD removeTrustedCertificate(const scframework::datamodel::X509CertificateObject& object) = 0;
};

/// The host wrote msroots: certificates it dropped are removed from the card and new ones stored as
/// trusted roots changeable only with the administrator's credential. Nothing reaches the card while
/// root management is off (answer 0). SCARD_E_INVALID_PARAMETER for a store that is not PKCS #7. A card
/// failure on one certificate does not stop the others, and the first one is the answer: the write is
/// not taken as done, and the host's next reading of msroots shows what the card holds.
DWORD importRootStore(scframework::datamodel::CardProfile* profile, RootStoreCard& card, const RootStorePolicy& policy,
                      const CertificateCredentials& credentials, const Bytes& current, const Bytes& written);

/// The host deleted msroots: every certificate of the current store that the profile holds is removed
/// from the card, unless root management is off. 0, or the first failure of the card (the others are
/// still removed); a store that is not PKCS #7 removes nothing (0).
DWORD removeRootCertificates(scframework::datamodel::CardProfile* profile, RootStoreCard& card,
                             const RootStorePolicy& policy, const Bytes& current);

}  // namespace tessel::minidriver
