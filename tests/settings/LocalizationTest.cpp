// The text catalogue: built-in tables, lookups with their fallbacks, and merging the JSON file.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <utility>

#include "minidriver/ui/LanguageCodes.h"
#include "minidriver/ui/Localization.h"

namespace {

using tessel::minidriver::kNoLanguage;
using tessel::minidriver::languageIdFromCode;
using tessel::minidriver::Localization;

// Checks the text catalogue from language codes up to loading a file from disk. languageIdFromCode
// turns a code into the number that selects a table, getText looks a key up there with English and
// then the key itself as fallbacks, and a JSON document merges its texts over the built-in ones.
// loadActiveCatalogue adds the file handling and still yields usable texts when the file cannot be
// used. The tests share no objects, but those that load from a path use fixed names in the
// temporary folder and remove them afterwards.
TEST(LanguageCodes, Lookups)
{
    struct Case
    {
        const char* code;
        int number;
    } cases[] = {
        {"EN_US", 0}, {"SV_SE", 19}, {"Custom", 20}, {"en_us", 0}, {"custom", 20}, {"CUSTOM", 20}, {"fr_fr", 1},
        {"Fr_Fr", 1}, {"", 21},      {"XX_YY", 21},  {"EN", 21},   {"en-US", 21},  {"EN_US ", 21},
    };
    // Case is ignored, but nothing else is normalised: "en_us" gives 0, while "en-US" with a
    // hyphen and "EN_US " with a trailing space give 21.
    for (const Case& c : cases) EXPECT_EQ(languageIdFromCode(c.code), c.number) << c.code;
    std::set<int> numbers;
    for (const auto& [code, number] : tessel::minidriver::languageMap()) numbers.insert(number);
    // The set drops repeated numbers, so 21 distinct values with a minimum of 0 and a maximum of
    // 20 prove that the numbers run without a gap.
    EXPECT_EQ(numbers.size(), 21u);
    EXPECT_EQ(*numbers.begin(), 0);
    EXPECT_EQ(*numbers.rbegin(), 20);
    // The "no language" value lies one past the last real number, so it can't collide with a
    // table.
    EXPECT_EQ(kNoLanguage, 21);
}

TEST(BuiltInCatalogue, TablesKeysAndSpecifiers)
{
    const Localization::Catalogue& c = Localization::builtIn();
    // Of the 21 language numbers, 17 have a table; the four without one are listed below.
    ASSERT_EQ(c.size(), 17u);
    const Localization::Table& english = c.at(0);
    ASSERT_EQ(english.size(), 110u);
    for (int none : {6, 12, 14, 20}) EXPECT_EQ(c.count(none), 0u) << none;
    for (const auto& [number, table] : c) {
        SCOPED_TRACE(number);
        // Together with the check that each key exists in English, a size of 110 means the same
        // key set as English. Table 5 lacks 28 of those keys.
        EXPECT_EQ(table.size(), number == 5 ? 82u : 110u);
        for (const auto& [key, text] : table) {
            SCOPED_TRACE(key);
            // Asserted, since english.at(key) below would throw for an unknown key.
            ASSERT_TRUE(english.count(key)) << "key unknown to English";
            std::wstring mine, reference;
            EXPECT_TRUE(Localization::conversionSpecifiers(text, mine));
            // The result is not checked here because English is table 0 and passes through the
            // same loop itself.
            Localization::conversionSpecifiers(english.at(key), reference);
            // A translation must take the same arguments as the English text, or formatting it
            // would read the wrong ones.
            EXPECT_EQ(mine, reference);
            EXPECT_FALSE(text.empty());
        }
        // Lookups find lower-case keys whatever the caller's case, so a stored key with a capital
        // could not be reached.
        for (const auto& [key, text] : table)
            for (char ch : key) EXPECT_FALSE(ch >= 'A' && ch <= 'Z') << key;
    }
    // The Portuguese table leaves out the helper program's texts and the digital-signature PINs.
    for (const auto& [key, text] : c.at(5)) {
        // Searching backwards from position 0 can match only at the start, so this is a test for
        // the prefix.
        EXPECT_NE(key.rfind("tesselui_", 0), 0u) << key;
        EXPECT_NE(key, "digital_signature_pin");
    }
}

TEST(BuiltInCatalogue, LookupFallbacks)
{
    Localization l(Localization::builtIn());
    EXPECT_EQ(l.getText("ok", 0), L"OK");
    EXPECT_EQ(l.getText("pin_blocked", 0), L"%ls is blocked");
    EXPECT_NE(l.getText("cancel", 18), L"Cancel");  // Finnish
    // 6, 12 and 14 have no table, 21 is kNoLanguage, and 100 and -1 are out of range; all of them
    // end at the English text.
    for (int lang : {6, 12, 14, 21, 100, -1}) EXPECT_EQ(l.getText("cancel", lang), L"Cancel") << lang;
    // The fallback works per key too: table 5 exists but lacks this one, so English answers.
    EXPECT_EQ(l.getText("tesselui_exit", 5), L"&Exit");
    EXPECT_EQ(l.getText("digital_signature_pin", 5), L"Digital signature PIN");
    EXPECT_EQ(l.getText("PINPAD_CANCEL", 0), l.getText("pinpad_cancel", 0));
    // An unknown key comes back as its own text with its capitals kept, although the lookup
    // ignores case.
    EXPECT_EQ(l.getText("No_Such_Key", 1), L"No_Such_Key");
    // An unknown key is widened byte by byte, not decoded as UTF-8: the two bytes C3 A9 become two
    // characters.
    EXPECT_EQ(l.getText("cl\xC3\xA9", 0), std::wstring(L"cl") + wchar_t(0xC3) + wchar_t(0xA9));
    EXPECT_EQ(l.getText("signature pin", 0), L"Signature PIN");
    EXPECT_EQ(l.getText("signature_pin", 0), L"Signature PIN");
    EXPECT_EQ(l.getText("card_access_number", 0), L"CAN");
    EXPECT_EQ(l.getText("can", 0), L"CAN");
}

// Malformed JSON throws from the parser and a wrong structure from the constructor, so callers see
// both kinds of failure through this one helper.
Localization fromText(const std::string& text)
{
    return Localization(nlohmann::json::parse(text));
}

TEST(LocalisationFile, MergesOverBuiltInTexts)
{
    // The first entry for a language wins and later ones are skipped whole. "FI-FI" is no known
    // code because of its hyphen, and the entries without a language, the number and the bare
    // string are passed over without an error.
    Localization l = fromText(R"({"LocalizationMap": [
        {"Language": "fi_fi", "Strings": {"cancel": "Keskeytä", "Ok": "never found"}},
        {"Language": "FI-FI", "Strings": {"yes": "skipped"}},
        {"Language": "SV_SE", "Strings": {"yes": "Jajamen"}},
        {"Language": "SV_SE", "Strings": {"no": "skipped"}},
        {"Language": "PT_BR", "Strings": {"yes": "Sim", "pin_blocked": "%ls está bloqueado"}},
        {"Language": "EN_US", "Strings": {"enter_your_code": "Enter your code", "change_your_code": "Change %ls %d",
                                           "unblock_your_code": "Unblock %*ls", "ok": "", "new_key": "New",
                                           "new_key_fmt": "Value %d", "pin_blocked": "%d is blocked"}},
        {"Language": "Custom", "Strings": {"ok": "Okay"}},
        {"NoLanguage": 1}, 17, "text"
    ]})");
    EXPECT_EQ(l.getText("cancel", 18), L"Keskeytä");
    // The file's key "Ok" keeps its capital when stored, so the lookup for "ok" still finds the
    // built-in Finnish text.
    EXPECT_EQ(l.getText("ok", 18), Localization(Localization::builtIn()).getText("ok", 18));
    EXPECT_EQ(l.getText("yes", 19), L"Jajamen");
    // The second SV_SE entry is dropped even though its key does not clash with the first one's.
    EXPECT_NE(l.getText("no", 19), L"skipped");
    // Language 6 has no built-in table, so the file's entry creates one; keys it lacks, such as
    // "cancel" below, still fall back to English.
    EXPECT_EQ(l.getText("yes", 6), L"Sim");
    EXPECT_EQ(l.getText("pin_blocked", 6), L"%ls está bloqueado");
    EXPECT_EQ(l.getText("cancel", 6), L"Cancel");
    // Texts whose specifiers differ from English are dropped; the built-in text stays.
    EXPECT_EQ(l.getText("enter_your_code", 0), L"Enter your %ls");
    EXPECT_EQ(l.getText("change_your_code", 0), L"Change your %ls");
    // The star takes its width from an extra argument, so "%*ls" does not match the plain "%ls".
    EXPECT_EQ(l.getText("unblock_your_code", 0), L"Unblock your %ls");
    // one specifier, no flags, like the English "%ls", but another conversion letter
    const std::wstring builtInBlocked = Localization(Localization::builtIn()).getText("pin_blocked", 0);
    // Guards the next check, which shows a rejected "%d" only if the built-in text really holds
    // "%ls".
    EXPECT_NE(builtInBlocked.find(L"%ls"), std::wstring::npos);
    EXPECT_EQ(l.getText("pin_blocked", 0), builtInBlocked);
    EXPECT_EQ(l.getText("ok", 0), L"");  // an empty override is returned as it is
    // A key unknown to English is accepted when its text has no specifiers. With "%d" there is no
    // English text to match, so new_key_fmt is dropped and its lookup returns the key.
    EXPECT_EQ(l.getText("new_key", 0), L"New");
    EXPECT_EQ(l.getText("new_key_fmt", 0), L"new_key_fmt");
    EXPECT_EQ(l.getText("ok", 20), L"Okay");
}

