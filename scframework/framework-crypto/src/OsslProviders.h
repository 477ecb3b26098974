// Loads OpenSSL's "legacy" provider beside "default", once per process, for single DES, MD4, RC2 and RC4.
#pragma once

namespace scframework::crypto::detail {

/// Idempotent and thread-safe; a missing legacy module only makes the legacy algorithms fail later.
void ensureLegacyProvider();

}  // namespace scframework::crypto::detail
