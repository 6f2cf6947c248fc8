/*
 * Registers a factory under the type name "tarvo-race", tying that name to its options record.
 * When the registry creates such an outbound, the factory passes everything to NewOutbound and
 * returns its error or the result as the general outbound pointer.
 */
#include "engine/adapter/registry.h"
#include "engine/protocol/tarvorace/options.h"
#include "engine/protocol/tarvorace/outbound.h"

namespace corvane::tarvorace {

void Register(adapter::OutboundRegistry& registry) {
  adapter::RegisterWithRouter<PacketRaceOutboundOptions>(
      registry, "tarvo-race",
      [](const ContextPtr& ctx, adapter::RouterPtr router, adapter::LoggerPtr logger, const std::string& tag,
         const PacketRaceOutboundOptions& options) -> Result<adapter::OutboundPtr> {
        auto out = NewOutbound(ctx, std::move(router), std::move(logger), tag, options);
        if (!out) return out.error();
        return adapter::OutboundPtr(std::move(out).value());
      });
}

}  // namespace corvane::tarvorace
