// The credential dialog on Windows: the modal dialog 132 (an extended template built in memory, so that every
// module that links the dialog carries it), a painted background, the main title, the text, the label above a
// masked digits-only entry, and OK / Cancel. The entry's own text is overwritten before the dialog ends,
// whichever way it ends, and the caller's buffer is wiped unless OK was pressed with a value.
#include "platform/CredentialDialog.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/Process.h"

namespace scframework::platform {

namespace {

constexpr WORD kDialogId = 132;
constexpr WORD kBitmapId = 134;
constexpr int kIdEntry = 1001;
constexpr int kIdLabel = 1003;
constexpr int kIdMainTitle = 1004;
constexpr int kIdText = 1005;
constexpr UINT_PTR kFocusTimer = 1;
constexpr UINT kFocusDelayMs = 1000;
// What the entry takes: 63 characters, the size of the value the callers accept.
constexpr size_t kMaxCharacters = 63;
constexpr const wchar_t* kProperty = L"UIPinWnd.Properties.Unicode";
constexpr const wchar_t* kCaptionPrefix = L"[Tessel] ";

void wipe(wchar_t* buffer, size_t capacity)
{
    volatile wchar_t* p = buffer;
    for (size_t i = 0; i < capacity; ++i) p[i] = 0;
}

/// The state of one open dialog: its texts, the caller's buffer, the fonts and the painted background.
struct DialogState
{
    const CredentialDialogLayout* layout = nullptr;
    wchar_t* buffer = nullptr;
    size_t capacity = 0;
    size_t length = 0;
    HWND window = nullptr;
    HDC surface = nullptr;
    HBITMAP surfaceBitmap = nullptr;
    HGDIOBJ replacedBitmap = nullptr;
    HFONT titleFont = nullptr;
    HFONT labelFont = nullptr;

    ~DialogState()
    {
        releaseSurface();
        if (titleFont) DeleteObject(titleFont);
        if (labelFont) DeleteObject(labelFont);
    }

