// Owner-only security for the named kernel objects of the platform layer (mutexes, file mappings):
// objects we create admit only the effective user and LocalSystem, and an object someone else made is
// used only when nobody else could reach it either.
#pragma once

#include <windows.h>

#include <vector>

namespace scframework::platform::win32 {

/// The SID of the effective user: the thread's impersonation token, else the process token.
bool effectiveUserSid(std::vector<BYTE>& sid);

/// A security descriptor with the effective user as owner and a protected DACL granting full access to
/// that user and LocalSystem only. attributes() is null when it could not be built.
class OwnerOnlySecurity
{
public:
    OwnerOnlySecurity();
    ~OwnerOnlySecurity();
    OwnerOnlySecurity(const OwnerOnlySecurity&) = delete;
    OwnerOnlySecurity& operator=(const OwnerOnlySecurity&) = delete;

    SECURITY_ATTRIBUTES* attributes() { return m_descriptor ? &m_attributes : nullptr; }

private:
    PSECURITY_DESCRIPTOR m_descriptor = nullptr;
    SECURITY_ATTRIBUTES m_attributes{};
};

/// True when the object's owner is the effective user, LocalSystem or the Administrators group and its
/// DACL grants access to none but them. The handle needs READ_CONTROL.
bool isPrivateObject(HANDLE object);

}  // namespace scframework::platform::win32
