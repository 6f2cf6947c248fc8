/*
 * Makes the "wireguard" type known to the endpoint registry, with a factory that turns decoded
 * options into an endpoint.
 */
#include "engine/adapter/registry.h"
#include "engine/protocol/wireguard/endpoint.h"
#include "engine/protocol/wireguard/options.h"

namespace corvane::wireguard {

void Register(adapter::EndpointRegistry& registry) {
  adapter::RegisterWithRouter<WireGuardEndpointOptions>(
      registry, "wireguard",
      [](const ContextPtr& ctx, adapter::RouterPtr router, adapter::LoggerPtr logger, const std::string& tag,
         const WireGuardEndpointOptions& options) -> Result<adapter::EndpointPtr> {
        auto ep = Endpoint::New(ctx, std::move(router), std::move(logger), tag, options);
        // Creation errors go back unchanged, so the engine's failure text keeps their wording.
        if (!ep) return ep.error();
        return adapter::EndpointPtr(*ep);
      });
}

}  // namespace corvane::wireguard
