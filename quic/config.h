#pragma once
// Settings of one QUIC connection or listener.

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "quic/congestion.h"
#include "quic/packet.h"

namespace tarvo::quic {

struct Config {
  Duration handshake_idle_timeout = 5 * kSecond;
  Duration max_idle_timeout = 30 * kSecond;
  Duration keep_alive_period = 0;  // 0: no keep-alive
  uint64_t stream_receive_window = 512 * 1024;
  uint64_t connection_receive_window = 1536 * 1024;
  uint64_t max_incoming_streams = 100;
  uint64_t max_incoming_uni_streams = 100;
  // Unsent bytes a stream buffers before writes are refused. Bytes sent and
  // not yet acknowledged are held beside them, up to eight times this in
  // all.
  uint64_t stream_send_buffer = 1024 * 1024;
  bool enable_datagrams = false;
  size_t max_datagram_frame_size = 65535;  // advertised when datagrams are enabled
  size_t received_datagram_queue = 256;
  size_t initial_packet_size = 1280;
  bool disable_path_mtu_discovery = false;
  size_t max_packet_size = 1452;  // ceiling of path MTU discovery
  size_t connection_id_length = 8;
  uint64_t active_connection_id_limit = 4;
  // Listener: answer every new client with a Retry and accept only clients
  // that return its token (address validation before any state is kept).
  bool require_address_validation = false;
  // 0-RTT. Client: resuming with a ticket that allows it, stream data and
  // datagrams go out before the handshake completes. Server: accepts such
  // data and issues tickets that allow it.
  bool allow_0rtt = false;
  // Key of the stateless reset tokens; empty: a random key per listener
  // (client connections then use random tokens).
  std::vector<uint8_t> stateless_reset_key;
  // Makes the connection's sender; empty (or returning null): CUBIC from
  // quic/cubic_sender.h.
  std::function<std::unique_ptr<CongestionControl>(ByteCount initial_packet_size)> congestion;
  // Listener: executors of event loops each run by one thread, over which
  // accepted connections are spread (the least loaded first), each staying
  // on its loop for its whole life. Its datagrams are handed there from the
  // listener, and a connection whose handles are used on the same loop
  // (QuicConnection::executor) never hands work to another thread. A
  // connection on the listener's own loop (give the listener the first
  // lane's executor) reads its datagrams with no hand-off at all. Empty:
  // each connection on a strand of the listener's executor.
  std::vector<boost::asio::any_io_executor> lanes;
  // The ids this end issues, shaped for the socket that must receive them.
  // A listener with a socket per lane sets it for each connection it opens.
  IdLane id_lane;
};

}  // namespace tarvo::quic
