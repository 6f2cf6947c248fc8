#pragma once
// The component types this build offers. Context builds a fresh set of the
// five type registries, fills each with every built-in type, and returns a
// context that carries them for decoding and for the engine's creation.
//
// Types that the engine dropped, or whose implementation this build leaves
// out, stay registered: a configuration naming them decodes, then fails at
// creation with a fixed message saying why.

#include <memory>

#include "engine/adapter/registry.h"
#include "engine/common/context.h"

namespace corvane::include {

ContextPtr Context(ContextPtr ctx);

std::shared_ptr<adapter::InboundRegistry> InboundRegistry();
std::shared_ptr<adapter::OutboundRegistry> OutboundRegistry();
std::shared_ptr<adapter::EndpointRegistry> EndpointRegistry();
std::shared_ptr<adapter::DNSTransportRegistry> DNSTransportRegistry();
std::shared_ptr<adapter::ServiceRegistry> ServiceRegistry();

}  // namespace corvane::include
