#pragma once
// TUIC UDP associations: Hysteria2's UDP session over TUIC's packets, in
// datagram mode (split at the session's limit, which a refusal lowers for
// good) or in stream mode (each packet whole on a unidirectional stream of
// its own).

#include <memory>

#include "engine/vellquic/hysteria2/udp_session.h"
#include "quic/session.h"

namespace corvane::vellquic::tuic {

// The wire of TUIC's associations. Datagrams are decoded header included.
const hysteria2::UDPWire& UDPWire();

// The QUIC connection's side of an association in stream mode: each packet
// goes on a unidirectional stream of its own, which ends after it.
std::shared_ptr<hysteria2::DatagramConn> NewStreamPacketConn(
    std::shared_ptr<tarvo::quic::QuicConnection> conn, Socksaddr local);

const Error& ErrInvalidDestination();  // "invalid destination address"

}  // namespace corvane::vellquic::tuic
