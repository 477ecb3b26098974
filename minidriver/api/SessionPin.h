// Session PINs: opaque blobs that stand for a verification the card has already done, bound to one
// card, one credential and one moment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "minidriver/card/SmartcardInterface.h"
#include "platform/WinTypes.h"

namespace tessel::minidriver {

/// How long a session PIN is accepted, in every process.
inline constexpr int64_t kSessionPinLifetimeSeconds = 60;

/// Makes a session PIN: a 12-byte nonce, then the AES-256-GCM encryption of a 32-byte header (creation
/// time, the first 16 bytes of the card identifier, the credential's card reference and the PIN id) and its
/// 16-byte tag, 60 bytes in all. The key is random, made once per process, and never leaves it; the blob
/// carries no secret (no PIN, no biometric data).
void encryptSessionPin(uint8_t cardReference, uint8_t pinId, const ByteBuffer& cardIdentifier,
                       std::vector<unsigned char>& sessionPin);

/// 0 when the blob was made by this process for this card, card reference and PIN id and is at most 60
/// seconds old; SCARD_W_WRONG_CHV for anything else (a blob of another length, altered or forged bytes, a
/// creation time in the future, a card identifier that is not 16 bytes).
DWORD decryptSessionPin(uint8_t cardReference, uint8_t pinId, const ByteBuffer& cardIdentifier,
                        const unsigned char* data, size_t size);

/// The clock of the age check; tests replace it. Null restores the system clock.
void setSessionPinClock(int64_t (*now)());

}  // namespace tessel::minidriver
