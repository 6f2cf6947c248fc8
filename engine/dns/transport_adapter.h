#pragma once
// The base every DNS server embeds: its type, tag, the tags of the servers it
// needs started first, and the strategy and client subnet that a server
// upgraded from the older address form carries.

#include <optional>
#include <string>
#include <vector>

#include "engine/common/netaddr.h"
#include "engine/option/dns.h"
#include "engine/option/types.h"

namespace corvane::dns {

// Answered by servers that may carry settings of the older configuration form;
// the router applies them to queries that chose none.
class LegacyDNSTransport {
 public:
  virtual ~LegacyDNSTransport() = default;
  virtual std::optional<Prefix> LegacyClientSubnet() const = 0;
  virtual option::DomainStrategy LegacyStrategy() const = 0;
};

class TransportAdapter {
 public:
  TransportAdapter() = default;
  TransportAdapter(std::string type, std::string tag, std::vector<std::string> dependencies)
      : type_(std::move(type)), tag_(std::move(tag)), dependencies_(std::move(dependencies)) {}
  TransportAdapter(std::string type, std::string tag, std::vector<std::string> dependencies,
                   option::DomainStrategy strategy, std::optional<Prefix> client_subnet)
      : type_(std::move(type)),
        tag_(std::move(tag)),
        dependencies_(std::move(dependencies)),
        strategy_(strategy),
        client_subnet_(std::move(client_subnet)) {}

  const std::string& type() const { return type_; }
  const std::string& tag() const { return tag_; }
  const std::vector<std::string>& dependencies() const { return dependencies_; }
  option::DomainStrategy strategy() const { return strategy_; }
  const std::optional<Prefix>& client_subnet() const { return client_subnet_; }

 private:
  std::string type_;
  std::string tag_;
  std::vector<std::string> dependencies_;
  option::DomainStrategy strategy_ = option::DomainStrategy::kAsIs;
  std::optional<Prefix> client_subnet_;
};

TransportAdapter NewTransportAdapter(std::string type, std::string tag,
                                     std::vector<std::string> dependencies);
// Depends on the "domain_resolver" server when one is named.
TransportAdapter NewTransportAdapterWithLocalOptions(std::string type, std::string tag,
                                                     const option::RawLocalDNSServerOptions& options);
// As the local form, then the older form's address resolver.
TransportAdapter NewTransportAdapterWithRemoteOptions(std::string type, std::string tag,
                                                      const option::RemoteDNSServerOptions& options);

// Mixes the adapter's answers into a server class.
#define CORVANE_DNS_TRANSPORT_ADAPTER(adapter_member)                                                  \
  std::string Tag() const override { return adapter_member.tag(); }                                    \
  std::string Type() const override { return adapter_member.type(); }                                  \
  std::vector<std::string> Dependencies() const override { return adapter_member.dependencies(); }     \
  std::optional<Prefix> LegacyClientSubnet() const override { return adapter_member.client_subnet(); } \
  option::DomainStrategy LegacyStrategy() const override { return adapter_member.strategy(); }

}  // namespace corvane::dns
