#pragma once
// Port hopping: one packet socket for the QUIC connection above, and beneath
// it a fresh UDP socket to a randomly chosen server port at every hop. The
// socket of the hop before keeps receiving until the next hop, so nothing
// the server already sent to the old port is lost.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <vector>

#include "base/async_queue.h"
#include "engine/common/error.h"
#include "engine/common/netaddr.h"
#include "engine/vellquic/packet_socket.h"
#include "quic/socket.h"

namespace corvane::vellquic::hysteria {

namespace asio = boost::asio;
using tarvo::quic::Datagram;
using tarvo::quic::Endpoint;
using tarvo::quic::PacketSocket;

// Dials a UDP socket to the given server address. The socket sends to that
// address whatever address a send names.
using DialFunc = std::function<asio::awaitable<Result<std::shared_ptr<PacketSocket>>>(Socksaddr)>;

using vellquic::BufferSizedSocket;

class HopPacketConn final : public PacketSocket,
                            public BufferSizedSocket,
                            public std::enable_shared_from_this<HopPacketConn> {
 public:
  // Received datagrams waiting for the reader; more are dropped.
  static constexpr size_t kQueue = 1024;
  static constexpr std::chrono::seconds kDefaultInterval{30};

  // Dials the first port at once; its error is returned and nothing runs.
  // An interval of 0 or less is kDefaultInterval; ports must not be empty.
  static asio::awaitable<Result<std::shared_ptr<HopPacketConn>>> New(asio::any_io_executor executor, DialFunc dial,
                                                                     Socksaddr destination,
                                                                     std::chrono::nanoseconds interval,
                                                                     std::vector<uint16_t> ports);
  ~HopPacketConn() override;

  // Every datagram counts as the server's: it is reported as coming from
  // the address the connection sends to.
  asio::awaitable<Result<size_t>> ReceiveFrom(std::span<uint8_t> buf, Endpoint& from) override;
  asio::awaitable<Result<Datagram>> Receive() override;
  std::optional<Datagram> TryReceive() override;
  // Sends go to the current socket only.
  asio::awaitable<Error> SendTo(std::span<const uint8_t> data, const Endpoint& to) override;
  asio::awaitable<Error> SendBatch(std::span<const std::vector<uint8_t>> datagrams, const Endpoint& to) override;
  size_t TrySendBatch(std::span<const std::vector<uint8_t>> datagrams, const Endpoint& to) override;
  Endpoint LocalEndpoint() const override;
  void Close() override;

  // Remembered and applied to every later socket too; a socket that cannot
  // be sized is no error.
  Error SetReadBuffer(int bytes) override;
  Error SetWriteBuffer(int bytes) override;

  // One hop now, as the timer does: a failed dial keeps the current socket.
  asio::awaitable<void> Hop();
  std::chrono::nanoseconds interval() const { return interval_; }

 private:
  HopPacketConn(asio::any_io_executor executor, DialFunc dial, Socksaddr destination,
                std::chrono::nanoseconds interval, std::vector<uint16_t> ports);

  Socksaddr NextAddr();  // under mu_
  void StartReceiving(std::shared_ptr<PacketSocket> socket);
  static asio::awaitable<void> ReceiveLoop(std::weak_ptr<HopPacketConn> weak, std::shared_ptr<PacketSocket> socket);
  static asio::awaitable<void> HopLoop(std::weak_ptr<HopPacketConn> weak, std::shared_ptr<asio::steady_timer> timer,
                                       std::chrono::nanoseconds interval);
  // The socket sends go to, and the address datagrams are reported from
  // from then on; none once closed.
  std::shared_ptr<PacketSocket> SenderFor(const Endpoint& to);

  asio::any_io_executor executor_;
  asio::strand<asio::any_io_executor> strand_;  // the hop timer's
  DialFunc dial_;
  Socksaddr destination_;
  std::vector<uint16_t> ports_;
  std::chrono::nanoseconds interval_;
  std::shared_ptr<asio::steady_timer> timer_;
  tarvo::AsyncQueue<Datagram> queue_;

  mutable std::mutex mu_;
  std::shared_ptr<PacketSocket> prev_;
  std::shared_ptr<PacketSocket> current_;
  size_t port_index_ = 0;
  int read_buffer_ = 0;
  int write_buffer_ = 0;
  bool done_ = false;
  Endpoint remote_;
  std::optional<Datagram> leftover_;  // the rest of a coalesced run ReceiveFrom began
  std::mt19937_64 random_{std::random_device{}()};
};

}  // namespace corvane::vellquic::hysteria
