// The session cache manager over the shared card cache: its answers, the record fields it reaches
// directly, the reader events it follows, and the registry's start modes and lifetime.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TestSession.h"
#include "minidriver/cache/CacheManager.h"
#include "minidriver/cache/CacheManagerEx.h"
#include "minidriver/settings/MinidriverSettings.h"
#include "scframework/cache/GlobalCache.h"
#include "scframework/core/ProtectedBuffer.h"

using scframework::iso7816::ScEvent;
using tessel::minidriver::CacheManager;
using tessel::minidriver::CacheManagerEx;
using tessel::minidriver::MinidriverSettings;
using Bytes = std::vector<unsigned char>;

namespace {

Bytes bytes(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

// Settings from an empty registry store of the test's own: every value takes its built-in default
// (the cache enabled).
std::unique_ptr<MinidriverSettings> defaultSettings()
{
#ifndef _WIN32
    static const std::string store =
        (std::filesystem::temp_directory_path() / ("tessel-cache-reg-" + std::to_string(getpid()) + ".reg")).string();
    ::setenv("TESSEL_REGISTRY_FILE", store.c_str(), 1);
#endif
    return std::make_unique<MinidriverSettings>(L"Varesk eID Device");
}

}  // namespace

class CacheManagerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_settings = defaultSettings();
        ASSERT_TRUE(m_settings->getEnableCache());
        m_reader = "Manager Reader " + std::to_string(m_session);
    }
    void TearDown() override { cachetest::removeSessionObjects(m_session); }
    std::unique_ptr<CacheManager> make(bool autoAdd)
    {
        return std::make_unique<CacheManager>(nullptr, m_session, 0u, false, autoAdd, m_settings.get());
    }

    uint32_t m_session = cachetest::testSession();
    std::string m_reader;
    std::unique_ptr<MinidriverSettings> m_settings;
};

TEST_F(CacheManagerTest, WithoutSettingsThereIsNoCache)
{
    CacheManager manager(nullptr, m_session, 0u, false, true, nullptr);
    Bytes out;
    EXPECT_FALSE(manager.isValid());
    EXPECT_FALSE(manager.addReader(m_reader));
    EXPECT_FALSE(manager.addData(m_reader, "n", bytes("v")));
    EXPECT_FALSE(manager.getData(m_reader, "n", out));
    EXPECT_EQ(0, manager.getCardType(m_reader));
    EXPECT_FALSE(manager.isCredentialSet(m_reader, "CAN"));
    manager.smartcardEvent(m_reader, ScEvent::CardInserted);  // ignored
}

TEST_F(CacheManagerTest, ForwardsToTheSharedCache)
{
    auto manager = make(false);
    ASSERT_TRUE(manager->isValid());
    Bytes out;
    EXPECT_FALSE(manager->addData(m_reader, "n", bytes("v"))) << "the reader has no record yet";
    EXPECT_EQ(0, manager->getCardType(m_reader));
    ASSERT_TRUE(manager->addReader(m_reader));
    EXPECT_TRUE(manager->addData(m_reader, "VIRTUAL_FILE_SYSTEM", bytes("vfs")));
    EXPECT_TRUE(manager->getData(m_reader, "VIRTUAL_FILE_SYSTEM", out));
    EXPECT_EQ(bytes("vfs"), out);
    EXPECT_TRUE(manager->setCardInfo(m_reader, 2, 0, {0xA0}));
    EXPECT_EQ(2, manager->getCardType(m_reader));

    EXPECT_FALSE(manager->isEnteringCredential(m_reader));
    EXPECT_TRUE(manager->enteringCredential(m_reader));
    EXPECT_TRUE(manager->isEnteringCredential(m_reader));
    EXPECT_TRUE(manager->updateLastUpdate(m_reader, bytes("20261226")));
    EXPECT_TRUE(manager->getLastUpdate(m_reader, out));
    EXPECT_EQ(bytes("20261226"), out);
    EXPECT_FALSE(manager->updateLastUpdate("Unknown Reader", bytes("x")));
    EXPECT_FALSE(manager->getLastUpdate("Unknown Reader", out));

    auto pin = scframework::core::ProtectedBuffer::create(reinterpret_cast<const unsigned char*>("1234"), 4);
    ASSERT_TRUE(manager->setCardIdentity(m_reader, bytes("serial-1")));
    EXPECT_TRUE(manager->addCredential(m_reader, "PIN", *pin));
    EXPECT_TRUE(manager->isCredentialSet(m_reader, "PIN"));
    EXPECT_TRUE(manager->getCredential(m_reader, "PIN", out));
    EXPECT_EQ(bytes("1234"), out);
    EXPECT_TRUE(manager->removeCredentials("PIN"));
    EXPECT_FALSE(manager->isCredentialSet(m_reader, "PIN"));

    // Single sign-on is not offered: its operations answer as for a missing cache.
    EXPECT_FALSE(manager->isSsoValid());
    EXPECT_FALSE(manager->addSsoCredential(m_reader, "card", "SSO_GLOBAL_PIN", *pin));
    EXPECT_FALSE(manager->addSsoCardId(m_reader, "card", "SSO_GLOBAL_PIN"));
    EXPECT_TRUE(manager->removeReader(m_reader));
}

