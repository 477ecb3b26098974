// The tests' scripted card object.
#include "ScriptedSmartcard.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "scframework/core/ProtectedBuffer.h"
#include "scframework/core/StringUtils.h"
#include "scframework/datamodel/Credential.h"
#include "scframework/framework-crypto/ECKey.h"
#include "scframework/framework-crypto/RSAKey.h"

namespace tessel::minidriver::test {

// Acts as a smart card for the tests: it answers file, container, PIN and key calls from
// process-wide state, with OpenSSL doing the cryptography. The accessors return references to
// function-local statics, so card objects share one card and a test scripts it by writing through
// them; resetScriptedCard restores the starting state. authenticate marks a PIN as verified, and
// signing, decryption and key agreement look at that mark for PIN 1, unless a scripted answer
// comes first. A challenge from getChallenge is kept until the next challenge-response attempt
// uses it up. When a test installs credentials of its own, several calls leave the standard card
// and answer for those.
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
std::atomic<int>& ScriptedSmartcard::insertion()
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

// Reset by assigning a fresh ScriptedKeys, so a reference taken earlier stays valid and sees the
// new contents.
ScriptedKeys& ScriptedSmartcard::keys()
{
    static ScriptedKeys k;
    return k;
}
// Owns the credentials a test installs. getCredentialMap hands out plain pointers into it, which
// are dangling once the list is cleared. An empty list means the standard card.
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

// Replaces an earlier entry for the same key id. getContainerInfo looks here before it turns to
// the standard keys, so a scripted key also hides a standard one.
void ScriptedKeys::setPublicKey(const std::vector<unsigned char>& keyId, const std::vector<unsigned char>& spki)
{
    publicKeys[keyId] = spki;
}
// Both arguments are key ids, not keys; a key may be associated with itself.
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
    // Name and key id go both ways: a value the caller brings is kept, so generating again in a
    // container that has a key id replaces the key under it.
    if (name.empty()) name = "container-" + std::to_string(index);
    if (keyId.empty()) keyId = {static_cast<unsigned char>(ScriptedSmartcard::keys().nextKeyId++)};
}

}  // namespace

DWORD ScriptedSmartcard::generateContainerKey(uint8_t index, DWORD, DWORD, uint8_t, std::string& name,
                                              std::vector<unsigned char>& keyId)
{
    ScriptedKeys& k = keys();
    // Noted before a scripted failure is returned, so that a test can see the attempt. On failure,
    // name and key id stay as they were.
    k.calls.push_back("generate " + std::to_string(index));
    if (k.generateResult) return k.generateResult;
    nameNewKey(index, name, keyId);
    // No key is made: the container gets the public key the test prepared, the same one for each
    // call until the test changes it.
    k.publicKeys[keyId] = k.generatedSpki;
    return 0;
}

DWORD ScriptedSmartcard::importContainerKey(uint8_t index, DWORD, DWORD, uint8_t, const scframework::crypto::Key* key,
                                            std::string& name, std::vector<unsigned char>& keyId)
{
    ScriptedKeys& k = keys();
    k.calls.push_back("import " + std::to_string(index));
    if (k.importResult) return k.importResult;
    // Stays empty when the key is null or neither RSA nor EC, since dynamic_cast then gives null
    // both times.
    std::vector<unsigned char> spki;
    if (const auto* rsa = dynamic_cast<const scframework::crypto::RSAKey*>(key))
        spki = rsa->getSubjectPublicKeyInfo().toVector();
    else if (const auto* ec = dynamic_cast<const scframework::crypto::ECKey*>(key))
        spki = ec->getSubjectPublicKeyInfo().toVector();
    // Left before a name or id is given out, so a refused import uses up no key id.
    if (spki.empty()) return SCARD_F_UNKNOWN_ERROR;
    nameNewKey(index, name, keyId);
    k.publicKeys[keyId] = spki;
    // Kept apart from the map so that a test can look at the last import without knowing its key
    // id.
    k.lastImportedSpki = spki;
    return 0;
}

