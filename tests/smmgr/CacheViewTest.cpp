// The stack manager's cache contract, held by both its forms: the in-memory cache and the view over the session's
// cache manager (shared memory and the user's credential store). A case that passes for one and fails for the
// other is a place where a second process would see something else than the first.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <unistd.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "minidriver/cache/CacheManager.h"
#include "minidriver/settings/MinidriverSettings.h"
#include "minidriver/sm/CacheManagerSmView.h"
#include "minidriver/sm/SmCacheView.h"
#include "platform/CredentialStore.h"
#include "tests/cache/TestSession.h"

using tessel::minidriver::CacheManager;
using tessel::minidriver::CacheManagerSmView;
using tessel::minidriver::InMemorySmCache;
using tessel::minidriver::MinidriverSettings;
using tessel::minidriver::SmCacheView;
using Secret = scframework::core::IntBuffer<uint8_t>;
using Bytes = std::vector<uint8_t>;

namespace {

const std::string kReader = "View Reader 0";

/// One form of the cache, with what it needs around it.
struct Form
{
    virtual ~Form() = default;
    virtual SmCacheView& view() = 0;
    /// A second process's view of the same cache (the in-memory form: the same object).
    virtual SmCacheView& other() = 0;
};

struct InMemoryForm : Form
{
    InMemorySmCache cache{7};
    SmCacheView& view() override { return cache; }
    SmCacheView& other() override { return cache; }
};

struct SessionForm : Form
{
    SessionForm()
    {
#ifndef _WIN32
        // Settings from an empty registry store of the test's own: the cache enabled, as by default.
        m_store =
            (std::filesystem::temp_directory_path() / ("tessel-smview-" + std::to_string(getpid()) + ".reg")).string();
        ::setenv("TESSEL_REGISTRY_FILE", m_store.c_str(), 1);
#endif
        settings = std::make_unique<MinidriverSettings>(L"Varesk eID Device");
        first = std::make_unique<CacheManager>(nullptr, cachetest::testSession(), 0u, false, false, settings.get());
        EXPECT_TRUE(first->addReader(kReader));
        // A second manager of the session opens the same segments, as another process does.
        second = std::make_unique<CacheManager>(nullptr, cachetest::testSession(), 0u, false, false, settings.get());
        firstView = std::make_unique<CacheManagerSmView>(*first);
        secondView = std::make_unique<CacheManagerSmView>(*second);
    }
    ~SessionForm() override
    {
        first->removeReader(kReader);
        secondView.reset();
        firstView.reset();
        second.reset();
        first.reset();
        cachetest::removeSessionObjects(cachetest::testSession());
        std::error_code error;
        std::filesystem::remove(m_store, error);
    }
    SmCacheView& view() override
    {
        return *firstView;
    }
    SmCacheView& other() override
    {
        return *secondView;
    }

