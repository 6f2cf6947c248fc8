#pragma once
// What the engine reads of the fake-IP server: its allocator, and where the
// allocator keeps its mappings (in memory, or the cache file when it stores
// fake addresses).

#include <memory>
#include <optional>
#include <string>

#include "engine/adapter/router.h"
#include "engine/adapter/saved_records.h"
#include "engine/common/netaddr.h"

namespace corvane::dns {

class FakeIPStorage {
 public:
  virtual ~FakeIPStorage() = default;
  virtual std::optional<std::string> FakeIPLoad(const IPAddr& address) = 0;
  virtual std::optional<IPAddr> FakeIPLoadDomain(const std::string& domain, bool is_ipv6) = 0;
  virtual std::optional<adapter::FakeIPMetadata> FakeIPMetadata() = 0;
  virtual Error FakeIPReset() = 0;
  virtual Error FakeIPSaveMetadata(const adapter::FakeIPMetadata& metadata) = 0;
  virtual void FakeIPSaveMetadataAsync(const adapter::FakeIPMetadata& metadata) = 0;
  virtual Error FakeIPStore(const IPAddr& address, const std::string& domain) = 0;
};

class FakeIPStore {
 public:
  virtual ~FakeIPStore() = default;
  virtual Error Close() = 0;
  virtual bool Contains(const IPAddr& address) const = 0;
  virtual Result<IPAddr> Create(const std::string& domain, bool is_ipv6) = 0;
  virtual std::optional<std::string> Lookup(const IPAddr& address) = 0;
  virtual Error Reset() = 0;
  virtual Error Start() = 0;
};

class FakeIPTransport : public adapter::DNSTransport {
 public:
  virtual std::shared_ptr<FakeIPStore> Store() = 0;
};

}  // namespace corvane::dns