DWORD ScriptedSmartcard::deleteContainer(uint8_t index, DWORD, const std::vector<unsigned char>& keyId)
{
    ScriptedKeys& k = keys();
    k.calls.push_back("delete " + std::to_string(index) + " " + hexOf(keyId));
    if (k.deleteResult) return k.deleteResult;
    // Lets a test make the deletion of one particular key fail. The check for an empty id keeps a
    // container without a key from matching an unset refusedDeletion.
    if (!keyId.empty() && keyId == k.refusedDeletion) return SCARD_W_SECURITY_VIOLATION;
    // Deleting an id that has no entry also succeeds. The list of containers is left as it is.
    k.publicKeys.erase(keyId);
    return 0;
}

// The container functions' tests script public keys by key id; the answer comes from there when the key id
// is scripted (or an error is), else from the card's standard containers. Every call is recorded.
static bool scriptedContainerInfo(const std::vector<unsigned char>& keyId, ByteBuffer& out, DWORD& rc)
{
    ScriptedKeys& k = ScriptedSmartcard::keys();
    k.calls.push_back("info " + hexOf(keyId));
    rc = k.infoResult;
    // True means the answer is settled, here by the scripted error; false sends the caller on to
    // the standard keys with `out` untouched.
    if (rc) return true;
    const auto it = k.publicKeys.find(keyId);
    if (it == k.publicKeys.end()) return false;
    out = ByteBuffer(it->second);
    return true;
}
// Declared ahead because resetScriptedCard calls it and its definition comes further down.
void resetPinState();

// The handles are ignored. Objects made one after another are the same card, since the state is
// not in the object.
std::unique_ptr<SmartcardInterface> makeScriptedSmartcard(SCARDCONTEXT, SCARDHANDLE)
{
    return std::make_unique<ScriptedSmartcard>();
}

void resetScriptedCard()
{
    auto& f = ScriptedSmartcard::files();
    f.clear();
    // Sixteen bytes of 0x11, which the property tests expect back as the card identifier.
    f["cardid"] = {EveryoneReadAdminWriteAc, std::vector<unsigned char>(16, 0x11)};
    f["cardcf"] = {EveryoneReadUserWriteAc, {0, 0, 0, 0, 0, 0}};
    f["cardapps"] = {EveryoneReadAdminWriteAc, {'m', 's', 'c', 'p', 0, 0, 0, 0}};
    f["mscp/cmapfile"] = {EveryoneReadUserWriteAc, std::vector<unsigned char>(86, 0)};
    // This file and the three after it each have a different access condition and different
    // contents, so that access rules can be tried one by one.
    f["mscp/secret"] = {UserReadWriteAc, {1, 2, 3}};
    f["mscp/admin"] = {AdminReadWriteAc, {4, 5, 6}};
    f["mscp/exec"] = {UserWriteExecuteAc, {7}};
    f["mscp/invalid"] = {InvalidAc, {8}};
    ScriptedSmartcard::containers().clear();
    ScriptedSmartcard::readCount() = 0;
    ScriptedSmartcard::builtCount() = 0;
    ScriptedSmartcard::valid() = true;
    ScriptedSmartcard::insertion() = 0;
    ScriptedSmartcard::readResult() = 0;
    ScriptedSmartcard::keys() = ScriptedKeys();
    // Returns the card to its standard credentials and destroys those of the last test, so no
    // credential pointer may be kept across a reset.
    ScriptedSmartcard::credentials().clear();
    ScriptedSmartcard::credentialState() = CredentialStateInfo();
    ScriptedSmartcard::pinPacketCapable() = false;
    ScriptedSmartcard::ssoCapable() = false;
    resetPinState();
}

}  // namespace tessel::minidriver::test

// ---- PINs and keys of the scripted card ----

