// Command chaining (ISO/IEC 7816-4 clause 5.3.3), response aggregation, and the APDU log and capture layers.
#include <gtest/gtest.h>

#include "ScriptedStack.h"
#include "scframework/core/Logger.h"
#include "scframework/iso7816/ApduLoggingLayer.h"
#include "scframework/iso7816/ApduTrace.h"
#include "scframework/iso7816/CommandApdus.h"
#include "scframework/iso7816/TransportLog.h"

using namespace scframework::iso7816;
using testhex::buf;
using testhex::hex;
using testhex::repeat;

namespace {

// Drives the chaining, aggregation, logging and capture layers over a scripted bottom stack,
// checking both the bytes sent down and the response handed up. Layer tests queue the expected
// exchanges, transmit through the layer, and then look at the transaction counters and held flags
// that the bottom stack gathered. Trace texts and the transport rules are checked without that
// stack, the rules through a lambda that plays the card.
class StackLayers : public ::testing::Test
{
protected:
    void SetUp() override { bottom = ScriptedStack(); }
    // Reports commands that did not match the script. Steps that were never sent are not in this
    // list, so a test that cares about them checks done() itself.
    void TearDown() override
    {
        for (const auto& f : bottom.failures) ADD_FAILURE() << f;
    }
    ScriptedStack bottom;
    std::unique_ptr<ResponseApdu> response;
};

// Builds a command with nc data bytes of AB. An ne of 0 leaves out the Le field, while 256 is
// encoded as a single 00.
CommandApduBuffer dataCommand(size_t nc, size_t ne = 0, uint8_t cla = 0x00)
{
    return CommandApduBuffer(cla, 0xDB, 0x3F, 0xFF, buf(repeat("AB", nc)), ne);
}

}  // namespace

TEST_F(StackLayers, ChainingSplitsAtTheChunkSize)
{
    CommandChainingLayer chaining(&bottom, 4, true);
    // exactly C bytes: unchained
    bottom.expect("00 DB 3F FF 04" + repeat("AB", 4), "90 00", "whole");
    ASSERT_EQ(chaining.transmit(dataCommand(4), response, false), 0);
    // A command that fits in one piece opens no transaction of its own.
    EXPECT_EQ(bottom.begins, 0);
    // C+1 bytes: two commands, the chaining bit only on the first
    bottom.expect("10 DB 3F FF 04" + repeat("AB", 4), "90 00", "first piece");
    bottom.expect("00 DB 3F FF 01 AB", "90 00", "last piece");
    // Five bytes with a chunk size of four become pieces of four and one, bracketed by one
    // transaction that the layer opens and closes.
    ASSERT_EQ(chaining.transmit(dataCommand(5), response, false), 0);
    EXPECT_EQ(bottom.begins, 1);
    EXPECT_EQ(bottom.ends, 1);
    // 2C bytes, Ne on every piece, caller holds the transaction
    bottom.expect("10 DB 3F FF 04" + repeat("AB", 4) + "00", "90 00", "first of two");
    bottom.expect("00 DB 3F FF 04" + repeat("AB", 4) + "00", "01 02 90 00", "second of two");
    // With held set to true the transaction belongs to the caller, so begins stays at 1. The data
    // 0102 of the last piece becomes the response to the whole command.
    ASSERT_EQ(chaining.transmit(dataCommand(8, 256), response, true), 0);
    EXPECT_EQ(bottom.begins, 1);
    EXPECT_EQ(hex(response->getData()), "0102");
    EXPECT_TRUE(bottom.done());
    // Only the unchained command carried the caller's flag; every piece went down with the transaction held.
    ASSERT_EQ(bottom.heldFlags.size(), 5u);
    EXPECT_FALSE(bottom.heldFlags[0]);
    for (size_t i = 1; i < bottom.heldFlags.size(); ++i) EXPECT_TRUE(bottom.heldFlags[i]);
}

