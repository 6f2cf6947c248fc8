/*
 * Holds the configuration records of the selector and URL test outbounds. Each record's Fields
 * method pairs the configuration keys with its members, so a new option needs both a member and a
 * line there.
 */
#pragma once
// Options of the group outbounds.
#include <cstdint>
#include <string>
#include <vector>

#include "engine/option/option.h"

namespace corvane::adapter {
class OutboundRegistry;
}

namespace corvane::group {

struct SelectorOutboundOptions : option::Record {
  std::vector<std::string> outbounds;
  // Empty means no default is configured, and the selector falls back to the first member.
  std::string default_tag;
  // For the selector, true closes external connections too when the selection changes; the others
  // are closed either way.
  bool interrupt_exist_connections = false;
  void Fields(option::FieldVisitor& v) override {
    v.Field("outbounds", outbounds);
    // The key is a C++ keyword, so the member cannot share its name.
    v.Field("default", default_tag);
    v.Field("interrupt_exist_connections", interrupt_exist_connections);
  }
};

struct URLTestOutboundOptions : option::Record {
  std::vector<std::string> outbounds;
  std::string url;
  option::Duration interval{};
  uint16_t tolerance = 0;  // milliseconds
  option::Duration idle_timeout{};
  bool interrupt_exist_connections = false;
  void Fields(option::FieldVisitor& v) override {
    v.Field("outbounds", outbounds);
    v.Field("url", url);
    v.Field("interval", interval);
    v.Field("tolerance", tolerance);
    v.Field("idle_timeout", idle_timeout);
    v.Field("interrupt_exist_connections", interrupt_exist_connections);
  }
};

// The group outbound types (register.cpp).
void Register(adapter::OutboundRegistry& registry);

}  // namespace corvane::group
