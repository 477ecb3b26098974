// Wire forms of the IAS-ECC card commands and how their answers become card codes, over a scripted stack.
#include <gtest/gtest.h>

#include <functional>

#include "scframework/ias/IasCard.h"
#include "tests/card/ScriptedApduStack.h"

using namespace scframework::ias;
using cardtest::fromHex;
using cardtest::ScriptedApduStack;
using cardtest::Step;
using scframework::iso7816::Bytes;
namespace code = scframework::card::card_code;

namespace {

// PC/SC's unknown-reader error, given as the fourth member of a Step beside an empty answer: the
// exchange itself fails, so there is no status word to translate.
constexpr LONG kNoReader = static_cast<LONG>(0x80100009);

// The count is in bytes only while `byteHex` is one byte in hex: repeat("5A", 256) is a string of
// 512 characters. With n = 0 the result is empty.
std::string repeat(const std::string& byteHex, size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; ++i) s += byteHex;
    return s;
}

// Gives bare uppercase digits without spaces, so expected outputs must be written that way. An
// empty vector becomes the empty string.
std::string hexOf(const ByteVector& v)
{
    return cardtest::toHex(v.data(), v.size());
}

// One row of a test table. runCases scripts the stack with `script`, calls `run` on a new card,
// then compares the returned code, whether the script was used up and, where asked, the output.
struct WireCase
{
    const char* name;
    // Commands in the order the card object must send them, with their answers. An empty script
    // means that the call has to return without talking to the card.
    std::vector<Step> script;
    std::function<uint32_t(IasCard&, ByteVector& out)> run;
    uint32_t code;
    // The empty string is a real check: it demands that `out` came back empty, which several
    // failing rows use to show that no partial data is left behind.
    std::string out = "-";  // "-": not checked
    // PC/SC numbering: 2 is T=1 and 1 is T=0. It matters for GET DATA, whose expected length
    // depends on the protocol and on the extended-length probe.
    DWORD protocol = 2;
};

// An RSA public-key answer for identifier 01 with modulus 00 C1 C2 C3 and exponent 01 00 01.
const std::string kRsaAnswer = "708114BFA001810F7F49810B810400C1C2C38203010001";
// Nested as 70, BFA201, 7F49, with lengths in the long form 81 xx: 27 bytes (1B) inside 7F49, 31
// (1F) inside BFA201 and 36 (24) inside 70. The point is the value of tag 86, 0411223344. The
// value of tag 84 also starts with 04, so picking the wrong element shows up as a different
// output.
const std::string kEcAnswer = "708124BFA201811F7F49811B810101820102830103840304AABB85010586050411223344870101";
// Inside A0, 9A holds the try limit (3), 9B the tries left (2) and 8A the life-cycle value (5). No
// element carries a two-byte counter, which is why PinSdoInfo expects FFFF for both counters.
const std::string kPinAnswer = "7014BF810110A00E9A01039B01028A0105A1038C0100";

// Builds a new stack and card for each row, so that a probe or security environment set up in one
// row cannot affect the commands of the next. The checks are EXPECT rather than ASSERT: a failing
// row does not stop the later ones, and the trace names it.
void runCases(const std::vector<WireCase>& cases)
{
    for (const WireCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedApduStack stack;
        // Set before the card object is built, so that it cannot pick up the stack's default
        // protocol first.
        stack.protocol = c.protocol;
        stack.expect(c.script);
        IasCard card(&stack);
        ByteVector out;
        EXPECT_EQ(c.code, c.run(card, out));
        // The code alone would not reveal a call that gave up early: with the right code but steps
        // left in the script, this check fails.
        EXPECT_TRUE(stack.done()) << "sent " << stack.sent() << " of " << c.script.size();
        if (c.out != "-") {
            EXPECT_EQ(c.out, hexOf(out));
        }
    }
}

}  // namespace

