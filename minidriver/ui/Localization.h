// The text catalogue: built-in texts of 17 languages, optionally merged with a JSON localisation file.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>

#include <nlohmann/json_fwd.hpp>

namespace tessel::minidriver {

class Localization
{
public:
    using Table = std::unordered_map<std::string, std::wstring>;
    using Catalogue = std::unordered_map<int, Table>;

    /// The built-in catalogue, all 17 tables, filled on the first call (thread-safe; a failed fill is
    /// retried).
    static const Catalogue& builtIn();
    /// The built-in table of one language, filled on its first use (thread-safe; a failed fill is
    /// retried); null for a language without built-in texts. Filling one table costs a seventeenth of
    /// the whole catalogue.
    static const Table* builtInTable(int language);
    /// True once the built-in table of the language has been filled (for diagnostics and tests).
    static bool builtInTableFilled(int language);

    Localization() = default;
    explicit Localization(Catalogue tables) : m_tables(std::move(tables)) {}
    /// The built-in texts, each language's table filled when a lookup first needs it.
    static Localization builtInTexts();
    /// The built-in texts with the document's "LocalizationMap" merged over them. Throws the JSON
    /// library's exceptions for malformed content.
    explicit Localization(const nlohmann::json& document);

    /// This catalogue with every text of the overrides laid over it.
    Localization merge(const Localization& overrides) const;

    /// The text of the key (looked up in lower case) in the language, else in English, else the key
    /// itself with each byte widened.
    std::wstring getText(const std::string& key, int language) const;

    /// The tables this catalogue holds itself: for one made over the built-in texts (builtInTexts, the
    /// JSON file), only the texts laid over them.
    const Catalogue& tables() const { return m_tables; }
    /// True when lookups fall through to the built-in tables after this catalogue's own.
    bool overBuiltIn() const { return m_overBuiltIn; }

    /// The (length modifier, conversion) pairs of a printf-style text, in order; false when the text
    /// uses a '*' width or precision.
    static bool conversionSpecifiers(const std::wstring& text, std::wstring& signature);

private:
    /// The text of the key in one language: this catalogue's table, then the built-in one.
    const std::wstring* find(const std::string& lowerKey, int language) const;

    Catalogue m_tables;
    bool m_overBuiltIn = false;
};

/// The largest localisation file that is read.
constexpr std::size_t kMaxLocalizationFileSize = 4 * 1024 * 1024;

/// The active catalogue for a localisation file path: the file's texts merged over the built-in ones,
/// or the built-in texts alone when the path is empty or names nothing. Built-in tables are filled when
/// first needed, so only the languages in use cost their conversion. `parseFailed` is set when the
/// file was read but did not parse or build (the caller logs "Localization file parsing failed").
/// Only a regular file is read: anything else of that name (a FIFO, a device, a folder), a file larger
/// than kMaxLocalizationFileSize or one that cannot be read is ignored, and `ignored` (when given)
/// receives why, for the caller to log.
Localization loadActiveCatalogue(const std::string& path, bool& parseFailed, std::string* ignored = nullptr);

/// The (key, UTF-8 text) pairs of one built-in language: `count` pairs at `pairs`, each the key and then the
/// text, every one ended by a NUL. One block of characters per language rather than a table of pointers:
/// the loader would otherwise have to write every table at every load.
struct BuiltInLanguage
{
    int language;
    const char* pairs;
    size_t count;
};

/// The built-in languages in the order they are added to the catalogue.
const BuiltInLanguage* builtInLanguages(size_t& count);

void addTexts_EN_US(Localization::Catalogue& catalogue);
void addTexts_FR_FR(Localization::Catalogue& catalogue);
void addTexts_DE_DE(Localization::Catalogue& catalogue);
void addTexts_IT_IT(Localization::Catalogue& catalogue);
void addTexts_ES_ES(Localization::Catalogue& catalogue);
void addTexts_PT_PT(Localization::Catalogue& catalogue);
void addTexts_NL_NL(Localization::Catalogue& catalogue);
void addTexts_RO_RO(Localization::Catalogue& catalogue);
void addTexts_RU_RU(Localization::Catalogue& catalogue);
void addTexts_ET_EE(Localization::Catalogue& catalogue);
void addTexts_PL_PL(Localization::Catalogue& catalogue);
void addTexts_AR_MA(Localization::Catalogue& catalogue);
void addTexts_GL_ES(Localization::Catalogue& catalogue);
void addTexts_KA_GE(Localization::Catalogue& catalogue);
void addTexts_HY_AM(Localization::Catalogue& catalogue);
void addTexts_FI_FI(Localization::Catalogue& catalogue);
void addTexts_SV_SE(Localization::Catalogue& catalogue);

}  // namespace tessel::minidriver
