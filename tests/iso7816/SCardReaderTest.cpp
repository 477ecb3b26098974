// The PC/SC reader over a scripted PC/SC: transactions, reconnection, the T=0 rules, buffers, contactless detection.
#include <gtest/gtest.h>

#include "TestHex.h"
#include "platform/pcsc/ScriptedPcsc.h"
#include "scframework/core/Logger.h"
#include "scframework/iso7816/CommandApdus.h"
#include "scframework/iso7816/SCardReader.h"
#include "scframework/iso7816/TransportLog.h"

using namespace scframework::iso7816;
using scframework::platform::ScriptedPcsc;
using testhex::buf;
using testhex::hex;
using testhex::repeat;

namespace {

// Fixture shared by the tests below. Readers run against a scripted PC/SC, so a test queues
// results and expected exchanges before a call and checks the recorded calls after it. Readers are
// locals of the test bodies and are therefore gone before TearDown releases the script.
class ReaderTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        pcsc = std::make_unique<ScriptedPcsc>();
        pcsc->install();
    }
    void TearDown() override
    {
        // Whatever the script recorded as a failure becomes a failure of the test here, so a test
        // must not repeat that check itself. It has to run before the reset, which destroys the
        // list.
        for (const auto& f : pcsc->failures()) ADD_FAILURE() << f;
        pcsc.reset();
    }
    // Builds a reader for the given protocol. A depth of 1 makes the reader start as if its caller
    // already held a transaction; with 0 it has to take one itself.
    std::unique_ptr<SCardReader> makeReader(DWORD protocol, DWORD depth = 0, bool reconnect = true)
    {
        pcsc->cardProtocol = protocol;
        // The reconnection protocol is set as well, so that a test that reconnects stays on the
        // protocol it asked for.
        pcsc->reconnectProtocol = protocol;
        auto reader = std::make_unique<SCardReader>(0x1234, 0x5678, depth, reconnect);
        // The constructor already queries the card status. Dropping that record lets tests compare
        // call lists and counts from zero.
        pcsc->clearCalls();
        return reader;
    }
    std::unique_ptr<ScriptedPcsc> pcsc;
    std::unique_ptr<ResponseApdu> response;
};

}  // namespace

TEST_F(ReaderTest, ConstructionReadsNameAndProtocol)
{
    pcsc->readerName = L"Virtual PCD 00 00";
    auto reader = makeReader(SCARD_PROTOCOL_T0);
    EXPECT_EQ(reader->getReaderName(), "Virtual PCD 00 00");
    EXPECT_EQ(reader->getProtocol(), 1u);
    // A failed status query does not make construction fail: the reader exists with an empty name
    // and protocol 0.
    pcsc->statusResult = static_cast<LONG>(SCARD_E_INVALID_HANDLE);
    SCardReader broken(1, 2, 0, false);
    EXPECT_EQ(broken.getReaderName(), "");
    EXPECT_EQ(broken.getProtocol(), 0u);
}

TEST_F(ReaderTest, TransactionsNestFromDepthOne)
{
    // Starting at depth 1, begin goes to 2 and end back to 1. Neither reaches 0, so PC/SC sees no
    // call.
    auto reader = makeReader(SCARD_PROTOCOL_T1, 1);
    EXPECT_EQ(reader->beginTransaction(), 0);
    EXPECT_EQ(reader->endTransaction(), 0);
    EXPECT_EQ(pcsc->countCalls("BeginTransaction"), 0u);
    EXPECT_EQ(pcsc->countCalls("EndTransaction"), 0u);
    EXPECT_EQ(reader->getTransactionDepth(), 1u);
    // A failed reconnection drops the depth to 0; from then on the reader takes transactions itself.
    pcsc->reconnectResults.push_back(static_cast<LONG>(SCARD_W_REMOVED_CARD));
    DWORD active = 0;
    EXPECT_EQ(static_cast<DWORD>(reader->reconnect(active, SCARD_LEAVE_CARD)), SCARD_W_REMOVED_CARD);
    EXPECT_EQ(reader->getTransactionDepth(), 0u);
    // Only the outermost pair reaches PC/SC. The depth goes 0, 1, 2 with one BeginTransaction at
    // the first step, then 2, 1, 0 with one EndTransaction at the last step.
    EXPECT_EQ(reader->beginTransaction(), 0);
    EXPECT_EQ(reader->beginTransaction(), 0);
    EXPECT_EQ(pcsc->countCalls("BeginTransaction"), 1u);
    reader->endTransaction();
    EXPECT_EQ(pcsc->countCalls("EndTransaction"), 0u);
    reader->endTransaction();
    EXPECT_EQ(pcsc->countCalls("EndTransaction"), 1u);
    EXPECT_EQ(reader->endTransaction(), 0);  // at depth 0: nothing
    EXPECT_EQ(pcsc->countCalls("EndTransaction"), 1u);
}

