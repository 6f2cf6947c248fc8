/*
 * Ties the configuration type "trojan" to its adapters: the inbound needs only its class and
 * options type, while the outbound goes through a lambda that passes the router and logger on to
 * Outbound::New.
 */
#include "engine/adapter/registry.h"
#include "engine/protocol/trojan/inbound.h"
#include "engine/protocol/trojan/options.h"
#include "engine/protocol/trojan/outbound.h"

namespace corvane::trojan {

void Register(adapter::InboundRegistry& registry) {
  adapter::RegisterInbound<Inbound, TrojanInboundOptions>(registry, "trojan");
}

void Register(adapter::OutboundRegistry& registry) {
  adapter::RegisterWithRouter<TrojanOutboundOptions>(
      registry, "trojan",
      [](const ContextPtr& ctx, adapter::RouterPtr router, adapter::LoggerPtr logger, const std::string& tag,
         const TrojanOutboundOptions& options) -> Result<adapter::OutboundPtr> {
        auto out = Outbound::New(ctx, std::move(router), std::move(logger), tag, options);
        if (!out) return out.error();
        // Converts the pointer to the interface type that the lambda returns.
        return adapter::OutboundPtr(*out);
      });
}

}  // namespace corvane::trojan
