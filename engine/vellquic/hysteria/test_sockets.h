#pragma once
// Test support: client sockets as the port-hopping socket expects them.

#include <atomic>
#include <memory>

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
    closed = true;
    inner_->Close();
  }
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

}  // namespace corvane::vellquic::hysteria::testing