TEST_F(ReaderTest, ResetDuringBeginIsReconnectedAndTakenAgain)
{
    auto reader = makeReader(SCARD_PROTOCOL_T1, 0);
    // Queued results are used in order: the first begin reports the reset, and the one after the
    // reconnection succeeds. The depth must end at 1, not 2, since just one transaction is held.
    pcsc->beginResults = {static_cast<LONG>(SCARD_W_RESET_CARD), 0};
    EXPECT_EQ(reader->beginTransaction(), 0);
    EXPECT_EQ(reader->getTransactionDepth(), 1u);
    const std::vector<std::string> expected = {"BeginTransaction", "Reconnect", "BeginTransaction"};
    EXPECT_EQ(pcsc->calls(), expected);
    // A reset card whose reconnection fails: the transaction is ended and the error returned.
    reader->endTransaction();
    // The endTransaction above has already made a PC/SC call. Clearing the record makes the count
    // below speak only for the cleanup after the failed reconnection.
    pcsc->clearCalls();
    pcsc->beginResults = {static_cast<LONG>(SCARD_W_RESET_CARD)};
    pcsc->reconnectResults = {static_cast<LONG>(SCARD_E_NO_SMARTCARD)};
    // The caller gets the error of the reconnection, not the reset that led to it, and the depth
    // stays 0, so no matching endTransaction is owed.
    EXPECT_EQ(static_cast<DWORD>(reader->beginTransaction()), SCARD_E_NO_SMARTCARD);
    EXPECT_EQ(reader->getTransactionDepth(), 0u);
    EXPECT_EQ(pcsc->countCalls("EndTransaction"), 1u);
}

TEST_F(ReaderTest, ResetCardIsReconnectedWithTheTransactionRestored)
{
    // The card went unusable (reset by another process): transmit reconnects and takes the held transaction again.
    auto reader = makeReader(SCARD_PROTOCOL_T1, 1);
    // Present but not ready for commands: the status query before sending sees this state and
    // starts the reconnection. BeginTransaction has to follow Reconnect and precede Transmit,
    // otherwise the command would run outside the transaction the caller believes it holds.
    pcsc->cardState = SCARD_PRESENT;
    pcsc->expect("00 84 00 00 08", "01 02 03 04 05 06 07 08 90 00", "after reconnect");
    ASSERT_EQ(reader->transmit(GetChallengeCApdu(8), response, true), 0);
    const std::vector<std::string> expected = {"Status", "Reconnect", "BeginTransaction", "Transmit"};
    EXPECT_EQ(pcsc->calls(), expected);
    EXPECT_EQ(reader->getTransactionDepth(), 1u);
    // The restore itself meets a reset: one more reconnection, then the transaction.
    pcsc->clearCalls();
    // Set again so that the second transmit also finds the card unusable.
    pcsc->cardState = SCARD_PRESENT;
    pcsc->beginResults = {static_cast<LONG>(SCARD_W_RESET_CARD), 0};
    pcsc->expect("00 84 00 00 08", "01 02 03 04 05 06 07 08 90 00", "after two reconnects");
    ASSERT_EQ(reader->transmit(GetChallengeCApdu(8), response, true), 0);
    const std::vector<std::string> twice = {"Status",    "Reconnect",        "BeginTransaction",
                                            "Reconnect", "BeginTransaction", "Transmit"};
    EXPECT_EQ(pcsc->calls(), twice);
    // Reconnection not allowed: the command goes out as it is.
    auto fixed = makeReader(SCARD_PROTOCOL_T1, 1, false);
    pcsc->cardState = SCARD_PRESENT;
    pcsc->expect("00 84 00 00 08", "6A 81", "no reconnect");
    // The result is 0 although the card answered 6A 81. A status word is an answer for the caller
    // to judge; only transport errors show in the return value.
    ASSERT_EQ(fixed->transmit(GetChallengeCApdu(8), response, true), 0);
    EXPECT_EQ(pcsc->countCalls("Reconnect"), 0u);
}

