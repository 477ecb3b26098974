// Authentication-object directories: numbering of a card's authentication objects, their conversion to
// password, biometric and challenge-response credentials, and the two writers of changed entries.
#pragma once

#include <list>
#include <memory>
#include <vector>

#include "scframework/datamodel/Credential.h"
#include "scframework/pkcs15map/AccessRules.h"

namespace scframework::pkcs15map {

/// updateAodfEntry flags.
enum AodfUpdate : unsigned {
    kMarkInitialized = 1,
    kWriteLastChange = 2,
    kWriteLifeCycleState = 4,
};

/// Gives every authId of the file the next credential number (numbers continue across files) and records
/// the first authId that declares each non-zero seIdentifier. Bad entries are skipped.
void indexAuthObjects(const Bytes& file, AuthIdNumberMap& numbers, SeIdentifierMap& seIds);
/// The credentials of the entries that convert, in file order.
std::vector<std::unique_ptr<datamodel::Credential>> decodeAodf(const Bytes& file, const AuthIdNumberMap& numbers,
                                                               const SeIdentifierMap& seIds,
                                                               const datamodel::ObjectPath& applicationPath);
/// One entry; null for external and internal entries and for entries that do not decode or convert.
std::unique_ptr<datamodel::Credential> decodeAuthObject(const Bytes& entry, const AuthIdNumberMap& numbers,
                                                        const SeIdentifierMap& seIds,
                                                        const datamodel::ObjectPath& applicationPath);
std::unique_ptr<datamodel::Credential> toPasswordCredential(const iso7816_15::AuthenticationObjectPwd& pwd,
                                                            const AuthIdNumberMap& numbers,
                                                            const SeIdentifierMap& seIds,
                                                            const datamodel::ObjectPath& applicationPath);
std::unique_ptr<datamodel::Credential> toBiometricCredential(const iso7816_15::AuthenticationObjectBio& bio,
                                                             const AuthIdNumberMap& numbers,
                                                             const SeIdentifierMap& seIds);
std::unique_ptr<datamodel::Credential> toChallengeResponseCredential(const iso7816_15::AuthenticationObjectKey& key,
                                                                     const AuthIdNumberMap& numbers,
                                                                     const SeIdentifierMap& seIds);
/// The secret purpose of a password whose label names none.
int defaultPurposeFromFlags(const iso7816_15::PasswordFlags& flags);

/// The file with the credential's entries updated (AodfUpdate flags). Entries not changed, and entries of
/// kinds this writer does not model, keep their bytes. Empty on any failure; never a partial file.
Bytes updateAodfEntry(const Bytes& file, const datamodel::Credential& credential, unsigned flags);
/// The file with the biometric templates of the credential's entry replaced by `bioInfos`. Empty on failure.
Bytes updateAodfBiometricEntries(const Bytes& file, const datamodel::Credential& credential,
                                 const std::list<datamodel::BioInfo>& bioInfos);

}  // namespace scframework::pkcs15map
