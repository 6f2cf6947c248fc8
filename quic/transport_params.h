#pragma once
// Transport parameters carried in the TLS handshake.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "quic/errors.h"
#include "quic/packet.h"

namespace tarvo::quic {

struct PreferredAddress {
  std::array<uint8_t, 4> ipv4{};
  uint16_t ipv4_port = 0;
  std::array<uint8_t, 16> ipv6{};
  uint16_t ipv6_port = 0;
  ConnectionId connection_id;
  std::array<uint8_t, 16> reset_token{};
};

struct TransportParams {
  std::optional<ConnectionId> original_dcid;                     // server only
  uint64_t max_idle_timeout_ms = 0;                              // 0: none
  std::optional<std::array<uint8_t, 16>> stateless_reset_token;  // server only
  uint64_t max_udp_payload_size = 65527;
  uint64_t initial_max_data = 0;
  uint64_t initial_max_stream_data_bidi_local = 0;
  uint64_t initial_max_stream_data_bidi_remote = 0;
  uint64_t initial_max_stream_data_uni = 0;
  uint64_t initial_max_streams_bidi = 0;
  uint64_t initial_max_streams_uni = 0;
  uint64_t ack_delay_exponent = 3;
  uint64_t max_ack_delay_ms = 25;
  bool disable_active_migration = false;
  std::optional<PreferredAddress> preferred_address;  // server only
  uint64_t active_connection_id_limit = 2;
  std::optional<ConnectionId> initial_scid;
  std::optional<ConnectionId> retry_scid;  // server only
  uint64_t max_datagram_frame_size = 0;    // 0: datagrams not accepted
};

std::vector<uint8_t> EncodeTransportParams(const TransportParams& p);

// Decodes and checks the peer's parameters: values out of range, repeated
// ids and parameters a client may not send give TRANSPORT_PARAMETER_ERROR.
// Unknown ids are skipped.
std::optional<TransportError> DecodeTransportParams(std::span<const uint8_t> data, bool from_server,
                                                    TransportParams& out);

// A ticket as callers hold it: the TLS session and the server's transport
// parameters that 0-RTT must keep to.
std::vector<uint8_t> WrapTicket(std::span<const uint8_t> session, const TransportParams& p);
// Splits a wrapped ticket; nullopt for anything else.
std::optional<std::pair<std::span<const uint8_t>, TransportParams>> UnwrapTicket(
    std::span<const uint8_t> ticket);

}  // namespace tarvo::quic
