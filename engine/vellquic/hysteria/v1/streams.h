#pragma once
// QUIC streams as the client and the server use them: Hysteria2's stream
// connection with its raw reads and writes reachable, and the task that
// holds a UDP session's request stream open until either end closes it.

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "engine/vellquic/hysteria2/stream_conn.h"
#include "engine/vellquic/hysteria2/udp_session.h"

namespace corvane::vellquic::hysteria {

class StreamConn : public hysteria2::QuicStreamConn {
 public:
  using QuicStreamConn::QuicStreamConn;
  using QuicStreamConn::RawRead;
  using QuicStreamConn::RawWrite;
  using QuicStreamConn::Reader;
  using QuicStreamConn::Stream;
};

// Reads and drops what the stream carries until it ends or fails, then
// closes the session ("hold stream closed").
boost::asio::awaitable<void> HoldStream(std::shared_ptr<StreamConn> stream,
                                        std::weak_ptr<hysteria2::UDPPacketConn> session);

}  // namespace corvane::vellquic::hysteria
