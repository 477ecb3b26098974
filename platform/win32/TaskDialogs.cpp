// The prompts' dialogs on Windows: the task dialog of the common controls (version 6) with its progress bar,
// timer and Cancel button, and message boxes. A dialog is closed only through its own window handle: the task
// dialog by a Cancel click posted to it, a message box by WM_CLOSE posted to the box that a thread-local CBT
// hook saw this thread create.
#include <windows.h>

#include <commctrl.h>

#include <atomic>

#include "platform/dialogs/PromptDialogs.h"

namespace scframework::platform {

namespace {

using TaskDialogIndirectFn = HRESULT(WINAPI*)(const TASKDIALOGCONFIG*, int*, int*, BOOL*);

/// The progress bar's range travels as two 16-bit bounds: longer time-outs are shown in coarser steps.
DWORD progressScale(DWORD timeoutMs)
{
    return timeoutMs / 0xFFFF + 1;
}

struct DialogContext
{
    const TaskDialogRequest* request = nullptr;
    TaskDialogEvents* events = nullptr;
    DialogCloser* closer = nullptr;
    HWND hwnd = nullptr;
    bool created = false;
};

thread_local DialogContext* t_dialog = nullptr;

HRESULT CALLBACK taskDialogCallback(HWND hwnd, UINT notification, WPARAM wParam, LPARAM, LONG_PTR data)
{
    auto* context = reinterpret_cast<DialogContext*>(data);
    context->hwnd = hwnd;
    switch (notification) {
        case TDN_CREATED: {
            const DWORD timeoutMs = context->request->timeoutMs;
            if (timeoutMs) {
                const DWORD top = timeoutMs / progressScale(timeoutMs);
                SendMessageW(hwnd, TDM_SET_PROGRESS_BAR_RANGE, 0, MAKELPARAM(0, static_cast<WORD>(top)));
                SendMessageW(hwnd, TDM_SET_PROGRESS_BAR_STATE, PBST_NORMAL, 0);
            }
            if (HMENU menu = GetSystemMenu(hwnd, FALSE)) EnableMenuItem(menu, SC_CLOSE, MF_BYCOMMAND | MF_GRAYED);
            context->created = true;
            // A click on our own Cancel button, posted to this window only; the callback tells it from the user's.
            auto closeWindow = [hwnd] { PostMessageW(hwnd, TDM_CLICK_BUTTON, IDCANCEL, 0); };
            if (!context->closer->attach(closeWindow)) closeWindow();
            context->events->onCreated();
            return S_FALSE;
        }
        case TDN_TIMER:
            context->events->onTimer(static_cast<DWORD>(wParam));
            return S_OK;  // the tick count is never reset
        case TDN_BUTTON_CLICKED:
            if (wParam != IDCANCEL) return S_FALSE;
            if (context->closer->closeRequested()) return S_OK;
            return context->events->onCancel() ? S_OK : S_FALSE;
        case TDN_DESTROYED:
            context->closer->detach();
            if (context->created) context->events->onDestroyed();
            return S_FALSE;
        default:
            return S_FALSE;
    }
}

/// TaskDialogIndirect of the common controls version 6: the one "comctl32.dll" gives in the process's activation
/// context, else the one this module imports, which its own manifest (resource 2) binds to version 6; that
/// manifest is made the active context while the imported one runs, so the dialog's controls are version 6 too.
/// (A host without a version-6 manifest of its own gets version 5 from LoadLibrary, which has no task dialogs.)
class TaskDialogFunction
{
public:
    TaskDialogFunction()
    {
        m_library = LoadLibraryW(L"comctl32.dll");
        if (m_library)
            m_function = reinterpret_cast<TaskDialogIndirectFn>(
                reinterpret_cast<void*>(GetProcAddress(m_library, "TaskDialogIndirect")));
        if (m_function) return;
        if (m_library) FreeLibrary(m_library);
        m_library = nullptr;
        m_function = &TaskDialogIndirect;
        HMODULE self = nullptr;
        if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                reinterpret_cast<LPCWSTR>(&taskDialogCallback), &self))
            return;
        ACTCTXW actctx{};
        actctx.cbSize = sizeof(actctx);
        actctx.dwFlags = ACTCTX_FLAG_HMODULE_VALID | ACTCTX_FLAG_RESOURCE_NAME_VALID;
        actctx.hModule = self;
        actctx.lpResourceName = MAKEINTRESOURCEW(2);
        m_actctx = CreateActCtxW(&actctx);
        if (m_actctx == INVALID_HANDLE_VALUE) return;
        if (ActivateActCtx(m_actctx, &m_cookie)) m_bActive = true;
    }
    ~TaskDialogFunction()
    {
        if (m_library) FreeLibrary(m_library);
        if (m_bActive) DeactivateActCtx(0, m_cookie);
        if (m_actctx != INVALID_HANDLE_VALUE) ReleaseActCtx(m_actctx);
    }
    TaskDialogFunction(const TaskDialogFunction&) = delete;
    TaskDialogFunction& operator=(const TaskDialogFunction&) = delete;

