/*
 * Holds the settings of the SOCKS inbound and outbound and ties them to their configuration keys.
 * Each struct lists its members in Fields, so a new option needs both a member and a line there.
 */
#pragma once
// Options of the SOCKS inbound and outbound.
#include <optional>
#include <string>
#include <vector>

#include "engine/option/dial.h"
#include "engine/option/option.h"
#include "engine/option/types.h"
#include "engine/protocol/common/options.h"

namespace corvane::adapter {
// Declared only, which is enough for the references taken by Register below.
class InboundRegistry;
class OutboundRegistry;
}  // namespace corvane::adapter

namespace corvane::socks {

using common::User;

struct SocksInboundOptions : option::Record, option::ListenOptionsHolder {
  std::vector<User> users;
  std::optional<option::DomainResolveOptions> domain_resolver_options;
  void Fields(option::FieldVisitor& v) override {
    // Embedded without a key of its own, unlike the named fields that follow.
    v.Embed(listen);
    v.Field("users", users);
    v.Field("domain_resolver", domain_resolver_options);
  }
};

struct SOCKSOutboundOptions : option::Record {
  option::DialerOptions dialer;
  option::ServerOptions server;
  // Kept as text and checked by ParseVersion when the outbound is built; empty selects SOCKS5.
  std::string version;
  std::string username;
  std::string password;
  option::NetworkList network;
  // When absent or not enabled, UDP uses a SOCKS5 association.
  std::optional<option::UDPOverTCPOptions> udp_over_tcp;
  void Fields(option::FieldVisitor& v) override {
    v.Embed(dialer);
    v.Embed(server);
    v.Field("version", version);
    v.Field("username", username);
    v.Field("password", password);
    v.Field("network", network);
    v.Field("udp_over_tcp", udp_over_tcp);
  }
};

// The "socks" inbound and outbound types (register.cpp).
void Register(adapter::InboundRegistry& registry);
void Register(adapter::OutboundRegistry& registry);

}  // namespace corvane::socks
