// Command chaining and response aggregation layers.
#include "scframework/iso7816/ApduStack.h"

#include "platform/StatusCodes.h"
#include "platform/pcsc/Pcsc.h"
#include "scframework/iso7816/CommandApdus.h"

namespace scframework::iso7816 {

using platform::asLong;

// Applies the transport rules between a caller's command and the card: long data is split into
// chained pieces, a 6Cxx answer leads to one resend, and data announced by 61xx is fetched and
// joined. The two layers keep a transaction open across their exchanges; the two free functions
// get the exchange as a callback and leave transactions to whoever supplies it. Transport failures
// travel in the return value, while status words stay in the response.
LONG CommandChainingLayer::transmit(const CommandApdu& command, std::unique_ptr<ResponseApdu>& response,
                                    bool callerHoldsTransaction)
{
    const size_t nc = command.getNc();
    const size_t chunk = m_chunkSize;
    // Data that fits goes down whole, as does an extended APDU when pass-through is set and the
    // protocol is 2 (T=1). A chunk size of 0 turns chaining off; the loop below would never
    // advance with it.
    if (nc <= chunk || chunk == 0 || (m_bExtendedLength && isExtendedApdu(command) && lower->getProtocol() == 2))
        return lower->transmit(command, response, callerHoldsTransaction);

    // Keeps other applications' commands from getting between the pieces. The guard is released on
    // each return, and the pieces are sent with true because a transaction is already held.
    TransactionGuard guard(lower);
    guard.beginUnlessHeld(callerHoldsTransaction);
    Bytes data(nc);  // wiped when released
    command.getData(data.data());

    const size_t ne = command.getNe() > kMaxNe ? 0 : command.getNe();
    for (size_t offset = 0; offset < nc; offset += chunk) {
        // With 600 bytes and a chunk of 255 the pieces are 255, 255 and 90 bytes at offsets 0, 255
        // and 510; the last is found by 510 + 90 >= 600.
        const size_t pieceLength = nc - offset > chunk ? chunk : nc - offset;
        const bool last = offset + pieceLength >= nc;
        // Bit 0x10 of the class byte tells the card that more pieces follow; the last piece
        // carries the caller's class byte unchanged.
        const uint8_t cla = last ? command.getCla() : static_cast<uint8_t>(command.getCla() | 0x10);
        CommandApduBuffer piece(cla, command.getIns(), command.getP1(), command.getP2(),
                                Bytes(data.data() + offset, pieceLength), ne);
        // Each piece is a new command object, so the sensitivity marks have to be carried over by
        // hand.
        piece.setCommandDataSensitive(command.isCommandDataSensitive());
        piece.setResponseDataSensitive(command.isResponseDataSensitive());
        const LONG rc = lower->transmit(piece, response, true);
        if (rc != SCARD_S_SUCCESS) return rc;
        if (last) return rc;
        // A status other than 9000 before the last piece ends the chain. The exchange itself
        // worked, so the result is success and the caller must look at the status word.
        if (!response || response->getSw() != 0x9000) return SCARD_S_SUCCESS;
    }
    return SCARD_S_SUCCESS;
}

LONG resendOnWrongLength(const CommandApdu& command, std::unique_ptr<ResponseApdu>& answer, const Exchange& send)
{
    if (!answer || answer->getSw1() != 0x6C) return SCARD_S_SUCCESS;
    // 6C10 gives an Ne of 16, 6C00 one of 256.
    const size_t ne = answer->getSw2() != 0 ? answer->getSw2() : 256;
    const CommandApduBuffer resend(command, ne);
    // Held apart from the answer, so that a failed resend leaves the original 6Cxx in place.
    std::unique_ptr<ResponseApdu> again;
    const LONG rc = send(resend, again);
    if (rc != SCARD_S_SUCCESS) return rc;
    if (!again) return asLong(SCARD_F_UNKNOWN_ERROR);
    answer = std::move(again);
    return SCARD_S_SUCCESS;
}

LONG collectAnnouncedData(const CommandApdu& command, std::unique_ptr<ResponseApdu>& answer,
                          const GetResponseRule& rule, const Exchange& send)
{
    if (!answer || answer->getSw1() != 0x61 || rule.wanted == 0) return SCARD_S_SUCCESS;
    // The first answer may already carry data, so collecting starts from a copy of it. That data
    // does not count against the wanted amount.
    auto aggregated = std::make_unique<ResponseApduBuffer>(*answer);
    size_t remaining = rule.wanted;
    uint8_t sw2 = aggregated->getSw2();
    for (int round = 0;; ++round) {
        // A card that keeps announcing data beyond the bounds gets no further GET RESPONSE; what was
        // collected is handed up with the card's last 61xx.
        if (round >= kMaxGetResponseRounds || aggregated->getNr() >= kMaxAggregatedResponse) break;
        // With 20 bytes still wanted and 6140 announced, the request is for 20 rather than 64.
        const size_t announced = sw2 != 0 ? sw2 : rule.neWhenUnannounced;
        GetResponseCApdu getResponse(remaining < announced ? remaining : announced);
        getResponse.setResponseDataSensitive(command.isResponseDataSensitive());
        std::unique_ptr<ResponseApdu> part;
        const LONG rc = send(getResponse, part);
        if (rc != SCARD_S_SUCCESS || !part) {
            answer = std::move(aggregated);
            return rc != SCARD_S_SUCCESS ? rc : asLong(SCARD_F_UNKNOWN_ERROR);
        }
        const Bytes chunk = part->getData();
        aggregated->appendData(chunk.data(), chunk.size());
        aggregated->setSw(part->getSw());
        // Checked before the subtraction, since remaining is unsigned and would wrap if the card
        // sent more than was wanted.
        if (chunk.size() >= remaining) break;
        remaining -= chunk.size();
        if (part->getSw1() != 0x61) break;
        sw2 = part->getSw2();
    }
    answer = std::move(aggregated);
    return SCARD_S_SUCCESS;
}

LONG ResponseAggregationLayer::transmit(const CommandApdu& command, std::unique_ptr<ResponseApdu>& response,
                                        bool callerHoldsTransaction)
{
    // Must last until collecting ends: another command in between could make the card drop the
    // data it still holds for GET RESPONSE.
    TransactionGuard guard(lower);
    guard.beginUnlessHeld(callerHoldsTransaction);
    const LONG rc = lower->transmit(command, response, true);
    if (rc != SCARD_S_SUCCESS) return rc;
    // Inside a secure-messaging stack the answer is not bounded by the command's Ne: the card's
    // announcements decide, and a 61 00 asks for the command's Ne.
    const GetResponseRule rule{static_cast<size_t>(-1), command.getNe() > kMaxNe ? 0 : command.getNe()};
    return collectAnnouncedData(
        command, response, rule,
        [this](const CommandApdu& c, std::unique_ptr<ResponseApdu>& out) { return lower->transmit(c, out, true); });
}

}  // namespace scframework::iso7816
