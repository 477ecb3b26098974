// Session events on Windows: a message-only window on its own thread, registered for the session-change
// notifications of its session (wtsapi32, loaded when needed) and receiving the suspend broadcast.
#include "platform/SessionEvents.h"

#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace scframework::platform {

namespace {

// Turns Windows session and power messages into SessionEvent callbacks. start() builds a
// WindowSource, whose thread creates the window, registers it for both kinds of notice and then
// pumps messages; the constructor waits until that setup has succeeded or failed. Messages go
// through windowProc to deliver(), so the callback runs on the window's thread, not on the
// caller's. Destruction posts WM_CLOSE, which unregisters the window and ends the loop, and then
// joins the thread.
constexpr UINT kSessionChange = 0x02B1;  // WM_WTSSESSION_CHANGE
constexpr WPARAM kConsoleDisconnect = 2, kRemoteDisconnect = 4, kSessionLogon = 5, kSessionLogoff = 6, kSessionLock = 7,
                 kSessionUnlock = 8;
constexpr DWORD kNotifyForThisSession = 0;
constexpr WPARAM kApmSuspend = 4;             // PBT_APMSUSPEND
constexpr WPARAM kApmResumeAutomatic = 0x12;  // PBT_APMRESUMEAUTOMATIC: sent on every resume
constexpr wchar_t kClassName[] = L"Tessel Minidriver Event Window Class";

using RegisterFn = BOOL(WINAPI*)(HWND, DWORD);
using UnregisterFn = BOOL(WINAPI*)(HWND);
using RegisterPowerFn = HANDLE(WINAPI*)(HANDLE, DWORD);
using UnregisterPowerFn = BOOL(WINAPI*)(HANDLE);
constexpr DWORD kDeviceNotifyWindowHandle = 0;

// The window belongs to the thread that created it: only that thread can destroy it or fetch its
// messages, so creation, dispatch and teardown all happen in run(), and other threads just post to
// it. The source must not be destroyed from inside its own callback, since the thread would then
// be joining itself.
class WindowSource final : public SessionEventSource
{
public:
    explicit WindowSource(Callback callback) : m_callback(std::move(callback))
    {
        // Started in the constructor's body, when all members are initialized, because run() uses
        // the mutex, the condition and the handles at once.
        m_thread = std::thread([this] { run(); });
        std::unique_lock<std::mutex> lock(m_mutex);
        // The predicate covers a notification sent before the wait begins as well as spurious
        // wakeups. Afterwards running() gives a final answer about the creation.
        m_ready.wait(lock, [this] { return m_started; });
    }

    ~WindowSource() override
    {
        // DestroyWindow would fail from this thread, so the window is asked to close itself. If it
        // was never created, run() has already returned and the join ends at once.
        if (HWND window = m_window.load()) PostMessageW(window, WM_CLOSE, 0, 0);
        if (m_thread.joinable()) m_thread.join();
    }

    HANDLE window() const override { return m_window.load(); }
    bool running() const { return m_window.load() != nullptr; }

private:
    static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
    {
        // Stores the object pointer that CreateWindowExW was given as its last argument, so that
        // later messages can find their source.
        if (message == WM_NCCREATE) {
            const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
            SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
            return DefWindowProcW(window, message, wParam, lParam);
        }
        auto* self = reinterpret_cast<WindowSource*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        // Messages can arrive before WM_NCCREATE, when no pointer is stored yet.
        if (!self) return DefWindowProcW(window, message, wParam, lParam);
        switch (message) {
            case kSessionChange:
                // Codes not listed here deliver nothing: 7 gives SessionLock, while 1 matches no
                // line and just goes on to the default handling.
                if (wParam == kConsoleDisconnect) self->deliver(SessionEvent::ConsoleDisconnect);
                if (wParam == kRemoteDisconnect) self->deliver(SessionEvent::RemoteDisconnect);
                if (wParam == kSessionLock) self->deliver(SessionEvent::SessionLock);
                if (wParam == kSessionUnlock) self->deliver(SessionEvent::SessionUnlock);
                if (wParam == kSessionLogon) self->deliver(SessionEvent::SessionLogon);
                if (wParam == kSessionLogoff) self->deliver(SessionEvent::SessionLogoff);
                break;
            case WM_POWERBROADCAST:
                if (wParam == kApmSuspend) self->deliver(SessionEvent::Suspend);
                if (wParam == kApmResumeAutomatic) self->deliver(SessionEvent::Resume);
                return TRUE;
            case WM_CLOSE:
                DestroyWindow(window);
                return 0;
            case WM_DESTROY:
                // The registrations are withdrawn while the window handle is still valid. m_power
                // is null where the system lacks the function or refused the request.
                if (self->m_unregister) self->m_unregister(window);
                if (self->m_power && self->m_unregisterPower) self->m_unregisterPower(self->m_power);
                // Makes GetMessageW return 0, which ends the loop in run().
                PostQuitMessage(0);
                break;
            default:
                break;
        }
        return DefWindowProcW(window, message, wParam, lParam);
    }

