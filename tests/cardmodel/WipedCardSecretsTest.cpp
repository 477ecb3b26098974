// The card object's copies of what the card deciphers (an RSA plaintext, an ECDH shared secret) never reach the
// heap's free list in the clear: the freed-block watcher looks for the card's answer in every block given back.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "minidriver/card/Smartcard.h"
#include "scframework/card/CardService.h"
#include "scframework/datamodel/CardProfile.h"
#include "tests/core/FreedBlockWatch.h"
#include "tests/iso7816/StubApduStack.h"

namespace {

using namespace tessel::minidriver;
namespace sc = scframework::card;
namespace dm = scframework::datamodel;

// What the card answers to its decipher commands; no test data holds it in a plain container.
constexpr unsigned char kMarker[16] = {0x9B, 0x2E, 0xD4, 0x61, 0x0F, 0xA3, 0x58, 0xC7,
                                       0x7A, 0x14, 0xE2, 0x3D, 0xB9, 0x86, 0x45, 0xF1};

/// Answers MSE SET, SELECT and the like with 9000 and the two decipher commands (INTERNAL AUTHENTICATE and
/// PSO DECIPHER) with the marker, built from the constant array straight into the response buffer.
class DecipheringCard : public isotest::StubApduStack
{
public:
    LONG transmit(const scframework::iso7816::CommandApdu& command,
                  std::unique_ptr<scframework::iso7816::ResponseApdu>& response, bool) override
    {
        if (command.getIns() == 0x88 || command.getIns() == 0x2A)
            response = std::make_unique<scframework::iso7816::ResponseApduBuffer>(kMarker, sizeof kMarker, 0x9000);
        else
            response = std::make_unique<scframework::iso7816::ResponseApduBuffer>(nullptr, 0, 0x9000);
        return 0;
    }
};

/// The card service over that card, with a profile of one private key (reference 1).
class OneKeyService : public sc::CardService
{
public:
    explicit OneKeyService(scframework::iso7816::ApduStack* stack)
        : sc::CardService(stack, scframework::iso7816::Aid(), scframework::iso7816::Aid(), 0)
    {
        auto key = std::make_unique<dm::PrivateKeyObject>();
        key->id = {0x45};
        key->path = dm::ObjectPath(0x0001);
        auto app = std::make_unique<dm::CardApplication>("app", std::vector<unsigned char>{0xA0});
        app->addPrivateKey(std::move(key));
        m_profile = std::make_unique<dm::CardProfile>();
        m_profile->applications.push_back(std::move(app));
    }
};

/// A card object over that service, without a reader.
class ServiceCard : public Smartcard
{
public:
    explicit ServiceCard(scframework::iso7816::ApduStack* stack) : Smartcard(0, 0, nullptr)
    {
        m_pCardService = std::make_unique<OneKeyService>(stack);
    }
    std::shared_ptr<SmartcardSmStackCreatorInterface> getSmStackCreator() override { return nullptr; }
    std::shared_ptr<SmartcardSmStackCreatorInterface> getSecondaryStackCreator() override { return nullptr; }
    bool isPinPacket(const BYTE*, DWORD) override { return false; }
    bool extractPinPacket(const BYTE*, DWORD, DWORD&, DWORD&, scframework::core::ProtectedBuffer*, bool&) override
    {
        return false;
    }
};

}  // namespace

TEST(WipedCardSecrets, DecipheredDataAndSharedSecretLeaveNoClearCopyBehind)
{
    DecipheringCard stack;
    ServiceCard card(&stack);
    const std::vector<unsigned char> keyId{0x45};
    {
        SCOPED_TRACE("RSA decryption with PKCS #1 padding");
        ByteBuffer out;
        wipetest::watchFreedBlocks(kMarker, sizeof kMarker);
        const DWORD rc = card.decryptData(keyId, false, ByteBuffer(std::vector<unsigned char>(256, 0x11)), out, 2, 0);
        EXPECT_EQ(wipetest::stopWatching(), 0) << "a copy of the plaintext was freed without being wiped";
        ASSERT_EQ(rc, 0u);
        ASSERT_EQ(out.size(), sizeof kMarker);
    }
    {
        SCOPED_TRACE("ECDH agreement");
        ByteBuffer secret;
        std::vector<unsigned char> peer(65, 0x22);
        peer[0] = 0x04;
        wipetest::watchFreedBlocks(kMarker, sizeof kMarker);
        const DWORD rc = card.constructDHAgreement(keyId, false, ByteBuffer(peer), secret);
        EXPECT_EQ(wipetest::stopWatching(), 0) << "a copy of the shared secret was freed without being wiped";
        ASSERT_EQ(rc, 0u);
        ASSERT_EQ(secret.size(), sizeof kMarker);
    }
}
