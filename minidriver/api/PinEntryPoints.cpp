// The PIN functions of the CARD_DATA table that name a role ("user" or "admin"): verification, challenges,
// unblock and change, deauthentication.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "minidriver/api/CardDataContext.h"
#include "minidriver/api/ConversionHelpers.h"
#include "minidriver/api/EntryFrame.h"
#include "minidriver/api/EntryPoints.h"
#include "minidriver/api/Globals.h"
#include "minidriver/api/PinRules.h"
#include "minidriver/api/PinUi.h"
#include "minidriver/card/Capabilities.h"
#include "minidriver/settings/MinidriverSettings.h"
#include "scframework/core/Logger.h"
#include "scframework/core/ProtectedBuffer.h"
#include "scframework/datamodel/Credential.h"

namespace tessel::minidriver {

using namespace pin;
using scframework::core::g_pLogger;
using scframework::core::logDebug;
using scframework::core::logInfo;

// Each function here turns one host call into a sequence run by EntryFrame: text for the entry
// line, argument checks that need no card, a Prologue that enters the card and its credentials,
// and a body that talks to the card. The role name selects PIN 1 (user) or PIN 2 (administrator),
// and the credential map gives the credential behind it. The functions share the CardDataContext:
// CardAuthenticateChallenge, CardUnblockPin and CardChangeAuthenticator accept an administrator
// response only while m_bChallengeIssued is set, so a challenge has to be requested first. Secrets
// are copied into protected buffers before they are used on the card, and results are written back
// as the authenticated state of the PIN.
DWORD WINAPI CardAuthenticatePin(PCARD_DATA pCardData, LPWSTR pwszUserId, PBYTE pbPin, DWORD cbPin,
                                 PDWORD pcAttemptsRemaining)
{
    // Declared before the frame, so it is destroyed after it: the card stays awake until the frame
    // has finished its own clean-up.
    KeepAlive keepAlive;
    EntryFrame frame(pCardData, L"CardAuthenticatePin");
    startTriesLeft(frame, pcAttemptsRemaining);
    // The entry text holds the address and length of the PIN, not its bytes. Keep it that way when
    // the text is changed.
    const auto entryLine = [&] {
        return entryText(L"(pCardData = 0x%p, %s, 0x%p, 0x%.8X)", static_cast<void*>(pCardData), roleText(pwszUserId),
                         static_cast<void*>(pbPin), cbPin);
    };
    const auto arguments = [&]() -> DWORD {
        if (!isRoleName(pwszUserId) || !pbPin) return SCARD_E_INVALID_PARAMETER;
        // An empty PIN is answered as a wrong PIN and not as a bad argument. The test stands
        // before the card is entered, so no try is spent on it.
        if (cbPin == 0) return SCARD_W_WRONG_CHV;
        if (cbPin > kMaxPinLength) return SCARD_E_INVALID_PARAMETER;
        // Only printable ASCII passes, 0x20 to 0x7E inclusive: "12 4" is accepted, while a PIN
        // with a trailing line feed (0x0A) or a zero byte is refused before the card sees it.
        for (DWORD i = 0; i < cbPin; ++i)
            if (pbPin[i] < 0x20 || pbPin[i] > 0x7E) return SCARD_E_INVALID_PARAMETER;
        // The card is kept awake from the first exchange on.
        keepAlive.start(pCardData);
        return SCARD_S_SUCCESS;
    };
    const auto prologue = Prologue().checking(arguments).card(Credentials::Required);
    return frame.run(entryLine, prologue, [&](EnteredCard& entered) -> DWORD {
        const int32_t policy = pinPolicy();
        DWORD rc;
        SmartcardInterface* card = entered.card;
        const CredentialMap& map = entered.credentials;
        const DWORD pinId = roleFromUserName(pwszUserId);
        const Credential* credential = credentialOf(map, pinId);
        if (!credential) return SCARD_E_UNEXPECTED;
        // The policy is checked before the card is asked, so a PIN that cannot be valid costs none
        // of the tries.
        if ((rc = checkPinPolicy(policy, credential, pbPin, cbPin))) return rc;
        auto pin = protect(pbPin, cbPin);
        DWORD tries = 0;
        rc = authenticate(card, credential, pin.get(), &tries);
        // Any result but success clears the authenticated state, also a failure that has nothing
        // to do with the PIN value, such as a transmission error.
        setPinAuthenticated(pCardData, pinId, rc == SCARD_S_SUCCESS);
        reportRole(rc, pwszUserId, pcAttemptsRemaining, tries);
        return rc;
    });
}

// Ends the verified state of a role, on the card and in the context. The user PIN takes the PIN
// linked to it along; the administrator has no such link followed here.
DWORD WINAPI CardDeauthenticate(PCARD_DATA pCardData, LPWSTR pwszUserId, DWORD dwFlags)
{
    EntryFrame frame(pCardData, L"CardDeauthenticate");
    const auto entryLine = [&] {
        return entryText(L" (0x%p %s)", static_cast<void*>(pCardData), roleText(pwszUserId));
    };
    const auto arguments = [&]() -> DWORD {
        if (dwFlags != 0 || !isRoleName(pwszUserId)) return SCARD_E_INVALID_PARAMETER;
        return SCARD_S_SUCCESS;
    };
    const auto prologue = Prologue().checking(arguments).card(Credentials::Required);
    return frame.run(entryLine, prologue, [&](EnteredCard& entered) -> DWORD {
        DWORD rc;
        const auto& [context, card, map] = entered;
        const bool user = isName(pwszUserId, "user");
        const DWORD pinId = user ? 1 : 2;
        const Credential* credential = credentialOf(map, pinId);
        // A card without an administrator credential has nothing to deauthenticate, which counts
        // as success. A missing user credential is an error.
        if (!credential) return user ? SCARD_E_UNEXPECTED : SCARD_S_SUCCESS;
        const Credential* linked = nullptr;
        // CardAuthenticateEx links two PINs when one packet has verified both. If PINs 1 and 3
        // were verified together, entry 1 holds 3, and leaving PIN 3 verified would leave half of
        // that login open. isPinId keeps an entry without a link from being looked up.
        if (user) {
            const DWORD link = context->m_adwLinkedPinId[1];
            if (isPinId(link)) linked = credentialOf(map, link);
        }
        // Cleared before the card is asked, so that a session PIN issued earlier is no longer
        // accepted even when the card call fails.
        context->m_abSessionPinIssued[pinId] = 0;
        rc = card->deauthenticate(credential);
        setPinAuthenticated(pCardData, pinId, false);
        // The linked PIN is deauthenticated even if the first call failed. The first error is the
        // one kept: the second result counts only when the first was success.
        if (linked) {
            const DWORD second = card->deauthenticate(linked);
            if (!rc) rc = second;
        }
        // A reset concerns the whole card and not one PIN, so 0xFF is passed in place of the PIN
        // id. The host gets SCARD_E_UNEXPECTED, not the reset code.
        if (rc == SCARD_W_RESET_CARD) {
            setPinAuthenticated(pCardData, 0xFF, false);
            return SCARD_E_UNEXPECTED;
        }
        return rc;
    });
}

// Checks the output pointers and the card's support, then leaves the challenge and its buffer to
// issueChallenge. No credential is looked up, so this works without knowing which credential will
// answer.
DWORD WINAPI CardGetChallenge(PCARD_DATA pCardData, PBYTE* ppbChallengeData, PDWORD pcbChallengeData)
{
    EntryFrame frame(pCardData, L"CardGetChallenge");
    const auto entryLine = [&] {
        return entryText(L" (0x%p, 0x%p, 0x%p)", static_cast<void*>(pCardData), static_cast<void*>(ppbChallengeData),
                         static_cast<void*>(pcbChallengeData));
    };
    // The pointers are tested before the capabilities: a call with a null pointer gets
    // SCARD_E_INVALID_PARAMETER even on a card without challenges.
    const auto arguments = [&]() -> DWORD {
        if (!ppbChallengeData || !pcbChallengeData) return SCARD_E_INVALID_PARAMETER;
        if (!g_pCapabilities || !g_pCapabilities->supportsGetChallenge()) return SCARD_E_UNSUPPORTED_FEATURE;
        return SCARD_S_SUCCESS;
    };
    return frame.run(
        entryLine, Prologue().checking(arguments).card(),
        [&](EnteredCard& entered) -> DWORD {
            return issueChallenge(pCardData, entered.context, entered.card, ppbChallengeData, pcbChallengeData);
        },
        false);
}

// Verifies the administrator with the response to a challenge. The response goes through the same
// authenticate call as a PIN, with the administrator credential.
DWORD WINAPI CardAuthenticateChallenge(PCARD_DATA pCardData, PBYTE pbResponseData, DWORD cbResponseData,
                                       PDWORD pcAttemptsRemaining)
{
    EntryFrame frame(pCardData, L"CardAuthenticateChallenge");
    startTriesLeft(frame, pcAttemptsRemaining, true);
    const auto entryLine = [&] { return entryText(L" (0x%p)", static_cast<void*>(pCardData)); };
    const auto arguments = [&]() -> DWORD {
        if (!pbResponseData || !cbResponseData || cbResponseData > kMaxPinLength) return SCARD_E_INVALID_PARAMETER;
        if (!g_pCapabilities || !g_pCapabilities->supportsChallengeResponse()) return SCARD_E_UNSUPPORTED_FEATURE;
        return SCARD_S_SUCCESS;
    };
    // Given to the card step of the prologue because it needs the context, which the argument
    // checks do not have. A response without an issued challenge is answered as a wrong one,
    // without being sent.
    const auto challengeIssued = [](CardDataContext* context) -> DWORD {
        return context->m_bChallengeIssued ? SCARD_S_SUCCESS : SCARD_W_WRONG_CHV;
    };
    const auto prologue = Prologue().checking(arguments).card(Credentials::MayBeEmpty, challengeIssued);
    return frame.run(entryLine, prologue, [&](EnteredCard& entered) -> DWORD {
        DWORD rc;
        SmartcardInterface* card = entered.card;
        const CredentialMap& map = entered.credentials;
        const Credential* admin = credentialOf(map, ROLE_ADMIN);
        // The prologue allows an empty credential map here, so the administrator credential may be
        // missing and has to be tested.
        if (!admin) return SCARD_E_UNEXPECTED;
        auto response = protect(pbResponseData, cbResponseData);
        DWORD tries = 0;
        rc = authenticate(card, admin, response.get(), &tries);
        // PIN 2 is the administrator, the same number that CardDeauthenticate and
        // CardChangeAuthenticator use for that role.
        setPinAuthenticated(pCardData, 2, rc == SCARD_S_SUCCESS);
        reportRole(rc, kAdmin, pcAttemptsRemaining, tries);
        return rc;
    });
}

namespace {

/// The second PIN credential: the first PIN of the security officer, else the first global unblocking PIN.
const Credential* secondPinCredential(const CredentialMap& map)
{
    // The purpose is the outer loop, so purpose 3 wins wherever it stands in the map. With id 4 of
    // purpose 4 and id 6 of purpose 3, the first pass returns id 6; id 4 would be returned only if
    // no password of purpose 3 existed. Null entries are skipped.
    for (int purpose : {3, 4})
        for (const auto& [id, c] : map)
            if (c && c->_secretType == scframework::datamodel::kSecretPassword && c->_secretPurpose == purpose)
                return c;
    return nullptr;
}

}  // namespace

// Sets a new PIN after another credential has been verified: the administrator's challenge
// response for dwFlags 1, the second PIN for dwFlags 2. The authenticating credential is
// deauthenticated again at the end, so the call leaves no elevated state behind when that
// succeeds.
DWORD WINAPI CardUnblockPin(PCARD_DATA pCardData, LPWSTR pwszUserId, PBYTE pbAuthenticationData,
                            DWORD cbAuthenticationData, PBYTE pbNewPinData, DWORD cbNewPinData, DWORD cRetryCount,
                            DWORD dwFlags)
{
    KeepAlive keepAlive;
    EntryFrame frame(pCardData, L"CardUnblockPin");
    const auto entryLine = [&] {
        return entryText(L"(pCardData = 0x%p, pwszUserId = %s, cRetryCount = %d, dwFlags = 0x%.8X)",
                         static_cast<void*>(pCardData), roleText(pwszUserId), cRetryCount, dwFlags);
    };
    const auto arguments = [&]() -> DWORD {
        if (!pwszUserId)
            return refuse(SCARD_E_INVALID_PARAMETER, L"\t\t =>> SCARD_E_INVALID_PARAMETER (pwszUserId BAD)\n");
        if (!pbAuthenticationData || !pbNewPinData)
            return refuse(SCARD_E_INVALID_PARAMETER,
                          L"\t\t =>> SCARD_E_INVALID_PARAMETER (pbAuthenticationData or pbNewPinData BAD)\n");
        if (!cbAuthenticationData || !cbNewPinData || cbAuthenticationData > kMaxPinLength ||
            cbNewPinData > kMaxPinLength)
            return refuse(SCARD_E_INVALID_PARAMETER,
                          L"\t\t =>> SCARD_E_INVALID_PARAMETER (cbAuthenticationData or cbNewPinData BAD)\n");
        // The two values exclude each other. A value of 3, both bits set, is refused because the
        // authenticating credential would be undecided.
        if (dwFlags != 1 && dwFlags != 2)
            return refuse(SCARD_E_INVALID_PARAMETER, L"\t\t =>> SCARD_E_INVALID_PARAMETER (dwFlags BAD)\n");
        if (cRetryCount != 0)
            return refuse(SCARD_E_INVALID_PARAMETER, L"\t\t =>> SCARD_E_INVALID_PARAMETER (cRetryCount UNSUPPORTED)\n");
        if (!isRoleName(pwszUserId))
            return refuse(SCARD_E_INVALID_PARAMETER, L"\t\t =>> SCARD_E_INVALID_PARAMETER (pwszUserId BAD)\n");
        // Unblocking must be supported in both cases, challenge and response only when dwFlags is
        // 1.
        if (!g_pCapabilities || !g_pCapabilities->supportsPinUnblock() ||
            (dwFlags == 1 && !g_pCapabilities->supportsChallengeResponse()))
            return SCARD_E_UNSUPPORTED_FEATURE;
        // The card is kept awake from the first exchange on.
        keepAlive.start(pCardData);
        return SCARD_S_SUCCESS;
    };
    const auto prologue = Prologue().checking(arguments).card(Credentials::Required);
    return frame.run(entryLine, prologue, [&](EnteredCard& entered) -> DWORD {
        const int32_t policy = pinPolicy();
        DWORD rc;
        const auto& [context, card, map] = entered;
        const bool user = isName(pwszUserId, "user");
        // For the user role the target is PIN 1. For the administrator role the target is the
        // authenticating credential itself, which then proves itself and receives the new value.
        const Credential* authenticating = dwFlags == 1 ? credentialOf(map, ROLE_ADMIN) : secondPinCredential(map);
        const Credential* target = user ? credentialOf(map, ROLE_USER) : authenticating;
        if (!authenticating || !target) return SCARD_E_UNEXPECTED;
        // Checked before the challenge is used up: a new PIN that breaks the policy leaves the
        // issued challenge usable for another call.
        if ((rc = checkPinPolicy(policy, target, pbNewPinData, cbNewPinData))) return rc;
        if (dwFlags == 1 && !context->m_bChallengeIssued)
            return refuse(SCARD_W_WRONG_CHV, L"\t\t =>> SCARD_W_WRONG_CHV (challengePerformed)\n");
        // Cleared before the authentication, so one challenge serves one attempt, whether it
        // succeeds or fails. It is cleared for dwFlags 2 as well.
        context->m_bChallengeIssued = 0;
        auto proof = protect(pbAuthenticationData, cbAuthenticationData);
        auto newPin = protect(pbNewPinData, cbNewPinData);
        DWORD tries = 0;
        rc = authenticate(card, authenticating, proof.get(), &tries);
        // Only a wrong or blocked credential is reported as such. The null pointer stands for the
        // tries left, which this function has no parameter to return.
        if (rc == SCARD_W_CHV_BLOCKED || rc == SCARD_W_WRONG_CHV) reportRole(rc, user ? kUser : kAdmin, nullptr, tries);
        if (rc) return rc;
        rc = card->unblockPin(target, newPin.get(), nullptr);
        // Runs whether or not the unblock worked. Its own result is dropped, so the host sees the
        // result of the unblock.
        card->deauthenticate(authenticating);
        return rc;
    });
}

// Changes a PIN or key in one of two ways: dwFlags 2 changes a PIN with its current value, dwFlags
// 1 changes a credential after an administrator challenge response. In both, the new value is
// tried on the card afterwards, and that decides the authenticated state.
DWORD WINAPI CardChangeAuthenticator(PCARD_DATA pCardData, LPWSTR pwszUserId, PBYTE pbCurrentAuthenticator,
                                     DWORD cbCurrentAuthenticator, PBYTE pbNewAuthenticator, DWORD cbNewAuthenticator,
                                     DWORD cRetryCount, DWORD dwFlags, PDWORD pcAttemptsRemaining)
{
    KeepAlive keepAlive;
    EntryFrame frame(pCardData, L"CardChangeAuthenticator");
    startTriesLeft(frame, pcAttemptsRemaining);
    const auto entryLine = [&] {
        return entryText(
            L"(pCardData = 0x%p, %s, pbCurrentAuthenticator = %p, cbCurrentAuthenticator = %d, pbNewAuthenticator = "
            L"%p, cbNewAuthenticator = %d, cRetryCount = %d, dwFlags = %x)",
            static_cast<void*>(pCardData), roleText(pwszUserId), static_cast<void*>(pbCurrentAuthenticator),
            cbCurrentAuthenticator, static_cast<void*>(pbNewAuthenticator), cbNewAuthenticator, cRetryCount, dwFlags);
    };
    const auto arguments = [&]() -> DWORD {
        // Exactly one kind of authentication: both bits together name none.
        if (!isRoleName(pwszUserId) || !pbCurrentAuthenticator || !pbNewAuthenticator || !cbNewAuthenticator ||
            cRetryCount != 0 || (dwFlags != 1 && dwFlags != 2) || cbCurrentAuthenticator > kMaxPinLength ||
            cbNewAuthenticator > kMaxPinLength)
            return SCARD_E_INVALID_PARAMETER;
        // An empty current value is a wrong one, while an empty new value was refused above as a
        // bad argument.
        if (!cbCurrentAuthenticator) return SCARD_W_WRONG_CHV;
        // The card is kept awake from the first exchange on.
        keepAlive.start(pCardData);
        return SCARD_S_SUCCESS;
    };
    const auto prologue = Prologue().checking(arguments).card(Credentials::Required);
    return frame.run(entryLine, prologue, [&](EnteredCard& entered) -> DWORD {
        const int32_t policy = pinPolicy();
        DWORD rc;
        const auto& [context, card, map] = entered;
        const bool user = isName(pwszUserId, "user");
        const DWORD pinId = user ? 1 : 2;
        DWORD tries = 0;
        if (dwFlags == 2) {
            const Credential* target = user ? credentialOf(map, ROLE_USER) : secondPinCredential(map);
            if (!target) return SCARD_E_UNEXPECTED;
            // Both values are checked, not only the new one: a current PIN that the policy rules
            // out is refused here and uses up no try on the card.
            if ((rc = checkDigits(policy, pbCurrentAuthenticator, cbCurrentAuthenticator))) return rc;
            if ((rc = checkDigits(policy, pbNewAuthenticator, cbNewAuthenticator))) return rc;
            if ((rc = checkLength(policy, target, cbCurrentAuthenticator))) return rc;
            if ((rc = checkLength(policy, target, cbNewAuthenticator))) return rc;
            auto current = protect(pbCurrentAuthenticator, cbCurrentAuthenticator);
            auto fresh = protect(pbNewAuthenticator, cbNewAuthenticator);
            rc = card->changePin(target, current.get(), fresh.get(), &tries);
            if (rc == SCARD_S_SUCCESS) {
                // A change does not by itself prove that the card now holds the PIN as verified,
                // so the new value is presented once. The outcome sets only the authenticated
                // state; the host still gets the result of the change.
                const DWORD verified = authenticate(card, target, fresh.get(), nullptr);
                setPinAuthenticated(pCardData, pinId, verified == SCARD_S_SUCCESS);
            } else {
                setPinAuthenticated(pCardData, pinId, false);
            }
            reportRole(rc, user ? kUser : kAdmin, pcAttemptsRemaining, tries);
            return rc;
        }
        // Tested here and not among the arguments, because only this branch needs challenge and
        // response.
        if (!g_pCapabilities || !g_pCapabilities->supportsChallengeResponse()) return SCARD_E_UNSUPPORTED_FEATURE;
        if (!context->m_bChallengeIssued) return SCARD_W_WRONG_CHV;
        const Credential* admin = credentialOf(map, ROLE_ADMIN);
        const Credential* target = user ? credentialOf(map, ROLE_USER) : admin;
        if (!admin || !target) return SCARD_E_UNEXPECTED;
        if ((rc = checkPinPolicy(policy, target, pbNewAuthenticator, cbNewAuthenticator))) return rc;
        auto response = protect(pbCurrentAuthenticator, cbCurrentAuthenticator);
        rc = authenticate(card, admin, response.get(), &tries);
        // At this point the failing credential is the administrator, so the report names that role
        // even when the user PIN was to be changed. Other errors go back without a report.
        if (rc == SCARD_W_CHV_BLOCKED || rc == SCARD_W_WRONG_CHV) {
            reportRole(rc, kAdmin, pcAttemptsRemaining, tries);
            return rc;
        }
        if (rc) return rc;
        auto fresh = protect(pbNewAuthenticator, cbNewAuthenticator);
        // No current value is given: the administrator authentication just before is what permits
        // the change, so the two steps must stay in this order.
        if ((rc = card->changePin(target, nullptr, fresh.get(), &tries))) return rc;
        // The new value is proven by what it is: a PIN by its own verification, a key by a fresh challenge.
        // A PIN is never proven with a cryptogram computed from it.
        if (target->_secretType == scframework::datamodel::kSecretChallengeResponse)
            rc = proveChallengeResponseKey(card, target, *fresh, nullptr);
        else
            rc = authenticate(card, target, fresh.get(), nullptr);
        // Here the result of the proof is also the result of the call. A change that the card
        // accepted but whose new value then fails is returned as a failure.
        setPinAuthenticated(pCardData, pinId, rc == SCARD_S_SUCCESS);
        return rc;
    });
}

}  // namespace tessel::minidriver
