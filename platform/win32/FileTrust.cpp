// Settings files on Windows: who can change them (owners and access-control lists), and reading them whole.
#include "platform/FileTrust.h"

#include <aclapi.h>
#include <sddl.h>
#include <windows.h>

#include <memory>
#include <vector>

#include "platform/Text.h"

namespace scframework::platform {

namespace {

// Decides whether a settings file can be changed only by accepted accounts, and reads such a file
// whole within a size limit. The check takes the process user's SID once, then tests the owner and
// access list of the file and of the folders above it, stopping at the first failure. Reading is a
// separate call that does not run the check, so a caller wanting both makes both calls. Either
// way, a refusal leaves its reason in why.
struct LocalFreeDeleter
{
    void operator()(void* p) const { LocalFree(p); }
};

bool isWellKnown(PSID sid, WELL_KNOWN_SID_TYPE type)
{
    return IsWellKnownSid(sid, type) != FALSE;
}

// Administrators, SYSTEM and TrustedInstaller may change anything; so may the process's own user.
bool isTrustedSid(PSID sid, PSID processUser)
{
    if (isWellKnown(sid, WinLocalSystemSid) || isWellKnown(sid, WinBuiltinAdministratorsSid)) return true;
    // processUser is null when the process token could not be read; then just the fixed system
    // accounts are accepted.
    if (processUser && EqualSid(sid, processUser)) return true;
    PSID trustedInstaller = nullptr;
    // The converted SID is allocated by the API and has to be released with LocalFree.
    if (ConvertStringSidToSidW(L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", &trustedInstaller)) {
        bool same = EqualSid(sid, trustedInstaller) != FALSE;
        LocalFree(trustedInstaller);
        if (same) return true;
    }
    return false;
}

// Returns the raw TOKEN_USER buffer, not a bare SID: the Sid pointer inside points into this same
// buffer, so the caller must keep the vector alive while using it. Empty on failure.
std::vector<BYTE> processUserSid()
{
    std::vector<BYTE> buffer;
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return buffer;
    DWORD size = 0;
    // This first call is expected to fail; it just reports the needed size.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    if (size) {
        buffer.resize(size);
        if (!GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) buffer.clear();
    }
    CloseHandle(token);
    return buffer;
}

// Rights that let an account replace or rewrite what the object holds.
constexpr DWORD kFileWriteRights =
    FILE_WRITE_DATA | FILE_APPEND_DATA | WRITE_DAC | WRITE_OWNER | DELETE | GENERIC_WRITE | GENERIC_ALL;
// FILE_DELETE_CHILD lets its holder remove a file from the folder even when the file's own list
// does not grant DELETE.
constexpr DWORD kFolderReplaceRights = FILE_DELETE_CHILD | WRITE_DAC | WRITE_OWNER | GENERIC_ALL;

bool objectIsProtected(const std::wstring& path, bool isFolder, PSID processUser, std::string& why)
{
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    DWORD rc =
        GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                              &owner, nullptr, &dacl, nullptr, &sd);
    // owner and dacl point into this descriptor, so it must stay allocated until the function
    // returns.
    std::unique_ptr<void, LocalFreeDeleter> holder(sd);
    std::string narrow;
    wideToUtf8(path, narrow);
    if (rc != ERROR_SUCCESS) {
        why = "cannot read the permissions of " + narrow;
        return false;
    }
    // An owner can rewrite the access list whatever it says, so the owner is tested before the
    // entries.
    if (!owner || !isTrustedSid(owner, processUser)) {
        why = narrow + " is owned by another user";
        return false;
    }
    // A null list grants everyone full access, unlike an empty one, which grants nothing.
    if (!dacl) {
        why = narrow + " has no access-control list";
        return false;
    }
    const DWORD dangerous = isFolder ? kFolderReplaceRights : kFileWriteRights;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(dacl, i, &ace)) continue;
        auto* header = static_cast<ACE_HEADER*>(ace);
        // Inherit-only entries apply to children, not to this object. Deny entries are not
        // weighed, so an allow entry counts even if a deny would cancel it.
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE)) continue;
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        PSID sid = reinterpret_cast<PSID>(&allowed->SidStart);
        // One matching bit is enough: a foreign account with read plus DELETE on a file fails the
        // check.
        if ((allowed->Mask & dangerous) && !isTrustedSid(sid, processUser)) {
            why = narrow + " can be changed by other users";
            return false;
        }
    }
    return true;
}

}  // namespace

