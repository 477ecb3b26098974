// Owner-only security descriptors and the check of an existing object's owner and DACL.
#include "platform/win32/Win32Security.h"

#include <aclapi.h>
#include <sddl.h>

#include <string>

namespace scframework::platform::win32 {

namespace {

// Builds security attributes that limit new kernel objects to the current user and LocalSystem,
// and checks whether an existing object is limited in a similar way. Both paths start from the
// effective user's SID, read from the thread's token or else the process's. The constructor turns
// it into a descriptor through SDDL text, while the check compares the object's owner and each
// relevant DACL entry with it. Failures on either path end in null attributes or false.
bool tokenUserSid(HANDLE token, std::vector<BYTE>& sid)
{
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    if (size == 0) return false;
    std::vector<BYTE> buffer(size);
    if (!GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return false;
    const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
    if (!IsValidSid(user->User.Sid)) return false;
    const DWORD length = GetLengthSid(user->User.Sid);
    const auto* bytes = static_cast<const BYTE*>(user->User.Sid);
    sid.assign(bytes, bytes + length);
    return true;
}

bool isTrustedSid(PSID candidate, const std::vector<BYTE>& user)
{
    if (!candidate || !IsValidSid(candidate)) return false;
    if (!user.empty() && EqualSid(candidate, const_cast<BYTE*>(user.data()))) return true;
    return IsWellKnownSid(candidate, WinLocalSystemSid) || IsWellKnownSid(candidate, WinBuiltinAdministratorsSid);
}

}  // namespace

bool effectiveUserSid(std::vector<BYTE>& sid)
{
    HANDLE token = nullptr;
    // TRUE makes the access check use the process's own identity, so an impersonated user with
    // fewer rights does not prevent the token from being opened.
    if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token) &&
        !OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return false;
    const bool ok = tokenUserSid(token, sid);
    CloseHandle(token);
    return ok;
}

OwnerOnlySecurity::OwnerOnlySecurity()
{
    std::vector<BYTE> sid;
    if (!effectiveUserSid(sid)) return;
    LPWSTR text = nullptr;
    if (!ConvertSidToStringSidW(sid.data(), &text)) return;
    const std::wstring user(text);
    LocalFree(text);
    // Owner: the user. DACL, protected from inheritance: generic all to LocalSystem and the user.
    const std::wstring sddl = L"O:" + user + L"D:P(A;;GA;;;SY)(A;;GA;;;" + user + L")";
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &m_descriptor, nullptr)) {
        m_descriptor = nullptr;
        return;
    }
    m_attributes.nLength = sizeof(m_attributes);
    // The attributes point to the descriptor that the destructor frees, so this object must
    // outlive their use.
    m_attributes.lpSecurityDescriptor = m_descriptor;
    m_attributes.bInheritHandle = FALSE;
}

OwnerOnlySecurity::~OwnerOnlySecurity()
{
    if (m_descriptor) LocalFree(m_descriptor);
}

bool isPrivateObject(HANDLE object)
{
    std::vector<BYTE> user;
    if (!effectiveUserSid(user)) return false;
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // owner and dacl point into descriptor, which is why it is freed only after the loop.
    if (GetSecurityInfo(object, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                        nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS)
        return false;
    // No DACL at all admits everyone.
    bool ok = isTrustedSid(owner, user) && dacl != nullptr;
    // A DACL without entries grants nobody access and passes. The access mask is not looked at: a
    // read-only entry for Everyone fails the check just as full access would.
    for (DWORD i = 0; ok && i < dacl->AceCount; ++i) {
        void* entry = nullptr;
        if (!GetAce(dacl, i, &entry)) {
            ok = false;
            break;
        }
        const auto* header = static_cast<const ACE_HEADER*>(entry);
        if (header->AceFlags & INHERIT_ONLY_ACE) continue;  // applies to children only
        // A deny entry can only take access away, so whom it names does not matter.
        if (header->AceType == ACCESS_DENIED_ACE_TYPE) continue;
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
            ok = false;  // conditional, object or callback entries: not worth trusting
            break;
        }
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
        // The SID is stored inside the entry itself, beginning at SidStart.
        if (!isTrustedSid(reinterpret_cast<PSID>(&allowed->SidStart), user)) ok = false;
    }
    LocalFree(descriptor);
    return ok;
}

}  // namespace scframework::platform::win32