// The decipher rows fix the chaining arithmetic. A chained data field holds 231 bytes (E7): the
// indicator 81 and 230 bytes of cryptogram. So 256 bytes go as 230 + 26, and 229 bytes fit one
// command of 230 (E6). With 230 bytes the field is exactly 231, which is still sent as a chained
// piece (CLA 10) and closed by a command without data. The key reference on the wire is the
// identifier with its high bit set, 01 becoming 81.
TEST(IasCardWire, ChallengeDecipherAndKeys)
{
    // Two characters per byte, hence the division by 2 where a row needs the cryptogram's length.
    const std::string c256 = repeat("5A", 256);
    // The same status 6A88 has different meanings here: a missing RSA public key is a success with
    // empty output, a missing EC one a general failure, and generation reports kNotFound for RSA
    // but a general failure for EC. Callers may depend on these differences. In the two-part GET
    // DATA row the first 20 digits are 10 bytes and end between tag 7F49 and its length, so the
    // answer can be parsed only after GET RESPONSE has been joined to it.
    runCases({
        {"challenge after a key-specific MSE SET",
         {{"0022 81A4 06 800112 830181", "9000", "MSE SET AT with the reference unchanged"},
          {"0084000008", "0102030405060708 9000", "GET CHALLENGE of the buffer's size"}},
         [](IasCard& c, ByteVector& out) {
             // The size of the buffer is the request: 8 bytes here become the Le of 08 in GET
             // CHALLENGE.
             out.resize(8);
             return c.getChallengeForKey(0x81, 0x12, out);
         },
         0,
         "0102030405060708"},
        {"challenge refused",
         {{"0022 81A4 06 800112 830102", "6A88", "unknown key"}},
         [](IasCard& c, ByteVector& out) {
             // The script ends with the refused MSE SET, so sending GET CHALLENGE after it would
             // fail the row.
             out.resize(8);
             return c.getChallengeForKey(0x02, 0x12, out);
         },
         code::kGeneralFailure},
        {"256-byte cryptogram: a chained piece of 231 bytes and a last one of 26",
         {{"002241B8 06 80011A 840181", "9000", "MSE SET CT with the local key reference"},
          {"102A8086 E7 81" + repeat("5A", 230) + "00", "9000", "first piece with the padding indicator"},
          {"002A8086 1A" + repeat("5A", 26) + "00", "CAFE 9000", "last piece"}},
         [&](IasCard& c, ByteVector& out) { return c.decipherRsa(0x01, 1, ByteVector(c256.size() / 2, 0x5A), out); },
         0,
         "CAFE"},
        {"a block without padding: algorithm 0A, the same chaining, the whole block back",
         {{"002241B8 06 80010A 840181", "9000", "MSE SET CT of the raw decipherment"},
          {"102A8086 E7 81" + repeat("5A", 230) + "00", "9000", "first piece"},
          {"002A8086 1A" + repeat("5A", 26) + "00", "00" + repeat("11", 255) + " 9000", "last piece"}},
         [&](IasCard& c, ByteVector& out) { return c.decipherRsa(0x01, 3, ByteVector(256, 0x5A), out); },
         0,
         "00" + repeat("11", 255)},
        {"229-byte cryptogram in one command",
         {{"002241B8 06 80011A 840181", "9000", "MSE SET"},
          {"002A8086 E6 81" + repeat("5A", 229) + "00", "BEEF 9000", "one command"}},
         [](IasCard& c, ByteVector& out) { return c.decipherRsa(0x01, 1, ByteVector(229, 0x5A), out); },
         0,
         "BEEF"},
        {"230-byte cryptogram: one chained piece and an empty last command",
         {{"002241B8 06 80011A 840181", "9000", "MSE SET"},
          {"102A8086 E7 81" + repeat("5A", 230) + "00", "9000", "piece"},
          {"002A8086 00", "AA 9000", "last command without data"}},
         [](IasCard& c, ByteVector& out) { return c.decipherRsa(0x01, 1, ByteVector(230, 0x5A), out); },
         0,
         "AA"},
        {"a refused piece ends the sequence",
         {{"002241B8 06 80011A 840181", "9000", "MSE SET"},
          {"102A8086 E7 81" + repeat("5A", 230) + "00", "6A80", "refused"}},
         [](IasCard& c, ByteVector& out) { return c.decipherRsa(0x01, 1, ByteVector(256, 0x5A), out); },
         code::kGeneralFailure,
         ""},
        {"a reader failure is a transport failure, not a missing mechanism",
         {{"002241B8 06 80011A 840181", "", "no reader", kNoReader}},
         [](IasCard& c, ByteVector& out) { return c.decipherRsa(0x01, 1, ByteVector(16, 0x5A), out); },
         code::kGeneralFailure},
        {"decipher refused for the security status",
         {{"002241B8 06 80011A 840181", "6982", "PIN not verified"}},
         [](IasCard& c, ByteVector& out) { return c.decipherRsa(0x01, 1, ByteVector(16, 0x5A), out); },
         code::kSecurityStatus},
        {"unknown mechanism sends nothing",
         {},
         [](IasCard& c, ByteVector& out) { return c.decipherRsa(0x01, 9, ByteVector(16, 0x5A), out); },
         code::kNotImplemented},
        {"RSA public key on T=0 asks with 256",
         {{"00CB3FFF 0B 4D097007BFA001037F4980 00", kRsaAnswer + "9000", "GET DATA of the public-key template"}},
         [](IasCard& c, ByteVector& out) { return c.readRsaPublicKey(0x81, out); },
         0,
         "00C1C2C3",
         1},
        {"RSA public key after the probe on T=1: 65536, then 256 after 6700",
         {{"00CB3FFF 06 4D047002C380 00", "C30101 9000", "extended-length probe"},
          {"00CB3FFF 00000B 4D097007BFA001037F4980 0000", "6700", "extended Le refused"},
          {"00CB3FFF 0B 4D097007BFA001037F4980 00", kRsaAnswer + "9000", "again with 256"}},
         [](IasCard& c, ByteVector& out) {
             // The probe has to come first: before it the card object uses short lengths, and the
             // read below would start with Le 00 instead of 0000.
             EXPECT_EQ(0u, c.detectExtendedLength());
             EXPECT_TRUE(c.supportsExtendedLength());
             // An extended Le of 0000 stands for 65536, while the largest value of a two-byte Lc
             // is 65535, so the two limits differ by one.
             EXPECT_EQ(65536u, c.getMaxResponseLength());
             EXPECT_EQ(65535u, c.getMaxCommandDataLength());
             // On 6700 the same GET DATA is repeated with a short Le. The identifier may come with
             // or without its high bit: 01 here and 81 in the T=0 row both address BFA001.
             return c.readRsaPublicKey(0x01, out);
         },
         0,
         "00C1C2C3"},
        {"missing RSA public key is an empty success",
         {{"00CB3FFF 0B 4D097007BFA001037F4980 00", "6A88", "absent"}},
         [](IasCard& c, ByteVector& out) { return c.readRsaPublicKey(0x01, out); },
         0,
         ""},
        {"malformed RSA public key",
         {{"00CB3FFF 0B 4D097007BFA001037F4980 00", "7081 9000", "cut"}},
         [](IasCard& c, ByteVector& out) { return c.readRsaPublicKey(0x01, out); },
         code::kGeneralFailure,
         ""},
        {"EC public key point",
         {{"00CB3FFF 0B 4D097007BFA201037F4980 00", kEcAnswer + "9000", "GET DATA"}},
         [](IasCard& c, ByteVector& out) { return c.readEcPublicKey(0x01, out); },
         0,
         "0411223344"},
        {"missing EC public key fails",
         {{"00CB3FFF 0B 4D097007BFA201037F4980 00", "6A88", "absent"}},
         [](IasCard& c, ByteVector& out) { return c.readEcPublicKey(0x01, out); },
         code::kGeneralFailure,
         ""},
        {"GET DATA answer in two parts is read whole",
         {{"00CB3FFF 0B 4D097007BFA201037F4980 00", kEcAnswer.substr(0, 20) + "6100", "first part"},
          {"00C0000000", kEcAnswer.substr(20) + "9000", "GET RESPONSE"}},
         [](IasCard& c, ByteVector& out) { return c.readEcPublicKey(0x01, out); },
         0,
         "0411223344"},
        {"RSA key-pair generation",
         {{"0047000005 7003BF9003 00", "9000", "GENERATE KEY PAIR"}},
         [](IasCard& c, ByteVector&) { return c.generateRsaKeyPair(0x03); },
         0},
        {"RSA key-pair generation of an unknown SDO",
         {{"0047000005 7003BF9003 00", "6A88", "no such SDO"}},
         [](IasCard& c, ByteVector&) { return c.generateRsaKeyPair(0x83); },
         code::kNotFound},
        {"EC key-pair generation of an unknown SDO",
         {{"0047000005 7003BF9204 00", "6A88", "no such SDO"}},
         [](IasCard& c, ByteVector&) { return c.generateEcKeyPair(0x04); },
         code::kGeneralFailure},
        {"EC key-pair generation refused",
         {{"0047000005 7003BF9204 00", "6985", "conditions"}},
         [](IasCard& c, ByteVector&) { return c.generateEcKeyPair(0x04); },
         code::kSecurityStatus},
    });
}

