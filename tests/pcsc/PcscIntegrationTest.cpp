// Through real PC/SC: pcscd with vsmartcard-vpcd and the simulated card, reached by SCardReader and the
// chaining, aggregation and logging layers; the notifier's insertion and removal events; the keep-alive thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "SimulatorProcess.h"
#include "platform/pcsc/Pcsc.h"
#include "scframework/core/Logger.h"
#include "scframework/iso7816/ApduLoggingLayer.h"
#include "scframework/iso7816/CardKeepAliveThread.h"
#include "scframework/iso7816/CommandApdus.h"
#include "scframework/iso7816/SCardReader.h"
#include "scframework/iso7816/ScReaderManager.h"
#include "scframework/iso7816/Templates.h"
#include "scframework/iso7816/TransportLog.h"
#include "tests/pcsc/PcscConnection.h"

using namespace scframework::iso7816;
using scframework::platform::pcsc;
using namespace std::chrono;

namespace {

using pcsctest::Connection;

// Gathers the transport log for a test to count lines in. The observer is installed with a plain
// function call and cleared with nullptr, so destroying one instance removes the observer
// whichever instance set it. Keep one alive at a time, and keep it alive for as long as the lines
// matter.
class LogCapture
{
public:
    LogCapture()
    {
        // The callback holds a bare pointer to this object, which is why the destructor clears the
        // observer before the members go. Lines may come from a monitoring thread while the test
        // is counting, hence the lock on both sides.
        setTransportLogObserver([this](TransportLogLevel, const std::string& line) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_lines.push_back(line);
        });
    }
    ~LogCapture() { setTransportLogObserver(nullptr); }
    // rfind with position 0 can match only at the start of a line, so text further along does not
    // count. Each comparison adds 0 or 1 to the sum.
    size_t count(const std::string& prefix)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        size_t n = 0;
        for (const auto& l : m_lines) n += l.rfind(prefix, 0) == 0;
        return n;
    }
    // Lines go to the observer while it is installed; the logger switches logging on.
    scframework::core::Logger* logger() { return &m_logger; }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
    scframework::core::Logger m_logger{L"/tmp", 0};
};

/// The system's PC/SC, counting the status queries made through it, so that a test can wait for a thread's
/// queries instead of sleeping for as long as it hopes they take.
class StatusCountingPcsc : public scframework::platform::Pcsc
{
public:
    // The member initialisers have run by the time this body installs the object, so a call that
    // arrives at once already finds m_system filled.
    StatusCountingPcsc() { scframework::platform::setPcsc(this); }
    ~StatusCountingPcsc() override { scframework::platform::setPcsc(nullptr); }
    // A copy's destructor would uninstall the PC/SC object while the original was still meant to
    // be in use, so copying is ruled out.
    StatusCountingPcsc(const StatusCountingPcsc&) = delete;
    StatusCountingPcsc& operator=(const StatusCountingPcsc&) = delete;
    // Read by the test thread while the keep-alive thread increments the counter, so the value is
    // atomic and needs no lock.
    unsigned statusQueries() const { return m_statusQueries.load(); }

