#pragma once
// The packet socket a QUIC connection runs over: whole datagrams in and out,
// so obfuscation and port-hopping wrappers can sit underneath.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"

namespace tarvo::quic {

using Endpoint = boost::asio::ip::udp::endpoint;

class PacketSocket {
 public:
  virtual ~PacketSocket() = default;
  // One datagram into buf; its size, or an error once the socket is closed.
  virtual boost::asio::awaitable<Result<size_t>> ReceiveFrom(std::span<uint8_t> buf, Endpoint& from) = 0;
  // One datagram as its own buffer, for callers that hand it on; sockets
  // that hold datagrams already override it to skip a copy.
  virtual boost::asio::awaitable<Result<std::vector<uint8_t>>> Receive(Endpoint& from);
  // Whether a datagram can be received now without waiting, so a reader can
  // gather what arrived together before acting on it.
  virtual bool Pending() const { return false; }
  virtual boost::asio::awaitable<Error> SendTo(std::span<const uint8_t> data, const Endpoint& to) = 0;
  // Several datagrams to one destination; sockets that can batch override it.
  virtual boost::asio::awaitable<Error> SendBatch(std::span<const std::vector<uint8_t>> datagrams,
                                                  const Endpoint& to);
  virtual Endpoint LocalEndpoint() const = 0;
  // Ends pending and future operations.
  virtual void Close() = 0;
};

// The default socket: a UDP socket that receives in batches (recvmmsg) and
// accepts coalesced segments (GRO) where the kernel offers them. One reader
// at a time; sends may come from several strands at once.
class UdpPacketSocket final : public PacketSocket {
 public:
  static Result<std::shared_ptr<UdpPacketSocket>> Bind(const boost::asio::any_io_executor& ex,
                                                       const Endpoint& local);
  ~UdpPacketSocket() override;

  boost::asio::awaitable<Result<size_t>> ReceiveFrom(std::span<uint8_t> buf, Endpoint& from) override;
  boost::asio::awaitable<Result<std::vector<uint8_t>>> Receive(Endpoint& from) override;
  bool Pending() const override;
  boost::asio::awaitable<Error> SendTo(std::span<const uint8_t> data, const Endpoint& to) override;
  // Equal-sized runs go out as one segmented send (GSO) where the kernel
  // supports it, the rest one by one.
  boost::asio::awaitable<Error> SendBatch(std::span<const std::vector<uint8_t>> datagrams,
                                          const Endpoint& to) override;
  Endpoint LocalEndpoint() const override;
  void Close() override;

  struct Impl;

 private:
  explicit UdpPacketSocket(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvo::quic
