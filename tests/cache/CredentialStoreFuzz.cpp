// Fuzz target: what the user's credential store hands back, for any process of the user can write there: a
// cached password bound to its card (first as the input's bytes, then as a real entry with the input laid over
// it), the session's cache key, and pairing data, each read by the code that takes it. The store, the key
// ring and the segments are the target's own (tests/fuzz/PrivateState.h).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "TestSession.h"
#include "platform/CredentialStore.h"
#include "scframework/cache/SharedMemoryCache.h"
#include "scframework/cache/ValueCipher.h"
#include "tests/fuzz/PrivateState.h"

using namespace scframework;
using Bytes = std::vector<unsigned char>;

namespace {

const std::string kReader = "Fuzz Reader 0";
const std::string kName = "CAN";
std::unique_ptr<cache::SharedMemoryCache> g_cache;

std::string target()
{
    return kReader + "_" + kName;
}

void cachedPassword(const Bytes& input)
{
    // The input as the whole stored value: the digest of the card's identity cannot be guessed, so none is taken.
    if (!input.empty() && input.size() <= 2560) {
        platform::writeCredential(target(), input, platform::CredentialPersistence::LogonSession);
        (void)g_cache->isCredentialSet(kReader, kName);
        Bytes value;
        if (g_cache->getCredential(kReader, kName, value) == cache::kCacheOk &&
            (value.size() + 32 != input.size() || !std::equal(value.begin(), value.end(), input.begin() + 32)))
            std::abort();
    }
    // A real entry with the input laid over it: the value is taken only while the binding is whole.
    g_cache->addCredential(kReader, kName, Bytes{'1', '2', '3', '4', '5', '6'}, false);
    Bytes stored;
    if (!platform::readCredential(target(), stored)) return;
    bool bindingChanged = false;
    for (size_t i = 0; i < input.size() && i < stored.size(); ++i) {
        if (i < 32 && input[i]) bindingChanged = true;
        stored[i] ^= input[i];
    }
    if (input.size() > stored.size()) stored.insert(stored.end(), input.begin() + stored.size(), input.end());
    if (stored.size() > 2560) stored.resize(2560);
    platform::writeCredential(target(), stored, platform::CredentialPersistence::LogonSession);
    const bool set = g_cache->isCredentialSet(kReader, kName);
    Bytes value;
    const uint32_t rc = g_cache->getCredential(kReader, kName, value);
    if ((rc == cache::kCacheOk || set) && bindingChanged) std::abort();
    if (rc == cache::kCacheOk &&
        (value.size() + 32 != stored.size() || !std::equal(value.begin(), value.end(), stored.begin() + 32)))
        std::abort();
}

void cacheKey(const Bytes& input)
{
    if (input.empty() || input.size() > 2560) return;
    platform::writeCredential(cache::ValueCipher::kKeyTarget, input, platform::CredentialPersistence::LogonSession);
    // A stored key of another length is no key: a fresh one replaces it.
    const auto cipher = cache::ValueCipher::forSession(cachetest::testSession());
    if (!cipher) return;
    Bytes key;
    if (platform::readCredential(cache::ValueCipher::kKeyTarget, key) && key.size() != cache::ValueCipher::kKeySize)
        std::abort();
    cache::ProtectedValue sealed;
    Bytes opened;
    if (!cipher->seal(Bytes{1, 2, 3}, "R", sealed) || !cipher->open(sealed, "R", opened) || opened != Bytes{1, 2, 3})
        std::abort();
}

void storeRoundTrip(const Bytes& input)
{
    const std::string name = "Fuzz_Pairing_" + std::to_string(input.size() % 7);
    const bool written = platform::writeCredential(name, input, platform::CredentialPersistence::LogonSession);
    Bytes back;
    const bool read = platform::readCredential(name, back);
    if (written != read || (read && back != input)) std::abort();
    if (written && !platform::deleteCredential(name)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    std::string why;
    if (!fuzzstate::enter(why)) {
        std::fprintf(stderr, "credential store fuzz: %s; the target runs nothing here\n", why.c_str());
        return 0;
    }
    g_cache = std::make_unique<cache::SharedMemoryCache>(
        std::list<std::string>{kReader}, cachetest::testSession(),
        std::make_shared<cache::ValueCipher>(Bytes(cache::ValueCipher::kKeySize, 7)));
    g_cache->addReader(kReader);
    g_cache->setCardIdentity(kReader, Bytes{'c', 'a', 'r', 'd'});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!g_cache) return 0;
    const Bytes input(data, data + size);
    cachedPassword(input);
    cacheKey(input);
    storeRoundTrip(input);
    return 0;
}
