// Reading a secret from the terminal without showing it.
#pragma once

#include <string>

namespace scframework::platform {

/// Writes the prompt to standard error and reads one line from the terminal with echo switched off
/// (restored afterwards); the line ends are not kept. False when standard input is not a terminal or
/// nothing could be read.
bool readSecretLine(const char* prompt, std::string& out);

}  // namespace scframework::platform
