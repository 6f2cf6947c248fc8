/*
 * Adds the type name "hysteria2" to the inbound and the outbound registry, each tied to the
 * options struct its entries are built from.
 */
#include "engine/adapter/registry.h"
#include "engine/protocol/hysteria2/inbound.h"
#include "engine/protocol/hysteria2/options.h"
#include "engine/protocol/hysteria2/outbound.h"

namespace corvane::hysteria2 {

void Register(adapter::InboundRegistry& registry) {
  adapter::RegisterInbound<Inbound, Hysteria2InboundOptions>(registry, "hysteria2");
}

void Register(adapter::OutboundRegistry& registry) {
  adapter::RegisterWithRouter<Hysteria2OutboundOptions>(
      registry, "hysteria2",
      [](const ContextPtr& ctx, adapter::RouterPtr router, adapter::LoggerPtr logger, const std::string& tag,
         const Hysteria2OutboundOptions& options) -> Result<adapter::OutboundPtr> {
        auto out = NewOutbound(ctx, std::move(router), std::move(logger), tag, options);
        // The error is passed on as it is; a success is unwrapped and converted to
        // adapter::OutboundPtr, the type the registry's creator returns.
        if (!out) return out.error();
        return adapter::OutboundPtr(std::move(out).value());
      });
}

}  // namespace corvane::hysteria2