bool isFileProtected(const std::string& path, std::string& why)
{
    std::wstring wide;
    if (!utf8ToWide(path, wide) || wide.empty()) {
        why = "invalid path";
        return false;
    }
    std::vector<BYTE> user = processUserSid();
    // Points into user, which therefore has to outlive the checks below.
    PSID processUser = user.empty() ? nullptr : reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
    if (!objectIsProtected(wide, false, processUser, why)) return false;
    // Walks up the parent folders. For C:\cfg\app\s.ini the separators at 10 and 6 give C:\cfg\app
    // and C:\cfg; the one at 2, after the drive, ends the loop.
    for (size_t pos = wide.find_last_of(L"\\/"); pos != std::wstring::npos && pos > 2;
         pos = wide.find_last_of(L"\\/", pos - 1)) {
        if (!objectIsProtected(wide.substr(0, pos), true, processUser, why)) return false;
    }
    return true;
}

RegularFileRead readRegularFile(const std::string& path, std::size_t maxSize, std::string& content, std::string& why)
{
    content.clear();
    std::wstring wide;
    if (!utf8ToWide(path, wide) || wide.empty()) {
        why = "invalid path";
        return RegularFileRead::Refused;
    }
    // A folder does not open without backup semantics; a pipe, console or device opens, and is told by its type.
    HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        // Saved at once, because GetFileAttributesW below can overwrite the last error.
        const DWORD error = GetLastError();
        // Absence is told apart from every other failure, so the caller can treat a missing file
        // differently from a refused one.
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
            why = path + ": error " + std::to_string(error);
            return RegularFileRead::Missing;
        }
        // The attributes only choose the clearer message; the result is Refused either way.
        const DWORD attributes = GetFileAttributesW(wide.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
            why = path + " is not a regular file";
        else
            why = path + ": error " + std::to_string(error);
        return RegularFileRead::Refused;
    }
    RegularFileRead result = RegularFileRead::Read;
    BY_HANDLE_FILE_INFORMATION info{};
    LARGE_INTEGER size{};
    if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        why = path + " is not a regular file";
        result = RegularFileRead::Refused;
    } else if (!GetFileSizeEx(file, &size) || size.QuadPart < 0 ||
               static_cast<unsigned long long>(size.QuadPart) > maxSize) {
        why = path + " is larger than " + std::to_string(maxSize) + " bytes";
        result = RegularFileRead::Refused;
    }
    // The file may grow after the size was read: at most one byte beyond the limit is read, which tells it.
    char buffer[65536];
    while (result == RegularFileRead::Read) {
        // With maxSize 100000 the first read asks for 65536 bytes and, if that is filled, the next
        // for 34465, the last of which would be the byte over the limit.
        const std::size_t room = maxSize + 1 - content.size();
        DWORD n = 0;
        if (!ReadFile(file, buffer, static_cast<DWORD>(room < sizeof buffer ? room : sizeof buffer), &n, nullptr)) {
            why = path + ": error " + std::to_string(GetLastError());
            result = RegularFileRead::Refused;
        } else if (n == 0) {
            break;
        } else {
            content.append(buffer, n);
            if (content.size() > maxSize) {
                why = path + " is larger than " + std::to_string(maxSize) + " bytes";
                result = RegularFileRead::Refused;
            }
        }
    }
    CloseHandle(file);
    // Content is handed out only with Read; a partly read file is dropped.
    if (result != RegularFileRead::Read) content.clear();
    return result;
}

}  // namespace scframework::platform
