// Fuzz target: a whole acquisition by the library with its real card object (card service by the ATR, the
// secure-messaging decision, the profile load, the minidriver files, the container keys, a PIN) and a second
// acquisition that starts from the shared cache the first one filled, all from a card whose every answer the
// input chooses (AcquisitionDrive.h: the header, then the answers of tests/fuzz/AnswerScript.h). The process runs
// in a state of its own (tests/fuzz/PrivateState.h): its shared cache, mutexes, key ring and settings reach no
// other process; the cache of the reader is emptied before each input, so that each input runs alone.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "minidriver/api/CardDataContext.h"
#include "minidriver/api/Globals.h"
#include "minidriver/api/VareskCardFactory.h"
#include "platform/pcsc/Pcsc.h"
#include "tests/api/AcquisitionDrive.h"
#include "tests/fuzz/AnswerScript.h"
#include "tests/fuzz/PrivateState.h"
#include "tests/fuzz/ScriptPcsc.h"

namespace {

bool g_ready = false;
fuzzscript::ScriptPcsc* g_pcsc = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    std::string why;
    if (!fuzzstate::enter(why)) {
        std::fprintf(stderr, "acquisition fuzz: %s; the target runs nothing here\n", why.c_str());
        return 0;
    }
    // Reachable from a global for ever: the library's reader watchers keep calling it until the process ends.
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
    return 0;
}
