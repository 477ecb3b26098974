// The credential store on Windows: generic credentials of the Credential Manager.
#include "platform/CredentialStore.h"

#include <wincred.h>
#include <windows.h>

#include <cstring>

namespace scframework::platform {

namespace {

// Stores, reads and deletes byte blobs as generic credentials, each found by its target name. The
// three functions share no state beyond this size limit, which writing and reading both enforce.
// When one returns false it puts a Win32 error code in lastError if the caller passed one; on
// success lastError is left untouched.
constexpr std::size_t kMaxBlob = CRED_MAX_CREDENTIAL_BLOB_SIZE;

}  // namespace

bool writeCredential(const std::string& target, const std::vector<unsigned char>& blob,
                     CredentialPersistence persistence, DWORD* lastError)
{
    if (target.empty() || target.size() >= CRED_MAX_GENERIC_TARGET_NAME_LENGTH || blob.empty() ||
        blob.size() > kMaxBlob) {
        if (lastError) *lastError = ERROR_INVALID_PARAMETER;
        return false;
    }
    // TargetName is a non-const pointer, so it gets a local copy, which has to outlive the
    // CredWriteA call.
    std::string name = target;
    CREDENTIALA credential{};
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = name.data();
    credential.CredentialBlobSize = static_cast<DWORD>(blob.size());
    credential.CredentialBlob = const_cast<LPBYTE>(blob.data());
    credential.Persist =
        persistence == CredentialPersistence::LogonSession ? CRED_PERSIST_SESSION : CRED_PERSIST_LOCAL_MACHINE;
    // An existing generic credential with the same target name is overwritten.
    if (!CredWriteA(&credential, 0)) {
        if (lastError) *lastError = GetLastError();
        return false;
    }
    return true;
}

bool readCredential(const std::string& target, std::vector<unsigned char>& blob, DWORD* lastError)
{
    blob.clear();
    PCREDENTIALA credential = nullptr;
    // An empty target never reaches the API, so its error code is set by hand instead of taken
    // from GetLastError.
    if (target.empty() || !CredReadA(target.c_str(), CRED_TYPE_GENERIC, 0, &credential)) {
        if (lastError) *lastError = target.empty() ? ERROR_INVALID_PARAMETER : GetLastError();
        return false;
    }
    // A credential without a blob counts as not found, in line with writeCredential, which refuses
    // empty blobs.
    const bool ok =
        credential->CredentialBlob && credential->CredentialBlobSize > 0 && credential->CredentialBlobSize <= kMaxBlob;
    if (ok) {
        blob.assign(credential->CredentialBlob, credential->CredentialBlob + credential->CredentialBlobSize);
        // Wipes the secret from the API's buffer before it is freed; the copy in blob is the
        // caller's to wipe.
        SecureZeroMemory(credential->CredentialBlob, credential->CredentialBlobSize);
    }
    CredFree(credential);
    if (!ok && lastError) *lastError = ERROR_NOT_FOUND;
    return ok;
}

bool deleteCredential(const std::string& target, DWORD* lastError)
{
    if (target.empty() || !CredDeleteA(target.c_str(), CRED_TYPE_GENERIC, 0)) {
        if (lastError) *lastError = target.empty() ? ERROR_INVALID_PARAMETER : GetLastError();
        return false;
    }
    return true;
}

}  // namespace scframework::platform
