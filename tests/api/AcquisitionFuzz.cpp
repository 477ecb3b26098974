// Fuzz target: a whole acquisition by the library with its real card object (card service by the ATR, the
// secure-messaging decision, the profile load, the minidriver files, the container keys, a PIN) and a second
// acquisition that starts from the shared cache the first one filled, all from a card whose every answer the
// input chooses (AcquisitionDrive.h: the header, then the answers of tests/fuzz/AnswerScript.h). The process runs
// in a state of its own (tests/fuzz/PrivateState.h): its shared cache, mutexes, key ring and settings reach no
// other process; the cache of the reader is emptied before each input, so that each input runs alone.
//
// Besides crashes it checks what a spoilt acquisition leaves in the shared cache. The simulated Varesk card,
// personalised once when the target starts, is acquired with one or two of its answers spoilt as the input
// chooses (an error status, or a short READ BINARY answer of other bytes with 9000); then, with the card still in and
// answering well, an acquisition from the cache that one left must show the host exactly what an acquisition of
// the same card from an empty cache shows: a passing fault is never kept.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "minidriver/api/CardDataContext.h"
#include "minidriver/api/Globals.h"
#include "minidriver/api/VareskCardFactory.h"
#include "platform/pcsc/Pcsc.h"
#include "tests/api/AcquisitionDrive.h"
#include "tests/fuzz/AnswerScript.h"
#include "tests/fuzz/PrivateState.h"
#include "tests/fuzz/ScriptPcsc.h"
#include "tools/cardsim/Scenario.h"
#include "tools/cardsim/SimCard.h"

namespace {

bool g_ready = false;
fuzzscript::ScriptPcsc* g_pcsc = nullptr;
// The simulated card's scenario; empty when it could not be made (the check is then left out). Its folder
// goes when the process ends.
std::string g_scenario;
std::string g_scenarioFolder;

/// Personalises the simulated Varesk card into a folder of its own (keys and certificates by openssl).
std::string makeScenario()
{
    std::error_code error;
    std::string pattern = (std::filesystem::temp_directory_path(error) / "tessel-acquisition-fuzz-XXXXXX").string();
    if (error) return {};
    char* folder = ::mkdtemp(pattern.data());
    if (!folder) return {};
    g_scenarioFolder = folder;
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(g_scenarioFolder, ignored);
    });
    const std::string card = std::string(folder) + "/card";
    const std::string command = std::string("bash '") + TESSEL_SOURCE_DIR +
                                "/tools/cardsim/scenarios/varesk/make-varesk.sh' '" + card + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) return {};
    const std::string scenario = card + "/scenario.json";
    return std::filesystem::exists(scenario) ? scenario : std::string();
}

/// One spoilt answer: the number of the command (from 0) of the spoilt acquisition, and what it gets instead.
struct Spoil
{
    size_t command = 0;
    bool shortRead = false;       // a READ BINARY answered with these bytes and 9000, fewer than the card has
    std::vector<uint8_t> answer;  // else: these bytes (data and an error status word)
};

/// The spoils an input asks for: each of the first two answers of its script with two bytes or more gives
/// one: byte 0 the command's number, byte 1 the kind (odd: a short READ BINARY answer of the bytes from 2 on;
/// even: an error status of a table, after those bytes as data).
std::vector<Spoil> spoilsOf(const uint8_t* data, size_t size)
{
    static const uint16_t kErrors[] = {0x6F00, 0x6581, 0x6A82, 0x6982, 0x6985, 0x6A80, 0x6D00, 0x6E00, 0x6400};
    fuzzscript::AnswerScript script(data, size);
    std::vector<Spoil> spoils;
    std::vector<uint8_t> answer;
    for (int i = 0; i < 2 && script.next(answer); ++i) {
        if (answer.size() < 2) continue;
        Spoil spoil;
        spoil.command = answer[0];
        spoil.shortRead = (answer[1] & 1) != 0;
        spoil.answer.assign(answer.begin() + 2, answer.end());
        const uint16_t sw = spoil.shortRead ? 0x9000 : kErrors[(answer[1] >> 1) % (sizeof kErrors / sizeof kErrors[0])];
        spoil.answer.push_back(static_cast<uint8_t>(sw >> 8));
        spoil.answer.push_back(static_cast<uint8_t>(sw));
        spoils.push_back(std::move(spoil));
    }
    return spoils;
}

