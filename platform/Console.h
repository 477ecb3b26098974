// Reading a secret from the terminal without showing it.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

namespace scframework::platform {

/// Writes the prompt to standard error and reads one line from the terminal with echo switched off
/// (restored afterwards); the line ends are not kept. False when standard input is not a terminal or
/// nothing could be read.
bool readSecretLine(const char* prompt, std::string& out);

/// The process's controlling terminal, opened for a question whose answer is not shown: echo is off (each
/// line end still shown) while the object lives, and restored when it goes. The controlling terminal is
/// /dev/tty on Linux and the console (CONIN$, CONOUT$) on Windows, whatever standard input and output are.
class QuietTerminal
{
public:
    QuietTerminal();
    ~QuietTerminal();
    QuietTerminal(const QuietTerminal&) = delete;
    QuietTerminal& operator=(const QuietTerminal&) = delete;

    /// Where the answer is read from, and where the question goes; null when the process has no terminal.
    FILE* input() const;
    FILE* output() const;

private:
    struct State;
    std::unique_ptr<State> m_state;
};

/// Whether this system asks the user in dialogs of its own (Windows); where it does not (Linux, whose dialogs
/// are a headless back end that tests drive), a helper program asks on the terminal.
bool systemShowsDialogs();

}  // namespace scframework::platform
