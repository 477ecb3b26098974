// Through real PC/SC: pcscd with vsmartcard-vpcd and the simulated card, reached by SCardReader and the
// chaining, aggregation and logging layers; the notifier's insertion and removal events; the keep-alive thread.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <vector>

#include "SimulatorProcess.h"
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

class LogCapture
{
public:
    LogCapture()
    {
        setTransportLogObserver([this](TransportLogLevel, const std::string& line) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_lines.push_back(line);
        });
    }
    ~LogCapture() { setTransportLogObserver(nullptr); }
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

std::vector<uint8_t> pattern(size_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
    return v;
}

void readWriteThroughStack(ApduStack& top, ApduStack& reader)
{
    std::unique_ptr<ResponseApdu> r;
    ASSERT_EQ(top.beginTransaction(), 0);
    SelectCApduBuilder select;
    select.setAid(Aid(Bytes(std::vector<uint8_t>{0xA0, 0, 0, 0, 0x63, 0x50, 0x4B, 0x43, 0x53, 0x2D, 0x31, 0x35})));
    select.setResponseType(0x04);
    ASSERT_EQ(top.transmit(*select.build(), r, true), 0);
    ASSERT_EQ(r->getSw(), 0x9000);
    auto fcp = parseFcp(r->getData());
    ASSERT_NE(fcp, nullptr);
    EXPECT_EQ(fcp->fileId, 0x5015);

    SelectCApduBuilder ef;
    ef.setSelectionMode(2);
    ef.setFid(0x4401);
    ef.setResponseType(0x04);
    ASSERT_EQ(top.transmit(*ef.build(), r, true), 0);
    ASSERT_EQ(r->getSw(), 0x9000);
    fcp = parseFcp(r->getData());
    ASSERT_NE(fcp, nullptr);
    EXPECT_EQ(fcp->fileSize, 1200);

    const auto written = pattern(300, 0x11);
    UpdateBinaryCApdu update(false, Sfi(0), 0, Bytes(written));
    ASSERT_EQ(top.transmit(update, r, true), 0);
    ASSERT_EQ(r->getSw(), 0x9000);

    std::vector<uint8_t> read;
    for (size_t offset = 0; offset < 1200; offset += 256) {
        ReadBinaryCApdu rb(false, Sfi(0), static_cast<uint16_t>(offset), 256);
        ASSERT_EQ(top.transmit(rb, r, true), 0);
        const Bytes d = r->getData();
        read.insert(read.end(), d.begin(), d.end());
    }
    ASSERT_EQ(read.size(), 1200u);
    EXPECT_TRUE(std::equal(written.begin(), written.end(), read.begin()));
    // Past the end of a short file: over T=0 the card answers 6Cxx and the reader resends with its length.
    SelectCApduBuilder odf;
    odf.setSelectionMode(2);
    odf.setFid(0x5031);
    ASSERT_EQ(top.transmit(*odf.build(), r, true), 0);
    ASSERT_EQ(top.transmit(ReadBinaryCApdu(false, Sfi(0), 0, 256), r, true), 0);
    EXPECT_EQ(r->getNr(), 12u);
    ASSERT_EQ(top.endTransaction(), 0);
    (void)reader;
}

}  // namespace

TEST(PcscIntegration, FullStackOverT1)
{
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
    tessel::minidriver::ApduLoggingLayer logging(&reader, log.logger());
    ResponseAggregationLayer aggregation(&logging);
    CommandChainingLayer chaining(&aggregation, 220, false);
    readWriteThroughStack(chaining, reader);
    EXPECT_EQ(log.count("\tCAPDU - 10 d6"), 1u);  // the update went out as two chained pieces
    EXPECT_EQ(log.count("\tCAPDU - 00 d6"), 1u);
    EXPECT_GE(log.count("\tRAPDU NA="), 6u);
    // vpcd answers the UID pseudo-command FF CA 00 00 00 itself with 90 00, which counts as contactless.
    EXPECT_TRUE(reader.isContactless());
}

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
    EXPECT_GE(log.count("SCardReader::protocolTransmit::SCardTransmit -> 00 c2"), 3u);
    EXPECT_GE(log.count("SCardReader::protocolTransmit::SCardTransmit <-  SW=6c0c"), 1u);
}

TEST(PcscIntegration, NotifierReportsInsertionAndRemoval)
{
    ASSERT_TRUE(pcsctest::waitForCard(false));
    std::mutex m;
    std::vector<std::pair<std::string, ScEvent>> events;
    LogCapture log;
    {
        ScReaderManager manager(log.logger());
        const auto readers = manager.getReaders();
        EXPECT_NE(std::find(readers.begin(), readers.end(), "Virtual PCD 00 00"), readers.end());
        manager.addListener([&](const std::string& reader, ScEvent e) {
            std::lock_guard<std::mutex> lock(m);
            events.emplace_back(reader, e);
        });
        manager.startMonitoring(false, false);
        EXPECT_TRUE(manager.isMonitoring());
        auto seen = [&](ScEvent e) {
            const auto deadline = steady_clock::now() + seconds(5);
            while (steady_clock::now() < deadline) {
                {
                    std::lock_guard<std::mutex> lock(m);
                    for (const auto& ev : events)
                        if (ev.second == e && ev.first == "Virtual PCD 00 00") return true;
                }
                std::this_thread::sleep_for(milliseconds(20));
            }
            return false;
        };
        std::this_thread::sleep_for(milliseconds(300));  // the watcher is waiting on its first status change
        pcsctest::SimulatorProcess sim(pcsctest::scenario("basic-t1.json"));
        EXPECT_TRUE(seen(ScEvent::CardInserted));
        sim.stop();
        EXPECT_TRUE(seen(ScEvent::CardRemoved));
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
    Connection c;
    ASSERT_EQ(c.open(), 0);
    {
        auto keepAlive = CardKeepAliveThread::start(c.card);
        std::this_thread::sleep_for(milliseconds(600));
        EXPECT_TRUE(keepAlive->isRunning());
        const auto before = steady_clock::now();
        EXPECT_EQ(keepAlive->stop(), 0u);
        EXPECT_LT(duration_cast<milliseconds>(steady_clock::now() - before).count(), 400);
        EXPECT_FALSE(keepAlive->isRunning());
        EXPECT_EQ(keepAlive->stop(), 0u);
    }
    // Removing the card ends the thread at its next status query.
    auto keepAlive = CardKeepAliveThread::start(c.card);
    sim.stop();
    const auto deadline = steady_clock::now() + seconds(3);
    while (keepAlive->isRunning() && steady_clock::now() < deadline) std::this_thread::sleep_for(milliseconds(20));
    EXPECT_FALSE(keepAlive->isRunning());
    EXPECT_EQ(keepAlive->stop(), 0u);
}
