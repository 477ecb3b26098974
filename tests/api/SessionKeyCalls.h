// The session-key calls the entry-point tests make on a context: a shared key handle, the handle's entry, and
// "Authenticate" with blocks of encrypted commands.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "minidriver/api/CardDataContext.h"
#include "minidriver/api/SessionKeys.h"
#include "platform/Minidriver.h"
#include "tests/api/HostAllocator.h"

namespace tessel::minidriver::test {

/// CardGetSharedKeyHandle with the input; the output block goes back to the host's allocator.
inline DWORD getSharedKey(CARD_DATA& cd, const std::vector<unsigned char>& input, std::vector<unsigned char>& output,
                          CARD_KEY_HANDLE& handle)
{
    std::vector<unsigned char> in = input;
    PBYTE out = nullptr;
    DWORD outLength = 0;
    const DWORD rc = cd.pfnCardGetSharedKeyHandle(&cd, in.empty() ? nullptr : in.data(), static_cast<DWORD>(in.size()),
                                                  &out, &outLength, &handle);
    output.assign(out, out + (out ? outLength : 0));
    hostFree(out);
    return rc;
}

/// The session-key entry of a handle, as the context's owner sees it.
inline std::optional<SessionKeyEntry> sessionKeyEntryOf(CARD_DATA& cd, CARD_KEY_HANDLE handle)
{
    return session_keys::find(handle, contextOf(&cd)->m_qwSessionKeyOwner);
}

/// "Authenticate" with the blocks on the context; the attempts of the response.
inline DWORD authenticateBlocks(CARD_DATA& cd, CARD_KEY_HANDLE handle,
                                const std::vector<std::vector<unsigned char>>& blocks, DWORD& attempts)
{
    std::vector<std::vector<unsigned char>> copies = blocks;
    std::vector<CARD_ENCRYPTED_DATA> list;
    for (auto& b : copies) list.push_back({b.data(), static_cast<DWORD>(b.size())});
    CARD_AUTHENTICATE_RESPONSE response{};
    DWORD length = 0;
    const DWORD rc =
        cd.pfnCardProcessEncryptedData(&cd, handle, u"Authenticate", list.data(), static_cast<DWORD>(list.size()),
                                       reinterpret_cast<PBYTE>(&response), sizeof response, &length, 0);
    EXPECT_EQ(length, 12u);
    EXPECT_EQ(response.dwVersion, 7u);
    attempts = response.cAttemptsRemaining;
    return rc;
}

}  // namespace tessel::minidriver::test
