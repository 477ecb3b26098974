// Event log on Windows: an event source of the Application log (RegisterEventSourceW); warnings carry
// the SID of the calling thread's user (its impersonation token, else the process token).
#include "platform/EventLogSink.h"

#include <windows.h>

#include <vector>

namespace scframework::platform {

namespace {

// The user to record: the thread's token (opened as the process, so that an impersonated client
// without query rights on it does not matter), else the process token. Empty when neither answers.
std::vector<BYTE> callerSid()
{
    HANDLE token = nullptr;
    if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) {
        if (GetLastError() != ERROR_NO_TOKEN || !OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    }
    std::vector<BYTE> sid;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    if (size != 0) {
        std::vector<BYTE> buffer(size);
        if (GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
            const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
            if (IsValidSid(user->User.Sid)) {
                const auto* bytes = static_cast<const BYTE*>(user->User.Sid);
                sid.assign(bytes, bytes + GetLengthSid(user->User.Sid));
            }
        }
    }
    CloseHandle(token);
    return sid;
}

class Win32EventLogSink final : public EventLogSink
{
public:
    explicit Win32EventLogSink(HANDLE source) : m_source(source) {}
    ~Win32EventLogSink() override { DeregisterEventSource(m_source); }

    bool reportWarning(const std::wstring& message) override
    {
        std::vector<BYTE> sid = callerSid();
        LPCWSTR strings[] = {message.c_str()};
        return ReportEventW(m_source, EVENTLOG_WARNING_TYPE, 0, 0, sid.empty() ? nullptr : sid.data(), 1, 0, strings,
                            nullptr) != FALSE;
    }

private:
    HANDLE m_source;
};

}  // namespace

std::unique_ptr<EventLogSink> EventLogSink::open(const std::wstring& sourceName)
{
    if (sourceName.empty() || sourceName.find(L'\0') != std::wstring::npos) return nullptr;
    HANDLE source = RegisterEventSourceW(nullptr, sourceName.c_str());
    if (!source) return nullptr;
    return std::unique_ptr<EventLogSink>(new Win32EventLogSink(source));
}

}  // namespace scframework::platform
