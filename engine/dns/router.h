#pragma once
// The engine's one entry point for DNS: a query either names its server or
// walks the DNS rules, whose first deciding action routes it, adjusts its
// options, rejects it or answers it; the DNS client then asks the chosen
// server. Answers failing the address limits of their rule go on to the next
// rules.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/adapter/router.h"
#include "engine/adapter/rule.h"
#include "engine/common/dialer/dialer.h"
#include "engine/dns/client.h"
#include "engine/dns/lru.h"
#include "engine/log/factory.h"
#include "engine/option/dns.h"

namespace corvane::dns {

class Router final : public adapter::DNSRouter, public dialer::DialerDNSRouter {
 public:
  Router(ContextPtr ctx, std::shared_ptr<log::ContextLogger> logger,
         std::shared_ptr<adapter::DNSTransportManager> transports, const option::DNSOptions& options);

  // Builds the rules; a top-level rule that would answer "reply" is refused,
  // since DNS has no reply to give for it.
  Error Initialize(const std::vector<option::DNSRule>& rules) override;
  Error Start(adapter::StartStage stage) override;
  Error Close() override;
  void ClearCache() override;
  void ResetNetwork() override;
  std::optional<std::string> LookupReverseMapping(const IPAddr& address) const override;

  boost::asio::awaitable<Result<std::shared_ptr<Message>>> Exchange(ContextPtr ctx,
                                                                    std::shared_ptr<Message> message,
                                                                    DNSQueryOptions options) override;
  boost::asio::awaitable<Result<std::vector<IPAddr>>> Lookup(ContextPtr ctx, std::string domain,
                                                             DNSQueryOptions options) override;

  Client& client() { return client_; }

 private:
  struct Match {
    DNSTransportPtr server;
    std::shared_ptr<adapter::DNSRule> rule;
    int index = -1;
  };
  Match MatchDNS(const ContextPtr& ctx, bool allow_fake_ip, int previous, bool address_query,
                 DNSQueryOptions& options);
  void ApplyDefaultStrategy(DNSQueryOptions& options) const;
  Result<std::vector<IPAddr>> ReportLookup(const ContextPtr& ctx, const std::string& domain,
                                           Result<std::vector<IPAddr>> result);

  struct IPHash {
    size_t operator()(const IPAddr& a) const;
  };

  ContextPtr ctx_;
  std::shared_ptr<log::ContextLogger> logger_;
  std::shared_ptr<adapter::DNSTransportManager> transports_;
  Client client_;
  std::vector<std::shared_ptr<adapter::DNSRule>> rules_;
  option::DomainStrategy default_strategy_;
  mutable std::unique_ptr<LRU<IPAddr, std::string, IPHash>> reverse_mapping_;
};

Result<std::shared_ptr<Router>> NewRouter(const ContextPtr& ctx, std::shared_ptr<log::Factory> factory,
                                          const option::DNSOptions& options);

// Whether a query asks for addresses (A, AAAA or HTTPS).
bool IsAddressQuery(const Message& message);

}  // namespace corvane::dns