// Twelve bytes would need three pieces, but only one is scripted, so sending another after the
// refusal would be recorded as a failure. A refusal by the card returns 0 with the status word in
// the response, whereas a transport error comes back as the return code. The transaction is closed
// in both cases.
TEST_F(StackLayers, ChainingStopsAtTheFirstRefusedPiece)
{
    CommandChainingLayer chaining(&bottom, 4, true);
    bottom.expect("10 DB 3F FF 04" + repeat("AB", 4), "69 82", "refused");
    ASSERT_EQ(chaining.transmit(dataCommand(12), response, false), 0);
    EXPECT_EQ(response->getSw(), 0x6982);
    EXPECT_EQ(bottom.ends, 1);
    EXPECT_TRUE(bottom.done());
    bottom.expect("10 DB 3F FF 04" + repeat("AB", 4), "", "transport error", 0x80100069);
    // The cast makes both sides unsigned, since LONG is a signed type.
    EXPECT_EQ(static_cast<DWORD>(chaining.transmit(dataCommand(12), response, false)), 0x80100069u);
    EXPECT_EQ(bottom.ends, 2);
}

// The same 300 data bytes are sent under both protocols. Over T=1 they go out whole with the
// extended length 00 01 2C. Over T=0 they are split into 220 (DC) and 80 (50) bytes.
TEST_F(StackLayers, ExtendedCommandPassesOverT1ButIsChainedOverT0)
{
    CommandChainingLayer chaining(&bottom, 220, true);
    bottom.protocol = 2;
    bottom.expect("00 DB 3F FF 00 01 2C" + repeat("AB", 300), "90 00", "one extended command");
    ASSERT_EQ(chaining.transmit(dataCommand(300), response, false), 0);
    // The protocol changes after the layer was built, so this also shows that the layer looks it
    // up for a transmission and does not fix it at construction.
    bottom.protocol = 1;
    bottom.expect("10 DB 3F FF DC" + repeat("AB", 220), "90 00", "first piece");
    bottom.expect("00 DB 3F FF 50" + repeat("AB", 80), "90 00", "second piece");
    ASSERT_EQ(chaining.transmit(dataCommand(300), response, false), 0);
    EXPECT_TRUE(bottom.done());
}

TEST_F(StackLayers, AggregationJoinsGetResponseData)
{
    ResponseAggregationLayer aggregation(&bottom);
    bottom.expect("00 B0 00 00 00", "AA BB 61 10", "data announced");
    bottom.expect("00 C0 00 00 10", repeat("CC", 16) + "90 00", "the rest");
    // Status 61 10 announces 16 more bytes, which the layer fetches with Le 10 and appends to
    // AABB. The caller sees 18 bytes and the final 9000, not the intermediate status.
    ASSERT_EQ(aggregation.transmit(ReadBinaryCApdu(false, Sfi(0), 0, 256), response, false), 0);
    EXPECT_EQ(hex(response->getData()), "AABB" + repeat("CC", 16));
    EXPECT_EQ(response->getSw(), 0x9000);
    // 61 00 asks for the command's Ne; 6Cxx is handed up unchanged
    bottom.expect("00 B0 00 00 20", "61 00", "length unknown");
    bottom.expect("00 C0 00 00 20", "01 62 83", "warning ends the loop");
    // The command's Ne of 32 reappears as Le 20 in the GET RESPONSE, because 61 00 gives no exact
    // length.
    ASSERT_EQ(aggregation.transmit(ReadBinaryCApdu(false, Sfi(0), 0, 32), response, false), 0);
    bottom.expect("00 C0 00 00 00", "6C 10", "wrong length");
    // No repeat with Le 10 is scripted, so a layer that corrected the length here would be caught.
    ASSERT_EQ(aggregation.transmit(GetResponseCApdu(256), response, false), 0);
    EXPECT_EQ(response->getSw(), 0x6C10);
    EXPECT_EQ(bottom.begins, bottom.ends);
    EXPECT_TRUE(bottom.done());
}