    LONG establishContext(DWORD scope, SCARDCONTEXT* context) override
    {
        return m_system->establishContext(scope, context);
    }
    LONG releaseContext(SCARDCONTEXT context) override { return m_system->releaseContext(context); }
    LONG isValidContext(SCARDCONTEXT context) override { return m_system->isValidContext(context); }
    LONG listReaders(SCARDCONTEXT context, std::vector<std::wstring>& readers) override
    {
        return m_system->listReaders(context, readers);
    }
    LONG listCards(SCARDCONTEXT context, const BYTE* atr, DWORD atrLength, std::vector<std::wstring>& cards) override
    {
        return m_system->listCards(context, atr, atrLength, cards);
    }
    LONG connect(SCARDCONTEXT context, const std::wstring& reader, DWORD share, DWORD preferred, SCARDHANDLE* card,
                 DWORD* active) override
    {
        return m_system->connect(context, reader, share, preferred, card, active);
    }
    LONG reconnect(SCARDHANDLE card, DWORD share, DWORD preferred, DWORD initialization, DWORD* active) override
    {
        return m_system->reconnect(card, share, preferred, initialization, active);
    }
    LONG disconnect(SCARDHANDLE card, DWORD disposition) override { return m_system->disconnect(card, disposition); }
    LONG beginTransaction(SCARDHANDLE card) override { return m_system->beginTransaction(card); }
    LONG endTransaction(SCARDHANDLE card, DWORD disposition) override
    {
        return m_system->endTransaction(card, disposition);
    }
    // The one override that does more than forward. It counts before forwarding, so a query that
    // fails, as after a card removal, is counted too.
    LONG status(SCARDHANDLE card, WCHAR* names, DWORD* namesLength, DWORD* state, DWORD* protocol, BYTE* atr,
                DWORD* atrLength) override
    {
        ++m_statusQueries;
        return m_system->status(card, names, namesLength, state, protocol, atr, atrLength);
    }
    LONG transmit(SCARDHANDLE card, DWORD protocol, const BYTE* send, DWORD sendLength, BYTE* receive,
                  DWORD* receiveLength) override
    {
        return m_system->transmit(card, protocol, send, sendLength, receive, receiveLength);
    }
    LONG getAttrib(SCARDHANDLE card, DWORD id, BYTE* attribute, DWORD* length) override
    {
        return m_system->getAttrib(card, id, attribute, length);
    }
    LONG control(SCARDHANDLE card, DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                 DWORD* returned) override
    {
        return m_system->control(card, code, in, inSize, out, outSize, returned);
    }
    LONG getStatusChange(SCARDCONTEXT context, DWORD timeout, SCARD_READERSTATEW* states, DWORD count) override
    {
        return m_system->getStatusChange(context, timeout, states, count);
    }
    LONG cancel(SCARDCONTEXT context) override { return m_system->cancel(context); }
    bool waitForServiceStarted(DWORD timeout) override { return m_system->waitForServiceStarted(timeout); }
    std::string serviceInstance() override { return m_system->serviceInstance(); }
    bool hasReaderDeviceInstanceId() override { return m_system->hasReaderDeviceInstanceId(); }
    LONG getReaderDeviceInstanceId(SCARDCONTEXT context, const std::string& reader, char* id, DWORD* length) override
    {
        return m_system->getReaderDeviceInstanceId(context, reader, id, length);
    }

private:
    // Owned here and created directly by the factory; each override passes its arguments and
    // result through unchanged.
    std::unique_ptr<scframework::platform::Pcsc> m_system = scframework::platform::createSystemPcsc();
    std::atomic<unsigned> m_statusQueries{0};
};

// Fills n bytes with steps of 7, cut to eight bits. Since 7 is odd, no value repeats within 256
// bytes: seed 0x11 gives 11, 18, 1F and so on, and byte 256 is 0x11 again. Data shifted by fewer
// than 256 bytes therefore shows up in a comparison.
std::vector<uint8_t> pattern(size_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
    return v;
}

// Runs the same card session through whichever stack the test built, from its top layer: select
// the application, select a file, write 300 bytes, read the whole file back, then read a short
// one. A failing ASSERT leaves only this helper, not the calling test, and then the transaction is
// not ended here.
void readWriteThroughStack(ApduStack& top, ApduStack& reader)
{
    std::unique_ptr<ResponseApdu> r;
    ASSERT_EQ(top.beginTransaction(), 0);
    SelectCApduBuilder select;
    select.setAid(Aid(Bytes(std::vector<uint8_t>{0xA0, 0, 0, 0, 0x63, 0x50, 0x4B, 0x43, 0x53, 0x2D, 0x31, 0x35})));
    // Asks for the file control parameters in the answer; parseFcp below has nothing to parse
    // without them.
    select.setResponseType(0x04);
    ASSERT_EQ(top.transmit(*select.build(), r, true), 0);
    ASSERT_EQ(r->getSw(), 0x9000);
    auto fcp = parseFcp(r->getData());
    ASSERT_NE(fcp, nullptr);
    EXPECT_EQ(fcp->fileId, 0x5015);

    SelectCApduBuilder ef;
    // Mode 2 selects an elementary file under the current application, so the application has to
    // be selected first.
    ef.setSelectionMode(2);
    ef.setFid(0x4401);
    ef.setResponseType(0x04);
    ASSERT_EQ(top.transmit(*ef.build(), r, true), 0);
    ASSERT_EQ(r->getSw(), 0x9000);
    fcp = parseFcp(r->getData());
    ASSERT_NE(fcp, nullptr);
    EXPECT_EQ(fcp->fileSize, 1200);

    // 300 bytes do not fit the 255 data bytes of a short command. That forces the stack under test
    // to split or wrap the update, which each test then looks for in its log.
    const auto written = pattern(300, 0x11);
    UpdateBinaryCApdu update(false, Sfi(0), 0, Bytes(written));
    ASSERT_EQ(top.transmit(update, r, true), 0);
    ASSERT_EQ(r->getSw(), 0x9000);

    std::vector<uint8_t> read;
    // Five reads at offsets 0, 256, 512, 768 and 1024. The last asks for 256 bytes where only 1200
    // - 1024 = 176 are left, and must deliver just those. Status words are not compared here; the
    // total size below settles whether each block came complete.
    for (size_t offset = 0; offset < 1200; offset += 256) {
        ReadBinaryCApdu rb(false, Sfi(0), static_cast<uint16_t>(offset), 256);
        ASSERT_EQ(top.transmit(rb, r, true), 0);
        const Bytes d = r->getData();
        read.insert(read.end(), d.begin(), d.end());
    }
    // Has to be an ASSERT: the comparison after it walks 300 bytes of read and would run past the
    // end of a shorter vector. Just the written part is compared, not the 900 bytes behind it.
    ASSERT_EQ(read.size(), 1200u);
    EXPECT_TRUE(std::equal(written.begin(), written.end(), read.begin()));
    // Past the end of a short file: over T=0 the card answers 6Cxx and the reader resends with its length.
    SelectCApduBuilder odf;
    odf.setSelectionMode(2);
    odf.setFid(0x5031);
    ASSERT_EQ(top.transmit(*odf.build(), r, true), 0);
    ASSERT_EQ(top.transmit(ReadBinaryCApdu(false, Sfi(0), 0, 256), r, true), 0);
    // 256 bytes were asked for and 12 exist. This is the 0x0C that the T=0 test finds in the
    // status word 6C0C.
    EXPECT_EQ(r->getNr(), 12u);
    ASSERT_EQ(top.endTransaction(), 0);
    (void)reader;
}

}  // namespace