// Erasing writes an SDO of length zero through PUT DATA. With both parts requested the public one
// goes first, and the private one is sent even if the first was refused or the reader failed. The
// first failure is the result, whatever follows it. 6A88 counts as success because the key is
// already gone.
TEST(IasCardWire, ErasingAndPutData)
{
    // Template 70 with 4 bytes: tag BFA002 and length 00. The private part differs in the class
    // byte, 90 instead of A0.
    const std::string rsaPublic = "00DB3FFF06 7004BFA00200";
    const std::string rsaPrivate = "00DB3FFF06 7004BF900200";
    // The last two flags of eraseAsymmetricKey are the private part, then the public part: (true,
    // false) sends class 92 and (false, true) class A2. Statuses 6982 and 6985 become
    // kSecurityStatus; 6A80, 6A84, 6F00 and a reader error become kGeneralFailure.
    runCases({
        {"erasing a key that does not exist",
         {{rsaPublic, "6A88", "public part"}, {rsaPrivate, "6A88", "private part"}},
         [](IasCard& c, ByteVector&) { return c.eraseAsymmetricKey(0x02, kKeyTypeRsa, true, true); },
         0},
        {"refused public part, then a success",
         {{rsaPublic, "6982", "public part refused"}, {rsaPrivate, "9000", "private part"}},
         [](IasCard& c, ByteVector&) { return c.eraseAsymmetricKey(0x02, kKeyTypeRsa, true, true); },
         code::kSecurityStatus},
        {"an unknown answer wins over a later success",
         {{rsaPublic, "6F00", "public part"}, {rsaPrivate, "9000", "private part"}},
         [](IasCard& c, ByteVector&) { return c.eraseAsymmetricKey(0x02, kKeyTypeRsa, true, true); },
         code::kGeneralFailure},
        {"an unreachable card is a failure, and the second part is still sent",
         {{rsaPublic, "", "no reader", kNoReader}, {rsaPrivate, "9000", "private part"}},
         [](IasCard& c, ByteVector&) { return c.eraseAsymmetricKey(0x02, kKeyTypeRsa, true, true); },
         code::kGeneralFailure},
        {"refused with wrong data is a failure",
         {{"00DB3FFF06 7004BF920500", "6A80", "refused"}},
         [](IasCard& c, ByteVector&) { return c.eraseAsymmetricKey(0x85, kKeyTypeEc, true, false); },
         code::kGeneralFailure},
        {"EC public part only",
         {{"00DB3FFF06 7004BFA20500", "9000", "public part"}},
         [](IasCard& c, ByteVector&) { return c.eraseAsymmetricKey(0x05, kKeyTypeEc, false, true); },
         0},
        {"another key type sends nothing",
         {},
         [](IasCard& c, ByteVector&) { return c.eraseAsymmetricKey(0x05, 3, true, true); },
         0},
        {"secret key erased",
         {{"00DB3FFF06 7004BF8B0300", "9000", "empty symmetric-key SDO"}},
         [](IasCard& c, ByteVector&) { return c.eraseSecretKey(0x03, 0); },
         0},
        {"secret key on an unreachable card",
         {{"00DB3FFF06 7004BF8B0300", "", "no reader", kNoReader}},
         [](IasCard& c, ByteVector&) { return c.eraseSecretKey(0x03, 0); },
         code::kGeneralFailure},
        {"secret key refused",
         {{"00DB3FFF06 7004BF8B0300", "6985", "refused"}},
         [](IasCard& c, ByteVector&) { return c.eraseSecretKey(0x03, 0); },
         code::kSecurityStatus},
        {"PUT DATA pieces",
         {{"10DB3FFF 03 010203", "9000", "chained piece"}, {"00DB3FFF 01 04", "6A84", "last piece"}},
         [](IasCard& c, ByteVector&) {
             // The flag says that more pieces follow and sets the chaining bit, CLA 10. One call
             // sends one command, so cutting the data and clearing the flag on the last piece are
             // the caller's work.
             EXPECT_EQ(0u, c.putData(Bytes(fromHex("010203")), true));
             return c.putData(Bytes(fromHex("04")), false);
         },
         code::kGeneralFailure},
        {"resize of the selected file",
         {{"00010000 02 0800", "9000", "INS 01"}},
         [](IasCard& c, ByteVector&) {
             // The path does not reach the wire and no SELECT is sent: the command carries just
             // the size 0800 and acts on the current file, which the caller must have selected.
             return c.resizeFile(ByteVector{0x50, 0x15}, 0x0800);
         },
         0},
        {"probe answered 6A88 leaves extended length off",
         {{"00CB3FFF 06 4D047002C380 00", "6A88", "probe"}},
         [](IasCard& c, ByteVector&) {
             // A refused probe is an answer, not an error: the call returns 0 and the limits stay
             // at the short form's 256 bytes.
             const uint32_t r = c.detectExtendedLength();
             EXPECT_FALSE(c.supportsExtendedLength());
             EXPECT_EQ(256u, c.getMaxResponseLength());
             return r;
         },
         0},
    });
}