TEST(LocalisationFile, MapShapes)
{
    // The JSON library keeps object members sorted by name, so "a" is merged first although
    // written second, and "b" is then a repeated language.
    Localization asObject = fromText(R"({"LocalizationMap": {"b": {"Language": "FI_FI", "Strings": {"yes": "B"}},
                                                              "a": {"Language": "FI_FI", "Strings": {"yes": "A"}}}})");
    EXPECT_EQ(asObject.getText("yes", 18), L"A");  // member names in sorted order
    Localization nulls = fromText(R"({"LocalizationMap": [{"Language": "FI_FI", "Strings": null},
                                                           {"Language": "FI_FI", "Strings": {"yes": "X"}}]})");
    // An entry whose strings are null still claims its language, so the later entry for it is
    // skipped.
    EXPECT_NE(nulls.getText("yes", 18), L"X");
    // Array elements get their index as key, and a bare string, as in the next case, gets the
    // empty key.
    Localization array = fromText(R"({"LocalizationMap": [{"Language": "FI_FI", "Strings": ["zero", "one"]}]})");
    EXPECT_EQ(array.getText("0", 18), L"zero");
    EXPECT_EQ(array.getText("1", 18), L"one");
    Localization single = fromText(R"({"LocalizationMap": [{"Language": "FI_FI", "Strings": "lone"}]})");
    EXPECT_EQ(single.getText("", 18), L"lone");
    // A map that is null or a number simply adds nothing, whereas a document without the member at
    // all is an error, as the next test shows.
    EXPECT_NO_THROW(fromText(R"({"LocalizationMap": null})"));
    EXPECT_NO_THROW(fromText(R"({"LocalizationMap": 5})"));
}

