// Access-control rules, security conditions and paths.
#include "scframework/pkcs15map/AccessRules.h"

#include "scframework/core/StringUtils.h"

namespace scframework::pkcs15map {

using namespace scframework::iso7816_15;
using datamodel::AccessCondition;
using datamodel::AccessConditionRule;
using datamodel::Credential;
using datamodel::CredentialMap;
using datamodel::ObjectPath;

namespace {

// Copies by length, not up to a terminator, so zero bytes inside an identifier survive and the
// result compares byte for byte with the map keys.
Bytes octets(const SNACC::AsnOcts& o)
{
    return Bytes(o.c_ustr(), o.c_ustr() + o.Len());
}

// Resolves an authId onto `condition`; false when no credential has it.
bool resolveIdentifier(const SNACC::AsnOcts& authId, AccessCondition& condition, const CredentialList* credentials)
{
    if (!credentials) return false;
    Credential* credential = datamodel::findCredentialByExtendedId(*credentials, octets(authId));
    if (!credential) return false;
    // An OR calls this once per alternative on the same condition, so the first number found stays
    // in _credentialID and the latest goes to _credentialAltID. Starting from zero, password 1
    // gives 1/1 with kPassword, and biometric 2 after it gives 1/2 with kUser.
    if (condition._credentialID == 0) condition._credentialID = credential->_credentialID;
    condition._credentialAltID = credential->_credentialID;
    // A lone biometric credential with number 2 ends as kUser with 2 in both fields.
    // accessConditionToSecurityCondition treats equal numbers as one credential, so this is
    // written back as a single authId.
    if (!datamodel::isBiometricSecretType(credential->_secretType))
        condition._acByte = AccessCondition::kPassword;
    else
        condition._acByte = condition._credentialID != 0 ? AccessCondition::kUser : AccessCondition::kBiometric;
    return true;
}

// Resolves a user-authentication reference through the security environment; false when nothing matches.
bool resolveReference(const AuthReference& reference, AccessCondition& condition, const CredentialList* credentials)
{
    if (!reference.seIdentifier || !credentials) return false;
    // Bit 2 of the method must be present and set. The length is tested first because a card may
    // encode the bit string shorter than three bits.
    if (!(reference.authMethod.BitLen() > 2 && reference.authMethod.GetBit(2))) return false;
    // The cast keeps the low eight bits, the form in which credentials store _se, so an INTEGER
    // that reads as -127 compares as 129.
    const auto se = static_cast<unsigned char>(static_cast<std::uint64_t>(integerValue(*reference.seIdentifier, 8)));
    Credential* password = nullptr;
    Credential* biometric = nullptr;
    for (Credential* credential : *credentials) {
        // All credentials are scanned and the last match of each kind wins. One environment can
        // therefore yield a password and a biometric credential together.
        if (credential->_se != se) continue;
        if (credential->_secretType == datamodel::kSecretPassword) password = credential;
        if (datamodel::isBiometricSecretType(credential->_secretType)) biometric = credential;
    }
    // With both kinds present the condition is rebuilt as "the user" with the two numbers. With
    // one kind, only the code and the first number are set and _credentialAltID keeps its value.
    if (password && biometric) {
        condition = AccessCondition(AccessCondition::kUser, password->_credentialID, biometric->_credentialID);
    } else if (password) {
        condition._acByte = AccessCondition::kPassword;
        condition._credentialID = password->_credentialID;
    } else if (biometric) {
        condition._acByte = AccessCondition::kBiometric;
        condition._credentialID = biometric->_credentialID;
    } else {
        return false;
    }
    return true;
}

// Callers check this before seLookup, which dereferences seIdentifier without a test of its own.
// Either bit 1 or bit 2 of the method is enough here, whereas resolveReference accepts bit 2 only.
bool referenceNamesUserOrExternal(const AuthReference& reference)
{
    const auto& m = reference.authMethod;
    return reference.seIdentifier && ((m.BitLen() > 2 && m.GetBit(2)) || (m.BitLen() > 1 && m.GetBit(1)));
}

// Goes in two steps, from seIdentifier to the authId that declared it and from there to the
// credential number. It gives 0 when either step finds nothing; the reference must have a
// seIdentifier.
unsigned char seLookup(const AuthReference& reference, const AuthIdNumberMap& numbers, const SeIdentifierMap& seIds)
{
    const auto se = static_cast<unsigned char>(static_cast<std::uint64_t>(integerValue(*reference.seIdentifier, 8)));
    const auto id = seIds.find(se);
    if (id == seIds.end() || id->second.empty()) return 0;
    const auto number = numbers.find(id->second);
    return number == numbers.end() ? 0 : number->second;
}

unsigned char numberOf(const SNACC::AsnOcts& authId, const AuthIdNumberMap& numbers)
{
    const auto it = numbers.find(octets(authId));
    return it == numbers.end() ? 0 : it->second;
}

// Takes the first match in card order, so later rules with the same bit have no effect. The
// returned pointer refers into the caller's list and lasts only as long as that list is left
// unchanged.
const AccessControlRule* firstRuleWith(const CommonObjectAttributesSeqOf& rules, std::size_t bit)
{
    for (const auto& rule : rules)
        if (rule.accessMode.BitLen() > bit && rule.accessMode.GetBit(bit)) return &rule;
    return nullptr;
}

// An unknown number and a null entry both give empty bytes, which the caller reads as a credential
// that cannot be named on the card.
Bytes extendedIdOf(const CredentialMap& credentials, unsigned char id)
{
    const auto it = credentials.find(id);
    if (it == credentials.end() || !it->second) return {};
    return it->second->getExtendedID();
}

// Selects the alternative and allocates its value together. Nothing held before is released, so
// `out` is expected to be a fresh condition.
void setAuthId(SecurityCondition& out, const Bytes& id)
{
    out.choiceId = SecurityCondition::authIdCid;
    out.authId = new SNACC::AsnOcts(reinterpret_cast<const char*>(id.data()), id.size());
}

}  // namespace

void accessRuleToAccessCondition(const AccessControlRule& rule, AccessConditionRule& out,
                                 const CredentialList* credentials)
{
    out._operations.reset();
    for (std::size_t i = 0; i < 11; ++i)
        if (bitSet(rule.accessMode, i)) out._operations.set(i);
    // `condition` collects the result while `resolved` records whether it may be used. For
    // "always" nothing is filled in, so the default-constructed condition is what stands for it.
    AccessCondition condition;
    bool resolved = false;
    const SecurityCondition& sc = rule.securityCondition;
    switch (sc.choiceId) {
        case SecurityCondition::alwaysCid:
            resolved = sc.always != nullptr;
            break;
        case SecurityCondition::authIdCid:
            resolved = sc.authId && resolveIdentifier(*sc.authId, condition, credentials);
            break;
        case SecurityCondition::authReferenceCid:
            resolved = sc.authReference && resolveReference(*sc.authReference, condition, credentials);
            break;
        case SecurityCondition::opOrCid:
            if (sc.opOr) {
                // One resolvable alternative is enough, and those that cannot be resolved are
                // dropped, which can only narrow access. The resolver stands to the left of `||
                // resolved` so that it runs for each authId or reference; the other way round, the
                // second credential would be skipped once the first had matched.
                for (const auto& element : *sc.opOr) {
                    if (element.choiceId == SecurityCondition::authIdCid && element.authId)
                        resolved = resolveIdentifier(*element.authId, condition, credentials) || resolved;
                    else if (element.choiceId == SecurityCondition::authReferenceCid && element.authReference)
                        resolved = resolveReference(*element.authReference, condition, credentials) || resolved;
                }
            }
            break;
        default:
            // NOT and AND cannot be expressed by the data model's conditions.
            break;
    }
    // The operations stay set even when the condition falls back to "never", so the result still
    // shows which operations the card's rule covered.
    out._accessCondition = resolved ? condition : AccessCondition::NEVER;
}

void accessRulesToAccessConditions(const CommonObjectAttributesSeqOf* rules, std::vector<AccessConditionRule>& out,
                                   const CredentialList* credentials)
{
    if (!rules) return;
    for (const auto& rule : *rules) {
        AccessConditionRule converted;
        accessRuleToAccessCondition(rule, converted, credentials);
        out.push_back(converted);
    }
}

void operationsToAccessMode(const std::bitset<11>& operations, AccessMode& out)
{
    out.clear();
    out.SetSize(11);
    for (std::size_t i = 0; i < 11; ++i)
        if (operations.test(i)) out.SetBit(i);
    // Security operation 7 alone is written as bits 2 and 7. Reading the rule back then yields
    // both operations, so a round trip can add operation 2.
    for (std::size_t i = 5; i <= 10; ++i)
        if (operations.test(i)) out.SetBit(2);
}

Credential* administratorCredential(const CredentialMap& credentials)
{
    // With several security-officer passwords the first in map order is taken. The
    // challenge-response key is looked up only after the whole map has been searched, so a
    // password wins wherever it stands. The map keeps ownership of the result.
    for (const auto& [id, credential] : credentials)
        if (credential && credential->_secretType == datamodel::kSecretPassword &&
            credential->_secretPurpose == datamodel::kPurposeSecurityOfficer)
            return credential;
    return datamodel::findChallengeResponseCredential(credentials);
}

bool accessConditionToSecurityCondition(const AccessCondition& condition, SecurityCondition& out,
                                        const CredentialMap& credentials)
{
    switch (condition._acByte) {
        case AccessCondition::kEveryone:
            out.choiceId = SecurityCondition::alwaysCid;
            out.always = new SNACC::AsnNull;
            return true;
        case AccessCondition::kAdministrator: {
            Credential* admin = administratorCredential(credentials);
            // The card names credentials by authId bytes, not by number, so an administrator
            // without an identifier cannot be written and the condition must grant nothing.
            if (!admin || admin->_extendedID.empty()) return false;
            setAuthId(out, admin->_extendedID);
            return true;
        }
        case AccessCondition::kPassword:
        case AccessCondition::kBiometric:
        case AccessCondition::kUser: {
            const Bytes first = extendedIdOf(credentials, condition._credentialID);
            // Only "the user" names a second credential; for the others it would widen the rule.
            Bytes second;
            if (condition._acByte == AccessCondition::kUser && condition._credentialAltID != 0 &&
                condition._credentialAltID != condition._credentialID)
                second = extendedIdOf(credentials, condition._credentialAltID);
            // kUser with credentials 1 and 2 becomes an OR of their two authIds; kUser with 1 and
            // 1 leaves `second` empty and becomes one plain authId.
            if (!first.empty() && !second.empty()) {
                out.choiceId = SecurityCondition::opOrCid;
                out.opOr = new SecurityConditionSeqOf1;
                for (const Bytes* id : std::initializer_list<const Bytes*>{&first, &second}) {
                    SecurityCondition element;
                    setAuthId(element, *id);
                    out.opOr->push_back(element);
                }
                return true;
            }
            if (first.empty() && second.empty()) return false;
            // Only one of the two could be named. Writing that one alone is narrower than the
            // original condition, never wider.
            setAuthId(out, first.empty() ? second : first);
            return true;
        }
        default:
            // "Never" and codes this mapping does not know grant nothing.
            return false;
    }
}

void accessConditionsToAccessRules(const std::vector<AccessConditionRule>& rules, CommonObjectAttributesSeqOf*& out,
                                   const CredentialMap& credentials)
{
    // `out` is not touched here, so the caller must have it null for the list to be absent.
    // Otherwise the new list simply replaces the pointer.
    if (rules.empty()) return;
    out = new CommonObjectAttributesSeqOf;
    for (const auto& rule : rules) {
        AccessControlRule card;
        // The size is set before the condition is tried, so that a rule which fails below still
        // has its eleven-bit mode with no operation in it.
        card.accessMode.SetSize(11);
        if (accessConditionToSecurityCondition(rule._accessCondition, card.securityCondition, credentials)) {
            operationsToAccessMode(rule._operations, card.accessMode);
        } else {
            // A CHOICE needs a selected alternative to be encoded, so "always" fills the place. It
            // grants nothing because the mode bits stay clear; filling in the operations here
            // would open them to everyone.
            card.securityCondition.choiceId = SecurityCondition::alwaysCid;
            card.securityCondition.always = new SNACC::AsnNull;
        }
        out->push_back(card);
    }
}

void changeCredentialFromRules(const CommonObjectAttributesSeqOf* rules, const AuthIdNumberMap& numbers,
                               const SeIdentifierMap& seIds, bool changeAllowed, unsigned char defaultId,
                               unsigned char& out)
{
    if (!changeAllowed) {
        out = 0xFF;
        return;
    }
    // Without rules `out` keeps what the caller put there, so it must be initialised before the
    // call; fillCommon starts with 0.
    if (!rules) return;
    const AccessControlRule* rule = firstRuleWith(*rules, 1);
    // Rules exist but none covers bit 1, so the protecting credential decides. This differs from
    // having no rules, where the default is not used.
    if (!rule) {
        out = defaultId;
        return;
    }
    const SecurityCondition& sc = rule->securityCondition;
    if (sc.choiceId == SecurityCondition::alwaysCid) {
        out = 0;
    } else if (sc.choiceId == SecurityCondition::authIdCid && sc.authId) {
        out = numberOf(*sc.authId, numbers);
    } else if (sc.choiceId == SecurityCondition::authReferenceCid && sc.authReference &&
               referenceNamesUserOrExternal(*sc.authReference)) {
        // Conditions not handled in this chain, such as OR, AND, NOT or a reference by another
        // method, also leave `out` at the caller's value.
        out = seLookup(*sc.authReference, numbers, seIds);
    }
}

void unblockCredentialsFromRules(const CommonObjectAttributesSeqOf* rules, const AuthIdNumberMap& numbers,
                                 const SeIdentifierMap& seIds, bool unblockAllowed, unsigned char defaultId,
                                 std::vector<unsigned char>& out)
{
    if (!unblockAllowed) {
        out.push_back(0xFF);
        return;
    }
    // Without access rules, the object that protects an authentication object (the authId of its common
    // attributes, as a PIN names its PUK) is the one that unblocks it.
    if (!rules) {
        if (defaultId != 0) out.push_back(defaultId);
        return;
    }
    const AccessControlRule* rule = firstRuleWith(*rules, 4);
    if (!rule) {
        // A rule list that is silent on bit 4 and has no protecting credential means disabled, so
        // 0xFF is added. Without a rule list the same case adds nothing.
        out.push_back(defaultId != 0 ? defaultId : 0xFF);
        return;
    }
    const SecurityCondition& sc = rule->securityCondition;
    // Adds a referenced credential only if it resolves to a number; a null reference, another
    // method or an unknown environment adds nothing.
    auto reference = [&](const AuthReference* ref) {
        if (!ref || !referenceNamesUserOrExternal(*ref)) return;
        const unsigned char id = seLookup(*ref, numbers, seIds);
        if (id) out.push_back(id);
    };
    switch (sc.choiceId) {
        case SecurityCondition::alwaysCid:
            out.push_back(0);
            break;
        case SecurityCondition::authIdCid:
            if (sc.authId) out.push_back(numberOf(*sc.authId, numbers));
            break;
        case SecurityCondition::authReferenceCid:
            reference(sc.authReference);
            break;
        // Each authId or reference adds its own entry, in card order: alternatives that resolve to
        // 3 and 4 append 3, then 4. Nested conditions of other kinds are passed over.
        case SecurityCondition::opOrCid:
            if (!sc.opOr) break;
            for (const auto& element : *sc.opOr) {
                if (element.choiceId == SecurityCondition::authIdCid && element.authId)
                    out.push_back(numberOf(*element.authId, numbers));
                else if (element.choiceId == SecurityCondition::authReferenceCid)
                    reference(element.authReference);
            }
            break;
        default:
            break;
    }
}

namespace {

void appendEfidOrPath(const SNACC::AsnOcts& octs, ObjectPath& out)
{
    std::string hex = core::bytesToHex(octs.c_ustr(), octs.Len());
    // All two-byte components but the last are directories, and the last is the file. Octets
    // 3F0050154401 give directories 3F00 and 5015 and id 0x4401; the two octets 4401 only set the
    // id and keep the base directories.
    while (hex.size() > 4) {
        const std::string component = hex.substr(0, 4);
        // A path that starts at the master file is absolute, so the base passed in by the caller
        // is dropped. The comparison needs bytesToHex to give upper-case digits.
        if (component == "3F00") out.adfList.clear();
        out.adfList.push_back(core::hexToBytes(component));
        hex.erase(0, 4);
    }
    out.id = static_cast<std::uint16_t>(std::strtoul(hex.c_str(), nullptr, 16));
}

}  // namespace

void pathToIsoPath(const Path* path, ObjectPath& out, bool& understood)
{
    understood = false;
    if (!path) return;
    const PathChoice& choice = path->efidOrTagChoice;
    if (choice.choiceId == PathChoice::efidOrPathCid) {
        if (!choice.efidOrPath || choice.efidOrPath->Len() == 0) return;
        appendEfidOrPath(*choice.efidOrPath, out);
        understood = true;
    } else if (choice.choiceId == PathChoice::appFileRefCid && choice.appFileRef) {
        // The application identifier becomes one directory component after the base, and the
        // optional path continues from it. Without a path the id stays that of the base.
        const auto& aid = choice.appFileRef->aid;
        out.adfList.emplace_back(aid.c_ustr(), aid.c_ustr() + aid.Len());
        if (choice.appFileRef->efidOrpath.Len() != 0) appendEfidOrPath(choice.appFileRef->efidOrpath, out);
        understood = true;
    }
}

void objectPathToPath(const ObjectPath& object, const ObjectPath& application, Path& out)
{
    std::list<std::vector<unsigned char>> rest = object.adfList;
    if (application.id != 0 || !application.adfList.empty()) {
        auto base = application.adfList.begin();
        // Removes the leading directories shared with the application. An object in 3F00/5015 with
        // id 0x4401, under an application in 3F00/5015, leaves only the octets 44 01.
        while (!rest.empty() && base != application.adfList.end() && rest.front() == *base) {
            rest.pop_front();
            ++base;
        }
    }
    // File identifiers are two bytes long, so a longer component is an application identifier such
    // as pathToIsoPath stores. It cannot be part of a string of file identifiers and is left out.
    if (!rest.empty() && rest.front().size() >= 3) rest.pop_front();
    Bytes octs;
    for (const auto& component : rest) octs.insert(octs.end(), component.begin(), component.end());
    // Id 0 stands for no file, so only the directories are written. The high byte goes first, the
    // order appendEfidOrPath reads. If nothing remains the string is empty, which pathToIsoPath
    // reports as not understood.
    if (object.id != 0) {
        octs.push_back(static_cast<std::uint8_t>(object.id >> 8));
        octs.push_back(static_cast<std::uint8_t>(object.id & 0xFF));
    }
    out.efidOrTagChoice.choiceId = PathChoice::efidOrPathCid;
    out.efidOrTagChoice.efidOrPath = new SNACC::AsnOcts(reinterpret_cast<const char*>(octs.data()), octs.size());
}

}  // namespace scframework::pkcs15map
