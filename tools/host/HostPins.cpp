// The host's PIN commands: verify (by id, by role, by challenge or on the PIN pad), session PINs, change and
// unblock.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/StatusCodes.h"
#include "platform/pcsc/Pcsc.h"
#include "tools/host/HostCommon.h"
#include "tools/host/TransactedTable.h"

namespace tessel::host {

namespace pf = scframework::platform;

namespace {

/// The administrator's answer to a card challenge: the challenge encrypted with the 24-byte triple-DES key
/// (ECB), as the minidriver interface describes the administrator key.
/// With a PIN id the challenge comes from CardGetChallengeEx, else from CardGetChallenge.
bool answerChallenge(CARD_DATA& cd, const std::vector<BYTE>& key, std::vector<BYTE>& response, DWORD& rc,
                     DWORD pinId = 0)
{
    PBYTE challenge = nullptr;
    DWORD size = 0;
    rc = pinId ? cd.pfnCardGetChallengeEx(&cd, pinId, &challenge, &size, 0)
               : cd.pfnCardGetChallenge(&cd, &challenge, &size);
    if (rc) return false;
    response.assign(size + 16, 0);
    int n = 0, m = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    const bool ok = key.size() == 24 && ctx &&
                    EVP_EncryptInit_ex(ctx, EVP_des_ede3_ecb(), nullptr, key.data(), nullptr) == 1 &&
                    EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                    EVP_EncryptUpdate(ctx, response.data(), &n, challenge, static_cast<int>(size)) == 1 &&
                    EVP_EncryptFinal_ex(ctx, response.data() + n, &m) == 1;
    EVP_CIPHER_CTX_free(ctx);
    hostFree(challenge);
    response.resize(ok ? static_cast<size_t>(n + m) : 0);
    if (!ok) rc = SCARD_E_INVALID_PARAMETER;
    return ok;
}

DWORD pinIdArgument(const CommandOptions& o, size_t index, DWORD fallback)
{
    if (o.positional.size() <= index) return fallback;
    const std::string& t = o.positional[index];
    if (t == "user") return 1;
    if (t == "admin") return 2;
    if (t.size() == 1 && t[0] >= '1' && t[0] <= '7') return static_cast<DWORD>(t[0] - '0');
    return 0;
}

/// A verification, change or unblock on the reader's PIN pad: the library is given no PIN (and shows its own
/// prompt unless --silent asks for a silent context).
int onPinPad(const Options& opt, const CommandOptions& o, DWORD flags, DWORD authenticating, DWORD target)
{
    return withCard(opt, [&](CARD_DATA& cd) {
        DWORD tries = 0xFFFFFFFFu;
        if (flags == 0) {
            const DWORD rc = cd.pfnCardAuthenticateEx(&cd, target, o.has("--silent") ? CARD_PIN_SILENT_CONTEXT : 0,
                                                      nullptr, 0, nullptr, nullptr, &tries);
            if (rc) return pinFailure("CardAuthenticateEx", rc, tries);
            std::printf("PIN %u verified on the PIN pad\n", static_cast<unsigned>(target));
            return 0;
        }
        const DWORD rc =
            cd.pfnCardChangeAuthenticatorEx(&cd, flags, authenticating, nullptr, 0, target, nullptr, 0, 0, &tries);
        if (rc) return pinFailure("CardChangeAuthenticatorEx", rc, tries);
        std::printf("PIN %u %s on the PIN pad\n", static_cast<unsigned>(target),
                    flags == PIN_CHANGE_FLAG_UNBLOCK ? "unblocked" : "changed");
        return 0;
    });
}

// Presents a session PIN instead of the PIN; the result code, 0 when the library accepted it.
DWORD presentSessionPin(CARD_DATA& cd, DWORD pinId, std::vector<BYTE> blob)
{
    DWORD tries = 0xFFFFFFFFu;
    return cd.pfnCardAuthenticateEx(&cd, pinId, CARD_AUTHENTICATE_SESSION_PIN, blob.data(),
                                    static_cast<DWORD>(blob.size()), nullptr, nullptr, &tries);
}

/// One line for a session PIN presented: "accepted" or "refused (code)". True when the outcome is as wanted.
bool reportSessionPin(const char* when, DWORD rc, bool wanted)
{
    if (rc == 0)
        std::printf("%s: session PIN accepted\n", when);
    else
        std::printf("%s: session PIN refused (%s)\n", when, pf::scardErrorName(rc));
    return (rc == 0) == wanted;
}

}  // namespace

int verify(const Options& opt, int argc, char** argv)
{
    const CommandOptions o = parseCommandOptions(argc, argv);
    const DWORD pinId = pinIdArgument(o, 0, 1);
    if (!pinId) return 2;
    if (o.has("--pin-pad")) return onPinPad(opt, o, 0, pinId, pinId);
    if (pinId == 2) {
        std::vector<BYTE> key;
        if (!parseHexOption(o.get("--admin-key"), key)) {
            std::fprintf(stderr, "tessel-host: the administrator answers a challenge: give --admin-key HEX\n");
            return 2;
        }
        if (o.has("--by-pin-id")) {
            // By PIN id: CardGetChallengeEx, CardAuthenticateEx with the answer, CardDeauthenticateEx.
            return withCard(opt, [&](CARD_DATA& cd) {
                // The challenge, its answer and the deauthentication in one card transaction: another process's
                // challenge in between would spoil this one.
                const HeldCard held(cd);
                std::vector<BYTE> response;
                DWORD rc = 0, tries = 0xFFFFFFFFu;
                if (!answerChallenge(cd, key, response, rc, 2)) return fail("CardGetChallengeEx", rc);
                rc = cd.pfnCardAuthenticateEx(&cd, 2, 0, response.data(), static_cast<DWORD>(response.size()), nullptr,
                                              nullptr, &tries);
                if (rc) return pinFailure("CardAuthenticateEx", rc, tries);
                const DWORD off = cd.pfnCardDeauthenticateEx(&cd, 1u << 2, 0);
                std::printf("administrator authenticated%s\n", off ? "" : ", then deauthenticated");
                return 0;
            });
        }
        return withCard(opt, [&](CARD_DATA& cd) {
            const HeldCard held(cd);
            std::vector<BYTE> response;
            DWORD rc = 0, tries = 0xFFFFFFFFu;
            if (!answerChallenge(cd, key, response, rc)) return fail("CardGetChallenge", rc);
            rc = cd.pfnCardAuthenticateChallenge(&cd, response.data(), static_cast<DWORD>(response.size()), &tries);
            if (rc) return pinFailure("CardAuthenticateChallenge", rc, tries);
            std::printf("administrator authenticated\n");
            return 0;
        });
    }
    std::string pin = obtainPin(o, "--pin", "PIN: ");
    if (pin.empty()) return 2;
    if (o.has("--by-role")) {
        // The user role's own functions: CardAuthenticatePin and CardDeauthenticate.
        if (pinId != 1) return 2;
        return withCard(opt, [&](CARD_DATA& cd) {
            const HeldCard held(cd);
            WCHAR user[] = {'u', 's', 'e', 'r', 0};
            DWORD tries = 0xFFFFFFFFu;
            const DWORD rc = cd.pfnCardAuthenticatePin(&cd, user, reinterpret_cast<PBYTE>(pin.data()),
                                                       static_cast<DWORD>(pin.size()), &tries);
            wipe(pin);
            if (rc) return pinFailure("CardAuthenticatePin", rc, tries);
            const DWORD off = cd.pfnCardDeauthenticate(&cd, user, 0);
            std::printf("user PIN verified%s\n", off ? "" : ", then deauthenticated");
            return 0;
        });
    }
    return withCard(opt, [&](CARD_DATA& cd) {
        // The verification and its deauthentication in one card transaction, as the providers hold it.
        const HeldCard held(cd);
        const int rc = verifyPin(cd, pinId, pin);
        wipe(pin);
        if (rc == 0) {
            const DWORD off = cd.pfnCardDeauthenticateEx(&cd, 1u << pinId, 0);
            std::printf("PIN %u verified%s\n", static_cast<unsigned>(pinId), off ? "" : ", then deauthenticated");
        }
        return rc;
    });
}

// Session PINs of the minidriver interface, in one card context (a session PIN is good only in the context
// that issued it): the PIN verified with the generate flag, then the session PIN presented in place of the
// PIN, as it is, altered, after a reset of the card (the card's security state decides, so it counts again
// once the PIN is verified anew), and after deauthentication. Fails when any outcome is not the expected one.
int sessionPin(const Options& opt, int argc, char** argv)
{
    const CommandOptions o = parseCommandOptions(argc, argv);
    const DWORD pinId = pinIdArgument(o, 0, 1);
    if (!pinId || pinId == 2) return 2;
    std::string pin = obtainPin(o, "--pin", "PIN: ");
    if (pin.empty()) return 2;
    return withCard(opt, [&](CARD_DATA& cd) {
        // The card's security state from the verification is what a session PIN stands for: the verification and
        // the presentations that count on it in one card transaction, up to the reset, and again after it.
        auto held = std::make_unique<HeldCard>(cd);
        DWORD tries = 0xFFFFFFFFu;
        PBYTE issued = nullptr;
        DWORD issuedSize = 0;
        std::vector<BYTE> copy(pin.begin(), pin.end());
        wipe(pin);
        DWORD rc = cd.pfnCardAuthenticateEx(&cd, pinId, CARD_AUTHENTICATE_GENERATE_SESSION_PIN, copy.data(),
                                            static_cast<DWORD>(copy.size()), &issued, &issuedSize, &tries);
        if (rc) {
            std::fill(copy.begin(), copy.end(), 0);
            return pinFailure("CardAuthenticateEx (session PIN)", rc, tries);
        }
        const std::vector<BYTE> blob(issued, issued + issuedSize);
        hostFree(issued);
        std::printf("session PIN for PIN %u: %u bytes\n", static_cast<unsigned>(pinId),
                    static_cast<unsigned>(blob.size()));
        bool expected = reportSessionPin("as issued", presentSessionPin(cd, pinId, blob), true);
        std::vector<BYTE> altered = blob;
        altered[altered.size() / 2] ^= 0x01;
        expected &= reportSessionPin("altered", presentSessionPin(cd, pinId, altered), false);
        expected &= reportSessionPin("another PIN's", presentSessionPin(cd, pinId == 1 ? 3 : 1, blob), false);

        // A reset clears the card's security state: the session PIN no longer stands for a verification.
        held.reset();
        DWORD protocol = 0;
        rc = static_cast<DWORD>(pf::pcsc().reconnect(
            cd.hScard, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, SCARD_RESET_CARD, &protocol));
        if (rc) {
            std::fill(copy.begin(), copy.end(), 0);
            return fail("SCardReconnect", rc);
        }
        held = std::make_unique<HeldCard>(cd);
        expected &= reportSessionPin("after a card reset", presentSessionPin(cd, pinId, blob), false);
        rc = cd.pfnCardAuthenticateEx(&cd, pinId, 0, copy.data(), static_cast<DWORD>(copy.size()), nullptr, nullptr,
                                      &tries);
        std::fill(copy.begin(), copy.end(), 0);
        if (rc) return pinFailure("CardAuthenticateEx", rc, tries);
        expected &= reportSessionPin("verified again", presentSessionPin(cd, pinId, blob), true);
        rc = cd.pfnCardDeauthenticateEx(&cd, 1u << pinId, 0);
        if (rc) return fail("CardDeauthenticateEx", rc);
        expected &= reportSessionPin("after deauthentication", presentSessionPin(cd, pinId, blob), false);
        return expected ? 0 : 1;
    });
}

int change(const Options& opt, int argc, char** argv)
{
    const CommandOptions o = parseCommandOptions(argc, argv);
    const DWORD pinId = pinIdArgument(o, 0, 1);
    if (!pinId || pinId == 2) return 2;
    if (o.has("--pin-pad")) return onPinPad(opt, o, PIN_CHANGE_FLAG_CHANGEPIN, pinId, pinId);
    std::string current = obtainPin(o, "--pin", "Current PIN: ");
    if (current.empty()) return 2;
    std::string fresh = obtainPin(o, "--new-pin", "New PIN: ");
    if (fresh.empty()) return 2;
    const bool byRole = o.has("--by-role");
    if (byRole && pinId != 1) return 2;
    return withCard(opt, [&](CARD_DATA& cd) {
        DWORD tries = 0xFFFFFFFFu;
        WCHAR user[] = {'u', 's', 'e', 'r', 0};
        const DWORD rc = byRole ? cd.pfnCardChangeAuthenticator(
                                      &cd, user, reinterpret_cast<PBYTE>(current.data()),
                                      static_cast<DWORD>(current.size()), reinterpret_cast<PBYTE>(fresh.data()),
                                      static_cast<DWORD>(fresh.size()), 0, CARD_AUTHENTICATE_PIN_PIN, &tries)
                                : cd.pfnCardChangeAuthenticatorEx(
                                      &cd, PIN_CHANGE_FLAG_CHANGEPIN, pinId, reinterpret_cast<PBYTE>(current.data()),
                                      static_cast<DWORD>(current.size()), pinId, reinterpret_cast<PBYTE>(fresh.data()),
                                      static_cast<DWORD>(fresh.size()), 0, &tries);
        wipe(current);
        wipe(fresh);
        if (rc) return pinFailure(byRole ? "CardChangeAuthenticator" : "CardChangeAuthenticatorEx", rc, tries);
        std::printf("PIN %u changed\n", static_cast<unsigned>(pinId));
        return 0;
    });
}

int unblock(const Options& opt, int argc, char** argv)
{
    const CommandOptions o = parseCommandOptions(argc, argv);
    const DWORD target = pinIdArgument(o, 0, 1);
    if (!target) return 2;
    if (o.has("--pin-pad"))
        return onPinPad(opt, o, PIN_CHANGE_FLAG_UNBLOCK,
                        static_cast<DWORD>(std::strtoul(o.get("--by", "3").c_str(), nullptr, 10)), target);
    std::vector<BYTE> key;
    const bool byAdmin = parseHexOption(o.get("--admin-key"), key);
    std::string puk;
    if (!byAdmin) {
        puk = obtainPin(o, "--puk", "Unblocking PIN: ");
        if (puk.empty()) return 2;
    }
    std::string fresh = obtainPin(o, "--new-pin", "New PIN: ");
    if (fresh.empty()) return 2;
    const DWORD authenticating = static_cast<DWORD>(std::strtoul(o.get("--by", "3").c_str(), nullptr, 10));
    return withCard(opt, [&](CARD_DATA& cd) {
        // A challenge and the unblock that answers it in one card transaction.
        const HeldCard held(cd);
        DWORD rc = 0, tries = 0xFFFFFFFFu;
        if (byAdmin) {
            std::vector<BYTE> response;
            if (!answerChallenge(cd, key, response, rc)) return fail("CardGetChallenge", rc);
            WCHAR user[] = {'u', 's', 'e', 'r', 0};
            rc = cd.pfnCardUnblockPin(&cd, user, response.data(), static_cast<DWORD>(response.size()),
                                      reinterpret_cast<PBYTE>(fresh.data()), static_cast<DWORD>(fresh.size()), 0,
                                      CARD_AUTHENTICATE_PIN_CHALLENGE_RESPONSE);
        } else if (o.has("--by-role")) {
            // The user role unblocked by the PIN that unblocks it (the card's PUK).
            WCHAR user[] = {'u', 's', 'e', 'r', 0};
            rc = cd.pfnCardUnblockPin(&cd, user, reinterpret_cast<PBYTE>(puk.data()), static_cast<DWORD>(puk.size()),
                                      reinterpret_cast<PBYTE>(fresh.data()), static_cast<DWORD>(fresh.size()), 0,
                                      CARD_AUTHENTICATE_PIN_PIN);
        } else {
            rc = cd.pfnCardChangeAuthenticatorEx(&cd, PIN_CHANGE_FLAG_UNBLOCK, authenticating,
                                                 reinterpret_cast<PBYTE>(puk.data()), static_cast<DWORD>(puk.size()),
                                                 target, reinterpret_cast<PBYTE>(fresh.data()),
                                                 static_cast<DWORD>(fresh.size()), 0, &tries);
        }
        wipe(puk);
        wipe(fresh);
        if (rc)
            return pinFailure(byAdmin || o.has("--by-role") ? "CardUnblockPin" : "CardChangeAuthenticatorEx", rc,
                              tries);
        std::printf("PIN %u unblocked\n", static_cast<unsigned>(target));
        return 0;
    });
}

}  // namespace tessel::host
