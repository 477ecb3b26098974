// Fuzz target: the card service's readers of card answers (serial number, identification data, PIN
// information and retries, versions, public keys, identity records from the data groups) and the
// FCI answers of the selects, each fed the same script of answers from the input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "scframework/card/CardService.h"
#include "scframework/card/DataGroups.h"
#include "scframework/card/Iso7816Card.h"
#include "tests/card/EchoApduStack.h"

using namespace scframework::card;

// Runs the readers of a card service, and two selects of a bare card, one after another over a
// single scripted stack. Before each reader the script goes back to its start, so every reader
// meets the same answers from the first one on, and an input that breaks one does not depend on
// how many answers the earlier ones used. Results are ignored; a crash or a sanitizer report is
// what counts.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    cardfuzz::EchoStack stack = cardfuzz::EchoStack::script(data, size);
    static const std::uint8_t kMain[] = {0xA0, 0x00, 0x00, 0x00, 0x77, 0x01, 0x08, 0x00,
                                         0x07, 0x00, 0x00, 0xFE, 0x00, 0x00, 0x01, 0x00};
    static const std::uint8_t kSecond[] = {0xE8, 0x28, 0xBD, 0x08, 0x0F, 0xD2, 0x50,
                                           0x47, 0x65, 0x6E, 0x65, 0x72, 0x69, 0x63};
    CardService service(&stack, scframework::iso7816::Aid(kMain, sizeof(kMain)),
                        scframework::iso7816::Aid(kSecond, sizeof(kSecond)), 1);
    // The output variables are shared and not cleared between readers, so a reader may be handed
    // what an earlier one left in them.
    ByteVector out, identification, commercial;
    int kind = 0;
    int32_t number = 0;
    std::string name;
    PinInfo pin{};
    uint8_t tries = 0;
    IdentityData identity;
    const auto run = [&](auto reader) {
        // Without the rewind the first readers would use up the input and the later ones would see
        // little or none of it.
        stack.rewind();
        reader();
    };
    run([&] { service.getSerialNumber(out, kind, 0); });
    run([&] { service.getSerialNumber(out, kind, 1); });
    run([&] { service.getCardIdentifier(out); });
    run([&] { service.getCardIdentificationData(out, identification, commercial); });
    run([&] { service.getAppletVersion(number); });
    run([&] { service.getPlatformVersion(number); });
    run([&] { service.getCommercialVersion(out); });
    run([&] { service.getInternalVersion(out); });
    run([&] { service.getCardName(name); });
    run([&] { service.getPinStatus(0x81, pin, false); });
    run([&] { service.readPinInfo(0x81, pin); });
    run([&] { service.queryPinRetries(0x81, tries); });
    run([&] { service.readEcPublicKey(1, out); });
    run([&] { service.readRsaPublicKey(1, out); });
    run([&] { service.readIdentityData(identity); });
    Iso7816Card card(&stack);
    run([&] { card.selectPathWithFci({0x3F, 0x00, 0x50, 0x15}, out); });
    run([&] { card.selectFileWithFci(0x5015, out); });
    return 0;
}