    // Runs on the window's thread, so a slow callback holds up later events and also the
    // destructor's join. The first call may come before start() has returned to its caller.
    void deliver(SessionEvent event)
    {
        try {
            if (m_callback) m_callback(event);
        } catch (...) {
            // An exception must not leave the window procedure of this thread.
        }
    }

    void run()
    {
        HINSTANCE instance = GetModuleHandleW(nullptr);
        WNDCLASSW windowClass{};
        windowClass.lpfnWndProc = windowProc;
        windowClass.hInstance = instance;
        windowClass.lpszClassName = kClassName;
        RegisterClassW(&windowClass);  // a class left registered by an earlier source is used as it is
        HWND window = CreateWindowExW(0, kClassName, L"Tessel Minidriver Event Window", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                      nullptr, instance, this);
        if (window) {
            // Without the library or its functions the source still runs, but gets no session
            // changes.
            if (HMODULE wts = LoadLibraryW(L"wtsapi32.dll")) {
                m_wts = wts;
                auto registerFn = reinterpret_cast<RegisterFn>(
                    reinterpret_cast<void*>(GetProcAddress(wts, "WTSRegisterSessionNotification")));
                m_unregister = reinterpret_cast<UnregisterFn>(
                    reinterpret_cast<void*>(GetProcAddress(wts, "WTSUnRegisterSessionNotification")));
                if (registerFn) registerFn(window, kNotifyForThisSession);
            }
            // A message-only window gets no broadcasts: the suspend notice is asked for by handle
            // (Windows 8 and later; looked up, as older systems lack it).
            if (HMODULE user32 = GetModuleHandleW(L"user32.dll")) {
                auto registerPower = reinterpret_cast<RegisterPowerFn>(
                    reinterpret_cast<void*>(GetProcAddress(user32, "RegisterSuspendResumeNotification")));
                m_unregisterPower = reinterpret_cast<UnregisterPowerFn>(
                    reinterpret_cast<void*>(GetProcAddress(user32, "UnregisterSuspendResumeNotification")));
                if (registerPower) m_power = registerPower(window, kDeviceNotifyWindowHandle);
            }
            // Published before m_started is set, so the constructor cannot wake up and find a null
            // handle for a window that was created.
            m_window.store(window);
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_started = true;
        }
        m_ready.notify_all();
        if (!window) return;
        MSG message;
        // Stops at 0 for WM_QUIT and also at -1 for an error.
        while (GetMessageW(&message, nullptr, 0, 0) > 0) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        m_window.store(nullptr);
        // Comes after the loop because WM_DESTROY calls m_unregister, which points into this
        // library.
        if (m_wts) FreeLibrary(m_wts);
    }

    Callback m_callback;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_ready;
    // Guarded by m_mutex; set after a failed creation too, or the constructor would wait forever.
    bool m_started = false;
    // Atomic because other threads read it while run() sets and clears it. The handles and
    // function pointers below are used by the window's thread alone and need no lock.
    std::atomic<HWND> m_window{nullptr};
    HMODULE m_wts = nullptr;
    UnregisterFn m_unregister = nullptr;
    HANDLE m_power = nullptr;
    UnregisterPowerFn m_unregisterPower = nullptr;
};

}  // namespace

// A factory, when set, takes precedence over the real window. Otherwise null means the window
// could not be created; note, if given, receives the outcome in each case.
std::unique_ptr<SessionEventSource> SessionEventSource::start(Callback callback, std::string* note)
{
    if (detail::sessionEventFactory()) {
        if (note) *note = "session events: the source put in place by the test";
        return detail::sessionEventFactory()(std::move(callback));
    }
    auto source = std::make_unique<WindowSource>(std::move(callback));
    if (!source->running()) {
        if (note) *note = "session events: the event window could not be created";
        return nullptr;
    }
    if (note) *note = "session events: the event window of this session";
    return source;
}

}  // namespace scframework::platform
