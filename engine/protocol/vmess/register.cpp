/*
 * Ties the type name "vmess" to its option structs and constructors, one overload for each
 * registry; the outbound's factory moves router and logger into Outbound::New and turns the typed
 * pointer into the adapter's.
 */
#include "engine/adapter/registry.h"
#include "engine/protocol/vmess/inbound.h"
#include "engine/protocol/vmess/options.h"
#include "engine/protocol/vmess/outbound.h"

namespace corvane::vmess {

void Register(adapter::InboundRegistry& registry) {
  adapter::RegisterInbound<Inbound, VMessInboundOptions>(registry, "vmess");
}

void Register(adapter::OutboundRegistry& registry) {
  adapter::RegisterWithRouter<VMessOutboundOptions>(
      registry, "vmess",
      [](const ContextPtr& ctx, adapter::RouterPtr router, adapter::LoggerPtr logger, const std::string& tag,
         const VMessOutboundOptions& options) -> Result<adapter::OutboundPtr> {
        auto out = Outbound::New(ctx, std::move(router), std::move(logger), tag, options);
        if (!out) return out.error();
        return adapter::OutboundPtr(*out);
      });
}

}  // namespace corvane::vmess
