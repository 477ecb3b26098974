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

    PinDialog(std::wstring title, std::wstring mainTitle, std::wstring label, std::wstring text, size_t maxLength = 64)
        : m_title(std::move(title)),
          m_mainTitle(std::move(mainTitle)),
          m_label(std::move(label)),
          m_text(std::move(text)),
          m_maxLength(maxLength)
    {
    }

    /// Shows the dialog modally over the foreground window (else the desktop); value gets the entry on OK.
    Result show(scframework::core::IntBuffer<uint8_t>& value);

private:
    std::wstring m_title, m_mainTitle, m_label, m_text;
    size_t m_maxLength;
};

}  // namespace tessel::minidriver
