/*
 * Ties the type name "block" to two callbacks: one makes an empty options record, the other builds
 * the outbound through New and ignores that record.
 */
#include "engine/adapter/registry.h"
#include "engine/protocol/block/options.h"
#include "engine/protocol/block/outbound.h"

namespace corvane::block {

void Register(adapter::OutboundRegistry& registry) {
  registry.Register(
      "block", [] { return std::make_shared<BlockOutboundOptions>(); },
      [](const ContextPtr& ctx, adapter::RouterPtr router, adapter::LoggerPtr logger, const std::string& tag,
         adapter::OptionsPtr) -> Result<adapter::OutboundPtr> {
        auto out = New(ctx, std::move(router), std::move(logger), tag);
        if (!out) return out.error();
        // Converts to the interface pointer the callback must return.
        return adapter::OutboundPtr(*out);
      });
}

}  // namespace corvane::block
