// Text catalogue: filling, merging the localisation file, lookups.
#include "minidriver/ui/Localization.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string_view>

#include <nlohmann/json.hpp>

#include "minidriver/ui/LanguageCodes.h"
#include "platform/FileTrust.h"
#include "platform/Text.h"

namespace tessel::minidriver {

namespace {

// Looks up user-interface texts by key and language, with texts from an optional JSON file laid
// over built-in tables. loadActiveCatalogue reads the file and hands it to the JSON constructor,
// which keeps only texts whose format specifiers fit the English ones; if that fails, the built-in
// texts serve alone. getText tries the wanted language, then English, then returns the key itself,
// and at each language find asks the object's own table before the built-in one. Built-in tables
// are shared by the process and decoded on first use, so a Localization object holds just its own
// texts plus a flag.
std::wstring fromUtf8(const std::string& text)
{
    std::wstring out;
    if (!scframework::platform::utf8ToWide(text, out)) throw std::range_error("bad conversion");
    return out;
}

std::string lowerAscii(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::string upperAscii(std::string text)
{
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// Languages are numbered 0 to 20; the slots of the built-in tables, each filled once on first use.
constexpr int kLanguageSlots = 21;

// The once flag guards the fill, after which present and table are only read, so they need no
// lock. filled is atomic because builtInTableFilled reads it without going through the once flag.
struct BuiltInSlot
{
    std::once_flag once;
    std::atomic<bool> filled{false};
    bool present = false;
    Localization::Table table;
};

BuiltInSlot* builtInSlots()
{
    static BuiltInSlot slots[kLanguageSlots];
    return slots;
}

void fillTable(BuiltInSlot& slot, int language)
{
    size_t count = 0;
    const BuiltInLanguage* languages = builtInLanguages(count);
    for (size_t i = 0; i < count; ++i) {
        if (languages[i].language != language) continue;
        Localization::Table table;
        table.reserve(languages[i].count);
        const char* next = languages[i].pairs;
        for (size_t k = 0; k < languages[i].count; ++k) {
            const std::string_view key(next);
            // Keys and texts lie end to end, each closed by a zero byte: for "ok\0Fine\0" the key
            // has 2 characters, the text starts at offset 3, and the next key at 3 + 4 + 1 = 8.
            const char* text = next + key.size() + 1;
            next = text + std::strlen(text) + 1;
            table.emplace(std::string(key), fromUtf8(text));
        }
        // Moved in only when complete, so a conversion that throws midway leaves the slot empty
        // for the next try.
        slot.table = std::move(table);
        slot.present = true;
        break;
    }
    // Set as well when no table matches the language, so it means the search is done, not that
    // texts exist.
    slot.filled = true;
}

void addLanguage(Localization::Catalogue& catalogue, int language)
{
    // Makes a repeated call harmless, which builtIn relies on when it starts over after an
    // exception.
    if (catalogue.count(language)) return;
    if (const Localization::Table* table = Localization::builtInTable(language)) catalogue.emplace(language, *table);
}

const std::string& requireString(const nlohmann::json& value)
{
    // The library's own type error ("type must be string, but is ...") fails the whole file.
    return value.get_ref<const std::string&>();
}

}  // namespace

// The number given here and in the builders below must agree with languageMap. 6, 12, 14 and 20
// have no builder.
void addTexts_EN_US(Localization::Catalogue& c)
{
    addLanguage(c, 0);
}
void addTexts_FR_FR(Localization::Catalogue& c)
{
    addLanguage(c, 1);
}
void addTexts_DE_DE(Localization::Catalogue& c)
{
    addLanguage(c, 2);
}
void addTexts_IT_IT(Localization::Catalogue& c)
{
    addLanguage(c, 3);
}
void addTexts_ES_ES(Localization::Catalogue& c)
{
    addLanguage(c, 4);
}
void addTexts_PT_PT(Localization::Catalogue& c)
{
    addLanguage(c, 5);
}
void addTexts_NL_NL(Localization::Catalogue& c)
{
    addLanguage(c, 7);
}
void addTexts_RO_RO(Localization::Catalogue& c)
{
    addLanguage(c, 8);
}
void addTexts_RU_RU(Localization::Catalogue& c)
{
    addLanguage(c, 9);
}
void addTexts_ET_EE(Localization::Catalogue& c)
{
    addLanguage(c, 10);
}
void addTexts_PL_PL(Localization::Catalogue& c)
{
    addLanguage(c, 11);
}
void addTexts_AR_MA(Localization::Catalogue& c)
{
    addLanguage(c, 13);
}
void addTexts_GL_ES(Localization::Catalogue& c)
{
    addLanguage(c, 15);
}
void addTexts_KA_GE(Localization::Catalogue& c)
{
    addLanguage(c, 16);
}
void addTexts_HY_AM(Localization::Catalogue& c)
{
    addLanguage(c, 17);
}
void addTexts_FI_FI(Localization::Catalogue& c)
{
    addLanguage(c, 18);
}
void addTexts_SV_SE(Localization::Catalogue& c)
{
    addLanguage(c, 19);
}

const Localization::Table* Localization::builtInTable(int language)
{
    if (language < 0 || language >= kLanguageSlots) return nullptr;
    BuiltInSlot& slot = builtInSlots()[language];
    // A fill that throws (memory exhausted) leaves the flag unset, so the next call tries again.
    std::call_once(slot.once, fillTable, slot, language);
    return slot.present ? &slot.table : nullptr;
}

bool Localization::builtInTableFilled(int language)
{
    return language >= 0 && language < kLanguageSlots && builtInSlots()[language].filled;
}

Localization Localization::builtInTexts()
{
    Localization texts;
    texts.m_overBuiltIn = true;
    return texts;
}

// Unlike builtInTable, this copies the tables of the listed languages into one catalogue. The
// reference can be used without the lock because the catalogue no longer changes once complete is
// set.
const Localization::Catalogue& Localization::builtIn()
{
    static Catalogue catalogue;
    static std::mutex mutex;
    static bool complete = false;
    std::lock_guard<std::mutex> lock(mutex);
    if (!complete) {
        // A builder that throws leaves the tables already added; the next call runs the rest.
        addTexts_EN_US(catalogue);
        addTexts_FR_FR(catalogue);
        addTexts_AR_MA(catalogue);
        addTexts_RO_RO(catalogue);
        addTexts_ET_EE(catalogue);
        addTexts_RU_RU(catalogue);
        addTexts_NL_NL(catalogue);
        addTexts_GL_ES(catalogue);
        addTexts_KA_GE(catalogue);
        addTexts_HY_AM(catalogue);
        addTexts_ES_ES(catalogue);
        addTexts_PT_PT(catalogue);
        addTexts_IT_IT(catalogue);
        addTexts_DE_DE(catalogue);
        addTexts_PL_PL(catalogue);
        addTexts_FI_FI(catalogue);
        addTexts_SV_SE(catalogue);
        complete = true;
    }
    return catalogue;
}

// Reduces a format string to the argument types it expects: each conversion adds %, its length
// modifier and its letter, while flags, width and precision are dropped. "%-5d of %ls, 100%%"
// gives "%d%ls" and true. The result is false when a * occurs, since that takes an extra argument
// the signature does not show.
bool Localization::conversionSpecifiers(const std::wstring& text, std::wstring& signature)
{
    signature.clear();
    bool noStar = true;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != L'%') continue;
        ++i;
        if (i < text.size() && text[i] == L'%') continue;
        while (i < text.size() && std::wstring(L"-+ #0'").find(text[i]) != std::wstring::npos) ++i;
        while (i < text.size() && ((text[i] >= L'0' && text[i] <= L'9') || text[i] == L'*')) {
            if (text[i] == L'*') noStar = false;
            ++i;
        }
        if (i < text.size() && text[i] == L'.') {
            ++i;
            while (i < text.size() && ((text[i] >= L'0' && text[i] <= L'9') || text[i] == L'*')) {
                if (text[i] == L'*') noStar = false;
                ++i;
            }
        }
        std::wstring length;
        // Digits belong to this set for I32 and I64: "%I64u" gives the modifier "I64" and then the
        // letter u.
        while (i < text.size() && std::wstring(L"hlLqjztwI3264").find(text[i]) != std::wstring::npos) {
            length += text[i];
            ++i;
        }
        signature += L'%';
        signature += length;
        // A % at the very end still leaves a bare % in the signature, so such a text does not pass
        // as free of conversions.
        if (i < text.size()) signature += text[i];
    }
    return noStar;
}

Localization::Localization(const nlohmann::json& document) : m_overBuiltIn(true)
{
    const nlohmann::json& map = document.at("LocalizationMap");
    Catalogue overrides;

    auto takeEntry = [&overrides](const nlohmann::json& entry) {
        if (!entry.is_object()) return;
        auto language = entry.find("Language");
        if (language == entry.end()) return;
        const int number = languageIdFromCode(upperAscii(requireString(*language)));
        if (number == kNoLanguage) return;
        auto strings = entry.find("Strings");
        if (strings == entry.end()) return;
        Table table;
        if (strings->is_object()) {
            for (auto it = strings->begin(); it != strings->end(); ++it)
                table[it.key()] = fromUtf8(requireString(it.value()));
        } else if (strings->is_array()) {
            size_t index = 0;
            for (const auto& value : *strings) table[std::to_string(index++)] = fromUtf8(requireString(value));
        } else if (!strings->is_null()) {
            table[""] = fromUtf8(requireString(*strings));
        }
        // emplace keeps the first entry of a language; a second one for the same number is
        // ignored, not merged.
        overrides.emplace(number, std::move(table));
    };

    if (map.is_array()) {
        for (const auto& entry : map) takeEntry(entry);
    } else if (map.is_object()) {
        for (const auto& [name, entry] : map.items()) takeEntry(entry);
    } else if (!map.is_null()) {
        takeEntry(map);
    }

    // A text whose conversion specifiers differ from the English text's would be used as a format with
    // arguments it does not expect, so it is dropped and the built-in text stays.
    const Table* english = builtInTable(0);
    for (auto& [number, table] : overrides) {
        for (auto it = table.begin(); it != table.end();) {
            std::wstring overrideSig;
            const bool noStar = conversionSpecifiers(it->second, overrideSig);
            bool keep = false;
            auto reference = english ? english->find(it->first) : Table::const_iterator();
            if (english && reference != english->end()) {
                std::wstring referenceSig;
                conversionSpecifiers(reference->second, referenceSig);
                // Order counts: "%d %s" against the English "%s %d" is dropped, while "%5d"
                // against "%d" stays. A * is refused even if the English text has one.
                keep = noStar && overrideSig == referenceSig;
            } else {
                // With no English text to compare against, only a text that takes no arguments is
                // kept.
                keep = noStar && overrideSig.empty();
            }
            it = keep ? std::next(it) : table.erase(it);
        }
    }
    // The built-in tables stay where they are; lookups reach them after the file's texts.
    m_tables = std::move(overrides);
}

Localization Localization::merge(const Localization& overrides) const
{
    Catalogue result = m_tables;
    for (const auto& [number, table] : overrides.m_tables) {
        Table& target = result[number];
        // Replaces key by key, so texts the overrides lack remain. Only the overrides' own tables
        // are read, not the built-in texts behind them.
        for (const auto& [key, text] : table) target[key] = text;
    }
    Localization merged(std::move(result));
    merged.m_overBuiltIn = m_overBuiltIn;
    return merged;
}

// lowerKey must already be lower case, as keys are compared exactly. The pointer leads into this
// object's table or a built-in one, so it must not outlive this object.
const std::wstring* Localization::find(const std::string& lowerKey, int language) const
{
    // A catalogue over the built-in texts answers as the merge of its own table over the built-in one.
    if (auto table = m_tables.find(language); table != m_tables.end()) {
        if (auto text = table->second.find(lowerKey); text != table->second.end()) return &text->second;
    }
    if (m_overBuiltIn) {
        if (const Table* table = builtInTable(language)) {
            if (auto text = table->find(lowerKey); text != table->end()) return &text->second;
        }
    }
    return nullptr;
}

std::wstring Localization::getText(const std::string& key, int language) const
{
    const std::string lower = lowerAscii(key);
    for (int lang : {language, 0}) {
        if (const std::wstring* text = find(lower, lang)) return *text;
    }
    std::wstring widened;
    widened.reserve(key.size());
    // Widened byte by byte through unsigned char, so a key that is not valid UTF-8 cannot throw
    // and a byte such as 0xE9 becomes 0x00E9, not a sign-extended value.
    for (unsigned char c : key) widened.push_back(static_cast<wchar_t>(c));
    return widened;
}

Localization loadActiveCatalogue(const std::string& path, bool& parseFailed, std::string* ignored)
{
    parseFailed = false;
    if (ignored) ignored->clear();
    if (!path.empty()) {
        // Read whole through the platform so that a FIFO or a device of that name is refused instead of
        // holding the process; every translation of the catalogue together is far below the bound.
        std::string document, why;
        const scframework::platform::RegularFileRead read =
            scframework::platform::readRegularFile(path, kMaxLocalizationFileSize, document, why);
        if (read == scframework::platform::RegularFileRead::Read) {
            try {
                // The constructor's exceptions land here too, so one value of the wrong type
                // discards every text of the file rather than leaving part of them active.
                return Localization(nlohmann::json::parse(document));
            } catch (const std::exception&) {
                parseFailed = true;
            }
        } else if (read == scframework::platform::RegularFileRead::Refused && ignored) {
            *ignored = why;
        }
    }
    return Localization::builtInTexts();
}

}  // namespace tessel::minidriver
