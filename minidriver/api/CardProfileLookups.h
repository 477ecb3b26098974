// Searches over the card profile and the PIN-id credential map: the card objects behind containers,
// certificate files and PINs. Non-owning results, valid while the profile lives; no state, no locks.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "scframework/datamodel/AccessCondition.h"
#include "scframework/datamodel/KeyObject.h"

namespace scframework::datamodel {
class CardProfile;
class Credential;
class X509CertificateObject;
}  // namespace scframework::datamodel
namespace scframework::card {
class CardServiceInterface;
}

namespace tessel::minidriver {

using PinCredentialMap = std::map<unsigned char, scframework::datamodel::Credential*>;

/// The first X.509 certificate, over the applications and their certificate lists in order, with this id.
scframework::datamodel::X509CertificateObject* findCertificateById(const scframework::datamodel::CardProfile* profile,
                                                                   const std::vector<unsigned char>& id);
/// The same walk, by label (byte for byte).
scframework::datamodel::X509CertificateObject* findCertificateByLabel(
    const scframework::datamodel::CardProfile* profile, const std::string& label);
/// The certificate lists of all applications first, then their trusted-certificate lists: the first X.509
/// certificate whose encoded value equals the bytes.
scframework::datamodel::X509CertificateObject* findCertificateByValue(
    const scframework::datamodel::CardProfile* profile, const std::vector<unsigned char>& value);
scframework::datamodel::PrivateKeyObject* findPrivateKeyById(const scframework::datamodel::CardProfile* profile,
                                                             const std::vector<unsigned char>& id);
scframework::datamodel::PublicKeyObject* findPublicKeyById(const scframework::datamodel::CardProfile* profile,
                                                           const std::vector<unsigned char>& id);

/// The credential of PIN id 1 (the user role), or null.
scframework::datamodel::Credential* findUserCredential(const PinCredentialMap& map);
/// 0 for credential number 0; else the lowest PIN id whose credential carries the number; 0xFF when none.
unsigned char pinIdForCredentialId(const PinCredentialMap& map, unsigned char credentialId);

/// The path to select before a PIN operation on the credential: the AID of the application the credential
/// is local to; empty for a global credential, an application without AID, or no service or profile.
scframework::datamodel::ObjectPath getCredentialPath(scframework::card::CardServiceInterface* service,
                                                     unsigned char credentialId);
scframework::datamodel::ObjectPath getCredentialPath(const scframework::datamodel::CardProfile* profile,
                                                     unsigned char credentialId);

/// The condition a key's operation map holds for the operation; "everyone" when it has no entry.
scframework::datamodel::AccessCondition makeContainerAccessCondition(
    scframework::datamodel::KeyObject::KeyOperationAccess operations, int operation);

}  // namespace tessel::minidriver
