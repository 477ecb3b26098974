// Behaviour of the data-model objects: types, paths, key operations and their access conditions,
// credentials and their look-ups, the card profile and its file tree, and the object builders.
#include <gtest/gtest.h>

#include "scframework/datamodel/CardProfile.h"
#include "scframework/datamodel/DataModelArchive.h"
#include "scframework/datamodel/ObjectBuilders.h"

namespace scframework::datamodel {
namespace {

using Bytes = std::vector<unsigned char>;

// Only the listed positions are set explicitly, so rule({2, 9}, c) carries one condition c for
// both operations. These positions follow the rule's own numbering, which differs from that of key
// operations: on an RSA key, rule position 9 lands on key operation 2.
AccessConditionRule rule(std::initializer_list<std::size_t> modes, AccessCondition condition)
{
    AccessConditionRule r;
    for (std::size_t m : modes) r._operations.set(m);
    r._accessCondition = condition;
    return r;
}

// The positions set here are also the keys of keyOperationAccess, so a key given ops({2, 9}) is
// checked through entries 2 and 9 of that map.
KeyObject::KeyOperations ops(std::initializer_list<std::size_t> bits)
{
    KeyObject::KeyOperations o;
    for (std::size_t b : bits) o.set(b);
    return o;
}

TEST(DataObjects, ObjectTypesAndIdentifiers)
{
    struct Case
    {
        int category;
        int type;
    };
    // Categories 2 and 3 have types of their own, 3 and 4. Category 7 checks the fallback: it must
    // give type 1, as 0 and 1 do.
    for (const Case c : {Case{0, 1}, Case{1, 1}, Case{2, 3}, Case{3, 4}, Case{7, 1}}) {
        X509CertificateObject cert({0x45}, ObjectPath(), "c", false, true, true, true);
        // The category is assigned after construction, so getObjectType has to work from the
        // current field and not from a type fixed in the constructor.
        cert.category = c.category;
        EXPECT_EQ(cert.getObjectType(), c.type) << "category " << c.category;
        EXPECT_EQ(cert.getId(), Bytes{0x45});
    }
    OpaqueDataObject opaque(ObjectPath(1), "app", "l", false, true, true, true);
    opaque.value = {1};
    CertificateObject plain;
    plain.value = {1};
    CertificateAttributObject attribute;
    attribute.value = {1};
    // The objects are reached through DataObject pointers, so the type and identifier must come
    // out right through the base interface. Each object has a value set, which shows that an empty
    // identifier does not depend on an empty value.
    const std::pair<const DataObject*, int> typed[] = {{&opaque, 0}, {&plain, 8}, {&attribute, 2}, {nullptr, 0}};
    for (const auto& [object, type] : typed) {
        if (!object) continue;
        EXPECT_EQ(object->getObjectType(), type);
        EXPECT_TRUE(object->getId().empty());
    }
    EXPECT_EQ(OtherGenericPrivateKeyObject().getObjectType(), 6);
    EXPECT_EQ(GenericPublicKeyObject().getObjectType(), 5);
    EXPECT_EQ(SecretKeyObject().getObjectType(), 7);

    // None of these four fields is a constructor argument here, so the test pins the values a new
    // object starts with.
    const OpaqueDataObject fresh(ObjectPath(), "a", "l", true, true, true, true);
    EXPECT_EQ(fresh.lifeCycleState, 6);
    EXPECT_EQ(fresh.size, 0u);
    EXPECT_EQ(fresh.defaultCredentialId, 0);
    EXPECT_EQ(fresh.userConsent, 0);
}

TEST(DataObjects, PathEquality)
{
    // Reference path of two components plus an identifier. Each unequal case below departs from it
    // in a single respect, so a failure points at the part of the comparison that is wrong.
    const ObjectPath base({{0x3F, 0x00}, {0x50, 0x15}}, 0x4401);
    struct Case
    {
        const char* what;
        ObjectPath other;
        bool equal;
    };
    // The prefix and fewer-components cases guard against comparing just the shared length: {0x50}
    // against {0x50, 0x15} agrees on its single byte but must still be unequal.
    const Case cases[] = {
        {"same", ObjectPath({{0x3F, 0x00}, {0x50, 0x15}}, 0x4401), true},
        {"other identifier", ObjectPath({{0x3F, 0x00}, {0x50, 0x15}}, 0x4402), false},
        {"component is a prefix", ObjectPath({{0x3F, 0x00}, {0x50}}, 0x4401), false},
        {"fewer components", ObjectPath({{0x3F, 0x00}}, 0x4401), false},
        {"other bytes", ObjectPath({{0x3F, 0x00}, {0x50, 0x16}}, 0x4401), false},
    };
    OpaqueDataObject object(base, "a", "l", false, true, true, true);
    for (const Case& c : cases) EXPECT_EQ(object.hasPath(c.other), c.equal) << c.what;
    EXPECT_TRUE(ObjectPath(7).equals(ObjectPath(7)));
    EXPECT_TRUE(ObjectPath().isEmpty());
    ObjectPath cleared = base;
    // Emptiness depends on both parts of a path. With the components gone the identifier 0x4401
    // remains, so the path still counts as non-empty.
    cleared.adfList.clear();
    EXPECT_EQ(cleared.id, 0x4401);
    EXPECT_FALSE(cleared.isEmpty());
    EXPECT_EQ(AccessCondition::ALWAYS, AccessCondition(0x00, 0, 0));
    EXPECT_EQ(AccessCondition::NEVER, AccessCondition(0xFF, 0, 0));
}

TEST(DataObjects, SettingOwnRulesKeepsThem)
{
    OpaqueDataObject object;
    object.setAccessConditionRules({rule({0}, AccessCondition(1, 2, 0))});
    // The argument is the object's own member. A setter that cleared its list before copying from
    // the argument would lose the rule, and the size would be 0 instead of 1.
    object.setAccessConditionRules(object.accessConditionRules);
    ASSERT_EQ(object.accessConditionRules.size(), 1u);
    EXPECT_EQ(object.accessConditionRules[0]._accessCondition, AccessCondition(1, 2, 0));

    RsaPrivateKeyObject key;
    // The operations must be set before the rules, because rules change existing access entries
    // and add none. This call creates entry 2 with the default condition (1, 0, 0); the rule on
    // position 9 then replaces it with (2, 1, 0).
    key.setKeyOperations(ops({2}));
    key.setAccessConditionRules({rule({9}, AccessCondition(2, 1, 0))});
    // Passing the key's own list back must keep the rule and also leave the mapped entry 2 as it
    // was.
    key.setAccessConditionRules(key.accessConditionRules);
    EXPECT_EQ(key.accessConditionRules.size(), 1u);
    EXPECT_EQ(key.keyOperationAccess.at(2), AccessCondition(2, 1, 0));
}

TEST(KeyObjects, SetKeyOperationsAddsDefaultConditions)
{
    // The condition expected for an operation when the caller names none and the key has neither
    // rules nor an entry for it.
    const AccessCondition password(0x01, 0, 0);
    RsaPrivateKeyObject noRules;
    noRules.setKeyOperations(ops({2, 9}));
    EXPECT_EQ(noRules.keyOperationAccess, (KeyObject::KeyOperationAccess{{2, password}, {9, password}}));

    RsaPrivateKeyObject withRule;
    // The field is assigned directly, so the setter's mapping onto access entries does not run.
    // The map is therefore still empty when setKeyOperations is called, and what follows shows the
    // effect of that call alone.
    withRule.accessConditionRules = {rule({2}, AccessCondition(2, 1, 0))};
    withRule.setKeyOperations(ops({2, 9}));
    // Having a rule suppresses the defaults altogether: operation 9 gets no entry either, although
    // the rule does not name it.
    EXPECT_TRUE(withRule.keyOperationAccess.empty());
    EXPECT_EQ(withRule.keyOperations, ops({2, 9}));

    RsaPrivateKeyObject existing;
    // An entry that already exists must survive. Of operations 2 and 13, just 13 lacks one and
    // receives the default, while 2 keeps (6, 0, 0).
    existing.keyOperationAccess[2] = AccessCondition(0x06, 0, 0);
    existing.setKeyOperations(ops({2, 13}));
    EXPECT_EQ(existing.keyOperationAccess.at(2), AccessCondition(0x06, 0, 0));
    EXPECT_EQ(existing.keyOperationAccess.at(13), password);

    // A condition passed explicitly is applied even though this key has a rule; the rule holds
    // back the default alone.
    withRule.setKeyOperations(ops({1}), AccessCondition(0x0A, 3, 0));
    EXPECT_EQ(withRule.keyOperationAccess.at(1), AccessCondition(0x0A, 3, 0));
}

// Checks how positions in a rule translate to entries in keyOperationAccess. The translation
// depends on the key type, on which other positions the same rule sets, and on the order of the
// rules.
TEST(KeyObjects, RulesMapOntoKeyOperations)
{
    const AccessCondition user(0x02, 1, 0);
    const AccessCondition before(0x01, 0, 0);
    // One row of the table: entries are the map keys present beforehand, and changed is the subset
    // expected to move from the before condition to the user condition. The remaining entries must
    // keep before.
    struct Case
    {
        const char* what;
        bool rsa;
        std::vector<int> entries;
        std::vector<AccessConditionRule> rules;
        std::vector<int> changed;
    };
    // Position 2 is the broad one: alone on an RSA key it reaches 1, 2, 5 and 9, but together with
    // 9 it reaches 2 alone, since the specific position takes over. The key type matters too: on
    // an EC key position 2 reaches 2, 8 and 9 and leaves 1 untouched.
    const Case cases[] = {
        {"RSA execute covers decipher, sign, unwrap, non-repudiation",
         true,
         {1, 2, 5, 9},
         {rule({2}, user)},
         {1, 2, 5, 9}},
        {"EC decipher and encipher cover derive only", false, {2, 8, 9}, {rule({7, 8}, user)}, {8}},
        {"execute counts only without a specific operation", true, {1, 2, 5, 9}, {rule({2, 9}, user)}, {2}},
        {"RSA decipher", true, {0, 1, 4, 5}, {rule({7}, user)}, {1, 5}},
        {"RSA encipher", true, {0, 1, 4, 5}, {rule({8}, user)}, {0, 4}},
        {"pso-cds", false, {2, 9}, {rule({5}, user)}, {9}},
        {"EC execute", false, {1, 2, 8, 9}, {rule({2}, user)}, {2, 8, 9}},
        {"read, update, delete contribute nothing", true, {1, 2}, {rule({0, 1, 3, 4, 6, 10}, user)}, {}},
        {"later rules win", true, {2}, {rule({9}, AccessCondition(6, 0, 0)), rule({9}, user)}, {2}},
    };
    for (const Case& c : cases) {
        // The loop runs many expectations per row, so the row's description is attached to any
        // failure inside this scope.
        SCOPED_TRACE(c.what);
        // The key is held through its base class so that both kinds run the same steps; the
        // concrete class is what selects the RSA or the EC mapping.
        std::unique_ptr<KeyObject> key;
        if (c.rsa)
            key = std::make_unique<RsaPrivateKeyObject>();
        else
            key = std::make_unique<EcPrivateKeyObject>();
        // Entries have to exist before the rules are set, since rules overwrite and never insert.
        // With an empty map each row would end with nothing to compare.
        for (int e : c.entries) key->keyOperationAccess[e] = before;
        key->setAccessConditionRules(c.rules);
        EXPECT_EQ(key->keyOperationAccess.size(), c.entries.size());  // nothing added
        // Unchanged entries are checked as well, so a mapping that reaches too far fails just as
        // one that misses an entry does.
        for (int e : c.entries) {
            const bool changed = std::find(c.changed.begin(), c.changed.end(), e) != c.changed.end();
            EXPECT_EQ(key->keyOperationAccess.at(e), changed ? user : before) << "entry " << e;
        }
    }
}

TEST(KeyObjects, DefaultsAndMechanisms)
{
    // Private and public keys start from different defaults: priv is true for the first and false
    // for the second. The same private default must hold for the derived RSA class when it is
    // built from a label.
    PrivateKeyObject privateKey;
    EXPECT_TRUE(privateKey.priv);
    EXPECT_EQ(privateKey.keySpec, 0xFF);
    EXPECT_EQ(privateKey.containerIndex, 0xFF);
    EXPECT_TRUE(privateKey.containerName.empty());
    PublicKeyObject publicKey;
    EXPECT_FALSE(publicKey.priv);
    EXPECT_FALSE(publicKey.transient);
    EXPECT_EQ(publicKey.native, 2);
    EXPECT_EQ(RsaPrivateKeyObject("k").getKeyType(), kKeyTypeRsa);
    EXPECT_TRUE(RsaPrivateKeyObject("k").priv);
    EXPECT_EQ(EcPublicKeyObject().getKeyType(), kKeyTypeEc);
    EXPECT_EQ(SecretKeyObject().getKeyType(), kKeyTypeNotSet);

    KeyObject::KeyProperties local;
    local.set(4);
    // No setter is called on this key, yet entry 6 is expected in its access map, so the
    // constructor itself must supply conditions for the operations it is given.
    EcPublicKeyObject ec({0x01}, ObjectPath(2), local, ops({6}), {0x06, 0x01}, "ec", false, true, true, true);
    EXPECT_EQ(ec.getEcParams(), (Bytes{0x06, 0x01}));
    EXPECT_EQ(ec.keyOperationAccess.count(6), 1u);
    EXPECT_EQ(ec.keyProperties, local);

    // Additions append and keep their order: {1} followed by {0x40, 0x41} gives three mechanisms,
    // with 1 still first.
    privateKey.addAllowedMechanisms({1});
    privateKey.addAllowedMechanisms({0x40, 0x41});
    EXPECT_EQ(privateKey.getAllowedMechanisms(), (std::vector<std::uint32_t>{1, 0x40, 0x41}));
    // The key's own list is the argument here. Three mechanisms become six, so duplicates are
    // kept, and the implementation must cope with its source growing or being reallocated while it
    // is copied.
    privateKey.addAllowedMechanisms(privateKey.allowedMechanisms);
    EXPECT_EQ(privateKey.allowedMechanisms.size(), 6u);
}

TEST(Credentials, CloneCopiesEveryArchivedMember)
{
    // The members set below are given distinctive values so that one forgotten by clone shows up
    // as a difference instead of matching a default by chance.
    auto pin = std::make_unique<PasswordCredential>(0, 1, 0x81, "PIN", false, PinAttribute());
    pin->_unblockMode = 2;
    pin->_changeCredentialID = 5;
    pin->_unblockCredentialIDs = {4};
    pin->_pinAttribute.lastChangeTime.tm_year = 124;
    // Extensions are the exception to copying: the clone's list must be empty. The archives still
    // have to match although one side holds an extension, so extensions are not part of the
    // archived data.
    pin->_extensions.push_back(std::make_unique<CredentialExtension>());
    auto copy = pin->clone();
    // The cast checks that cloning through the base interface keeps the concrete class. The
    // assertion after it ends the test on null, before the pointer is used.
    auto* password = dynamic_cast<PasswordCredential*>(copy.get());
    ASSERT_NE(password, nullptr);
    EXPECT_EQ(password->_unblockMode, 2);
    EXPECT_EQ(password->_changeCredentialID, 5);
    EXPECT_EQ(password->_unblockCredentialIDs, Bytes{4});
    EXPECT_EQ(password->_pinAttribute, pin->_pinAttribute);
    EXPECT_TRUE(password->_extensions.empty());
    // Comparing the archives covers archived members that the expectations above do not name,
    // including ones added to the archive later.
    EXPECT_EQ(saveBinary(*password), saveBinary(*pin));

    BiometricCredential bio(4, 0, 3, 0x93, "Iris", true);
    bio._bioInfoList = {BioInfo{1, 16, -1}, BioInfo{2, 16, 1}, BioInfo{3, 16, 2}};
    auto bioCopy = bio.clone();
    auto* bioClone = dynamic_cast<BiometricCredential*>(bioCopy.get());
    ASSERT_NE(bioClone, nullptr);
    EXPECT_EQ(bioClone->getBioInfoList(), bio._bioInfoList);
    // Editing the clone's first entry from 16 to 2 must leave the original at 16, which proves
    // that the two lists share no storage.
    bioClone->_bioInfoList.front().bioType = 2;
    EXPECT_EQ(bio._bioInfoList.front().bioType, 16);

    ChallengeResponseCredential key(3, 2, 0x82, "Key", false);
    key.keyId = {9};
    key.keySize = 256;
    auto keyCopy = key.clone();
    EXPECT_EQ(saveBinary(*dynamic_cast<ChallengeResponseCredential*>(keyCopy.get())), saveBinary(key));
    EXPECT_EQ(ChallengeResponseCredential()._secretPurpose, 3);
    EXPECT_EQ(BiometricCredential()._secretType, 1);
}

TEST(Credentials, PinAttributeDefaults)
{
    const PinAttribute pin;
    EXPECT_EQ(pin.minSize, 4);
    EXPECT_EQ(pin.maxSize, 12);
    EXPECT_EQ(pin.reservedSize, 12);
    EXPECT_EQ(pin.format, 1);
    EXPECT_TRUE(pin.caseSensitive);
    EXPECT_TRUE(pin.padded);
    EXPECT_EQ(pin.paddingChar, 0xFF);
    EXPECT_TRUE(pin.initialized);
    EXPECT_FALSE(pin.contextDependent);
    EXPECT_EQ(pin.changeDelay, 0u);
    // A new record has never been changed: the time is all zero, not the time of construction.
    EXPECT_TRUE(pin.neverChanged());
    // In a std::tm the day of the month runs from 1 to 31, so a day of 0 cannot be mistaken for a
    // real calendar date.
    EXPECT_EQ(pin.lastChangeTime.tm_year, 0);
    EXPECT_EQ(pin.lastChangeTime.tm_mday, 0);
}

TEST(Credentials, LookUps)
{
    // The objects differ in purpose and in class so that each look-up below has a near miss to
    // reject. The maps used below are keyed by the same number each credential was built with.
    PasswordCredential unblock(kPurposeGlobalUnblock, 2, 2, "PUK", false, PinAttribute());
    PasswordCredential officer(kPurposeSecurityOfficer, 5, 5, "SO", false, PinAttribute());
    BiometricCredential finger(1, kPurposeUserPin, 3, 3, "Finger", false);
    Credential plainPassword(0, kPurposeUserPin, 4, 4, "plain", false, 0, 0, {});
    PasswordCredential user(kPurposeUserPin, 6, 6, "User", false, PinAttribute());
    ChallengeResponseCredential adminKey(kPurposeSecurityOfficer, 7, 7, "Key", false);

    // The unblock credential comes first in key order, 2 before 5, and must be passed over because
    // its purpose does not fit. The signature look-up, in contrast, accepts it when nothing else
    // is on offer.
    EXPECT_EQ(findAdminPasswordCredential({{2, &unblock}, {5, &officer}}), &officer);
    EXPECT_EQ(findSignaturePasswordCredential({{2, &unblock}}), &unblock);
    // Purpose alone is not enough: this credential has the user PIN purpose but is biometric, so
    // the result is null.
    EXPECT_EQ(findPasswordCredential({{3, &finger}}), nullptr);
    // A plain Credential that claims the password type is not handed out as a PasswordCredential.
    EXPECT_EQ(findPasswordCredential({{4, &plainPassword}, {6, &user}}), &user);
    EXPECT_EQ(findChallengeResponseCredential({{5, &officer}}), nullptr);
    // Both entries have the security officer purpose, so the class of the credential decides which
    // one is returned.
    EXPECT_EQ(findChallengeResponseCredential({{5, &officer}, {7, &adminKey}}), &adminKey);
    EXPECT_EQ(findPasswordCredential({{1, nullptr}}), nullptr);

    unblock._extendedID = {0x01, 0x02};
    officer._extendedID = {0x01};
    // The leading null must be skipped. The unblock credential is placed before the officer, and
    // its identifier {1, 2} begins with the officer's {1}, so a prefix comparison would return the
    // wrong one.
    const std::vector<Credential*> list = {nullptr, &unblock, &officer};
    EXPECT_EQ(findCredentialByExtendedId(list, {0x01}), &officer);
    EXPECT_EQ(findCredentialByExtendedId({&unblock}, {0x01}), nullptr);
    EXPECT_EQ(findCredentialByExtendedId(list, {0x01, 0x02}), &unblock);
}

TEST(CardProfiles, ApplicationsAndGlobalCredentials)
{
    CardProfile profile("card");
    // The two credentials differ in label alone. The second is refused as a duplicate, so the
    // label plays no part in the comparison, and the one added first stays.
    auto first = std::make_unique<Credential>(0, 0, 2, 2, "a", false, 0, 0, Bytes{});
    auto second = std::make_unique<Credential>(0, 0, 2, 2, "b", false, 0, 0, Bytes{});
    EXPECT_TRUE(profile.addGlobalCredential(std::move(first)));
    EXPECT_FALSE(profile.addGlobalCredential(std::move(second)));
    // Ownership passes to the profile even when the credential is refused. The caller's pointer is
    // null afterwards, so the object cannot be used or offered again.
    EXPECT_EQ(second, nullptr);
    ASSERT_EQ(profile.globalCredentials.size(), 1u);
    EXPECT_EQ(profile.globalCredentials.front()->_label, "a");

    profile.addApplication(std::make_unique<CardApplication>("middle"), false);
    profile.addApplication(std::make_unique<CardApplication>("last"), false);
    // The flag selects the front of the list, which turns middle, last into first, middle, last.
    // The result refers to the stored element and has to be dereferenced twice to reach the
    // application.
    auto front = profile.addApplication(std::make_unique<CardApplication>("first"), true);
    EXPECT_EQ((*front)->name, "first");
    std::vector<std::string> names;
    for (const auto& app : profile.applications) names.push_back(app->name);
    EXPECT_EQ(names, (std::vector<std::string>{"first", "middle", "last"}));

    profile.setSerialNumber({1, 2});
    // The source is expected to be empty after the move. The standard leaves a moved-from
    // std::string valid but with unspecified content, so this is a stronger promise that the class
    // has to keep.
    CardProfile moved(std::move(profile));
    EXPECT_EQ(moved.applications.size(), 3u);
    EXPECT_EQ(moved.serialNumber, (Bytes{1, 2}));
    EXPECT_TRUE(profile.applications.empty());
    EXPECT_TRUE(profile.globalCredentials.empty());
    EXPECT_TRUE(profile.label.empty());
    EXPECT_TRUE(profile.serialNumber.empty());
}

TEST(CardProfiles, ApplicationMembers)
{
    CardApplication app("App", {0xA0, 0x00, 0x00, 0x00, 0x01});
    // The identifier bytes become the single component of the application's path, and the numeric
    // part is 0.
    EXPECT_EQ(app.getPath(), ObjectPath({{0xA0, 0x00, 0x00, 0x00, 0x01}}, 0));
    EXPECT_EQ(app.credObjectCreationPolicy, 1);
    EXPECT_FALSE(app.readOnly);
    // The application's own tree is open to everyone; a bare directory is not.
    EXPECT_EQ(app.root.contactAccessCondition, DirectoryAccessConditions::all(AccessCondition::ALWAYS));
    EXPECT_EQ(app.root.contactlessAccessCondition, DirectoryAccessConditions::all(AccessCondition::ALWAYS));
    EXPECT_EQ(DirectoryEntry().contactAccessCondition, DirectoryAccessConditions::all(AccessCondition::NEVER));
    EXPECT_EQ(DirectoryEntry().contactlessAccessCondition, DirectoryAccessConditions::all(AccessCondition::NEVER));

    // The first path registered under a name wins, so the second call leaves the identifier at 1.
    // A name that was never registered yields an empty path, not an error.
    app.setTechnicalPath("PrKD", ObjectPath(1));
    app.setTechnicalPath("PrKD", ObjectPath(2));
    EXPECT_EQ(app.getTechnicalPath("PrKD").id, 1);
    EXPECT_TRUE(app.getTechnicalPath("AOD").isEmpty());

    app.addCryptoMechanism(1, CryptoMechanism(1024, 2048, {1}));
    // Key 1 clashes with the mechanism already stored and 0x1041 is new. The stored one must win,
    // so its maximum stays 2048 instead of becoming 1.
    std::map<std::uint32_t, CryptoMechanism> more = {{1, CryptoMechanism(1, 1, {})},
                                                     {0x1041, CryptoMechanism(256, 256, {2})}};
    app.mergeCryptoMechanisms(std::move(more));
    // The source ends up empty although key 1 was rejected. std::map::merge would leave the
    // clashing entry behind, so a plain merge is not enough to meet this.
    EXPECT_TRUE(more.empty());
    EXPECT_EQ(app.cryptoMechanisms.at(1).maxKeySize, 2048u);
    EXPECT_EQ(app.cryptoMechanisms.at(0x1041).minKeySize, 256u);

    // Both objects share one path, so removal by path has two candidates. It must take out the
    // first and stop there, leaving b.
    const ObjectPath shared({{0x50, 0x15}}, 0x4401);
    auto a = std::make_unique<OpaqueDataObject>(shared, "x", "a", false, true, true, true);
    auto b = std::make_unique<OpaqueDataObject>(shared, "x", "b", false, true, true, true);
    app.addOpaqueDataObject(std::move(a));
    app.addOpaqueDataObject(std::move(b));
    // A null object is ignored and not stored; otherwise the size after the removal would be 2.
    app.addOpaqueDataObject(nullptr);
    app.removeOpaqueDataObject(shared);
    ASSERT_EQ(app.opaqueDataObjects.size(), 1u);
    EXPECT_EQ(app.opaqueDataObjects.front()->label, "b");
    // Removing a path that no object has must change nothing.
    app.removeOpaqueDataObject(ObjectPath(9));
    EXPECT_EQ(app.opaqueDataObjects.size(), 1u);

    app.addPrivateKey(std::make_unique<RsaPrivateKeyObject>("k"));
    app.addCertificate(std::make_unique<X509CertificateObject>());
    app.clearPrivateKeys();
    app.clearCertificates();
    EXPECT_TRUE(app.privateKeys.empty());
    EXPECT_TRUE(app.certificates.empty());
}

TEST(CardProfiles, DirectoryTree)
{
    const FileAccessConditions open = FileAccessConditions::all(AccessCondition::ALWAYS);
    DirectoryEntry root("root", 0x3F00, {}, {});
    // Two files named f are offered with identifiers 1 and 2, and the first is kept. Its data is
    // set before addFile, so finding {1} in the tree shows that the contents were taken along.
    FileEntry first("f", 1, 10, open, open);
    first.fileData = {1};
    root.addFile(first);
    root.addFile(FileEntry("f", 2, 20, open, open));
    EXPECT_EQ(root.findFile("f")->fileId, 1);
    EXPECT_EQ(root.findFile("f")->fileData, Bytes{1});

    DirectoryEntry b("b", 7, {}, {});
    b.addFile(FileEntry("g", 3, 0, open, open));
    // Directories b and a share identifier 7 but have different names, and both are accepted, so
    // the identifier is not what makes a directory unique.
    root.addDirectory(b);
    root.addDirectory(DirectoryEntry("a", 7, {}, {}));
    root.addDirectory(DirectoryEntry("c", 8, {}, {}));
    EXPECT_EQ(root.findFile("b", "g")->fileId, 3);
    EXPECT_EQ(root.findFile("nosuch", "f")->fileId, 1);  // no such directory: this one
    EXPECT_EQ(root.findFile("", "f")->fileId, 1);
    // The fallback to this directory applies when the named one does not exist. Here b exists but
    // has no file f, so the result is null even though root has one.
    EXPECT_EQ(root.findFile("b", "f"), nullptr);
    // The look-up by identifier finds a although b was added earlier, so insertion order does not
    // settle it. Removal by the same identifier takes out that one match and leaves b.
    EXPECT_EQ(root.findDirectoryById(7)->name, "a");
    EXPECT_EQ(root.findDirectory("zz"), nullptr);
    root.removeDirectoryById(7);
    EXPECT_EQ(root.findDirectory("a"), nullptr);
    EXPECT_NE(root.findDirectory("b"), nullptr);
    // The return value is the number of files removed. It is 1 although f was added twice, which
    // confirms that the second file was never stored.
    EXPECT_EQ(root.removeFile("f"), 1u);
    EXPECT_EQ(root.removeFile("f"), 0u);

    // Copies are deep.
    DirectoryEntry copy = root;
    copy.findDirectory("b")->files.clear();
    EXPECT_NE(root.findFile("b", "g"), nullptr);
}

TEST(Builders, KeysTakeExactlyTheBuildersAccessMap)
{
    RsaPrivateKeyObjectBuilder builder;
    // No access map is given to the builder. Calling setKeyOperations on a key without rules would
    // add default conditions for 2 and 9, but a built key must come out with an empty map.
    builder.setLabel("k").setKeyOperations(ops({2, 9})).setKeySize(2048).setPublicExponent({1, 0, 1});
    auto bare = builder.build();
    EXPECT_TRUE(bare->keyOperationAccess.empty());
    EXPECT_FALSE(bare->priv);  // the builder's default, not the class's
    EXPECT_EQ(bare->native, 2);
    EXPECT_EQ(bare->getKeyType(), kKeyTypeRsa);
    EXPECT_EQ(bare->keySpec, 0xFF);

    // The map and the rule disagree about operation 2 on purpose. The rule is stored on the key
    // but not applied, so the map's (2, 1, 0) survives and (6, 0, 0) does not replace it.
    builder.setKeyOperationAccess({{2, AccessCondition(2, 1, 0)}})
        .setAccessConditionRules({rule({2}, AccessCondition(6, 0, 0))});
    auto mapped = builder.build();
    EXPECT_EQ(mapped->keyOperationAccess, (KeyObject::KeyOperationAccess{{2, AccessCondition(2, 1, 0)}}));
    EXPECT_EQ(mapped->accessConditionRules.size(), 1u);

    // Building twice gives two independent, equal objects.
    auto again = builder.build();
    // Different addresses prove that build makes a new object each time, and equal archives prove
    // that the first build did not use up the builder's values.
    EXPECT_NE(again.get(), mapped.get());
    EXPECT_EQ(saveBinary(*again), saveBinary(*mapped));

    EcPrivateKeyObjectBuilder ecBuilder;
    auto ec = ecBuilder.setEcParams({6, 1}).setValue({9}).setAllowedMechanisms({0x1041}).setPrivate(true).build();
    EXPECT_EQ(ec->getKeyType(), kKeyTypeEc);
    EXPECT_EQ(ec->value, Bytes{9});
    EXPECT_TRUE(ec->priv);
    EXPECT_EQ(ec->allowedMechanisms, (std::vector<std::uint32_t>{0x1041}));

    // A single chained expression is enough here, because the builder lives until the end of the
    // full expression and the built key is held by its own pointer.
    auto pub = EcPublicKeyObjectBuilder().setEcPoint({4}).setTransient(true).build();
    EXPECT_TRUE(pub->transient);
    auto rsaPub = RsaPublicKeyObjectBuilder().setPublicModulus({0xC1}).setKeyGen(1).build();
    EXPECT_EQ(rsaPub->keyGen, 1);
    EXPECT_EQ(rsaPub->lifeCycleState, 6);
}

TEST(Builders, Certificates)
{
    // Category 2 must lead to the trusted certificate type, the 3 expected for it in the category
    // table. The type follows from the category, while _trusted is set separately.
    auto cert = X509CertificateObjectBuilder()
                    .setLabel("c")
                    .setCategory(2)
                    .setTrusted(true)
                    .setId({0x45})
                    .setValue({0x30, 0x00})
                    .setPath(ObjectPath(5))
                    .build();
    EXPECT_EQ(cert->getObjectType(), kTrustedCertificateType);
    EXPECT_TRUE(cert->_trusted);
    EXPECT_TRUE(cert->_storedInCard);
    EXPECT_EQ(cert->getId(), Bytes{0x45});
    EXPECT_EQ(cert->path.id, 5);
    // The size stays 0 although the value holds two bytes, so the builder does not derive one from
    // the other.
    EXPECT_EQ(cert->size, 0u);
}

}  // namespace
}  // namespace scframework::datamodel
