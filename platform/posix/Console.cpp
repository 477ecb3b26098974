// Secret input from the terminal through termios.
#include "platform/Console.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>

namespace scframework::platform {

// Returns false without prompting when standard input is not a terminal, so piped input is never
// taken as the secret.
bool readSecretLine(const char* prompt, std::string& out)
{
    out.clear();
    if (!isatty(STDIN_FILENO)) return false;
    termios saved{};
    if (tcgetattr(STDIN_FILENO, &saved) != 0) return false;
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // ECHONL still echoes the final newline while ECHO is off, so later output starts on a fresh
    // line.
    quiet.c_lflag |= ECHONL;
    std::fputs(prompt, stderr);
    std::fflush(stderr);
    if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) != 0) return false;
    int c;
    bool any = false;
    while ((c = std::getchar()) != EOF && c != '\n') {
        any = true;
        if (c != '\r') out.push_back(static_cast<char>(c));
    }
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    // Enter alone is a valid empty secret; end of input fails only if nothing was read before it.
    return any || c == '\n';
}

// A null terminal means none could be opened; restore is set only once saved holds settings worth
// putting back.
struct QuietTerminal::State
{
    FILE* terminal = nullptr;
    termios saved{};
    bool restore = false;
};

QuietTerminal::QuietTerminal() : m_state(std::make_unique<State>())
{
    const int fd = open("/dev/tty", O_RDWR | O_CLOEXEC);
    if (fd < 0) return;
    // From here the stream owns the descriptor, which is closed directly only when fdopen fails.
    m_state->terminal = fdopen(fd, "r+");
    if (!m_state->terminal) {
        close(fd);
        return;
    }
    // Echo goes off before the question appears, so that nothing typed after it is shown or dropped.
    if (tcgetattr(fd, &m_state->saved) == 0) {
        termios quiet = m_state->saved;
        quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
        quiet.c_lflag |= ECHONL;
        tcsetattr(fd, TCSAFLUSH, &quiet);
        m_state->restore = true;
    }
}

QuietTerminal::~QuietTerminal()
{
    if (!m_state->terminal) return;
    // Must come before fclose, which closes the descriptor the settings are applied through.
    if (m_state->restore) tcsetattr(fileno(m_state->terminal), TCSAFLUSH, &m_state->saved);
    std::fclose(m_state->terminal);
}

// The same stream as output(), owned by this object; null when no terminal was opened, so callers
// must check.
FILE* QuietTerminal::input() const
{
    return m_state->terminal;
}

FILE* QuietTerminal::output() const
{
    return m_state->terminal;
}

bool systemShowsDialogs()
{
    return false;
}

}  // namespace scframework::platform
