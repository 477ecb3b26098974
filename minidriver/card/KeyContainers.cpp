/*
 * Keeps a list of key containers and the card objects behind them consistent while containers are
 * chosen, renamed, imported or created. The functions share no state: each works on its arguments,
 * and card access comes in as callbacks, so the order of writes and the undoing of failed ones are
 * decided here while the caller does the writing. In the container flags, bit 0x01 marks a valid
 * container and bit 0x02 the default one. For a new key, newKeyUsages turns the key spec into
 * usage and PIN-mode masks of the form describeNewContainerKey takes, which turns them into access
 * rules and a condition per usage.
 */
#include "minidriver/card/KeyContainers.h"

#include <algorithm>

#include "platform/StatusCodes.h"
#include "scframework/datamodel/CardProfile.h"
#include "scframework/datamodel/CertificateObject.h"
#include "scframework/datamodel/KeyObject.h"
#include "scframework/framework-crypto/PublicKeyInfo.h"

namespace tessel::minidriver {

namespace dm = scframework::datamodel;

// One pass finds two candidates, the lowest-indexed valid container that has the default flag and
// the lowest-indexed valid one of all; the second counts only when the first is missing. Index
// decides, not position: with index 2 (flags 0x03) stored before index 0 (flags 0x01), index 2
// stays the default, and had neither the flag, index 0 would get it.
void keepSingleDefault(std::vector<SmartcardContainer>& containers)
{
    SmartcardContainer* chosen = nullptr;
    SmartcardContainer* firstValid = nullptr;
    for (auto& container : containers) {
        if ((container.flags & 0x01) == 0) continue;
        if (firstValid == nullptr || container.index < firstValid->index) firstValid = &container;
        if ((container.flags & 0x02) != 0 && (chosen == nullptr || container.index < chosen->index))
            chosen = &container;
    }
    if (chosen == nullptr) chosen = firstValid;
    // Invalid containers lose the flag here too, since they can never be the chosen one. When no
    // container is valid, the list ends with no default at all.
    for (auto& container : containers)
        if (&container != chosen) container.flags &= static_cast<uint8_t>(~0x02);
    if (chosen != nullptr) chosen->flags |= 0x02;
}

bool makeDefaultContainer(std::vector<SmartcardContainer>& containers, uint8_t index)
{
    // The target is looked up before any flag is touched, so an unknown or invalid index leaves
    // the present default in place.
    auto target = std::find_if(containers.begin(), containers.end(),
                               [&](const SmartcardContainer& c) { return c.index == index && (c.flags & 0x01) != 0; });
    if (target == containers.end()) return false;
    for (auto& container : containers) container.flags &= static_cast<uint8_t>(~0x02);
    target->flags |= 0x02;
    return true;
}

DWORD keySpecFromKeyUsage(DWORD keySpec, uint32_t keyUsage)
{
    if (keySpec < 1 || keySpec > 8) return keySpec;
    // The curve number is the position within each group of three: spec 7 gives (7 - 3) % 3 = 1,
    // hence exchange spec 7 and signature spec 4, so a change of purpose never changes the curve.
    const bool rsa = keySpec <= 2;
    // The EC specs run by curve: 3 to 5 sign, 6 to 8 agree keys, P-256 first.
    const DWORD curve = rsa ? 0 : (keySpec - 3) % 3;
    const DWORD exchange = rsa ? 1 : 6 + curve;
    const DWORD signature = rsa ? 2 : 3 + curve;
    constexpr uint32_t kEnciphersOrAgrees = 0x20 | 0x10 | 0x08 | 0x01 | 0x8000;
    constexpr uint32_t kNonRepudiation = 0x40;
    DWORD spec = keySpec;
    // The order of these two tests is the precedence: an RSA certificate with usage 0x60 is first
    // given spec 1 and then spec 2, because nonRepudiation is tested last.
    if (keyUsage & kEnciphersOrAgrees) spec = exchange;
    if (keyUsage & kNonRepudiation) spec = signature;
    return spec;
}

bool hasSmartcardLogonUsage(const std::vector<std::string>& extendedKeyUsages)
{
    return std::find(extendedKeyUsages.begin(), extendedKeyUsages.end(), "1.3.6.1.4.1.311.20.2.2") !=
           extendedKeyUsages.end();
}

namespace {

struct IdHolder
{
    dm::DataObject* object;
    Bytes* id;
};

}  // namespace

DWORD updateKeyId(dm::CardProfile& profile, const Bytes& oldId, const Bytes& newId, const KeyIdWriter& writeOnCard)
{
    // The whole profile is scanned before the first card write, so an id that is empty or already
    // taken is refused with card and profile untouched.
    if (newId.empty()) return SCARD_E_UNEXPECTED;
    std::vector<IdHolder> holders;
    bool hasPrivate = false;
    for (auto& application : profile.applications) {
        for (auto& key : application->privateKeys) {
            // An object that already has newId would become indistinguishable from the renamed
            // key. The second half of the test lets a rename to the same id through, where each
            // holder would otherwise clash with itself.
            if (key->id == newId && newId != oldId) return SCARD_E_UNEXPECTED;
            if (key->id == oldId) {
                holders.push_back({key.get(), &key->id});
                hasPrivate = true;
            }
        }
        for (auto& key : application->publicKeys) {
            if (key->id == newId && newId != oldId) return SCARD_E_UNEXPECTED;
            if (key->id == oldId) holders.push_back({key.get(), &key->id});
        }
        for (auto& certificate : application->certificates) {
            auto* x509 = dynamic_cast<dm::X509CertificateObject*>(certificate.get());
            if (x509 == nullptr) continue;
            if (x509->id == newId && newId != oldId) return SCARD_E_UNEXPECTED;
            if (x509->id == oldId) holders.push_back({x509, &x509->id});
        }
    }
    // This comes before the test for equal ids, so renaming a key that does not exist is reported
    // even when both ids are the same.
    if (!hasPrivate) return SCARD_E_NO_KEY_CONTAINER;
    if (newId == oldId) return 0;
    for (size_t done = 0; done < holders.size(); ++done) {
        const DWORD status = writeOnCard ? writeOnCard(*holders[done].object, newId) : 0;
        if (status != 0) {
            // Only the objects before the failed one are put back, latest first: when the third
            // write fails, the second and then the first get oldId again. The results of these
            // writes are ignored, so the caller sees the failure that started the undoing. The
            // callback is certainly set here, as a missing one counts as status 0.
            for (size_t undo = done; undo-- > 0;) writeOnCard(*holders[undo].object, oldId);
            return status;
        }
    }
    // The ids in memory change only after every card write has succeeded. Until then the objects
    // passed to the callback still carry oldId, and the new id reaches it as the argument.
    for (auto& holder : holders) *holder.id = newId;
    return 0;
}

namespace {

// A value of zeros alone comes out empty, which is how makeRsaImportFields recognises a zero
// modulus or exponent.
Bytes stripLeadingZeros(const Bytes& value)
{
    auto first = std::find_if(value.begin(), value.end(), [](unsigned char b) { return b != 0; });
    return Bytes(first, value.end());
}

// Zeros are stripped before the length is checked, so a sign byte in front does not make a number
// too long: 00 01 02 fits size 2 as 01 02, and size 4 gives 00 00 01 02. An empty value succeeds
// as zero bytes only, and a value that is too long leaves `out` unchanged.
bool padLeftTo(const Bytes& value, size_t size, Bytes& out)
{
    Bytes stripped = stripLeadingZeros(value);
    if (stripped.size() > size) return false;
    out.assign(size - stripped.size(), 0);
    out.insert(out.end(), stripped.begin(), stripped.end());
    return true;
}

}  // namespace

bool makeRsaImportFields(uint32_t bits, const Bytes& modulus, const Bytes& publicExponent, const Bytes& p,
                         const Bytes& q, const Bytes& dp, const Bytes& dq, const Bytes& qinv, RsaImportFields& out)
{
    RsaImportFields fields;
    fields.bits = bits;
    fields.publicExponent = stripLeadingZeros(publicExponent);
    // A multiple of 16 bits makes both bits/8 and bits/16 whole byte counts: 2048 gives a modulus
    // of 256 bytes and private fields of 128. Modulus and exponent are tested for zero here
    // because padding would hide an empty modulus and the exponent is not padded.
    if (bits == 0 || bits % 16 != 0 || fields.publicExponent.empty() || stripLeadingZeros(modulus).empty())
        return false;
    const size_t half = bits / 16;
    if (!padLeftTo(modulus, bits / 8, fields.modulus) || !padLeftTo(p, half, fields.primeP) ||
        !padLeftTo(q, half, fields.primeQ) || !padLeftTo(dp, half, fields.exponentP) ||
        !padLeftTo(dq, half, fields.exponentQ) || !padLeftTo(qinv, half, fields.coefficient))
        return false;
    // The fields are built in a local object, so a failure at any of them leaves the caller's
    // `out` as it was.
    out = std::move(fields);
    return true;
}

Bytes rsaSubjectPublicKeyInfo(const Bytes& modulus, const Bytes& publicExponent)
{
    // A zero modulus or exponent makes no key, whatever OpenSSL would take.
    const auto nonZero = [](const Bytes& v) {
        return std::any_of(v.begin(), v.end(), [](unsigned char c) { return c; });
    };
    if (!nonZero(modulus) || !nonZero(publicExponent)) return {};
    return scframework::crypto::rsaPublicKeyInfo(modulus, publicExponent);
}

DWORD runImport(const ImportSteps& steps)
{
    // Both creating steps are required before either runs; otherwise a missing private step would
    // show up only once the public key was on the card. The removing step is optional, and without
    // it a failed import leaves the public key there.
    if (!steps.createPrivateKey || !steps.createPublicKey) return SCARD_F_UNKNOWN_ERROR;
    const DWORD publicStatus = steps.createPublicKey();
    if (publicStatus != 0) return publicStatus;
    const DWORD privateStatus = steps.createPrivateKey();
    if (privateStatus != 0) {
        if (steps.removePublicKey) steps.removePublicKey();
        return privateStatus;
    }
    return 0;
}

namespace {

/// The access mode that a key usage is checked under.
int accessModeOfUsage(int usage)
{
    // `usage` is a bit number of the key's usage mask, and the result is a bit number in a rule's
    // operations, the same numbering pinModes uses. Mask 0x004 is usage 2, which gives mode 9, and
    // bit 9 is the 0x200 in pinModes.
    switch (usage) {
        case 0:
        case 4:
        case 8:
            return 8;  // encipher, keyEncipher, derive: pso_encipher
        case 1:
        case 5:
            return 7;  // decipher, keyDecipher: pso_decipher
        case 9:
            return 5;  // nonRepudiation: pso_cds
        default:
            return 9;  // sign, signRecover and the further usages: int_auth
    }
}

}  // namespace

bool newKeyUsages(DWORD keySpec, bool imported, NewKeyUsages& out)
{
    // The three values are the private usage, the public usage and the PIN modes. Imported
    // exchange keys get 0x006 instead of 0x026, which drops bit 5, keyDecipher. PIN modes 0x280
    // are bits 7 and 9, deciphering and int_auth; 0x200 is int_auth alone.
    switch (keySpec) {
        case AT_KEYEXCHANGE:
            out = {static_cast<uint16_t>(imported ? 0x006 : 0x026), 0x051, 0x280};
            return true;
        case AT_SIGNATURE:
        case 3:
        case 4:
        case 5:
            out = {0x004, 0x040, 0x200};
            return true;
        case 6:
        case 7:
        case 8:
            out = {0x104, 0x140, 0x280};
            return true;
        default:
            return false;
    }
}

Bytes curveOfKeySpec(DWORD keySpec)
{
    // The pairs 3 and 6, 4 and 7, 5 and 8 share a curve, the same grouping keySpecFromKeyUsage
    // computes; the two must stay in step.
    switch (keySpec) {
        case 3:
        case 6:
            return {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
        case 4:
        case 7:
            return {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x22};
        case 5:
        case 8:
            return {0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x23};
        default:
            return {};
    }
}

void describeNewContainerKey(dm::KeyObject& key, bool isPrivate, uint16_t usage, uint16_t pinModes,
                             uint8_t credentialId, uint8_t altCredentialId, const std::string& name, uint32_t keySize)
{
    const uint8_t alt = altCredentialId == credentialId ? 0 : altCredentialId;
    const dm::AccessCondition user(dm::AccessCondition::kUser, credentialId, alt);
    key.label = name;
    key.keySize = keySize;
    key.priv = isPrivate;
    key.modifiable = false;
    key.copyable = false;
    key.destroyable = true;
    key.keyProperties = dm::KeyObject::KeyProperties(isPrivate ? 0x0B : 0x04);
    if (isPrivate) key.defaultCredentialId = credentialId;
    std::vector<dm::AccessConditionRule> rules;
    dm::AccessConditionRule read;
    read._operations.set(dm::AccessConditionRule::kRead);
    read._accessCondition = dm::AccessCondition::ALWAYS;
    rules.push_back(read);
    dm::AccessConditionRule change;
    change._operations.set(dm::AccessConditionRule::kUpdate);
    change._operations.set(dm::AccessConditionRule::kDelete);
    change._accessCondition = isPrivate ? user : dm::AccessCondition::ALWAYS;
    rules.push_back(change);
    if (isPrivate) {
        dm::AccessConditionRule use;
        // The mask is taken over bit by bit as access modes, so these are the modes that need the
        // user's credential. A public key gets no such rule, and its pinModes argument has no
        // effect.
        use._operations = std::bitset<11>(pinModes);
        use._accessCondition = user;
        rules.push_back(use);
    }
    key.accessConditionRules = rules;
    key.keyOperations = dm::KeyObject::KeyOperations(usage);
    key.keyOperationAccess.clear();
    // Each usage that is set takes the condition of the first rule covering its access mode, so
    // the order of `rules` matters. Usages 6 and 7 get no entry, and a usage whose mode no rule
    // covers keeps the kPassword condition with credential 0. The map was cleared before, so no
    // entry of an earlier description survives.
    for (int bit = 0; bit < 14; ++bit) {
        if (!key.keyOperations.test(static_cast<size_t>(bit)) || bit == 6 || bit == 7) continue;
        const auto mode = static_cast<size_t>(accessModeOfUsage(bit));
        dm::AccessCondition condition(dm::AccessCondition::kPassword, 0, 0);
        for (const auto& rule : rules)
            if (rule._operations.test(mode)) {
                condition = rule._accessCondition;
                break;
            }
        key.keyOperationAccess[bit] = condition;
    }
}

}  // namespace tessel::minidriver
