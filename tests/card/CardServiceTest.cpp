// The card service over a scripted stack: tables, selection with re-selection, cached reads, PIN rules.
#include <gtest/gtest.h>

#include "platform/pcsc/ScriptedPcsc.h"

#include <map>

#include "ScriptedApduStack.h"
#include "scframework/card/CardService.h"

using namespace scframework::card;
using namespace scframework::datamodel;
using cardtest::fromHex;
using cardtest::ScriptedApduStack;
using cardtest::Step;
using scframework::core::ProtectedBuffer;
using scframework::iso7816::Aid;

namespace {

// Drives a CardService over a stack that follows a script: each step holds the command expected
// next in hex and the answer to give, so the order of the steps is the order in which the service
// must send. A test queues a script with expect(), calls the service, then checks the code, the
// outputs and, through done(), that no step is left. An empty script says that the call must be
// settled without the card. The cache is a plain map, so tests can plant entries before a call and
// look at what the service stored.
const std::vector<unsigned char> kMainAid = fromHex("A000000063504B43532D3135");
const std::vector<unsigned char> kSecondAid = fromHex("A0000001");
// The byte before the AID is its length: 0C for the twelve bytes of the main AID, 04 for the four
// of the second. P1 04 selects by name, and P2 0C asks for no data back.
const std::string kSelectMain = "00A4040C0CA000000063504B43532D3135";
const std::string kSelectSecond = "00A4040C04A0000001";

SecretPtr secret(const std::string& text)
{
    return ProtectedBuffer::create(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

/// The session cache stand-in: the four callbacks bound to a map.
struct MapCache
{
    std::map<std::string, ByteVector> entries;
    CardCacheCallbacks callbacks()
    {
        // The callbacks are set by position: remove, two ways to store, and look up. A map needs
        // no difference between the two stores, so both do the same. The lambdas hold this
        // object's address, so it must stay in place as long as the service uses them.
        return {[this](const std::string& k) { entries.erase(k); },
                [this](const std::string& k, const ByteVector& v) { entries[k] = v; },
                [this](const std::string& k, const ByteVector& v) { entries[k] = v; },
                [this](const std::string& k, ByteVector& out) {
                    // A miss returns false and leaves the output alone; an entry that is empty is
                    // still a hit, which the file test relies on.
                    const auto it = entries.find(k);
                    if (it == entries.end()) return false;
                    out = it->second;
                    return true;
                }};
    }
};

// Each test gets a fresh service with a main and a second application and three PIN credentials, 1
// to 3, which differ in how they turn the same characters into command data.
class ServiceTest : public testing::Test
{
protected:
    void SetUp() override
    {
        service = std::make_unique<CardService>(&stack, Aid(kMainAid.data(), kMainAid.size()),
                                                Aid(kSecondAid.data(), kSecondAid.size()), 1);
        auto profile = std::make_unique<CardProfile>("test");
        PinAttribute plain;
        plain.padded = false;
        plain.reservedSize = 0;  // no smallest block length: the characters alone
        // The second argument is the id that callers pass, here 1; the third is the reference that
        // ends up in P2 of the command, here 81.
        profile->addGlobalCredential(std::make_unique<PasswordCredential>(0, 1, 0x81, "User PIN", false, plain));
        PinAttribute padded;
        padded.reservedSize = 8;
        profile->addGlobalCredential(std::make_unique<PasswordCredential>(0, 2, 0x82, "Padded", false, padded));
        PinAttribute utf8 = plain;
        utf8.format = PinAttribute::kUtf8;
        profile->addGlobalCredential(std::make_unique<PasswordCredential>(0, 3, 0x83, "Text", false, utf8));
        service->installCardProfile(std::move(profile));
        service->setCacheCallbacks(cache.callbacks());
    }
    PasswordCredential& credential(uint8_t id)
    {
        return *static_cast<PasswordCredential*>(service->getCredentialMap()[id]);
    }

    // Stack and cache are declared before the service and so outlive it, which holds a pointer to
    // the one and callbacks into the other.
    ScriptedApduStack stack;
    MapCache cache;
    std::unique_ptr<CardService> service;
};

}  // namespace

TEST(ServiceTables, NamesGuidsKeysAndNumbers)
{
    // The GUID is matched without regard to case; text that matches no known profile gives 0, not
    // an error.
    EXPECT_EQ(5, profileNumberFromGuid("ac4e1282-c03a-49c2-96ce-36187333ed02"));
    EXPECT_EQ(5, profileNumberFromGuid("AC4E1282-C03A-49C2-96CE-36187333ED02"));
    EXPECT_EQ(12, profileNumberFromGuid("B437270F-6251-4F65-BE01-D8C6850875C7"));
    EXPECT_EQ(0, profileNumberFromGuid(""));
    EXPECT_EQ(0, profileNumberFromGuid("00000000-0000-0000-0000-000000000000"));

    EXPECT_EQ("IAS (SSCD)", platformName(2, 4));
    EXPECT_EQ("IAS (P60)", platformName(2, 14));
    EXPECT_EQ("Kalm (P71)", platformName(7, 15));
    EXPECT_EQ("Unknown", platformName(12, 0));
    EXPECT_EQ("Unknown", platformName(0, 1));

    // Path components and the file id are written as hex and joined by colons, so a file reached
    // by a different path gets a different cache entry. A bare file id gives a key with no path in
    // front.
    EXPECT_EQ("!EF!:0102", buildFileCacheKey(ObjectPath(0x0102)));
    EXPECT_EQ("!EF!:3F00:5015:4401", buildFileCacheKey(ObjectPath({{0x3F, 0x00}, {0x50, 0x15}}, 0x4401)));

    EXPECT_EQ(0u, numberFromTrailingBytes({}));
    EXPECT_EQ(0x0102u, numberFromTrailingBytes({1, 2}));
    // Only the last four bytes count, highest first: of 1 to 5 the leading 1 is dropped. Shorter
    // input is taken whole, and empty input is 0.
    EXPECT_EQ(0x02030405u, numberFromTrailingBytes({1, 2, 3, 4, 5}));

    for (uint32_t m : {1u, 3u, 9u, 0x0Du, 0x40u, 0x47u, 0x60u, 0x80000001u}) EXPECT_TRUE(isRsaMechanism(m)) << m;
    for (uint32_t m : {2u, 0x0Au, 0x48u, 0x1041u, 0x80000005u}) EXPECT_FALSE(isRsaMechanism(m)) << m;
}

TEST_F(ServiceTest, IdentityDefaultsAndPrefix)
{
    const Settings s = service->getSettings();
    EXPECT_EQ(0u, s.number);
    EXPECT_EQ(1, s.flags[0]);
    for (int i = 1; i < 8; ++i) EXPECT_EQ(0, s.flags[i]);
    EXPECT_EQ(3u, s.number64);
    std::string prefix;
    // The prefix is the main AID in upper-case hex; it stands between exclamation marks in the
    // keys of data objects and of the applet version, which keeps the entries of different
    // applications apart.
    service->getCacheKeyPrefix(prefix);
    EXPECT_EQ("A000000063504B43532D3135", prefix);
    CardService empty(&stack, Aid(), Aid(), 0);
    EXPECT_TRUE(empty.getSecondaryAid().empty());
    EXPECT_EQ(service_code::kGenericFailure, empty.selectApplication(false));
    std::string name;
    service->getPlatformName(name);
    EXPECT_EQ("Unknown", name);
}

TEST_F(ServiceTest, SelectionWithReselection)
{
    struct Case
    {
        const char* name;
        bool session;
        std::vector<Step> script;
        std::function<uint32_t(CardService&)> run;
        uint32_t code;
        int disables;
    };
    // Each recovery is one extra attempt. After 6A82 for the second application the main one is
    // selected and the second tried again; for the master file it is the second application that
    // is selected in between, and the second 6A82 is then the result. Under a session, 6A86 to a
    // protected SELECT of the main application makes the service repeat it in plain, which counts
    // as one suspension.
    const Case cases[] = {
        {"bypass with a session sends in plain",
         true,
         {{kSelectMain, "9000", "main AID"}},
         [](CardService& s) { return s.selectApplication(true); },
         0,
         1},
        {"without a session one SELECT",
         false,
         {{kSelectMain, "9000", "main AID"}},
         [](CardService& s) { return s.selectApplication(true); },
         0,
         0},
        {"wrong parameters under a session retry in plain",
         true,
         {{kSelectMain, "6A86", "refused under SM"}, {kSelectMain, "9000", "plain"}},
         [](CardService& s) { return s.selectApplication(false); },
         0,
         1},
        {"second application re-selects the main one",
         false,
         {{kSelectSecond, "6A82", "not found"}, {kSelectMain, "9000", "main"}, {kSelectSecond, "9000", "again"}},
         [](CardService& s) { return s.selectSecondaryApplication(false); },
         0,
         0},
        {"master file via the second application",
         false,
         {{"00A4000C023F00", "6A82", "no MF"},
          {kSelectSecond, "9000", "second"},
          {"00A4000C023F00", "6A82", "still none"}},
         [](CardService& s) { return s.selectMasterFile(); },
         service_code::kNotFound,
         0},
        {"walk of a path",
         false,
         {{"00A4000C023F00", "9000", "MF"}, {"00A4010C025015", "9000", "DF"}, {"00A4020C024401", "9000", "EF"}},
         [](CardService& s) {
             // The walk sends one SELECT per part, and P1 tells its role: 00 for the master file,
             // 01 for a directory below the current one and 02 for the file at the end.
             return s.selectFile(ObjectPath({{0x3F, 0x00}, {0x50, 0x15}}, 0x4401), false);
         },
         0,
         0},
        {"first component retried after the main application",
         false,
         {{"00A4010C025015", "6A82", "DF not found"}, {kSelectMain, "9000", "main"}, {"00A4010C025015", "9000", "DF"}},
         [](CardService& s) {
             // When the first component is missing, the current directory may be the wrong one, so
             // the main application is selected and the component tried again from there.
             return s.selectFile(ObjectPath({{0x50, 0x15}}, 0), true);
         },
         0,
         0},
        {"directory only of nothing", false, {}, [](CardService& s) { return s.selectFile(ObjectPath(), true); }, 0, 0},
        {"an AID component after a selection failure under a session",
         true,
         {{"00A4040C04A0000001", "6999", "selection failed"},
          {kSelectMain, "9000", "main, plain"},
          {"00A4040C04A0000001", "9000", "again"}},
         [](CardService& s) {
             // The four-byte component is taken as an AID and selected by name (P1 04), not as a
             // file id. The recovering SELECT of the main application goes out in plain, hence the
             // one suspension.
             return s.selectFile(ObjectPath({{0xA0, 0x00, 0x00, 0x01}}, 0), true);
         },
         0,
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stack.smSession = c.session;
        stack.disableCount = stack.enableCount = 0;
        stack.expect(c.script);
        EXPECT_EQ(c.code, c.run(*service));
        EXPECT_TRUE(stack.done()) << "sent " << stack.sent();
        EXPECT_EQ(c.disables, stack.disableCount);
        // Each suspension must be matched by a re-enable, also where the call ends in an error;
        // otherwise later commands would go out in plain.
        EXPECT_EQ(stack.disableCount, stack.enableCount);
    }
}

TEST_F(ServiceTest, FilesAndDataObjectsThroughTheCache)
{
    const ObjectPath path({{0x50, 0x15}}, 0x4401);
    // The size in the answer to the second SELECT tells how much to read: 62 04 80 02 00 03 means
    // a file of 3 bytes. P2 04 asks for these control parameters, where 0C would ask for nothing.
    stack.expect({{"00A4010C025015", "9000", "DF"},
                  {"00A40204024401 00", "6204800200039000", "EF with its size"},
                  {"00B0000000", "0A0B0C9000", "the file"}});
    ByteVector out;
    EXPECT_EQ(0u, service->readFile(path, out, false, false));
    EXPECT_EQ((ByteVector{0x0A, 0x0B, 0x0C}), out);
    EXPECT_TRUE(stack.done());
    EXPECT_EQ(1u, cache.entries.count("!EF!:5015:4401"));
    stack.expect({});
    out.clear();
    EXPECT_EQ(0u, service->readFile(path, out, false, false));  // from the cache, no command
    EXPECT_EQ(3u, out.size());
    // An empty entry is a hit: the call succeeds, empties the output and sends nothing, so an
    // empty file is not asked for again.
    cache.entries["!EF!:0102"] = {};
    out = {9};
    EXPECT_EQ(0u, service->readFile(ObjectPath(0x0102), out, false, false));
    EXPECT_TRUE(out.empty());

    // A failed read empties the output.
    stack.expect({{"00A40204020103 00", "6A82", "absent"}});
    out = {1};
    EXPECT_EQ(service_code::kNotFound, service->readFile(ObjectPath(0x0103), out, false, false));
    EXPECT_TRUE(out.empty());

    // Data objects of two bytes or fewer are not cached.
    stack.expect({{"00CB3FFF045C02DF6400", "01029000", "short"}, {"00CB3FFF045C02DF6400", "0102039000", "again"}});
    // The first call gets two bytes, so the second has to ask the card again; its three bytes are
    // then stored under the main AID and the tag as eight hex digits.
    EXPECT_EQ(0u, service->getDataObject(0xDF64, out, true, false));
    EXPECT_EQ(0u, service->getDataObject(0xDF64, out, true, false));
    EXPECT_TRUE(stack.done());
    EXPECT_EQ((ByteVector{1, 2, 3}), cache.entries["!A000000063504B43532D3135!DO!0000DF64"]);

    stack.expect({{"00DB3FFF075C02DF64530101", "9000", "tag list and 53"}});
    // Writing also updates the cache, with the value wrapped in tag 53 as it was sent. The length
    // is 5C 02 DF 64 (4 bytes) plus 53 01 01 (3), so 07.
    EXPECT_EQ(0u, service->putDataObject(0xDF64, {1}, false, false));
    EXPECT_EQ((ByteVector{0x53, 0x01, 0x01}), cache.entries["!A000000063504B43532D3135!DO!0000DF64"]);
    stack.expect({{"00DB3FFF065C02DF645300", "9000", "empty"}});
    // An empty value still goes out as 53 00 (4 + 2 bytes, so 06), and the cache entry is removed
    // instead of being replaced by an empty one.
    EXPECT_EQ(0u, service->putDataObject(0xDF64, {}, false, false));
    EXPECT_EQ(0u, cache.entries.count("!A000000063504B43532D3135!DO!0000DF64"));
}

TEST_F(ServiceTest, PinRules)
{
    uint8_t tries = 0;
    // Length outside the bounds: nothing is sent.
    stack.expect({});
    // Three characters are refused before the card sees them, which matters because a wrong VERIFY
    // would cost a try. A null secret and an id that the profile lacks are parameter errors, also
    // without a command.
    EXPECT_EQ(service_code::kWrongPinLength, service->authenticate(1, secret("123"), tries));
    EXPECT_EQ(service_code::kInvalidParameter, service->authenticate(1, nullptr, tries));
    EXPECT_EQ(service_code::kInvalidParameter, service->authenticate(9, secret("1234"), tries));

    struct Case
    {
        uint8_t credential;
        std::string command;
    };
    const Case encodings[] = {
        {1, "002000810431323334"},          // characters
        {2, "002000820831323334FFFFFFFF"},  // padded with FF to the reserved size
        {3, "002000830431323334"},          // UTF-8, unpadded
    };
    for (const auto& c : encodings) {
        stack.expect({{c.command, "63C2", "wrong PIN"}});
        // The low digit of 63Cx is the number of tries left: 63C2 gives the wrong-PIN code and 2
        // in tries.
        EXPECT_EQ(service_code::kWrongPin, service->authenticate(c.credential, secret("1234"), tries));
        EXPECT_EQ(2, tries);
        EXPECT_TRUE(stack.done());
    }
    // Conditions of use: the second application and one more try.
    stack.expect({{"002000810431323334", "6985", "conditions"},
                  {kSelectSecond, "9000", "second"},
                  {"002000810431323334", "6985", "conditions again"}});
    EXPECT_EQ(service_code::kConditionsOfUse, service->authenticate(1, secret("1234"), tries));
    EXPECT_TRUE(stack.done());

    // A new PIN with a letter under the numeric format is refused before the card; as text it is sent.
    stack.expect({});
    EXPECT_EQ(service_code::kPinCharacters, service->changeCredential(1, secret("1234"), secret("12a4")));
    stack.expect({{"002400830831323334313261 34", "9000", "text PIN"}});
    EXPECT_EQ(0u, service->changeCredential(3, secret("1234"), secret("12a4")));

    // A refused change leaves the change time unset; an accepted one records it.
    EXPECT_TRUE(credential(1)._pinAttribute.neverChanged());
    stack.expect({{"00240081083132333435363738", "63C1", "old PIN wrong"}});
    EXPECT_EQ(service_code::kWrongPin, service->changeCredential(1, secret("1234"), secret("5678")));
    EXPECT_TRUE(credential(1)._pinAttribute.neverChanged());
    stack.expect({{"00240081083132333435363738", "9000", "changed"}});
    EXPECT_EQ(0u, service->changeCredential(1, secret("1234"), secret("5678")));
    EXPECT_FALSE(credential(1)._pinAttribute.neverChanged());

    // P1 02 carries a new PIN, P1 03 resets the counter with no data at all, so the second command
    // ends after its header.
    stack.expect({{"002C02810431323334", "9000", "unblock with a new PIN"}, {"002C0381", "9000", "counter only"}});
    EXPECT_EQ(0u, service->unblockCredential(1, secret("1234")));
    EXPECT_EQ(0u, service->resetRetryCounter(1));
    EXPECT_TRUE(stack.done());
}

TEST_F(ServiceTest, PinStatusAndPolicy)
{
    // A VERIFY without data asks for the state and uses no try: 63C2 means not verified with 2
    // tries left.
    stack.expect({{"00200081", "63C2", "status"}});
    PinInfo info{};
    EXPECT_EQ(0u, service->getPinStatus(1, info, false));
    EXPECT_EQ(2, info.triesLeft);
    EXPECT_EQ(0, info.verified);
    EXPECT_EQ(2, info.lifeCycleState);
    EXPECT_EQ(-1, info.firstLengthLimit);
    EXPECT_EQ(-1, info.secondLengthLimit);
    EXPECT_EQ(1, info.pinTimeFlag);  // never changed
    EXPECT_EQ(1, info.pinInitialized);
    stack.expect({{"00200081", "9000", "verified"}});
    info = PinInfo{};
    EXPECT_EQ(0u, service->getPinStatus(1, info, false));
    EXPECT_EQ(1, info.verified);
    // 9000 carries no counter, so triesLeft is set to 0xFF in place of a number.
    EXPECT_EQ(0xFF, info.triesLeft);

    // PIN-pad aware on a reader without a PIN pad: the counter alone, re-asked after the application. The
    // reader's feature list comes from a scripted PC/SC that offers none, not from the system's.
    scframework::platform::ScriptedPcsc pcsc;
    pcsc.install();
    stack.expect(
        {{"00200081", "6999", "selection failed"}, {kSelectMain, "9000", "main"}, {"00200081", "63C1", "again"}});
    info = PinInfo{};
    // After 6999 the main application is selected and the status asked again, so the counter is
    // that of the second answer: 63C1 gives 1.
    EXPECT_EQ(0u, service->getPinStatus(1, info, true));
    EXPECT_EQ(1, info.triesLeft);
    EXPECT_TRUE(stack.done());

    // A recorded change time with no delay gives the first flag 0.
    std::time_t now = std::time(nullptr);
#ifdef _WIN32
    localtime_s(&credential(1)._pinAttribute.lastChangeTime, &now);
#else
    localtime_r(&now, &credential(1)._pinAttribute.lastChangeTime);
#endif
    uint8_t first = 9, second = 9;
    EXPECT_EQ(0u, service->getPinPolicyState(1, first, second));
    EXPECT_EQ(0, first);
    EXPECT_EQ(service_code::kInvalidParameter, service->getPinPolicyState(7, first, second));
}

TEST_F(ServiceTest, VersionsFromTheCache)
{
    // The cache holds the number with its lowest byte first: 01 02 00 00 is 0x0201, which is 513.
    cache.entries["!A000000063504B43532D3135!AppletVersion"] = {0x01, 0x02, 0x00, 0x00};
    int32_t version = 0;
    stack.expect({});
    EXPECT_EQ(0u, service->getAppletVersion(version));
    EXPECT_EQ(513, version);
    // An entry of three bytes is ignored; a 6A82 re-selects the main application.
    cache.entries["!A000000063504B43532D3135!AppletVersion"] = {1, 2, 3};
    // The card gives the version highest byte first, 01 05 ahead of the last two bytes of the
    // value; the cache then gets 05 01 00 00, the reverse order. Because the planted entry has
    // three bytes and not four, it is passed over and overwritten.
    stack.expect({{"00CADF6600", "6A82", "not here"},
                  {kSelectMain, "9000", "main"},
                  {"00CADF6600", "DF660B0000000000000105AABB9000", "version"}});
    EXPECT_EQ(0u, service->getAppletVersion(version));
    EXPECT_EQ(0x105, version);
    EXPECT_EQ((ByteVector{0x05, 0x01, 0, 0}), cache.entries["!A000000063504B43532D3135!AppletVersion"]);
}

TEST_F(ServiceTest, MechanismDispatchAndOutputs)
{
    ByteVector out{7};
    stack.expect({});
    EXPECT_EQ(service_code::kNotImplemented, service->decrypt(1, 0x40, {1}, out, {}));
    EXPECT_EQ(service_code::kNotImplemented, service->computeSignature(1, 0x1047, 0, {1}, out));
    EXPECT_EQ(service_code::kNotImplemented, service->encrypt(1, 1, {1}, out, {}));
    // The signature takes two commands: the first sets the algorithm (80 01 42) and the key
    // reference (84 01 01), the second hands over the input and asks for the signature. The 6982
    // comes from the second, after the key has been set.
    stack.expect({{"002241B6068001428401 01", "9000", "MSE"}, {"002A9E9A010100", "6982", "not allowed"}});
    EXPECT_EQ(service_code::kSecurityStatus, service->computeSignature(1, 64, 0, {1}, out));
    EXPECT_EQ((ByteVector{7}), out);  // a failed signature leaves the output
    // A length of 0 is valid and empties the output; for 24 no step is queued, so the bytes do not
    // come from the card.
    EXPECT_EQ(0u, service->generateRandom(out, 0));
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(0u, service->generateRandom(out, 24));
    EXPECT_EQ(24u, out.size());
}

TEST_F(ServiceTest, AccessConditionsAndIdentifiers)
{
    OpaqueDataObject object;
    object.priv = true;
    object.modifiable = true;
    object.destroyable = false;
    object.copyable = true;
    AccessCondition ac[4];
    service->computeAccessConditions(object, ac);
    EXPECT_EQ(AccessCondition(2, 0, 0), ac[0]);
    EXPECT_EQ(AccessCondition(2, 0, 0), ac[1]);
    EXPECT_EQ(AccessCondition(6, 0, 0), ac[2]);
    EXPECT_EQ(AccessCondition(2, 0, 0), ac[3]);

    uint16_t id = 0;
    EXPECT_FALSE(service->allocateDataObjectFileId(id));  // no application
    auto profile = std::make_unique<CardProfile>("p");
    auto app = std::make_unique<CardApplication>("a", kMainAid);
    // With 0x3000 and 0x3001 taken, the next free id is 0x3002.
    for (uint16_t fid : {0x3000, 0x3001}) {
        auto o = std::make_unique<OpaqueDataObject>();
        o->path.id = fid;
        app->addOpaqueDataObject(std::move(o));
    }
    profile->addApplication(std::move(app), false);
    service->installCardProfile(std::move(profile));
    EXPECT_TRUE(service->allocateDataObjectFileId(id));
    EXPECT_EQ(0x3002, id);
}

TEST_F(ServiceTest, PlatformVersionAndIdentification)
{
    stack.smSession = true;
    // The platform version is read under a card manager, so the current application changes on the
    // way. Two AIDs are tried in turn, DF64 is read, and the main application is selected again at
    // the end; without that last step later commands would go to the card manager. The three bytes
    // 01 02 03 are read highest first: 0x010203 is 66051.
    stack.expect({{"00A4040C07A0000001510000", "6A82", "first card manager absent"},
                  {"00A4040C07A0000000030000", "9000", "the other one"},
                  {"00CB3FFF045C02DF6400", "0102039000", "DF64"},
                  {kSelectMain, "9000", "back to the main application"}});
    int32_t version = 0;
    EXPECT_EQ(0u, service->getPlatformVersion(version));
    EXPECT_EQ(66051, version);
    EXPECT_TRUE(stack.done());
    EXPECT_EQ(stack.disableCount, stack.enableCount);

    // Four bytes leave the output; a missing card manager is the result, the main application comes back.
    stack.expect({{"00A4040C07A0000001510000", "9000", "card manager"},
                  {"00CB3FFF045C02DF6400", "010203049000", "four bytes"},
                  {kSelectMain, "9000", "main"}});
    // Starting from 5 shows that a value of four bytes is not an error but changes nothing: code
    // 0, and 5 is still there.
    version = 5;
    EXPECT_EQ(0u, service->getPlatformVersion(version));
    EXPECT_EQ(5, version);
    stack.expect({{"00A4040C07A0000001510000", "6A82", "absent"},
                  {"00A4040C07A0000000030000", "6A82", "absent too"},
                  {kSelectMain, "9000", "main"}});
    EXPECT_EQ(service_code::kNotFound, service->getPlatformVersion(version));
    EXPECT_TRUE(stack.done());

    // Unlike the applet version, these three keys carry no AID prefix. With all of them present
    // the call needs no command.
    cache.entries["CPLC"] = {1};
    cache.entries["CardIdentificationData"] = {2};
    cache.entries["PlatformCommercialVersion"] = {3};
    ByteVector cplc, id, commercial;
    stack.expect({});
    EXPECT_EQ(0u, service->getCardIdentificationData(cplc, id, commercial));
    EXPECT_EQ((ByteVector{1}), cplc);
    EXPECT_EQ((ByteVector{3}), commercial);
    cache.entries.erase("CPLC");
    cplc.clear();
    stack.expect({{"80CA9F7F2D", "6A88", "no CPLC"}});
    // The failure to read one part is not passed on: the call still returns 0 with that part
    // empty, and stores no entry, so a later call can ask the card again.
    EXPECT_EQ(0u, service->getCardIdentificationData(cplc, id, commercial));
    EXPECT_TRUE(cplc.empty());
    EXPECT_EQ(0u, cache.entries.count("CPLC"));

    CardCapabilities caps;
    caps.maxRsaKeySize = 4096;
    EXPECT_EQ(0u, service->getCapabilities(caps));
    EXPECT_EQ(3, caps.serviceKind);
    EXPECT_EQ(0, caps.extendedLength);
    EXPECT_EQ(4096u, caps.maxRsaKeySize);
    ByteVector serial;
    int kind = 0;
    EXPECT_EQ(service_code::kNotImplemented, service->getSerialNumber(serial, kind, 0));
    std::string json = "unchanged";
    service->exportJson(2, json);
    EXPECT_EQ("unchanged", json);
    service->exportJson(0, json);
    EXPECT_NE(std::string::npos, json.find("credentialMap"));
}

TEST_F(ServiceTest, IdentityFromTheMachineReadableZone)
{
    const std::string mrz = "P<UTOERIKSSON<<ANNA<MARIA<<<<<<<<<<<<<<<<<<<L898902C36UTO7408122F1204159ZE184226B<<<<<10";
    // The header lengths follow from the 88 characters: 58 is 88, 5B is 91 for the inner tag and
    // length (3) plus the text, and the whole file is 93 bytes, the 5D in the size answer.
    std::vector<unsigned char> dg1 = fromHex("615B5F1F58");
    for (char c : mrz) dg1.push_back(static_cast<unsigned char>(c));
    stack.expect({{"00A40204020001 00", "62048002005D9000", "DG1 with its size"},
                  {"00B0000000", cardtest::toHex(dg1.data(), dg1.size()) + "9000", "DG1"}});
    IdentityData record;
    // A field takes part when it has a value: an empty text asks the service to fill it, KEPT must
    // survive, and nationality, left without a value, stays so.
    record.surname = "";
    record.givenNames = "";
    record.fullName = "";
    record.documentNumber = "KEPT";
    record.documentType = "";
    record.sex = "";
    record.dataSource = "";
    EXPECT_EQ(0u, service->readIdentityData(record));
    EXPECT_TRUE(stack.done());
    EXPECT_EQ("ERIKSSON", *record.surname);
    EXPECT_EQ("ANNA MARIA", *record.givenNames);
    EXPECT_EQ("ANNA MARIA ERIKSSON", *record.fullName);
    EXPECT_EQ("KEPT", *record.documentNumber);  // filled only while empty
    EXPECT_EQ("Passport", *record.documentType);
    EXPECT_EQ("F", *record.sex);
    EXPECT_EQ("ICAO", *record.dataSource);
    EXPECT_FALSE(record.nationality.has_value());  // never engaged by the service

    // A second read comes from the cache; a missing file changes nothing.
    IdentityData again;
    again.mrzText = "";
    stack.expect({});
    EXPECT_EQ(0u, service->readIdentityData(again));
    EXPECT_EQ(mrz, *again.mrzText);
}

namespace {
/// Records the last-update calls that the base service makes.
class RecordingService : public CardService
{
public:
    using CardService::CardService;
    int lastUpdates = 0;
    ByteVector lastAid;
    // The error code returned here does not reach the caller of deleteKeyOnCard below, whose
    // result is kNotSupported in both cases.
    uint32_t updateLastUpdate(ByteVector bytes) override
    {
        ++lastUpdates;
        lastAid = bytes;
        return service_code::kNotImplemented;
    }
};
}  // namespace

TEST_F(ServiceTest, IdentifierRangesAndKeyErasure)
{
    auto profile = std::make_unique<CardProfile>("p");
    auto app = std::make_unique<CardApplication>("a", kMainAid);
    for (uint32_t fid = 0x3000; fid < 0x30FF; ++fid) {
        auto o = std::make_unique<OpaqueDataObject>();
        o->path.id = static_cast<uint16_t>(fid);
        app->addOpaqueDataObject(std::move(o));
    }
    // A directory and a file inside it share the id 0x3000: directories, files of one directory
    // and data objects are numbered separately, so each search below sees a different set of ids
    // in use.
    DirectoryEntry sub;
    sub.name = "sub";
    sub.dirId = 0x3000;
    FileEntry file;
    file.name = "f";
    file.fileId = 0x3000;
    sub.files["f"] = file;
    app->root.dirs["sub"] = sub;
    profile->addApplication(std::move(app), false);
    service->installCardProfile(std::move(profile));

    uint16_t id = 0;
    EXPECT_FALSE(service->allocateDataObjectFileId(id));  // 0x30FF is never handed out
    // On failure the id is still written, so the return value has to be tested before it is used.
    EXPECT_EQ(0x30FF, id);
    EXPECT_TRUE(service->allocateDirectoryFileId(id));
    EXPECT_EQ(0x3001, id);
    // Inside directory 0x3000 the id 0x3000 is taken by its file, so 0x3001 comes next; directly
    // under the root (0) no file exists, so 0x3000 is free. An unknown directory gives false.
    EXPECT_TRUE(service->allocateFileId(0x3000, id));
    EXPECT_EQ(0x3001, id);
    EXPECT_TRUE(service->allocateFileId(0, id));
    EXPECT_EQ(0x3000, id);
    EXPECT_FALSE(service->allocateFileId(0x4444, id));
    EXPECT_TRUE(service->allocateCertificateFileId(ObjectPath({kMainAid}, 0), id));
    EXPECT_EQ(0x3000, id);
    EXPECT_FALSE(service->allocateCertificateFileId(ObjectPath({{0x01, 0x02, 0x03}}, 0), id));
    EXPECT_EQ(IdRange{}.first, service->getKeyReferenceRange().first - 1);
    EXPECT_EQ(63u, service->getKeyReferenceRange().last);

    RecordingService recording(&stack, Aid(kMainAid.data(), kMainAid.size()), Aid(), 0);
    stack.expect({});
    // With 8 the call is refused before the hook; with 6 the hook runs and gets the AID at the
    // front of the object path, although the erasure is not supported. So an error from the call
    // does not mean that no update was recorded.
    EXPECT_EQ(service_code::kNotSupported, recording.deleteKeyOnCard(8, 1, ObjectPath({kMainAid}, 1)));
    EXPECT_EQ(0, recording.lastUpdates);
    // The plain card cannot erase keys; the last update is still recorded.
    EXPECT_EQ(service_code::kNotSupported, recording.deleteKeyOnCard(6, 1, ObjectPath({kMainAid}, 1)));
    EXPECT_EQ(1, recording.lastUpdates);
    EXPECT_EQ(kMainAid, recording.lastAid);
    EXPECT_EQ(service_code::kNotImplemented, recording.generateRsaKeyPair(1));
}

TEST_F(ServiceTest, BiometricVerificationRules)
{
    auto profile = std::make_unique<CardProfile>("bio");
    // The first argument decides whether the data can be verified: 1 is accepted, 3 is refused as
    // not supported. The ids are 5 and 6, the references 85 and 86.
    profile->addGlobalCredential(std::make_unique<BiometricCredential>(1, 0, 5, 0x85, "Finger", false));
    profile->addGlobalCredential(std::make_unique<BiometricCredential>(3, 0, 6, 0x86, "Other", false));
    service->installCardProfile(std::move(profile));
    uint8_t tries = 0;
    stack.expect({});
    EXPECT_EQ(service_code::kInvalidParameter, service->authenticate(5, secret(""), tries));
    EXPECT_EQ(service_code::kNotSupported, service->authenticate(6, secret("data"), tries));
    // The finger minutiae travel in a biometric data template (7F2E with the minutiae as 81); a wrong-parameters
    // answer is retried once after selecting the main application.
    stack.expect({{"002100850B7F2E088106616263646566", "6A80", "template"},
                  {kSelectMain, "9000", "main"},
                  {"002100850B7F2E088106616263646566", "63C2", "again"}});
    // Length 0B is the outer tag and length (3 bytes) plus 81 06 and the six bytes of data (8).
    // The tries come from the second answer.
    EXPECT_EQ(service_code::kWrongPin, service->authenticate(5, secret("abcdef"), tries));
    EXPECT_EQ(2, tries);
    EXPECT_TRUE(stack.done());
    stack.expect({});
    EXPECT_EQ(service_code::kNotImplemented, service->changeCredential(5, secret("a"), secret("b")));
    EXPECT_EQ(service_code::kNotImplemented, service->changeBiometricData(5, secret("a"), secret("b")));
    EXPECT_EQ(service_code::kInvalidParameter, service->changeBiometricData(9, secret("a"), secret("b")));
    EXPECT_EQ(service_code::kGenericFailure, service->unblockCredential(5, secret("")));
    // The biometric counter is reset with instruction 2D, where a PIN uses 2C; P1 03 again means
    // no data.
    stack.expect({{"002D0385", "9000", "counter only"}});
    EXPECT_EQ(0u, service->resetRetryCounter(5));
    EXPECT_TRUE(stack.done());
}

// Each credential operation goes by the kind the secret type names; a credential whose object is not of that
// kind's class is refused, except where the kind answers without the object (a biometric change, the policy of a
// biometric reference, the retry counter of a key). None of these cases reaches the card.
TEST_F(ServiceTest, CredentialOperationsGoByTheKindOfTheSecretType)
{
    // Three of the four credentials get a secret type that does not fit their class: a password
    // marked as biometric, a password with no type and a biometric marked as a key. Credential 20
    // is the consistent one, and 99 is not in the profile.
    auto profile = std::make_unique<CardProfile>("kinds");
    profile->addGlobalCredential(std::make_unique<ChallengeResponseCredential>(0, 20, 0x10, "Key", false));
    auto biometricTypedPassword = std::make_unique<PasswordCredential>(0, 21, 0x81, "Bio type", false, PinAttribute());
    biometricTypedPassword->_secretType = kSecretBiometric;
    profile->addGlobalCredential(std::move(biometricTypedPassword));
    auto untyped = std::make_unique<PasswordCredential>(0, 22, 0x82, "No kind", false, PinAttribute());
    untyped->_secretType = kSecretNone;
    profile->addGlobalCredential(std::move(untyped));
    auto keyTypedBiometric = std::make_unique<BiometricCredential>(1, 0, 23, 0x85, "Key type", false);
    keyTypedBiometric->_secretType = kSecretChallengeResponse;
    profile->addGlobalCredential(std::move(keyTypedBiometric));
    service->installCardProfile(std::move(profile));

    constexpr uint32_t kInvalid = service_code::kInvalidParameter;
    constexpr uint32_t kNotImplemented = service_code::kNotImplemented;
    constexpr uint32_t kFailure = service_code::kGenericFailure;
    // Reading a row: for 21 the type says biometric but the object is a password, so
    // authentication is refused with kInvalid, while changeCredential answers kNotImplemented
    // without needing the object and the policy call returns 0.
    const struct
    {
        uint8_t reference;
        // authenticate, deauthenticate, change, changeBiometricData, biometricOperation, reset, unblock, policy
        uint32_t expected[8];
    } cases[] = {
        {20, {0, kNotImplemented, kNotImplemented, kInvalid, kInvalid, kNotImplemented, kNotImplemented, kFailure}},
        {21, {kInvalid, kInvalid, kNotImplemented, kInvalid, kInvalid, kInvalid, kInvalid, 0}},
        {22, {kInvalid, kInvalid, kInvalid, kInvalid, kInvalid, kInvalid, kInvalid, kFailure}},
        {23, {kInvalid, kInvalid, kInvalid, kInvalid, kInvalid, kNotImplemented, kNotImplemented, kFailure}},
        {99, {kInvalid, kInvalid, kInvalid, kInvalid, kInvalid, kInvalid, kInvalid, kInvalid}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.reference));
        uint8_t tries = 0;
        uint8_t first = 7;
        uint8_t second = 7;
        // Only the key's authentication goes to the card: EXTERNAL AUTHENTICATE with the cryptogram.
        stack.expect(c.reference == 20 ? std::vector<Step>{{"00820000016B00", "9000", "cryptogram"}}
                                       : std::vector<Step>{});
        EXPECT_EQ(c.expected[0], service->authenticate(c.reference, secret("k"), tries));
        EXPECT_TRUE(stack.done());
        stack.expect({});
        EXPECT_EQ(c.expected[1], service->deauthenticate(c.reference));
        EXPECT_EQ(c.expected[2], service->changeCredential(c.reference, secret("1234"), secret("5678")));
        EXPECT_EQ(c.expected[3], service->changeBiometricData(c.reference, secret("a"), secret("b")));
        EXPECT_EQ(c.expected[4], service->biometricOperation(c.reference, secret("a")));
        EXPECT_EQ(c.expected[5], service->resetRetryCounter(c.reference));
        EXPECT_EQ(c.expected[6], service->unblockCredential(c.reference, secret("1234")));
        EXPECT_EQ(c.expected[7], service->getPinPolicyState(c.reference, first, second));
        if (c.expected[7] == 0) {
            EXPECT_EQ(0, first);
            EXPECT_EQ(1, second);
        }
    }
    EXPECT_TRUE(stack.done());
}

TEST_F(ServiceTest, ObjectsEnterTheProfileWithoutSecrets)
{
    auto profile = std::make_unique<CardProfile>("p");
    profile->addApplication(std::make_unique<CardApplication>("a", kMainAid), false);
    service->installCardProfile(std::move(profile));
    CardApplication& app = *service->getFirstApplication();
    const ObjectPath path({kMainAid}, 0x0101);

    EXPECT_TRUE(service->addObjectToProfile(nullptr));
    RsaPrivateKeyObject rsa(std::vector<unsigned char>{1}, path, {}, {}, "key", true, true, true, true);
    // The primes and the coefficient are secret parts of an RSA key; the profile's copy must lose
    // them and keep the rest, such as size and label.
    rsa.primeP = {1, 2, 3};
    rsa.primeQ = {4, 5};
    rsa.coefficient = {6};
    rsa.keySize = 2048;
    EXPECT_TRUE(service->addObjectToProfile(&rsa));
    ASSERT_EQ(1u, app.privateKeys.size());
    const auto* copy = dynamic_cast<const RsaPrivateKeyObject*>(app.privateKeys.front().get());
    ASSERT_NE(nullptr, copy);
    EXPECT_TRUE(copy->primeP.empty());
    EXPECT_TRUE(copy->primeQ.empty());
    EXPECT_TRUE(copy->coefficient.empty());
    EXPECT_EQ(2048u, copy->keySize);
    EXPECT_EQ("key", copy->label);
    EXPECT_FALSE(rsa.primeP.empty());  // the caller's object is untouched

    SecretKeyObject secretKey("aes", true, true, true, true);
    secretKey.path = path;
    secretKey.value = {9, 9, 9};
    EXPECT_TRUE(service->addObjectToProfile(&secretKey));
    ASSERT_EQ(1u, app.secretKeys.size());
    EXPECT_TRUE(app.secretKeys.front()->value.empty());

    X509CertificateObject certificate(std::vector<unsigned char>{2}, path, "cert", false, true, true, true);
    certificate.value = {0x30, 0x00};
    EXPECT_TRUE(service->addObjectToProfile(&certificate));
    EXPECT_EQ(1u, app.certificates.size());

    X509CertificateObject elsewhere(std::vector<unsigned char>{3}, ObjectPath({{0x01, 0x02}}, 1), "x", false, true,
                                    true, true);
    // The object's path starts with an AID that no application of the profile has, so it has no
    // place to go: false, and the count stays at 1.
    EXPECT_FALSE(service->addObjectToProfile(&elsewhere));
    EXPECT_EQ(1u, app.certificates.size());
}

namespace {
/// A card that selects by path, as the derived card classes may.
class PathCard : public Iso7816Card
{
public:
    using Iso7816Card::Iso7816Card;
    bool supportsSelectByPath() override { return true; }
};
class PathService : public CardService
{
public:
    PathService(scframework::iso7816::ApduStack* stack, const Aid& aid) : CardService(stack, aid, Aid(), 0)
    {
        // The base constructor has already set up a plain card, so it is swapped for the derived
        // one over the same stack before a command is sent.
        replaceCard(std::make_unique<PathCard>(stack));
    }
};
}  // namespace

TEST(ServicePathSelection, ByPathOrByWalk)
{
    ScriptedApduStack stack;
    PathService service(&stack, Aid(kMainAid.data(), kMainAid.size()));
    const ObjectPath file({{0x3F, 0x00}, {0x50, 0x15}}, 0x4401);
    struct Case
    {
        const char* name;
        ObjectPath path;
        bool directoryOnly;
        std::vector<Step> script;
        uint32_t code;
    };
    // P1 08 sends the whole path in one command: 6 bytes for 3F00 5015 4401, 4 when the file id is
    // left off. The master file by itself still goes out as a walk step with P1 00. A 6A82 is
    // tried once more after the main application and then returned.
    const Case cases[] = {
        {"file by path", file, false, {{"00A4080C063F0050154401", "9000", "one SELECT by path"}}, 0},
        {"directory by path", file, true, {{"00A4080C043F005015", "9000", "the directory part"}}, 0},
        {"master file alone walks", ObjectPath({{0x3F, 0x00}}, 0), false, {{"00A4000C023F00", "9000", "MF"}}, 0},
        {"a failed path retried after the main application",
         file,
         false,
         {{"00A4080C063F0050154401", "6A82", "not found"},
          {kSelectMain, "9000", "main"},
          {"00A4080C063F0050154401", "6A82", "still not found"}},
         service_code::kNotFound},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stack.expect(c.script);
        EXPECT_EQ(c.code, service.selectFile(c.path, c.directoryOnly));
        EXPECT_TRUE(stack.done());
    }
    // The size comes from the control parameters of the path selection.
    stack.expect({{"00A408040 63F0050154401 00", "6204800201009000", "path with FCP"}});
    size_t size = 0;
    // P2 is 04 here instead of 0C because the size is taken from the control parameters: 80 02 01
    // 00 is 0x100, 256 bytes.
    EXPECT_EQ(0u, service.selectFileWithSize(file, size));
    EXPECT_EQ(0x100u, size);
}

// A service without a built-in profile for its number gets the default content and no profile, without a
// command to the card; a second load and a service that already holds a profile change nothing.
TEST(ServiceDefaultContent, DefaultPinsAndMechanismsWithoutACommand)
{
    ScriptedApduStack stack;
    stack.expect({});
    CardService service(&stack, Aid(kMainAid.data(), kMainAid.size()), Aid(kSecondAid.data(), kSecondAid.size()), 0);
    ASSERT_EQ(service.loadCardProfile(), 0u);
    // Success does not mean a profile: the call returns 0 and the pointer stays null, so callers
    // have to test it.
    EXPECT_EQ(service.getCardProfile(), nullptr);
    const CredentialMap& credentials = service.getCredentialMap();
    ASSERT_EQ(credentials.size(), 2u);
    const struct
    {
        unsigned char id;
        const char* label;
        int purpose;
    } expected[] = {{1, "User PIN", 0}, {2, "Admin PIN", 3}};
    for (const auto& e : expected) {
        SCOPED_TRACE(e.label);
        ASSERT_EQ(credentials.count(e.id), 1u);
        const auto* pin = dynamic_cast<const PasswordCredential*>(credentials.at(e.id));
        ASSERT_NE(pin, nullptr);
        EXPECT_EQ(pin->_label, e.label);
        EXPECT_EQ(pin->_secretPurpose, e.purpose);
        EXPECT_EQ(pin->_credentialID, e.id);
        EXPECT_EQ(pin->_cardCredentialID, e.id);
        EXPECT_TRUE(pin->_local);
        const PinAttribute& a = pin->_pinAttribute;
        EXPECT_EQ(a.minSize, 4);
        EXPECT_EQ(a.maxSize, 12);
        EXPECT_EQ(a.reservedSize, 12);
        EXPECT_EQ(a.format, PinAttribute::kAsciiNumeric);
        EXPECT_TRUE(a.caseSensitive && a.padded && a.initialized);
        EXPECT_FALSE(a.contextDependent);
        EXPECT_EQ(a.paddingChar, 0xFF);
        EXPECT_FALSE(a.neverChanged()) << "the change time is the time of the load";
    }
    const MechanismMap& mechanisms = service.getMechanisms();
    ASSERT_EQ(mechanisms.size(), 2u);
    EXPECT_EQ(mechanisms.at(3), CryptoMechanism(1024, 2048, {0, 1, 3, 5}));
    EXPECT_EQ(mechanisms.at(0x1041), CryptoMechanism(384, 521, {3, 5}));

    ASSERT_EQ(service.loadCardProfile(), 0u);
    EXPECT_EQ(service.getCredentialMap().size(), 2u) << "a second load adds nothing";
    EXPECT_EQ(stack.sent(), 0u);

    CardService withProfile(&stack, Aid(kMainAid.data(), kMainAid.size()), Aid(kSecondAid.data(), kSecondAid.size()),
                            0);
    // An empty profile is still a profile: once one is installed, the load adds neither default
    // PINs nor mechanisms.
    withProfile.installCardProfile(std::make_unique<CardProfile>("card"));
    ASSERT_EQ(withProfile.loadCardProfile(), 0u);
    EXPECT_TRUE(withProfile.getCredentialMap().empty()) << "a profile already held is kept as it is";
    EXPECT_TRUE(withProfile.getMechanisms().empty());
}