// The script holds the first answer and exactly kMaxGetResponseRounds further ones, each still
// announcing data. One round more would be unscripted and one fewer would leave a step over.
// Reaching the limit is no transport error: the result is 0 and the caller can tell from SW1 61
// that data remains.
TEST_F(StackLayers, AggregationIsBoundedForACardThatNeverStops)
{
    ResponseAggregationLayer aggregation(&bottom);
    bottom.expect("00 B0 00 00 00", "61 00", "first");
    for (int i = 0; i < kMaxGetResponseRounds; ++i) bottom.expect("00 C0 00 00 00", "61 00", "again");
    ASSERT_EQ(aggregation.transmit(ReadBinaryCApdu(false, Sfi(0), 0, 256), response, false), 0);
    EXPECT_EQ(response->getSw1(), 0x61);
    EXPECT_TRUE(bottom.done());
    EXPECT_EQ(bottom.ends, 1);
}

// The error code is returned, yet the response still holds what arrived before it: the byte AA and
// 6105, the last status word received.
TEST_F(StackLayers, AggregationKeepsPartialDataOnATransportError)
{
    ResponseAggregationLayer aggregation(&bottom);
    bottom.expect("00 B0 00 00 00", "AA 61 05", "announced");
    bottom.expect("00 C0 00 00 05", "", "reader gone", 0x80100069);
    EXPECT_EQ(static_cast<DWORD>(aggregation.transmit(ReadBinaryCApdu(false, Sfi(0), 0, 256), response, false)),
              0x80100069u);
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(hex(response->getData()), "AA");
    EXPECT_EQ(response->getSw(), 0x6105);
}

// The bottom stack answers true to isSmSessionOpen(), so a layer that passed the question down
// would fail here.
TEST_F(StackLayers, PlainLayersAnswerTheSecureMessagingDefaults)
{
    CommandChainingLayer chaining(&bottom, 220, true);
    ResponseAggregationLayer aggregation(&bottom);
    tessel::minidriver::ApduLoggingLayer logging(&bottom, nullptr);
    EXPECT_FALSE(chaining.isSmSessionOpen());
    EXPECT_FALSE(aggregation.isSmSessionOpen());
    EXPECT_FALSE(logging.isSmSessionOpen());
    EXPECT_FALSE(logging.isSmMandatory());
}

TEST(ApduTrace, LogAndReaderTexts)
{
    struct Case
    {
        std::unique_ptr<CommandApdu> command;
        const char* logLine;
        const char* readerLine;
    };
    // Filled by push_back because a Case holds a unique_ptr, and the elements of an initializer
    // list cannot be moved out.
    std::vector<Case> cases;
    cases.push_back({std::make_unique<SelectByFidCApdu>(2, 0, 0x04, 0x5031), "\tCAPDU - 00 a4 02 04 NC=2 50 31 NE=256",
                     "-> 00 a4 02 04 NC=2 50 31 NE=256"});
    cases.push_back({std::make_unique<VerifyCApdu>(false, AlgorithmReference(0), ReferenceDataQualifier(0x81),
                                                   OctetString(buf("31323334"))),
                     "\tCAPDU - 00 20 00 81 NC=4 *", "-> 00 20 00 81 NC=4 * "});
    cases.push_back({std::make_unique<ExternalAuthenticateCApdu>(ReferenceDataQualifier(1), buf("0102"), 0),
                     "\tCAPDU - 00 82 00 01 NC=2 *", "-> 00 82 00 01 NC=2 * "});
    cases.push_back({std::make_unique<GetChallengeCApdu>(8), "\tCAPDU - 00 84 00 00 NE=8", "-> 00 84 00 00 NE=8"});
    // The two formats differ in more than the prefix: masked data is a bare star in the log line
    // but is followed by a space in the reader line. VERIFY and EXTERNAL AUTHENTICATE show only
    // the length of their data, NC=4 and NC=2, while SELECT prints its bytes. NE is left out when
    // it is 0.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logLine);
        EXPECT_EQ(loggingCommandLine(*c.command), c.logLine);
        EXPECT_EQ(readerCommandTrace(*c.command), c.readerLine);
    }
    const ResponseApduBuffer twoBytes(buf("AB CD"), 0x9000);
    EXPECT_EQ(loggingResponseLine(twoBytes), "\tRAPDU NA=2 - ab cd SW=9000");
    EXPECT_EQ(readerResponseTrace(twoBytes), "<- NA=2 - ab cd SW=9000");
    // Without data the NA count disappears, and the reader line keeps two spaces before SW.
    const ResponseApduBuffer none(Bytes(), 0x6A82);
    EXPECT_EQ(loggingResponseLine(none), "\tRAPDU - SW=6a82");
    EXPECT_EQ(readerResponseTrace(none), "<-  SW=6a82");
    // The third argument marks the data as sensitive, so the line gives its length and a star in
    // place of the bytes.
    const ResponseApduBuffer secret(buf("01 02 03"), 0x9000, true);
    EXPECT_EQ(loggingResponseLine(secret), "\tRAPDU NA=3 -  * SW=9000");
    // The part after the arrows is the historical bytes. Their number is the low half of the
    // second ATR byte, here 02, which leaves 14 50.
    EXPECT_EQ(atrTrace(buf("3B 02 14 50")), "3B021450 >> 1450");
}

