// One process of a session that uses the PACE card through real PC/SC: the session's cache manager, the stack
// manager over it and the reader "Virtual PCD 00 00". For each line "read" on its standard input it selects the
// application and file, reads 16 bytes through the manager's stack and prints what that sent, so that a test
// compares processes; it ends at the end of its input.
//
//   smmgr_pcsc_peer --session N [--add-reader] [--can-stdin] [--forget-reader]
//   "read" -> "rc=0x00000000 sw=9000 apdus=N generalAuthenticate=N cardAccessReads=N prompts=N clear=N data=HEX"
//
// --add-reader makes the reader's record (as the reader watcher does when the card arrives); --can-stdin takes
// the card access number from the first input line as the configured one; --forget-reader drops the reader's
// record first, as the watcher does when the card goes. Nobody answers a prompt: prompts counts the attempts.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

#include "minidriver/cache/CacheManager.h"
#include "minidriver/settings/MinidriverSettings.h"
#include "minidriver/sm/CacheManagerSmView.h"
#include "minidriver/sm/SmApduStackMgr.h"
#include "platform/pcsc/Pcsc.h"
#include "scframework/iso7816/Apdu.h"
#include "scframework/iso7816/SCardReader.h"

namespace {

using scframework::iso7816::ApduStack;
using scframework::iso7816::Bytes;
using scframework::iso7816::CommandApdu;
using scframework::iso7816::CommandApduBuffer;
using scframework::iso7816::ResponseApdu;
using scframework::platform::pcsc;

const std::string kReader = "Virtual PCD 00 00";
const std::vector<uint8_t> kAid{0xA0, 0x00, 0x00, 0x00, 0x63, 0x50, 0x4B, 0x43, 0x53, 0x2D, 0x31, 0x35};

/// The plain stack: counts what goes to the card, over the reader it owns.
class CountingLayer : public scframework::iso7816::ApduStackLayer
{
public:
    explicit CountingLayer(std::unique_ptr<ApduStack> reader)
        : ApduStackLayer(reader.get()), m_reader(std::move(reader))
    {
    }
    LONG transmit(const CommandApdu& command, std::unique_ptr<ResponseApdu>& response, bool held) override
    {
        ++counts.apdus;
        if (command.getIns() == 0x86) ++counts.generalAuthenticate;
        if ((command.getCla() & 0x0C) != 0x0C) ++counts.clear;
        if (command.getIns() == 0xA4 && command.getNc() == 2) {
            uint8_t fid[2];
            command.getData(fid);
            if (fid[0] == 0x01 && fid[1] == 0x1C) ++counts.cardAccessReads;
        }
        return ApduStackLayer::transmit(command, response, held);
    }

    struct Counts
    {
        int apdus = 0, generalAuthenticate = 0, cardAccessReads = 0, clear = 0;
    } counts;

private:
    std::unique_ptr<ApduStack> m_reader;
};

/// Nobody to ask: every way to the user is counted and fails.
class NobodyUi : public tessel::minidriver::SmPromptUi
{
public:
    bool findHelperWindow() override { return false; }
    bool sendHelperWindowRequest(const tessel::minidriver::CredentialRequest&) override { return false; }
    scframework::platform::UiHelperResult callHelper(const tessel::minidriver::CredentialRequest&, uint8_t*, size_t,
                                                     size_t& length, DWORD) override
    {
        ++prompts;
        length = 0;
        return scframework::platform::UiHelperResult::NoServer;
    }
    bool dialogAvailable() override { return false; }
    bool showCredentialDialog(const tessel::minidriver::CredentialDialogTexts&,
                              scframework::core::IntBuffer<uint8_t>&) override
    {
        ++prompts;
        return false;
    }
    int prompts = 0;
};

struct Connection
{
    SCARDCONTEXT context = 0;
    SCARDHANDLE card = 0;
    ~Connection()
    {
        // The card stays as it is: the secure-messaging session on it is the next process's to take over.
        if (card) pcsc().disconnect(card, SCARD_LEAVE_CARD);
        if (context) pcsc().releaseContext(context);
    }
};

}  // namespace