// Over T=0, 6C xx means the length was wrong and xx is the right one, so the reader repeats the
// same command with Le set to xx. Here 6C 10 turns a request for 256 bytes, encoded as Le 00, into
// one for 16.
TEST_F(ReaderTest, T0WrongLengthIsResent)
{
    auto reader = makeReader(SCARD_PROTOCOL_T0);
    pcsc->expect("00 B0 00 00 00", "6C 10", "wrong Le");
    pcsc->expect("00 B0 00 00 10", repeat("55", 16) + "90 00", "resent with Le 16");
    ASSERT_EQ(reader->transmit(ReadBinaryCApdu(false, Sfi(0), 0, 256), response, false), 0);
    EXPECT_EQ(hex(response->getData()), repeat("55", 16));
    // The depth is 0, so the reader wraps the command and its repetition in one transaction of its
    // own, which keeps other processes from getting in between.
    EXPECT_EQ(pcsc->countCalls("BeginTransaction"), 1u);
    EXPECT_EQ(pcsc->countCalls("EndTransaction"), 1u);
    // 6C00 means 256
    pcsc->expect("00 B0 00 00 10", "6C 00", "wrong Le");
    pcsc->expect("00 B0 00 00 00", repeat("66", 256) + "90 00", "resent with Le 256");
    ASSERT_EQ(reader->transmit(ReadBinaryCApdu(false, Sfi(0), 0, 16), response, true), 0);
    // The corrected length wins over the requested one: the caller asked for 16 bytes and receives
    // 256.
    EXPECT_EQ(response->getNr(), 256u);
}

// Over T=0 the card announces waiting data with 61 xx and the reader collects it with GET
// RESPONSE. Each round asks for the smaller of what is announced and what is still missing from
// Ne, and the parts are joined into one response.
TEST_F(ReaderTest, T0GetResponseChains)
{
    auto reader = makeReader(SCARD_PROTOCOL_T0);
    // case 4 over T=0: no Le with data; 61 20 fetches min(Ne, 32)
    pcsc->expect("00 A4 02 04 02 50 31", "61 20", "FCP announced");
    pcsc->expect("00 C0 00 00 20", repeat("62", 32) + "90 00", "FCP");
    ASSERT_EQ(reader->transmit(SelectByFidCApdu(2, 0, 0x04, 0x5031), response, false), 0);
    EXPECT_EQ(response->getNr(), 32u);
    EXPECT_EQ(response->getSw(), 0x9000);
    // 61 00 with Ne 300: 256 bytes first, then the rest
    pcsc->expect("00 B0 00 00 00 01 2C", "61 00", "announced");
    pcsc->expect("00 C0 00 00 00", repeat("11", 256) + "61 2C", "first 256");
    pcsc->expect("00 C0 00 00 2C", repeat("22", 44) + "90 00", "last 44");
    // Ne 300 is 01 2C in the extended Le. 61 00 announces 256, so the first round asks for 256 as
    // Le 00. That leaves 300 - 256 = 44, which is 2C in the second round.
    ASSERT_EQ(reader->transmit(ReadBinaryCApdu(false, Sfi(0), 0, 300), response, false), 0);
    EXPECT_EQ(hex(response->getData()), repeat("11", 256) + repeat("22", 44));
    // Ne smaller than announced: stop when Ne is reached
    pcsc->expect("00 B0 00 00 04", "61 10", "announced 16");
    pcsc->expect("00 C0 00 00 04", "01 02 03 04 61 0C", "only 4 wanted");
    ASSERT_EQ(reader->transmit(ReadBinaryCApdu(false, Sfi(0), 0, 4), response, false), 0);
    EXPECT_EQ(hex(response->getData()), "01020304");
    // The card still holds 12 bytes (0C). The reader does not fetch them and leaves the status
    // word as it came, so the caller can see that more was available.
    EXPECT_EQ(response->getSw(), 0x610C);
}

