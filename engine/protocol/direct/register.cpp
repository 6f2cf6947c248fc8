/*
 * Makes "direct" known to the inbound and the outbound registry, one overload for each, so that
 * configured options can be turned into objects.
 */
#include "engine/adapter/registry.h"
#include "engine/protocol/direct/inbound.h"
#include "engine/protocol/direct/options.h"
#include "engine/protocol/direct/outbound.h"

namespace corvane::direct {

void Register(adapter::InboundRegistry& registry) {
  adapter::RegisterInbound<Inbound, DirectInboundOptions>(registry, "direct");
}

void Register(adapter::OutboundRegistry& registry) {
  registry.Register(
      "direct", [] { return std::make_shared<DirectOutboundOptions>(); },
      [](const ContextPtr& ctx, adapter::RouterPtr router, adapter::LoggerPtr logger, const std::string& tag,
         adapter::OptionsPtr options) -> Result<adapter::OutboundPtr> {
        // Options that are null or of another type give a null pointer here, and the outbound is
        // then built from default options.
        auto o = std::dynamic_pointer_cast<DirectOutboundOptions>(options);
        auto out =
            NewOutbound(ctx, std::move(router), std::move(logger), tag, o ? *o : DirectOutboundOptions());
        if (!out) return out.error();
        return adapter::OutboundPtr(*out);
      });
}

}  // namespace corvane::direct
