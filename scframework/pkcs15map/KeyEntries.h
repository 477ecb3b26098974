// Public-key and private-key directory entries: the card's key entries become data-model key objects
// and back, with the common object and key attributes mapped alike for every kind.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "scframework/datamodel/KeyObject.h"
#include "scframework/pkcs15map/AccessRules.h"

namespace scframework::pkcs15map {

using PublicKeys = std::vector<std::unique_ptr<datamodel::PublicKeyObject>>;
using PrivateKeys = std::vector<std::unique_ptr<datamodel::PrivateKeyObject>>;

/// The public keys of a public-key directory file, in file order; entries that do not convert are left out.
PublicKeys decodePukdf(const Bytes& file, const datamodel::ObjectPath& base, const MechanismMap& mechanisms,
                       const CredentialList* credentials);
std::unique_ptr<datamodel::PublicKeyObject> decodePublicKeyEntry(const Bytes& entry, const datamodel::ObjectPath& base,
                                                                 const MechanismMap& mechanisms,
                                                                 const CredentialList* credentials);
std::unique_ptr<datamodel::PublicKeyObject> toRsaPublicKeyObject(const iso7816_15::PublicKeyObjectRSA& entry,
                                                                 const datamodel::ObjectPath& base,
                                                                 const MechanismMap& mechanisms,
                                                                 const CredentialList* credentials);
std::unique_ptr<datamodel::PublicKeyObject> toEcPublicKeyObject(const iso7816_15::PublicKeyObjectEC& entry,
                                                                const datamodel::ObjectPath& base,
                                                                const MechanismMap& mechanisms,
                                                                const CredentialList* credentials);
std::unique_ptr<datamodel::PublicKeyObject> toGenericPublicKeyObject(const iso7816_15::PublicKeyObjectGeneric& entry,
                                                                     const datamodel::ObjectPath& base,
                                                                     const MechanismMap& mechanisms,
                                                                     const CredentialList* credentials);
std::unique_ptr<datamodel::PublicKeyObject> toOtherGenericPublicKeyObject(
    const iso7816_15::PublicKeyObjectOtherGeneric& entry, const datamodel::ObjectPath& base,
    const MechanismMap& mechanisms, const CredentialList* credentials);
/// DER of one PublicKeyChoice; empty for a key type other than RSA, EC, generic and other generic.
Bytes encodePublicKeyEntry(const datamodel::PublicKeyObject& key, const datamodel::ObjectPath& base,
                           const MechanismMap& mechanisms, const datamodel::CredentialMap& credentials);

/// The private keys of a private-key directory file, in file order.
PrivateKeys decodePrkdf(const Bytes& file, const datamodel::ObjectPath& base, const MechanismMap& mechanisms,
                        const CredentialList* credentials);
std::unique_ptr<datamodel::PrivateKeyObject> decodePrivateKeyEntry(const Bytes& entry,
                                                                   const datamodel::ObjectPath& base,
                                                                   const MechanismMap& mechanisms,
                                                                   const CredentialList* credentials);
/// Appends a rule for each operation the key's usage allows and no rule covers, under the condition of
/// credential number `credential` (0 everyone, 0xFF nobody, else that credential as the user).
void addDefaultKeyRules(const datamodel::KeyObject::KeyOperations& operations, unsigned char credential,
                        std::vector<datamodel::AccessConditionRule>& rules);
/// Writes the attributes every key entry holds alike, secret keys' included: label and flags, the credential
/// that guards the key, access rules, identifier, usage, access flags, mechanisms, validity dates and the key
/// reference.
void writeCommonKeyAttributes(const datamodel::KeyObject& key, const std::string& label, const MechanismMap& mechanisms,
                              const datamodel::CredentialMap& credentials, iso7816_15::CommonObjectAttributes& coa,
                              iso7816_15::CommonKeyAttributes& cka);
/// Writes the object's life-cycle state, when it has one.
void writeLifeCycle(const datamodel::DataObject& object, iso7816_15::CommonObjectAttributes& coa);
/// DER of one PrivateKeyChoice; empty for a key type it does not know.
Bytes encodePrivateKeyEntry(const datamodel::PrivateKeyObject& key, const datamodel::ObjectPath& base,
                            const MechanismMap& mechanisms, const datamodel::CredentialMap& credentials);

}  // namespace scframework::pkcs15map