// A card that keeps announcing data but delivers none makes no progress towards Ne, so the round
// limit is what ends the loop. The last 61 00 is then returned as an ordinary answer, and the
// transaction is still ended.
TEST_F(ReaderTest, T0GetResponseIsBoundedForACardSendingNothing)
{
    auto reader = makeReader(SCARD_PROTOCOL_T0);
    pcsc->expect("00 B0 00 00 00", "61 00", "announced");
    for (int i = 0; i < kMaxGetResponseRounds; ++i) pcsc->expect("00 C0 00 00 00", "61 00", "empty answer");
    ASSERT_EQ(reader->transmit(ReadBinaryCApdu(false, Sfi(0), 0, 256), response, false), 0);
    EXPECT_EQ(response->getSw(), 0x6100);
    EXPECT_EQ(pcsc->countCalls("EndTransaction"), 1u);
}

// A command too long for a short T=0 APDU is cut into slices that travel as the data of ENVELOPE
// commands (INS C2). An empty ENVELOPE marks the end, and its answer is treated as the answer to
// the whole command, including the GET RESPONSE that follows 61 04.
TEST_F(ReaderTest, T0LongCommandGoesInEnvelopes)
{
    auto reader = makeReader(SCARD_PROTOCOL_T0);
    const std::string encoded = "00 2A 9E 9A 00 01 2C" + repeat("AB", 300) + "01 00";
    const auto all = testhex::bytes(encoded);
    // The encoded command has 4 header bytes, 3 for the extended Lc, 300 of data and 2 for Le, 309
    // in total. The first slice takes 255 (FF) and the second the remaining 54 (36).
    const std::string first = testhex::hex(all.data(), 255), second = testhex::hex(all.data() + 255, 54);
    pcsc->expect("00 C2 00 00 FF" + first, "90 00", "slice 1");
    pcsc->expect("00 C2 00 00 36" + second, "90 00", "slice 2");
    pcsc->expect("00 C2 00 00 00", "61 04", "end marker, signature announced");
    pcsc->expect("00 C0 00 00 04", "0A 0B 0C 0D 90 00", "signature");
    ASSERT_EQ(reader->transmit(PsoCdsCApdu(buf(repeat("AB", 300)), 256), response, false), 0);
    EXPECT_EQ(hex(response->getData()), "0A0B0C0D");
    // A refused slice stops the sequence and its answer is returned.
    pcsc->expect("00 C2 00 00 FF" + first, "6A 80", "refused");
    ASSERT_EQ(reader->transmit(PsoCdsCApdu(buf(repeat("AB", 300)), 256), response, false), 0);
    EXPECT_EQ(response->getSw(), 0x6A80);
}

// GET RESPONSE handling belongs to T=0. On T=1 the status word 61 10 goes to the caller as it is,
// and a single exchange takes no transaction.
TEST_F(ReaderTest, T1HandsUp61xxUnchanged)
{
    auto reader = makeReader(SCARD_PROTOCOL_T1);
    pcsc->expect("00 B0 00 00 00", "AA 61 10", "more announced");
    ASSERT_EQ(reader->transmit(ReadBinaryCApdu(false, Sfi(0), 0, 256), response, false), 0);
    EXPECT_EQ(response->getSw(), 0x6110);
    EXPECT_EQ(pcsc->countCalls("BeginTransaction"), 0u);
    EXPECT_EQ(pcsc->exchanges()[0].protocol, SCARD_PROTOCOL_T1);
    EXPECT_EQ(pcsc->exchanges()[0].receivedCapacity, 512u);
}

