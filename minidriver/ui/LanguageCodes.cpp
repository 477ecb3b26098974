// The language-code table.
#include "minidriver/ui/LanguageCodes.h"

#include <algorithm>

namespace tessel::minidriver {

namespace {

// Turns a language code into its fixed number by scanning the table, with both sides raised to
// upper case in ASCII only, so the process locale has no influence.
std::string upper(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
        return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : static_cast<char>(c);
    });
    return text;
}

}  // namespace

const std::unordered_map<std::string, int>& languageMap()
{
    static const std::unordered_map<std::string, int> map = {
        {"EN_US", 0},  {"FR_FR", 1},  {"DE_DE", 2},  {"IT_IT", 3},  {"ES_ES", 4},  {"PT_PT", 5},  {"PT_BR", 6},
        {"NL_NL", 7},  {"RO_RO", 8},  {"RU_RU", 9},  {"ET_EE", 10}, {"PL_PL", 11}, {"JA_JP", 12}, {"AR_MA", 13},
        {"CA_ES", 14}, {"GL_ES", 15}, {"KA_GE", 16}, {"HY_AM", 17}, {"FI_FI", 18}, {"SV_SE", 19}, {"Custom", 20},
    };
    return map;
}

int languageIdFromCode(const std::string& code)
{
    const std::string wanted = upper(code);
    // A direct find would miss the mixed-case key: "custom" becomes "CUSTOM", which matches
    // "Custom" only once that is raised too, giving 20.
    for (const auto& [name, number] : languageMap())
        if (upper(name) == wanted) return number;
    return kNoLanguage;
}

}  // namespace tessel::minidriver
