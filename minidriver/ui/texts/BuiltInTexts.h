// The built-in text tables, one block of NUL-ended (key, UTF-8 text) pairs per language.
#pragma once

#include <cstddef>

#include "minidriver/ui/Localization.h"

namespace tessel::minidriver::texts {

#define TESSEL_TEXT_TABLE(code)  \
    extern const char k##code[]; \
    extern const size_t k##code##_count;
TESSEL_TEXT_TABLE(EN_US)
TESSEL_TEXT_TABLE(FR_FR)
TESSEL_TEXT_TABLE(DE_DE)
TESSEL_TEXT_TABLE(IT_IT)
TESSEL_TEXT_TABLE(ES_ES)
TESSEL_TEXT_TABLE(PT_PT)
TESSEL_TEXT_TABLE(NL_NL)
TESSEL_TEXT_TABLE(RO_RO)
TESSEL_TEXT_TABLE(RU_RU)
TESSEL_TEXT_TABLE(ET_EE)
TESSEL_TEXT_TABLE(PL_PL)
TESSEL_TEXT_TABLE(AR_MA)
TESSEL_TEXT_TABLE(GL_ES)
TESSEL_TEXT_TABLE(KA_GE)
TESSEL_TEXT_TABLE(HY_AM)
TESSEL_TEXT_TABLE(FI_FI)
TESSEL_TEXT_TABLE(SV_SE)
#undef TESSEL_TEXT_TABLE

}  // namespace tessel::minidriver::texts
