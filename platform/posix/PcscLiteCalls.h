// Thin calls into pcsc-lite with fixed-width types, so that pcsc-lite's own DWORD and LONG (64-bit there)
// never meet the platform's Windows types in one translation unit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace scframework::platform::pcsclite {

using Handle = uint64_t;

/// pcsc-lite's values of the flags translated at the seam.
inline constexpr uint64_t kProtocolRaw = 0x0004;
inline constexpr uint64_t kStateAbsent = 0x0002, kStatePresent = 0x0004, kStateSwallowed = 0x0008,
                          kStatePowered = 0x0010, kStateNegotiable = 0x0020, kStateSpecific = 0x0040;
inline constexpr uint64_t kControlCodeBase = 0x42000000;
inline constexpr const char* kPnpNotificationReader = "\\\\?PnP?\\Notification";
/// Where pcsc-lite's daemon keeps its socket (unless PCSCLITE_CSOCK_NAME names another) and its pid file.
inline constexpr const char* kSocketFile = "/run/pcscd/pcscd.comm";
inline constexpr const char* kPidFile = "/run/pcscd/pcscd.pid";

int64_t establishContext(uint64_t scope, Handle* context);
int64_t releaseContext(Handle context);
int64_t isValidContext(Handle context);
/// The reader multi-string (names separated and ended by NUL).
int64_t listReaders(Handle context, std::string& multiString);
int64_t connect(Handle context, const char* reader, uint64_t shareMode, uint64_t protocols, Handle* card,
                uint64_t* activeProtocol);
int64_t reconnect(Handle card, uint64_t shareMode, uint64_t protocols, uint64_t initialization,
                  uint64_t* activeProtocol);
int64_t disconnect(Handle card, uint64_t disposition);
int64_t beginTransaction(Handle card);
int64_t endTransaction(Handle card, uint64_t disposition);
/// names receives the reader multi-string; atr must hold 33 bytes.
int64_t status(Handle card, std::string& names, uint64_t* state, uint64_t* protocol, uint8_t* atr, uint64_t* atrLength);
int64_t transmit(Handle card, uint64_t protocol, const uint8_t* send, uint64_t sendLength, uint8_t* receive,
                 uint64_t* receiveLength);
int64_t getAttrib(Handle card, uint64_t attribute, uint8_t* value, uint64_t* length);
int64_t control(Handle card, uint64_t code, const void* in, uint64_t inLength, void* out, uint64_t outLength,
                uint64_t* returned);

struct ReaderState
{
    std::string reader;
    uint64_t currentState = 0;
    uint64_t eventState = 0;
    uint64_t atrLength = 0;
    uint8_t atr[33] = {};
};
int64_t getStatusChange(Handle context, uint64_t timeout, ReaderState* states, size_t count);
int64_t cancel(Handle context);

}  // namespace scframework::platform::pcsclite