namespace tessel::minidriver::test {

namespace {

using scframework::datamodel::Credential;

// The credentials of the standard card. getCredentialMap lists them under 1, 2 and 3, the same
// numbers under which resetPinState stores their secrets, so the two have to change together.
struct Credentials
{
    scframework::datamodel::PasswordCredential user{scframework::datamodel::kPurposeUserPin, 1, 0x81, "User PIN", true,
                                                    scframework::datamodel::PinAttribute()};
    scframework::datamodel::ChallengeResponseCredential admin{scframework::datamodel::kPurposeSecurityOfficer, 2, 0x82,
                                                              "Administrator key", true};
    scframework::datamodel::PasswordCredential officer{
        scframework::datamodel::kPurposeSecurityOfficer, 3, 0x83, "Security officer PIN", true,
        scframework::datamodel::PinAttribute()};
};
// Lives as long as the process, which keeps the pointers in a returned map valid across resets and
// card objects.
Credentials& standardCredentials()
{
    static Credentials c;
    return c;
}

// No credential gives 0, an id resetPinState does not fill, so the lookup in the calling method
// finds nothing.
uint8_t pinIdOf(const Credential* c)
{
    return c ? c->_credentialID : 0;
}

std::vector<unsigned char> secretOf(const scframework::core::ProtectedBuffer* p)
{
    std::vector<unsigned char> v;
    // A null, an empty and an unreadable secret all come out as an empty vector. The cast is there
    // because getData is not called on a const buffer.
    if (p && !p->empty() && !const_cast<scframework::core::ProtectedBuffer*>(p)->getData(v)) v.clear();
    return v;
}

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Reads a PEM private key from the directory in TESSEL_SCRIPTED_KEYS. With no such directory, no
// such file or nothing readable in it, a new key is made: RSA of 2048 bits or EC on P-256.
EVP_PKEY* loadOrMake(const char* file, bool rsa)
{
    if (const char* dir = std::getenv("TESSEL_SCRIPTED_KEYS")) {
        const std::string path = std::string(dir) + "/" + file;
        if (FILE* f = std::fopen(path.c_str(), "r")) {
            EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
            std::fclose(f);
            if (key) return key;
        }
    }
    return rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256");
}

// Made once per process (or read from TESSEL_SCRIPTED_KEYS): the card's private keys.
EVP_PKEY* keyOf(int container)
{
    // The positions are the container indexes of installStandardContainers: 0 RSA, 1 ECDSA, 2
    // ECDH. The keys are kept for the whole run; callers borrow them and must not free them.
    static EVP_PKEY* keys[3] = {loadOrMake("rsa.pem", true), loadOrMake("ecdsa.pem", false),
                                loadOrMake("ecdh.pem", false)};
    // The -1 that containerOfKeyId gives for a foreign key id ends as null here.
    return container >= 0 && container < 3 ? keys[container] : nullptr;
}

// The standard key ids are one byte holding the container index, so {2} is container 2, while
// {0x40} or a longer id gives -1.
int containerOfKeyId(const std::vector<unsigned char>& keyId)
{
    return keyId.size() == 1 && keyId[0] < 3 ? keyId[0] : -1;
}

// The hash is recognised by the length of the digest to be signed: 32 bytes mean SHA-256. Lengths
// outside the four listed give null.
const EVP_MD* mdOfLength(size_t n)
{
    switch (n) {
        case 20:
            return EVP_sha1();
        case 32:
            return EVP_sha256();
        case 48:
            return EVP_sha384();
        case 64:
            return EVP_sha512();
        default:
            return nullptr;
    }
}
// Numbers without a case of their own, 0 included, mean SHA-1.
const EVP_MD* mdOfHashType(int h)
{
    switch (h) {
        case 2:
            return EVP_sha256();
        case 3:
            return EVP_sha384();
        case 4:
            return EVP_sha512();
        case 12:
            return EVP_md5();
        default:
            return EVP_sha1();
    }
}

// Counts a failed attempt and withdraws an earlier verification. The attempt that uses up the last
// try already answers "blocked": with 2 tries left the result is "wrong" and 1 remains, the next
// one gives "blocked" and 0.
DWORD wrongPin(ScriptedCardState::Pin& pin, DWORD* triesLeft)
{
    if (pin.tries > 0) --pin.tries;
    pin.verified = false;
    if (triesLeft) *triesLeft = static_cast<DWORD>(pin.tries);
    return pin.tries == 0 ? SCARD_W_CHV_BLOCKED : SCARD_W_WRONG_CHV;
}

// A file that cannot be opened gives an empty vector, just like an empty file.
std::vector<unsigned char> readFileBytes(const std::string& path)
{
    std::vector<unsigned char> out;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        unsigned char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) out.insert(out.end(), buffer, buffer + n);
        std::fclose(f);
    }
    return out;
}

}  // namespace

