// Secret input from the terminal through termios.
#include "platform/Console.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>

namespace scframework::platform {

bool readSecretLine(const char* prompt, std::string& out)
{
    out.clear();
    if (!isatty(STDIN_FILENO)) return false;
    termios saved{};
    if (tcgetattr(STDIN_FILENO, &saved) != 0) return false;
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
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
    return any || c == '\n';
}

}  // namespace scframework::platform
