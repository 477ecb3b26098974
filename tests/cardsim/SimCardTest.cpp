// The simulated card in-process: scenario files, command parsing, file commands, T=0 and T=1 behaviour.
#include <gtest/gtest.h>

#include "../iso7816/TestHex.h"
#include "scframework/iso7816/CommandApdus.h"
#include "scframework/iso7816/Envelope.h"
#include "scframework/iso7816/SCardReader.h"
#include "scframework/iso7816/Templates.h"
#include "tools/cardsim/Scenario.h"
#include "tools/cardsim/SimApduStack.h"
#include "tools/cardsim/SimPcsc.h"

using namespace tessel::cardsim;
using namespace scframework::iso7816;
using testhex::hex;
using testhex::norm;

namespace {

// A small file with a short identifier, an application directory and a file long enough for
// offsets above 255. The 5A filler differs from what the tests write, so the edges of a write show
// up. A directory stands before the files inside it.
const char* kScenario = R"({
  "protocol": "T=1",
  "files": [
    {"path": "3F00/2F00", "type": "EF", "sfi": 30, "data": "0102030405"},
    {"path": "3F00/5015", "type": "DF", "aid": "A0000000635031"},
    {"path": "3F00/5015/4401", "type": "EF", "size": 600, "fill": "5A"}
  ]
})";

// Sends one raw command straight to the card and returns data and status word as one hex string.
// The card keeps its selected file and any waiting data between calls, so the order of the calls
// in a test matters.
std::string run(SimCard& card, const std::string& command)
{
    const auto bytes = testhex::bytes(command);
    const auto answer = card.process(ByteVector(bytes.begin(), bytes.end()));
    return hex(answer.data(), answer.size());
}

}  // namespace

TEST(Scenario, LoadsAndRejects)
{
    SimCard card;
    std::string error;
    ASSERT_TRUE(loadScenarioText(kScenario, card, error)) << error;
    // Shows that the scenario's protocol reaches the ATR. T0 is 86: the 8 announces TD1 and the 6
    // counts the historical bytes; 80 and 01 then lead to T=1.
    EXPECT_EQ(hex(card.atr().data(), card.atr().size()).substr(0, 8), "3B868001");
    struct Case
    {
        const char* text;
        // Only labels the failure; the loader's error text is not compared with it.
        const char* why;
    } bad[] = {
        {"not json", "syntax"},
        {R"({"protocol": "T=2"})", "protocol"},
        {R"({"atr": "3B0"})", "odd hex"},
        {R"({"files": [{"path": "3F00/12", "type": "EF"}]})", "short fid"},
        {R"({"files": [{"path": "5015/4401", "type": "EF"}]})", "path not from the MF"},
        {R"({"files": [{"path": "3F00/5015/4401", "type": "EF"}]})", "missing parent"},
        {R"({"files": [{"path": "3F00/4401", "type": "EF", "size": 70000}]})", "size"},
        {R"({"files": [{"path": "3F00/4401", "type": "XF"}]})", "type"},
        {R"({"files": [{"path": "3F00/4401", "type": "EF", "data": "ZZ"}]})", "hex"},
        {R"({"files": [{"path": "3F00/4401", "type": "EF", "sfi": 31}]})", "sfi"},
        {R"({"files": {"path": "3F00"}})", "files not an array"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.why);
        // A new card for each text, so that files left by one case cannot supply the parent
        // another case must miss.
        SimCard other;
        EXPECT_FALSE(loadScenarioText(c.text, other, error));
    }
    // The T=0 ATR has no interface bytes; the T=1 one carries its check byte.
    EXPECT_EQ(hex(buildAtr(SimCard::Protocol::T0, {0x41, 0x42})), "3B024142");
    const auto t1 = buildAtr(SimCard::Protocol::T1, {0x41});
    uint8_t x = 0;
    // Starts at 1 because the check byte covers T0 onwards and leaves out the first byte, TS.
    for (size_t i = 1; i < t1.size(); ++i) x ^= t1[i];
    EXPECT_EQ(x, 0);
    // Reading the ATR back with the library's parser shows that the check byte is not taken for a
    // historical byte.
    EXPECT_EQ(hex(Atr(Bytes(t1)).getHistoricalBytes()), "41");
}

