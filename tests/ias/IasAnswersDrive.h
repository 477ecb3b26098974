// What the IAS-ECC answers fuzz target asks of a card, shared with the maker of its seeds (which asks the same of
// the simulated card and keeps the answers): the profile read by the IAS-ECC or Kalm service, the service's reads
// of the card's identity and PIN state, and the card object's selections and key operations.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "scframework/card/CardService.h"
#include "scframework/ias/IasService.h"
#include "scframework/ias/KalmCard.h"
#include "scframework/ias/KalmService.h"

namespace iasfuzz {

using scframework::card::ByteVector;

/// The first byte of an input: bit 0 the Kalm service, bits 1-2 the part.
enum Part : uint8_t { kProfile = 0, kServiceReads = 1, kCardOperations = 2, kSelections = 3 };

inline uint8_t form(bool kalm, Part part)
{
    return static_cast<uint8_t>((kalm ? 1 : 0) | (part << 1));
}

inline void drive(scframework::iso7816::ApduStack* stack, uint8_t form)
{
    using namespace scframework;
    static const ByteVector kMainAid{0xA0, 0x00, 0x00, 0x00, 0x77, 0x01, 0x08, 0x00,
                                     0x07, 0x00, 0x00, 0xFE, 0x00, 0x00, 0x01, 0x00};
    const iso7816::Aid aid(kMainAid.data(), kMainAid.size());
    const bool kalm = form & 1;
    std::unique_ptr<ias::IasService> service;
    if (kalm)
        service = std::make_unique<kalm::KalmService>(stack, aid, iso7816::Aid(), 0);
    else
        service = std::make_unique<ias::IasService>(stack, aid, iso7816::Aid(), 0);
    ByteVector out;
    switch ((form >> 1) & 3) {
        case kProfile: {
            if (service->loadCardProfile() != 0) break;
            // What the minidriver asks of a loaded profile.
            std::map<ByteVector, ByteVector> properties;
            (void)service->getContainerProperties(properties);
            bool change = false;
            (void)service->isCredentialChangeRequired(change);
            break;
        }
        case kServiceReads: {
            int kind = 0;
            (void)service->getSerialNumber(out, kind, 0);
            (void)service->getCardIdentifier(out);
            card::PinInfo pin{};
            (void)service->readPinInfo(0x81, pin);
            (void)service->getPinStatus(0x81, pin, false);
            (void)service->getChallenge(0xF2, out);
            (void)service->generateRandom(out, 20);
            card::CardCapabilities capabilities{};
            (void)service->getCapabilities(capabilities);
            break;
        }
        case kCardOperations: {
            ias::IasCard* card = service->iasCard();
            if (!card) break;
            (void)card->detectExtendedLength();
            uint8_t tries = 0, limit = 0, lifeCycle = 0;
            uint16_t counter = 0, counterLimit = 0;
            (void)card->getPinSdoInfo(0x81, tries, limit, counter, counterLimit, lifeCycle);
            (void)card->getResetCodeSdoInfo(0x82, tries, limit, counter, counterLimit, lifeCycle);
            (void)card->decipherRsa(0x81, 1, ByteVector(256, 0x42), out);
            (void)card->computeDigitalSignatureEc(0x82, 0x1041, 0, ByteVector(32, 0x17), out);
            (void)card->internalAuthenticate(0x81, 1, ByteVector(51, 0x18), out);
            int32_t version = 0;
            (void)service->getAppletVersion(version);
            break;
        }
        default: {
            ias::IasCard* card = service->iasCard();
            if (!card) break;
            (void)card->selectPathWithFci({0x3F, 0x00, 0x50, 0x15}, out);
            size_t size = 0;
            (void)service->selectFileWithSize(datamodel::ObjectPath({kMainAid}, 0x5031), size);
            (void)service->readFile(datamodel::ObjectPath({kMainAid}, 0xD003), out, true, false);
            break;
        }
    }
}

}  // namespace iasfuzz
