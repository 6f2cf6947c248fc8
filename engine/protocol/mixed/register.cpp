/*
 * Ties the type name "mixed" in the inbound registry to Inbound and its options record.
 */
#include "engine/adapter/registry.h"
#include "engine/protocol/mixed/inbound.h"
#include "engine/protocol/mixed/options.h"

namespace corvane::mixed {

void Register(adapter::InboundRegistry& registry) {
  adapter::RegisterInbound<Inbound, HTTPMixedInboundOptions>(registry, "mixed");
}

}  // namespace corvane::mixed