TEST(IasCardWire, PinSdoInfo)
{
    ScriptedApduStack stack;
    IasCard card(&stack);
    // Starting values that no scripted answer contains, so an output that was not written is
    // noticed.
    uint8_t tries = 0x55, limit = 0x55, life = 0x55;
    uint16_t counter = 0x5555, counterLimit = 0x5555;
    stack.expect({{"00CB3FFF 0A 4D087006BF810102A080 00", kPinAnswer + "9000", "PIN 1"}});
    EXPECT_EQ(0u, card.getPinSdoInfo(0x01, tries, limit, counter, counterLimit, life));
    EXPECT_EQ(2, tries);
    EXPECT_EQ(3, limit);
    EXPECT_EQ(0xFFFF, counter);
    EXPECT_EQ(0xFFFF, counterLimit);
    EXPECT_EQ(5, life);

    // Set back to the marker because the first call stored 2; otherwise the check for untouched
    // outputs below would prove nothing.
    tries = 0x55;
    // Reset codes have their own SDO class, 82 instead of 81, under the same kind of header list.
    stack.expect({{"00CB3FFF 0A 4D087006BF820202A080 00", "6A88", "no reset code"}});
    EXPECT_EQ(code::kNotFound, card.getResetCodeSdoInfo(0x02, tries, limit, counter, counterLimit, life));
    // Status 9000 with a PIN SDO of length zero: the A0 template with the counters is absent, and
    // that is a failure rather than a set of default values.
    stack.expect({{"00CB3FFF 0A 4D087006BF810102A080 00", "7004BF810100 9000", "malformed"}});
    EXPECT_EQ(code::kGeneralFailure, card.getPinSdoInfo(0x01, tries, limit, counter, counterLimit, life));
    EXPECT_EQ(0x55, tries) << "outputs untouched on failure";
    stack.expect({{"00CB3FFF 0A 4D087006BF810102A080 00", "6982", "refused"}});
    EXPECT_EQ(code::kSecurityStatus, card.getPinSdoInfo(0x01, tries, limit, counter, counterLimit, life));
}

