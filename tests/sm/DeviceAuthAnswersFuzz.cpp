// Fuzz target: the card's answers to device authentication with privacy protection: MSE:Set KAT, the card's
// public value in GET DATA (also in 61xx pieces), and then protected answers under session keys. The first
// byte chooses the stack's form (secure messaging mandatory, a command long enough to be chained); the rest is
// the card's answers (tests/fuzz/AnswerScript.h).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "scframework/framework-crypto/DomainParameter.h"
#include "scframework/sm/DeviceAuthPPStack.h"
#include "tests/fuzz/AnswerScript.h"

using namespace scframework;

namespace {

/// The card's value of GET DATA is either refused or an element of the group's prime-order subgroup.
void checkCardValue(const std::vector<uint8_t>& value)
{
    if (value.empty()) return;
    const crypto::DHParameter& group = crypto::dh2048_256();
    if (value.size() > group.p.byteCount() ||
        !crypto::isValidDHPublicValue(group, crypto::BigInteger::fromBytes(value.data(), value.size(), false)))
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    const uint8_t form = data[0];
    fuzzscript::AnswerScript script(data + 1, size - 1);
    fuzzscript::ScriptStack card(script);
    const bool mandatory = form & 1;
    dapp::DeviceAuthPPStack stack(&card, mandatory, 1);
    pace::SmConfiguration configuration;
    configuration.aid = {0xA0, 0x00, 0x00, 0x00, 0x77, 0x01};
    stack.setSmConfiguration(&configuration);
    if (form & 2) {
        // The steps the session-key functions take one by one.
        (void)stack.protocol().sendMseSetKatWithPublicKey(std::vector<uint8_t>(256, 0x5A));
        checkCardValue(stack.getCardPublicKey());
        // Known keys, so that protected answers can be made for the seeds.
        stack.installSessionKeys(std::vector<uint8_t>(256, 0x11));
    } else if (stack.establish() == dapp::DAPP_ESTABLISH_OK) {
        if (!stack.isSmSessionOpen()) std::abort();
    }
    const std::vector<uint8_t> payload((form & 4) ? 300 : 6, 0x31);
    for (int i = 0; i < 3 && !script.done(); ++i) {
        std::unique_ptr<iso7816::ResponseApdu> response;
        (void)stack.transmit(iso7816::CommandApduBuffer(0x00, 0x20, 0x00, 0x81, iso7816::Bytes(payload), 0), response,
                             false);
        (void)stack.transmit(iso7816::CommandApduBuffer(0x00, 0xB0, 0x00, 0x00, iso7816::Bytes(), 256), response,
                             false);
    }
    return 0;
}
