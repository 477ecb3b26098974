// Secret input from the console with echo switched off through the console mode.
#include "platform/Console.h"

#include <io.h>
#include <windows.h>

#include <cstdio>

namespace scframework::platform {

// Needs a real console: with input redirected from a file or pipe, GetConsoleMode fails and false
// is returned before any prompt appears.
bool readSecretLine(const char* prompt, std::string& out)
{
    out.clear();
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    if (input == INVALID_HANDLE_VALUE || !GetConsoleMode(input, &mode)) return false;
    std::fputs(prompt, stderr);
    std::fflush(stderr);
    if (!SetConsoleMode(input, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT))) return false;
    char c = 0;
    DWORD read = 0;
    bool any = false;
    while (ReadFile(input, &c, 1, &read, nullptr) && read == 1 && c != '\n') {
        any = true;
        // The console ends a line with "\r\n", so typing 12 and Enter yields "12".
        if (c != '\r') out.push_back(c);
    }
    SetConsoleMode(input, mode);
    std::fputs("\n", stderr);
    // A bare Enter succeeds with an empty `out`; false here means the input ended before anything
    // was read.
    return any || c == '\n';
}

// Both streams are open or both are null.
struct QuietTerminal::State
{
    FILE* input = nullptr;
    FILE* output = nullptr;
    HANDLE inputHandle = INVALID_HANDLE_VALUE;
    DWORD savedMode = 0;
    // Set only when echo was really switched off, so `savedMode` is valid whenever it is written
    // back.
    bool restore = false;
};

QuietTerminal::QuietTerminal() : m_state(std::make_unique<State>())
{
    // These names reach the console even when the standard streams are redirected.
    m_state->input = _wfopen(L"CONIN$", L"r");
    m_state->output = _wfopen(L"CONOUT$", L"w");
    if (!m_state->input || !m_state->output) {
        if (m_state->input) std::fclose(m_state->input);
        if (m_state->output) std::fclose(m_state->output);
        m_state->input = m_state->output = nullptr;
        return;
    }
    // The handle still belongs to the stream and is not closed separately.
    m_state->inputHandle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(m_state->input)));
    if (m_state->inputHandle != INVALID_HANDLE_VALUE && GetConsoleMode(m_state->inputHandle, &m_state->savedMode) &&
        SetConsoleMode(m_state->inputHandle, m_state->savedMode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)))
        m_state->restore = true;
}

QuietTerminal::~QuietTerminal()
{
    if (!m_state->input) return;
    // The mode goes back before fclose, which also closes the handle.
    if (m_state->restore) SetConsoleMode(m_state->inputHandle, m_state->savedMode);
    // Without echo the line end typed is not shown either.
    std::fputs("\n", m_state->output);
    std::fclose(m_state->input);
    std::fclose(m_state->output);
}

FILE* QuietTerminal::input() const
{
    return m_state->input;
}

FILE* QuietTerminal::output() const
{
    return m_state->output;
}

bool systemShowsDialogs()
{
    return true;
}

}  // namespace scframework::platform
