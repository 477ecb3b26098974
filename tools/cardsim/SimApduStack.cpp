// The simulated card behind the ApduStack interface.
#include "tools/cardsim/SimApduStack.h"

#include "platform/StatusCodes.h"

namespace tessel::cardsim {

using namespace scframework::iso7816;

// Carries commands from the ApduStack interface to the simulated card as encoded bytes and splits
// each answer into data and status word; a reconnect resets the card.
LONG SimApduStack::reconnect(DWORD& activeProtocol, DWORD)
{
    m_card.reset();
    activeProtocol = getProtocol();
    return 0;
}

LONG SimApduStack::transmit(const CommandApdu& command, std::unique_ptr<ResponseApdu>& response, bool)
{
    const Bytes encoded = encodeCommand(command, !(m_card.protocol() == SimCard::Protocol::T0 && command.getNc() > 0));
    const ByteVector answer = m_card.process(ByteVector(encoded.begin(), encoded.end()));
    // The status word takes the last two bytes, so a shorter answer cannot be split and is
    // reported as a transport error.
    if (answer.size() < 2) return static_cast<LONG>(SCARD_F_UNKNOWN_ERROR);
    const uint16_t sw = static_cast<uint16_t>((answer[answer.size() - 2] << 8) | answer.back());
    response =
        std::make_unique<ResponseApduBuffer>(answer.data(), answer.size() - 2, sw, command.isResponseDataSensitive());
    return 0;
}

}  // namespace tessel::cardsim
