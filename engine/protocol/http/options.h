#pragma once
// Options of the HTTP and mixed inbounds and of the HTTP outbound.
#include <optional>
#include <string>
#include <vector>

#include "engine/option/dial.h"
#include "engine/option/option.h"
#include "engine/option/tls.h"
#include "engine/option/types.h"
#include "engine/protocol/common/options.h"

namespace corvane::adapter {
class InboundRegistry;
class OutboundRegistry;
}  // namespace corvane::adapter

namespace corvane::http {

struct HTTPMixedInboundOptions : option::Record, option::ListenOptionsHolder {
  std::vector<common::User> users;
  std::optional<option::DomainResolveOptions> domain_resolver;  // accepted, unused
  bool set_system_proxy = false;
  option::InboundTLSOptionsContainer tls;
  void Fields(option::FieldVisitor& v) override {
    v.Embed(listen);
    v.Field("users", users);
    v.Field("domain_resolver", domain_resolver);
    v.Field("set_system_proxy", set_system_proxy);
    v.Embed(tls);
  }
};

struct HTTPOutboundOptions : option::Record {
  option::DialerOptions dialer;
  option::ServerOptions server;
  std::string username;
  std::string password;
  option::OutboundTLSOptionsContainer tls;
  std::string path;
  option::HTTPHeader headers;
  void Fields(option::FieldVisitor& v) override {
    v.Embed(dialer);
    v.Embed(server);
    v.Field("username", username);
    v.Field("password", password);
    v.Embed(tls);
    v.Field("path", path);
    v.Field("headers", headers);
  }
};

// The "http" inbound and outbound types (register.cpp).
void Register(adapter::InboundRegistry& registry);
void Register(adapter::OutboundRegistry& registry);

}  // namespace corvane::http
