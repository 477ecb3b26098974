// Wire forms of the card object's commands and how it reads their answers, over a scripted stack.
#include <gtest/gtest.h>

#include <functional>

#include "ScriptedApduStack.h"
#include "scframework/card/CardService.h"
#include "scframework/card/Iso7816Card.h"
#include "tests/iso7816/StubApduStack.h"

using namespace scframework::card;
using cardtest::fromHex;
using cardtest::ScriptedApduStack;
using cardtest::Step;
using scframework::core::ProtectedBuffer;

namespace {

// Hands over the characters without a terminating zero, so "1234" reaches the wire as the four
// bytes 31 32 33 34. An empty text gives a length of zero, which the cases use for a missing PIN.
SecretPtr secret(const std::string& text)
{
    return ProtectedBuffer::create(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

// Here n counts bytes, not characters: repeatHex("A5", 32) gives 64 hex digits. That matters
// wherever a script states a length beside the repeated bytes.
std::string repeatHex(const std::string& byteHex, size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; ++i) s += byteHex;
    return s;
}

// The result is compared as text with the expected strings and is also joined into expected
// commands, so both sides must use the same digit case and no separators.
std::string hexOf(const ByteVector& v)
{
    return cardtest::toHex(v.data(), v.size());
}

// One row of the table. The script is what the card object must send and what it gets back, run
// makes the call, and the remaining fields are what the caller must end up with.
struct WireCase
{
    const char* name;
    // The steps are in sending order. An empty script means the call has to be decided without a
    // command, as with an empty PIN or a 17-byte challenge.
    std::vector<Step> script;
    // Returns the code to be checked. Methods that produce neither data nor a retry count leave
    // out and tries alone, and their rows then keep the defaults below.
    std::function<uint32_t(Iso7816Card&, ByteVector& out, uint8_t& tries)> run;
    uint32_t code;
    // An empty string is a real expectation, that the buffer ends empty, and so differs from "-".
    // Refused reads use it to show that no data is left behind.
    std::string out = "-";  // "-": not checked
    // An int rather than a uint8_t, so that -1 lies outside the values a method can report. 0xFF
    // is one of those values: the rows expect it after a plain 9000.
    int tries = -1;         // -1: not checked
};

}  // namespace

// Runs each row against its own script. One status word can give different codes depending on the
// method: 6A88 is kNotFound from GET DATA but kGeneralFailure from the MSE SET ahead of a
// signature. A new row should therefore state the code for its method, not one copied from another
// row with the same status.
TEST(Iso7816CardWire, CommandsAndAnswers)
{
    // 32 bytes, which is the length byte 20 in the PSO commands below. Changing the count means
    // changing that byte too.
    const std::string hash32 = repeatHex("A5", 32);
    // 42 bytes, matching the length 2A in the header 9F7F2A. With the three header bytes the
    // answer has 45 bytes, the 2D that the command asks for. The expected output is this string
    // alone, so the header has to be stripped.
    const std::string cplc = repeatHex("11", 42);
    const WireCase cases[] = {
        {"select by AID",
         {{"00A4040C0CA000000063504B43532D3135", "9000", "SELECT by name, no answer data"}},
         [](Iso7816Card& c, ByteVector&, uint8_t&) {
             // Twelve bytes, hence the length 0C after P2. P2 is itself 0C here, so the two equal
             // bytes in the command have different meanings.
             const auto aid = fromHex("A000000063504B43532D3135");
             return c.selectByAid(scframework::iso7816::Aid(aid.data(), aid.size()));
         },
         0},
        {"select by AID under a security violation",
         {{"00A4040C03A00000", "", "the reader reports a security violation", static_cast<LONG>(0x8010006A)}},
         [](Iso7816Card& c, ByteVector&, uint8_t&) {
             // The step's last value is the reader's return code, so no status word exists to
             // translate. The code has to come from the PC/SC value itself.
             const auto aid = fromHex("A00000");
             return c.selectByAid(scframework::iso7816::Aid(aid.data(), aid.size()));
         },
         card_code::kSecureMessaging},
        {"select master file",
         {{"00A4000C023F00", "6A82", "SELECT MF"}},
         [](Iso7816Card& c, ByteVector&, uint8_t&) { return c.selectMasterFile(); },
         card_code::kNotFound},
        {"select path",
         {{"00A4080C063F0050154401", "9000", "SELECT by path from the MF"}},
         [](Iso7816Card& c, ByteVector&, uint8_t&) { return c.selectPath(fromHex("3F0050154401")); },
         0},
        {"select DF and EF",
         {{"00A4010C025015", "9000", "SELECT DF by FID"}, {"00A4020C024401", "9000", "SELECT EF by FID"}},
         [](Iso7816Card& c, ByteVector&, uint8_t&) {
             // The EF is selected only if the DF was. Were the first selection to fail, its code
             // would be returned and the second step would stay unsent, failing both the code
             // check and the check that the script is used up.
             const uint32_t a = c.selectDedicatedFile(0x5015);
             return a ? a : c.selectElementaryFile(0x4401);
         },
         0},
        {"select with FCP falls back on 6A86",
         {{"00A402040244010 0", "6A86", "asks for the FCP"}, {"00A4020C024401", "9000", "again without data"}},
         [](Iso7816Card& c, ByteVector& out, uint8_t&) { return c.selectFileWithFci(0x4401, out); },
         0,
         ""},
        {"select with FCP keeps the FCP",
         {{"00A4080406 3F005015440100", "6204800200209000", "path with FCP"}},
         [](Iso7816Card& c, ByteVector& out, uint8_t&) { return c.selectPathWithFci(fromHex("3F0050154401"), out); },
         0,
         "620480020020"},
        {"verify a PIN, wrong with two tries",
         {{"002000810431323334", "63C2", "VERIFY with the PIN"}},
         [](Iso7816Card& c, ByteVector&, uint8_t& t) { return c.verifyPassword(0x81, secret("1234"), t); },
         card_code::kWrongPin,
         "-",
         2},
        {"the reference loses bits 6 and 5",
         {{"002000810431323334", "9000", "reference E1 masked to 81"}},
         [](Iso7816Card& c, ByteVector&, uint8_t& t) { return c.verifyPassword(0xE1, secret("1234"), t); },
         0,
         "-",
         0xFF},
        {"verify without a PIN sends nothing",
         {},
         [](Iso7816Card& c, ByteVector&, uint8_t& t) { return c.verifyPassword(0x81, secret(""), t); },
         card_code::kWrongParameters},
        {"PIN status with three tries",
         {{"00200081", "63C3", "VERIFY without data"}},
         [](Iso7816Card& c, ByteVector&, uint8_t& t) { return c.getReferenceDataStatus(0x81, 0, t); },
         0,
         "-",
         3},
        {"PIN status verified",
         {{"00200081", "9000", "VERIFY without data"}},
         [](Iso7816Card& c, ByteVector&, uint8_t& t) { return c.getReferenceDataStatus(0x81, 0, t); },
         0,
         "-",
         0xFF},
        {"PIN status blocked",
         {{"00200081", "6983", "VERIFY without data"}},
         [](Iso7816Card& c, ByteVector&, uint8_t& t) { return c.getReferenceDataStatus(0x81, 0, t); },
         0,
         "-",
         0},
        {"PIN status passes a PC/SC failure on",
         {{"00200081", "", "card removed", static_cast<LONG>(0x80100069)}},
         [](Iso7816Card& c, ByteVector&, uint8_t& t) { return c.getReferenceDataStatus(0x81, 0, t); },
         0x80100069u},
        {"biometric status",
         {{"00210085", "63C1", "VERIFY (odd) without data"}},
         [](Iso7816Card& c, ByteVector&, uint8_t& t) { return c.getReferenceDataStatus(0x85, 1, t); },
         0,
         "-",
         1},
        {"status of an unknown kind sends nothing",
         {},
         [](Iso7816Card& c, ByteVector&, uint8_t& t) { return c.getReferenceDataStatus(0x85, 2, t); },
         card_code::kGeneralFailure},
        {"clear verification on a reset card",
         {{"0020FF81", "", "reset card", static_cast<LONG>(0x80100068)}},
         [](Iso7816Card& c, ByteVector&, uint8_t&) { return c.clearPasswordVerification(0x81); },
         card_code::kCardReset},
        {"change reference data",
         {{"00240001083132333435363738", "9000", "old PIN then new PIN"}},
         [](Iso7816Card& c, ByteVector&, uint8_t&) {
             // The two PINs follow each other with no separator or length between them: 31323334
             // and 35363738 make eight bytes, hence the length 08.
             return c.changeReferenceData(0x01, secret("1234"), secret("5678"));
         },
         0},
        {"reset with the unblocking code",
         {{"002C00810C313233343536373831323334", "9000", "PUK then new PIN"}},
         [](Iso7816Card& c, ByteVector&, uint8_t&) {
             // The method takes the unblocking code as a raw pointer, so this local keeps
             // ownership until the call returns. Eight bytes of code and four of PIN give the
             // length 0C. P1 is 00 with both present, 02 with a new PIN alone and 03 with no data,
             // as the next rows show.
             auto puk = secret("12345678");
             return c.resetRetryCounterWithPuk(0x81, puk.get(), secret("1234"));
         },
         0},
        {"reset with a new PIN",
         {{"002C02810431323334", "9000", "new PIN only"}},
         [](Iso7816Card& c, ByteVector&, uint8_t&) { return c.resetRetryCounter(0x81, secret("1234")); },
         0},
        {"reset without data",
         {{"002C0381", "9000", "counter only"}},
         [](Iso7816Card& c, ByteVector&, uint8_t&) { return c.resetRetryCounter(0x81, secret("")); },
         0},
        {"biometric reset without data",
         {{"002D0385", "6982", "counter only, odd"}},
         [](Iso7816Card& c, ByteVector&, uint8_t&) { return c.resetBiometricRetryCounter(0x85, nullptr); },
         card_code::kSecurityStatus},
        {"external authenticate",
         {{"00820000083132333435363738 00", "63C1", "cryptogram"}},
         [](Iso7816Card& c, ByteVector&, uint8_t& t) {
             // Owned here because the call receives a bare pointer. The answer 63C1 gives
             // kWrongPin, and its last digit becomes the count of one try left.
             auto cryptogram = secret("12345678");
             return c.externalAuthenticate(0, 0, cryptogram.get(), t);
         },
         card_code::kWrongPin,
         "-",
         1},
        {"get challenge of 8 bytes",
         {{"0084000008", "01020304050607089000", "the length asked for"}},
         [](Iso7816Card& c, ByteVector& out, uint8_t&) { return c.getChallenge(out, 8); },
         0,
         "0102030405060708"},
        {"get challenge too long",
         {},
         [](Iso7816Card& c, ByteVector& out, uint8_t&) { return c.getChallenge(out, 17); },
         card_code::kWrongParameters},
        {"get challenge answered short",
         {{"0084000008", "010203049000", "four bytes only"}},
         [](Iso7816Card& c, ByteVector& out, uint8_t&) { return c.getChallenge(out, 8); },
         card_code::kGeneralFailure},
        {"applet version",
         {{"00CADF6600", "DF660B0000000001020304AABB9000", "version data"}},
         [](Iso7816Card& c, ByteVector& out, uint8_t&) {
             // Starts at a value that differs from the expected one, so a call that returned
             // success without storing a version would show up as 00000007.
             uint32_t v = 7;
             const uint32_t code = c.getAppletVersion(v);
             // Splits the number into bytes, high byte first, so that the table's hex comparison
             // can check it. The version 0x01020304 becomes 01 02 03 04, the order in which those
             // bytes stand in the answer.
             out = {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
                    static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
             return code;
         },
         0,
         "01020304"},
        {"applet version of 12 bytes",
         {{"00CADF6600", "DF660A00000000010203049000", "one byte short"}},
         [](Iso7816Card& c, ByteVector&, uint8_t&) {
             uint32_t v = 0;
             return c.getAppletVersion(v);
         },
         card_code::kGeneralFailure},
        {"internal version",
         {{"00CADF6700", "6A88", "absent"}},
         [](Iso7816Card& c, ByteVector& out, uint8_t&) { return c.getInternalVersion(out); },
         card_code::kNotFound},
        {"CPLC",
         {{"80CA9F7F2D", "9F7F2A" + cplc + "9000", "45 bytes"}},
         [](Iso7816Card& c, ByteVector& out, uint8_t&) { return c.getCplcData(out); },
         0,
         cplc},
        {"CPLC with an error status is not taken",
         {{"80CA9F7F2D", "9F7F2A" + cplc + "6A88", "data beside an error"}},
         [](Iso7816Card& c, ByteVector& out, uint8_t&) { return c.getCplcData(out); },
         card_code::kNotFound,
         ""},
        {"CPLC over a failing reader",
         {{"80CA9F7F2D", "", "reader failure", static_cast<LONG>(0x80100016)}},
         [](Iso7816Card& c, ByteVector& out, uint8_t&) { return c.getCplcData(out); },
         card_code::kSecureMessaging},
        {"GET DATA with a tag list",
         {{"00CB3FFF045C02DF6400", "0102039000", "tag list form"}},
         [](Iso7816Card& c, ByteVector& out, uint8_t&) { return c.getData(0xDF64, out, false); },
         0,
         "010203"},
        {"GET DATA with a tag list fails on an error status",
         {{"00CB3FFF045C02DF6400", "6A88", "absent"}},
         [](Iso7816Card& c, ByteVector& out, uint8_t&) { return c.getData(0xDF64, out, false); },
         card_code::kNotFound,
         ""},
        {"GET DATA direct",
         {{"00CADF6600", "6A88", "absent"}},
         [](Iso7816Card& c, ByteVector& out, uint8_t&) { return c.getData(0xDF66, out, true); },
         card_code::kNotFound},
        {"PUT DATA direct",
         {{"00DADF66020102", "9000", "P1-P2 the tag"}},
         [](Iso7816Card& c, ByteVector&, uint8_t&) {
             // With the first flag set the tag travels in P1-P2 as DF66, and the data field holds
             // just the two content bytes, hence the length 02.
             return c.putData(0xDF66, {1, 2}, true, false);
         },
         0},
        {"PUT DATA wrapped",
         {{"00DB3FFF05DF66020102", "9000", "one TLV"}},
         [](Iso7816Card& c, ByteVector&, uint8_t&) {
             // With only the second flag set P1-P2 is 3FFF and the data field is the tag, a length
             // and the content: DF66 02 0102, five bytes.
             return c.putData(0xDF66, {1, 2}, false, true);
         },
         0},
        {"PUT DATA with a tag list",
         {{"00DB3FFF085C02DF6653020102", "6A80", "tag list and 53"}},
         [](Iso7816Card& c, ByteVector&, uint8_t&) {
             // With both flags clear the tag goes into a list, 5C 02 DF66, and the content into a
             // separate object, 53 02 0102. Together they are eight bytes. The same form with
             // empty content still sends the object as 53 00.
             return c.putData(0xDF66, {1, 2}, false, false);
         },
         card_code::kWrongParameters},
        {"PUT DATA of nothing",
         {{"00DB3FFF065C02DF665300", "9000", "53 00"}},
         [](Iso7816Card& c, ByteVector&, uint8_t&) { return c.putData(0xDF66, {}, false, false); },
         0},
        {"RSA signature",
         {{"002241B6068001428401 01", "9000", "MSE SET DST"}, {"002A9E9A20" + hash32 + "00", "C0FFEE9000", "PSO CDS"}},
         [hash32](Iso7816Card& c, ByteVector& out, uint8_t&) {
             // Two commands are needed, and their order matters: MSE SET names the algorithm in
             // object 80 and the key in object 84, then the PSO sends the hash. Mechanism 64 gives
             // the algorithm byte 42, while mechanism 6 in the rows below gives 11.
             return c.computeDigitalSignature(1, 64, 0, fromHex(hash32), out);
         },
         0,
         "C0FFEE"},
        {"unknown mechanism sends nothing",
         {},
         [](Iso7816Card& c, ByteVector& out, uint8_t&) { return c.computeDigitalSignature(1, 0x1234, 0, {1}, out); },
         card_code::kNotImplemented},
        {"failed MSE SET stops the operation",
         {{"002241B6068001128401 01", "6A88", "key absent"}},
         [](Iso7816Card& c, ByteVector& out, uint8_t&) { return c.computeDigitalSignature(1, 6, 0, {1}, out); },
         card_code::kGeneralFailure},
        {"refused signature",
         {{"002241B6068001128401 01", "9000", "MSE"}, {"002A9E9A01 01 00", "6982", "PIN not verified"}},
         [](Iso7816Card& c, ByteVector& out, uint8_t&) { return c.computeDigitalSignature(1, 6, 0, {1}, out); },
         card_code::kSecurityStatus,
         ""},
        {"ECDSA signature",
         {{"002241B60980 04FF140800 840102", "9000", "MSE SET DST"},
          {"002A9E9A20" + hash32 + "00", "01029000", "PSO CDS"}},
         [hash32](Iso7816Card& c, ByteVector& out, uint8_t&) {
             // The EC form puts four bytes into object 80 instead of one, so the MSE data grows
             // from six bytes to nine: 80 04 with its four bytes, then 84 01 02 for key 2.
             return c.computeDigitalSignatureEc(2, 0x1044, 0, fromHex(hash32), out);
         },
         0,
         "0102"},
        {"EC internal authenticate",
         {{"002241A40980 04FF200800 840102", "9000", "MSE SET AT"}, {"0088000001AA00", "01029000", "INT AUTH"}},
         [](Iso7816Card& c, ByteVector& out, uint8_t&) { return c.internalAuthenticateEc(2, 0x1041, {0xAA}, out); },
         0,
         "0102"},
        {"RSA internal authenticate",
         {{"002241A4068001028401 01", "9000", "MSE SET AT"}, {"0088000001AA00", "01029000", "INT AUTH"}},
         [](Iso7816Card& c, ByteVector& out, uint8_t&) { return c.internalAuthenticate(1, 1, {0xAA}, out); },
         0,
         "0102"},
        {"RSA decipher",
         {{"002241B80680011A8401 01", "9000", "MSE SET CT"}, {"0088000002AABB00", "31329000", "the cryptogram"}},
         [](Iso7816Card& c, ByteVector& out, uint8_t&) {
             // The RSA cryptogram goes out in an INTERNAL AUTHENTICATE command (INS 88) after an
             // MSE for template B8, and without a leading padding indicator: AA BB is sent as two
             // bytes.
             return c.decipherRsa(1, 1, {0xAA, 0xBB}, out);
         },
         0,
         "3132"},
        {"key agreement",
         {{"002241B80980 04FF300400 840102", "9000", "MSE SET CT"},
          {"002A80860300AABB00", "0A0B9000", "padding indicator and point"}},
         [](Iso7816Card& c, ByteVector& out, uint8_t&) {
             // Unlike the RSA row, this one uses PSO (INS 2A) and puts a 00 in front of the input,
             // so two bytes of point make a data field of three.
             return c.decipher(2, 0x1050, {0xAA, 0xBB}, out);
         },
         0,
         "0A0B"},
        {"a signature after a symmetric encipherment sends its own P1",
         {{"002281B8068001008401 03", "9000", "MSE SET for encipherment"},
          {"002A8680010100", "AA9000", "PSO ENC"},
          {"002241B6068001428401 01", "9000", "MSE SET DST with P1 41 again"},
          {"002A9E9A01 01 00", "BB9000", "PSO CDS"}},
         [](Iso7816Card& c, ByteVector& out, uint8_t&) {
             // Both operations run on one card object, so the second MSE must not inherit anything
             // from the first: P1 goes from 81 back to 41. The empty third argument adds no object
             // to the first MSE. The expected BB also shows that the second result replaces AA in
             // the shared buffer.
             const uint32_t a = c.encipherSymmetric(3, 0x1082, {}, {1}, out);
             return a ? a : c.computeDigitalSignature(1, 64, 0, {1}, out);
         },
         0,
         "BB"},
        {"read binary of 300 bytes",
         {{"00B0000000", repeatHex("5A", 256) + "9000", "first chunk"},
          {"00B0010000", repeatHex("5A", 44) + "9000", "the rest, shorter"}},
         [](Iso7816Card& c, ByteVector& out, uint8_t&) {
             // The second command starts at offset 0100, which is 256, and gets 44 bytes. That is
             // fewer than a full chunk, so the read ends there without a further command. A short
             // last chunk after full ones counts as regular. The 1 stands for a failed side
             // condition, since the row expects 0.
             const uint32_t code = c.readBinary(out, kUnknownLength);
             return out.size() == 300 && !c.lastReadIrregular() ? code : 1u;
         },
         0},
        {"read binary glued to a short answer is irregular",
         {{"00B0000000", "01029000", "two bytes of five, 9000"},
          {"00B0000200", "0304059000", "the rest, longer than the first piece"}},
         [](Iso7816Card& c, ByteVector& out, uint8_t&) {
             // Five bytes are wanted, but the command still asks with Le 00. After two bytes the
             // read goes on at offset 2 and gets three more. The data is complete and the code is
             // 0, so the flag is the only sign that a short answer was followed by more data.
             const uint32_t code = c.readBinary(out, 5);
             return c.lastReadIrregular() ? code : 1u;
         },
         0,
         "0102030405"},
        {"read binary ending at the file's end after a short answer is irregular",
         {{"00B0000000", "01029000", "two bytes, 9000"}, {"00B0000200", "0304056282", "the rest, end of file"}},
         [](Iso7816Card& c, ByteVector& out, uint8_t&) {
             // The status 6282 on the last piece is taken as success and its bytes are kept. The
             // flag still has to be set, because the first piece was short and data followed it.
             const uint32_t code = c.readBinary(out, 5);
             return c.lastReadIrregular() ? code : 1u;
         },
         0,
         "0102030405"},
        {"read binary outside the file",
         {{"00B0000000", "6B00", "offset outside"}},
         [](Iso7816Card& c, ByteVector& out, uint8_t&) { return c.readBinary(out, kUnknownLength); },
         0,
         ""},
        {"read binary with a corrected length",
         {{"00B0000000", repeatHex("01", 256) + "9000", "first chunk"},
          {"00B0010000", "6C05", "wrong length"},
          {"00B0010005", "02020202029000", "resent with Le 05"}},
         [](Iso7816Card& c, ByteVector& out, uint8_t&) {
             // 261 is one chunk of 256 plus five. The 6C05 answer carries no data, so the same
             // offset 0100 is asked for again with Le 05. The size and the last byte, 02 and not
             // 01, show that the resent command's bytes were appended once and in the right place.
             const uint32_t code = c.readBinary(out, 261);
             return out.size() == 261 && out.back() == 2 ? code : 1u;
         },
         0},
        {"read a file by identifier with its size from the FCP",
         {{"00A40204024401 00", "620480020003 9000", "FCP with size 3"}, {"00B0000000", "0102039000", "3 bytes"}},
         [](Iso7816Card& c, ByteVector& out, uint8_t&) { return c.readFileByFid(0x4401, out, kUnknownLength); },
         0,
         "010203"},
        {"read a file the card protects",
         {{"00A40204024401 00", "6985", "conditions of use"}},
         [](Iso7816Card& c, ByteVector& out, uint8_t&) { return c.readFileByFid(0x4401, out, kUnknownLength); },
         card_code::kSecurityStatus},
        {"create and delete",
         {{"00E0000004 62028000", "6A89", "exists"}, {"00E40000", "9000", "delete current"}},
         [](Iso7816Card& c, ByteVector&, uint8_t&) {
             // 6A89 has to come back as kGeneralFailure, and just that code leads on to the
             // delete. With another code the row returns 1 and the second step stays unsent.
             const uint32_t a = c.createFile(fromHex("62028000"));
             return a == card_code::kGeneralFailure ? c.deleteFile() : 1u;
         },
         0},
    };
    // Each row gets a new stack and a new card object, so state such as the flag for an irregular
    // read cannot carry over from one row to the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedApduStack stack;
        stack.expect(c.script);
        Iso7816Card card(&stack);
        ByteVector out;
        // A filler that no row expects. A method that should report a retry count but leaves the
        // variable alone therefore fails the check, even where the expected count is 0 or FF.
        uint8_t tries = 0x77;
        EXPECT_EQ(c.code, c.run(card, out, tries));
        // The return code alone would not reveal a command that was left out. This check does, and
        // it reports how far the script got.
        EXPECT_TRUE(stack.done()) << "sent " << stack.sent() << " of " << c.script.size();
        if (c.out != "-") {  // an output to check
            std::string want;
            // Drops blanks so that a row may group the digits of its expected output. The text
            // from hexOf is compared as it is.
            for (char ch : c.out) {
                if (ch != ' ') want += ch;
            }
            EXPECT_EQ(want, hexOf(out));
        }
        if (c.tries >= 0) {
            EXPECT_EQ(c.tries, tries);
        }
    }
}

// Checks how a long update is cut up, with and without a secure messaging session, and that each
// piece is sent at the sum of the lengths before it.
TEST(Iso7816CardWire, UpdateBinaryPieces)
{
    ByteVector data(600);
    // The values repeat after 256 bytes, but the pieces start at 0, 255 and 510 and so begin with
    // 00, FF and FE. A piece taken from the wrong place would not match its script line.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i);
    struct Case
    {
        bool session;
        std::vector<size_t> pieces;
    };
    // Both lists add up to 600. The session lowers the largest piece from 255 to 220 bytes, so the
    // remainder grows from 90 to 160.
    const Case cases[] = {{false, {255, 255, 90}}, {true, {220, 220, 160}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.session);
        std::vector<Step> script;
        size_t offset = 0;
        for (size_t n : c.pieces) {
            // The format yields ten characters, four fixed, four for the offset and two for the
            // length, plus the terminating zero, so 16 is enough. For the second plain piece the
            // result is 00D600FFFF: offset 00FF, length FF.
            char head[16];
            std::snprintf(head, sizeof head, "00D6%04X%02X", static_cast<unsigned>(offset), static_cast<unsigned>(n));
            script.push_back(
                {head + hexOf(ByteVector(data.begin() + offset, data.begin() + offset + n)), "9000", "one piece"});
            offset += n;
        }
        ScriptedApduStack stack;
        // Must be set before the update runs, since it is what makes the card object choose the
        // smaller pieces.
        stack.smSession = c.session;
        stack.expect(script);
        Iso7816Card card(&stack);
        EXPECT_EQ(0u, card.updateBinary(data));
        EXPECT_TRUE(stack.done());
    }
    // A refused piece stops the sequence with its code.
    ScriptedApduStack stack;
    // The script holds the first piece alone, 255 bytes at offset 0. The refusal 6982 has to reach
    // the caller as kSecurityStatus.
    stack.expect({{"00D60000FF" + hexOf(ByteVector(data.begin(), data.begin() + 255)), "6982", "refused"}});
    Iso7816Card card(&stack);
    EXPECT_EQ(card_code::kSecurityStatus, card.updateBinary(data));
}

// A card object without a stack still answers its fixed limits, and calls that need the reader
// return a code. Which code depends on the method: CPLC gives kSecureMessaging, GET DATA gives
// kGeneralFailure.
TEST(Iso7816CardWire, ConstantAnswersAndNoStack)
{
    Iso7816Card card(nullptr);
    EXPECT_EQ(256u, card.getMaxResponseLength());
    EXPECT_EQ(255u, card.getMaxCommandDataLength());
    EXPECT_EQ(16u, card.getMaxChallengeLength());
    EXPECT_TRUE(card.getAtr().empty());
    EXPECT_FALSE(card.isContactless());
    // Starts with one byte in it, so that the check for an empty buffer further down proves that a
    // call cleared it.
    ByteVector out{1};
    EXPECT_EQ(card_code::kSecureMessaging, card.getCplcData(out));
    EXPECT_EQ(card_code::kGeneralFailure, card.getData(0xDF66, out, true));
    EXPECT_EQ(card_code::kNotImplemented, card.readRsaPublicKey(1, out));
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(card_code::kNotSupported, card.eraseSecretKey(1, 5));
}

// Covers failures below the status word, where the reader returns an error or no response object.
// One method stands for each rule of translation, and each is run with a removed card or a reset,
// and with a missing answer.
TEST(Iso7816CardWire, ReaderFailuresByRule)
{
    // The cast is needed because the hex literal is unsigned and does not fit a 32-bit signed
    // LONG. The pass-through rule later compares the same bits as an unsigned code.
    constexpr LONG kViolation = static_cast<LONG>(0x8010006A);
    constexpr LONG kRemoved = static_cast<LONG>(0x80100069);
    constexpr LONG kReset = static_cast<LONG>(0x80100068);
    struct Case
    {
        const char* name;
        LONG rc;  // 0: success without a response object
        std::string command;
        std::function<uint32_t(Iso7816Card&)> run;
        uint32_t code;
    };
    // The lambdas below write into these through references, so they have to outlive the table.
    // Their contents are not checked here, only the codes.
    ByteVector out;
    uint8_t tries = 0;
    auto verify = [&](Iso7816Card& c) {
        // The length 4 is given explicitly and leaves out the literal's terminating zero, so the
        // command ends in 31323334.
        return c.verifyPassword(0x81, ProtectedBuffer::create(reinterpret_cast<const unsigned char*>("1234"), 4),
                                tries);
    };
    auto selectDf = [](Iso7816Card& c) { return c.selectDedicatedFile(0x5015); };
    auto version = [&](Iso7816Card& c) { return c.getInternalVersion(out); };
    auto clear = [](Iso7816Card& c) { return c.clearPasswordVerification(0x81); };
    // The rules differ in what they single out. The general rule turns everything into
    // kGeneralFailure, the SM rule keeps a security violation apart, the pass-through rule also
    // returns other reader codes unchanged, and the reset rule recognises a reset card. A missing
    // answer is kGeneralFailure under all four.
    const Case cases[] = {
        {"general rule, violation", kViolation, "002000810431323334", verify, card_code::kGeneralFailure},
        {"general rule, removed", kRemoved, "002000810431323334", verify, card_code::kGeneralFailure},
        {"general rule, no answer", 0, "002000810431323334", verify, card_code::kGeneralFailure},
        {"SM rule, violation", kViolation, "00A4010C025015", selectDf, card_code::kSecureMessaging},
        {"SM rule, removed", kRemoved, "00A4010C025015", selectDf, card_code::kGeneralFailure},
        {"SM rule, no answer", 0, "00A4010C025015", selectDf, card_code::kGeneralFailure},
        {"pass-through rule, violation", kViolation, "00CADF6700", version, card_code::kSecureMessaging},
        {"pass-through rule, removed", kRemoved, "00CADF6700", version, 0x80100069u},
        {"pass-through rule, no answer", 0, "00CADF6700", version, card_code::kGeneralFailure},
        {"reset rule, reset", kReset, "0020FF81", clear, card_code::kCardReset},
        {"reset rule, removed", kRemoved, "0020FF81", clear, card_code::kGeneralFailure},
        {"reset rule, no answer", 0, "0020FF81", clear, card_code::kGeneralFailure},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedApduStack stack;
        // The answer is empty in each row, so the outcome rests on rc alone. With rc 0 the
        // transmission succeeds but leaves no response object, which the card object has to notice
        // before it looks for a status word.
        stack.expect({{c.command, "", c.name, c.rc}});
        Iso7816Card card(&stack);
        EXPECT_EQ(c.code, c.run(card));
        EXPECT_TRUE(stack.done());
    }
}

namespace {

/// A file of `size` bytes (or without end when `size` is 0) behind a SELECT answered without control parameters:
/// every READ BINARY gets the bytes at its offset, full chunks while the file lasts.
class EndlessFileCard : public isotest::StubApduStack
{
public:
    size_t size = 0;
    // Counts the commands other than SELECT, so the tests can limit how many reads a call may
    // spend.
    size_t reads = 0;
    LONG transmit(const scframework::iso7816::CommandApdu& command,
                  std::unique_ptr<scframework::iso7816::ResponseApdu>& response, bool) override
    {
        // Success without data tells the caller nothing about the size, which forces a read of
        // unknown length. SELECT returns before the counter is raised.
        if (command.getIns() == 0xA4) {
            response = std::make_unique<scframework::iso7816::ResponseApduBuffer>(nullptr, 0, 0x9000);
            return 0;
        }
        ++reads;
        // The plain form holds 15 bits of offset: the top bit of P1 is masked off, P1 gives the
        // high part and P2 the low byte. P1 01 and P2 00 make 256, and the largest value is 32767.
        size_t offset = (static_cast<size_t>(command.getP1() & 0x7F) << 8) | command.getP2();
        if (command.getIns() == 0xB1) {  // the offset data object 54 of the odd form
            ByteVector data(command.getNc());
            command.getData(data.data());
            offset = 0;
            // Skips the tag and a length of one byte, then reads the rest high byte first. For
            // example 54 03 00 80 00 gives 32768, the first offset the plain form cannot express.
            for (size_t i = 2; i < data.size(); ++i) offset = (offset << 8) | data[i];
        }
        const size_t ne = command.getNe() ? command.getNe() : 256;
        // The comparison with size has to come before the subtraction, which would otherwise wrap
        // to a huge number for an offset past the end. With 65535 bytes, offset 65280 leaves 255,
        // a short last chunk; offset 65535 gives 0 and leads to the 6B00 answer.
        const size_t n = size == 0 ? ne : offset >= size ? 0 : std::min(ne, size - offset);
        if (n == 0) {
            response = std::make_unique<scframework::iso7816::ResponseApduBuffer>(nullptr, 0, 0x6B00);
            return 0;
        }
        const ByteVector chunk(n, static_cast<unsigned char>(offset / 256));
        response = std::make_unique<scframework::iso7816::ResponseApduBuffer>(chunk.data(), chunk.size(), 0x9000);
        return 0;
    }
};

}  // namespace

// A file of unknown length is read at most up to the largest file kept here (65535 bytes): a card that keeps
// answering full chunks ends the read with a failure after some 256 commands, not after the 65,000 that reach
// the last offset a command can carry.
TEST(Iso7816CardReadBinary, UnknownLengthIsBoundedByTheLargestFileKept)
{
    struct Case
    {
        const char* name;
        size_t fileSize;  // 0: without end
        uint32_t code;
        size_t bytes;
    };
    // 65535 bytes are 255 full chunks and one of 255, so that read ends on a short answer. One
    // byte more makes 256 full chunks, which exceeds the bound. On failure the buffer must be
    // empty, not filled with the part already read.
    const Case cases[] = {
        {"a card answering full chunks for ever", 0, card_code::kGeneralFailure, 0},
        {"a file one byte beyond the bound", kMaxUnknownLengthRead + 1, card_code::kGeneralFailure, 0},
        {"a file of exactly the bound", kMaxUnknownLengthRead, card_code::kSuccess, kMaxUnknownLengthRead},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EndlessFileCard stack;
        stack.size = c.fileSize;
        Iso7816Card card(&stack);
        ByteVector out;
        EXPECT_EQ(c.code, card.readBinary(out, kUnknownLength));
        EXPECT_EQ(c.bytes, out.size());
        // 65535 / 256 is 255 in whole numbers, so at most 257 reads are allowed: the 256 that
        // reach or cross the bound and one to spare.
        EXPECT_LE(stack.reads, kMaxUnknownLengthRead / 256 + 2);
    }
    {
        SCOPED_TRACE("the card service's read of a file whose selection gives no size");
        EndlessFileCard stack;
        CardService service(&stack, scframework::iso7816::Aid(), scframework::iso7816::Aid(), 0);
        ByteVector out;
        // Asks for any failure rather than a certain code, because what matters here is that the
        // service does not pass off a cut-off file as a whole one.
        EXPECT_NE(service_code::kSuccess,
                  service.readFile(scframework::datamodel::ObjectPath(0x4401), out, true, true));
        EXPECT_TRUE(out.empty());
        EXPECT_LE(stack.reads, kMaxUnknownLengthRead / 256 + 2);
    }
    {
        SCOPED_TRACE("a known length is read as asked");
        EndlessFileCard stack;
        Iso7816Card card(&stack);
        ByteVector out;
        // 65546 bytes is more than the bound for unknown lengths, which therefore does not apply
        // when the caller names a length. After 256 chunks 65536 bytes are there, ten are still
        // wanted, and a further full chunk brings the total to 65792. The caller gets more than it
        // asked for and has to allow for that.
        EXPECT_EQ(card_code::kSuccess, card.readBinary(out, 0x10000 + 10));
        EXPECT_EQ(out.size(), 0x10000 + 256u) << "the last chunk comes whole";
    }
}