TEST(IasCardFormats, VersionsSignaturesAndReferences)
{
    ScriptedApduStack stack;
    IasCard card(&stack);
    uint32_t version = 0;
    // A five-byte answer yields its last byte. The 50-byte form below combines the bytes at
    // offsets 4 and 5 as 1 * 100 + 2 = 102, and four bytes are too few.
    EXPECT_EQ(0u, card.parseAppletVersion({0x01, 0x02, 0x03, 0x0A, 0x05}, version));
    EXPECT_EQ(5u, version);
    ByteVector fifty(50, 0);
    fifty[4] = 1;
    fifty[5] = 2;
    EXPECT_EQ(0u, card.parseAppletVersion(fifty, version));
    EXPECT_EQ(102u, version);
    EXPECT_EQ(code::kGeneralFailure, card.parseAppletVersion({1, 2, 3, 4}, version));

    // Sets the high bit that marks a local key; a reference that already has it is unchanged.
    EXPECT_EQ(0x81, card.getKeyReference(0x01));
    EXPECT_EQ(0x85, card.getKeyReference(0x85));
    EXPECT_TRUE(card.supportsFileResize());
    EXPECT_FALSE(card.supportsSelectByPath());

    // r with its high bit set gets a leading zero; s does not.
    ByteVector raw(64, 0x11);
    // DER integers are signed, so 80 at the front would read as negative.
    raw[0] = 0x80;
    const ByteVector der = card.formatEcSignature(raw);
    // The sequence length 45 is 69 bytes: 2 + 33 for r with its added zero and 2 + 32 for s.
    EXPECT_EQ("30450221008011" + repeat("11", 30) + "0220" + repeat("11", 32), hexOf(der));
    // Too short to hold r and s: no signature.
    EXPECT_TRUE(card.formatEcSignature({}).empty());
    EXPECT_TRUE(card.formatEcSignature({0x01}).empty());

    // A signature answer too short for r and s fails the operation.
    stack.expect({{"002241B6 09 8004FF110800 840181", "9000", "MSE SET DST"},
                  {"002A9E9A 20" + repeat("AB", 32) + "00", "01 9000", "one byte"}});
    ByteVector out;
    // The card answers 9000, so the failure has to come from the length of the signature, not from
    // the status.
    EXPECT_EQ(code::kGeneralFailure, card.computeDigitalSignatureEc(0x01, 0x1041, 0, ByteVector(32, 0xAB), out));
    EXPECT_TRUE(out.empty());
}

