// The key compilers: data-model access rules to IAS-ECC compact security attributes.
#include "scframework/ias/KeySecurityAttributes.h"

#include <algorithm>

namespace scframework::ias {

using datamodel::AccessCondition;
using datamodel::AccessConditionRule;
using datamodel::KeyObject;

namespace {

// Access-mode bits of the data model's rules.
constexpr size_t kRead = 0, kUpdate = 1, kExecute = 2, kDelete = 3, kPsoCds = 5, kPsoVerify = 6, kPsoDecipher = 7,
                 kPsoEncipher = 8, kIntAuth = 9, kExtAuth = 10;
// Mode byte of a fresh key builder. A group still equal to it has had no mode bit set, which is
// how encodeGroups recognises an unused alternative.
constexpr uint8_t kMarker = 0x80;

// Finds the builder's position for a mode bit and stores the condition there. A later call for the
// same bit replaces the earlier condition, so the order of calls decides the result.
template <class B>
void setBit(B& builder, uint8_t bit, uint8_t condition)
{
    const auto it = std::find(builder.modeBits.begin(), builder.modeBits.end(), bit);
    // A bit the builder does not list is dropped silently; 0x20, for example, has no position in
    // the EC public key builder.
    if (it == builder.modeBits.end()) return;
    builder.set(static_cast<size_t>(it - builder.modeBits.begin()), condition);
}

template <class B>
Bytes encodeGroups(const B& main, const B* alternative)
{
    Bytes out = main.build()->encode();
    // The alternative follows the main group with a mode byte of its own. One that holds just mode
    // 0x02 under environment 2 adds the bytes 82 12.
    if (alternative && alternative->accessMode != kMarker) {
        const Bytes second = alternative->build()->encode();
        out.append(second.data(), second.size());
    }
    return out;
}

}  // namespace

uint8_t KeySecurityAttributes::getCredentialSecurityEnvironment(uint8_t reference) const
{
    if (reference == 0) return 0;
    const auto it = m_credentials.find(reference);
    // The fallback 2 covers unknown credentials too, so a caller that must tell them apart has to
    // look in the map itself, as credentialCondition does.
    if (it == m_credentials.end() || !it->second || it->second->_se == 0) return 2;
    return it->second->_se;
}

uint8_t KeySecurityAttributes::getUserPinSecurityEnvironment() const
{
    const datamodel::PasswordCredential* pin = datamodel::findPasswordCredential(m_credentials);
    return pin ? getCredentialSecurityEnvironment(pin->_credentialID) : 0;
}

uint8_t KeySecurityAttributes::getAdminSecurityEnvironment() const
{
    const datamodel::Credential* admin = datamodel::findChallengeResponseCredential(m_credentials);
    if (!admin) admin = datamodel::findSignaturePasswordCredential(m_credentials);
    return admin ? getCredentialSecurityEnvironment(admin->_credentialID) : 0xFF;
}

uint8_t KeySecurityAttributes::credentialCondition(uint8_t reference) const
{
    const auto it = m_credentials.find(reference);
    // This test comes before the environment lookup because that lookup answers 2 for an unknown
    // credential, which would turn into condition 12 instead of FF.
    if (reference == 0 || it == m_credentials.end() || !it->second) return condition::kNever;
    return condition::credential(getCredentialSecurityEnvironment(reference));
}

// Fallback for mode bits that no rule decided. A key with priv set and a user PIN in environment 1
// gets 11; a key without priv gets 00.
uint8_t KeySecurityAttributes::defaultCondition(const KeyObject& key) const
{
    if (!key.priv) return condition::kAlways;
    return condition::credential(getUserPinSecurityEnvironment());
}

namespace {

/// One rule's condition for one mode bit: sets it in the main group and, with a usable alternative credential,
/// in the alternative group.
template <class B>
void applyCondition(const KeySecurityAttributes& self, const AccessCondition& ac, uint8_t bit, B& main, B* alternative)
{
    if (ac._acByte == 0x00) {
        setBit(main, bit, condition::kAlways);
        return;
    }
    if (ac._acByte == 0xFF) {
        setBit(main, bit, condition::kNever);
        return;
    }
    // With 7 in the low four bits the rule writes nothing: the mode bit stays unset, or keeps the
    // condition an earlier call gave it.
    if ((ac._acByte & 0x0F) == 7) return;
    setBit(main, bit, self.credentialCondition(ac._credentialID));
    // The main group is complete at this point. A null alternative pointer, no second credential
    // or the same credential twice leaves the rule with one group.
    if (!alternative || ac._credentialAltID == 0 || ac._credentialAltID == ac._credentialID) return;
    const uint8_t altCondition = self.credentialCondition(ac._credentialAltID);
    // An unknown alternative credential opens nothing, and one in the same environment adds nothing.
    if (altCondition == condition::kNever || self.getCredentialSecurityEnvironment(ac._credentialAltID) ==
                                                 self.getCredentialSecurityEnvironment(ac._credentialID))
        return;
    setBit(*alternative, bit, altCondition);
}

}  // namespace

// Works in three passes: conditions from the key's operations, then the rules in list order, then
// fixed values and defaults. Each pass may overwrite the one before. A key with operation 2 and
// priv set, no rules, and both default credential and user PIN in environment 1 gives AB 11 11 11
// 00, for modes 20, 08, 02 and 01.
template <class B>
Bytes KeySecurityAttributes::compilePrivate(const KeyObject& key, bool ec) const
{
    B main, alternative;
    // An unknown default credential yields environment 2 here and so condition 12, which the check
    // below has to replace with FF.
    const uint8_t defaultEnvironment = getCredentialSecurityEnvironment(key.defaultCredentialId);
    uint8_t d = defaultEnvironment == 0 ? condition::kAlways : condition::credential(defaultEnvironment);
    // A default credential the profile does not know protects the key with "never".
    if (key.defaultCredentialId != 0 && credentialCondition(key.defaultCredentialId) == condition::kNever)
        d = condition::kNever;
    // The operation bits behind mode 0x10 differ by key type: bit 8 for EC, bit 1 or bit 5 for
    // RSA.
    const bool decipher = ec ? key.keyOperations.test(8) : (key.keyOperations.test(1) || key.keyOperations.test(5));
    if (decipher) setBit(main, 0x10, d);
    if (key.keyOperations.test(2)) setBit(main, 0x20, d);
    if (key.keyOperations.test(9)) setBit(main, 0x40, d);

    bool updateOrDelete = false;
    const std::vector<AccessConditionRule>& rules = key.accessConditionRules;
    for (const AccessConditionRule& rule : rules) {
        const auto& ops = rule._operations;
        const AccessCondition& ac = rule._accessCondition;
        if (ops.test(kRead)) {
            applyCondition(*this, ac, 0x01, main, &alternative);
            if (main.accessMode & 0x01) main.conditions[5] = condition::kAlways;
        }
        if (ops.test(kUpdate) || ops.test(kDelete)) {
            // Set even if applyCondition leaves the bit alone, so a matching rule keeps the
            // default below from being applied.
            updateOrDelete = true;
            applyCondition(*this, ac, 0x02, main, &alternative);
        }
        if (ops.test(kPsoCds)) applyCondition(*this, ac, 0x40, main, &alternative);
        if (ops.test(kPsoDecipher)) applyCondition(*this, ac, 0x10, main, &alternative);
        if (ops.test(kIntAuth)) applyCondition(*this, ac, 0x20, main, &alternative);
        // Mode 0x08 follows every rule; a key that was not made on the card never allows it.
        if (!key.keyProperties.test(4))
            setBit(main, 0x08, condition::kNever);
        else
            applyCondition(*this, ac, 0x08, main, &alternative);
    }
    // Runs after the loop so that the main group's read condition ends as 00 whatever the rules
    // said. The alternative group is not touched here.
    setBit(main, 0x01, condition::kAlways);
    if (!updateOrDelete) setBit(main, 0x02, defaultCondition(key));
    // With at least one rule the loop has already dealt with mode 0x08, so the default is needed
    // just for an empty list.
    if (rules.empty()) setBit(main, 0x08, defaultCondition(key));
    return encodeGroups(main, &alternative);
}

// Same scheme as compilePrivate, but without conditions from the key's operations. A key with no
// rules and no priv flag gives CB FF 00 00 00.
template <class B>
Bytes KeySecurityAttributes::compilePublic(const KeyObject& key, bool withAlternative, bool withExternalAuth) const
{
    B main, alternative;
    // Starting value that a PSO verify rule may replace; without such a rule mode 0x40 stays at
    // FF.
    setBit(main, 0x40, condition::kNever);
    // A null pointer here makes applyCondition ignore second credentials and encodeGroups return
    // the main group alone.
    B* alt = withAlternative ? &alternative : nullptr;
    bool updateOrDelete = false, execute = false;
    for (const AccessConditionRule& rule : key.accessConditionRules) {
        const auto& ops = rule._operations;
        const AccessCondition& ac = rule._accessCondition;
        if (ops.test(kRead)) {
            applyCondition(*this, ac, 0x01, main, alt);
            if (main.accessMode & 0x01) setBit(main, 0x01, condition::kAlways);
        }
        if (ops.test(kUpdate) || ops.test(kDelete)) {
            updateOrDelete = true;
            applyCondition(*this, ac, 0x02, main, alt);
        }
        if (ops.test(kExecute)) {
            execute = true;
            applyCondition(*this, ac, 0x08, main, alt);
        }
        if (ops.test(kPsoVerify)) applyCondition(*this, ac, 0x40, main, alt);
        if (withExternalAuth && ops.test(kExtAuth)) applyCondition(*this, ac, 0x20, main, alt);
    }
    setBit(main, 0x01, condition::kAlways);
    if (!updateOrDelete) setBit(main, 0x02, defaultCondition(key));
    if (!execute) setBit(main, 0x08, defaultCondition(key));
    return encodeGroups(main, alt);
}

Bytes KeySecurityAttributes::compileRsaPrivateKeyAccessConditions(const KeyObject& key) const
{
    return compilePrivate<ACRsaPrivateKeyBuilder>(key, false);
}

Bytes KeySecurityAttributes::compileEcPrivateKeyAccessConditions(const KeyObject& key) const
{
    return compilePrivate<ACEccPrivateKeyBuilder>(key, true);
}

Bytes KeySecurityAttributes::compileRsaPublicKeyAccessConditions(const KeyObject& key) const
{
    return compilePublic<ACRsaPublicKeyBuilder>(key, true, true);
}

Bytes KeySecurityAttributes::compileEcPublicKeyAccessConditions(const KeyObject& key) const
{
    return compilePublic<ACEccPublicKeyBuilder>(key, false, false);
}

// Builds a single group, so second credentials in the rules have no effect. A key with priv set,
// no rules and a user PIN in environment 1 gives 83 11 00.
Bytes KeySecurityAttributes::compileSymmetricKeyAccessConditions(const KeyObject& key) const
{
    ACSymmetricKeyBuilder main;
    bool updateOrDelete = false;
    for (const AccessConditionRule& rule : key.accessConditionRules) {
        const auto& ops = rule._operations;
        const AccessCondition& ac = rule._accessCondition;
        setBit(main, 0x01, condition::kAlways);
        if (ops.test(kUpdate) || ops.test(kDelete)) {
            updateOrDelete = true;
            // The cast is required: a bare nullptr has no pointer type from which the template
            // parameter could be deduced.
            applyCondition(*this, ac, 0x02, main, static_cast<ACSymmetricKeyBuilder*>(nullptr));
        }
        if (ops.test(kPsoDecipher)) applyCondition(*this, ac, 0x10, main, static_cast<ACSymmetricKeyBuilder*>(nullptr));
        if (ops.test(kPsoEncipher)) applyCondition(*this, ac, 0x40, main, static_cast<ACSymmetricKeyBuilder*>(nullptr));
    }
    setBit(main, 0x01, condition::kAlways);
    if (!updateOrDelete) setBit(main, 0x02, defaultCondition(key));
    return main.build()->encode();
}

}  // namespace scframework::ias
