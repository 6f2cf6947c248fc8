#pragma once
// Options of the "direct" inbound and outbound.
#include <cstdint>
#include <string>

#include "engine/option/dial.h"
#include "engine/option/option.h"
#include "engine/option/types.h"

namespace corvane::adapter {
class InboundRegistry;
class OutboundRegistry;
}  // namespace corvane::adapter

namespace corvane::direct {

struct DirectInboundOptions : option::Record, option::ListenOptionsHolder {
  option::NetworkList network;
  std::string override_address;
  uint16_t override_port = 0;
  void Fields(option::FieldVisitor& v) override {
    v.Embed(listen);
    v.Field("network", network);
    v.Field("override_address", override_address);
    v.Field("override_port", override_port);
  }
};

// The outbound's record is shared with the option decoder's own tests.
using DirectOutboundOptions = option::DirectOutboundOptions;

// The "direct" inbound and outbound types (register.cpp).
void Register(adapter::InboundRegistry& registry);
void Register(adapter::OutboundRegistry& registry);

}  // namespace corvane::direct