ScriptedCardState& scriptedState()
{
    static ScriptedCardState s;
    return s;
}

// The bytes 1 to 24, the length adminResponse requires of a three-key triple DES key.
std::vector<unsigned char> adminKey()
{
    std::vector<unsigned char> k(24);
    for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<unsigned char>(i + 1);
    return k;
}

// The answer of the administrator key to a challenge: the challenge encrypted with triple DES in
// ECB mode. The card uses it to check a response and computeChallengeResponse to make one, so the
// two sides agree.
std::vector<unsigned char> adminResponse(const std::vector<unsigned char>& key,
                                         const std::vector<unsigned char>& challenge)
{
    std::vector<unsigned char> out(challenge.size() + 16);
    // An empty result stands for failure: computeChallengeResponse turns it into an error, and
    // authenticate accepts nothing against it.
    if (key.size() != 24) return {};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0, m = 0;
    EVP_EncryptInit_ex(ctx, EVP_des_ede3_ecb(), nullptr, key.data(), nullptr);
    // With padding, an 8-byte challenge would come out as 16 bytes instead of 8.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out.data(), &n, challenge.data(), static_cast<int>(challenge.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + n, &m);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(n + m);
    return out;
}

std::vector<unsigned char> publicKeyDer(int container)
{
    EVP_PKEY* key = keyOf(container);
    if (!key) return {};
    unsigned char* der = nullptr;
    // With a null pointer passed in, OpenSSL allocates the output itself, which is why it is
    // copied and then freed below.
    const int n = i2d_PUBKEY(key, &der);
    std::vector<unsigned char> out(der, der + (n > 0 ? n : 0));
    OPENSSL_free(der);
    return out;
}

// Sets up the three standard containers, one for each private key in keyOf. The list is cleared
// first, so a second call does not double them.
void installStandardContainers()
{
    auto& list = ScriptedSmartcard::containers();
    list.clear();
    struct Def
    {
        uint8_t index;
        const char* label;
        uint32_t keySpec, keySize;
        const char* certFile;
        const char* cardFile;
    } defs[] = {{0, "RSA key exchange", 1, 2048, "rsa.crt.der", "mscp/kxc00"},
                {1, "ECDSA signature", 3, 256, "ecdsa.crt.der", "mscp/ksc01"},
                {2, "ECDH agreement", 6, 256, "ecdh.crt.der", "mscp/kxc02"}};
    for (const Def& d : defs) {
        SmartcardContainer c;
        c.index = d.index;
        // Cuts a label that is too long and leaves it terminated.
        std::snprintf(c.label, sizeof c.label, "%s", d.label);
        c.flags = 1;
        c.keySpec = d.keySpec;
        c.keySize = d.keySize;
        // The user PIN, whose verification signData, decryptData and constructDHAgreement ask for.
        c.pinId = 1;
        // This is what ties the container to its key: containerOfKeyId turns the byte back into
        // the index.
        c.keyId = {d.index};
        list.push_back(c);
        // Certificates come from the same directory as the stored keys. Without it the keys are
        // made in the process, and the containers have no certificate file.
        if (const char* dir = std::getenv("TESSEL_SCRIPTED_KEYS")) {
            std::vector<unsigned char> cert = readFileBytes(std::string(dir) + "/" + d.certFile);
            if (!cert.empty()) ScriptedSmartcard::files()[d.cardFile] = {EveryoneReadUserWriteAc, cert};
        }
    }
}

