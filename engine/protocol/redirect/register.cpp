/*
 * Registers two inbound types, "redirect" and "tproxy", in the registry it is given, each paired
 * with its own options struct.
 */
#include "engine/adapter/registry.h"
#include "engine/protocol/redirect/inbound.h"
#include "engine/protocol/redirect/options.h"

namespace corvane::redirect {

void Register(adapter::InboundRegistry& registry) {
  adapter::RegisterInbound<Redirect, RedirectInboundOptions>(registry, "redirect");
  adapter::RegisterInbound<TProxy, TProxyInboundOptions>(registry, "tproxy");
}

}  // namespace corvane::redirect
