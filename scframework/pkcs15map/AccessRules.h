// Access-control rules and paths between the card's PKCS#15 form and the data model: rules become
// access-condition rules naming credentials by number, card paths become object paths, and back.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "scframework/datamodel/AccessCondition.h"
#include "scframework/datamodel/Credential.h"
#include "scframework/pkcs15map/DerHelpers.h"

namespace scframework::pkcs15map {

/// authId bytes to credential number, for one card.
using AuthIdNumberMap = std::map<std::vector<unsigned char>, unsigned char>;
/// seIdentifier to the authId of the object that declared it, for one card.
using SeIdentifierMap = std::map<unsigned char, std::vector<unsigned char>>;
/// The credentials of an application (not owned; no null entries).
using CredentialList = std::vector<datamodel::Credential*>;

/// Converts one card rule. A condition that cannot be represented or resolved (NOT, AND, an authId or
/// reference naming no known credential) reads as "never": the data model must not grant what the card
/// may refuse.
void accessRuleToAccessCondition(const iso7816_15::AccessControlRule& rule, datamodel::AccessConditionRule& out,
                                 const CredentialList* credentials);
/// Appends one converted rule per element of the list; a null list appends nothing.
void accessRulesToAccessConditions(const iso7816_15::CommonObjectAttributesSeqOf* rules,
                                   std::vector<datamodel::AccessConditionRule>& out, const CredentialList* credentials);
/// Eleven access-mode bits; execute is added whenever a security operation (bits 5 to 10) is set.
void operationsToAccessMode(const std::bitset<11>& operations, iso7816_15::AccessMode& out);
/// Sets a condition that grants exactly the credentials named, and returns true; returns false (nothing
/// set) for a condition that must grant nothing: "never", an unknown code, a credential the map lacks.
bool accessConditionToSecurityCondition(const datamodel::AccessCondition& condition, iso7816_15::SecurityCondition& out,
                                        const datamodel::CredentialMap& credentials);
/// Builds the card's rule list; a rule that must grant nothing is written with no access mode bits.
/// An empty vector leaves the member absent.
void accessConditionsToAccessRules(const std::vector<datamodel::AccessConditionRule>& rules,
                                   iso7816_15::CommonObjectAttributesSeqOf*& out,
                                   const datamodel::CredentialMap& credentials);

/// The credential number allowed to change an authentication object (0xFF: changing disabled).
void changeCredentialFromRules(const iso7816_15::CommonObjectAttributesSeqOf* rules, const AuthIdNumberMap& numbers,
                               const SeIdentifierMap& seIds, bool changeAllowed, unsigned char defaultId,
                               unsigned char& out);
/// Appends the credential numbers allowed to unblock an authentication object (0xFF: disabled). Without rules,
/// the default (the object's protecting credential) when there is one.
void unblockCredentialsFromRules(const iso7816_15::CommonObjectAttributesSeqOf* rules, const AuthIdNumberMap& numbers,
                                 const SeIdentifierMap& seIds, bool unblockAllowed, unsigned char defaultId,
                                 std::vector<unsigned char>& out);

/// Extends `out` (the path card paths are relative to) by the card path; `understood` tells whether the
/// path could be used.
void pathToIsoPath(const iso7816_15::Path* path, datamodel::ObjectPath& out, bool& understood);
/// The card path of an object relative to its application's path.
void objectPathToPath(const datamodel::ObjectPath& object, const datamodel::ObjectPath& application,
                      iso7816_15::Path& out);

/// The credential that stands for the administrator (code 6): an SO password, else the challenge-response
/// administrator key; null when the card has none.
datamodel::Credential* administratorCredential(const datamodel::CredentialMap& credentials);

}  // namespace scframework::pkcs15map
