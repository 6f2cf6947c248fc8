#pragma once
// The "local" DNS server: answers the way the system would, first from the
// hosts file, then by asking the DNS servers configured on the adapters that
// carry traffic, over UDP with a fall back to TCP.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/adapter/router.h"
#include "engine/dns/transport/hosts/hosts.h"
#include "engine/dns/transport_adapter.h"
#include "engine/log/logger.h"
#include "engine/option/dns.h"
#include "platform/dns_servers.h"

namespace corvane::dns::local {

// One reading of the system's resolver settings; never changed once published.
struct DNSConfig {
  std::vector<std::string> servers;  // "address:53", "[v6]:53"; never empty
  std::vector<std::string> search;
  int ndots = 1;
  std::chrono::nanoseconds timeout = std::chrono::seconds(5);  // one attempt at one server
  int attempts = 2;                                            // passes over the server list
};

// The server list of the adapters that carry traffic: up, not a kernel tunnel,
// with a gateway, and not one of the engine's own (my_interfaces). Falls back
// to loopback servers when none qualifies.
std::vector<std::string> ServersFromAdapters(const std::vector<tarvo::platform::DnsAdapter>& adapters,
                                             const std::vector<std::string>& my_interfaces);

// The names tried for a question name (search suffixes, ndots, ".onion").
std::vector<std::string> NameList(const DNSConfig& config, std::string_view name);

// The shared settings: read at the first query, read again on demand at most
// every 5 s by one updater at a time while the others keep the current one.
class ResolverConfig {
 public:
  using Reader = std::function<DNSConfig()>;
  explicit ResolverConfig(Reader reader) : reader_(std::move(reader)) {}

  std::shared_ptr<const DNSConfig> Current();

 private:
  Reader reader_;
  std::once_flag once_;
  std::mutex updating_;
  std::atomic<int64_t> last_checked_{0};  // steady-clock nanoseconds
  std::atomic<std::shared_ptr<const DNSConfig>> config_;
};

// Reads the platform's adapters from `source`; my_interfaces names the
// engine's own adapters, asked at each reading.
ResolverConfig::Reader PlatformReader(tarvo::platform::DnsConfigSource source,
                                      std::function<std::vector<std::string>()> my_interfaces);

class Transport final : public adapter::DNSTransport,
                        public LegacyDNSTransport,
                        public std::enable_shared_from_this<Transport> {
 public:
  Transport(TransportAdapter adapter, std::shared_ptr<log::ContextLogger> logger,
            std::shared_ptr<hosts::File> hosts, std::shared_ptr<adapter::Dialer> dialer,
            std::shared_ptr<ResolverConfig> config)
      : adapter_(std::move(adapter)),
        logger_(std::move(logger)),
        hosts_(std::move(hosts)),
        dialer_(std::move(dialer)),
        config_(std::move(config)) {}

  CORVANE_DNS_TRANSPORT_ADAPTER(adapter_)
  Error Start(adapter::StartStage) override { return {}; }
  Error Close() override { return {}; }
  void Reset() override {}
  boost::asio::awaitable<Result<std::shared_ptr<Message>>> Exchange(
      ContextPtr ctx, std::shared_ptr<Message> message) override;

 private:
  friend struct Exchanger;

  TransportAdapter adapter_;
  std::shared_ptr<log::ContextLogger> logger_;
  std::shared_ptr<hosts::File> hosts_;
  std::shared_ptr<adapter::Dialer> dialer_;
  std::shared_ptr<ResolverConfig> config_;
};

Result<adapter::DNSTransportPtr> NewTransport(const ContextPtr& ctx,
                                              std::shared_ptr<log::ContextLogger> logger,
                                              const std::string& tag,
                                              const option::LocalDNSServerOptions& options);

}  // namespace corvane::dns::local