void resetPinState()
{
    ScriptedCardState& s = scriptedState();
    // Clears verification marks, the pending challenge, scripted answers and call counts in one
    // go; the secrets are then filled in again.
    s = ScriptedCardState();
    s.pins[1].value.assign(kUserPin, kUserPin + std::strlen(kUserPin));
    s.pins[2].value = adminKey();
    s.pins[3].value.assign(kOfficerPin, kOfficerPin + std::strlen(kOfficerPin));
    // The officer PIN gets 5 tries, set as both current and maximum number; the other two keep the
    // starting values of a Pin.
    s.pins[3].tries = s.pins[3].maxTries = 5;
    s.cardId.assign(reinterpret_cast<const unsigned char*>("0123456789abcdef"),
                    reinterpret_cast<const unsigned char*>("0123456789abcdef") + 16);
}

bool ScriptedSmartcard::isSmSessionOpen()
{
    return scriptedState().smSessionOpen;
}

// Comes from the PIN state and differs from the 0x11 bytes in the "cardid" file, so the source of
// an identifier can be told from its value.
DWORD ScriptedSmartcard::getCardIdentifier(ByteBuffer& out)
{
    out = ByteBuffer(scriptedState().cardId);
    return 0;
}

CredentialMap ScriptedSmartcard::getCredentialMap(bool)
{
    // A test that installs credentials of its own (the property tests) gets those, by PIN id.
    if (!credentials().empty()) {
        CredentialMap map;
        // The PIN id is the position plus 1. A null entry is left out but still takes its number:
        // with the second of three entries null, the map holds 1 and 3.
        for (size_t i = 0; i < credentials().size(); ++i)
            if (credentials()[i]) map[static_cast<uint8_t>(i + 1)] = credentials()[i].get();
        return map;
    }
    // Scripts a card that has no credentials at all.
    if (scriptedState().emptyCredentials) return {};
    Credentials& c = standardCredentials();
    return {{1, &c.user}, {2, &c.admin}, {3, &c.officer}};
}

DWORD ScriptedSmartcard::getRemainingAttempts(const Credential* credential, CredentialStateInfo& state)
{
    if (!credentials().empty()) {
        // One state serves for all of a test's own credentials, with no look at which one was
        // asked for.
        state = credentialState();
        return 0;
    }
    auto it = scriptedState().pins.find(pinIdOf(credential));
    if (it == scriptedState().pins.end()) return SCARD_E_INVALID_PARAMETER;
    // Fills in the two counters and leaves the other fields of the caller's record alone.
    state.maxTries = static_cast<uint8_t>(it->second.maxTries);
    state.triesLeft = static_cast<uint8_t>(it->second.tries);
    return 0;
}

DWORD ScriptedSmartcard::authenticateFromCache(const Credential* credential, bool& authenticated, bool)
{
    // With credentials of a test's own, the card reports them verified while ssoCapable is set.
    if (!credentials().empty()) {
        authenticated = ssoCapable();
        return 0;
    }
    auto it = scriptedState().pins.find(pinIdOf(credential));
    // An unknown credential counts as not verified and the call still succeeds, whereas
    // getRemainingAttempts refuses it.
    authenticated = it != scriptedState().pins.end() && it->second.verified;
    return 0;
}

// Checks a PIN, or the response to the last challenge, against the stored secret and keeps the try
// counter. `triesLeft` is written only when the secret was wrong.
DWORD ScriptedSmartcard::authenticate(const Credential* credential, const scframework::core::ProtectedBuffer* pin,
                                      DWORD* triesLeft, bool, ByteBuffer*, ByteBuffer*, bool)
{
    ScriptedCardState& s = scriptedState();
    // Counts calls, not successes: unknown and blocked credentials are included.
    ++s.authenticateCalls;
    auto it = s.pins.find(pinIdOf(credential));
    if (it == s.pins.end()) return SCARD_E_INVALID_PARAMETER;
    ScriptedCardState::Pin& state = it->second;
    // A blocked PIN is refused before the secret is compared, so even the right one no longer
    // helps.
    if (state.tries == 0) return SCARD_W_CHV_BLOCKED;
    std::vector<unsigned char> given = secretOf(pin);
    std::vector<unsigned char> expected = state.value;
    if (credential->_secretType == scframework::datamodel::kSecretChallengeResponse) {
        // For the administrator key the stored value is the key, and the expected secret is its
        // answer to the pending challenge. The challenge is then dropped whether or not the
        // response fits, so a response cannot be used twice.
        expected = s.challenge.empty() ? std::vector<unsigned char>() : adminResponse(state.value, s.challenge);
        s.challenge.clear();
    }
    // Without a pending challenge the expected value is empty, and the first test keeps an empty
    // response from matching it. Such an attempt costs a try like any wrong one.
    if (expected.empty() || given != expected) return wrongPin(state, triesLeft);
    state.tries = state.maxTries;
    state.verified = true;
    return 0;
}

