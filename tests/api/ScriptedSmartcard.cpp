// The tests' scripted card object.
#include "ScriptedSmartcard.h"

#include "scframework/core/StringUtils.h"
#include "scframework/framework-crypto/ECKey.h"
#include "scframework/framework-crypto/RSAKey.h"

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

ScriptedKeys& ScriptedSmartcard::keys()
{
    static ScriptedKeys k;
    return k;
}
std::vector<std::unique_ptr<scframework::datamodel::Credential>>& ScriptedSmartcard::credentials()
{
    static std::vector<std::unique_ptr<scframework::datamodel::Credential>> c;
    return c;
}
CredentialStateInfo& ScriptedSmartcard::credentialState()
{
    static CredentialStateInfo s;
    return s;
}
bool& ScriptedSmartcard::pinPacketCapable()
{
    static bool b = false;
    return b;
}
bool& ScriptedSmartcard::ssoCapable()
{
    static bool b = false;
    return b;
}

void ScriptedKeys::setPublicKey(const std::vector<unsigned char>& keyId, const std::vector<unsigned char>& spki)
{
    publicKeys[keyId] = spki;
}
void ScriptedKeys::setAssociated(const std::vector<unsigned char>& keyId, const std::vector<unsigned char>& other)
{
    associated[keyId] = other;
}

namespace {

std::string hexOf(const std::vector<unsigned char>& bytes)
{
    return scframework::core::bytesToHex(bytes.data(), bytes.size());
}

// A new key id, or the one the container already has; a fresh name for an empty one.
void nameNewKey(int index, std::string& name, std::vector<unsigned char>& keyId)
{
    if (name.empty()) name = "container-" + std::to_string(index);
    if (keyId.empty()) keyId = {static_cast<unsigned char>(ScriptedSmartcard::keys().nextKeyId++)};
}

}  // namespace

DWORD ScriptedSmartcard::generateContainerKey(uint8_t index, DWORD, DWORD, uint8_t, std::string& name,
                                              std::vector<unsigned char>& keyId)
{
    ScriptedKeys& k = keys();
    k.calls.push_back("generate " + std::to_string(index));
    if (k.generateResult) return k.generateResult;
    nameNewKey(index, name, keyId);
    k.publicKeys[keyId] = k.generatedSpki;
    return 0;
}

DWORD ScriptedSmartcard::importContainerKey(uint8_t index, DWORD, DWORD, uint8_t, const scframework::crypto::Key* key,
                                            std::string& name, std::vector<unsigned char>& keyId)
{
    ScriptedKeys& k = keys();
    k.calls.push_back("import " + std::to_string(index));
    if (k.importResult) return k.importResult;
    std::vector<unsigned char> spki;
    if (const auto* rsa = dynamic_cast<const scframework::crypto::RSAKey*>(key))
        spki = rsa->getSubjectPublicKeyInfo().toVector();
    else if (const auto* ec = dynamic_cast<const scframework::crypto::ECKey*>(key))
        spki = ec->getSubjectPublicKeyInfo().toVector();
    if (spki.empty()) return SCARD_F_UNKNOWN_ERROR;
    nameNewKey(index, name, keyId);
    k.publicKeys[keyId] = spki;
    k.lastImportedSpki = spki;
    return 0;
}

DWORD ScriptedSmartcard::deleteContainer(uint8_t index, DWORD, const std::vector<unsigned char>& keyId)
{
    ScriptedKeys& k = keys();
    k.calls.push_back("delete " + std::to_string(index) + " " + hexOf(keyId));
    if (k.deleteResult) return k.deleteResult;
    k.publicKeys.erase(keyId);
    return 0;
}

DWORD ScriptedSmartcard::getContainerInfo(const std::vector<unsigned char>& keyId, ByteBuffer& out)
{
    ScriptedKeys& k = keys();
    k.calls.push_back("info " + hexOf(keyId));
    if (k.infoResult) return k.infoResult;
    const auto it = k.publicKeys.find(keyId);
    if (it == k.publicKeys.end()) return SCARD_E_NO_KEY_CONTAINER;
    out = ByteBuffer(it->second);
    return 0;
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
    ScriptedSmartcard::keys() = ScriptedKeys();
    ScriptedSmartcard::credentials().clear();
    ScriptedSmartcard::credentialState() = CredentialStateInfo();
    ScriptedSmartcard::pinPacketCapable() = false;
    ScriptedSmartcard::ssoCapable() = false;
}

}  // namespace tessel::minidriver::test
