// The credential dialog's headless back end: the driver sees the dialog's texts, types as a user would, and
// whatever was typed is gone from the dialog's buffer unless OK was pressed.
#include <gtest/gtest.h>

#include <stdexcept>

#include "minidriver/credui/PinDialog.h"
#include "platform/CredentialDialog.h"

using scframework::platform::CredentialDialogLayout;
using scframework::platform::CredentialDialogResult;
using scframework::platform::runCredentialDialog;
using scframework::platform::setHeadlessCredentialDialogDriver;
using tessel::minidriver::PinDialog;

namespace {

// Plays the user at the credential dialog through a callback, so no window is needed. Two tests go
// through PinDialog and check what its caller receives. The wipe test calls runCredentialDialog
// directly, because it must inspect the buffer after the call. An installed driver outlasts the
// call that set it, so each test holds a DriverReset, whose destructor clears the driver even when
// an ASSERT leaves the test early.
struct DriverReset
{
    ~DriverReset() { setHeadlessCredentialDialogDriver(nullptr); }
};

// Copies at most capacity characters and writes no terminator; length alone tells how many were
// typed. "123456" with room for six or more gives length 6 and leaves the rest of the buffer as it
// was.
CredentialDialogResult typeThen(const std::wstring& typed, CredentialDialogResult press, wchar_t* buffer,
                                size_t capacity, size_t& length)
{
    const size_t n = std::min(typed.size(), capacity);
    std::copy(typed.begin(), typed.begin() + static_cast<std::ptrdiff_t>(n), buffer);
    length = n;
    return press;
}

bool allZero(const wchar_t* buffer, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (buffer[i] != 0) return false;
    return true;
}

}  // namespace

TEST(CredentialDialog, OkHandsOutTheTypedValueAsUtf8)
{
    DriverReset reset;
    CredentialDialogLayout seen;
    setHeadlessCredentialDialogDriver([&](const CredentialDialogLayout& layout, wchar_t* b, size_t c, size_t& l) {
        // Copied, so that the texts can be checked after show() has returned.
        seen = layout;
        // The last character is one wide character, U+00E9, but two bytes in UTF-8 (C3 A9), so six
        // typed characters must come out as seven bytes.
        return typeThen(L"12345\u00e9", CredentialDialogResult::Ok, b, c, l);
    });
    PinDialog dialog(L"Windows Security", L"Smart Card", L"Please enter the code printed on your card", L"CAN");
    scframework::core::IntBuffer<uint8_t> value;
    ASSERT_EQ(PinDialog::OK, dialog.show(value));
    EXPECT_EQ((std::vector<uint8_t>{'1', '2', '3', '4', '5', 0xC3, 0xA9}), value.toVector());
    EXPECT_EQ(L"Windows Security", seen.title);
    EXPECT_EQ(L"Smart Card", seen.mainTitle);
    EXPECT_EQ(L"Please enter the code printed on your card", seen.text);
    EXPECT_EQ(L"CAN", seen.label);
}

TEST(CredentialDialog, TheTypedValueIsWipedWhicheverWayTheDialogCloses)
{
    DriverReset reset;
    struct Way
    {
        const char* name;
        std::function<CredentialDialogResult(wchar_t*, size_t, size_t&)> act;
        // What the caller must get, which can differ from what the driver returned: the last case
        // presses Ok and still expects Failed.
        CredentialDialogResult expected;
    };
    const Way ways[] = {
        {"Cancel",
         [](wchar_t* b, size_t c, size_t& l) {
             return typeThen(L"123456", CredentialDialogResult::Cancelled, b, c, l);
         },
         CredentialDialogResult::Cancelled},
        {"closed by the system",
         [](wchar_t* b, size_t c, size_t& l) { return typeThen(L"123456", CredentialDialogResult::Failed, b, c, l); },
         CredentialDialogResult::Failed},
        {"the front end failing",
         [](wchar_t* b, size_t c, size_t& l) -> CredentialDialogResult {
             typeThen(L"123456", CredentialDialogResult::Ok, b, c, l);
             // Thrown with the digits already in the buffer, so the wipe must happen on the
             // exception path too, and the exception must become Failed.
             throw std::runtime_error("display gone");
         },
         CredentialDialogResult::Failed},
        {"a length beyond the entry",
         [](wchar_t* b, size_t c, size_t& l) {
             typeThen(L"123456", CredentialDialogResult::Ok, b, c, l);
             // One more than the buffer holds; a caller that believed it would read past the end.
             l = c + 1;
             return CredentialDialogResult::Ok;
         },
         CredentialDialogResult::Failed},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        setHeadlessCredentialDialogDriver(
            [&](const CredentialDialogLayout&, wchar_t* b, size_t c, size_t& l) { return way.act(b, c, l); });
        CredentialDialogLayout layout;
        layout.maxLength = 16;
        wchar_t buffer[17];
        // Filled with a non-zero character, so zeros afterwards prove that the untyped tail was
        // wiped as well as the six digits.
        std::fill(std::begin(buffer), std::end(buffer), L'x');
        size_t length = 99;
        EXPECT_EQ(way.expected, runCredentialDialog(layout, buffer, 17, length));
        EXPECT_EQ(0u, length);
        EXPECT_TRUE(allZero(buffer, 17));
    }
}

TEST(CredentialDialog, WithoutADriverTheDialogIsCancelled)
{
    DriverReset reset;
    setHeadlessCredentialDialogDriver(nullptr);
    PinDialog dialog(L"t", L"m", L"l", L"x");
    scframework::core::IntBuffer<uint8_t> value;
    EXPECT_EQ(PinDialog::CANCELLED, dialog.show(value));
    EXPECT_TRUE(value.empty());
}