TEST_F(ReaderTest, AnswerShapesAndBuffers)
{
    auto reader = makeReader(SCARD_PROTOCOL_T1);
    pcsc->expect("00 E4 00 00 00", "90 00", "case 1 goes out with five bytes");
    ASSERT_EQ(reader->transmit(DeleteFileCApdu(), response, false), 0);
    EXPECT_FALSE(response->hasData());
    pcsc->expect("00 E4 00 00 00", "90", "one byte");
    // The good answer from above is still held. Clearing it makes the null check below speak for
    // the one-byte answer alone.
    response.reset();
    // A status word needs two bytes, so a shorter answer is reported as a transport error and no
    // response object is produced.
    EXPECT_EQ(static_cast<DWORD>(reader->transmit(DeleteFileCApdu(), response, false)), SCARD_F_UNKNOWN_ERROR);
    EXPECT_EQ(response, nullptr);
    pcsc->expect("00 E4 00 00 00", "", "empty");
    EXPECT_EQ(static_cast<DWORD>(reader->transmit(DeleteFileCApdu(), response, false)), SCARD_F_UNKNOWN_ERROR);
    // A reader asking for a larger buffer gets one retry with 65534 bytes.
    pcsc->expectError("00 84 00 00 08", 122, "insufficient buffer");
    pcsc->expect("00 84 00 00 08", "01 02 03 04 05 06 07 08 90 00", "retry");
    ASSERT_EQ(reader->transmit(GetChallengeCApdu(8), response, false), 0);
    // Index 4 is the retry: the three DELETE FILE exchanges are 0 to 2 and the attempt with the
    // too small buffer is 3.
    EXPECT_EQ(pcsc->exchanges()[4].receivedCapacity, 65534u);
    // ERROR_IO_DEVICE: one retry
    pcsc->expectError("00 84 00 00 08", 1117, "io device");
    pcsc->expectError("00 84 00 00 08", 1117, "io device again");
    // Both scripted errors are used up, and the second goes to the caller unchanged.
    EXPECT_EQ(reader->transmit(GetChallengeCApdu(8), response, false), 1117);
}

// With the UID query disabled, only the reader name decides and nothing is sent. With it enabled,
// the answer to FF CA 00 00 00 decides, even against the name.
TEST_F(ReaderTest, ContactlessDetectionBothWays)
{
    struct Case
    {
        const wchar_t* name;
        bool byName;
    } cases[] = {{L"ACME Dual Reader 0", true}, {L"Generic USB Smart Card Interface 00", true},
                 {L"Virtual PCD 00 00", false}, {L"Quillon CL 00", true},
                 {L"Reader-CL", true},          {L"Contact Reader", false}};
    for (const auto& c : cases) {
        // Names the table row in failure messages, which would otherwise look the same for every
        // pass of the loop.
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.name)));
        pcsc->readerName = c.name;
        auto reader = makeReader(SCARD_PROTOCOL_T1);
        reader->setDisableGetUid(true);
        EXPECT_EQ(reader->isContactless(), c.byName);
        EXPECT_EQ(pcsc->countCalls("Transmit"), 0u);
        reader->setDisableGetUid(false);
        pcsc->expect("FF CA 00 00 00", "6A 81", "contact card");
        EXPECT_FALSE(reader->isContactless());
        pcsc->expect("FF CA 00 00 00", "04 A2 B3 C4 90 00", "UID");
        EXPECT_TRUE(reader->isContactless());
        // 254 data bytes plus the status word make 256. The status is 90 00, yet an answer of this
        // size is not accepted as a UID.
        pcsc->expect("FF CA 00 00 00", repeat("01", 254) + "90 00", "256-byte answer");
        EXPECT_FALSE(reader->isContactless());
    }
}

TEST_F(ReaderTest, AtrProtocolAndSerial)
{
    auto reader = makeReader(SCARD_PROTOCOL_T1);
    pcsc->attributes[SCARD_ATTR_ATR_STRING] = testhex::bytes("3B 02 14 50");
    EXPECT_EQ(hex(reader->getAtr()), "3B021450");
    // An ATR of 33 bytes comes back empty, not cut short.
    pcsc->attributes[SCARD_ATTR_ATR_STRING] = std::vector<BYTE>(33, 0x3B);
    EXPECT_EQ(reader->getAtr().size(), 0u);
    EXPECT_EQ(reader->getReaderSerialNumber(), "");
    pcsc->attributes[SCARD_ATTR_VENDOR_IFD_SERIAL_NO] = testhex::bytes("3132 3334");
    // The attribute bytes are read as characters: 31 32 33 34 becomes "1234". Before the attribute
    // was set, the result was an empty string, not an error.
    EXPECT_EQ(reader->getReaderSerialNumber(), "1234");
    EXPECT_EQ(reader->getReaderDeviceInstanceId(), "");
    pcsc->cardState = SCARD_NEGOTIABLE;
    EXPECT_EQ(reader->getProtocol(false), SCARD_PROTOCOL_T1);
    pcsc->cardState = SCARD_POWERED;
    // The card state is the same for this call and the next, so the argument alone makes the
    // difference between 0 and T=1.
    EXPECT_EQ(reader->getProtocol(false), 0u);
    EXPECT_EQ(reader->getProtocol(true), SCARD_PROTOCOL_T1);
}

