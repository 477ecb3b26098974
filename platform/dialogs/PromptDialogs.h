// The dialog primitives of the PIN-pad and biometric prompts: a task dialog with a progress bar, a timer
// and a Cancel button, and message boxes. Every window is closed through the handle of the dialog that
// opened it, never found by its title. Windows shows the common controls' task dialogs; Linux has a
// headless back end that tests drive.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/WinTypes.h"

namespace scframework::platform {

class Clock;

/// Message-box styles and answers, with their Windows values.
namespace message_box {
constexpr UINT kOk = 0x0, kIconError = 0x10, kIconInformation = 0x40, kSystemModal = 0x1000;
constexpr int kIdOk = 1, kIdCancel = 2;
}  // namespace message_box

/// The texts of a task dialog; an empty text is left out of the dialog.
struct TaskDialogTexts
{
    std::wstring windowTitle;
    std::wstring mainInstruction;
    std::wstring content;
    std::wstring expandedControlText;
    std::wstring collapsedControlText;
    std::wstring expandedInformation;
    std::wstring verificationText;
};

struct TaskDialogRequest
{
    HWND parent = nullptr;
    TaskDialogTexts texts;
    /// With a time-out the dialog shows a progress bar over it and delivers timer events; 0: neither.
    DWORD timeoutMs = 0;
};

/// Closes one window that a dialog call opened, from any thread: now when the window exists, or as
/// soon as it is created when the request comes first. A closer serves one window at a time.
class DialogCloser
{
public:
    /// Asks the window to close (once; later calls do nothing until reset()).
    void close();
    bool closeRequested() const;
    /// Forgets an earlier request, for a new window.
    void reset();

    // For the back ends: a window exists and `closeWindow` closes it (run under the closer's lock, so a
    // window is never asked after it was detached); false when a close was requested before.
    bool attach(std::function<void()> closeWindow);
    void detach();

private:
    mutable std::mutex m_mutex;
    std::function<void()> m_closeWindow;
    bool m_bRequested = false;
};

/// Events of a task dialog, delivered on the dialog's own thread.
class TaskDialogEvents
{
public:
    virtual ~TaskDialogEvents() = default;
    /// The dialog exists.
    virtual void onCreated() = 0;
    /// Roughly every 200 ms while a time-out is set: the milliseconds since the dialog was created.
    virtual void onTimer(DWORD elapsedMs) = 0;
    /// The user pressed Cancel (or Escape); true lets the dialog close. Not called when the dialog closes
    /// through its closer.
    virtual bool onCancel() = 0;
    /// The dialog is gone.
    virtual void onDestroyed() = 0;
};

class PromptDialogs
{
public:
    virtual ~PromptDialogs() = default;

    /// Shows the dialog on this thread and returns when it is gone, with the HRESULT of the dialog call.
    /// `closer` closes this dialog from any thread.
    virtual HRESULT runTaskDialog(const TaskDialogRequest& request, TaskDialogEvents& events, DialogCloser& closer) = 0;
    /// Moves the progress bar of the dialog that runs on this thread (a position in milliseconds within the
    /// time-out). Call from its events only.
    virtual void setProgress(DWORD positionMs) = 0;
    /// A modal message box; returns the button that ended it. With a closer, another thread can close it.
    virtual int messageBox(HWND owner, const std::wstring& text, const std::wstring& caption, UINT style,
                           DialogCloser* closer = nullptr) = 0;
};

/// The dialogs of this process: the system's, unless a test installed others.
PromptDialogs& promptDialogs();
/// Installs an implementation (not owned) for this process; null restores the system's.
void setPromptDialogs(PromptDialogs* implementation);
/// A new object over the system's dialogs (task dialogs on Windows, the headless back end over the system
/// clock on Linux).
std::unique_ptr<PromptDialogs> createSystemPromptDialogs();

}  // namespace scframework::platform
