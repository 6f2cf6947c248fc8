#pragma once
// Protocols guessed from a UDP destination port, and their idle time-outs.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace corvane::constant {

// "dns", "ntp", "stun" or "quic" for ports 53, 123, 3478 and 443; empty otherwise.
std::string_view PortProtocols(uint16_t port);

// The UDP idle time-out of a protocol name; nullopt when it has none.
std::optional<std::chrono::seconds> ProtocolTimeouts(std::string_view protocol);

// The idle time-out of a routed UDP flow: a positive explicit time-out (route
// option) wins; otherwise the sniffed protocol, or, when nothing was sniffed, the
// protocol of the destination port, decides. Zero means no idle time-out.
std::chrono::nanoseconds UDPIdleTimeout(std::chrono::nanoseconds explicit_timeout,
                                        std::string_view sniffed_protocol, uint16_t destination_port);

}  // namespace corvane::constant
