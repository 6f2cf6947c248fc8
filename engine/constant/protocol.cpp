/*
 * Finds a UDP flow's idle time-out in two steps, from port or sniffed name to protocol and from
 * protocol to seconds.
 */
#include "engine/constant/protocol.h"

namespace corvane::constant {

using std::chrono::seconds;

std::string_view PortProtocols(uint16_t port) {
  switch (port) {
    case 53:
      return "dns";
    case 123:
      return "ntp";
    case 3478:
      return "stun";
    case 443:
      return "quic";
    default:
      return {};
  }
}

std::optional<seconds> ProtocolTimeouts(std::string_view protocol) {
  if (protocol == "dns" || protocol == "ntp" || protocol == "stun") return seconds(10);
  // "dtls" has no port of its own; only a sniffer names it.
  if (protocol == "quic" || protocol == "dtls") return seconds(30);
  return std::nullopt;
}

std::chrono::nanoseconds UDPIdleTimeout(std::chrono::nanoseconds explicit_timeout,
                                        std::string_view sniffed_protocol, uint16_t destination_port) {
  // Zero and negative values count as unset and fall through.
  if (explicit_timeout > std::chrono::nanoseconds::zero()) return explicit_timeout;
  // A sniffed name replaces the port's guess even if it has no time-out: "tls" on port 443 ends at
  // zero, not at the 30 seconds of "quic".
  std::string_view protocol = sniffed_protocol.empty() ? PortProtocols(destination_port) : sniffed_protocol;
  if (protocol.empty()) return {};
  auto timeout = ProtocolTimeouts(protocol);
  return timeout ? std::chrono::nanoseconds(*timeout) : std::chrono::nanoseconds::zero();
}

}  // namespace corvane::constant
