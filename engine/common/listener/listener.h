#pragma once
// The listening sockets of one inbound: a TCP accept loop handing connections
// to the inbound, and a UDP socket with a receive loop and a bounded reply
// queue drained by a send loop.
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/async_queue.h"
#include "engine/adapter/adapter.h"
#include "engine/adapter/socket_conn.h"
#include "engine/log/logger.h"
#include "engine/option/dial.h"

namespace corvane::settings {
class SystemProxy;
}

namespace corvane::listener {

namespace asio = boost::asio;

struct Options {
  ContextPtr ctx;
  std::shared_ptr<log::ContextLogger> logger;
  std::vector<std::string> network;  // "tcp", "udp"
  option::ListenOptions listen;
  std::weak_ptr<adapter::ConnectionHandlerEx> conn_handler;
  std::weak_ptr<adapter::PacketHandlerEx> packet_handler;
  std::weak_ptr<adapter::OOBPacketHandlerEx> oob_packet_handler;
  bool thread_unsafe_packet_writer = false;
  bool disable_packet_output = false;
  bool set_system_proxy = false;
  bool system_proxy_socks = false;
  bool tproxy = false;
};

// The executor every socket of the engine runs on: the io_context registered
// in the context's service map.
Result<asio::any_io_executor> ExecutorFromContext(const ContextPtr& ctx);

// Event loops of one thread each that a program running the engine may
// register beside its io_context (a tarvo::EventLoops it owns and keeps
// running until the engine closed). Servers whose connections carry many
// small exchanges (a QUIC server's datagrams and acknowledgements) keep each
// connection, with the work of its streams, on one of them, so its turns do
// not wake the io_context's other threads.
struct IoLanes {
  std::vector<asio::any_io_executor> executors;
};
// The registered lanes; none when the program registered none.
std::vector<asio::any_io_executor> LanesFromContext(const ContextPtr& ctx);
// Registers `executors` as the context's lanes.
void RegisterLanes(const ContextPtr& ctx, std::vector<asio::any_io_executor> executors);
// The next lane in turn for work that carries many small exchanges, or
// `fallback` when no lanes are registered.
asio::any_io_executor NextLane(const ContextPtr& ctx, const asio::any_io_executor& fallback);
// A strand for a socket that carries one client's many small exchanges (a
// SOCKS5 UDP association and the flows that answer it): on the next lane in
// turn, so each datagram and its answer stay on one thread that wakes no
// other, or on `fallback` when no lanes are registered.
asio::any_io_executor ExchangeStrand(const ContextPtr& ctx, const asio::any_io_executor& fallback);

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  static constexpr size_t kPacketQueueSize = 64;
  static constexpr size_t kReceiveBufferSize = 16384;

  static Result<std::shared_ptr<Listener>> New(Options options);
  ~Listener();

  Error Start();
  Error Close();
  Error ListenTCP();
  Error ListenUDP();
  // The configured TCP socket, listening, as a raw non-blocking descriptor
  // the caller owns and accepts on itself (a V2Ray transport's server);
  // logged as ListenTCP logs.
  Result<int> ListenTCPSocket();
  // The configured UDP socket as a raw non-blocking descriptor the caller
  // owns and reads itself (a QUIC server reads in batches); logged as
  // ListenUDP logs. UDPAddr() is its configured address.
  Result<int> ListenUDPSocket();
  // n such descriptors sharing the configured address (SO_REUSEPORT; the
  // first fixes the port when none is configured), for a server that reads a
  // socket per thread and has the kernel choose among them. n below 2: one
  // socket of its own, as ListenUDPSocket.
  Result<std::vector<int>> ListenUDPSockets(size_t n);
  // An extra UDP socket bound to `address` with this listener's interface,
  // mark and address-reuse settings, inside its namespace.
  Result<std::shared_ptr<adapter::UdpConn>> ListenPacket(Socksaddr address, bool reuse_addr = false);
  // The same socket as a raw non-blocking descriptor the caller owns;
  // `transparent` lets it bind a foreign address (transparent-proxy replies).
  Result<int> ListenPacketSocket(const Socksaddr& address, bool reuse_addr, bool transparent);
  // Queues one reply without blocking; a full queue drops it.
  Error WritePacket(adapter::PacketBuffer buffer, Socksaddr destination);

  // The actual bound addresses (invalid when not open).
  Socksaddr TCPAddr() const;
  Socksaddr UDPLocalAddr() const;
  // The configured UDP bind address and port.
  Socksaddr UDPAddr() const { return udp_addr_; }
  const option::ListenOptions& ListenOptions() const { return opts_.listen; }
  asio::any_io_executor Executor() const { return executor_; }
  const ContextPtr& Ctx() const { return opts_.ctx; }

 private:
  Listener(Options options, asio::any_io_executor executor);
  Socksaddr BindAddress() const;
  Result<int> OpenSocket(bool stream, const Socksaddr& bind, bool keep_options, bool reuse, bool for_listen,
                         bool transparent, bool share_port = false);
  void CloseSockets(std::vector<Error>& errs);
  asio::awaitable<void> AcceptLoop();
  asio::awaitable<void> ReceiveLoop();
  asio::awaitable<void> SendLoop();

  Options opts_;
  asio::any_io_executor executor_;
  std::unique_ptr<asio::ip::tcp::acceptor> tcp_listener_;
  std::unique_ptr<asio::ip::udp::socket> udp_conn_;
  Socksaddr udp_addr_;
  struct Pending {
    adapter::PacketBuffer buffer;
    Socksaddr destination;
  };
  // Closed when the receive loop ends, which ends the send loop.
  tarvo::AsyncQueue<Pending> packet_outbound_;
  std::atomic<bool> shutdown_{false};
  mutable std::mutex mu_;
  std::shared_ptr<settings::SystemProxy> system_proxy_;
};

}  // namespace corvane::listener