TEST_F(StackLayers, LoggingLayerWritesItsLines)
{
    std::vector<std::string> lines;
    // Lines are collected through the observer, so the test needs no log file.
    setTransportLogObserver([&](TransportLogLevel level, const std::string& line) {
        EXPECT_EQ(level, TransportLogLevel::Info);
        lines.push_back(line);
    });
    scframework::core::Logger logger(L"/tmp", 0);  // level 0: nothing reaches a file
    tessel::minidriver::ApduLoggingLayer logging(&bottom, &logger);
    bottom.expect("00 84 00 00 02", "11 22 90 00", "challenge");
    ASSERT_EQ(logging.transmit(GetChallengeCApdu(2), response, false), 0);
    bottom.expect("00 84 00 00 02", "", "gone", 0x80100069);
    logging.transmit(GetChallengeCApdu(2), response, false);
    // The observer refers to the local vector, so it is detached before that vector goes out of
    // scope.
    setTransportLogObserver(nullptr);
    // A successful exchange gives a command line and a response line. When the transport fails
    // there is no response to print, and a status line with the error code takes its place.
    const std::vector<std::string> expected = {"\tCAPDU - 00 84 00 00 NE=2", "\tRAPDU NA=2 - 11 22 SW=9000",
                                               "\tCAPDU - 00 84 00 00 NE=2", "Stack status 0x80100069"};
    EXPECT_EQ(lines, expected);
}

// Nothing is scripted below, so a command passed on to the bottom stack would be recorded as a
// failure. The layer answers 9000 by itself even while capturing is off, but keeps commands only
// once setCapture(true) was called.
TEST_F(StackLayers, CaptureLayerAnswersItself)
{
    auto capture = tessel::minidriver::createApduCaptureLayer(&bottom);
    ASSERT_EQ(capture->transmit(GetChallengeCApdu(8), response, false), 0);
    EXPECT_EQ(response->getSw(), 0x9000);
    EXPECT_TRUE(capture->getCaptured().empty());
    capture->setCapture(true);
    capture->transmit(SelectCApdu(0, 0, 0x0C), response, false);
    capture->transmit(GetChallengeCApdu(256), response, false);
    ASSERT_EQ(capture->getCaptured().size(), 2u);
    // Only the first five bytes are compared: the four header bytes and the one after them. In the
    // second command that byte is 00, the short form of Ne 256.
    EXPECT_EQ(testhex::hex(capture->getCaptured().front().data(), 5), "00A4000C00");
    EXPECT_EQ(testhex::hex(capture->getCaptured().back().data(), 5), "0084000000");
    EXPECT_TRUE(bottom.done());
}