TEST_F(ReaderTest, SensitiveDataNeverReachesTheTrace)
{
    std::vector<std::string> lines;
    // The observer holds a reference to the local list, so it has to be detached before the test
    // returns.
    setTransportLogObserver([&](TransportLogLevel, const std::string& line) { lines.push_back(line); });
    scframework::core::Logger logger(L"/tmp", 0);
    SCardReader reader(1, 2, &logger, 0, true);
    pcsc->expect("00 20 00 81 04 31 32 33 34", "90 00", "verify");
    reader.transmit(
        VerifyCApdu(false, AlgorithmReference(0), ReferenceDataQualifier(0x81), OctetString(buf("31323334"))), response,
        false);
    PsoDecCApduBuilder dec;
    dec.setDataWithPrefix(0, buf("AA"));
    pcsc->expect("00 2A 80 86 02 00 AA 00", "53 45 43 52 45 54 90 00", "decipher");
    reader.transmit(*dec.build(), response, false);
    setTransportLogObserver(nullptr);
    // The searches for the secret bytes would also pass on an empty trace. These flags require
    // that both exchanges were logged, with their lengths (4 bytes sent, 6 received) and a star in
    // place of the content.
    bool sawMasked = false, sawMaskedAnswer = false;
    for (const auto& line : lines) {
        EXPECT_EQ(line.find("31 32 33 34"), std::string::npos) << line;
        EXPECT_EQ(line.find("53 45 43"), std::string::npos) << line;
        sawMasked |= line.find("NC=4 * ") != std::string::npos;
        sawMaskedAnswer |= line.find("NA=6 -  * SW=9000") != std::string::npos;
    }
    EXPECT_TRUE(sawMasked);
    EXPECT_TRUE(sawMaskedAnswer);
}

// After the final end there is no transaction left to keep, so the reset is repaired by a
// reconnection and reported as success. The single BeginTransaction counted is the one the test
// made.
TEST_F(ReaderTest, ResetAtTheEndAndInvalidHandles)
{
    // The last endTransaction meets a reset card: the card is reconnected without restoring the transaction.
    auto reader = makeReader(SCARD_PROTOCOL_T1, 0);
    ASSERT_EQ(reader->beginTransaction(), 0);
    pcsc->endResults = {static_cast<LONG>(SCARD_W_RESET_CARD)};
    EXPECT_EQ(reader->endTransaction(), 0);
    EXPECT_EQ(pcsc->countCalls("Reconnect"), 1u);
    EXPECT_EQ(pcsc->countCalls("BeginTransaction"), 1u);
    EXPECT_EQ(reader->getTransactionDepth(), 0u);
    // ERROR_INVALID_HANDLE from the reconnection is reported as SCARD_E_INVALID_HANDLE, and the protocol is lost.
    pcsc->reconnectResults = {6};
    // Preset to a value other than 0, so the check below proves that a failed reconnection
    // overwrites it.
    DWORD active = 7;
    EXPECT_EQ(static_cast<DWORD>(reader->reconnect(active, SCARD_LEAVE_CARD)), SCARD_E_INVALID_HANDLE);
    EXPECT_EQ(active, 0u);
    EXPECT_EQ(reader->getProtocol(), 0u);
}

// The counterpart to the single retry seen on T=1: with Ne 300 over T=0, error 1117 is returned
// after one Transmit.
TEST_F(ReaderTest, NoIoDeviceRetryOnT0WithLongAnswers)
{
    auto reader = makeReader(SCARD_PROTOCOL_T0);
    pcsc->expectError("00 B0 00 00 00 01 2C", 1117, "io device, Ne 300 over T=0");
    EXPECT_EQ(reader->transmit(ReadBinaryCApdu(false, Sfi(0), 0, 300), response, false), 1117);
    EXPECT_EQ(pcsc->countCalls("Transmit"), 1u);
    EXPECT_EQ(pcsc->countCalls("EndTransaction"), 1u);  // the transaction it began is ended
}

