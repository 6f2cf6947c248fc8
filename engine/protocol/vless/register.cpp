/*
 * Makes both endpoints available in the registries under the type name "vless".
 */
#include "engine/adapter/registry.h"
#include "engine/protocol/vless/inbound.h"
#include "engine/protocol/vless/options.h"
#include "engine/protocol/vless/outbound.h"

namespace corvane::vless {

void Register(adapter::InboundRegistry& registry) {
  adapter::RegisterInbound<Inbound, VLESSInboundOptions>(registry, "vless");
}

void Register(adapter::OutboundRegistry& registry) {
  // Outbound::New yields a pointer to its own class, so the lambda passes an error on as it is and
  // turns a success into the adapter pointer the registry deals in.
  adapter::RegisterWithRouter<VLESSOutboundOptions>(
      registry, "vless",
      [](const ContextPtr& ctx, adapter::RouterPtr router, adapter::LoggerPtr logger, const std::string& tag,
         const VLESSOutboundOptions& options) -> Result<adapter::OutboundPtr> {
        auto out = Outbound::New(ctx, std::move(router), std::move(logger), tag, options);
        if (!out) return out.error();
        return adapter::OutboundPtr(*out);
      });
}

}  // namespace corvane::vless
