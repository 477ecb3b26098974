// UI language on Linux: the locale environment stands for the Windows user-interface language.
#include "platform/Locale.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace scframework::platform {

namespace {

struct LocaleEntry
{
    const char* language;
    const char* country;  // nullptr: any country
    WORD langId;
};

// Windows LANGIDs: primary language in the low 10 bits, sub-language above.
const LocaleEntry kLocales[] = {
    {"en", nullptr, 0x0409}, {"fr", nullptr, 0x040C}, {"de", nullptr, 0x0407}, {"it", nullptr, 0x0410},
    {"es", nullptr, 0x0C0A}, {"pt", "BR", 0x0416},    {"pt", nullptr, 0x0816}, {"nl", nullptr, 0x0413},
    {"ka", nullptr, 0x0437}, {"ro", nullptr, 0x0418}, {"ru", nullptr, 0x0419}, {"et", nullptr, 0x0425},
    {"pl", nullptr, 0x0415}, {"fi", nullptr, 0x040B}, {"sv", nullptr, 0x041D}, {"ja", nullptr, 0x0411},
    {"ar", "MA", 0x1801},    {"ar", nullptr, 0x0401}, {"gl", nullptr, 0x0456}, {"ca", nullptr, 0x0403},
    {"hy", nullptr, 0x042B},
};

WORD fromEnvironment(const char* const* names)
{
    for (const char* const* n = names; *n; ++n) {
        const char* value = std::getenv(*n);
        if (value && *value) return langIdFromLocaleName(value);
    }
    return 0;
}

}  // namespace

WORD langIdFromLocaleName(const char* name)
{
    if (!name) return 0;
    std::string text(name);
    size_t cut = text.find_first_of(".@");
    if (cut != std::string::npos) text.resize(cut);
    std::string language = text.substr(0, text.find('_'));
    std::string country = text.find('_') == std::string::npos ? std::string() : text.substr(text.find('_') + 1);
    for (const LocaleEntry& e : kLocales) {
        if (language != e.language) continue;
        if (e.country && country != e.country) continue;
        return e.langId;
    }
    return 0;
}

WORD userDefaultUILanguage()
{
    static const char* const names[] = {"LC_ALL", "LC_MESSAGES", "LANG", nullptr};
    return fromEnvironment(names);
}

WORD systemDefaultUILanguage()
{
    // Read with plain calls: a stream costs more to set up than this small file costs to read. Only the
    // first 4 KiB count, which a locale file does not pass.
    std::string text;
    const int fd = ::open("/etc/default/locale", O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd >= 0) {
        char buffer[4096];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) text.assign(buffer, static_cast<size_t>(n));
        ::close(fd);
    }
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line.rfind("LANG=", 0) != 0) continue;
        std::string value = line.substr(5);
        if (!value.empty() && value.front() == '"') value = value.substr(1, value.find('"', 1) - 1);
        return langIdFromLocaleName(value.c_str());
    }
    return 0;
}

bool localTime(std::time_t time, std::tm& out)
{
    return localtime_r(&time, &out) != nullptr;
}

}  // namespace scframework::platform
