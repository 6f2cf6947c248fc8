#pragma once
// The "block" outbound takes no options: its record refuses every field.
#include "engine/option/dial.h"

namespace corvane::adapter {
class OutboundRegistry;
}

namespace corvane::block {

using BlockOutboundOptions = option::StubOptions;

// The "block" outbound type (register.cpp).
void Register(adapter::OutboundRegistry& registry);

}  // namespace corvane::block