// The layers are stacked chaining, aggregation, logging, reader. Logging sits below the other two,
// so it sees the commands after they have been split, not the single update the helper sends.
TEST(PcscIntegration, FullStackOverT1)
{
    // Declared first and so destroyed last: the card stays in the reader until the connection and
    // the layers using it are gone.
    pcsctest::SimulatorProcess sim(pcsctest::scenario("basic-t1.json"));
    ASSERT_TRUE(pcsctest::waitForCard(true));
    Connection c;
    ASSERT_EQ(c.open(), 0);
    EXPECT_EQ(c.protocol, SCARD_PROTOCOL_T1);
    LogCapture log;
    SCardReader reader(c.context, c.card, log.logger(), 0, true);
    EXPECT_EQ(reader.getReaderName(), "Virtual PCD 00 00");
    EXPECT_EQ(reader.getProtocol(false), SCARD_PROTOCOL_T1);
    EXPECT_GE(reader.getAtr().size(), 4u);
    // Each layer is given the address of the one beneath it, so they are declared from the bottom
    // up and destroyed from the top down.
    tessel::minidriver::ApduLoggingLayer logging(&reader, log.logger());
    ResponseAggregationLayer aggregation(&logging);
    // With pieces of 220 bytes the 300-byte update becomes 220 + 80. The first piece carries the
    // chaining bit in its class byte (10), the last does not (00).
    CommandChainingLayer chaining(&aggregation, 220, false);
    readWriteThroughStack(chaining, reader);
    EXPECT_EQ(log.count("\tCAPDU - 10 d6"), 1u);  // the update went out as two chained pieces
    EXPECT_EQ(log.count("\tCAPDU - 00 d6"), 1u);
    // A lower bound: three selects, two update pieces and six reads already make more exchanges
    // than this.
    EXPECT_GE(log.count("\tRAPDU NA="), 6u);
    // vpcd answers the UID pseudo-command FF CA 00 00 00 itself with 90 00, which counts as contactless.
    EXPECT_TRUE(reader.isContactless());
}

// Here the stack has no chaining or aggregation layer, so splitting the long command and
// collecting the answers is left to the reader itself.
TEST(PcscIntegration, ReaderTransportRulesOverT0)
{
    pcsctest::SimulatorProcess sim(pcsctest::scenario("basic-t0.json"));
    ASSERT_TRUE(pcsctest::waitForCard(true));
    Connection c;
    ASSERT_EQ(c.open(), 0);
    EXPECT_EQ(c.protocol, SCARD_PROTOCOL_T0);
    LogCapture log;
    SCardReader reader(c.context, c.card, log.logger(), 0, true);
    tessel::minidriver::ApduLoggingLayer logging(&reader, log.logger());
    readWriteThroughStack(logging, reader);
    // 61xx answers were collected with GET RESPONSE, the 300-byte update went in ENVELOPE slices, and the
    // wrong Le was corrected.
    EXPECT_GE(log.count("SCardReader::protocolTransmit::SCardTransmit -> 00 c0"), 2u);
    // The prefixes name the reader's own transmit function, so these counts cover what it sent to
    // the card, including commands the helper never issued. They are minimums, as the number of
    // slices is the reader's affair.
    EXPECT_GE(log.count("SCardReader::protocolTransmit::SCardTransmit -> 00 c2"), 3u);
    EXPECT_GE(log.count("SCardReader::protocolTransmit::SCardTransmit <-  SW=6c0c"), 1u);
}