int main(int argc, char** argv)
{
    uint32_t session = 0;
    bool addReader = false, canFromStdin = false, forgetReader = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--session" && i + 1 < argc) {
            session = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 0));
        } else if (arg == "--add-reader") {
            addReader = true;
        } else if (arg == "--can-stdin") {
            canFromStdin = true;
        } else if (arg == "--forget-reader") {
            forgetReader = true;
        } else {
            std::fprintf(stderr, "smmgr_pcsc_peer: unknown argument %s\n", arg.c_str());
            return 2;
        }
    }

    tessel::minidriver::MinidriverSettings settings(L"Varesk eID Device");
    tessel::minidriver::CacheManager cacheManager(nullptr, session, 0u, false, false, &settings);
    if (!cacheManager.isValid()) {
        std::fprintf(stderr, "smmgr_pcsc_peer: no shared cache\n");
        return 3;
    }
    if (forgetReader) cacheManager.removeReader(kReader);
    if (addReader && !cacheManager.addReader(kReader)) {
        std::fprintf(stderr, "smmgr_pcsc_peer: the reader's record was not made\n");
        return 3;
    }

    tessel::minidriver::SmManagerSettings smSettings = tessel::minidriver::SmManagerSettings::from(settings);
    if (canFromStdin) {
        std::string can;
        std::getline(std::cin, can);
        smSettings.defaultCanValue.assign(reinterpret_cast<const uint8_t*>(can.data()), can.size());
        scframework::core::secureZero(can.data(), can.size());
    }

    Connection connection;
    DWORD protocol = 0;
    const std::wstring name(kReader.begin(), kReader.end());
    if (pcsc().establishContext(SCARD_SCOPE_USER, &connection.context) != 0 ||
        pcsc().connect(connection.context, name, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                       &connection.card, &protocol) != 0) {
        std::fprintf(stderr, "smmgr_pcsc_peer: no card in %s\n", kReader.c_str());
        return 4;
    }
    auto counting = std::make_unique<CountingLayer>(
        scframework::iso7816::createSCardReader(connection.context, connection.card, nullptr, 0, false));
    CountingLayer* counts = counting.get();

    tessel::minidriver::CacheManagerSmView view(cacheManager);
    tessel::minidriver::DefaultSmStackCreator creator;
    NobodyUi ui;
    tessel::minidriver::SmApduStackMgr manager(kReader, &view, std::move(counting), 7, true, &creator, kAid,
                                               std::move(smSettings), nullptr, &ui);
    // One read per "read" line, until the end of the input: the process stays (and keeps its cache, as a
    // running application does) while the test runs other processes.
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line != "read") continue;
        const CountingLayer::Counts before = counts->counts;
        const int promptsBefore = ui.prompts;
        ApduStack* stack = manager.getApduStack();
        std::unique_ptr<ResponseApdu> r;
        LONG rc = stack->transmit(CommandApduBuffer(0x00, 0xA4, 0x04, 0x0C, Bytes(kAid), 0), r, false);
        if (rc == 0 && r && r->getSw() == 0x9000)
            rc = stack->transmit(CommandApduBuffer(0x00, 0xA4, 0x02, 0x0C, Bytes(std::vector<uint8_t>{0x50, 0x32}), 0),
                                 r, false);
        if (rc == 0 && r && r->getSw() == 0x9000)
            rc = stack->transmit(CommandApduBuffer(0x00, 0xB0, 0x00, 0x00, Bytes(), 16), r, false);
        uint16_t sw = 0;
        Bytes data;
        if (rc == 0 && r) {
            sw = r->getSw();
            data = r->getData();
        }
        std::printf("rc=0x%08X sw=%04X apdus=%d generalAuthenticate=%d cardAccessReads=%d prompts=%d clear=%d data=",
                    static_cast<unsigned>(rc), sw, counts->counts.apdus - before.apdus,
                    counts->counts.generalAuthenticate - before.generalAuthenticate,
                    counts->counts.cardAccessReads - before.cardAccessReads, ui.prompts - promptsBefore,
                    counts->counts.clear - before.clear);
        for (size_t i = 0; i < data.size(); ++i) std::printf("%02X", data.data()[i]);
        std::printf("\n");
        std::fflush(stdout);
    }
    return 0;
}
