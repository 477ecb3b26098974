// The closer shared by a dialog and the threads that may end it, and the process's dialog back end.
#include "platform/dialogs/PromptDialogs.h"

#include <atomic>

namespace scframework::platform {

// Keeps a close request and the window's close function under one lock so that they may arrive in
// either order, and hands out the process's back end, an installed one before the system's.
void DialogCloser::close()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_bRequested) return;
    m_bRequested = true;
    if (m_closeWindow) m_closeWindow();
}

bool DialogCloser::closeRequested() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_bRequested;
}

void DialogCloser::reset()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_bRequested = false;
}

// Stores closeWindow even when it returns false; the caller must then close the window itself, as
// close() does nothing more until reset().
bool DialogCloser::attach(std::function<void()> closeWindow)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_closeWindow = std::move(closeWindow);
    return !m_bRequested;
}

void DialogCloser::detach()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_closeWindow = nullptr;
}

namespace {

std::atomic<PromptDialogs*> g_installed{nullptr};

PromptDialogs& systemDialogs()
{
    // Built on first use, so not while an installed back end answers.
    static std::unique_ptr<PromptDialogs> dialogs = createSystemPromptDialogs();
    return *dialogs;
}

}  // namespace

PromptDialogs& promptDialogs()
{
    PromptDialogs* installed = g_installed.load();
    return installed ? *installed : systemDialogs();
}

void setPromptDialogs(PromptDialogs* implementation)
{
    g_installed.store(implementation);
}

}  // namespace scframework::platform