DWORD ScriptedSmartcard::deauthenticate(const Credential* credential)
{
    auto it = scriptedState().pins.find(pinIdOf(credential));
    // Done before the scripted result is returned, so the verification is gone even when the test
    // lets this call report an error.
    if (it != scriptedState().pins.end()) it->second.verified = false;
    return scriptedState().deauthenticateResult;
}

// Has two ways in: with the current PIN, which is checked and costs a try when wrong, or without
// it, on the strength of a verification already made.
DWORD ScriptedSmartcard::changePin(const Credential* credential, const scframework::core::ProtectedBuffer* currentPin,
                                   const scframework::core::ProtectedBuffer* newPin, DWORD* triesLeft)
{
    auto it = scriptedState().pins.find(pinIdOf(credential));
    if (it == scriptedState().pins.end()) return SCARD_E_INVALID_PARAMETER;
    ScriptedCardState::Pin& state = it->second;
    if (currentPin) {
        if (state.tries == 0) return SCARD_W_CHV_BLOCKED;
        if (secretOf(currentPin) != state.value) return wrongPin(state, triesLeft);
    } else if (!state.verified && !scriptedState().pins[2].verified && !scriptedState().pins[3].verified) {
        // Writing without the old value needs a verified authority.
        return SCARD_W_SECURITY_VIOLATION;
    }
    state.value = secretOf(newPin);
    // A new value brings back the full number of tries, so a change without the old value also
    // frees a blocked PIN. The PIN then has to be verified again.
    state.tries = state.maxTries;
    state.verified = false;
    return 0;
}

DWORD ScriptedSmartcard::unblockPin(const Credential* credential, const scframework::core::ProtectedBuffer* newPin,
                                    DWORD*)
{
    auto it = scriptedState().pins.find(pinIdOf(credential));
    if (it == scriptedState().pins.end()) return SCARD_E_INVALID_PARAMETER;
    // Stricter than changePin without the old value: the PIN's own verification does not count,
    // only that of the administrator key or the officer PIN.
    if (!scriptedState().pins[2].verified && !scriptedState().pins[3].verified) return SCARD_W_SECURITY_VIOLATION;
    it->second.value = secretOf(newPin);
    it->second.tries = it->second.maxTries;
    it->second.verified = false;
    return 0;
}

DWORD ScriptedSmartcard::getChallenge(std::vector<unsigned char>& challenge)
{
    // Eight bytes are one triple DES block, which adminResponse can encrypt without padding.
    challenge.resize(8);
    RAND_bytes(challenge.data(), static_cast<int>(challenge.size()));
    // Kept for the next authenticate with the administrator key. A second request replaces it, and
    // a response to the first challenge is then wrong.
    scriptedState().challenge = challenge;
    return 0;
}

DWORD ScriptedSmartcard::computeChallengeResponse(const scframework::core::ProtectedBuffer& key,
                                                  const std::vector<unsigned char>& challenge,
                                                  std::vector<unsigned char>& response)
{
    // Uses the key the caller passes, not the stored one, so a wrong key gives a response that
    // authenticate turns down.
    response = adminResponse(secretOf(&key), challenge);
    return response.empty() ? SCARD_E_INVALID_PARAMETER : 0;
}

DWORD ScriptedSmartcard::getContainerInfo(const std::vector<unsigned char>& keyId, ByteBuffer& out)
{
    DWORD rc = 0;
    // Scripted keys and scripted errors go first. After that, a test with its own credentials gets
    // "no key container" and never sees a standard key by accident.
    if (scriptedContainerInfo(keyId, out, rc)) return rc;
    if (!credentials().empty()) return SCARD_E_NO_KEY_CONTAINER;
    const int c = containerOfKeyId(keyId);
    if (c < 0) return SCARD_E_NO_KEY_CONTAINER;
    out = ByteBuffer(publicKeyDer(c));
    return 0;
}

