// Fuzz target: card answers and data groups through the card object's readers and the MRZ and DG parsers.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "scframework/card/DataGroups.h"
#include "scframework/card/Iso7816Card.h"
#include "tests/card/EchoApduStack.h"

using cardfuzz::EchoStack;

// Uses the same input twice: first as the contents of data groups and MRZ text given straight to
// the parsers, then as the bytes behind a stack from which a card object reads its answers. Return
// codes and outputs are ignored, since what a fuzz run looks for is a crash or a sanitizer report.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::vector<unsigned char> bytes(data, data + size);
    scframework::icao::parseDg1(bytes);
    scframework::icao::parseDg2(bytes);
    scframework::icao::parseDg3(bytes);
    scframework::icao::parseDg5(bytes);
    scframework::icao::parseDg7(bytes);
    scframework::icao::MrzData mrz;
    mrz.parse(std::string(bytes.begin(), bytes.end()));
    // The key seed is built whatever the parse made of the text.
    mrz.keySeedText();

    EchoStack stack(bytes);
    scframework::card::Iso7816Card card(&stack);
    scframework::card::ByteVector out;
    uint8_t tries = 0;
    uint32_t version = 0;
    card.readBinary(out, scframework::card::kUnknownLength);
    card.readFileByFid(0x0101, out, scframework::card::kUnknownLength);
    card.getCplcData(out);
    card.getData(0xDF64, out, false);
    card.getAppletVersion(version);
    card.getChallenge(out, 8);
    card.getReferenceDataStatus(0x81, 0, tries);
    card.computeDigitalSignatureEc(1, 0x1044, 0, {1, 2}, out);
    return 0;
}