    TaskDialogIndirectFn get() const { return m_function; }

private:
    HMODULE m_library = nullptr;
    TaskDialogIndirectFn m_function = nullptr;
    HANDLE m_actctx = INVALID_HANDLE_VALUE;
    ULONG_PTR m_cookie = 0;
    bool m_bActive = false;
};

const wchar_t* textOrNull(const std::wstring& text)
{
    return text.empty() ? nullptr : text.c_str();
}

// The message box that this thread is about to show, and the closer that wants its handle.
thread_local DialogCloser* t_boxCloser = nullptr;
thread_local HHOOK t_boxHook = nullptr;

LRESULT CALLBACK messageBoxHook(int code, WPARAM wParam, LPARAM lParam)
{
    if (code == HCBT_ACTIVATE && t_boxCloser) {
        HWND box = reinterpret_cast<HWND>(wParam);
        wchar_t className[16] = {};
        GetClassNameW(box, className, 16);
        if (lstrcmpW(className, L"#32770") == 0) {
            DialogCloser* closer = t_boxCloser;
            t_boxCloser = nullptr;
            auto closeWindow = [box] { PostMessageW(box, WM_CLOSE, 0, 0); };
            if (!closer->attach(closeWindow)) closeWindow();
        }
    }
    return CallNextHookEx(t_boxHook, code, wParam, lParam);
}

class Win32Dialogs : public PromptDialogs
{
public:
    HRESULT runTaskDialog(const TaskDialogRequest& request, TaskDialogEvents& events, DialogCloser& closer) override
    {
        DialogContext context;
        context.request = &request;
        context.events = &events;
        context.closer = &closer;

        TASKDIALOGCONFIG config{};
        config.cbSize = sizeof(config);
        config.hwndParent = request.parent;
        config.hInstance = GetModuleHandleW(nullptr);
        config.dwFlags = TDF_ALLOW_DIALOG_CANCELLATION | TDF_POSITION_RELATIVE_TO_WINDOW;
        if (!request.texts.expandedInformation.empty()) config.dwFlags |= TDF_EXPAND_FOOTER_AREA;
        if (request.timeoutMs) config.dwFlags |= TDF_SHOW_PROGRESS_BAR | TDF_CALLBACK_TIMER;
        config.dwCommonButtons = TDCBF_CANCEL_BUTTON;
        config.pszMainIcon = TD_INFORMATION_ICON;
        config.pszWindowTitle = textOrNull(request.texts.windowTitle);
        config.pszMainInstruction = textOrNull(request.texts.mainInstruction);
        config.pszContent = textOrNull(request.texts.content);
        config.pszExpandedControlText = textOrNull(request.texts.expandedControlText);
        config.pszCollapsedControlText = textOrNull(request.texts.collapsedControlText);
        config.pszExpandedInformation = textOrNull(request.texts.expandedInformation);
        config.pszVerificationText = textOrNull(request.texts.verificationText);
        config.pfCallback = taskDialogCallback;
        config.lpCallbackData = reinterpret_cast<LONG_PTR>(&context);

        TaskDialogFunction function;
        if (!function.get()) return HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
        DialogContext* outer = t_dialog;
        t_dialog = &context;
        const HRESULT hr = function.get()(&config, nullptr, nullptr, nullptr);
        t_dialog = outer;
        closer.detach();
        return hr;
    }

    void setProgress(DWORD positionMs) override
    {
        DialogContext* context = t_dialog;
        if (!context || !context->hwnd || !context->request->timeoutMs) return;
        const DWORD position = positionMs / progressScale(context->request->timeoutMs);
        SendMessageW(context->hwnd, TDM_SET_PROGRESS_BAR_POS, position, 0);
    }

    int messageBox(HWND owner, const std::wstring& text, const std::wstring& caption, UINT style,
                   DialogCloser* closer) override
    {
        if (!closer) return MessageBoxW(owner, text.c_str(), caption.c_str(), style);
        t_boxCloser = closer;
        HHOOK outer = t_boxHook;
        t_boxHook = SetWindowsHookExW(WH_CBT, messageBoxHook, nullptr, GetCurrentThreadId());
        const int answer = MessageBoxW(owner, text.c_str(), caption.c_str(), style);
        if (t_boxHook) UnhookWindowsHookEx(t_boxHook);
        t_boxHook = outer;
        t_boxCloser = nullptr;
        closer->detach();
        return answer;
    }
};

}  // namespace

std::unique_ptr<PromptDialogs> createSystemPromptDialogs()
{
    return std::make_unique<Win32Dialogs>();
}

}  // namespace scframework::platform
