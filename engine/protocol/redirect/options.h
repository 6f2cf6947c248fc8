#pragma once
// Options of the "redirect" and "tproxy" inbounds.
#include "engine/option/dial.h"
#include "engine/option/option.h"
#include "engine/option/types.h"

namespace corvane::adapter {
class InboundRegistry;
}

namespace corvane::redirect {

struct RedirectInboundOptions : option::Record, option::ListenOptionsHolder {
  void Fields(option::FieldVisitor& v) override { v.Embed(listen); }
};

struct TProxyInboundOptions : option::Record, option::ListenOptionsHolder {
  option::NetworkList network;
  void Fields(option::FieldVisitor& v) override {
    v.Embed(listen);
    v.Field("network", network);
  }
};

// The "redirect" and "tproxy" inbound types (register.cpp).
void Register(adapter::InboundRegistry& registry);

}  // namespace corvane::redirect