    std::string m_store;
    std::unique_ptr<MinidriverSettings> settings;
    std::unique_ptr<CacheManager> first, second;
    std::unique_ptr<CacheManagerSmView> firstView, secondView;
};

Secret secret(const std::string& text)
{
    return Secret(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

std::string textOf(const Secret& value)
{
    return std::string(reinterpret_cast<const char*>(value.data()), value.size());
}

}  // namespace

class SmCacheViewContract : public ::testing::TestWithParam<std::string>
{
protected:
    void SetUp() override
    {
        if (GetParam() == "in-memory")
            m_form = std::make_unique<InMemoryForm>();
        else
            m_form = std::make_unique<SessionForm>();
    }
    void TearDown() override { m_form.reset(); }
    SmCacheView& view() { return m_form->view(); }
    SmCacheView& other() { return m_form->other(); }

    std::unique_ptr<Form> m_form;
};

TEST_P(SmCacheViewContract, DataObjectsAreSharedAndReplaced)
{
    Bytes out{9};
    EXPECT_NE(0, view().getData(kReader, "EF_CARD_ACCESS", out));
    EXPECT_EQ(0, view().addData(kReader, "EF_CARD_ACCESS", {0x31, 0x14}));
    EXPECT_EQ(0, other().getData(kReader, "EF_CARD_ACCESS", out));
    EXPECT_EQ((Bytes{0x31, 0x14}), out);
    EXPECT_EQ(0, other().addData(kReader, "EF_CARD_ACCESS", {0x31}));
    EXPECT_EQ(0, view().getData(kReader, "EF_CARD_ACCESS", out));
    EXPECT_EQ(Bytes{0x31}, out);
    // Another reader's entries are its own.
    EXPECT_NE(0, view().getData("Other Reader", "EF_CARD_ACCESS", out));
}

TEST_P(SmCacheViewContract, CredentialsAreSharedAndAnEmptyValueRemovesThem)
{
    Secret value = secret("stale");
    EXPECT_NE(0, view().getCredential(kReader, "CAN", value));
    EXPECT_TRUE(value.empty());
    EXPECT_FALSE(view().isCredentialSet(kReader, "CAN"));
    ASSERT_EQ(0, view().addCredential(kReader, "CAN", secret("123456"), false));
    EXPECT_TRUE(other().isCredentialSet(kReader, "CAN"));
    EXPECT_EQ(0, other().getCredential(kReader, "CAN", value));
    EXPECT_EQ("123456", textOf(value));
    EXPECT_EQ(0, other().addCredential(kReader, "CAN", Secret(), false));
    EXPECT_FALSE(view().isCredentialSet(kReader, "CAN"));
    EXPECT_NE(0, view().getCredential(kReader, "CAN", value));
    EXPECT_TRUE(value.empty());
}

TEST_P(SmCacheViewContract, TheEnteringFlagIsSetAndCleared)
{
    EXPECT_FALSE(other().isEnteringCredential(kReader));
    view().enteringCredential(kReader, true);
    EXPECT_TRUE(other().isEnteringCredential(kReader));
    other().enteringCredential(kReader, false);
    EXPECT_FALSE(view().isEnteringCredential(kReader));
}

TEST_P(SmCacheViewContract, KeysAreSharedHalfByHalfAndAbsentOnesLeaveTheOutputs)
{
    int encType = -1, macType = -1;
    Bytes enc{1}, mac{2};
    view().getSMKeys(kReader, encType, enc, macType, mac);
    EXPECT_EQ(-1, encType);
    EXPECT_EQ(-1, macType);
    EXPECT_EQ(Bytes{1}, enc);
    EXPECT_EQ(Bytes{2}, mac);

    // The encryption half first, then the MAC half: the first half stays.
    view().setSMKeys(kReader, 3, Bytes(16, 0xE1), -1, {});
    other().getSMKeys(kReader, encType, enc, macType, mac);
    EXPECT_EQ(3, encType);
    EXPECT_EQ(Bytes(16, 0xE1), enc);
    EXPECT_EQ(-1, macType);
    EXPECT_EQ(Bytes{2}, mac);
    other().setSMKeys(kReader, -1, {}, 19, Bytes(16, 0x3A));
    encType = macType = -1;
    enc.clear();
    mac.clear();
    view().getSMKeys(kReader, encType, enc, macType, mac);
    EXPECT_EQ(3, encType);
    EXPECT_EQ(Bytes(16, 0xE1), enc);
    EXPECT_EQ(19, macType);
    EXPECT_EQ(Bytes(16, 0x3A), mac);
}

TEST_P(SmCacheViewContract, TheCounterIsSharedAndAnEmptyOneClearsIt)
{
    bool valid = true;
    Bytes ssc{7}, chaining{8};
    view().getSMParameters(kReader, valid, ssc, chaining);
    EXPECT_EQ(Bytes{7}, ssc);

    Bytes counter(16, 0);
    counter[15] = 5;
    view().setSMParameters(kReader, true, counter, {});
    valid = false;
    ssc.clear();
    other().getSMParameters(kReader, valid, ssc, chaining);
    EXPECT_TRUE(valid);
    EXPECT_EQ(counter, ssc);

    // A session opened anew: valid, no counter yet. The last session's counter must not be handed out.
    other().setSMParameters(kReader, true, {}, {});
    ssc = {7};
    view().getSMParameters(kReader, valid, ssc, chaining);
    EXPECT_TRUE(valid);
    EXPECT_EQ(Bytes{7}, ssc);

    view().setSMParameters(kReader, false, counter, {});
    other().getSMParameters(kReader, valid, ssc, chaining);
    EXPECT_FALSE(valid);
}

INSTANTIATE_TEST_SUITE_P(BothForms, SmCacheViewContract, ::testing::Values("in-memory", "session"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             return info.param == "in-memory" ? std::string("InMemory") : std::string("Session");
                         });
