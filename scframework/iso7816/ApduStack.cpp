// Command chaining and response aggregation layers.
#include "scframework/iso7816/ApduStack.h"

#include "platform/StatusCodes.h"
#include "scframework/iso7816/CommandApdus.h"

namespace scframework::iso7816 {

LONG CommandChainingLayer::transmit(const CommandApdu& command, std::unique_ptr<ResponseApdu>& response,
                                    bool callerHoldsTransaction)
{
    const size_t nc = command.getNc();
    const size_t chunk = m_chunkSize;
    if (nc <= chunk || chunk == 0 || (m_bExtendedLength && isExtendedApdu(command) && lower->getProtocol() == 2))
        return lower->transmit(command, response, callerHoldsTransaction);

    TransactionGuard guard(lower);
    guard.beginUnlessHeld(callerHoldsTransaction);
    Bytes data(nc);  // wiped when released
    command.getData(data.data());

    const size_t ne = command.getNe() > kMaxNe ? 0 : command.getNe();
    for (size_t offset = 0; offset < nc; offset += chunk) {
        const size_t pieceLength = nc - offset > chunk ? chunk : nc - offset;
        const bool last = offset + pieceLength >= nc;
        const uint8_t cla = last ? command.getCla() : static_cast<uint8_t>(command.getCla() | 0x10);
        CommandApduBuffer piece(cla, command.getIns(), command.getP1(), command.getP2(),
                                Bytes(data.data() + offset, pieceLength), ne);
        piece.setCommandDataSensitive(command.isCommandDataSensitive());
        piece.setResponseDataSensitive(command.isResponseDataSensitive());
        const LONG rc = lower->transmit(piece, response, true);
        if (rc != SCARD_S_SUCCESS) return rc;
        if (last) return rc;
        if (!response || response->getSw() != 0x9000) return SCARD_S_SUCCESS;
    }
    return SCARD_S_SUCCESS;
}

LONG ResponseAggregationLayer::transmit(const CommandApdu& command, std::unique_ptr<ResponseApdu>& response,
                                        bool callerHoldsTransaction)
{
    TransactionGuard guard(lower);
    guard.beginUnlessHeld(callerHoldsTransaction);
    LONG rc = lower->transmit(command, response, true);
    if (rc != SCARD_S_SUCCESS) return rc;
    if (!response || response->getSw1() != 0x61) return SCARD_S_SUCCESS;

    auto aggregated = std::make_unique<ResponseApduBuffer>(*response);
    uint8_t sw2 = aggregated->getSw2();
    for (int round = 0;; ++round) {
        // A card that keeps announcing data beyond the bounds gets no further GET RESPONSE; what was
        // collected is handed up with the card's last 61xx.
        if (round >= kMaxGetResponseRounds || aggregated->getNr() >= kMaxAggregatedResponse) break;
        const size_t ne = sw2 != 0 ? sw2 : (command.getNe() > kMaxNe ? 0 : command.getNe());
        GetResponseCApdu getResponse(ne);
        getResponse.setResponseDataSensitive(command.isResponseDataSensitive());
        std::unique_ptr<ResponseApdu> part;
        rc = lower->transmit(getResponse, part, true);
        if (rc != SCARD_S_SUCCESS || !part) {
            response = std::move(aggregated);
            return rc != SCARD_S_SUCCESS ? rc : SCARD_F_UNKNOWN_ERROR;
        }
        const Bytes chunk = part->getData();
        aggregated->appendData(chunk.data(), chunk.size());
        aggregated->setSw(part->getSw());
        if (part->getSw1() != 0x61) break;
        sw2 = part->getSw2();
    }
    response = std::move(aggregated);
    return SCARD_S_SUCCESS;
}

}  // namespace scframework::iso7816
