#pragma once
// The "fakeip" DNS server: every address query gets an address of its own
// from the configured ranges, and the store remembers which name each stands
// for so that connections to it can be routed by name.

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "engine/dns/fakeip.h"
#include "engine/dns/transport_adapter.h"
#include "engine/log/logger.h"
#include "engine/option/dns.h"

namespace corvane::dns::fakeip {

// Mappings kept in memory; lost when the engine stops.
class MemoryStorage final : public FakeIPStorage {
 public:
  std::optional<std::string> FakeIPLoad(const IPAddr& address) override;
  std::optional<IPAddr> FakeIPLoadDomain(const std::string& domain, bool is_ipv6) override;
  std::optional<adapter::FakeIPMetadata> FakeIPMetadata() override { return std::nullopt; }
  Error FakeIPReset() override;
  Error FakeIPSaveMetadata(const adapter::FakeIPMetadata&) override { return {}; }
  void FakeIPSaveMetadataAsync(const adapter::FakeIPMetadata&) override {}
  Error FakeIPStore(const IPAddr& address, const std::string& domain) override;

 private:
  std::shared_mutex address_mu_;  // taken before domain_mu_ when both are
  std::shared_mutex domain_mu_;
  std::map<IPAddr, std::string> address_cache_;
  std::map<std::string, IPAddr, std::less<>> domain_cache4_;
  std::map<std::string, IPAddr, std::less<>> domain_cache6_;
};

class Store final : public FakeIPStore {
 public:
  // Either range may be absent; the storage is chosen at Start unless given.
  Store(std::shared_ptr<log::ContextLogger> logger, std::optional<Prefix> inet4_range,
        std::optional<Prefix> inet6_range, std::shared_ptr<FakeIPStorage> storage = nullptr);

  // Keeps the mappings in `storage` from the next Start on, unless a storage
  // was given at construction.
  void UseStorage(std::shared_ptr<FakeIPStorage> storage);
  Error Start() override;
  bool Contains(const IPAddr& address) const override;
  // Names are kept in lower case, so one name in any letter case has one
  // address.
  Result<IPAddr> Create(const std::string& domain, bool is_ipv6) override;
  std::optional<std::string> Lookup(const IPAddr& address) override;
  Error Reset() override;
  Error Close() override;

 private:
  std::shared_ptr<log::ContextLogger> logger_;
  std::optional<Prefix> inet4_range_;
  std::optional<Prefix> inet6_range_;
  IPAddr inet4_last_;
  IPAddr inet6_last_;
  std::shared_ptr<FakeIPStorage> storage_;
  bool storage_given_;
  std::mutex mu_;
  IPAddr inet4_current_;
  IPAddr inet6_current_;
  bool started_ = false;
};

class Transport final : public FakeIPTransport, public LegacyDNSTransport {
 public:
  Transport(std::string tag, std::shared_ptr<log::ContextLogger> logger, std::shared_ptr<fakeip::Store> store,
            bool inet4_enabled, bool inet6_enabled, std::weak_ptr<const Context> ctx = {})
      : adapter_(NewTransportAdapter("fakeip", std::move(tag), {})),
        ctx_(std::move(ctx)),
        logger_(std::move(logger)),
        store_(std::move(store)),
        inet4_enabled_(inet4_enabled),
        inet6_enabled_(inet6_enabled) {}

  CORVANE_DNS_TRANSPORT_ADAPTER(adapter_)
  Error Start(adapter::StartStage stage) override;
  Error Close() override { return store_->Close(); }
  void Reset() override {}
  boost::asio::awaitable<Result<std::shared_ptr<Message>>> Exchange(
      ContextPtr ctx, std::shared_ptr<Message> message) override;
  std::shared_ptr<FakeIPStore> Store() override { return store_; }
  // The answer, without the coroutine.
  Result<Message> Answer(const Message& query);

 private:
  TransportAdapter adapter_;
  std::weak_ptr<const Context> ctx_;  // where the cache file is found at start
  std::shared_ptr<log::ContextLogger> logger_;
  std::shared_ptr<fakeip::Store> store_;
  bool inet4_enabled_;
  bool inet6_enabled_;
};

// Refuses no range at all, and a range too small to hand out its address
// plus two below its last address.
Result<adapter::DNSTransportPtr> NewTransport(const ContextPtr& ctx,
                                              std::shared_ptr<log::ContextLogger> logger,
                                              const std::string& tag,
                                              const option::FakeIPDNSServerOptions& options);

}  // namespace corvane::dns::fakeip
