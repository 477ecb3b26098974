// The user's credential store: generic credentials of the Windows Credential Manager (CredWriteA,
// CredReadA, CredDeleteA); on Linux the kernel key ring, or where that is missing an owner-only folder.
// Only the user who stored a credential can read it back.
#pragma once

#include <string>
#include <vector>

#include "platform/WinTypes.h"

namespace scframework::platform {

/// How long a credential lives. Secrets the library caches (PINs, card passwords, cache keys) are only
/// ever kept for the logon session; the machine form exists for what is not secret.
enum class CredentialPersistence {
    LogonSession,  // CRED_PERSIST_SESSION / the session key ring: gone when the user logs off
    LocalMachine,  // CRED_PERSIST_LOCAL_MACHINE / the user's persistent key ring
};

/// Stores `blob` under the generic target name, replacing an earlier value. False with `lastError`
/// (when given) on failure; an empty target or blob fails.
bool writeCredential(const std::string& target, const std::vector<unsigned char>& blob,
                     CredentialPersistence persistence, DWORD* lastError = nullptr);

/// Reads the value stored under the target; false (out empty) when there is none or it cannot be read.
bool readCredential(const std::string& target, std::vector<unsigned char>& blob, DWORD* lastError = nullptr);

/// Deletes the target; false when there was none (ERROR_NOT_FOUND) or it could not be deleted.
bool deleteCredential(const std::string& target, DWORD* lastError = nullptr);

}  // namespace scframework::platform
