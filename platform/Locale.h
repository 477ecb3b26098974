// The user's and the system's user-interface language as Windows language identifiers (LANGID).
#pragma once

#include <ctime>

#include "platform/WinTypes.h"

namespace scframework::platform {

/// GetUserDefaultUILanguage; on Linux derived from LC_ALL, LC_MESSAGES or LANG ("fr_FR.UTF-8").
/// 0 when unknown.
WORD userDefaultUILanguage();

/// GetSystemDefaultUILanguage; on Linux derived from the locale configured in /etc/default/locale.
/// 0 when unknown.
WORD systemDefaultUILanguage();

/// The LANGID of a POSIX locale name such as "pt_BR.UTF-8" or "de_DE@euro"; 0 when not known.
WORD langIdFromLocaleName(const char* name);

/// `time` as the local calendar time (localtime_s / localtime_r); false when it cannot be converted.
bool localTime(std::time_t time, std::tm& out);

}  // namespace scframework::platform
