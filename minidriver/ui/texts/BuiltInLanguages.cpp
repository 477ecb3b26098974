// The list of built-in languages with their tables.
#include "minidriver/ui/texts/BuiltInTexts.h"

namespace tessel::minidriver {

// Returns a pointer to one static array, so the caller must not free it, and writes the number of
// rows, 17, to count.
const BuiltInLanguage* builtInLanguages(size_t& count)
{
    using namespace texts;
    // Rows are not in number order, and 6, 12 and 14 do not occur: look a language up by its
    // number, not by its position.
    static const BuiltInLanguage languages[] = {
        {0, kEN_US, kEN_US_count},  {1, kFR_FR, kFR_FR_count},  {13, kAR_MA, kAR_MA_count}, {8, kRO_RO, kRO_RO_count},
        {10, kET_EE, kET_EE_count}, {9, kRU_RU, kRU_RU_count},  {7, kNL_NL, kNL_NL_count},  {15, kGL_ES, kGL_ES_count},
        {16, kKA_GE, kKA_GE_count}, {17, kHY_AM, kHY_AM_count}, {4, kES_ES, kES_ES_count},  {5, kPT_PT, kPT_PT_count},
        {3, kIT_IT, kIT_IT_count},  {2, kDE_DE, kDE_DE_count},  {11, kPL_PL, kPL_PL_count}, {18, kFI_FI, kFI_FI_count},
        {19, kSV_SE, kSV_SE_count},
    };
    count = sizeof(languages) / sizeof(languages[0]);
    return languages;
}

}  // namespace tessel::minidriver
