/*
 * Picks how a DNS server's own connections are dialed. In both functions the legacy default flag
 * bypasses the dial options and takes the default outbound; otherwise the options go to
 * NewWithOptions with DirectResolver set. A remote server adds the question of who resolves its
 * address when that is a domain name.
 */
#include "engine/dns/dialer.h"

#include "engine/adapter/service_map.h"
#include "engine/common/dialer/dialer.h"

namespace corvane::dns {

Result<std::shared_ptr<adapter::Dialer>> NewLocalDialer(const ContextPtr& ctx,
                                                        const option::RawLocalDNSServerOptions& options) {
  if (options.legacy_default_dialer) return std::shared_ptr<adapter::Dialer>(dialer::NewDefaultOutbound(ctx));
  dialer::Options o;
  o.Context = ctx;
  o.Options = options.dialer;
  o.DirectResolver = true;
  o.LegacyDNSDialer = options.legacy;
  return dialer::NewWithOptions(o);
}

Result<std::shared_ptr<adapter::Dialer>> NewRemoteDialer(const ContextPtr& ctx,
                                                         const option::RemoteDNSServerOptions& options) {
  Socksaddr server = Socksaddr::FromHostPort(options.address.server, options.address.server_port);
  if (options.legacy_default_dialer) {
    std::shared_ptr<adapter::Dialer> base = dialer::NewDefaultOutbound(ctx);
    // A named resolver is looked up even when the server address is an IP, so an unknown tag fails
    // the call either way.
    if (!options.legacy_address_resolver.empty()) {
      const std::string& tag = options.legacy_address_resolver;
      auto manager = adapter::LookupService<dialer::DialerDNSTransportManager>(ctx);
      auto resolver = manager ? manager->Transport(tag) : nullptr;
      if (!resolver) return Errorf("address resolver not found: {}", tag);
      dialer::DNSQueryOptions query;
      query.Transport = resolver;
      query.Strategy = options.legacy_address_strategy;
      return std::shared_ptr<adapter::Dialer>(dialer::NewResolveDialer(
          ctx, base, true, tag, std::move(query), options.legacy_address_fallback_delay));
    }
    if (server.IsFqdn()) return Errorf("missing address resolver for server: {}", options.address.server);
    return base;
  }
  dialer::Options o;
  o.Context = ctx;
  o.Options = options.dialer;
  o.RemoteIsDomain = server.IsFqdn();
  o.DirectResolver = true;
  o.LegacyDNSDialer = options.legacy;
  return dialer::NewWithOptions(o);
}

}  // namespace corvane::dns
