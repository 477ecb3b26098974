// The first CardAcquireContext of a process converts no built-in texts; each language, the user's
// own among them, is filled when a lookup first needs it. A program of its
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
    for (int language = 0; language <= 20; ++language)
        EXPECT_FALSE(Localization::builtInTableFilled(language)) << language;

    // Lookups fill what they need: the user's language at its first text, English for a key Finnish
    // lacks, another language when asked for.
    const Localization& texts = *tessel::minidriver::g_pLocalization;
    EXPECT_EQ(texts.getText("cancel", 18), L"Peruuta");
    EXPECT_TRUE(Localization::builtInTableFilled(18));
    EXPECT_FALSE(Localization::builtInTableFilled(0));
    EXPECT_EQ(texts.getText("no_such_key", 18), L"no_such_key");
    EXPECT_TRUE(Localization::builtInTableFilled(0));
    EXPECT_EQ(texts.getText("cancel", 1), L"Annuler");
    EXPECT_TRUE(Localization::builtInTableFilled(1));
    EXPECT_FALSE(Localization::builtInTableFilled(2));
    EXPECT_EQ(texts.getText("cancel", 6), L"Cancel");  // no built-in Brazilian table: English
}

}  // namespace
