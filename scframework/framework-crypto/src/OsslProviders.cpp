// Loads OpenSSL's "legacy" provider beside "default", once per process.
#include "scframework/framework-crypto/src/OsslProviders.h"

#include <openssl/provider.h>

#include <mutex>

namespace scframework::crypto::detail {

namespace {
// Kept for the life of the process; OpenSSL's own exit handler releases them.
OSSL_PROVIDER* g_defaultProvider = nullptr;
OSSL_PROVIDER* g_legacyProvider = nullptr;
}  // namespace

void ensureLegacyProvider()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // Loading any provider explicitly stops the implicit load of "default", so both are loaded.
        g_defaultProvider = OSSL_PROVIDER_load(nullptr, "default");
        g_legacyProvider = OSSL_PROVIDER_load(nullptr, "legacy");
    });
}

}  // namespace scframework::crypto::detail
