// What the card object hands on of a card service's container properties (the key associated with a container's
// key), and the container map bodies it refuses before it looks at any container.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <vector>

#include "minidriver/card/Smartcard.h"
#include "minidriver/context/ContextStore.h"
#include "platform/StatusCodes.h"
#include "scframework/card/CardService.h"
#include "scframework/card/ResultCodes.h"

namespace {

using namespace tessel::minidriver;
namespace sc = scframework::card;
using Bytes = std::vector<unsigned char>;

// Plays the card service with a fixed map and a fixed result code, so each row of the table below
// decides on its own what getContainerProperty is given. The base gets no card and empty
// application ids, since only getContainerProperties is of interest here.
class PropertyService : public sc::CardService
{
public:
    PropertyService(std::map<Bytes, Bytes> properties, uint32_t code)
        : sc::CardService(nullptr, scframework::iso7816::Aid(), scframework::iso7816::Aid(), 0),
          m_properties(std::move(properties)),
          m_code(code)
    {
    }
    uint32_t getContainerProperties(std::map<Bytes, Bytes>& out) override
    {
        // The map is filled in even when the code reports a failure. In the failing-service row
        // the looked-up key is therefore present with a value, and the refusal can only come from
        // the result code.
        out = m_properties;
        return m_code;
    }

private:
    std::map<Bytes, Bytes> m_properties;
    uint32_t m_code;
};

/// A card object over no card, with the service a test gives it.
class BareCard : public Smartcard
{
public:
    // The base constructor takes no service, so it is moved into the member afterwards and the
    // card owns it from then on. A null service is allowed: the tests use it for a card without
    // one.
    explicit BareCard(std::unique_ptr<sc::CardServiceInterface> service) : Smartcard(0, 0, nullptr)
    {
        m_pCardService = std::move(service);
    }
    std::shared_ptr<SmartcardSmStackCreatorInterface> getSmStackCreator() override { return nullptr; }
    std::shared_ptr<SmartcardSmStackCreatorInterface> getSecondaryStackCreator() override { return nullptr; }
    bool isPinPacket(const BYTE*, DWORD) override { return false; }
    bool extractPinPacket(const BYTE*, DWORD, DWORD&, DWORD&, scframework::core::ProtectedBuffer*, bool&) override
    {
        return false;
    }
};

TEST(ContainerProperty, OnlyANonEmptyValueOfTheKeyIdIsHandedOn)
{
    const Bytes rsa{0xA1}, ec{0xA2}, ecdh{0xA3, 0x01};
    // One key has a value and the other is present with an empty one. Both the empty value and a
    // missing key are to end in SCARD_E_INVALID_PARAMETER.
    const std::map<Bytes, Bytes> properties{{rsa, ecdh}, {ec, {}}};
    struct Case
    {
        const char* what;
        bool withService;
        uint32_t serviceCode;
        Bytes keyId;
        DWORD expected;
        Bytes value;
    };
    const Case cases[] = {
        {"the associated key's id", true, 0, rsa, 0, ecdh},
        {"an empty value", true, 0, ec, SCARD_E_INVALID_PARAMETER, {}},
        {"a key the map does not name", true, 0, {0xA9}, SCARD_E_INVALID_PARAMETER, {}},
        {"an empty key id", true, 0, {}, SCARD_E_INVALID_PARAMETER, {}},
        {"a failing service", true, sc::service_code::kGenericFailure, rsa, SCARD_E_INVALID_PARAMETER, {}},
        {"no service", false, 0, rsa, SCARD_E_INVALID_PARAMETER, {}},
    };
    for (const Case& c : cases) {
        BareCard card(c.withService ? std::make_unique<PropertyService>(properties, c.serviceCode) : nullptr);
        // The buffer starts with a stale byte, so the refused rows, which expect an empty value,
        // also check that a refusal clears what the caller passed in.
        ByteBuffer out(Bytes{0xEE});
        EXPECT_EQ(card.getContainerProperty(c.keyId, out), c.expected) << c.what;
        EXPECT_EQ(out.toVector(), c.value) << c.what;
    }
}

TEST(ContainerProperty, TheEditionServicesKnowNoAssociatedKeys)
{
    // The card services of this system hold no container properties: the host hears that there is no value.
    BareCard card(
        std::make_unique<sc::CardService>(nullptr, scframework::iso7816::Aid(), scframework::iso7816::Aid(), 0));
    ByteBuffer out;
    EXPECT_EQ(card.getContainerProperty({0xA1}, out), SCARD_E_INVALID_PARAMETER);
}

// The store takes its memory through a pair of host callbacks. Both must use the WINAPI calling
// convention and the same heap, which is why storeFree answers this malloc with free.
LPVOID WINAPI storeAlloc(SIZE_T size)
{
    return std::malloc(size);
}

void WINAPI storeFree(LPVOID p)
{
    std::free(p);
}

TEST(ContainerMapWrite, BodiesOfPartialRecordsAreRefusedAndAnEmptyOneChangesNothing)
{
    BareCard card(nullptr);
    ContextStore store(HostAllocator<unsigned char>(&storeAlloc, &storeFree));
    // A record takes 86 bytes, so 85 and 87 lie one byte to either side of a whole record. The
    // empty body is zero whole records and succeeds, even on a card without a service.
    EXPECT_EQ(card.updateContainerMap(store, Bytes(85, 0)), SCARD_E_INVALID_PARAMETER);
    EXPECT_EQ(card.updateContainerMap(store, Bytes(87, 0)), SCARD_E_INVALID_PARAMETER);
    EXPECT_EQ(card.updateContainerMap(store, Bytes()), 0u);
}

}  // namespace
