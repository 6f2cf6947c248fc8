/*
 * Adds the HTTP inbound and outbound to the engine's registries under the type name "http", each
 * with the options struct it is built from.
 */
#include "engine/adapter/registry.h"
#include "engine/protocol/http/inbound.h"
#include "engine/protocol/http/options.h"
#include "engine/protocol/http/outbound.h"

namespace corvane::http {

void Register(adapter::InboundRegistry& registry) {
  adapter::RegisterInbound<Inbound, HTTPMixedInboundOptions>(registry, "http");
}

void Register(adapter::OutboundRegistry& registry) {
  adapter::RegisterWithRouter<HTTPOutboundOptions>(
      registry, "http",
      [](const ContextPtr& ctx, adapter::RouterPtr router, adapter::LoggerPtr logger, const std::string& tag,
         const HTTPOutboundOptions& options) -> Result<adapter::OutboundPtr> {
        auto out = NewOutbound(ctx, std::move(router), std::move(logger), tag, options);
        if (!out) return out.error();
        // The registry wants the general adapter::OutboundPtr, so the pointer from NewOutbound is
        // converted here.
        return adapter::OutboundPtr(*out);
      });
}

}  // namespace corvane::http
