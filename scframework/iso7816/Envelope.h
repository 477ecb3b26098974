// ENVELOPE splitting of long T=0 commands and the historical bytes of an ATR.
#pragma once

#include <list>

#include "scframework/iso7816/CommandApdus.h"

namespace scframework::iso7816 {

/// The ENVELOPE commands that carry the encoded command in 255-byte slices, then an empty one that ends it.
std::list<EnvelopeCApdu> splitIntoEnvelopes(const CommandApdu& command);

/// An answer-to-reset with the position of its historical bytes (ISO/IEC 7816-3 clause 8.2).
class Atr
{
public:
    explicit Atr(const Bytes& atr);
    Bytes getHistoricalBytes() const;
    const Bytes& getBytes() const { return m_atr; }

private:
    Bytes m_atr;
    int m_iHistoricalOffset = 0;
    int m_iHistoricalCount = 0;
};

}  // namespace scframework::iso7816
