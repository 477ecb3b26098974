// Authentication objects and credentials.
#include "scframework/pkcs15map/AuthObjects.h"

#include <algorithm>

#include "cbeff-smartcard-bido.h"
#include "scframework/core/StringUtils.h"
#include "scframework/framework-asn1/framework-asn1-iso7816-15/src/DirectoryFile.h"

namespace scframework::pkcs15map {

using namespace scframework::iso7816_15;
using datamodel::BioInfo;
using datamodel::Credential;
using datamodel::ObjectPath;

namespace {

// The length decides how much is copied, so identifiers and templates with zero bytes in them come
// through whole.
Bytes octets(const SNACC::AsnOcts& o)
{
    return Bytes(o.c_ustr(), o.c_ustr() + o.Len());
}

// A missing authId and one that was never indexed both give 0, which indexAuthObjects does not
// assign to an object.
unsigned char numberOf(const SNACC::AsnOcts* authId, const AuthIdNumberMap& numbers)
{
    if (!authId) return 0;
    const auto it = numbers.find(octets(*authId));
    return it == numbers.end() ? 0 : it->second;
}

std::string labelOf(const CommonObjectAttributes& common)
{
    return common.label ? core::wstringToUtf8(*common.label) : std::string();
}

// Only states 0 to 5 are taken over. An absent value or one outside that range, for example 7,
// reads as no state.
int lifeCycleOf(const CommonObjectAttributes& common)
{
    if (!common.currentLCS) return Credential::kNoLifeCycleState;
    const std::int64_t value = integerValue(*common.currentLCS, 4);
    return value >= 0 && value <= 5 ? static_cast<int>(value) : Credential::kNoLifeCycleState;
}

// Card references are bytes, but an INTEGER is signed: the single content byte 0x81 reads as -127,
// and the cast turns it back into 129.
unsigned char oneByte(const SNACC::AsnInt& value)
{
    return static_cast<unsigned char>(static_cast<std::uint64_t>(integerValue(value, 1)));
}

// Members every credential kind takes alike from the common attributes.
void fillCommon(Credential& credential, const CommonObjectAttributes& common,
                const CommonAuthenticationObjectAttributes& cls, const AuthIdNumberMap& numbers,
                const SeIdentifierMap& seIds, bool changeAllowed, bool unblockAllowed)
{
    // cls.authId is the object's own identifier, while common.authId below names the object that
    // protects it. Mixing them up would make a PIN its own unblocking credential.
    if (cls.authId) credential._extendedID = octets(*cls.authId);
    credential._se = cls.seIdentifier ? oneByte(*cls.seIdentifier) : 0;
    credential._lifeCycleState = lifeCycleOf(common);
    // The protecting object may come later in the file or in another one, so `numbers` must be
    // complete before any credential is converted; otherwise this gives 0.
    const unsigned char protecting = numberOf(common.authId, numbers);
    unsigned char change = 0;
    // With no rules and changing allowed, the number stays 0. When changing is not allowed the
    // call is made even without rules, because it is what supplies 0xFF.
    if (common.accessControlRules || !changeAllowed)
        changeCredentialFromRules(common.accessControlRules, numbers, seIds, changeAllowed, protecting, change);
    credential._changeCredentialID = change;
    // unblockCredentialsFromRules appends to the list, so it has to start empty.
    credential._unblockCredentialIDs.clear();
    unblockCredentialsFromRules(common.accessControlRules, numbers, seIds, unblockAllowed, protecting,
                                credential._unblockCredentialIDs);
}

bool contains(const std::string& text, const char* word)
{
    return text.find(word) != std::string::npos;
}

void decodeTemplates(const SNACC::AsnOcts& group, std::list<BioInfo>& out, int& secretType)
{
    const Bytes bytes = octets(group);
    try {
        // One INTEGER count, then that many templates, one element after another.
        std::size_t at = 0;
        // Cuts the next whole element out of the group and advances `at` past it. A length of 0
        // means the element cannot be measured; throwing then keeps the loop below from reading
        // the same place again.
        auto next = [&bytes, &at]() {
            const std::size_t length = iso7816_15::berElementLength(bytes.data() + at, bytes.size() - at);
            if (length == 0)
                throw SNACC::SnaccException(__FILE__, __LINE__, "decodeTemplates", "malformed", DECODE_ERROR);
            Bytes element(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                          bytes.begin() + static_cast<std::ptrdiff_t>(at + length));
            at += length;
            return element;
        };
        SNACC::AsnInt count;
        decodeDer(next(), count);
        const std::int64_t n = integerValue(count, 4);
        // The count comes from the card and is not checked against the data. A negative one reads
        // no template, and one that is too large ends with the exception from the first element
        // that cannot be read.
        for (std::int64_t i = 0; i < n; ++i) {
            cbeff_smartcard::BiometricInformationTemplate bit;
            decodeDer(next(), bit);
            // An absent or empty field becomes -1, so it stays distinct from a field that holds 0.
            auto read = [](const SNACC::AsnOcts* o) { return o && o->Len() ? octsHexToInt(*o) : -1; };
            BioInfo info;
            info.referenceQualifier = read(bit.referenceDataQualifier);
            info.bioType = read(bit.biometricHeaderTemplate.bdbBiometricType);
            info.bioSubType = read(bit.biometricHeaderTemplate.bdbBiometricSubType);
            // The credential's kind follows the template types, and the last template of type 2 or
            // 16 decides. Types 8 and then 2 give facial; with 8 alone the caller's starting value
            // remains.
            if (info.bioType == 2) secretType = datamodel::kSecretBiometricFacial;
            if (info.bioType == 16) secretType = datamodel::kSecretBiometricIris;
            out.push_back(info);
        }
    } catch (const SNACC::SnaccException&) {
        // A bad template ends the list; the credential keeps the templates read so far.
    }
}

// Order does not matter but repetition does. Each match is erased from the copy `b`, so {x, x}
// against {x, y} fails at the second x although the sizes agree.
bool sameMultiset(std::list<BioInfo> a, std::list<BioInfo> b)
{
    if (a.size() != b.size()) return false;
    for (const BioInfo& info : a) {
        const auto it = std::find(b.begin(), b.end(), info);
        if (it == b.end()) return false;
        b.erase(it);
    }
    return true;
}

// An entry without an authId counts as having an empty one, so it matches a credential whose
// extended identifier is empty.
bool authIdMatches(const CommonAuthenticationObjectAttributes& cls, const Bytes& extendedId)
{
    return (cls.authId ? octets(*cls.authId) : Bytes()) == extendedId;
}

void writeLifeCycle(CommonObjectAttributes& common, int state)
{
    // The attributes own the state, so the old one is freed first. The pointer is cleared before
    // the test because having no state is expressed by an absent field.
    delete common.currentLCS;
    common.currentLCS = nullptr;
    if (state != Credential::kNoLifeCycleState) common.currentLCS = new LifeCycleStatus(state);
}

// Sets bit `bit`, growing a string that is too short for it; the bits it had stay as they were.
void setGrowing(SNACC::AsnBits& bits, std::size_t bit)
{
    // DER drops the trailing zero bits of a named-bit list, so a flag that is off may lie beyond
    // the end of the string. To set bit 4 in a string of 3 bits, it is first copied into one of 5
    // bits.
    if (bits.BitLen() <= bit) {
        SNACC::AsnBits grown(bit + 1);
        for (std::size_t i = 0; i < bits.BitLen(); ++i)
            if (bits.GetBit(i)) grown.SetBit(i);
        const bool nbl = true;  // the flag strings are named-bit lists
        bits.Set(grown);
        // The rule is set after Set so that it applies to the string in its grown form when the
        // entry is encoded again.
        bits.UseNamedBitListRules(nbl);
    }
    bits.SetBit(bit);
}

}  // namespace

// Bit 6 is tested before bit 7, so an object with both is an unblocking one. Bit 1 then selects
// the local variant: bits 1 and 6 give kPurposeLocalUnblock, bit 1 alone kPurposeLocalPin. For a
// security officer, bit 1 makes no difference.
int defaultPurposeFromFlags(const PasswordFlags& flags)
{
    const bool local = bitSet(flags, 1);
    if (bitSet(flags, 6)) return local ? datamodel::kPurposeLocalUnblock : datamodel::kPurposeGlobalUnblock;
    if (bitSet(flags, 7)) return datamodel::kPurposeSecurityOfficer;
    return local ? datamodel::kPurposeLocalPin : datamodel::kPurposeUserPin;
}

std::unique_ptr<Credential> toPasswordCredential(const AuthenticationObjectPwd& pwd, const AuthIdNumberMap& numbers,
                                                 const SeIdentifierMap& seIds, const ObjectPath& applicationPath)
{
    const PasswordAttributes& a = pwd.typeAttributesPwd;
    const PasswordFlags& f = a.pwdFlags;
    const std::string label = labelOf(pwd.commonObjectAttributes);
    const std::string upper = core::toUpper(label);
    int purpose;
    // The label, compared without regard to case, takes precedence over the flags. The ADVANCED
    // forms must be tested first because "ADVANCED SIGNATURE PIN" also contains "SIGNATURE PIN"
    // and would otherwise become kPurposeLocalPin.
    if (contains(upper, "ADVANCED SIGNATURE PIN"))
        purpose = datamodel::kPurposeAdvancedSignaturePin;
    else if (contains(upper, "ADVANCED SIGNATURE PUC"))
        purpose = datamodel::kPurposeAdvancedSignatureUnblock;
    else if (contains(upper, "SIGNATURE PIN") || contains(upper, "QSCD PIN") || contains(upper, "SSCD PIN"))
        purpose = datamodel::kPurposeLocalPin;
    else if (contains(upper, "SIGNATURE PUC") || contains(upper, "QSCD PUC") || contains(upper, "SSCD PUC"))
        purpose = datamodel::kPurposeLocalUnblock;
    else
        purpose = defaultPurposeFromFlags(f);

    datamodel::PinAttribute pin;
    pin.minSize = static_cast<std::uint8_t>(integerValue(a.minLength, 4));
    pin.reservedSize = static_cast<std::uint8_t>(integerValue(a.storedLength, 4));
    // The maximum length is optional on the card. Without it, the stored length is the upper
    // limit.
    pin.maxSize = a.maxLength ? static_cast<std::uint8_t>(integerValue(*a.maxLength, 4)) : pin.reservedSize;
    const std::int64_t type = integerValue(a.pwdType, 4);
    pin.format = type >= 0 && type <= 4 ? static_cast<int>(type) : datamodel::PinAttribute::kAsciiNumeric;
    pin.caseSensitive = bitSet(f, 0);
    pin.padded = bitSet(f, 5);
    // The card's padding character counts only when flag bit 5 is set. An unpadded PIN, or a
    // padded one that gives no character, gets 0xFF.
    pin.paddingChar = pin.padded && a.padChar ? static_cast<std::uint8_t>(octsHexToInt(*a.padChar) & 0xFF) : 0xFF;
    pin.initialized = bitSet(f, 4);
    pin.contextDependent = bitSet(f, 14);
    pin.lastChangeTime = std::tm{};
    // Three outcomes: no date on the card gives the current time, a valid 15-character date gives
    // that date, and a date of another length or one that does not parse leaves the zeroed time.
    if (!a.lastPinChange) {
        pin.lastChangeTime = core::toLocalTime(std::time(nullptr));
    } else if (a.lastPinChange->size() == 15) {
        std::tm parsed{};
        if (generalizedTimeToTm(*a.lastPinChange, parsed)) pin.lastChangeTime = parsed;
    }
    pin.changeDelay = 0;

    // This is the card's own reference for the PIN, separate from the credential number that
    // numberOf supplies below. The mask keeps one byte, so a reference read as -127 becomes 129.
    const unsigned char cardId =
        a.pinReference ? static_cast<unsigned char>(integerValue(*a.pinReference, 4) & 0xFF) : 0;
    const bool local = bitSet(f, 1);
    auto credential = std::make_unique<datamodel::PasswordCredential>(
        purpose, numberOf(pwd.classAttributes.authId, numbers), cardId, label, local, pin);
    // Flag bits 2 and 3 forbid changing and unblocking, hence the negation. A set bit ends as 0xFF
    // in the matching member, whatever the access rules say.
    fillCommon(*credential, pwd.commonObjectAttributes, pwd.classAttributes, numbers, seIds, !bitSet(f, 2),
               !bitSet(f, 3));
    // Either bit asks for secure messaging, and the answer applies alike to using, changing and
    // resetting the PIN.
    const bool sm = bitSet(f, 9) || bitSet(f, 10);
    credential->_useRequiredSM = credential->_changeRequiredSM = credential->_resetRequiredSM = sm;
    credential->_virtualPin = false;
    // A local PIN belongs to its application, so it takes that path. For a global one the path is
    // left as constructed.
    if (local) credential->_path = applicationPath;
    return credential;
}

std::unique_ptr<Credential> toBiometricCredential(const AuthenticationObjectBio& bio, const AuthIdNumberMap& numbers,
                                                  const SeIdentifierMap& seIds)
{
    int secretType = datamodel::kSecretBiometric;
    std::list<BioInfo> infos;
    const BiometricAttributes& attributes = bio.typeAttributesBio;
    if (attributes.choiceId == BiometricAttributes::bitGroupCid && attributes.bitGroup)
        decodeTemplates(*attributes.bitGroup, infos, secretType);
    const unsigned char own = numberOf(bio.classAttributes.authId, numbers);
    unsigned char cardId = own;
    // The card reference is the explicit authReference if present, else the first byte of the
    // authId, else the credential number. An authId of 02 10 without a reference gives 2.
    if (bio.classAttributes.authReference)
        cardId = oneByte(*bio.classAttributes.authReference);
    else if (bio.classAttributes.authId && bio.classAttributes.authId->Len() > 0)
        cardId = bio.classAttributes.authId->c_ustr()[0];
    auto credential = std::make_unique<datamodel::BiometricCredential>(
        secretType, datamodel::kPurposeUserPin, own, cardId, labelOf(bio.commonObjectAttributes), false);
    // No flags forbid changing or unblocking here, so both are passed as allowed. 0xFF can still
    // appear in the unblocking list, when rules exist but none covers unblocking and no protecting
    // credential is known.
    fillCommon(*credential, bio.commonObjectAttributes, bio.classAttributes, numbers, seIds, true, true);
    credential->copyBioInfoList(infos);
    return credential;
}

std::unique_ptr<Credential> toChallengeResponseCredential(const AuthenticationObjectKey& key,
                                                          const AuthIdNumberMap& numbers, const SeIdentifierMap& seIds)
{
    const std::string label = labelOf(key.commonObjectAttributes);
    // The whole label must be PUK, in upper or lower case. "PUK 2" does not qualify and gives a
    // security-officer key.
    const int purpose =
        core::toUpper(label) == "PUK" ? datamodel::kPurposeGlobalUnblock : datamodel::kPurposeSecurityOfficer;
    // The card's own key reference when it gives one; 2 is the reference such keys conventionally have.
    const unsigned char cardId = key.classAttributes.authReference ? oneByte(*key.classAttributes.authReference) : 2;
    auto credential = std::make_unique<datamodel::ChallengeResponseCredential>(
        purpose, numberOf(key.classAttributes.authId, numbers), cardId, label, false);
    fillCommon(*credential, key.commonObjectAttributes, key.classAttributes, numbers, seIds, true, true);
    credential->keyId = octets(key.typeAttributesAuthKey.authKeyId);
    return credential;
}

void indexAuthObjects(const Bytes& file, AuthIdNumberMap& numbers, SeIdentifierMap& seIds)
{
    // Numbering continues over successive files of one card: with 3 identifiers known, the next
    // new one gets 4. All files must be indexed before any is decoded, because the decoders only
    // look numbers up.
    unsigned next = static_cast<unsigned>(numbers.size()) + 1;
    for (const Bytes& object : splitDerObjects(file)) {
        // The handler is inside the loop, so a malformed object is skipped without using up a
        // number and the objects after it are still indexed.
        try {
            AuthenticationObjectChoice choice;
            decodeDer(object, choice);
            const CommonAuthenticationObjectAttributes* cls = nullptr;
            if (choice.choiceId == AuthenticationObjectChoice::pwdCid && choice.pwd)
                cls = &choice.pwd->classAttributes;
            else if (choice.choiceId == AuthenticationObjectChoice::biometricTemplateCid && choice.biometricTemplate)
                cls = &choice.biometricTemplate->classAttributes;
            else if (choice.choiceId == AuthenticationObjectChoice::authKeyCid && choice.authKey)
                cls = &choice.authKey->classAttributes;
            if (!cls || !cls->authId) continue;
            const unsigned char se = cls->seIdentifier ? oneByte(*cls->seIdentifier) : 0;
            // The first object with an authId fixes its number, and repeats do not use up another.
            // Once 254 is assigned, further identifiers get no entry and later look up as 0.
            const Bytes authId = octets(*cls->authId);
            // Numbers are one byte; 0 and 255 have meanings of their own.
            if (!numbers.count(authId) && next < 255) numbers[authId] = static_cast<unsigned char>(next++);
            // The first object to declare an environment keeps it. Environment 0 is not stored,
            // since 0 here also stands for an absent seIdentifier.
            if (se != 0 && !seIds.count(se)) seIds[se] = authId;
        } catch (const SNACC::SnaccException&) {
        }
    }
}

std::unique_ptr<Credential> decodeAuthObject(const Bytes& entry, const AuthIdNumberMap& numbers,
                                             const SeIdentifierMap& seIds, const ObjectPath& applicationPath)
{
    // The handler also covers exceptions thrown during the conversion, not only during decoding. A
    // malformed entry and an unsupported kind therefore look the same to the caller: null.
    try {
        AuthenticationObjectChoice choice;
        decodeDer(entry, choice);
        switch (choice.choiceId) {
            case AuthenticationObjectChoice::pwdCid:
                return choice.pwd ? toPasswordCredential(*choice.pwd, numbers, seIds, applicationPath) : nullptr;
            case AuthenticationObjectChoice::biometricTemplateCid:
                return choice.biometricTemplate ? toBiometricCredential(*choice.biometricTemplate, numbers, seIds)
                                                : nullptr;
            case AuthenticationObjectChoice::authKeyCid:
                return choice.authKey ? toChallengeResponseCredential(*choice.authKey, numbers, seIds) : nullptr;
            default:
                return nullptr;
        }
    } catch (const SNACC::SnaccException&) {
        return nullptr;
    }
}

std::vector<std::unique_ptr<Credential>> decodeAodf(const Bytes& file, const AuthIdNumberMap& numbers,
                                                    const SeIdentifierMap& seIds, const ObjectPath& applicationPath)
{
    std::vector<std::unique_ptr<Credential>> credentials;
    // Entries that give no credential are left out, so positions in the result need not match
    // positions in the file. `numbers` and `seIds` must already be filled by indexAuthObjects.
    for (const Bytes& object : splitDerObjects(file))
        if (auto credential = decodeAuthObject(object, numbers, seIds, applicationPath))
            credentials.push_back(std::move(credential));
    return credentials;
}

namespace {

// Runs `change` on every entry; `change` returns true when it modified the entry, which is then encoded
// again. Other entries keep their bytes. Empty result on any failure.
template <class Change>
Bytes rewriteEntries(const Bytes& file, Change change)
{
    Bytes result;
    try {
        for (const Bytes& object : splitDerObjects(file)) {
            AuthenticationObjectChoice choice;
            // Each entry is decoded, even those that will not change. One malformed entry
            // therefore fails the whole rewrite, whereas decodeAodf merely leaves it out.
            decodeDer(object, choice);
            if (change(choice)) {
                const Bytes encoded = encodeDer(choice);
                result.insert(result.end(), encoded.begin(), encoded.end());
            } else {
                // Copying the original bytes keeps untouched entries identical, even where the
                // card's encoding differs from the one encodeDer would produce.
                result.insert(result.end(), object.begin(), object.end());
            }
        }
    } catch (const SNACC::SnaccException&) {
        // Output collected so far is discarded, so the caller never receives a truncated
        // directory. An empty result must not be taken for new file content.
        return {};
    }
    return result;
}

}  // namespace

Bytes updateAodfEntry(const Bytes& file, const Credential& credential, unsigned flags)
{
    // Entries are matched by kind and authId bytes, not by credential number, since numbers exist
    // only in memory. Every entry that matches is updated.
    const Bytes extendedId = credential.getExtendedID();
    const int type = credential._secretType;
    return rewriteEntries(file, [&](AuthenticationObjectChoice& choice) {
        bool changed = false;
        if (choice.choiceId == AuthenticationObjectChoice::pwdCid && choice.pwd && type == datamodel::kSecretPassword &&
            authIdMatches(choice.pwd->classAttributes, extendedId)) {
            PasswordAttributes& a = choice.pwd->typeAttributesPwd;
            // The flags are independent and can be combined in one call. Bit 4 is the one
            // toPasswordCredential reads back as `initialized`.
            if (flags & kMarkInitialized) {
                setGrowing(a.pwdFlags, 4);
                changed = true;
            }
            // Only a date already present is replaced; an entry without one does not gain the
            // field. The format yields 15 characters, the length toPasswordCredential accepts.
            if ((flags & kWriteLastChange) && a.lastPinChange) {
                const auto* password = dynamic_cast<const datamodel::PasswordCredential*>(&credential);
                if (password) {
                    *a.lastPinChange = core::formatTime(password->_pinAttribute.lastChangeTime, "%Y%m%d%H%M%SZ");
                    changed = true;
                }
            }
            if (flags & kWriteLifeCycleState) {
                writeLifeCycle(choice.pwd->commonObjectAttributes, credential._lifeCycleState);
                changed = true;
            }
        } else if (choice.choiceId == AuthenticationObjectChoice::biometricTemplateCid && choice.biometricTemplate &&
                   datamodel::isBiometricSecretType(type) &&
                   authIdMatches(choice.biometricTemplate->classAttributes, extendedId)) {
            // For biometric entries, and for keys below, only the life-cycle flag has an effect.
            // With the other flags alone the entry counts as unchanged and keeps its bytes.
            if (flags & kWriteLifeCycleState) {
                writeLifeCycle(choice.biometricTemplate->commonObjectAttributes, credential._lifeCycleState);
                changed = true;
            }
        } else if (choice.choiceId == AuthenticationObjectChoice::authKeyCid && choice.authKey &&
                   type == datamodel::kSecretChallengeResponse &&
                   authIdMatches(choice.authKey->classAttributes, extendedId)) {
            if (flags & kWriteLifeCycleState) {
                writeLifeCycle(choice.authKey->commonObjectAttributes, credential._lifeCycleState);
                changed = true;
            }
        }
        return changed;
    });
}

Bytes updateAodfBiometricEntries(const Bytes& file, const Credential& credential, const std::list<BioInfo>& bioInfos)
{
    const Bytes extendedId = credential.getExtendedID();
    const int type = credential._secretType;
    const auto* biometric = dynamic_cast<const datamodel::BiometricCredential*>(&credential);
    // This is the list the credential holds now, against which the new one is compared. The call
    // must come before the new list is copied into the credential; afterwards the two would be
    // equal and nothing would be written.
    const std::list<BioInfo> current = biometric ? biometric->getBioInfoList() : std::list<BioInfo>();
    return rewriteEntries(file, [&](AuthenticationObjectChoice& choice) {
        if (choice.choiceId != AuthenticationObjectChoice::biometricTemplateCid || !choice.biometricTemplate ||
            !datamodel::isBiometricSecretType(type) ||
            !authIdMatches(choice.biometricTemplate->classAttributes, extendedId))
            return false;
        BiometricAttributes& attributes = choice.biometricTemplate->typeAttributesBio;
        // The same templates in another order count as no change. An entry that does not carry a
        // template group is also left as it is.
        if (sameMultiset(current, bioInfos) || attributes.choiceId != BiometricAttributes::bitGroupCid ||
            !attributes.bitGroup)
            return false;
        std::vector<cbeff_smartcard::BiometricInformationTemplate> templates;
        auto make = [](int qualifier, int bioType, int subType, bool formats) {
            cbeff_smartcard::BiometricInformationTemplate bit;
            auto& header = bit.biometricHeaderTemplate;
            // The optional version is removed so that the template is encoded without it.
            delete header.patronHeaderVersion;
            header.patronHeaderVersion = nullptr;
            bit.referenceDataQualifier = new SNACC::AsnOcts;
            intToOcts(static_cast<std::uint32_t>(qualifier), *bit.referenceDataQualifier);
            header.bdbBiometricType = new SNACC::AsnOcts;
            intToOcts(static_cast<std::uint32_t>(bioType), *header.bdbBiometricType);
            header.bdbBiometricSubType = new SNACC::AsnOcts;
            // Without `formats` the subtype stays an empty string, which decodeTemplates reads
            // back as -1, and the format fields keep their initial values.
            if (formats) {
                intToOcts(static_cast<std::uint32_t>(subType), *header.bdbBiometricSubType);
                // Types 2 and 16 share one format owner and differ in the format type: 2 gives
                // 0x001D with 0x4631, 16 gives 0x001D with 0x4931. Any other type, such as 8,
                // gives 0x0101 with 0x0005.
                const bool known = bioType == 2 || bioType == 16;
                shortToOcts(known ? 0x001D : 0x0101, header.bdbFormatOwner);
                shortToOcts(bioType == 2 ? 0x4631 : bioType == 16 ? 0x4931 : 0x0005, header.bdbFormatType);
            }
            return bit;
        };
        if (!bioInfos.empty()) {
            for (const BioInfo& info : bioInfos)
                templates.push_back(make(info.referenceQualifier, info.bioType, info.bioSubType, true));
        } else {
            // An empty list still writes one template, carrying the card's reference as qualifier.
            // Its type is derived from the credential's kind, so a facial credential writes 2 and
            // decodeTemplates recognises it as facial again.
            const int bioType = type == datamodel::kSecretBiometricFacial ? 2
                                : type == datamodel::kSecretBiometricIris ? 16
                                                                          : 8;
            templates.push_back(make(credential._cardCredentialID, bioType, 0, false));
        }
        // The count goes first and the templates follow without a wrapper, which is the layout
        // decodeTemplates expects.
        Bytes group = encodeDer(SNACC::AsnInt(static_cast<AsnIntType>(templates.size())));
        for (const auto& bit : templates) {
            const Bytes encoded = encodeDer(bit);
            group.insert(group.end(), encoded.begin(), encoded.end());
        }
        attributes.bitGroup->Set(reinterpret_cast<const char*>(group.data()), group.size());
        return true;
    });
}

}  // namespace scframework::pkcs15map
