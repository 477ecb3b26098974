// The first CardAcquireContext of a process converts the built-in texts of the user's language only;
// the other languages, English among them, are filled when a lookup first needs them. A program of its
// own, so that no earlier test has filled a table.
#include <gtest/gtest.h>

#include <cstdlib>

#include "minidriver/api/Globals.h"
#include "minidriver/ui/Localization.h"
#include "platform/Process.h"

namespace {

using tessel::minidriver::Localization;

void setEnvironment(const char* name, const char* value)
{
#ifdef _WIN32
    _putenv_s(name, value);
#else
    ::setenv(name, value, 1);
#endif
}

TEST(DeferredInitTexts, OnlyTheActiveLanguageIsBuilt)
{
    setEnvironment("PKCS11_LANG", "fi_fi");
    setEnvironment("TESSEL_REGISTRY_FILE", "/nonexistent/tessel-registry.reg");
    for (int language = 0; language <= 20; ++language) ASSERT_FALSE(Localization::builtInTableFilled(language));

    tessel::minidriver::attachForTests(scframework::platform::ownModule());
    tessel::minidriver::runDeferredInitOnce();
    ASSERT_TRUE(tessel::minidriver::g_pLocalization);
    EXPECT_TRUE(Localization::builtInTableFilled(18));
    for (int language = 0; language <= 20; ++language) {
        if (language != 18) {
            EXPECT_FALSE(Localization::builtInTableFilled(language)) << language;
        }
    }

    // Lookups fill what they need: English for a key Finnish lacks, another language when asked for.
    const Localization& texts = *tessel::minidriver::g_pLocalization;
    EXPECT_NE(texts.getText("cancel", 18), L"Cancel");
    EXPECT_FALSE(Localization::builtInTableFilled(0));
    EXPECT_EQ(texts.getText("no_such_key", 18), L"no_such_key");
    EXPECT_TRUE(Localization::builtInTableFilled(0));
    EXPECT_EQ(texts.getText("cancel", 1), L"Annuler");
    EXPECT_TRUE(Localization::builtInTableFilled(1));
    EXPECT_FALSE(Localization::builtInTableFilled(2));
    EXPECT_EQ(texts.getText("cancel", 6), L"Cancel");  // no built-in Brazilian table: English
}

}  // namespace