TEST(LocalisationFile, MalformedContentThrows)
{
    const char* cases[] = {
        R"([1, 2])",
        R"({"LocalizationMap": [{"Language": 5, "Strings": {}}]})",
        R"({"LocalizationMap": [{"Language": "FI_FI", "Strings": {"yes": 1}}]})",
        R"({"LocalizationMap": [{"Language": "FI_FI", "Strings": true}]})",
        R"({"LocalizationMap": [{"Language": "FI_FI", "Strings": {"yes": "\udc00"}}]})",
        R"({"Other": []})",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        EXPECT_ANY_THROW(fromText(text));
    }
    EXPECT_ANY_THROW(nlohmann::json::parse("{not json"));
    // A byte-order mark before the document is accepted by the parser.
    EXPECT_NO_THROW(fromText("\xEF\xBB\xBF{\"LocalizationMap\": []}"));
}

}  // namespace

namespace {

TEST(LocalisationFile, ActiveCatalogueFromPath)
{
    const std::string dir = ::testing::TempDir();
    // Starts as true so that the first check proves the call writes the flag.
    bool failed = true;
    auto builtIn = tessel::minidriver::loadActiveCatalogue("", failed);
    EXPECT_FALSE(failed);
    EXPECT_EQ(builtIn.getText("yes", 0), L"Yes");
    tessel::minidriver::loadActiveCatalogue(dir + "/does-not-exist.json", failed);
    EXPECT_FALSE(failed);

    const std::string bad = dir + "/tessel-bad.json";
    {
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before it is loaded.
        std::ofstream(bad) << "{\"LocalizationMap\": [ broken";
    }
    auto fallback = tessel::minidriver::loadActiveCatalogue(bad, failed);
    // Broken content sets the flag, but the returned catalogue still has the built-in texts.
    EXPECT_TRUE(failed);
    EXPECT_EQ(fallback.getText("yes", 0), L"Yes");

    const std::string good = dir + "/tessel-good.json";
    {
        std::ofstream(good)
            << "\xEF\xBB\xBF{\"LocalizationMap\": [{\"Language\": \"EN_US\", \"Strings\": {\"yes\": \"Yep\"}}]}";
    }
    auto merged = tessel::minidriver::loadActiveCatalogue(good, failed);
    // The flag was true from the broken file, so this also shows that a successful load resets it.
    EXPECT_FALSE(failed);
    EXPECT_EQ(merged.getText("yes", 0), L"Yep");
    std::remove(bad.c_str());
    std::remove(good.c_str());
}

// Only a regular file is read as the localisation file: a folder of that name is ignored with a reason, and
// so is a FIFO, whose opening would otherwise wait for a writer.
TEST(LocalisationFile, NoRegularFileIsIgnoredWithAReason)
{
    const std::string dir = ::testing::TempDir();
    bool failed = true;
    // Preset so that the empty string below proves the call clears an old reason.
    std::string ignored = "stale";
    tessel::minidriver::loadActiveCatalogue(dir + "/does-not-exist.json", failed, &ignored);
    EXPECT_TRUE(ignored.empty()) << "a missing file is no notice";

    const std::string folder = dir + "/tessel-localisation-folder.json";
    std::filesystem::create_directory(folder);
    auto fromFolder = tessel::minidriver::loadActiveCatalogue(folder, failed, &ignored);
    // The flag reports unusable content only; a path that is no regular file is reported through
    // the reason instead.
    EXPECT_FALSE(failed);
    EXPECT_EQ(fromFolder.getText("yes", 0), L"Yes");
    EXPECT_NE(ignored.find("is not a regular file"), std::string::npos) << ignored;
    std::filesystem::remove(folder);

#ifndef _WIN32
    const std::string fifo = dir + "/tessel-localisation-fifo.json";
    // A FIFO left by an interrupted run would make mkfifo fail because the name exists.
    std::filesystem::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Loads on a thread of its own so that the wait can be bounded. The async policy matters: a
    // deferred call would not start until someone asked for its result.
    auto loading = std::async(std::launch::async, [&fifo] {
        bool parseFailed = false;
        std::string why;
        auto texts = tessel::minidriver::loadActiveCatalogue(fifo, parseFailed, &why);
        return std::make_pair(texts.getText("yes", 0), why);
    });
    if (loading.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        // Opening the write end releases a reader stuck in open, and closing it gives that reader
        // end of file. O_NONBLOCK makes the open fail instead of waiting when there is no reader.
        // Without this, wait() and the future's destructor would block the test for good.
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) ::close(writer);
        loading.wait();
        std::filesystem::remove(fifo);
        FAIL() << "loading the catalogue waited on a FIFO";
    }
    // get() also rethrows anything the load threw on the other thread.
    const auto [text, why] = loading.get();
    EXPECT_EQ(text, L"Yes");
    EXPECT_EQ(why, fifo + " is not a regular file");
    std::filesystem::remove(fifo);
#endif
}

}  // namespace