// Checks the request templates of GET DATA. The SDO tag is BF, the class and the identifier
// without its high bit (81 becomes 01, 22 stays), and the lengths nest: for BFA001 the innermost
// 7F4980 is 3 bytes, template 70 holds 4 + 3 = 7, and 4D holds 9.
TEST(IasCardWire, HeaderLists)
{
    struct Case
    {
        // Chooses the builder call: keys ask for a template that depends on their class,
        // authentication objects for A0.
        bool key;
        uint8_t cls, id;
        const char* bytes;
    };
    const Case cases[] = {
        {false, 0x81, 0x01, "4D087006BF810102A080"},  {true, 0xA0, 0x81, "4D097007BFA001037F4980"},
        {true, 0x90, 0x02, "4D097007BF9002037F4880"}, {true, 0x92, 0x22, "4D097007BF9202037F4880"},
        {true, 0xFB, 0x03, "4D087006BFFB03027B80"},   {true, 0x8B, 0x04, "4D097007BF8B04037F4180"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        GetDataSdoCApduBuilder builder;
        if (c.key)
            builder.setKeyHeaderList(c.cls, c.id);
        else
            builder.setAuthObjectHeaderList(c.cls, c.id);
        // Above 65536, the largest length an extended Le can express; the built command then has
        // Ne 0 and no Le field.
        builder.setNe(70000);
        const std::unique_ptr<GetDataSdoCApdu> command = builder.build();
        const Bytes encoded = scframework::iso7816::encodeCommand(*command);
        EXPECT_EQ(0u, command->getNe());
        const std::string h = cardtest::toHex(encoded.data(), encoded.size());
        // The length byte is copied from the encoding itself; header and data are compared in
        // full, and a trailing Le would make the strings differ.
        EXPECT_EQ(std::string("00CB3FFF") + h.substr(8, 2) + c.bytes, h);
    }
}
