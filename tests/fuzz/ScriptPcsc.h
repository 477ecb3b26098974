// A PC/SC of one reader and one card for fuzz targets that run the reader and everything above it: the card's
// ATR and its answers come from the target (from its input, or, for the makers of its seeds, from the
// simulated card). Status waits return at once with nothing changed, so that the library's reader watchers
// see one insertion for as long as the target runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Text.h"
#include "platform/pcsc/Pcsc.h"

namespace fuzzscript {

class ScriptPcsc : public scframework::platform::Pcsc
{
public:
    using Answer = std::function<std::vector<uint8_t>(const std::vector<uint8_t>& command)>;

    explicit ScriptPcsc(std::wstring readerName) : m_readerName(std::move(readerName)) {}

    /// Sets the card of the next run: its ATR and how it answers.
    void setCard(std::vector<uint8_t> atr, DWORD protocol, Answer answer)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_atr = std::move(atr);
        m_protocol = protocol;
        m_answer = std::move(answer);
    }
    size_t transmits() const { return m_transmits; }
    /// Whether a watcher has been told of the card and has come back to wait for the next change (so that it has
    /// handled the insertion).
    bool insertionHandled()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_waitsAfterInsertion > 0;
    }

    LONG establishContext(DWORD, SCARDCONTEXT* phContext) override
    {
        *phContext = 1;
        return 0;
    }
    LONG releaseContext(SCARDCONTEXT) override { return 0; }
    LONG isValidContext(SCARDCONTEXT hContext) override
    {
        return hContext ? 0 : static_cast<LONG>(SCARD_E_INVALID_HANDLE);
    }
    LONG listReaders(SCARDCONTEXT, std::vector<std::wstring>& readers) override
    {
        readers = {m_readerName};
        return 0;
    }
    LONG listCards(SCARDCONTEXT, const BYTE*, DWORD, std::vector<std::wstring>& cards) override
    {
        cards.clear();
        return 0;
    }
    LONG connect(SCARDCONTEXT, const std::wstring& reader, DWORD, DWORD, SCARDHANDLE* phCard,
                 DWORD* pdwActiveProtocol) override
    {
        if (reader != m_readerName) return static_cast<LONG>(SCARD_E_UNKNOWN_READER);
        *phCard = 1;
        *pdwActiveProtocol = m_protocol;
        return 0;
    }
    LONG reconnect(SCARDHANDLE, DWORD, DWORD, DWORD, DWORD* pdwActiveProtocol) override
    {
        if (pdwActiveProtocol) *pdwActiveProtocol = m_protocol;
        return 0;
    }
    LONG disconnect(SCARDHANDLE, DWORD) override { return 0; }
    LONG beginTransaction(SCARDHANDLE) override { return 0; }
    LONG endTransaction(SCARDHANDLE, DWORD) override { return 0; }
    LONG status(SCARDHANDLE, WCHAR* szReaderNames, DWORD* pcchReaderLen, DWORD* pdwState, DWORD* pdwProtocol,
                BYTE* pbAtr, DWORD* pcbAtrLen) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (pdwState) *pdwState = SCARD_SPECIFIC;
        if (pdwProtocol) *pdwProtocol = m_protocol;
        if (pcchReaderLen) {
            scframework::platform::WString name;
            scframework::platform::wideToUtf16(m_readerName, name);
            name.push_back(0);
            name.push_back(0);
            if (szReaderNames) {
                if (*pcchReaderLen < name.size()) return static_cast<LONG>(SCARD_E_INSUFFICIENT_BUFFER);
                std::memcpy(szReaderNames, name.data(), name.size() * sizeof(WCHAR));
            }
            *pcchReaderLen = static_cast<DWORD>(name.size());
        }
        if (pcbAtrLen) {
            if (pbAtr) {
                if (*pcbAtrLen < m_atr.size()) return static_cast<LONG>(SCARD_E_INSUFFICIENT_BUFFER);
                if (!m_atr.empty()) std::memcpy(pbAtr, m_atr.data(), m_atr.size());
            }
            *pcbAtrLen = static_cast<DWORD>(m_atr.size());
        }
        return 0;
    }
    LONG transmit(SCARDHANDLE, DWORD dwProtocol, const BYTE* pbSendBuffer, DWORD cbSendLength, BYTE* pbRecvBuffer,
                  DWORD* pcbRecvLength) override
    {
        Answer answer;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (dwProtocol != m_protocol) return static_cast<LONG>(SCARD_E_PROTO_MISMATCH);
            answer = m_answer;
            ++m_transmits;
        }
        const std::vector<uint8_t> out =
            answer ? answer(std::vector<uint8_t>(pbSendBuffer, pbSendBuffer + cbSendLength)) : std::vector<uint8_t>();
        if (out.size() > *pcbRecvLength) return static_cast<LONG>(SCARD_E_INSUFFICIENT_BUFFER);
        if (!out.empty()) std::memcpy(pbRecvBuffer, out.data(), out.size());
        *pcbRecvLength = static_cast<DWORD>(out.size());
        return 0;
    }
    LONG getAttrib(SCARDHANDLE hCard, DWORD dwAttrId, BYTE* pbAttr, DWORD* pcbAttrLen) override
    {
        if (dwAttrId != SCARD_ATTR_ATR_STRING) return static_cast<LONG>(SCARD_E_UNSUPPORTED_FEATURE);
        DWORD state = 0, protocol = 0;
        return status(hCard, nullptr, nullptr, &state, &protocol, pbAttr, pcbAttrLen);
    }
    LONG control(SCARDHANDLE, DWORD, const void*, DWORD, void*, DWORD, DWORD* pcbBytesReturned) override
    {
        if (pcbBytesReturned) *pcbBytesReturned = 0;
        return static_cast<LONG>(SCARD_E_UNSUPPORTED_FEATURE);
    }
    LONG getStatusChange(SCARDCONTEXT, DWORD dwTimeout, SCARD_READERSTATEW* states, DWORD count) override
    {
        // The card is in its reader from the first wait on (one insertion, event count 1) and stays there: a
        // caller that knows it sees nothing new. A wait returns within a short bound, so that a watcher asked to
        // stop is never held here.
        std::unique_lock<std::mutex> lock(m_mutex);
        scframework::platform::WString name;
        scframework::platform::wideToUtf16(m_readerName, name);
        bool changed = false;
        for (DWORD i = 0; i < count; ++i) {
            SCARD_READERSTATEW& s = states[i];
            s.dwEventState = s.dwCurrentState & ~SCARD_STATE_CHANGED;
            if (!s.szReader || scframework::platform::WString(s.szReader) != name) continue;
            const DWORD present = SCARD_STATE_PRESENT | (1u << 16);
            if (s.dwEventState == present) continue;
            s.dwEventState = present | SCARD_STATE_CHANGED;
            s.cbAtr = static_cast<DWORD>(m_atr.size() < sizeof s.rgbAtr ? m_atr.size() : sizeof s.rgbAtr);
            if (s.cbAtr) std::memcpy(s.rgbAtr, m_atr.data(), s.cbAtr);
            changed = true;
        }
        if (changed) {
            m_bInsertionReported = true;
            return 0;
        }
        if (m_bInsertionReported) ++m_waitsAfterInsertion;
        const DWORD bound = dwTimeout < 50 ? dwTimeout : 50;
        m_cancelled.wait_for(lock, std::chrono::milliseconds(bound), [this] { return m_bCancelled; });
        m_bCancelled = false;
        return static_cast<LONG>(SCARD_E_TIMEOUT);
    }
    LONG cancel(SCARDCONTEXT) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bCancelled = true;
        m_cancelled.notify_all();
        return 0;
    }
    bool waitForServiceStarted(DWORD) override { return true; }
    bool hasReaderDeviceInstanceId() override { return false; }
    LONG getReaderDeviceInstanceId(SCARDCONTEXT, const std::string&, char*, DWORD*) override
    {
        return static_cast<LONG>(SCARD_E_UNSUPPORTED_FEATURE);
    }

private:
    std::wstring m_readerName;
    std::mutex m_mutex;
    std::condition_variable m_cancelled;
    bool m_bCancelled = false;
    std::vector<uint8_t> m_atr;
    DWORD m_protocol = SCARD_PROTOCOL_T1;
    Answer m_answer;
    size_t m_transmits = 0;
    bool m_bInsertionReported = false;
    size_t m_waitsAfterInsertion = 0;
};

}  // namespace fuzzscript
