#include "engine/adapter/registry.h"
#include "engine/protocol/tarvorace/options.h"
#include "engine/protocol/tarvorace/outbound.h"

namespace corvane::tarvorace {

void Register(adapter::OutboundRegistry& registry) {
  adapter::RegisterWithRouter<PacketRaceOutboundOptions>(
      registry, "tarvo-race",
      [](const ContextPtr& ctx, adapter::RouterPtr router, adapter::LoggerPtr logger, const std::string& tag,
         const PacketRaceOutboundOptions& options) -> Result<adapter::OutboundPtr> {
        // A configuration's own faults are reported as they are; a sound one
        // is still refused until the race can open flows.
        auto out = NewOutbound(ctx, std::move(router), std::move(logger), tag, options);
        if (!out) return out.error();
        return Error::New("outbound type tarvo-race is not included in this build");
      });
}

}  // namespace corvane::tarvorace