TEST_F(CacheManagerTest, FollowsCardEvents)
{
    auto fixed = make(false);
    fixed->smartcardEvent(m_reader, ScEvent::CardInserted);
    EXPECT_EQ(0, fixed->getCardType(m_reader));
    EXPECT_FALSE(fixed->setCardInfo(m_reader, 2, 0, {})) << "no automatic adding in the session form";
    fixed.reset();

    auto manager = make(true);
    manager->smartcardEvent(m_reader, ScEvent::CardInserted);
    ASSERT_TRUE(manager->setCardInfo(m_reader, 2, 0, {}));
    ASSERT_TRUE(manager->addData(m_reader, "CPLC", bytes("x")));
    // Even right after the last change, a removal drops what was cached for the card.
    manager->smartcardEvent(m_reader, ScEvent::CardRemoved);
    Bytes out;
    EXPECT_FALSE(manager->getData(m_reader, "CPLC", out));
    EXPECT_EQ(0, manager->getCardType(m_reader));

    manager->smartcardEvent(m_reader, ScEvent::CardInserted);
    ASSERT_TRUE(manager->addData(m_reader, "CPLC", bytes("y")));
    manager->smartcardEvent(std::string(), ScEvent::MonitoringFinished);
    EXPECT_FALSE(manager->getData(m_reader, "CPLC", out));
    manager->smartcardEvent(m_reader, ScEvent::ReaderAdded);
    manager->smartcardEvent(m_reader, ScEvent::ReaderRemoved);
}

TEST_F(CacheManagerTest, RegistryWithoutSingleSignOn)
{
    CacheManagerEx registry(true, false, m_settings.get());
    EXPECT_EQ(&registry, CacheManagerEx::instance());
    EXPECT_EQ(0u, registry.userAppStartMode());
    EXPECT_EQ(0u, registry.sessionStartMode());
    CacheManager* first = registry.getCacheManager("", false);
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(0u, first->ssoStartMode());
    EXPECT_EQ(first, registry.getCacheManager("Any Reader", false));
    EXPECT_EQ(0ul, CacheManagerEx::_powerNotifyCallback(nullptr, 4, nullptr));
}

TEST_F(CacheManagerTest, RegistryStopsItsWatchersBeforeItsCaches)
{
    for (const bool userApp : {true, false}) {
        SCOPED_TRACE(userApp);
        auto registry = std::make_unique<CacheManagerEx>(userApp, false, m_settings.get());
        ASSERT_NE(nullptr, registry->getCacheManager("", true));
        registry->requestStopping();
        registry.reset();
        EXPECT_EQ(nullptr, CacheManagerEx::instance());
    }
}
