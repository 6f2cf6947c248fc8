#pragma once
// The "mixed" inbound takes the HTTP inbound's record: users, system proxy
// and TLS are the same for both protocols it serves.
#include "engine/protocol/http/options.h"

namespace corvane::adapter {
class InboundRegistry;
}

namespace corvane::mixed {

using HTTPMixedInboundOptions = http::HTTPMixedInboundOptions;

// The "mixed" inbound type (register.cpp).
void Register(adapter::InboundRegistry& registry);

}  // namespace corvane::mixed
