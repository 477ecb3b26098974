// User-interface language codes and their numbers; the numbering is shared with the text catalogue,
// the settings and the PIN-pad support, so it never changes.
#pragma once

#include <string>
#include <unordered_map>

namespace tessel::minidriver {

/// The number that no language has.
inline constexpr int kNoLanguage = 21;

/// Code -> language number: "EN_US" 0 ... "SV_SE" 19, "Custom" 20.
const std::unordered_map<std::string, int>& languageMap();

/// The language number of a code, compared in upper case; kNoLanguage when no language has it.
int languageIdFromCode(const std::string& code);

}  // namespace tessel::minidriver
