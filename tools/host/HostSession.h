// A card session of the host program: the PC/SC context and card handle, the minidriver library and the
// CARD_DATA it filled, each released when the session ends.
#pragma once

#include <memory>
#include <string>

#include "platform/DynamicLibrary.h"
#include "platform/Minidriver.h"
#include "platform/Text.h"
#include "tools/host/HostCommon.h"

namespace tessel::host {

class Session
{
public:
    Session() = default;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session();

    int open(const Options& options);

    /// A context without reader or card (no-card mode): the server side of a shared-key establishment.
    int openNoCard(const Options& options) { return acquire(options, CARD_SECURE_KEY_INJECTION_NO_CARD_MODE); }

    /// An export of the loaded library besides CardAcquireContext, or null.
    void* symbol(const char* name) const { return m_library ? m_library->symbol(name) : nullptr; }

    CARD_DATA& card() { return m_card; }

    /// SCardReconnect of the card handle (shared, T=0 or T=1, the card left as it is), as a provider does
    /// when its handle reports another card; the handle in CARD_DATA stays the same.
    int reconnect();
    /// A new card handle to the same reader put in CARD_DATA, the old one disconnected.
    int newHandle();
    /// SCardStatus of the card handle: the ATR it gives, or the failure.
    int status();

private:
    int acquire(const Options& options, DWORD flags);

    SCARDCONTEXT m_hContext = 0;
    SCARDHANDLE m_hCard = 0;
    std::wstring m_reader;
    BYTE m_atr[36] = {};
    DWORD m_atrLen = 0;
    std::wstring m_cardName = L"Varesk eID Device";
    scframework::platform::WString m_cardNameUtf16;
    std::unique_ptr<scframework::platform::DynamicLibrary> m_library;
    CARD_DATA m_card{};
    bool m_acquired = false;
};

}  // namespace tessel::host
