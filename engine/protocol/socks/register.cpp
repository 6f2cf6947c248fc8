/*
 * Enters the inbound and the outbound under the type name "socks", with one overload per registry.
 */
#include "engine/adapter/registry.h"
#include "engine/protocol/socks/inbound.h"
#include "engine/protocol/socks/options.h"
#include "engine/protocol/socks/outbound.h"

namespace corvane::socks {

void Register(adapter::InboundRegistry& registry) {
  adapter::RegisterInbound<Inbound, SocksInboundOptions>(registry, "socks");
}

void Register(adapter::OutboundRegistry& registry) {
  adapter::RegisterWithRouter<SOCKSOutboundOptions>(
      registry, "socks",
      [](const ContextPtr& ctx, adapter::RouterPtr router, adapter::LoggerPtr logger, const std::string& tag,
         const SOCKSOutboundOptions& options) -> Result<adapter::OutboundPtr> {
        // A build error is returned as it is; on success the concrete pointer is converted to the
        // interface type that the registry works with.
        auto out = NewOutbound(ctx, std::move(router), std::move(logger), tag, options);
        if (!out) return out.error();
        return adapter::OutboundPtr(*out);
      });
}

}  // namespace corvane::socks
