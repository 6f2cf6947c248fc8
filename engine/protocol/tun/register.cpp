/*
 * Ties the type name "tun" in a registry to Inbound and TunInboundOptions.
 */
#include "engine/adapter/registry.h"
#include "engine/protocol/tun/inbound.h"

namespace corvane::tun {

void Register(adapter::InboundRegistry& registry) {
  adapter::RegisterInbound<Inbound, option::TunInboundOptions>(registry, "tun");
}

}  // namespace corvane::tun
