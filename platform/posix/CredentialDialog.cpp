// The headless credential dialog: the driver plays the user. Whatever it leaves in the buffer is wiped unless
// it pressed OK.
#include "platform/CredentialDialog.h"

#include <cstring>
#include <mutex>

namespace scframework::platform {

namespace {

std::mutex g_mutex;
HeadlessCredentialDialogDriver g_driver;

// Capacity counts wide characters, not bytes. The volatile pointer keeps the compiler from
// dropping writes to a buffer that is not read again.
void wipe(wchar_t* buffer, size_t capacity)
{
    volatile wchar_t* p = buffer;
    for (size_t i = 0; i < capacity; ++i) p[i] = 0;
}

}  // namespace

void setHeadlessCredentialDialogDriver(HeadlessCredentialDialogDriver driver)
{
    std::lock_guard lock(g_mutex);
    g_driver = std::move(driver);
}

CredentialDialogResult runCredentialDialog(const CredentialDialogLayout& layout, wchar_t* buffer, size_t capacity,
                                           size_t& length)
{
    length = 0;
    HeadlessCredentialDialogDriver driver;
    {
        std::lock_guard lock(g_mutex);
        // Copied under the lock but called outside it, so a driver may itself install another one
        // without deadlock.
        driver = g_driver;
    }
    // Stays the answer when there is no driver, no buffer or no room.
    CredentialDialogResult result = CredentialDialogResult::Cancelled;
    const size_t limit = layout.maxLength < capacity ? layout.maxLength : capacity;
    if (driver && buffer && limit > 0) {
        try {
            result = driver(layout, buffer, limit, length);
        } catch (...) {
            result = CredentialDialogResult::Failed;
        }
    }
    // An Ok whose length exceeds the limit becomes Failed: with maxLength 20 and capacity 16 the
    // limit is 16, so a reported 17 wipes all 16 characters and returns length 0.
    if (result != CredentialDialogResult::Ok || length > limit) {
        if (buffer) wipe(buffer, capacity);
        length = 0;
        if (result == CredentialDialogResult::Ok) result = CredentialDialogResult::Failed;
    }
    return result;
}

HWND credentialDialogParent()
{
    return nullptr;
}

}  // namespace scframework::platform
