// Connects the simulated card to vsmartcard-vpcd's virtual reader: 2-byte big-endian length framing,
// one-byte control messages (0 power off, 1 power on, 2 reset, 4 get ATR), every other payload an APDU.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "tools/cardsim/SimCard.h"

namespace tessel::cardsim {

struct VpcdOptions
{
    std::string host = "127.0.0.1";
    int port = 35963;
    int connectTimeoutMs = 5000;
    /// After the fault file took the card out, the client waits (disconnected from vpcd, the card's files kept)
    /// until this becomes true, then clears it and puts the card back; without it the client ends. A command the
    /// fault file holds is answered when it becomes true.
    std::atomic<bool>* putBack = nullptr;
};

/// Serves the card until the reader closes the connection or stop becomes true; 0 on a clean end. A card taken
/// out by the fault file comes back when options.putBack says so.
int runVpcdClient(SimCard& card, const VpcdOptions& options, const std::atomic<bool>& stop, std::string& error);

/// Plays the reader's side the other way round: listens on 127.0.0.1 (only) at options.port (0: a free port)
/// and serves one connection after the other until stop becomes true; listening gets the port once it listens.
/// A connection that comes while another holds the card takes it over (the one before is closed and the card
/// reset), so that a link left open by a dead or stuck host never blocks the hosts after it.
/// The test winscard.dll under Wine connects here.
int runVpcdServer(SimCard& card, const VpcdOptions& options, const std::atomic<bool>& stop,
                  const std::function<void(int port)>& listening, std::string& error);

}  // namespace tessel::cardsim
