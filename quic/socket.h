#pragma once
// The packet socket a QUIC connection runs over: whole datagrams in and out,
// so obfuscation and port-hopping wrappers can sit underneath.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/packet_buffer.h"

namespace tarvo::quic {

using Endpoint = boost::asio::ip::udp::endpoint;

// What one receive hands over, in a pooled buffer: one datagram, or several
// of segment bytes each (the last may be shorter) that the kernel coalesced
// from one sender.
struct Datagram {
  PacketBuffer bytes;
  Endpoint from;
  size_t segment = 0;  // 0: bytes is a single datagram

  size_t count() const {
    if (segment == 0 || bytes.size() <= segment) return 1;
    return (bytes.size() + segment - 1) / segment;
  }
  // Calls f(std::span<uint8_t>) for each datagram in turn.
  template <class F>
  void ForEach(F&& f) {
    size_t n = bytes.size();
    size_t step = segment == 0 ? n : segment;
    if (n == 0) {
      f(bytes.Bytes());
      return;
    }
    for (size_t off = 0; off < n; off += step) f(bytes.Bytes().subspan(off, std::min(step, n - off)));
  }
};

class PacketSocket {
 public:
  virtual ~PacketSocket() = default;
  // One datagram into buf; its size, or an error once the socket is closed.
  virtual boost::asio::awaitable<Result<size_t>> ReceiveFrom(std::span<uint8_t> buf, Endpoint& from) = 0;
  // The next datagram (or coalesced run) in a pooled buffer, for callers
  // that hand it on. Sockets that hold datagrams in pooled buffers already
  // override it to skip a copy; this one reads through ReceiveFrom.
  virtual boost::asio::awaitable<Result<Datagram>> Receive();
  // A datagram that can be taken now without waiting, so a reader can
  // gather what arrived together before acting on it.
  virtual std::optional<Datagram> TryReceive() { return std::nullopt; }
  virtual boost::asio::awaitable<Error> SendTo(std::span<const uint8_t> data, const Endpoint& to) = 0;
  // Several datagrams to one destination; sockets that can batch override it.
  virtual boost::asio::awaitable<Error> SendBatch(std::span<const std::vector<uint8_t>> datagrams,
                                                  const Endpoint& to);
  // Sends from the front of datagrams what can go without waiting and
  // returns how many are done with (a datagram the path refused counts as
  // done: it is lost). Lets a connection answer what it received in the
  // same turn; sockets that can only send by waiting send nothing here.
  virtual size_t TrySendBatch(std::span<const std::vector<uint8_t>> datagrams, const Endpoint& to) {
    (void)datagrams;
    (void)to;
    return 0;
  }
  virtual Endpoint LocalEndpoint() const = 0;
  // Ends pending and future operations.
  virtual void Close() = 0;

  // Set by the client connection that runs over this socket. A socket that
  // moves to another local address (rebound, or a port-hopping wrapper)
  // calls it, from any thread, once it has moved: the server learns of the
  // move only from a packet sent from there, and a connection with nothing
  // to send and nothing due would otherwise not look before its idle
  // timeout, while the server's packets go to the port it left.
  std::function<void()> on_local_change;
};

// The default socket: a UDP socket that receives in batches (recvmmsg) and
// accepts coalesced segments (GRO) where the kernel offers them. One reader
// at a time; sends may come from several strands at once.
class UdpPacketSocket final : public PacketSocket {
 public:
  static Result<std::shared_ptr<UdpPacketSocket>> Bind(const boost::asio::any_io_executor& ex,
                                                       const Endpoint& local);
  // Takes over a bound datagram socket whose options its maker chose (the
  // don't-fragment mode among them); the descriptor is closed on failure.
  static Result<std::shared_ptr<UdpPacketSocket>> Adopt(const boost::asio::any_io_executor& ex, int fd);
  // One socket per executor, all bound to one local address (the first
  // fixes the port when local names none), each run by its executor, with
  // the kernel handing each datagram to the socket that IdLane names for
  // its destination connection ID: a connection whose ids are shaped for
  // lane i is read on executor i alone. One executor: a plain Bind.
  static Result<std::vector<std::shared_ptr<UdpPacketSocket>>> BindLanes(
      std::span<const boost::asio::any_io_executor> executors, const Endpoint& local);
  ~UdpPacketSocket() override;

  boost::asio::awaitable<Result<size_t>> ReceiveFrom(std::span<uint8_t> buf, Endpoint& from) override;
  boost::asio::awaitable<Result<Datagram>> Receive() override;
  std::optional<Datagram> TryReceive() override;
  boost::asio::awaitable<Error> SendTo(std::span<const uint8_t> data, const Endpoint& to) override;
  // Equal-sized runs go out as one segmented send (GSO) where the kernel
  // supports it, the rest one by one.
  boost::asio::awaitable<Error> SendBatch(std::span<const std::vector<uint8_t>> datagrams,
                                          const Endpoint& to) override;
  size_t TrySendBatch(std::span<const std::vector<uint8_t>> datagrams, const Endpoint& to) override;
  Endpoint LocalEndpoint() const override;
  void Close() override;

  struct Impl;

 private:
  explicit UdpPacketSocket(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Has the kernel choose among the `count` sockets of fd's port group (bound
// with SO_REUSEPORT, in the order they joined) by the destination connection
// ID's first byte, as IdLane reads it. Any socket of the group will do.
Error SteerByConnectionId(int fd, size_t count);

}  // namespace tarvo::quic
