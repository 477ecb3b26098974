// The helper channel on Windows: the message-mode named pipe "\\.\pipe\tesselui". Before the request goes
// out, the client asks which process serves the pipe and accepts only the helper's own image; the answer
// is read from the same pipe handle.
#include "platform/UiHelperChannel.h"

#include <windows.h>

#include <cwctype>
#include <string>

#include "platform/Process.h"

namespace scframework::platform {

namespace {

// Carries one request and one reply between a client and the helper process over a named pipe,
// with a window message as a second route that brings no reply data back. The client opens the
// pipe, compares the serving process's image path with the expected one, and only then writes and
// reads through a shared overlapped wait. The server runs in a cycle: listen stores the name,
// accept creates a pipe instance and blocks for a client and its request, reply answers and drops
// that client. In the server's state -1 means none, and the listener field is a flag, not a
// handle.
std::wstring widen(const std::string& text)
{
    if (text.empty()) return {};
    // The first call only measures, the second converts: the UTF-8 bytes C3 A9 give n = 1. The
    // length is passed explicitly, so no terminator is counted.
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

std::string narrowUtf8(const std::wstring& text)
{
    if (text.empty()) return {};
    const int n =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
    if (n > 0)
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

// Compares path text without regard to case or slash direction, so "C:/App/X.exe" equals
// "c:\app\x.exe". An empty path matches nothing, not even another empty one; a process whose image
// cannot be read is therefore refused.
bool sameImage(std::wstring a, std::wstring b)
{
    if (a.empty() || a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        wchar_t x = static_cast<wchar_t>(std::towlower(a[i])), y = static_cast<wchar_t>(std::towlower(b[i]));
        if (x == L'/') x = L'\\';
        if (y == L'/') y = L'\\';
        if (x != y) return false;
    }
    return true;
}

std::wstring imageOf(DWORD pid)
{
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process) return {};
    std::wstring path(32768, L'\0');
    // Goes in as the buffer's capacity and comes back as the path's length without the terminator,
    // which the resize below relies on.
    DWORD size = static_cast<DWORD>(path.size());
    const BOOL ok = QueryFullProcessImageNameW(process, 0, path.data(), &size);
    CloseHandle(process);
    if (!ok) return {};
    path.resize(size);
    return path;
}

/// One overlapped read or write that must finish within the time-out; the operation is cancelled otherwise.
bool finish(HANDLE pipe, OVERLAPPED& overlapped, BOOL started, DWORD& transferred, DWORD timeoutMs, bool& moreData)
{
    moreData = false;
    if (!started) {
        const DWORD error = GetLastError();
        // The message is longer than the buffer, but the buffer is filled: this counts as a
        // partial success, not a failure.
        if (error == ERROR_MORE_DATA) {
            moreData = true;
        } else if (error != ERROR_IO_PENDING) {
            return false;
        }
    }
    if (WaitForSingleObject(overlapped.hEvent, timeoutMs) != WAIT_OBJECT_0) {
        // Cancelling only requests the end of the operation. The blocking GetOverlappedResult must
        // follow, because the system may still write to the caller's OVERLAPPED and buffer until
        // the operation has really ended.
        CancelIo(pipe);
        GetOverlappedResult(pipe, &overlapped, &transferred, TRUE);
        return false;
    }
    if (!GetOverlappedResult(pipe, &overlapped, &transferred, FALSE)) {
        // An operation that was pending reports an overlong message here rather than at its start,
        // so the same case is handled twice.
        if (GetLastError() != ERROR_MORE_DATA) return false;
        moreData = true;
    }
    return true;
}

}  // namespace

UiHelperEndpoint defaultUiHelperEndpoint()
{
    UiHelperEndpoint endpoint;
    endpoint.channel = "\\\\.\\pipe\\tesselui";
    const std::wstring folder = parentFolder(modulePath(ownModule()));
    // When the module's folder is unknown the expected image stays empty, and callUiHelper then
    // answers UntrustedServer instead of skipping the comparison.
    if (!folder.empty()) endpoint.expectedImage = narrowUtf8(folder + L"\\TesselUiHelper.exe");
    return endpoint;
}

// The time-out applies separately to the wait for a busy pipe, the write and the read: with 2000
// ms the three waits can add up to about 6 seconds.
UiHelperResult callUiHelper(const UiHelperEndpoint& endpoint, const uint8_t* request, size_t requestLength,
                            uint8_t* reply, size_t replyCapacity, size_t& replyLength, DWORD timeoutMs)
{
    replyLength = 0;
    const std::wstring name = widen(endpoint.channel);
    // SECURITY_IDENTIFICATION lets the server learn who the client is but not act in its name;
    // this matters because the connection is made before the server's image is checked.
    HANDLE pipe = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) {
        if (GetLastError() != ERROR_PIPE_BUSY || !WaitNamedPipeW(name.c_str(), timeoutMs))
            return UiHelperResult::NoServer;
        // WaitNamedPipeW reserves nothing: another client can take the free instance first, and
        // this second attempt then ends in NoServer.
        pipe = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
        if (pipe == INVALID_HANDLE_VALUE) return UiHelperResult::NoServer;
    }
    // Whoever created the pipe first owns the name: only the helper's own image may be asked.
    ULONG serverPid = 0;
    if (endpoint.expectedImage.empty() || !GetNamedPipeServerProcessId(pipe, &serverPid) ||
        !sameImage(imageOf(serverPid), widen(endpoint.expectedImage))) {
        CloseHandle(pipe);
        return UiHelperResult::UntrustedServer;
    }
    // A client handle starts in byte mode. Message mode makes a read stop at the message's end and
    // report ERROR_MORE_DATA when the buffer is too small.
    DWORD mode = PIPE_READMODE_MESSAGE;
    SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr);
    OVERLAPPED overlapped{};
    overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    UiHelperResult result = UiHelperResult::Failed;
    DWORD transferred = 0;
    bool moreData = false;
    if (overlapped.hEvent) {
        BOOL started = WriteFile(pipe, request, static_cast<DWORD>(requestLength), nullptr, &overlapped);
        if (finish(pipe, overlapped, started, transferred, timeoutMs, moreData) && transferred == requestLength) {
            // The event is manual-reset and still signalled from the write; the read reuses it.
            ResetEvent(overlapped.hEvent);
            started = ReadFile(pipe, reply, static_cast<DWORD>(replyCapacity), nullptr, &overlapped);
            if (finish(pipe, overlapped, started, transferred, timeoutMs, moreData)) {
                // With MoreData this is the number of bytes that fitted, and the rest of the
                // message is lost when the pipe is closed.
                replyLength = transferred;
                result = moreData ? UiHelperResult::MoreData : UiHelperResult::Answered;
            }
        }
        CloseHandle(overlapped.hEvent);
    }
    CloseHandle(pipe);
    return result;
}

