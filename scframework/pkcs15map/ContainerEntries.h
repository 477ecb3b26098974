// Secret-key and data-container directory entries: generic secret keys and opaque data objects become
// data-model objects and back.
#pragma once

#include <memory>
#include <vector>

#include "scframework/datamodel/DataObject.h"
#include "scframework/datamodel/KeyObject.h"
#include "scframework/pkcs15map/AccessRules.h"

namespace scframework::pkcs15map {

using Credentials = std::vector<std::unique_ptr<datamodel::Credential>>;
using SecretKeys = std::vector<std::unique_ptr<datamodel::SecretKeyObject>>;
using DataObjects = std::vector<std::unique_ptr<datamodel::OpaqueDataObject>>;

/// Non-owning view of credentials, as the rule converters take them.
CredentialList credentialList(const Credentials& credentials);

/// The generic secret keys of a secret-key directory file, in file order.
SecretKeys decodeSkdf(const Bytes& file, const datamodel::ObjectPath& applicationPath, const MechanismMap& mechanisms,
                      const Credentials& credentials);
std::unique_ptr<datamodel::SecretKeyObject> decodeSecretKeyEntry(const Bytes& entry,
                                                                 const datamodel::ObjectPath& applicationPath,
                                                                 const MechanismMap& mechanisms,
                                                                 const Credentials& credentials);
std::unique_ptr<datamodel::SecretKeyObject> toSecretKeyObject(const iso7816_15::GenericSecretKey& entry,
                                                              const datamodel::ObjectPath& applicationPath,
                                                              const MechanismMap& mechanisms,
                                                              const Credentials& credentials);
/// DER of a SecretKeyChoice holding the genericSecretKey alternative.
Bytes encodeSecretKeyEntry(const datamodel::SecretKeyObject& key, const MechanismMap& mechanisms,
                           const datamodel::CredentialMap& credentials);

/// The opaque data objects of a data-container directory file, in file order.
DataObjects decodeDodf(const Bytes& file, const datamodel::ObjectPath& applicationPath, const Credentials& credentials);
std::unique_ptr<datamodel::OpaqueDataObject> decodeDataObjectEntry(const Bytes& entry,
                                                                   const datamodel::ObjectPath& applicationPath,
                                                                   const Credentials& credentials);
std::unique_ptr<datamodel::OpaqueDataObject> toOpaqueDataObject(const iso7816_15::DataContainerObjectDO& entry,
                                                                const datamodel::ObjectPath& applicationPath,
                                                                const Credentials& credentials);
/// DER of the DataContainerObjectDO of one object.
Bytes encodeDataObjectEntry(const datamodel::OpaqueDataObject& object, const datamodel::ObjectPath& applicationPath,
                            const datamodel::CredentialMap& credentials);

}  // namespace scframework::pkcs15map
