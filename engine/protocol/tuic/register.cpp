/*
 * Ties the type name "tuic" to its option records and factories in both registries, so that a
 * profile's element of that type is parsed and built here.
 */
#include "engine/adapter/registry.h"
#include "engine/protocol/tuic/inbound.h"
#include "engine/protocol/tuic/options.h"
#include "engine/protocol/tuic/outbound.h"

namespace corvane::tuic {

void Register(adapter::InboundRegistry& registry) {
  adapter::RegisterInbound<Inbound, TUICInboundOptions>(registry, "tuic");
}

void Register(adapter::OutboundRegistry& registry) {
  adapter::RegisterWithRouter<TUICOutboundOptions>(
      registry, "tuic",
      [](const ContextPtr& ctx, adapter::RouterPtr router, adapter::LoggerPtr logger, const std::string& tag,
         const TUICOutboundOptions& options) -> Result<adapter::OutboundPtr> {
        auto out = NewOutbound(ctx, std::move(router), std::move(logger), tag, options);
        if (!out) return out.error();
        // The registry deals in the general outbound pointer, so the concrete one is converted
        // here, while an error passes through unchanged.
        return adapter::OutboundPtr(std::move(out).value());
      });
}

}  // namespace corvane::tuic
