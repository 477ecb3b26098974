// The card transaction the smart-card providers hold around every minidriver call, played by the host: each
// function of the card's table runs inside SCardBeginTransaction / SCardEndTransaction on the host's card
// handle, so that processes sharing the card never interleave inside one call.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <type_traits>
#include <utility>

#include "platform/Minidriver.h"
#include "platform/pcsc/Pcsc.h"

namespace tessel::host {

/// Holds the card transaction for a scope. A card that cannot be had (reset, removed) is passed to the
/// call as it is: the library reconnects or reports the state itself. Within a HeldCard of the same handle
/// it does nothing: the card is held already.
class CardTransaction
{
public:
    explicit CardTransaction(SCARDHANDLE hCard) : m_hCard(hCard)
    {
        m_held = hCard && !isHeld(hCard) && scframework::platform::pcsc().beginTransaction(hCard) == SCARD_S_SUCCESS;
    }
    ~CardTransaction()
    {
        // The providers leave the card as it is after each call.
        if (m_held) scframework::platform::pcsc().endTransaction(m_hCard, SCARD_LEAVE_CARD);
    }
    CardTransaction(const CardTransaction&) = delete;
    CardTransaction& operator=(const CardTransaction&) = delete;

    bool held() const { return m_held; }

    /// True while a HeldCard holds the transaction on this handle.
    static bool isHeld(SCARDHANDLE hCard)
    {
        std::lock_guard<std::mutex> lock(heldMutex());
        return heldHandles().count(hCard) != 0;
    }

protected:
    static std::mutex& heldMutex()
    {
        static std::mutex m;
        return m;
    }
    static std::set<SCARDHANDLE>& heldHandles()
    {
        static std::set<SCARDHANDLE> handles;
        return handles;
    }

private:
    SCARDHANDLE m_hCard;
    bool m_held = false;
};

/// One transaction across several calls of the table, as the providers hold it from a PIN's verification to the
/// end of the operation that needs it: no other process's call (a deauthentication, a reset, a challenge of its
/// own) can come between and leave the card unauthenticated for the operation. The calls inside do not begin
/// transactions of their own.
class HeldCard : private CardTransaction
{
public:
    explicit HeldCard(const CARD_DATA& card) : CardTransaction(card.hScard), m_hCard(card.hScard)
    {
        if (!held()) return;
        std::lock_guard<std::mutex> lock(heldMutex());
        heldHandles().insert(m_hCard);
    }
    ~HeldCard()
    {
        if (!held()) return;
        std::lock_guard<std::mutex> lock(heldMutex());
        heldHandles().erase(m_hCard);
    }
    HeldCard(const HeldCard&) = delete;
    HeldCard& operator=(const HeldCard&) = delete;

private:
    SCARDHANDLE m_hCard;
};

/// The tables as the library filled them, by the host's CARD_DATA.
class TransactedTables
{
public:
    static void remember(const CARD_DATA* card, const CARD_DATA& direct)
    {
        std::lock_guard<std::mutex> lock(mutex());
        tables()[card] = direct;
    }
    static void forget(const CARD_DATA* card)
    {
        std::lock_guard<std::mutex> lock(mutex());
        tables().erase(card);
    }
    template <class Fn>
    static Fn direct(const CARD_DATA* card, Fn CARD_DATA::*member)
    {
        std::lock_guard<std::mutex> lock(mutex());
        const auto it = tables().find(card);
        return it == tables().end() ? nullptr : it->second.*member;
    }

private:
    static std::mutex& mutex()
    {
        static std::mutex m;
        return m;
    }
    static std::map<const CARD_DATA*, CARD_DATA>& tables()
    {
        static std::map<const CARD_DATA*, CARD_DATA> t;
        return t;
    }
};

template <auto Member, class Fn = std::remove_reference_t<decltype(std::declval<CARD_DATA&>().*Member)>>
struct Transacted;

template <auto Member, class... Args>
struct Transacted<Member, DWORD(WINAPI*)(PCARD_DATA, Args...)>
{
    static DWORD WINAPI call(PCARD_DATA card, Args... args)
    {
        const auto direct = TransactedTables::direct(card, Member);
        if (!direct) return SCARD_E_UNSUPPORTED_FEATURE;
        CardTransaction transaction(card->hScard);
        return direct(card, args...);
    }
};

/// Puts a transacted entry in place of every function the library filled in (an empty entry stays empty).
template <auto... Members>
void transactEntries(CARD_DATA& card)
{
    ((card.*Members = card.*Members ? &Transacted<Members>::call : nullptr), ...);
}

/// Routes every minidriver function of the table through the card transaction. Called once after a successful
/// CardAcquireContext; `untransact` before the CARD_DATA goes away.
inline void transactTable(CARD_DATA& card)
{
    TransactedTables::remember(&card, card);
    transactEntries<
        &CARD_DATA::pfnCardDeleteContext, &CARD_DATA::pfnCardQueryCapabilities, &CARD_DATA::pfnCardDeleteContainer,
        &CARD_DATA::pfnCardCreateContainer, &CARD_DATA::pfnCardGetContainerInfo, &CARD_DATA::pfnCardAuthenticatePin,
        &CARD_DATA::pfnCardGetChallenge, &CARD_DATA::pfnCardAuthenticateChallenge, &CARD_DATA::pfnCardUnblockPin,
        &CARD_DATA::pfnCardChangeAuthenticator, &CARD_DATA::pfnCardDeauthenticate, &CARD_DATA::pfnCardCreateDirectory,
        &CARD_DATA::pfnCardDeleteDirectory, &CARD_DATA::pfnCardCreateFile, &CARD_DATA::pfnCardReadFile,
        &CARD_DATA::pfnCardWriteFile, &CARD_DATA::pfnCardDeleteFile, &CARD_DATA::pfnCardEnumFiles,
        &CARD_DATA::pfnCardGetFileInfo, &CARD_DATA::pfnCardQueryFreeSpace, &CARD_DATA::pfnCardQueryKeySizes,
        &CARD_DATA::pfnCardSignData, &CARD_DATA::pfnCardRSADecrypt, &CARD_DATA::pfnCardConstructDHAgreement,
        &CARD_DATA::pfnCardDeriveKey, &CARD_DATA::pfnCardDestroyDHAgreement, &CARD_DATA::pfnCardGetChallengeEx,
        &CARD_DATA::pfnCardAuthenticateEx, &CARD_DATA::pfnCardChangeAuthenticatorEx,
        &CARD_DATA::pfnCardDeauthenticateEx, &CARD_DATA::pfnCardGetContainerProperty,
        &CARD_DATA::pfnCardSetContainerProperty, &CARD_DATA::pfnCardGetProperty, &CARD_DATA::pfnCardSetProperty,
        &CARD_DATA::pfnMDImportSessionKey, &CARD_DATA::pfnMDEncryptData, &CARD_DATA::pfnCardImportSessionKey,
        &CARD_DATA::pfnCardGetSharedKeyHandle, &CARD_DATA::pfnCardGetAlgorithmProperty,
        &CARD_DATA::pfnCardGetKeyProperty, &CARD_DATA::pfnCardSetKeyProperty, &CARD_DATA::pfnCardDestroyKey,
        &CARD_DATA::pfnCardProcessEncryptedData, &CARD_DATA::pfnCardCreateContainerEx>(card);
}

inline void untransact(const CARD_DATA& card)
{
    TransactedTables::forget(&card);
}

}  // namespace tessel::host
