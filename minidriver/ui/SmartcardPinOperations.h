// What the PIN-pad and biometric prompts need of the card object: its three PIN operations, which verify,
// change or unblock a PIN on the reader's own PIN pad (or read a finger on its sensor) when no PIN is given,
// and a holder through which a running operation can be cancelled from another thread.
#pragma once

#include <memory>
#include <mutex>

#include "platform/WinTypes.h"

namespace scframework::core {
class ProtectedBuffer;
}
namespace scframework::datamodel {
class Credential;
}

namespace tessel::minidriver {

/// Cancels one running card operation, for instance the reader's abort of a PIN-pad entry.
class CardOperationCancel
{
public:
    virtual ~CardOperationCancel() = default;
    virtual void cancel() = 0;
};

/// The cancel hook of one card operation, shared by the operation's thread (which places it) and the
/// dialog's thread (which calls it). A cancel that comes before the hook is placed is delivered when it
/// is placed, so a Cancel or time-out is never lost in the gap at the start of an operation.
class CancelHookHolder
{
public:
    /// Places (or, with null, removes) the hook of the running operation.
    void set(std::shared_ptr<CardOperationCancel> hook);
    /// Empties the holder at the start of an operation. A cancel requested already stays requested (each
    /// operation has a holder of its own), so a Cancel pressed while the operation starts is not lost.
    void reset();
    /// Cancels the running operation (now, or when its hook is placed); `release` lets go of the hook.
    /// True when a hook was called.
    bool cancel(bool release);
    bool holdsHook() const;
    /// Whether a cancel was asked for (of this operation, whose holder it is).
    bool cancelRequested() const;

private:
    mutable std::mutex m_mutex;
    std::shared_ptr<CardOperationCancel> m_hook;
    bool m_bCancelRequested = false;
};

/// The card object's PIN operations, each answering a PC/SC status code. With no PIN data they use the
/// reader's PIN pad (or, for a biometric credential, its sensor) and report: 0 on success,
/// SCARD_W_WRONG_CHV with the tries left, SCARD_W_CHV_BLOCKED, SCARD_W_CANCELLED_BY_USER when the PIN pad
/// reports cancel or its own time-out, SCARD_E_INVALID_PARAMETER when the two new PIN entries differ,
/// SCARD_E_INVALID_CHV when the entered PIN's length is out of range, SCARD_E_UNEXPECTED for any other
/// answer. An operation may place a cancel hook in `cancelHook` while it runs (it resets the holder at
/// its start); the prompts call it on Cancel and on time-out.
class SmartcardPinOperations
{
public:
    virtual ~SmartcardPinOperations() = default;

    /// `capturedData`, when given, receives the biometric data the sensor captured (encrypted in memory).
    virtual DWORD authenticate(const scframework::datamodel::Credential* credential,
                               const scframework::core::ProtectedBuffer* pin, DWORD* triesLeft, bool useSuppliedData,
                               std::unique_ptr<scframework::core::ProtectedBuffer>* capturedData,
                               CancelHookHolder* cancelHook, bool flag) = 0;
    /// With neither PIN the user enters the current PIN and the new PIN twice on the PIN pad.
    virtual DWORD changePin(const scframework::datamodel::Credential* credential,
                            const scframework::core::ProtectedBuffer* currentPin,
                            const scframework::core::ProtectedBuffer* newPin, DWORD* triesLeft,
                            CancelHookHolder* cancelHook) = 0;
    /// With no PIN the user enters the new PIN twice on the PIN pad.
    virtual DWORD unblockPin(const scframework::datamodel::Credential* credential,
                             const scframework::core::ProtectedBuffer* newPin, DWORD* triesLeft,
                             CancelHookHolder* cancelHook) = 0;
};

}  // namespace tessel::minidriver