bool findUiHelperWindow()
{
    return FindWindowW(nullptr, L"Tessel Services") != nullptr;
}

bool sendUiHelperWindowRequest(const uint8_t* request, size_t length)
{
    HWND window = FindWindowW(nullptr, L"Tessel Services");
    if (!window) return false;
    COPYDATASTRUCT data{};
    data.dwData = 5001;
    data.cbData = static_cast<DWORD>(length);
    data.lpData = const_cast<uint8_t*>(request);
    // WM_COPYDATA has to be sent, not posted, since the data is only valid during the call. This
    // blocks until the window has handled it, and the window's answer is not passed on: true means
    // only that a window was found.
    SendMessageW(window, WM_COPYDATA, reinterpret_cast<WPARAM>(GetForegroundWindow()), reinterpret_cast<LPARAM>(&data));
    return true;
}

UiHelperServer::~UiHelperServer()
{
    close();
}

bool UiHelperServer::listen(const std::string& channel)
{
    // Ends any earlier session. No pipe exists yet after listen; accept creates it, so a name that
    // is already taken shows up only there.
    close();
    m_path = channel;
    return true;
}

bool UiHelperServer::accept(uint8_t* request, size_t capacity, size_t& length)
{
    length = 0;
    // Drops a client that was accepted but never answered, so at most one is held at a time.
    if (m_client != -1) {
        CloseHandle(reinterpret_cast<HANDLE>(m_client));
        m_client = -1;
    }
    // The first instance is created with FILE_FLAG_FIRST_PIPE_INSTANCE so that a pipe somebody else made
    // first is never joined; remote clients are refused.
    const std::wstring name = widen(m_path);
    const DWORD first = m_listener == -1 ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0;
    HANDLE pipe = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | first,
                                   PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                   PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) return false;
    m_listener = 1;
    // A client may connect between the creation of the pipe and this call. ERROR_PIPE_CONNECTED
    // reports that and counts as success.
    if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) {
        CloseHandle(pipe);
        return false;
    }
    // Stored before the read, so that after a failed read the next accept or close still releases
    // the handle.
    m_client = reinterpret_cast<intptr_t>(pipe);
    DWORD n = 0;
    // A request longer than the capacity is still accepted, cut off: length then equals the bytes
    // that fitted.
    if (!ReadFile(pipe, request, static_cast<DWORD>(capacity), &n, nullptr) && GetLastError() != ERROR_MORE_DATA)
        return false;
    length = n;
    return true;
}

bool UiHelperServer::reply(const uint8_t* data, size_t length)
{
    if (m_client == -1) return false;
    HANDLE pipe = reinterpret_cast<HANDLE>(m_client);
    DWORD n = 0;
    const bool ok = WriteFile(pipe, data, static_cast<DWORD>(length), &n, nullptr) && n == length;
    // Waits until the client has read the reply; disconnecting first would discard unread bytes.
    FlushFileBuffers(pipe);
    DisconnectNamedPipe(pipe);
    CloseHandle(pipe);
    m_client = -1;
    return ok;
}

void UiHelperServer::close()
{
    if (m_client != -1) CloseHandle(reinterpret_cast<HANDLE>(m_client));
    m_client = -1;
    // Makes the next accept ask for the first instance of the name again.
    m_listener = -1;
}

}  // namespace scframework::platform
