// The headless dialog back end: task dialogs and message boxes without a screen. Each task dialog runs its
// own loop on the calling thread, with timer events every 200 ms of the given clock; a test presses Cancel,
// holds message boxes open and reads what was shown. Linux uses it over the system clock as its dialogs.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dialogs/PromptDialogs.h"

namespace scframework::platform {

class HeadlessDialogs : public PromptDialogs
{
public:
    static constexpr DWORD kTimerIntervalMs = 200;

    /// What one task dialog showed and how it ended.
    struct DialogRecord
    {
        TaskDialogRequest request;
        bool open = true;
        bool closedByCloser = false;  // ended through its closer before any Cancel was accepted
        bool cancelled = false;       // ended by a Cancel that the events accepted
        unsigned cancelClicks = 0;    // Cancel presses delivered
        unsigned timerEvents = 0;
        DWORD lastProgressMs = 0;
        DWORD lastTimerMs = 0;
    };
    struct MessageRecord
    {
        HWND owner = nullptr;
        std::wstring text;
        std::wstring caption;
        UINT style = 0;
        bool closedByCloser = false;
        bool open = true;
    };

    explicit HeadlessDialogs(Clock& clock) : m_clock(clock) {}

    HRESULT runTaskDialog(const TaskDialogRequest& request, TaskDialogEvents& events, DialogCloser& closer) override;
    void setProgress(DWORD positionMs) override;
    int messageBox(HWND owner, const std::wstring& text, const std::wstring& caption, UINT style,
                   DialogCloser* closer = nullptr) override;

    // ---- Driving it (tests) -----------------------------------------------------------------------------
    /// Presses Cancel on the open task dialog; false when none is open.
    bool pressCancel();
    /// While held, message boxes stay open until releaseMessageBoxes() or their closer ends them.
    void holdMessageBoxes(bool hold);
    void releaseMessageBoxes();
    /// Real-time bounded waits for the threads under test: until `count` task dialogs were opened, until
    /// one is open, until `count` message boxes were shown, until none is open.
    bool waitForDialogs(size_t count, uint64_t realMs = 10000);
    bool waitForOpenDialog(uint64_t realMs = 10000);
    bool waitForMessageBoxes(size_t count, uint64_t realMs = 10000);
    bool waitForNoOpenDialog(uint64_t realMs = 10000);

    std::vector<DialogRecord> dialogs() const;
    std::vector<MessageRecord> messages() const;
    void clear();

private:
    struct Dialog;
    Clock& m_clock;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::shared_ptr<Dialog>> m_dialogs;
    std::vector<std::shared_ptr<MessageRecord>> m_messages;
    bool m_bHold = false;
    uint64_t m_releaseGeneration = 0;
};

}  // namespace scframework::platform
