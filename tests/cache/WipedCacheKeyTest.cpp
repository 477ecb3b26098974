// The session's cache key (which seals every cached value) never reaches the heap's free list in the clear, not
// when it is read from the credential store nor when a value is sealed or opened with it: the freed-block
// watcher looks for a known key in every block given back. The key lives in a session key ring of this
// program's own, so no other run meets it.
#include <gtest/gtest.h>
#include <linux/keyctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/CredentialStore.h"
#include "scframework/cache/ValueCipher.h"
#include "tests/cache/TestSession.h"
#include "tests/core/FreedBlockWatch.h"

namespace {

using scframework::cache::ProtectedValue;
using scframework::cache::ValueCipher;

constexpr unsigned char kKey[ValueCipher::kKeySize] = {0x5D, 0xA1, 0x3C, 0x97, 0x0E, 0xF4, 0x62, 0xB8, 0x2B, 0xD9, 0x74,
                                                       0x1F, 0xC6, 0x38, 0x8A, 0x05, 0xE3, 0x51, 0x9C, 0x27, 0x6F, 0xB4,
                                                       0x13, 0xDA, 0x48, 0x86, 0x3E, 0xF1, 0x0B, 0xA7, 0x59, 0xCD};

}  // namespace

TEST(WipedCacheKey, KeyCopiesAreWiped)
{
    // A session key ring of this program alone; where the kernel refuses one the shared ring would be used,
    // which other runs read, so the test does not run.
    if (syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr) < 0)
        GTEST_SKIP() << "no session key ring of its own here";
    // The file store, should the kernel's key ring fail later, lies in a folder of this run too.
    const std::filesystem::path runtime =
        std::filesystem::temp_directory_path() / ("tessel-wipe-key-" + std::to_string(getpid()));
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);

    ASSERT_TRUE(scframework::platform::writeCredential(ValueCipher::kKeyTarget,
                                                       std::vector<unsigned char>(kKey, kKey + sizeof kKey),
                                                       scframework::platform::CredentialPersistence::LogonSession));
    const uint32_t session = cachetest::testSession();
    const std::vector<unsigned char> value{1, 2, 3, 4, 5, 6, 7, 8, 9};
    const std::string context = ValueCipher::context("reader", "entry");

    wipetest::watchFreedBlocks(kKey, sizeof kKey);
    std::shared_ptr<ValueCipher> cipher = ValueCipher::forSession(session);
    EXPECT_EQ(wipetest::stopWatching(), 0) << "a copy of the key read from the store was freed unwiped";
    ASSERT_TRUE(cipher);

    ProtectedValue sealed;
    std::vector<unsigned char> opened;
    wipetest::watchFreedBlocks(kKey, sizeof kKey);
    const bool sealedOk = cipher->seal(value, context, sealed);
    const bool openedOk = cipher->open(sealed, context, opened);
    EXPECT_EQ(wipetest::stopWatching(), 0) << "a copy of the key used for sealing was freed unwiped";
    ASSERT_TRUE(sealedOk);
    ASSERT_TRUE(openedOk);
    EXPECT_EQ(opened, value);
    // The sealed value opens under the known key: it is the key that was watched for.
    ValueCipher same(std::vector<unsigned char>(kKey, kKey + sizeof kKey));
    std::vector<unsigned char> again;
    EXPECT_TRUE(same.open(sealed, context, again));

    scframework::platform::deleteCredential(ValueCipher::kKeyTarget);
    cipher.reset();
    std::filesystem::remove_all(runtime);
}
