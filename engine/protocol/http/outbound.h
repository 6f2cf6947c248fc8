#pragma once
// The "http" outbound: TCP destinations reached through an upstream HTTP
// proxy with CONNECT.
#include <memory>
#include <string>
#include <vector>

#include "engine/adapter/registry.h"
#include "engine/protocol/http/client.h"
#include "engine/protocol/http/options.h"

namespace corvane::http {

class Outbound final : public adapter::Outbound {
 public:
  std::string Tag() const override { return tag_; }
  std::string Type() const override { return "http"; }
  std::vector<std::string> Dependencies() const override { return dependencies_; }
  std::vector<std::string> Network() const override { return {"tcp"}; }

  boost::asio::awaitable<Result<adapter::StreamPtr>> DialContext(ContextPtr ctx, std::string network,
                                                                 Socksaddr destination) override;
  // UDP cannot cross an HTTP proxy: always "invalid argument".
  boost::asio::awaitable<Result<adapter::DatagramSocketPtr>> ListenPacket(ContextPtr ctx,
                                                                          Socksaddr destination) override;

 private:
  friend Result<std::shared_ptr<Outbound>> NewOutbound(const ContextPtr&, adapter::RouterPtr,
                                                       adapter::LoggerPtr, const std::string&,
                                                       const HTTPOutboundOptions&);
  Outbound() = default;
  std::string tag_;
  std::vector<std::string> dependencies_;
  adapter::LoggerPtr logger_;
  std::shared_ptr<Client> client_;
};

Result<std::shared_ptr<Outbound>> NewOutbound(const ContextPtr& ctx, adapter::RouterPtr router,
                                              adapter::LoggerPtr logger, const std::string& tag,
                                              const HTTPOutboundOptions& options);

}  // namespace corvane::http
