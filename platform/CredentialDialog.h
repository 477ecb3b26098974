// The modal credential dialog: a banner with the main title, a text, a label and a masked entry with OK and
// Cancel. On Windows a real dialog window; on Linux a headless back end that a driver (tests, a terminal
// front end) answers. The typed characters live only in the caller's buffer, which the dialog wipes on every
// way out but OK.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "platform/WinTypes.h"

namespace scframework::platform {

struct CredentialDialogLayout
{
    std::wstring title;      ///< the window caption
    std::wstring mainTitle;  ///< the banner's heading
    std::wstring text;       ///< what is asked for
    std::wstring label;      ///< the entry's label
    size_t maxLength = 63;   ///< characters the entry takes
    HWND parent = nullptr;   ///< the owner window; null for the desktop
};

enum class CredentialDialogResult { Ok, Cancelled, Failed };

/// Shows the dialog and waits until it closes. On Ok, buffer[0..length) holds the typed characters; on any
/// other result the buffer is wiped and length is 0.
CredentialDialogResult runCredentialDialog(const CredentialDialogLayout& layout, wchar_t* buffer, size_t capacity,
                                           size_t& length);

/// The headless back end's driver (Linux only): it gets the dialog's texts and types into the buffer as a
/// user would; returning Ok presses OK. Without a driver the dialog is cancelled at once.
using HeadlessCredentialDialogDriver = std::function<CredentialDialogResult(
    const CredentialDialogLayout& layout, wchar_t* buffer, size_t capacity, size_t& length)>;
void setHeadlessCredentialDialogDriver(HeadlessCredentialDialogDriver driver);

/// The foreground window, else the desktop window (null on Linux).
HWND credentialDialogParent();

}  // namespace scframework::platform
