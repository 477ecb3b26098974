// Makes a minidriver library whose card object is the scripted one: for host-program tests that reach
// the library through real PC/SC before the card model exists.
#include "ScriptedSmartcard.h"
#include "minidriver/api/CardDataContext.h"

namespace {

struct InstallScriptedCard
{
    InstallScriptedCard()
    {
        tessel::minidriver::test::resetScriptedCard();
        tessel::minidriver::test::installStandardContainers();
        tessel::minidriver::setSmartcardFactory(&tessel::minidriver::test::makeScriptedSmartcard);
    }
} g_install;

}  // namespace
