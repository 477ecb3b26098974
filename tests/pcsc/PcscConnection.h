// A PC/SC context with the simulated card's reader connected, released in reverse order.
#pragma once

#include <string>

#include "platform/pcsc/Pcsc.h"

namespace pcsctest {

/// vpcd's first reader, where the simulator inserts its card.
inline const std::wstring kReader = L"Virtual PCD 00 00";

struct Connection
{
    SCARDCONTEXT context = 0;
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    LONG open()
    {
        auto& api = scframework::platform::pcsc();
        const LONG rc = api.establishContext(SCARD_SCOPE_USER, &context);
        if (rc != 0) return rc;
        return api.connect(context, kReader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card,
                           &protocol);
    }
    ~Connection()
    {
        auto& api = scframework::platform::pcsc();
        if (card) api.disconnect(card, SCARD_LEAVE_CARD);
        if (context) api.releaseContext(context);
    }
};

}  // namespace pcsctest
