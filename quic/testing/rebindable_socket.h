#pragma once
// Test helper: a client socket that can move to a new local port
// mid-connection, as a NAT rebinding would: sends go out of the current
// socket, and a receive pending on the old one carries on with the new.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <utility>

#include "quic/socket.h"

namespace tarvo::quic::testing {

class RebindableSocket final : public PacketSocket {
 public:
  explicit RebindableSocket(std::shared_ptr<PacketSocket> s) : current_(std::move(s)) {}
  boost::asio::awaitable<Result<size_t>> ReceiveFrom(std::span<uint8_t> buf, Endpoint& from) override {
    for (;;) {
      auto cur = current_;
      auto r = co_await cur->ReceiveFrom(buf, from);
      if (r || cur == current_) co_return r;
    }
  }
  boost::asio::awaitable<Error> SendTo(std::span<const uint8_t> data, const Endpoint& to) override {
    auto cur = current_;
    co_return co_await cur->SendTo(data, to);
  }
  boost::asio::awaitable<Error> SendBatch(std::span<const std::vector<uint8_t>> d,
                                          const Endpoint& to) override {
    auto cur = current_;
    co_return co_await cur->SendBatch(d, to);
  }
  Endpoint LocalEndpoint() const override { return current_->LocalEndpoint(); }
  void Close() override { current_->Close(); }
  // Moves to next and closes the old socket: what is still on its way to
  // the old port is lost.
  void Rebind(std::shared_ptr<PacketSocket> next) {
    auto old = std::exchange(current_, std::move(next));
    old->Close();
    if (on_local_change) on_local_change();
  }

 private:
  std::shared_ptr<PacketSocket> current_;
};

}  // namespace tarvo::quic::testing
