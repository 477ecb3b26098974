// The single-sign-on cache: kept in the user's logon-session namespace, values sealed, and the answers
// of its credential operations.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "TestSession.h"
#include "scframework/cache/GlobalCache.h"
#include "scframework/cache/SharedMemorySegment.h"
#include "scframework/cache/SsoCache.h"
#include "scframework/cache/ValueCipher.h"

using namespace scframework::cache;
using Bytes = std::vector<unsigned char>;

// Two cache objects in one process stand in for two processes of a session: both take the same
// session number and equal key bytes, so what one stores reaches the other through the shared
// segment. With the first constructor flag false a segment is created, with true an existing one
// is opened, so the creating object has to come first. Teardown removes the session's named
// objects on Linux, so that a test starts without the segment of the one before.
class SsoCacheTest : public ::testing::Test
{
protected:
    void TearDown() override { cachetest::removeSessionObjects(m_session); }
    std::shared_ptr<ValueCipher> cipher() { return std::make_shared<ValueCipher>(Bytes(ValueCipher::kKeySize, 5)); }
    uint32_t m_session = cachetest::testSession();
};

TEST_F(SsoCacheTest, OpenOnlyFindsNoSegmentOfItsOwn)
{
    SharedMemoryCacheSso cache(true, false, m_session, cipher());
    EXPECT_FALSE(cache.isValid());
}

TEST_F(SsoCacheTest, CredentialsOfTheSession)
{
    SharedMemoryCacheSso owner(false, false, m_session, cipher());
    ASSERT_TRUE(owner.isValid());
    const Bytes pin{'1', '2', '3', '4', '5', '6'};
    // An empty first argument is answered with not found, while an empty value is answered with OK
    // and stores nothing, so kCacheOk alone does not show that an entry exists.
    EXPECT_EQ(kCacheNotFound, owner.addSsoCredential("", "card", "SSO_GLOBAL_PIN", pin));
    EXPECT_EQ(kCacheOk, owner.addSsoCredential("R", "card", "SSO_GLOBAL_PIN", {}));
    EXPECT_FALSE(owner.isSsoCredentialSet("R", "card", "SSO_GLOBAL_PIN")) << "an empty value adds nothing";
    ASSERT_EQ(kCacheOk, owner.addSsoCredential("R", "card", "SSO_GLOBAL_PIN", Bytes{'9'}));
    // Adding under the same three names replaces the value: the read below gets the six bytes, not
    // the single '9'.
    ASSERT_EQ(kCacheOk, owner.addSsoCredential("R", "card", "SSO_GLOBAL_PIN", pin));

    // A second process of the session (here: a second object) opens what the first made.
    SharedMemoryCacheSso other(true, false, m_session, cipher());
    ASSERT_TRUE(other.isValid());
    Bytes out;
    ASSERT_EQ(kCacheOk, other.getSsoCredential("R", "card", "SSO_GLOBAL_PIN", out));
    EXPECT_EQ(pin, out);
    EXPECT_EQ(kCacheNotFound, other.getSsoCredential("R", "other card", "SSO_GLOBAL_PIN", out));

    // The segment lies in the session's namespace and holds the PIN sealed, never in the clear.
    SharedMemorySegment segment(SharedMemoryCacheSso::kSegmentName, m_session, SharedMemoryCacheSso::kSegmentSize,
                                true);
    const std::string view(segment.view(), segment.view() + 4096);
    EXPECT_EQ(std::string::npos, view.find("123456"));
    SsoRecord record;
    ASSERT_TRUE(decodeRecord(segment.view(), 4096, record));
    ASSERT_EQ(1u, record.credentialsSso.count("R_card_SSO_GLOBAL_PIN"));
    EXPECT_EQ(6u, record.credentialsSso["R_card_SSO_GLOBAL_PIN"].length);
    // Destroying a segment handle zeroes the contents for every holder, so this one lets go
    // without wiping; otherwise the stranger below would find no entry instead of one it cannot
    // open.
    segment.releaseWithoutWiping();

    // Sealed under another user's key, it does not open.
    SharedMemoryCacheSso stranger(true, false, m_session,
                                  std::make_shared<ValueCipher>(Bytes(ValueCipher::kKeySize, 6)));
    EXPECT_EQ(kCacheFailure, stranger.getSsoCredential("R", "card", "SSO_GLOBAL_PIN", out));
    EXPECT_TRUE(out.empty());

    EXPECT_EQ(kCacheOk, other.removeSsoCredential("R", "card", "absent"));
    EXPECT_EQ(kCacheOk, other.removeSsoCredential("R", "card", "SSO_GLOBAL_PIN"));
    EXPECT_FALSE(owner.isSsoCredentialSet("R", "card", "SSO_GLOBAL_PIN"));
    ASSERT_EQ(kCacheOk, owner.addSsoCredential("R", "card", "SSO_GLOBAL_BIO_FINGERPRINT", pin));
    EXPECT_EQ(kCacheOk, owner.clear());
    EXPECT_FALSE(other.isSsoCredentialSet("R", "card", "SSO_GLOBAL_BIO_FINGERPRINT"));
}
