// ENVELOPE splitting and ATR historical bytes.
#include "scframework/iso7816/Envelope.h"

namespace scframework::iso7816 {

// Cuts an encoded command into a list of ENVELOPE commands and, separately, finds the historical
// bytes of an answer-to-reset. The ATR is walked once, in the constructor, which stores an offset
// and a count for the getter to use.
std::list<EnvelopeCApdu> splitIntoEnvelopes(const CommandApdu& command)
{
    std::list<EnvelopeCApdu> envelopes;
    const Bytes encoded = encodeCommand(command, true);
    // The slices of a secret command stay hidden in traces, whatever their own INS is.
    const bool sensitiveData = isCommandDataMasked(command);
    size_t pos = 0;
    while (pos < encoded.size()) {
        // An encoding of 300 bytes gives slices of 255 and 45, followed by the empty command.
        const size_t n = encoded.size() - pos > 255 ? 255 : encoded.size() - pos;
        envelopes.emplace_back(command.getCla(), encoded.data() + pos, n);
        envelopes.back().setCommandDataSensitive(sensitiveData);
        envelopes.back().setResponseDataSensitive(command.isResponseDataSensitive());
        pos += n;
    }
    envelopes.emplace_back(command.getCla(), nullptr, 0);
    return envelopes;
}

Atr::Atr(const Bytes& atr) : m_atr(atr)
{
    const size_t length = m_atr.size();
    // Returning early leaves the count at 0, so getHistoricalBytes() yields an empty buffer.
    if (length < 2 || (m_atr[0] != 0x3B && m_atr[0] != 0x3F)) return;
    const int t0 = m_atr[1];
    const size_t k = static_cast<size_t>(t0 & 0x0F);
    size_t pos = 2;
    if (t0 >= 0x10) {
        int y = t0 >> 4;
        while (pos < length) {
            // The low three bits of y each announce one interface byte to skip; bit 0x8 announces
            // a further byte that holds the next y. For 3B 81 80 01, pos ends at 4 with k = 1.
            pos += static_cast<size_t>(((y >> 0) & 1) + ((y >> 1) & 1) + ((y >> 2) & 1));
            if ((y & 0x8) == 0) break;
            if (pos >= length) return;
            const int td = m_atr[pos];
            ++pos;
            y = td >> 4;
            if (td < 0x10) break;
        }
    }
    // The historical bytes must end the ATR, or leave room for just one check byte.
    if (pos + k == length || pos + k + 1 == length) {
        m_iHistoricalOffset = static_cast<int>(pos);
        m_iHistoricalCount = static_cast<int>(k);
    }
}

Bytes Atr::getHistoricalBytes() const
{
    if (m_iHistoricalCount == 0) return Bytes();
    return Bytes(m_atr.data() + m_iHistoricalOffset, static_cast<size_t>(m_iHistoricalCount));
}

}  // namespace scframework::iso7816
