// The first lookup of a text fills its language's built-in table and gives the text that language has
// always shown, to every thread that asks first at once. A program of its own, so that no
// earlier test has filled a table.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "minidriver/ui/Localization.h"

namespace {

using tessel::minidriver::Localization;

struct FirstText
{
    int language;
    const char* key;
    const wchar_t* text;
};

// One text per supported language, as the prompts showed it; the Cancel button's text of each table
// (taken from its translation list) and the English fallbacks of a language without a table and of a
// key the Portuguese table lacks.
const FirstText kFirstTexts[] = {
    {0, "cancel", L"Cancel"},
    {1, "CANCEL", L"Annuler"},  // keys are looked up in lower case
    {2, "cancel", L"Abbrechen"},
    {3, "cancel", L"Annulla"},
    {4, "cancel", L"Cancelar"},
    {5, "cancel", L"Cancelar"},
    {7, "cancel", L"Annuleren"},
    {8, "cancel", L"Anulare"},
    {9, "cancel", L"\u041E\u0442\u043C\u0435\u043D\u0430"},
    {10, "cancel", L"Loobu"},
    {11, "cancel", L"Anuluj"},
    {13, "cancel", L"\u0625\u0644\u063A\u0627\u0621"},
    {15, "cancel", L"Cancelar"},
    {16, "cancel", L"\u10D2\u10D0\u10E3\u10E5\u10DB\u10D4\u10D1\u10D0"},
    {17, "cancel", L"\u0549\u0565\u0572\u0561\u0580\u056F\u0565\u056C"},
    {18, "cancel", L"Peruuta"},
    {19, "cancel", L"Avbryt"},
};

TEST(FirstLookup, EachLanguageGivesItsTextToEveryThreadAskingFirst)
{
    for (int language = 0; language <= 20; ++language) ASSERT_FALSE(Localization::builtInTableFilled(language));
    const Localization texts = Localization::builtInTexts();
    constexpr int kThreads = 4;
    for (const FirstText& c : kFirstTexts) {
        SCOPED_TRACE(c.language);
        EXPECT_FALSE(Localization::builtInTableFilled(c.language));
        // Several prompts may ask for their first text at once: one fills the table, all read it.
        std::vector<std::wstring> seen(kThreads);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i)
            threads.emplace_back([&texts, &seen, &c, i] { seen[i] = texts.getText(c.key, c.language); });
        for (std::thread& t : threads) t.join();
        for (const std::wstring& text : seen) EXPECT_EQ(text, c.text);
        EXPECT_TRUE(Localization::builtInTableFilled(c.language));
    }
    EXPECT_EQ(texts.getText("pin_blocked", 2), L"%ls ist gesperrt");
    EXPECT_EQ(texts.getText("pin_blocked", 19), L"%ls \u00E4r sp\u00E4rrad");
    EXPECT_EQ(texts.getText("tesselui_exit", 5), L"&Exit");
    EXPECT_EQ(texts.getText("cancel", 6), L"Cancel");
    EXPECT_EQ(texts.getText("no_such_key", 19), L"no_such_key");
}

}  // namespace