// Covers the short and the extended length form. A zero Le means the maximum of its form: 00 is
// 256 and 0000 is 65536. A length that does not fit the bytes is refused, as in the row that
// announces three bytes and carries two.
TEST(SimCommand, ParsesBothForms)
{
    struct Case
    {
        const char* bytes;
        bool ok;
        size_t nc, ne;
    } cases[] = {
        {"00A40000", true, 0, 0},
        {"00B0000000", true, 0, 256},
        {"00D6000002AABB", true, 2, 0},
        {"00D6000002AABB10", true, 2, 16},
        {"00B00000000000", true, 0, 65536},
        {"00D60000000002AABB", true, 2, 0},
        {"00D60000000002AABB0100", true, 2, 256},
        {"00D6000003AABB", false, 0, 0},
        {"00B000", false, 0, 0},
        {"00D600000000", false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        const auto b = testhex::bytes(c.bytes);
        const auto parsed = parseCommand(ByteVector(b.begin(), b.end()));
        ASSERT_EQ(parsed.has_value(), c.ok);
        // A refused command has no value to look into, so the length checks must be skipped.
        if (!parsed) continue;
        EXPECT_EQ(parsed->data.size(), c.nc);
        EXPECT_EQ(parsed->ne, c.ne);
    }
}

// The stack and the raw commands drive the same card, so the application selected through the
// stack is the current one for the commands that follow.
TEST(SimCard, FileCommandsOverT1)
{
    SimCard card;
    std::string error;
    ASSERT_TRUE(loadScenarioText(kScenario, card, error));
    SimApduStack stack(card);
    std::unique_ptr<ResponseApdu> r;
    SelectCApduBuilder select;
    select.setAid(Aid(testhex::buf("A0000000635031")));
    select.setResponseType(0x04);
    ASSERT_EQ(stack.transmit(*select.build(), r, false), 0);
    auto fcp = parseFcp(r->getData());
    ASSERT_NE(fcp, nullptr);
    EXPECT_EQ(fcp->fileId, 0x5015);
    // P1 02 looks for the file under the current directory, so it depends on the application
    // having been selected above.
    EXPECT_EQ(run(card, "00A4020C024401"), "9000");
    // Offset 0254 is 596, so four bytes reach exactly the end of the 600 and there is no warning.
    EXPECT_EQ(run(card, "00B0025404"), "5A5A5A5A9000");
    // Offset 0252 is 594 and Le 00 asks for 256. Reading over the end returns what is there, with
    // 6282 in place of 9000.
    EXPECT_EQ(run(card, "00B0025200"), "5A5A5A5A5A5A6282");  // six bytes left before the end
    EXPECT_EQ(run(card, "00D6000102AABB"), "9000");
    // Reads one byte more on either side of the two written, to show that the neighbours kept
    // their filler.
    EXPECT_EQ(run(card, "00B0000004"), "5AAABB5A9000");
    // Offset 0257 is 599, so three bytes would need 602. A write over the end is refused, where a
    // read is cut short.
    EXPECT_EQ(run(card, "00D6025703010203"), "6A84");  // past the end of the file
    // Offset 0300 is 768, beyond the file altogether, which is an error and not a short read.
    EXPECT_EQ(run(card, "00B0030000"), "6B00");
    EXPECT_EQ(run(card, "00A4000C022F00"), "9000");  // a sibling of the current DF's parent
    // P1 9E is 80 plus 1E: the high bit says that a short identifier follows, here 30, and P2
    // alone is the offset.
    EXPECT_EQ(run(card, "00B09E0002"), "01029000");  // by short EF identifier 30
    // Offset 2 in a file of five bytes leaves 03 04 05, fewer than Le 00 allows, hence the 6282.
    EXPECT_EQ(run(card,
                  "00B100000454020002"
                  "00"),
              "0304056282");  // odd INS, offset in data object 54
    EXPECT_EQ(run(card, "00A4080C043F005015"), "9000");
    EXPECT_EQ(run(card, "00A4000C029999"), "6A82");
    EXPECT_EQ(run(card, "00770000"), "6D00");
    EXPECT_EQ(run(card, "00D6"), "6700");
    // The dispatch table takes new commands.
    card.registerCommand(0x84, [](SimCard&, const Command& c) { return Response{ByteVector(c.ne, 0x11), 0x9000}; });
    // Le 02 reaches the handler as ne = 2, giving two bytes of 11; the card appends the handler's
    // status word.
    EXPECT_EQ(run(card, "0084000002"), "11119000");
}

TEST(SimCard, T0TransportRules)
{
    SimCard card;
    std::string error;
    ASSERT_TRUE(loadScenarioText(kScenario, card, error));
    // Comes after loading, because the scenario itself sets T=1.
    card.setProtocol(SimCard::Protocol::T0);
    // case 4: the data waits for GET RESPONSE
    EXPECT_EQ(run(card, "00A4040407A0000000635031"), "6112");
    // The card holds 0x12 = 18 bytes. Taking 16 leaves two, announced as 6102; substr skips the 32
    // hex digits of data.
    EXPECT_EQ(run(card, "00C0000010").substr(32), "6102");
    EXPECT_EQ(run(card, "00C0000002").substr(4), "9000");
    // Data is handed out once; with nothing waiting, GET RESPONSE is refused.
    EXPECT_EQ(run(card, "00C0000002"), "6985");
    // case 2 with a wrong Le
    EXPECT_EQ(run(card, "00A4000C022F00"), "9000");
    // Le 00 asks for 256 of a five-byte file. Over T=0 the card sends no data but names the right
    // length, and the next command repeats the read with it.
    EXPECT_EQ(run(card, "00B0000000"), "6C05");
    EXPECT_EQ(run(card, "00B0000005"), "01020304059000");
    // ENVELOPE of an UPDATE BINARY of 300 bytes, then the empty end marker
    ASSERT_EQ(run(card, "00A4000C025015"), "9000");
    ASSERT_EQ(run(card, "00A4020C024401"), "9000");
    // 300 bytes do not fit a short command, whose data ends at 255, so the update has to travel
    // inside ENVELOPE commands.
    CommandApduBuffer update(0x00, 0xD6, 0x00, 0x00, Bytes(testhex::bytes(testhex::repeat("C3", 300))));
    for (const auto& e : splitIntoEnvelopes(update)) {
        const Bytes encoded = encodeCommand(e, false);
        const auto answer = card.process(ByteVector(encoded.begin(), encoded.end()));
        EXPECT_EQ(hex(answer.data(), answer.size()), "9000");
    }
    EXPECT_EQ(run(card, "00B0012A02"), "C3C39000");  // offsets 298 and 299
    // Offset 012C is 300, the first byte after the update. Its filler shows that the card put
    // together exactly 300 bytes.
    EXPECT_EQ(run(card, "00B0012C01"), "5A9000");
}

// Commands pass from aggregation through chaining to the card. The 250-byte update exceeds the 100
// given to the chaining layer, while the caller sees a single command and a single answer.
TEST(SimCard, ChainedCommandsThroughTheLayers)
{
    SimCard card;
    std::string error;
    ASSERT_TRUE(loadScenarioText(kScenario, card, error));
    SimApduStack stack(card);
    CommandChainingLayer chaining(&stack, 100, false);
    ResponseAggregationLayer aggregation(&chaining);
    std::unique_ptr<ResponseApdu> r;
    ASSERT_EQ(aggregation.transmit(SelectByNameCApdu(0, 0x0C, Aid(testhex::buf("A0000000635031"))), r, false), 0);
    ASSERT_EQ(aggregation.transmit(SelectByFidCApdu(2, 0, 0x0C, 0x4401), r, false), 0);
    UpdateBinaryCApdu update(false, Sfi(0), 10, Bytes(testhex::bytes(testhex::repeat("77", 250))));
    ASSERT_EQ(aggregation.transmit(update, r, false), 0);
    EXPECT_EQ(r->getSw(), 0x9000);
    // The update covers offsets 10 to 259, so four bytes from 258 show its last two and then two
    // of filler.
    ASSERT_EQ(aggregation.transmit(ReadBinaryCApdu(false, Sfi(0), 258, 4), r, false), 0);
    EXPECT_EQ(hex(r->getData()), "77775A5A");
    // Over T=0 the aggregation layer collects what the card announces with 61xx.
    card.setProtocol(SimCard::Protocol::T0);
    SelectCApduBuilder select;
    select.setAid(Aid(testhex::buf("A0000000635031")));
    select.setResponseType(0x04);
    ASSERT_EQ(aggregation.transmit(*select.build(), r, false), 0);
    // The raw card answers such a SELECT with 61xx; 9000 here means the layer fetched the waiting
    // data before returning.
    EXPECT_EQ(r->getSw(), 0x9000);
    EXPECT_NE(parseFcp(r->getData()), nullptr);
}

// Replaces PC/SC beneath the real reader class, so the T=0 handling under test is the reader's
// own.
TEST(SimPcsc, RealReaderOverTheSimulatedT0Card)
{
    SimCard card;
    std::string error;
    ASSERT_TRUE(loadScenarioText(kScenario, card, error));
    card.setProtocol(SimCard::Protocol::T0);
    SimPcsc pcsc(card);
    // Must be in place before the reader is built. The inner block destroys the reader again while
    // the simulated PC/SC is still installed.
    scframework::platform::setPcsc(&pcsc);
    {
        SCardReader reader(1, 1, 1, true);
        EXPECT_EQ(reader.getReaderName(), "Simulated Reader 0");
        EXPECT_EQ(reader.getProtocol(), SCARD_PROTOCOL_T0);
        std::unique_ptr<ResponseApdu> r;
        SelectCApduBuilder select;
        select.setAid(Aid(testhex::buf("A0000000635031")));
        select.setResponseType(0x04);
        ASSERT_EQ(reader.transmit(*select.build(), r, true), 0);  // 61 12, then GET RESPONSE
        EXPECT_EQ(r->getSw(), 0x9000);
        EXPECT_NE(parseFcp(r->getData()), nullptr);
        ASSERT_EQ(reader.transmit(SelectByFidCApdu(2, 0, 0x0C, 0x4401), r, true), 0);
        UpdateBinaryCApdu update(false, Sfi(0), 0, Bytes(testhex::bytes(testhex::repeat("99", 400))));
        ASSERT_EQ(reader.transmit(update, r, true), 0);  // ENVELOPE slices
        EXPECT_EQ(r->getSw(), 0x9000);
        // 400 bytes were written from offset 0, so reading at 398 crosses the edge into the
        // filler.
        ASSERT_EQ(reader.transmit(ReadBinaryCApdu(false, Sfi(0), 398, 4), r, true), 0);
        EXPECT_EQ(hex(r->getData()), "99995A5A");
        ASSERT_EQ(reader.transmit(SelectByFidCApdu(0, 0, 0x0C, 0x2F00), r, true), 0);
        ASSERT_EQ(reader.transmit(ReadBinaryCApdu(false, Sfi(0), 0, 256), r, true), 0);  // 6C 05, resent
        EXPECT_EQ(hex(r->getData()), "0102030405");
        // Comes last, since the reader has no card to talk to afterwards.
        pcsc.setPresent(false);
        EXPECT_EQ(static_cast<DWORD>(reader.transmit(ReadBinaryCApdu(false, Sfi(0), 0, 5), r, true)),
                  SCARD_W_REMOVED_CARD);
    }
    // pcsc is a local object; a global pointer left set would dangle for later tests.
    scframework::platform::setPcsc(nullptr);
}
