// What the dialog tests under Wine look at on the screen: this process's dialog windows (task dialogs and message
// boxes), their child windows' texts and progress bar, and the screenshot handshake with run-on-display.sh.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace dialogtest {

inline std::wstring className(HWND hwnd)
{
    wchar_t name[64] = {};
    GetClassNameW(hwnd, name, 64);
    return name;
}

inline std::wstring windowText(HWND hwnd)
{
    wchar_t text[512] = {};
    GetWindowTextW(hwnd, text, 512);
    return text;
}

inline BOOL CALLBACK collectOwnDialog(HWND hwnd, LPARAM data)
{
    DWORD pid = 0;
    GetWindowThreadProcessId(hwnd, &pid);
    if (pid == GetCurrentProcessId() && IsWindowVisible(hwnd) && className(hwnd) == L"#32770")
        reinterpret_cast<std::vector<HWND>*>(data)->push_back(hwnd);
    return TRUE;
}

/// This process's visible dialog windows (task dialogs and message boxes).
inline std::vector<HWND> ownDialogs()
{
    std::vector<HWND> found;
    EnumWindows(collectOwnDialog, reinterpret_cast<LPARAM>(&found));
    return found;
}

struct Children
{
    std::vector<std::wstring> texts;
    HWND progress = nullptr;
};

inline BOOL CALLBACK collectChild(HWND hwnd, LPARAM data)
{
    auto* c = reinterpret_cast<Children*>(data);
    if (className(hwnd) == L"msctls_progress32") c->progress = hwnd;
    const std::wstring text = windowText(hwnd);
    if (!text.empty()) c->texts.push_back(text);
    return TRUE;
}

inline Children childrenOf(HWND dialog)
{
    Children children;
    EnumChildWindows(dialog, collectChild, reinterpret_cast<LPARAM>(&children));
    return children;
}

inline bool contains(const std::vector<std::wstring>& texts, const std::wstring& wanted)
{
    for (const auto& t : texts)
        if (t.find(wanted) != std::wstring::npos) return true;
    return false;
}

/// Waits (at most `ms`) for a dialog of this process other than `except` that `match` accepts.
template <class Match>
HWND waitForDialogWhere(Match match, HWND except = nullptr, int ms = 10000)
{
    for (int waited = 0; waited < ms; waited += 20) {
        for (HWND hwnd : ownDialogs())
            if (hwnd != except && match(hwnd)) return hwnd;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return nullptr;
}

/// Waits (at most 10 s) for a dialog of this process other than `except`.
inline HWND waitForDialog(HWND except = nullptr)
{
    return waitForDialogWhere([](HWND) { return true; }, except);
}

/// With TESSEL_PROMPT_SHOTS set: tells the runner that `name` is on screen and waits until it took the shot.
inline void screenshot(const std::string& name)
{
    const char* folder = std::getenv("TESSEL_PROMPT_SHOTS");
    if (!folder || !*folder) return;
    const std::string base = std::string(folder) + "\\" + name;
    std::ofstream(base + ".ready") << name;
    for (int i = 0; i < 1500; ++i) {
        if (std::ifstream(base + ".done")) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "no screenshot of " << name;
}

}  // namespace dialogtest
