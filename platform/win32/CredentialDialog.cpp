// The credential dialog on Windows: a modal dialog (id 132) built from an in-memory template, a banner
// painted with GDI, the texts, a password entry and OK / Cancel. The entry's own text is overwritten
// before the dialog ends, whichever way it ends, and the caller's buffer is wiped unless OK was pressed.
#include "platform/CredentialDialog.h"

#include <windows.h>

#include <cstring>
#include <vector>

namespace scframework::platform {

namespace {

constexpr WORD kDialogId = 132;
constexpr int kIdText = 1002;
constexpr int kIdLabel = 1003;
constexpr int kIdEntry = 1004;
constexpr int kBannerUnits = 30;  // dialog units

void wipe(wchar_t* buffer, size_t capacity)
{
    volatile wchar_t* p = buffer;
    for (size_t i = 0; i < capacity; ++i) p[i] = 0;
}

struct DialogState
{
    const CredentialDialogLayout* layout;
    wchar_t* buffer;
    size_t capacity;
    size_t length = 0;
    HFONT bannerFont = nullptr;
};

/// Overwrites the entry's text in the control's own memory, then empties it.
void clearEntry(HWND dialog)
{
    HWND entry = GetDlgItem(dialog, kIdEntry);
    if (!entry) return;
    const int n = GetWindowTextLengthW(entry);
    if (n > 0) {
        std::vector<wchar_t> filler(static_cast<size_t>(n) + 1, L' ');
        filler[static_cast<size_t>(n)] = 0;
        SetWindowTextW(entry, filler.data());
    }
    SetWindowTextW(entry, L"");
}

INT_PTR CALLBACK dialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam)
{
    auto* state = reinterpret_cast<DialogState*>(GetWindowLongPtrW(dialog, DWLP_USER));
    switch (message) {
        case WM_INITDIALOG: {
            state = reinterpret_cast<DialogState*>(lParam);
            SetWindowLongPtrW(dialog, DWLP_USER, reinterpret_cast<LONG_PTR>(state));
            SetWindowTextW(dialog, state->layout->title.c_str());
            SetDlgItemTextW(dialog, kIdText, state->layout->text.c_str());
            SetDlgItemTextW(dialog, kIdLabel, state->layout->label.c_str());
            SendDlgItemMessageW(dialog, kIdEntry, EM_LIMITTEXT, static_cast<WPARAM>(state->layout->maxLength), 0);
            LOGFONTW font{};
            font.lfHeight = -18;
            font.lfWeight = FW_BOLD;
            wcscpy(font.lfFaceName, L"Tahoma");
            state->bannerFont = CreateFontIndirectW(&font);
            SetFocus(GetDlgItem(dialog, kIdEntry));
            return FALSE;
        }
        case WM_PAINT: {
            PAINTSTRUCT ps;
            HDC dc = BeginPaint(dialog, &ps);
            RECT client;
            GetClientRect(dialog, &client);
            RECT units{0, 0, 1, kBannerUnits};
            MapDialogRect(dialog, &units);
            const int bannerHeight = units.bottom;
            RECT banner{0, 0, client.right, bannerHeight};
            HBRUSH brush = CreateSolidBrush(RGB(0x1F, 0x4E, 0x79));
            FillRect(dc, &banner, brush);
            DeleteObject(brush);
            if (state) {
                HGDIOBJ old =
                    SelectObject(dc, state->bannerFont ? state->bannerFont : GetStockObject(DEFAULT_GUI_FONT));
                SetBkMode(dc, TRANSPARENT);
                SetTextColor(dc, RGB(0xFF, 0xFF, 0xFF));
                RECT textRect{12, 0, client.right - 12, bannerHeight};
                DrawTextW(dc, state->layout->mainTitle.c_str(), -1, &textRect, DT_SINGLELINE | DT_VCENTER | DT_LEFT);
                SelectObject(dc, old);
            }
            EndPaint(dialog, &ps);
            return TRUE;
        }
        case WM_COMMAND: {
            const int id = LOWORD(wParam);
            if (id == IDOK && state) {
                const int n = GetDlgItemTextW(dialog, kIdEntry, state->buffer, static_cast<int>(state->capacity));
                state->length = n > 0 ? static_cast<size_t>(n) : 0;
                clearEntry(dialog);
                EndDialog(dialog, IDOK);
                return TRUE;
            }
            if (id == IDCANCEL) {
                clearEntry(dialog);
                EndDialog(dialog, IDCANCEL);
                return TRUE;
            }
            return FALSE;
        }
        case WM_CLOSE:
            clearEntry(dialog);
            EndDialog(dialog, IDCANCEL);
            return TRUE;
        case WM_DESTROY:
            // Any other way out (the owner closing, the session ending) also leaves no text behind.
            clearEntry(dialog);
            if (state && state->bannerFont) DeleteObject(state->bannerFont);
            if (state) state->bannerFont = nullptr;
            return FALSE;
        default:
            return FALSE;
    }
}

class TemplateWriter
{
public:
    void word(WORD w)
    {
        m_bytes.insert(m_bytes.end(), reinterpret_cast<uint8_t*>(&w), reinterpret_cast<uint8_t*>(&w) + 2);
    }
    void dword(DWORD d)
    {
        word(LOWORD(d));
        word(HIWORD(d));
    }
    void text(const wchar_t* s)
    {
        do {
            word(static_cast<WORD>(*s));
        } while (*s++);
    }
    void align()
    {
        while (m_bytes.size() % 4) m_bytes.push_back(0);
    }
    void item(DWORD style, short x, short y, short cx, short cy, WORD id, WORD classAtom, const wchar_t* caption)
    {
        align();
        dword(style | WS_CHILD | WS_VISIBLE);
        dword(0);
        word(static_cast<WORD>(x));
        word(static_cast<WORD>(y));
        word(static_cast<WORD>(cx));
        word(static_cast<WORD>(cy));
        word(id);
        word(0xFFFF);
        word(classAtom);
        text(caption);
        word(0);
    }
    std::vector<uint8_t>& bytes() { return m_bytes; }

private:
    std::vector<uint8_t> m_bytes;
};

std::vector<uint8_t> buildTemplate()
{
    TemplateWriter t;
    t.dword(DS_MODALFRAME | DS_SETFONT | DS_CENTER | WS_POPUP | WS_CAPTION | WS_SYSMENU);
    t.dword(0);
    t.word(5);  // items
    t.word(0);
    t.word(0);
    t.word(240);
    t.word(130);
    t.word(0);  // no menu
    t.word(0);  // the dialog class
    t.word(0);  // caption set at WM_INITDIALOG
    t.word(8);
    t.text(L"MS Shell Dlg");
    t.item(SS_LEFT, 10, 36, 220, 20, kIdText, 0x0082, L"");
    t.item(SS_LEFT, 10, 60, 220, 10, kIdLabel, 0x0082, L"");
    t.item(ES_PASSWORD | ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, 10, 72, 220, 14, kIdEntry, 0x0081, L"");
    t.item(BS_DEFPUSHBUTTON | WS_TABSTOP, 126, 106, 50, 14, IDOK, 0x0080, L"OK");
    t.item(BS_PUSHBUTTON | WS_TABSTOP, 180, 106, 50, 14, IDCANCEL, 0x0080, L"Cancel");
    return t.bytes();
}

}  // namespace

void setHeadlessCredentialDialogDriver(HeadlessCredentialDialogDriver) {}

HWND credentialDialogParent()
{
    HWND parent = GetForegroundWindow();
    return parent ? parent : GetDesktopWindow();
}

CredentialDialogResult runCredentialDialog(const CredentialDialogLayout& layout, wchar_t* buffer, size_t capacity,
                                           size_t& length)
{
    (void)kDialogId;
    length = 0;
    if (!buffer || capacity < 2) return CredentialDialogResult::Failed;
    DialogState state{&layout, buffer, capacity};
    std::vector<uint8_t> dialogTemplate = buildTemplate();
    const INT_PTR rc =
        DialogBoxIndirectParamW(GetModuleHandleW(nullptr), reinterpret_cast<LPCDLGTEMPLATEW>(dialogTemplate.data()),
                                layout.parent, dialogProc, reinterpret_cast<LPARAM>(&state));
    if (rc == IDOK) {
        length = state.length;
        return CredentialDialogResult::Ok;
    }
    wipe(buffer, capacity);
    return rc == IDCANCEL ? CredentialDialogResult::Cancelled : CredentialDialogResult::Failed;
}

}  // namespace scframework::platform
