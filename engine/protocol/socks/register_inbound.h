#pragma once
// Registry row for an inbound built on ProxyInbound: decode its record, build
// it with the router as its connection handler.
#include <string>

#include "engine/adapter/registry.h"

namespace corvane::socks {

template <typename InboundT, typename Options>
void RegisterProxyInbound(adapter::InboundRegistry& registry, std::string type) {
  adapter::RegisterWithRouter<Options>(
      registry, std::move(type),
      [](const ContextPtr& ctx, adapter::RouterPtr router, adapter::LoggerPtr logger, const std::string& tag,
         Options options) -> Result<adapter::InboundPtr> {
        auto in = InboundT::New(ctx, std::move(router), std::move(logger), tag, options);
        if (!in) return in.error();
        return adapter::InboundPtr(*in);
      });
}

}  // namespace corvane::socks
