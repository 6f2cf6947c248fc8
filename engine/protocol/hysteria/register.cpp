/*
 * Enters the inbound and outbound factories in their registries, both under the type name
 * "hysteria".
 */
#include "engine/adapter/registry.h"
#include "engine/protocol/hysteria/inbound.h"
#include "engine/protocol/hysteria/options.h"
#include "engine/protocol/hysteria/outbound.h"

namespace corvane::hysteria {

void Register(adapter::InboundRegistry& registry) {
  adapter::RegisterInbound<Inbound, HysteriaInboundOptions>(registry, "hysteria");
}

void Register(adapter::OutboundRegistry& registry) {
  adapter::RegisterWithRouter<HysteriaOutboundOptions>(
      registry, "hysteria",
      [](const ContextPtr& ctx, adapter::RouterPtr router, adapter::LoggerPtr logger, const std::string& tag,
         const HysteriaOutboundOptions& options) -> Result<adapter::OutboundPtr> {
        // A failed build passes its error on; a good one is unwrapped and wrapped again, because
        // the factory must return the general OutboundPtr, not a pointer to this Outbound.
        auto out = NewOutbound(ctx, std::move(router), std::move(logger), tag, options);
        if (!out) return out.error();
        return adapter::OutboundPtr(std::move(out).value());
      });
}

}  // namespace corvane::hysteria
