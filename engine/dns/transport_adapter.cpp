/*
 * Turns parsed server options into the adapter value: the dialer's resolver becomes a dependency,
 * and the older form's strategy and subnet are carried along. The remote form extends what the
 * local one collects, through the two shared helpers.
 */
#include "engine/dns/transport_adapter.h"

namespace corvane::dns {
namespace {

std::vector<std::string> LocalDependencies(const option::RawLocalDNSServerOptions& options) {
  std::vector<std::string> dependencies;
  // The resolver is tested for presence before its name is read; absent or unnamed, it yields no
  // dependency.
  if (options.dialer.domain_resolver && !options.dialer.domain_resolver->server.empty()) {
    dependencies.push_back(options.dialer.domain_resolver->server);
  }
  return dependencies;
}

std::optional<Prefix> LegacySubnet(const option::RawLocalDNSServerOptions& options) {
  // An invalid prefix stands for a subnet that was not set.
  if (!options.legacy_client_subnet.IsValid()) return std::nullopt;
  return options.legacy_client_subnet;
}

}  // namespace

TransportAdapter NewTransportAdapter(std::string type, std::string tag,
                                     std::vector<std::string> dependencies) {
  return TransportAdapter(std::move(type), std::move(tag), std::move(dependencies));
}

TransportAdapter NewTransportAdapterWithLocalOptions(std::string type, std::string tag,
                                                     const option::RawLocalDNSServerOptions& options) {
  return TransportAdapter(std::move(type), std::move(tag), LocalDependencies(options),
                          options.legacy_strategy, LegacySubnet(options));
}

TransportAdapter NewTransportAdapterWithRemoteOptions(std::string type, std::string tag,
                                                      const option::RemoteDNSServerOptions& options) {
  auto dependencies = LocalDependencies(options);
  // Both settings may name the same server, which then appears twice; the manager's readiness
  // check and its std::erase on removal cope with that.
  if (!options.legacy_address_resolver.empty()) dependencies.push_back(options.legacy_address_resolver);
  return TransportAdapter(std::move(type), std::move(tag), std::move(dependencies), options.legacy_strategy,
                          LegacySubnet(options));
}

}  // namespace corvane::dns