    void releaseSurface()
    {
        if (surface) {
            SelectObject(surface, replacedBitmap);
            DeleteObject(surfaceBitmap);
            DeleteDC(surface);
        }
        surface = nullptr;
        surfaceBitmap = nullptr;
        replacedBitmap = nullptr;
    }
};

/// Overwrites the entry's text in the control's own memory, then empties it.
void clearEntry(HWND dialog)
{
    HWND entry = GetDlgItem(dialog, kIdEntry);
    if (!entry) return;
    const int n = GetWindowTextLengthW(entry);
    if (n > 0) {
        std::vector<wchar_t> filler(static_cast<size_t>(n) + 1, L'0');
        filler[static_cast<size_t>(n)] = 0;
        SetWindowTextW(entry, filler.data());
    }
    SetWindowTextW(entry, L"");
}

void fill(HDC dc, const RECT& r, COLORREF colour)
{
    HBRUSH brush = CreateSolidBrush(colour);
    FillRect(dc, &r, brush);
    DeleteObject(brush);
}

void roundBox(HDC dc, int left, int top, int right, int bottom, int radius, COLORREF fillColour, COLORREF edge)
{
    HBRUSH brush = CreateSolidBrush(fillColour);
    HPEN pen = CreatePen(PS_SOLID, 1, edge);
    HGDIOBJ oldBrush = SelectObject(dc, brush);
    HGDIOBJ oldPen = SelectObject(dc, pen);
    RoundRect(dc, left, top, right, bottom, radius, radius);
    SelectObject(dc, oldBrush);
    SelectObject(dc, oldPen);
    DeleteObject(pen);
    DeleteObject(brush);
}

/// The background when the module carries no bitmap 134: the same bands and panel, drawn over the whole
/// surface (white band behind the texts, a grey line, the light-blue panel with a card at its left and a white
/// field behind the entry, a light-grey band behind the buttons).
void drawBackground(HWND dialog, HDC dc, int width, int height)
{
    auto units = [dialog](int x, int y) {
        RECT r{0, 0, x, y};
        MapDialogRect(dialog, &r);
        return POINT{r.right, r.bottom};
    };
    const POINT bandEnd = units(0, 46);
    const POINT buttonsTop = units(0, 100);
    fill(dc, RECT{0, 0, width, height}, RGB(0xFF, 0xFF, 0xFF));
    fill(dc, RECT{0, bandEnd.y, width, bandEnd.y + 1}, RGB(0xC8, 0xC8, 0xC8));
    fill(dc, RECT{0, buttonsTop.y, width, height}, RGB(0xF0, 0xF0, 0xF0));
    const POINT panelTopLeft = units(6, 49);
    const POINT panelBottomRight = units(276, 97);
    roundBox(dc, panelTopLeft.x, panelTopLeft.y, panelBottomRight.x, panelBottomRight.y, units(8, 8).x,
             RGB(0xDC, 0xEB, 0xFA), RGB(0xA0, 0xC4, 0xE8));
    // The card at the panel's left, with its chip.
    const POINT cardTopLeft = units(16, 56);
    const POINT cardBottomRight = units(70, 90);
    roundBox(dc, cardTopLeft.x, cardTopLeft.y, cardBottomRight.x, cardBottomRight.y, units(4, 4).x,
             RGB(0x3C, 0x78, 0xC8), RGB(0x28, 0x50, 0x8C));
    const POINT chipTopLeft = units(22, 66);
    const POINT chipBottomRight = units(34, 76);
    roundBox(dc, chipTopLeft.x, chipTopLeft.y, chipBottomRight.x, chipBottomRight.y, units(2, 2).x,
             RGB(0xE6, 0xC8, 0x64), RGB(0xB4, 0x96, 0x3C));
    // The white field in which the entry sits.
    const POINT fieldTopLeft = units(80, 63);
    const POINT fieldBottomRight = units(212, 85);
    roundBox(dc, fieldTopLeft.x, fieldTopLeft.y, fieldBottomRight.x, fieldBottomRight.y, units(4, 4).x,
             RGB(0xFF, 0xFF, 0xFF), RGB(0xA0, 0xC4, 0xE8));
}

/// Paints the background surface of the client area: bitmap 134 of the module stretched over it when there is
/// one, else the drawing above; the surface stays for WM_ERASEBKGND.
void createBanner(DialogState& state, int width, int height)
{
    state.releaseSurface();
    HBITMAP bitmap =
        static_cast<HBITMAP>(LoadImageW(ownModule(), MAKEINTRESOURCEW(kBitmapId), IMAGE_BITMAP, 0, 0, LR_DEFAULTSIZE));
    HDC windowDc = GetDC(state.window);
    state.surface = CreateCompatibleDC(windowDc);
    state.surfaceBitmap = CreateCompatibleBitmap(windowDc, width, height);
    if (!state.surface || !state.surfaceBitmap) {
        if (state.surfaceBitmap) DeleteObject(state.surfaceBitmap);
        if (state.surface) DeleteDC(state.surface);
        state.surface = nullptr;
        state.surfaceBitmap = nullptr;
    } else {
        state.replacedBitmap = SelectObject(state.surface, state.surfaceBitmap);
        RECT all{0, 0, width, height};
        FillRect(state.surface, &all, GetSysColorBrush(COLOR_BTNFACE));
        if (bitmap) {
            BITMAP info{};
            GetObjectW(bitmap, sizeof info, &info);
            HDC source = CreateCompatibleDC(windowDc);
            HGDIOBJ old = SelectObject(source, bitmap);
            StretchBlt(state.surface, 0, 0, width, height, source, 0, 0, info.bmWidth, info.bmHeight, SRCCOPY);
            SelectObject(source, old);
            DeleteDC(source);
        } else {
            drawBackground(state.window, state.surface, width, height);
        }
    }
    if (bitmap) DeleteObject(bitmap);
    ReleaseDC(state.window, windowDc);
}

HFONT makeFont(int points, int weight, const wchar_t* face)
{
    HDC screen = GetDC(nullptr);
    const int height = -MulDiv(points, GetDeviceCaps(screen, LOGPIXELSY), 72);
    ReleaseDC(nullptr, screen);
    return CreateFontW(height, 0, 0, 0, weight, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_OUTLINE_PRECIS,
                       CLIP_DEFAULT_PRECIS, ANTIALIASED_QUALITY, VARIABLE_PITCH, face);
}

void bringForward(HWND dialog)
{
    SetForegroundWindow(dialog);
    SetActiveWindow(dialog);
    SetFocus(GetDlgItem(dialog, kIdEntry));
}

void onInitDialog(DialogState& state, HWND dialog)
{
    state.window = dialog;
    const std::wstring caption = kCaptionPrefix + state.layout->title;
    RECT client{};
    GetClientRect(dialog, &client);
    createBanner(state, client.right - client.left, client.bottom - client.top);
    BringWindowToTop(dialog);
    SetWindowTextW(dialog, caption.c_str());
    SetDlgItemTextW(dialog, kIdText, state.layout->text.c_str());
    state.titleFont = makeFont(11, FW_BOLD, L"Arial unicode MS");
    state.labelFont = makeFont(10, FW_NORMAL, L"Arial");
    SendDlgItemMessageW(dialog, kIdMainTitle, WM_SETFONT, reinterpret_cast<WPARAM>(state.titleFont), TRUE);
    SetDlgItemTextW(dialog, kIdMainTitle, state.layout->mainTitle.c_str());
    SendDlgItemMessageW(dialog, kIdLabel, WM_SETFONT, reinterpret_cast<WPARAM>(state.labelFont), TRUE);
    SetDlgItemTextW(dialog, kIdLabel, state.layout->label.c_str());
    const size_t limit = std::min(state.layout->maxLength, std::min(kMaxCharacters, state.capacity - 1));
    SendDlgItemMessageW(dialog, kIdEntry, EM_LIMITTEXT, static_cast<WPARAM>(limit), 0);
    bringForward(dialog);
}

INT_PTR CALLBACK dialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam)
{
    auto* state = static_cast<DialogState*>(GetPropW(dialog, kProperty));
    if (!state) {
        if (message != WM_INITDIALOG) return FALSE;
        state = reinterpret_cast<DialogState*>(lParam);
        if (!state) {
            EndDialog(dialog, IDCANCEL);
            return FALSE;
        }
        state->window = dialog;
        SetPropW(dialog, kProperty, state);
        onInitDialog(*state, dialog);
        SetTimer(dialog, kFocusTimer, kFocusDelayMs, nullptr);
        return FALSE;
    }
    switch (message) {
        case WM_COMMAND: {
            const int id = LOWORD(wParam);
            if (id == IDOK) {
                const size_t limit = std::min(kMaxCharacters + 1, state->capacity);
                const int n = GetDlgItemTextW(dialog, kIdEntry, state->buffer, static_cast<int>(limit));
                // OK on an empty entry asks for nothing: the dialog stays open.
                if (n <= 0) {
                    wipe(state->buffer, state->capacity);
                    return FALSE;
                }
                state->length = static_cast<size_t>(n);
                clearEntry(dialog);
                KillTimer(dialog, kFocusTimer);
                EndDialog(dialog, IDOK);
            } else if (id == IDCANCEL) {
                clearEntry(dialog);
                KillTimer(dialog, kFocusTimer);
                EndDialog(dialog, IDCANCEL);
            }
            return FALSE;
        }
        case WM_CLOSE:
            clearEntry(dialog);
            KillTimer(dialog, kFocusTimer);
            EndDialog(dialog, IDCANCEL);
            return FALSE;
        case WM_TIMER:
            // Once, a second after opening: the dialog comes to the front with the focus in the entry again.
            KillTimer(dialog, kFocusTimer);
            bringForward(dialog);
            return FALSE;
        case WM_ERASEBKGND: {
            if (!state->surface) return FALSE;
            RECT client{};
            GetClientRect(dialog, &client);
            BitBlt(reinterpret_cast<HDC>(wParam), 0, 0, client.right, client.bottom, state->surface, 0, 0, SRCCOPY);
            SetWindowLongPtrW(dialog, DWLP_MSGRESULT, TRUE);
            return TRUE;
        }
        case WM_CTLCOLORSTATIC: {
            HDC dc = reinterpret_cast<HDC>(wParam);
            const int id = GetDlgCtrlID(reinterpret_cast<HWND>(lParam));
            if (id == kIdLabel || id == kIdText) SetTextColor(dc, RGB(0, 0, 0));
            if (id == kIdMainTitle) SetTextColor(dc, RGB(0, 50, 150));
            SetBkMode(dc, TRANSPARENT);
            return reinterpret_cast<INT_PTR>(GetStockObject(NULL_BRUSH));
        }
        case WM_DESTROY:
            // Any other way out (the owner closing, the session ending) also leaves no text behind.
            clearEntry(dialog);
            RemovePropW(dialog, kProperty);
            state->window = nullptr;
            state->releaseSurface();
            KillTimer(dialog, kFocusTimer);
            return FALSE;
        default:
            return FALSE;
    }
}

/// Writes an extended dialog template (DLGTEMPLATEEX and its DLGITEMTEMPLATEEX items).
class TemplateWriter
{
public:
    void word(WORD w)
    {
        m_bytes.push_back(static_cast<uint8_t>(w & 0xFF));
        m_bytes.push_back(static_cast<uint8_t>(w >> 8));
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
    void item(DWORD style, DWORD exStyle, short x, short y, short cx, short cy, DWORD id, WORD classAtom,
              const wchar_t* caption)
    {
        align();
        dword(0);  // help id
        dword(exStyle);
        dword(style);
        word(static_cast<WORD>(x));
        word(static_cast<WORD>(y));
        word(static_cast<WORD>(cx));
        word(static_cast<WORD>(cy));
        dword(id);
        word(0xFFFF);
        word(classAtom);
        text(caption);
        word(0);  // no creation data
    }
    std::vector<uint8_t>& bytes() { return m_bytes; }

private:
    std::vector<uint8_t> m_bytes;
};

constexpr WORD kButton = 0x0080;
constexpr WORD kEdit = 0x0081;
constexpr WORD kStatic = 0x0082;
constexpr DWORD kStaticStyle = 0x50020020;

std::vector<uint8_t> buildTemplate()
{
    TemplateWriter t;
    t.word(1);       // version
    t.word(0xFFFF);  // extended template
    t.dword(0);      // help id
    t.dword(WS_EX_APPWINDOW);
    t.dword(0x92C800C8);  // popup, visible, clip children, caption, system menu, modal frame, set font, fixed sys
    t.word(6);            // items
    t.word(0);
    t.word(0);
    t.word(282);
    t.word(125);
    t.word(0);  // no menu
    t.word(0);  // the dialog class
    t.text(L"Security Windows");
    t.word(8);       // points
    t.word(0);       // weight
    t.word(1 << 8);  // not italic; character set 1
    t.text(L"MS Shell Dlg");
    t.item(0x50010001, 0, 177, 106, 50, 14, IDOK, kButton, L"OK");
    t.item(0x50010000, 0, 229, 106, 50, 14, IDCANCEL, kButton, L"Cancel");
    t.item(0x508120A0, WS_EX_TRANSPARENT, 84, 67, 124, 14, kIdEntry, kEdit, L"");
    t.item(kStaticStyle, WS_EX_TRANSPARENT, 84, 52, 124, 11, kIdLabel, kStatic, L"CAN");
    t.item(kStaticStyle, WS_EX_TRANSPARENT, 9, 4, 263, 14, kIdMainTitle, kStatic, L"maintitle");
    t.item(kStaticStyle, WS_EX_TRANSPARENT, 10, 18, 263, 24, kIdText, kStatic, L"Static");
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
    INT_PTR rc = -1;
    size_t typed = 0;
    {
        DialogState state;
        state.layout = &layout;
        state.buffer = buffer;
        state.capacity = capacity;
        std::vector<uint8_t> dialogTemplate = buildTemplate();
        rc = DialogBoxIndirectParamW(ownModule(), reinterpret_cast<LPCDLGTEMPLATEW>(dialogTemplate.data()),
                                     layout.parent, dialogProc, reinterpret_cast<LPARAM>(&state));
        typed = state.length;
    }
    if (rc == IDOK && typed > 0 && typed < capacity) {
        length = typed;
        return CredentialDialogResult::Ok;
    }
    wipe(buffer, capacity);
    return rc == IDCANCEL ? CredentialDialogResult::Cancelled : CredentialDialogResult::Failed;
}

}  // namespace scframework::platform