DWORD ScriptedSmartcard::getKeySizes(DWORD keySpec, PCARD_KEY_SIZES out)
{
    // Specifications 1 and 2 are RSA, 3 to 5 and 6 to 8 the three curve sizes for signature and
    // key agreement.
    if (keySpec < 1 || keySpec > 8) return SCARD_E_INVALID_PARAMETER;
    out->dwVersion = 1;
    if (keySpec <= 2) {
        out->dwMinimumBitlen = 1024;
        out->dwDefaultBitlen = 2048;
        out->dwMaximumBitlen = 4096;
        // The RSA lengths on offer are thus 1024, 2048, 3072 and 4096.
        out->dwIncrementalBitlen = 1024;
        return 0;
    }
    // 5 and 8 are what is left for 521. A curve has one length, so minimum, default and maximum
    // are the same.
    const DWORD bits = keySpec == 3 || keySpec == 6 ? 256 : keySpec == 4 || keySpec == 7 ? 384 : 521;
    out->dwMinimumBitlen = out->dwDefaultBitlen = out->dwMaximumBitlen = bits;
    out->dwIncrementalBitlen = 1;
    return 0;
}

DWORD ScriptedSmartcard::signData(const std::vector<unsigned char>& keyId, DWORD mechanism, bool computeSignature, bool,
                                  bool, bool, const ByteBuffer& data, ByteBuffer& out)
{
    ScriptedCardState& s = scriptedState();
    // What was asked for is recorded before anything can return, so a test can check the request
    // even when it scripts the result.
    s.lastMechanism = mechanism;
    s.lastSignInput = data.toVector();
    s.lastComputeSignature = computeSignature;
    if (s.signResult) return s.signResult;
    // A scripted answer, like a scripted error above, is given without a verified PIN and without
    // a known key.
    if (s.useSignAnswer) {
        out = ByteBuffer(s.signAnswer);
        return 0;
    }
    const int c = containerOfKeyId(keyId);
    EVP_PKEY* key = keyOf(c);
    if (!key || !s.pins[1].verified) return SCARD_W_SECURITY_VIOLATION;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    // Each step runs only while `ok` holds, so a failure anywhere still reaches the one place
    // where the context is freed.
    bool ok = EVP_PKEY_sign_init(ctx) == 1;
    if (c == 0) {
        const size_t width = static_cast<size_t>(EVP_PKEY_get_size(key));
        // The length decides for mechanism 1: 256 bytes under a 2048-bit key are taken as already
        // padded and signed raw, anything shorter gets PKCS#1 padding with no hash named. The PSS
        // mechanisms and the rest derive the hash from the length, so their data has to be a
        // digest.
        if (mechanism == 1)
            ok =
                ok && EVP_PKEY_CTX_set_rsa_padding(ctx, data.size() == width ? RSA_NO_PADDING : RSA_PKCS1_PADDING) == 1;
        else if (mechanism == 13 || mechanism == 14 || (mechanism >= 0x43 && mechanism <= 0x45))
            ok = ok && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING) == 1 &&
                 EVP_PKEY_CTX_set_signature_md(ctx, mdOfLength(data.size())) == 1 &&
                 EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, RSA_PSS_SALTLEN_DIGEST) == 1;
        else
            ok = ok && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                 EVP_PKEY_CTX_set_signature_md(ctx, mdOfLength(data.size())) == 1;
    }
    size_t n = 0;
    // The first call asks for the largest possible length. An ECDSA signature is DER and often
    // shorter, so the second call sets `n` again and the buffer is cut to it.
    ok = ok && EVP_PKEY_sign(ctx, nullptr, &n, data.data(), data.size()) == 1;
    std::vector<unsigned char> sig(n);
    ok = ok && EVP_PKEY_sign(ctx, sig.data(), &n, data.data(), data.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) return SCARD_E_INVALID_PARAMETER;
    sig.resize(n);
    out = ByteBuffer(sig);
    return 0;
}

