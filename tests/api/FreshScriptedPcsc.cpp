// The entry-point tests' scripted PC/SC objects.
#include "ScriptedSmartcard.h"
#include "platform/pcsc/ScriptedPcsc.h"

namespace tessel::minidriver::test {

scframework::platform::ScriptedPcsc& freshScriptedPcsc()
{
    // Reachable from a global for ever, so the leak checker counts none of them as lost.
    static auto* kept = new std::vector<scframework::platform::ScriptedPcsc*>();
    kept->push_back(new scframework::platform::ScriptedPcsc());
    kept->back()->install();
    return *kept->back();
}

}  // namespace tessel::minidriver::test
