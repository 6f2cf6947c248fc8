#pragma once
// A dialer that counts the connections it opens (DialContext calls) and
// passes everything to the engine's own dialer, or to one the test gives.

#include <atomic>
#include <memory>

#include "engine/adapter/router.h"
#include "engine/common/dialer/dialer.h"

namespace corvane::testing {

class CountingDialer final : public adapter::Dialer {
 public:
  explicit CountingDialer(std::shared_ptr<adapter::Dialer> inner = nullptr)
      : inner_(inner ? std::move(inner) : *dialer::NewDefault(Context::Background(), option::DialerOptions{})) {}
  asio::awaitable<Result<adapter::StreamPtr>> DialContext(ContextPtr ctx, std::string network,
                                                          Socksaddr destination) override {
    ++dials;
    co_return co_await inner_->DialContext(std::move(ctx), std::move(network), std::move(destination));
  }
  asio::awaitable<Result<adapter::DatagramSocketPtr>> ListenPacket(ContextPtr ctx, Socksaddr destination) override {
    co_return co_await inner_->ListenPacket(std::move(ctx), std::move(destination));
  }
  std::atomic<int> dials{0};

 private:
  std::shared_ptr<adapter::Dialer> inner_;
};

}  // namespace corvane::testing