// The transport rules, each in one place: the reader (T=0), the aggregation layer and the card's READ BINARY
// all call these, so one table covers them.
TEST(TransportRules, WrongLengthAndAnnouncedData)
{
    struct Answer
    {
        std::string command;  // expected wire bytes
        std::string answer;   // data and status word; empty: a transport failure
    };
    struct Case
    {
        const char* name;
        std::string first;  // the first answer
        size_t ne;          // the command's Ne
        // The first number caps the data still to be fetched. With {8, 256} an announcement of
        // 0x20 leads to a request for 8 bytes only, and with 0 no GET RESPONSE is sent.
        GetResponseRule rule;
        std::vector<Answer> exchanges;
        LONG rc;
        std::string result;  // data and status word handed up
    };
    // The largest size_t, used where the cap must not take effect.
    const size_t unbounded = static_cast<size_t>(-1);
    // In the capped case the card still reports 6118 after the 8 bytes. The wanted amount has been
    // reached, so that status is handed up instead of being followed. In the failing case the data
    // and status of the last good answer survive next to the error code.
    const Case cases[] = {
        {"6C10 resends with Ne 16", "6C10", 256, {0, 256}, {{"00B0000010", "AABB9000"}}, 0, "AABB9000"},
        {"6C00 means 256", "6C00", 16, {0, 256}, {{"00B0000000", "9000"}}, 0, "9000"},
        {"6110 fetches 16",
         "6110",
         256,
         {256, 256},
         {{"00C0000010", repeat("11", 16) + "9000"}},
         0,
         repeat("11", 16) + "9000"},
        {"never more than wanted",
         "6120",
         256,
         {8, 256},
         {{"00C0000008", repeat("22", 8) + "6118"}},
         0,
         repeat("22", 8) + "6118"},
        {"6100 asks for what is unannounced",
         "6100",
         300,
         {unbounded, 300},
         {{"00C0000000012C", repeat("33", 4) + "9000"}},
         0,
         repeat("33", 4) + "9000"},
        {"chained announcements",
         "6102",
         256,
         {unbounded, 256},
         {{"00C0000002", "01026101"}, {"00C0000001", "039000"}},
         0,
         "0102039000"},
        {"a failure keeps the data so far",
         "6102",
         256,
         {unbounded, 256},
         {{"00C0000002", "01026101"}, {"00C0000001", ""}},
         static_cast<LONG>(0x80100016),
         "01026101"},
        {"nothing wanted: 61xx handed up", "6110", 0, {0, 256}, {}, 0, "6110"},
        {"other answers untouched", "6A82", 256, {256, 256}, {}, 0, "6A82"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        size_t next = 0;
        // Stands in for the card. It reports a surplus command at once, while an exchange that
        // never happened shows up in the count compared after the calls.
        const Exchange send = [&](const CommandApdu& command, std::unique_ptr<ResponseApdu>& out) -> LONG {
            if (next >= c.exchanges.size()) {
                ADD_FAILURE() << "unexpected command " << hex(encodeCommand(command));
                return static_cast<LONG>(0x80100001);
            }
            const Answer& a = c.exchanges[next++];
            EXPECT_EQ(hex(encodeCommand(command)), a.command);
            // Returning here leaves out untouched, and an empty answer has no last two bytes to
            // read.
            if (a.answer.empty()) return static_cast<LONG>(0x80100016);
            const auto bytes = testhex::bytes(a.answer);
            out = std::make_unique<ResponseApduBuffer>(
                bytes.data(), bytes.size() - 2, static_cast<uint16_t>((bytes[bytes.size() - 2] << 8) | bytes.back()));
            return 0;
        };
        const ReadBinaryCApdu command(false, Sfi(0), 0, c.ne);
        const auto first = testhex::bytes(c.first);
        std::unique_ptr<ResponseApdu> answer = std::make_unique<ResponseApduBuffer>(
            first.data(), first.size() - 2, static_cast<uint16_t>((first[first.size() - 2] << 8) | first.back()));
        // The length is corrected first, because the repeated command may itself be answered with
        // 61xx. Collection is skipped if the repeat failed in transport.
        LONG rc = resendOnWrongLength(command, answer, send);
        if (rc == 0) rc = collectAnnouncedData(command, answer, c.rule, send);
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(next, c.exchanges.size());
        ASSERT_NE(answer, nullptr);
        const Bytes data = answer->getData();
        // Four hex digits and the terminating null.
        char sw[5];
        std::snprintf(sw, sizeof sw, "%04X", answer->getSw());
        EXPECT_EQ(hex(data) + sw, c.result);
    }
}