DWORD ScriptedSmartcard::decryptData(const std::vector<unsigned char>& keyId, bool, const ByteBuffer& input,
                                     ByteBuffer& out, int paddingKind, int hashType)
{
    ScriptedCardState& s = scriptedState();
    s.lastPaddingKind = paddingKind;
    s.lastHashType = hashType;
    // A scripted answer skips both the key and the PIN check.
    if (s.useDecryptAnswer) {
        out = ByteBuffer(s.decryptAnswer);
        return 0;
    }
    EVP_PKEY* key = keyOf(containerOfKeyId(keyId));
    // Container 0 holds the RSA key; the two EC keys cannot decrypt.
    if (!key || containerOfKeyId(keyId) != 0 || !s.pins[1].verified) return SCARD_W_SECURITY_VIOLATION;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    bool ok = EVP_PKEY_decrypt_init(ctx) == 1;
    // Kind 0 leaves the padding in the result, 3 is OAEP with the chosen hash for both the label
    // and the mask, and other kinds are PKCS#1.
    if (paddingKind == 0)
        ok = ok && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) == 1;
    else if (paddingKind == 3)
        ok = ok && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) == 1 &&
             EVP_PKEY_CTX_set_rsa_oaep_md(ctx, mdOfHashType(hashType)) == 1 &&
             EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, mdOfHashType(hashType)) == 1;
    else
        ok = ok && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1;
    // The length asked for first is an upper limit, 256 bytes for the 2048-bit key. The real one,
    // for example 32 for a wrapped AES-256 key, is known after the second call, hence the resize.
    size_t n = 0;
    ok = ok && EVP_PKEY_decrypt(ctx, nullptr, &n, input.data(), input.size()) == 1;
    ByteBuffer plain(n);
    ok = ok && EVP_PKEY_decrypt(ctx, plain.data(), &n, input.data(), input.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) return SCARD_E_INVALID_PARAMETER;
    plain.resize(n);
    out = plain;
    return 0;
}

DWORD ScriptedSmartcard::constructDHAgreement(const std::vector<unsigned char>& keyId, bool,
                                              const ByteBuffer& peerPoint, ByteBuffer& secret)
{
    EVP_PKEY* key = keyOf(containerOfKeyId(keyId));
    // Key agreement belongs to container 2; the ECDSA key is refused though it lies on the same
    // curve.
    if (!key || containerOfKeyId(keyId) != 2 || !scriptedState().pins[1].verified) return SCARD_W_SECURITY_VIOLATION;
    // Describes the other side's public key by curve name and encoded point. The array points into
    // peerPoint and does not copy it, so it must be used while that buffer lives.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>("prime256v1"), 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<unsigned char*>(peerPoint.data()),
                                          peerPoint.size()),
        OSSL_PARAM_construct_end()};
    EVP_PKEY_CTX* from = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY* peer = nullptr;
    bool ok =
        from && EVP_PKEY_fromdata_init(from) == 1 && EVP_PKEY_fromdata(from, &peer, EVP_PKEY_PUBLIC_KEY, params) == 1;
    EVP_PKEY_CTX_free(from);
    // Stays null when the peer's point was not accepted. The chain below then stops at once, and
    // freeing a null context or key does nothing.
    EVP_PKEY_CTX* ctx = ok ? EVP_PKEY_CTX_new(key, nullptr) : nullptr;
    size_t n = 0;
    ok = ok && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer) == 1 &&
         EVP_PKEY_derive(ctx, nullptr, &n) == 1;
    ByteBuffer z(n);
    // The result is the bare shared x coordinate, 32 bytes on P-256, with no key derivation
    // applied.
    ok = ok && EVP_PKEY_derive(ctx, z.data(), &n) == 1;
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(peer);
    if (!ok) return SCARD_E_INVALID_PARAMETER;
    z.resize(n);
    secret = z;
    return 0;
}

}  // namespace tessel::minidriver::test
