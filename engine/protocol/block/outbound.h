/*
 * Declares the outbound object and the factory that creates it. The tag and logger are fixed at
 * construction, and no method here changes them.
 */
#pragma once
// The "block" outbound: refuses every connection and logs it.

#include <memory>
#include <string>

#include "engine/adapter/registry.h"

namespace corvane::block {

class Outbound final : public adapter::Outbound {
 public:
  Outbound(std::string tag, adapter::LoggerPtr logger) : tag_(std::move(tag)), logger_(std::move(logger)) {}
  std::string Tag() const override { return tag_; }
  std::string Type() const override { return "block"; }
  std::vector<std::string> Dependencies() const override { return {}; }
  // Both networks are listed, matching the stream and the packet method below.
  std::vector<std::string> Network() const override { return {"tcp", "udp"}; }
  adapter::asio::awaitable<Result<adapter::StreamPtr>> DialContext(ContextPtr ctx, std::string network,
                                                                   Socksaddr destination) override;
  adapter::asio::awaitable<Result<adapter::DatagramSocketPtr>> ListenPacket(ContextPtr ctx,
                                                                            Socksaddr destination) override;

 private:
  std::string tag_;
  // Both dial methods use this without a null check, so the constructor must be given a real
  // logger.
  adapter::LoggerPtr logger_;
};

// Returns the concrete type; the registration code converts it to the interface pointer.
Result<std::shared_ptr<Outbound>> New(const ContextPtr& ctx, adapter::RouterPtr router,
                                      adapter::LoggerPtr logger, const std::string& tag);

}  // namespace corvane::block
