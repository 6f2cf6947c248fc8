#pragma once
// The task that holds a UDP session's request stream open until either end
// closes it.

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "engine/vellquic/hysteria2/stream_conn.h"
#include "engine/vellquic/hysteria2/udp_session.h"

namespace corvane::vellquic::hysteria {

using hysteria2::StreamConn;

// Reads and drops what the stream carries until it ends or fails, then
// closes the session ("hold stream closed").
boost::asio::awaitable<void> HoldStream(std::shared_ptr<StreamConn> stream,
                                        std::weak_ptr<hysteria2::UDPPacketConn> session);

}  // namespace corvane::vellquic::hysteria
