// The credential dialog over the platform's dialog window.
#include "minidriver/credui/PinDialog.h"

#include <vector>

#include "platform/CredentialDialog.h"

namespace tessel::minidriver {

namespace {

/// UTF-8 of the typed characters, written straight into the zeroising buffer.
void appendUtf8(scframework::core::IntBuffer<uint8_t>& out, uint32_t c)
{
    // Four bytes are enough for code points up to 0x10FFFF. The lead byte carries the top bits and
    // each following byte six more: 0xE9 becomes C3 A9, and 0x20AC becomes E2 82 AC.
    uint8_t bytes[4];
    size_t n = 0;
    if (c < 0x80) {
        bytes[n++] = static_cast<uint8_t>(c);
    } else if (c < 0x800) {
        bytes[n++] = static_cast<uint8_t>(0xC0 | (c >> 6));
        bytes[n++] = static_cast<uint8_t>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        bytes[n++] = static_cast<uint8_t>(0xE0 | (c >> 12));
        bytes[n++] = static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F));
        bytes[n++] = static_cast<uint8_t>(0x80 | (c & 0x3F));
    } else {
        bytes[n++] = static_cast<uint8_t>(0xF0 | (c >> 18));
        bytes[n++] = static_cast<uint8_t>(0x80 | ((c >> 12) & 0x3F));
        bytes[n++] = static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F));
        bytes[n++] = static_cast<uint8_t>(0x80 | (c & 0x3F));
    }
    out.append(bytes, n);
    // These bytes are part of the typed secret, so the stack copy is wiped once they are in the
    // zeroising buffer.
    scframework::core::secureZero(bytes, sizeof bytes);
}

}  // namespace

PinDialog::Result PinDialog::show(scframework::core::IntBuffer<uint8_t>& value)
{
    // Emptied before the dialog runs, so that after CANCELLED or FAILED the caller holds no
    // earlier entry.
    value.clear();
    scframework::platform::CredentialDialogLayout layout;
    layout.title = m_title;
    layout.mainTitle = m_mainTitle;
    layout.label = m_label;
    layout.text = m_text;
    layout.maxLength = m_maxLength;
    layout.parent = scframework::platform::credentialDialogParent();
    // The typed characters: wiped on every way out of this function.
    struct Typed
    {
        // Sized once, with one element more than m_maxLength, and not resized later: growth would
        // free the old storage without wiping it.
        std::vector<wchar_t> chars;
        ~Typed() { scframework::core::secureZero(chars.data(), chars.size() * sizeof(wchar_t)); }
        void clear() { scframework::core::secureZero(chars.data(), chars.size() * sizeof(wchar_t)); }
        wchar_t* data() { return chars.data(); }
        size_t size() const { return chars.size(); }
        wchar_t operator[](size_t i) const { return chars[i]; }
    } typed{std::vector<wchar_t>(m_maxLength + 1, L'\0')};
    size_t length = 0;
    const auto rc = scframework::platform::runCredentialDialog(layout, typed.data(), typed.size(), length);
    if (rc != scframework::platform::CredentialDialogResult::Ok) {
        typed.clear();
        return rc == scframework::platform::CredentialDialogResult::Cancelled ? CANCELLED : FAILED;
    }
    // The second bound keeps the loop inside the buffer if the reported length exceeds it.
    for (size_t i = 0; i < length && i < typed.size(); ++i) {
        uint32_t c = static_cast<uint32_t>(typed[i]);
        // UTF-16 surrogate pairs (Windows) become one code point.
        if (sizeof(wchar_t) == 2 && c >= 0xD800 && c < 0xDC00 && i + 1 < length) {
            const uint32_t low = static_cast<uint32_t>(typed[i + 1]);
            if (low >= 0xDC00 && low < 0xE000) {
                // Each half supplies ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
                // 0x1F600. The low half is then skipped so that it is not encoded a second time.
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
        }
        appendUtf8(value, c);
    }
    typed.clear();
    return OK;
}

}  // namespace tessel::minidriver
