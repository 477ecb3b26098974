// Makes the seeds of the fuzz targets that play a card: it runs what the target runs against the simulated card
// and writes the card's answers in the target's input form. Run by make-card-seeds.sh, which personalises the
// card; the seeds are kept in the targets' corpus folders.
//
//   fuzz_seed_maker ias SCENARIO.json OUTPUT_DIR
//   fuzz_seed_maker acquisition SCENARIO.json OUTPUT_DIR [--atr HEX] [--pace]
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "minidriver/api/CardDataContext.h"
#include "minidriver/api/Globals.h"
#include "minidriver/api/VareskCardFactory.h"
#include "platform/pcsc/Pcsc.h"
#include "scframework/iso7816/ApduStack.h"
#include "tests/api/AcquisitionDrive.h"
#include "tests/fuzz/AnswerScript.h"
#include "tests/fuzz/PrivateState.h"
#include "tests/fuzz/ScriptPcsc.h"
#include "tests/ias/IasAnswersDrive.h"
#include "tools/cardsim/Scenario.h"
#include "tools/cardsim/SimApduStack.h"
#include "tools/cardsim/SimCard.h"

namespace {

using Answers = std::vector<std::vector<uint8_t>>;

/// Passes every command to the card and keeps each answer's bytes with its status word.
class RecordingStack : public scframework::iso7816::ApduStackLayer
{
public:
    // Holds a reference to answers, so the list must outlive this layer.
    RecordingStack(scframework::iso7816::ApduStack* lower, Answers& answers) : ApduStackLayer(lower), m_answers(answers)
    {
    }
    // Adds exactly one entry per command, in command order, since playback matches answers to
    // commands by position alone. A failed transmit is kept as an empty entry, which ScriptStack
    // later answers with 6A 82. Three data bytes with status 90 00 become a five-byte entry ending
    // in 90 00.
    LONG transmit(const scframework::iso7816::CommandApdu& command,
                  std::unique_ptr<scframework::iso7816::ResponseApdu>& response, bool held) override
    {
        const LONG rc = lower->transmit(command, response, held);
        std::vector<uint8_t> answer;
        if (rc == 0 && response) {
            answer = response->getData().toVector();
            answer.push_back(static_cast<uint8_t>(response->getSw() >> 8));
            answer.push_back(static_cast<uint8_t>(response->getSw()));
        }
        m_answers.push_back(answer);
        return rc;
    }

private:
    Answers& m_answers;
};

// Takes the digits in pairs and drops an odd last one: "3B8" gives the single byte 3B. A pair such
// as "zz" makes std::stoul throw.
std::vector<uint8_t> fromHex(const std::string& hex)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Replaces an existing file. If the file cannot be opened, the stream is already in its failed
// state, the write does nothing and the result is false.
bool write(const std::string& path, std::vector<uint8_t> bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    std::printf("%s: %zu bytes\n", path.c_str(), bytes.size());
    return static_cast<bool>(out);
}

bool load(const std::string& scenario, tessel::cardsim::SimCard& card)
{
    std::string error;
    if (tessel::cardsim::loadScenarioFile(scenario, card, error)) return true;
    std::fprintf(stderr, "fuzz_seed_maker: %s: %s\n", scenario.c_str(), error.c_str());
    return false;
}

// Writes eight seeds, one for each part with either service, and stops with 1 at the first
// failure.
int makeIasSeeds(const std::string& scenario, const std::string& out)
{
    // Indexed by the value of iasfuzz::Part, so the order must follow that enum.
    static const char* const kParts[] = {"profile", "service-reads", "card-operations", "selections"};
    for (const bool kalm : {false, true}) {
        for (uint8_t part = 0; part < 4; ++part) {
            // A card loaded afresh for each seed, so that nothing one part changes on it shows in
            // the next part's answers.
            tessel::cardsim::SimCard card;
            if (!load(scenario, card)) return 1;
            tessel::cardsim::SimApduStack sim(card);
            Answers answers;
            RecordingStack recording(&sim, answers);
            // The seed's first byte. For the Kalm service and part 2 it is 1 | (2 << 1) = 5, and
            // the file is kalm-card-operations.
            const uint8_t form = iasfuzz::form(kalm, static_cast<iasfuzz::Part>(part));
            iasfuzz::drive(&recording, form);
            std::vector<uint8_t> seed{form};
            const std::vector<uint8_t> script = fuzzscript::AnswerScript::encode(answers);
            seed.insert(seed.end(), script.begin(), script.end());
            if (!write(out + "/" + (kalm ? "kalm-" : "ias-") + kParts[part], seed)) return 1;
        }
    }
    return 0;
}

// Records one seed for each PIN variant by running the acquisition over a ScriptPcsc that the
// simulated card answers. The process-wide setup is done once; the card, header and answers are
// new for each variant.
int makeAcquisitionSeeds(const std::string& scenario, const std::string& out, const std::string& atrHex, bool pace)
{
    std::string why;
    // Must come before anything below that could start a thread or touch shared state. It mounts
    // an empty /dev/shm over the machine's, so the scenario and output paths must not lie there.
    if (!fuzzstate::enter(why)) {
        std::fprintf(stderr, "fuzz_seed_maker: %s\n", why.c_str());
        return 1;
    }
    auto* pcsc = new fuzzscript::ScriptPcsc(L"Fuzz Reader 0");
    scframework::platform::setPcsc(pcsc);
    tessel::minidriver::attachForTests(reinterpret_cast<HMODULE>(0x1000));
    tessel::minidriver::setSmartcardFactory(&tessel::minidriver::makeVareskSmartcard);
    acqfuzz::prepareProcess([p = pcsc] { return p->insertionHandled(); });
    struct Variant
    {
        const char* name;
        uint8_t pinMode;
    };
    for (const Variant& v : {Variant{"pin", 0}, Variant{"session-pin", 1}}) {
        tessel::cardsim::SimCard card;
        if (!load(scenario, card)) return 1;
        acqfuzz::Header header;
        // A given ATR replaces only what the reader reports; the answers to commands still come
        // from the simulated card.
        header.atr = atrHex.empty() ? card.atr() : fromHex(atrHex);
        // Bit 0 is set for T=0, the PIN mode starts at bit 1 and bit 3 asks for PACE. A card that
        // is not T=0, with session-pin and --pace, gives 0 | 2 | 8 = 10.
        header.flags = static_cast<uint8_t>((card.protocol() == tessel::cardsim::SimCard::Protocol::T0 ? 1 : 0) |
                                            (v.pinMode << 1) | (pace ? 8 : 0));
        const std::string pin = "123456";
        header.pin.assign(pin.begin(), pin.end());
        Answers answers;
        // The callback refers to this iteration's card and answers, so it must not stay installed
        // beyond it.
        pcsc->setCard(header.atr, header.protocol(), [&](const std::vector<uint8_t>& command) {
            answers.push_back(card.process(command));
            return answers.back();
        });
        // Each seed starts from an empty cache, as each input of the target does.
        acqfuzz::resetReaderCache();
        // Fills answers as a side effect, through the callback set above.
        acqfuzz::drive(header);
        // The ScriptPcsc outlives the card and answers, so the callback is removed before they are
        // destroyed; without one, a transmit returns no bytes.
        pcsc->setCard(header.atr, header.protocol(), nullptr);
        std::vector<uint8_t> seed = header.encode();
        const std::vector<uint8_t> script = fuzzscript::AnswerScript::encode(answers);
        seed.insert(seed.end(), script.begin(), script.end());
        // Keeps runs with different options apart in one folder: with both options the first file
        // is atr-pace-pin.
        const std::string prefix = std::string(atrHex.empty() ? "" : "atr-") + (pace ? "pace-" : "");
        if (!write(out + "/" + prefix + v.name, seed)) return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    // The seed files are opened with std::ofstream, which does not create missing folders.
    if (argc >= 4) std::filesystem::create_directories(argv[3]);
    if (argc >= 4 && std::string(argv[1]) == "ias") return makeIasSeeds(argv[2], argv[3]);
    if (argc >= 4 && std::string(argv[1]) == "acquisition") {
        std::string atr;
        bool pace = false;
        // Unknown options are passed over, as is --atr without a value after it.
        for (int i = 4; i < argc; ++i) {
            const std::string option = argv[i];
            if (option == "--atr" && i + 1 < argc)
                atr = argv[++i];
            else if (option == "--pace")
                pace = true;
        }
        return makeAcquisitionSeeds(argv[2], argv[3], atr, pace);
    }
    std::fprintf(stderr, "usage: fuzz_seed_maker ias|acquisition SCENARIO.json OUTPUT_DIR [--atr HEX] [--pace]\n");
    return 2;
}
