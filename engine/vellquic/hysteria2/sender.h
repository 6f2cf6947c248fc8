#pragma once
// The congestion sender of an authenticated connection: Brutal at a fixed
// rate when both ends agreed on one, else BBR. Client and server decide by
// their own rules and install the result the same way.

#include <cstdint>
#include <memory>

#include "engine/common/context.h"
#include "engine/log/logger.h"
#include "quic/congestion.h"
#include "quic/session.h"

namespace corvane::vellquic::hysteria2 {

// Brutal's fixed datagram size, and the pacing budget it starts with (ten
// such datagrams).
inline constexpr uint64_t kBrutalDatagramSize = 1252;
inline constexpr uint64_t kBrutalInitialBudget = 10 * kBrutalDatagramSize;

struct SenderChoice {
  bool brutal = false;
  uint64_t bps = 0;  // Brutal's rate, bytes per second
  friend bool operator==(const SenderChoice&, const SenderChoice&) = default;
};

// The client's rule: the server's rate when it is set and not above ours,
// else ours; BBR when the server asks for it or the rate comes out 0.
SenderChoice ChooseClientSender(bool server_rx_auto, uint64_t server_rx, uint64_t send_bps);

// The server's rule once the client's rate is known (0 when the server
// ignores it): Brutal at that rate capped by the server's own send rate,
// BBR for 0.
SenderChoice ChooseServerSender(uint64_t client_rx, uint64_t send_bps);

// The clock of the engine's time service carried by ctx, else the system
// clock. The clock stays valid for the life of the process: senders keep a
// pointer to it and may outlive whoever installed them.
const tarvo::quic::Clock* SenderClock(const ContextPtr& ctx);

// Installs the chosen sender on conn. BBR uses the connection's initial
// packet size P (window 32 P, at most 20,000 P).
void InstallSender(tarvo::quic::QuicConnection& conn, const SenderChoice& choice, const ContextPtr& ctx,
                   uint64_t initial_packet_size, bool brutal_debug, std::shared_ptr<log::Logger> logger);

}  // namespace corvane::vellquic::hysteria2
