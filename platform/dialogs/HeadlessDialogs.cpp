// The headless dialog back end.
#include "platform/dialogs/HeadlessDialogs.h"

#include <chrono>
#include <limits>

#include "platform/dialogs/Clock.h"

namespace scframework::platform {

// Runs each task dialog as a loop on the calling thread and each message box as an optional wait,
// and keeps records of both for tests to read. Other threads steer a dialog by setting a flag or
// count in it under m_mutex and notifying m_changed; the loop then acts on it. Events run with the
// mutex released, since they may call setProgress(), which takes it. Records stay listed after
// their dialog ends, until clear().
struct HeadlessDialogs::Dialog
{
    DialogRecord record;
    bool closeRequested = false;
    unsigned cancelPending = 0;
};

namespace {
// Lets setProgress() find the record of the dialog on its own thread; it points into the Dialog
// that runTaskDialog() keeps alive.
thread_local HeadlessDialogs::DialogRecord* t_current = nullptr;
constexpr HRESULT kOk = 0;
}  // namespace

HRESULT HeadlessDialogs::runTaskDialog(const TaskDialogRequest& request, TaskDialogEvents& events, DialogCloser& closer)
{
    auto dialog = std::make_shared<Dialog>();
    dialog->record.request = request;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_dialogs.push_back(dialog);
    }
    m_changed.notify_all();
    t_current = &dialog->record;
    const uint64_t created = m_clock.nowMs();
    events.onCreated();
    auto closeWindow = [this, dialog] {
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            dialog->closeRequested = true;
        }
        m_changed.notify_all();
    };
    // The closer does not replay a close requested before attach(), so the dialog flags itself and
    // the loop ends on its first pass.
    if (!closer.attach(closeWindow)) closeWindow();

    uint64_t nextTick = created + kTimerIntervalMs;
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        const uint64_t deadline = request.timeoutMs ? nextTick : std::numeric_limits<uint64_t>::max();
        m_clock.waitUntil(lock, m_changed, deadline, [&] { return dialog->closeRequested || dialog->cancelPending; });
        // Tested before Cancel: when both are pending, the closer wins and onCancel() is not
        // called for the press.
        if (dialog->closeRequested) {
            dialog->record.closedByCloser = true;
            break;
        }
        if (dialog->cancelPending) {
            --dialog->cancelPending;
            ++dialog->record.cancelClicks;
            lock.unlock();
            const bool close = events.onCancel();
            lock.lock();
            if (close) {
                dialog->record.cancelled = true;
                break;
            }
            continue;
        }
        const uint64_t now = m_clock.nowMs();
        if (request.timeoutMs && now >= nextTick) {
            const DWORD elapsed = static_cast<DWORD>(now - created);
            ++dialog->record.timerEvents;
            dialog->record.lastTimerMs = elapsed;
            lock.unlock();
            events.onTimer(elapsed);
            lock.lock();
            // Counted from now, not from the missed tick: if the clock jumps to 1000 for a dialog
            // created at 0, one onTimer(1000) follows and the next is due at 1200, with no burst
            // for 400, 600 and 800.
            nextTick = now + kTimerIntervalMs;
        }
    }
    // Released before detach(): close() holds the closer's lock while closeWindow takes m_mutex,
    // so taking the two in the opposite order could deadlock.
    lock.unlock();
    closer.detach();
    events.onDestroyed();
    t_current = nullptr;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        // Marked after onDestroyed(), so a test that sees the dialog closed knows that event has
        // finished.
        dialog->record.open = false;
    }
    m_changed.notify_all();
    return kOk;
}

void HeadlessDialogs::setProgress(DWORD positionMs)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    if (t_current) t_current->lastProgressMs = positionMs;
}

int HeadlessDialogs::messageBox(HWND owner, const std::wstring& text, const std::wstring& caption, UINT style,
                                DialogCloser* closer)
{
    auto message = std::make_shared<MessageRecord>();
    message->owner = owner;
    message->text = text;
    message->caption = caption;
    message->style = style;
    bool closed = false;
    auto closeWindow = [this, &closed] {
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            closed = true;
        }
        m_changed.notify_all();
    };
    std::unique_lock<std::mutex> lock(m_mutex);
    m_messages.push_back(message);
    // Read under the same lock that lists the message, so a later release is noticed: a box opened
    // at generation 3 ends when releaseMessageBoxes() makes it 4. The hold is fixed here too, so
    // holdMessageBoxes(false) does not end an open box.
    const uint64_t generation = m_releaseGeneration;
    const bool hold = m_bHold;
    lock.unlock();
    m_changed.notify_all();
    if (closer && !closer->attach(closeWindow)) closeWindow();
    lock.lock();
    if (hold)
        m_clock.waitUntil(lock, m_changed, std::numeric_limits<uint64_t>::max(),
                          [&] { return closed || m_releaseGeneration != generation; });
    message->closedByCloser = closed;
    message->open = false;
    lock.unlock();
    // Must come before the return: closeWindow refers to the local closed, and after detach() the
    // closer can no longer run it.
    if (closer) closer->detach();
    m_changed.notify_all();
    return message_box::kIdOk;
}

bool HeadlessDialogs::pressCancel()
{
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        std::shared_ptr<Dialog> open;
        // With several open, the press goes to the one opened last.
        for (auto& d : m_dialogs)
            if (d->record.open) open = d;
        if (!open) return false;
        ++open->cancelPending;
    }
    m_changed.notify_all();
    return true;
}

void HeadlessDialogs::holdMessageBoxes(bool hold)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_bHold = hold;
}

void HeadlessDialogs::releaseMessageBoxes()
{
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        ++m_releaseGeneration;
    }
    m_changed.notify_all();
}

namespace {
// Measures real time, not m_clock, so a virtual clock that stands still cannot stretch the wait.
template <class Pred>
bool waitReal(std::mutex& mutex, std::condition_variable& cv, uint64_t realMs, Pred pred)
{
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::milliseconds(realMs), pred);
}
}  // namespace

bool HeadlessDialogs::waitForDialogs(size_t count, uint64_t realMs)
{
    return waitReal(m_mutex, m_changed, realMs, [&] { return m_dialogs.size() >= count; });
}

bool HeadlessDialogs::waitForOpenDialog(uint64_t realMs)
{
    return waitReal(m_mutex, m_changed, realMs, [&] {
        for (auto& d : m_dialogs)
            if (d->record.open) return true;
        return false;
    });
}

bool HeadlessDialogs::waitForMessageBoxes(size_t count, uint64_t realMs)
{
    return waitReal(m_mutex, m_changed, realMs, [&] { return m_messages.size() >= count; });
}

bool HeadlessDialogs::waitForNoOpenDialog(uint64_t realMs)
{
    return waitReal(m_mutex, m_changed, realMs, [&] {
        for (auto& d : m_dialogs)
            if (d->record.open) return false;
        return true;
    });
}

std::vector<HeadlessDialogs::DialogRecord> HeadlessDialogs::dialogs() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    std::vector<DialogRecord> out;
    for (auto& d : m_dialogs) out.push_back(d->record);
    return out;
}

std::vector<HeadlessDialogs::MessageRecord> HeadlessDialogs::messages() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    std::vector<MessageRecord> out;
    for (auto& m : m_messages) out.push_back(*m);
    return out;
}

// The hold and the release generation stay. A dialog still running keeps its record through its
// own pointer, but pressCancel() no longer finds it.
void HeadlessDialogs::clear()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_dialogs.clear();
    m_messages.clear();
}

}  // namespace scframework::platform
