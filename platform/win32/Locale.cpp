// UI language on Windows.
#include "platform/Locale.h"

#include <windows.h>

namespace scframework::platform {

// Reports the user's and the system's UI language, answers 0 for a locale name, and converts times
// with localtime_s.
WORD userDefaultUILanguage()
{
    return GetUserDefaultUILanguage();
}

WORD systemDefaultUILanguage()
{
    return GetSystemDefaultUILanguage();
}

WORD langIdFromLocaleName(const char*)
{
    return 0;
}

bool localTime(std::time_t time, std::tm& out)
{
    return localtime_s(&out, &time) == 0;
}

}  // namespace scframework::platform