TEST(PcscIntegration, NotifierReportsInsertionAndRemoval)
{
    // A card left from an earlier test would already be present when monitoring starts, and its
    // insertion could be mistaken for the one below.
    ASSERT_TRUE(pcsctest::waitForCard(false));
    // The mutex, the event list and the log are declared outside the manager's block because the
    // listener refers to them; they must outlive the manager.
    std::mutex m;
    std::vector<std::pair<std::string, ScEvent>> events;
    LogCapture log;
    {
        ScReaderManager manager(log.logger());
        const auto readers = manager.getReaders();
        EXPECT_NE(std::find(readers.begin(), readers.end(), "Virtual PCD 00 00"), readers.end());
        // Registered before monitoring starts, so that the first events are not missed.
        manager.addListener([&](const std::string& reader, ScEvent e) {
            std::lock_guard<std::mutex> lock(m);
            events.emplace_back(reader, e);
        });
        manager.startMonitoring(false, false);
        EXPECT_TRUE(manager.isMonitoring());
        // Polls every 20 ms for up to five seconds. It searches the whole list, so an event that
        // arrived before the call also counts, and the order of events is not checked here.
        auto seen = [&](ScEvent e) {
            const auto deadline = steady_clock::now() + seconds(5);
            while (steady_clock::now() < deadline) {
                {
                    // The lock has a block of its own so that it is released before the sleep;
                    // held throughout, it would keep the listener from adding the awaited event.
                    std::lock_guard<std::mutex> lock(m);
                    for (const auto& ev : events)
                        if (ev.second == e && ev.first == "Virtual PCD 00 00") return true;
                }
                std::this_thread::sleep_for(milliseconds(20));
            }
            return false;
        };
        // The watcher has listed the reader: a card inserted from now on is told as an insertion.
        ASSERT_TRUE(seen(ScEvent::ReaderAdded));
        pcsctest::SimulatorProcess sim(pcsctest::scenario("basic-t1.json"));
        EXPECT_TRUE(seen(ScEvent::CardInserted));
        // Returns after the process has been reaped and the reader polled for being empty, so the
        // wait that follows is mainly for the notifier.
        sim.stop();
        EXPECT_TRUE(seen(ScEvent::CardRemoved));
        // Stopping is held to one second: a watcher that had to sit out a long blocking wait would
        // fail here.
        const auto before = steady_clock::now();
        manager.stopMonitoring();
        EXPECT_LT(duration_cast<milliseconds>(steady_clock::now() - before).count(), 1000);
        EXPECT_FALSE(manager.isMonitoring());
    }
    EXPECT_GE(log.count("\tSmartcard '' inserted on reader 'Virtual PCD 00 00'"), 1u);
}

TEST(PcscIntegration, KeepAliveStartsAndStopsWithinItsBounds)
{
    pcsctest::SimulatorProcess sim(pcsctest::scenario("basic-t1.json"));
    ASSERT_TRUE(pcsctest::waitForCard(true));
    // Installed before the connection is opened and destroyed after it, so the connection's whole
    // life falls within this object's.
    StatusCountingPcsc counting;
    Connection c;
    ASSERT_EQ(c.open(), 0);
    {
        // The block destroys this first keep-alive object before a second one is started on the
        // same card handle.
        auto keepAlive = CardKeepAliveThread::start(c.card);
        // A card that answers keeps the thread going: it is still running after three of its status queries.
        const unsigned queries = counting.statusQueries();
        const auto deadline = steady_clock::now() + seconds(10);
        // Ends on three further queries or after ten seconds. With a starting count of 2 it waits
        // for 5. The check after the loop tells the two endings apart.
        while (counting.statusQueries() < queries + 3 && steady_clock::now() < deadline)
            std::this_thread::sleep_for(milliseconds(10));
        EXPECT_GE(counting.statusQueries(), queries + 3);
        EXPECT_TRUE(keepAlive->isRunning());
        const auto before = steady_clock::now();
        // stop returns 0 and the thread is no longer running straight afterwards. The 400 ms limit
        // keeps it from simply waiting for a slow thread.
        EXPECT_EQ(keepAlive->stop(), 0u);
        EXPECT_LT(duration_cast<milliseconds>(steady_clock::now() - before).count(), 400);
        EXPECT_FALSE(keepAlive->isRunning());
        // Stopping twice is allowed and answers 0 again.
        EXPECT_EQ(keepAlive->stop(), 0u);
    }
    // Removing the card ends the thread at its next status query.
    auto keepAlive = CardKeepAliveThread::start(c.card);
    sim.stop();
    // The three seconds start only once sim.stop has returned, so the time taken to remove the
    // card does not use them up.
    const auto deadline = steady_clock::now() + seconds(3);
    while (keepAlive->isRunning() && steady_clock::now() < deadline) std::this_thread::sleep_for(milliseconds(20));
    EXPECT_FALSE(keepAlive->isRunning());
    // stop also answers 0 when the thread has already ended by itself.
    EXPECT_EQ(keepAlive->stop(), 0u);
}
