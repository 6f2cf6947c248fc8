#pragma once
// Address validation tokens for Retry, and stateless reset tokens: both are
// MACs under a listener's secret key, so the listener needs no state.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quic/config.h"
#include "quic/packet.h"
#include "quic/socket.h"

namespace tarvo::quic {

// A Retry token binding the client's address and the original destination
// id to the time it was made (Unix seconds).
std::vector<uint8_t> MakeRetryToken(std::span<const uint8_t> key, const Endpoint& client,
                                    const ConnectionId& original_dcid, uint64_t now_s);
// The original destination id when the token is genuine, from this address
// and younger than max_age_s.
std::optional<ConnectionId> CheckRetryToken(std::span<const uint8_t> key, std::span<const uint8_t> token,
                                            const Endpoint& client, uint64_t now_s, uint64_t max_age_s = 10);

std::array<uint8_t, 16> StatelessResetToken(std::span<const uint8_t> key, const ConnectionId& id);

}  // namespace tarvo::quic
