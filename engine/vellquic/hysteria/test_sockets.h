/*
 * DialedSocket passes traffic to a real UdpPacketSocket but sends to the peer fixed at
 * construction, and keeps its close flag and requested buffer sizes in public fields. FakeSocket
 * touches no network: its receives pop incoming, which Queue fills, and its sends append to sent.
 */
#pragma once
// Test support: client sockets as the port-hopping socket expects them, and
// a socket that records what is sent and hands out what a test queued.

#include <algorithm>
#include <atomic>
#include <deque>
#include <memory>
#include <vector>

#include "engine/vellquic/hysteria/hop.h"

namespace corvane::vellquic::hysteria::testing {

// A client UDP socket tied to the server port it was dialed to, as the
// engine's dialer hands them out.
class DialedSocket final : public PacketSocket, public BufferSizedSocket {
 public:
  DialedSocket(std::shared_ptr<tarvo::quic::UdpPacketSocket> inner, Endpoint peer)
      : inner_(std::move(inner)), peer_(peer) {}
  asio::awaitable<Result<size_t>> ReceiveFrom(std::span<uint8_t> buf, Endpoint& from) override {
    co_return co_await inner_->ReceiveFrom(buf, from);
  }
  asio::awaitable<Result<Datagram>> Receive() override { co_return co_await inner_->Receive(); }
  std::optional<Datagram> TryReceive() override { return inner_->TryReceive(); }
  asio::awaitable<Error> SendTo(std::span<const uint8_t> data, const Endpoint&) override {
    co_return co_await inner_->SendTo(data, peer_);
  }
  asio::awaitable<Error> SendBatch(std::span<const std::vector<uint8_t>> d, const Endpoint&) override {
    co_return co_await inner_->SendBatch(d, peer_);
  }
  size_t TrySendBatch(std::span<const std::vector<uint8_t>> d, const Endpoint&) override {
    return inner_->TrySendBatch(d, peer_);
  }
  Endpoint LocalEndpoint() const override { return inner_->LocalEndpoint(); }
  void Close() override {
    // Nothing resets the flag, so a test can count the sockets still open at any time.
    closed = true;
    inner_->Close();
  }
  // Only recorded, not passed to the inner socket, so a test reads the value that was asked for.
  Error SetReadBuffer(int bytes) override {
    read_buffer = bytes;
    return {};
  }
  Error SetWriteBuffer(int bytes) override {
    write_buffer = bytes;
    return {};
  }

  std::atomic<bool> closed{false};
  int read_buffer = 0;
  int write_buffer = 0;

 private:
  std::shared_ptr<tarvo::quic::UdpPacketSocket> inner_;
  Endpoint peer_;
};

// Keeps what is sent and hands out what a test queued.
class FakeSocket final : public tarvo::quic::PacketSocket {
 public:
  // Copies at most buf.size() bytes and drops the rest of the datagram. A segment size is ignored:
  // a coalesced run is read as one piece.
  boost::asio::awaitable<Result<size_t>> ReceiveFrom(std::span<uint8_t> buf,
                                                     tarvo::quic::Endpoint& from) override {
    auto d = Next();
    size_t n = std::min(buf.size(), d.bytes.size());
    std::copy_n(d.bytes.data(), n, buf.data());
    from = d.from;
    co_return n;
  }
  // Completes at once instead of waiting, so a test has to queue a datagram first.
  boost::asio::awaitable<Result<tarvo::quic::Datagram>> Receive() override { co_return Next(); }
  std::optional<tarvo::quic::Datagram> TryReceive() override {
    if (incoming.empty()) return std::nullopt;
    return Next();
  }
  boost::asio::awaitable<Error> SendTo(std::span<const uint8_t> data, const tarvo::quic::Endpoint&) override {
    sent.emplace_back(data.begin(), data.end());
    co_return Error{};
  }
  boost::asio::awaitable<Error> SendBatch(std::span<const std::vector<uint8_t>> d,
                                          const tarvo::quic::Endpoint&) override {
    // Counts calls, not datagrams; TrySendBatch leaves it alone, so a test can tell which of the
    // two was used.
    ++batches;
    sent.insert(sent.end(), d.begin(), d.end());
    co_return Error{};
  }
  size_t TrySendBatch(std::span<const std::vector<uint8_t>> d, const tarvo::quic::Endpoint&) override {
    // Plays a socket with limited room: with try_room at 2, a batch of five records two and
    // returns 2. The room is not used up between calls, and the initial 0 accepts nothing.
    size_t n = std::min(d.size(), try_room);
    sent.insert(sent.end(), d.begin(), d.begin() + n);
    return n;
  }
  tarvo::quic::Endpoint LocalEndpoint() const override { return {}; }
  void Close() override {}

  // A segment other than 0 marks the bytes as a coalesced run of datagrams of that size. The
  // source address keeps its default value.
  void Queue(std::span<const uint8_t> bytes, size_t segment = 0) {
    tarvo::quic::Datagram d;
    d.bytes = tarvo::PacketBuffer::New(bytes.size());
    d.bytes.Append(bytes);
    d.segment = segment;
    incoming.push_back(std::move(d));
  }
  // Needs a non-empty incoming. The datagram is moved out first, because pop_front destroys the
  // element.
  tarvo::quic::Datagram Next() {
    tarvo::quic::Datagram d = std::move(incoming.front());
    incoming.pop_front();
    return d;
  }

  std::deque<tarvo::quic::Datagram> incoming;
  // One entry per datagram in sending order, with batches flattened.
  std::vector<std::vector<uint8_t>> sent;
  int batches = 0;
  size_t try_room = 0;
};

}  // namespace corvane::vellquic::hysteria::testing