// The plaintext arrives in the answer to GET RESPONSE, a different command from the decipher that
// made it secret. The sensitivity has to carry over to that exchange and to the joined response,
// or the trace would show the plaintext.
TEST_F(ReaderTest, GetResponseCarriesTheResponseSensitivity)
{
    std::vector<std::string> lines;
    setTransportLogObserver([&](TransportLogLevel, const std::string& line) { lines.push_back(line); });
    scframework::core::Logger logger(L"/tmp", 0);
    // The reader is built directly because makeReader passes no logger, so the protocol has to be
    // set by hand before construction.
    pcsc->cardProtocol = SCARD_PROTOCOL_T0;
    SCardReader reader(1, 2, &logger, 0, true);
    PsoDecCApduBuilder dec;
    dec.setDataWithPrefix(0, buf("AA"));
    pcsc->expect("00 2A 80 86 02 00 AA", "61 06", "decipher over T=0");
    pcsc->expect("00 C0 00 00 06", "53 45 43 52 45 54 90 00", "the plaintext");
    ASSERT_EQ(reader.transmit(*dec.build(), response, false), 0);
    setTransportLogObserver(nullptr);
    EXPECT_TRUE(response->isSensitive());
    EXPECT_EQ(hex(response->getData()), "534543524554");
    for (const auto& line : lines) EXPECT_EQ(line.find("53 45 43"), std::string::npos) << line;
}

// Every PC/SC call of the reader goes through the one checked helper: traced with its name, its result and
// the place of the call, its result mapped once (a Win32 ERROR_INVALID_HANDLE from any call is
// SCARD_E_INVALID_HANDLE, not only from the reconnection).
TEST_F(ReaderTest, EveryCallIsTracedAndMappedByTheCheckedHelper)
{
    std::vector<std::string> lines;
    // Attached before the reader is built, since the status query made by the constructor is one
    // of the lines looked for below.
    setTransportLogObserver([&](TransportLogLevel, const std::string& line) { lines.push_back(line); });
    scframework::core::Logger logger(L"/tmp", 0);
    pcsc->cardProtocol = SCARD_PROTOCOL_T1;
    SCardReader reader(1, 2, &logger, 0, true);
    pcsc->beginResults = {6};
    EXPECT_EQ(static_cast<DWORD>(reader.beginTransaction()), SCARD_E_INVALID_HANDLE);
    pcsc->expect("00 B0 00 00 10", "90 00", "one read");
    EXPECT_EQ(reader.transmit(ReadBinaryCApdu(false, Sfi(0), 0, 16), response, false), 0);
    reader.getAtr();
    setTransportLogObserver(nullptr);
    // Searches for a part of a line. The texts stop after "SCardReader.cpp:", so the test does not
    // depend on the position of a call in that source.
    auto seen = [&](const std::string& text) {
        for (const auto& line : lines)
            if (line.find(text) != std::string::npos) return true;
        return false;
    };
    EXPECT_TRUE(seen("SCardStatusW (Return = 0x00000000) at SCardReader.cpp:")) << "the constructor's status query";
    EXPECT_TRUE(seen("SCardBeginTransaction (Return = 0x80100003) at SCardReader.cpp:"));
    EXPECT_TRUE(seen("SCardTransmit (Return = 0x00000000) at SCardReader.cpp:"));
    // No ATR attribute is scripted here, so only the presence of a result is checked, not its
    // value.
    EXPECT_TRUE(seen("SCardGetAttrib (Return = 0x"));
    // A reader without a logger traces nothing.
    lines.clear();
    setTransportLogObserver([&](TransportLogLevel, const std::string& line) { lines.push_back(line); });
    SCardReader quiet(1, 2, 0, true);
    // Construction and getAtr both make PC/SC calls that were traced above with a logger, so an
    // empty list here is due to the missing logger.
    quiet.getAtr();
    setTransportLogObserver(nullptr);
    EXPECT_TRUE(lines.empty());
}
