// The tests' scripted card object.
#include "ScriptedSmartcard.h"

namespace tessel::minidriver::test {

std::map<std::string, CardFile>& ScriptedSmartcard::files()
{
    static std::map<std::string, CardFile> f;
    return f;
}
std::vector<SmartcardContainer>& ScriptedSmartcard::containers()
{
    static std::vector<SmartcardContainer> c;
    return c;
}
std::atomic<int>& ScriptedSmartcard::readCount()
{
    static std::atomic<int> n{0};
    return n;
}
std::atomic<int>& ScriptedSmartcard::builtCount()
{
    static std::atomic<int> n{0};
    return n;
}
std::atomic<bool>& ScriptedSmartcard::valid()
{
    static std::atomic<bool> v{true};
    return v;
}
DWORD& ScriptedSmartcard::readResult()
{
    static DWORD rc = 0;
    return rc;
}

std::unique_ptr<SmartcardInterface> makeScriptedSmartcard(SCARDCONTEXT, SCARDHANDLE)
{
    return std::make_unique<ScriptedSmartcard>();
}

void resetScriptedCard()
{
    auto& f = ScriptedSmartcard::files();
    f.clear();
    f["cardid"] = {EveryoneReadAdminWriteAc, std::vector<unsigned char>(16, 0x11)};
    f["cardcf"] = {EveryoneReadUserWriteAc, {0, 0, 0, 0, 0, 0}};
    f["cardapps"] = {EveryoneReadAdminWriteAc, {'m', 's', 'c', 'p', 0, 0, 0, 0}};
    f["mscp/cmapfile"] = {EveryoneReadUserWriteAc, std::vector<unsigned char>(86, 0)};
    f["mscp/secret"] = {UserReadWriteAc, {1, 2, 3}};
    f["mscp/admin"] = {AdminReadWriteAc, {4, 5, 6}};
    f["mscp/exec"] = {UserWriteExecuteAc, {7}};
    f["mscp/invalid"] = {InvalidAc, {8}};
    ScriptedSmartcard::containers().clear();
    ScriptedSmartcard::readCount() = 0;
    ScriptedSmartcard::builtCount() = 0;
    ScriptedSmartcard::valid() = true;
    ScriptedSmartcard::readResult() = 0;
}

}  // namespace tessel::minidriver::test
