// The credential dialog: asks the user for a card access number, a password or a pairing code. The typed
// value is handed out as UTF-8 bytes in a zeroising buffer; every copy the dialog made is wiped when it
// closes, however it closes.
#pragma once

#include <string>

#include "scframework/core/IntBuffer.h"

namespace tessel::minidriver {

class PinDialog
{
public:
    enum Result { OK, CANCELLED, FAILED };

    /// The caption (shown behind "[Tessel] "), the heading, the text beneath it (what is asked for) and the
    /// label above the entry (the kind of code). The entry takes at most maxLength characters (63 at most).
    PinDialog(std::wstring title, std::wstring mainTitle, std::wstring text, std::wstring label, size_t maxLength = 63)
        : m_title(std::move(title)),
          m_mainTitle(std::move(mainTitle)),
          m_text(std::move(text)),
          m_label(std::move(label)),
          m_maxLength(maxLength)
    {
    }

    /// Shows the dialog modally over the foreground window (else the desktop); value gets the entry on OK.
    Result show(scframework::core::IntBuffer<uint8_t>& value);

private:
    std::wstring m_title, m_mainTitle, m_text, m_label;
    size_t m_maxLength;
};

}  // namespace tessel::minidriver