/// The card's answer to the n-th command, spoilt when a spoil names it. A short answer is given only in place
/// of a READ BINARY answer with more data, so that the card's next answer goes on where the short one stopped.
std::vector<uint8_t> spoilt(const std::vector<Spoil>& spoils, size_t n, const std::vector<uint8_t>& command,
                            std::vector<uint8_t> answer)
{
    for (const Spoil& spoil : spoils) {
        if (spoil.command != n) continue;
        if (!spoil.shortRead) return spoil.answer;
        const bool readBinary = command.size() >= 2 && command[1] == 0xB0;
        // The card's answer with data: 9000, or 6282 at the end of the file.
        const uint16_t sw =
            answer.size() >= 2 ? static_cast<uint16_t>(answer[answer.size() - 2] << 8 | answer.back()) : 0;
        if (readBinary && answer.size() > spoil.answer.size() && (sw == 0x9000 || sw == 0x6282)) return spoil.answer;
    }
    return answer;
}

void printSeen(const char* what, const acqfuzz::Acquisition::Seen& seen)
{
    std::fprintf(stderr, "%s:\n", what);
    for (const auto& [name, bytes] : seen) {
        std::fprintf(stderr, "  %s (%zu bytes): ", name.c_str(), bytes.size());
        for (size_t i = 0; i < bytes.size() && i < 48; ++i) std::fprintf(stderr, "%02X", bytes[i]);
        std::fprintf(stderr, "\n");
    }
}

/// The simulated card acquired with the input's spoils, then from the cache that acquisition left, then from an
/// empty cache: the last two must agree.
void checkSharedCache(const acqfuzz::Header& input, const uint8_t* data, size_t size)
{
    tessel::cardsim::SimCard card;
    std::string error;
    if (!tessel::cardsim::loadScenarioFile(g_scenario, card, error)) return;
    acqfuzz::Header header = input;
    header.atr = card.atr();
    header.flags =
        static_cast<uint8_t>((header.flags & 8) | (card.protocol() == tessel::cardsim::SimCard::Protocol::T0 ? 1 : 0));
    header.pin.clear();
    const std::vector<Spoil> spoils = spoilsOf(data, size);
    size_t n = 0;
    g_pcsc->setCard(header.atr, header.protocol(), [&](const std::vector<uint8_t>& command) {
        return spoilt(spoils, n++, command, card.process(command));
    });
    acqfuzz::resetReaderCache();
    acqfuzz::applySettings(header);
    acqfuzz::look(header);
    g_pcsc->setCard(header.atr, header.protocol(),
                    [&](const std::vector<uint8_t>& command) { return card.process(command); });
    const acqfuzz::Acquisition::Seen fromCache = acqfuzz::look(header);
    acqfuzz::resetReaderCache();
    const acqfuzz::Acquisition::Seen fromCard = acqfuzz::look(header);
    g_pcsc->setCard(header.atr, header.protocol(), nullptr);
    if (fromCache == fromCard) return;
    for (const Spoil& spoil : spoils)
        std::fprintf(stderr, "spoilt: command %zu, %s\n", spoil.command, spoil.shortRead ? "short" : "error status");
    printSeen("after the spoilt acquisition, from its cache", fromCache);
    printSeen("from an empty cache", fromCard);
    std::fprintf(stderr, "acquisition fuzz: a spoilt acquisition left the cache showing another card\n");
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    std::string why;
    if (!fuzzstate::enter(why)) {
        std::fprintf(stderr, "acquisition fuzz: %s; the target runs nothing here\n", why.c_str());
        return 0;
    }
    // Reachable from a global for ever: the library's reader watchers keep calling it until the process ends.
    g_scenario = makeScenario();
    if (g_scenario.empty())
        std::fprintf(stderr, "acquisition fuzz: no simulated card; the shared cache is not checked\n");
    g_pcsc = new fuzzscript::ScriptPcsc(L"Fuzz Reader 0");
    scframework::platform::setPcsc(g_pcsc);
    tessel::minidriver::attachForTests(reinterpret_cast<HMODULE>(0x1000));
    tessel::minidriver::setSmartcardFactory(&tessel::minidriver::makeVareskSmartcard);
    // The caches and the reader's watcher exist before the first input; every input then finds them in the same
    // state.
    acqfuzz::prepareProcess([p = g_pcsc] { return p->insertionHandled(); });
    g_ready = true;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!g_ready) return 0;
    acqfuzz::Header header;
    size_t used = 0;
    if (!header.read(data, size, used)) return 0;
    fuzzscript::AnswerScript script(data + used, size - used);
    g_pcsc->setCard(header.atr, header.protocol(), [&script](const std::vector<uint8_t>&) {
        std::vector<uint8_t> answer;
        if (!script.next(answer)) answer = {0x6A, 0x82};
        return answer;
    });
    acqfuzz::resetReaderCache();
    acqfuzz::drive(header);
    g_pcsc->setCard(header.atr, header.protocol(), nullptr);
    if (!g_scenario.empty()) checkSharedCache(header, data + used, size - used);
    return 0;
}
