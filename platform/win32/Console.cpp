// Secret input from the console with echo switched off through the console mode.
#include "platform/Console.h"

#include <windows.h>

#include <cstdio>

namespace scframework::platform {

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
        if (c != '\r') out.push_back(c);
    }
    SetConsoleMode(input, mode);
    std::fputs("\n", stderr);
    return any || c == '\n';
}

}  // namespace scframework::platform
