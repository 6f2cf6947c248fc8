#pragma once
// The engine's DNS servers: made by type through the registry, kept in
// creation order and by tag, with the default and the one fake-IP server;
// started in the order their dependencies demand, closed together.

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "engine/adapter/registry.h"
#include "engine/adapter/router.h"
#include "engine/common/dialer/dialer.h"
#include "engine/dns/fakeip.h"
#include "engine/log/logger.h"

namespace corvane::dns {

class TransportManager final : public adapter::DNSTransportManager, public dialer::DialerDNSTransportManager {
 public:
  TransportManager(std::shared_ptr<log::ContextLogger> logger,
                   std::shared_ptr<adapter::DNSTransportRegistry> registry, std::string default_tag)
      : logger_(std::move(logger)), registry_(std::move(registry)), default_tag_(std::move(default_tag)) {}

  void Initialize(Fallback fallback) override;
  Error Start(adapter::StartStage stage) override;
  Error Close() override;
  // A tag already in use replaces its server; after start the new one is
  // started first and the old one closed only then.
  Error Create(const ContextPtr& ctx, std::shared_ptr<log::ContextLogger> logger, const std::string& tag,
               const std::string& type, std::shared_ptr<option::Record> options) override;
  // Removal is refused while another server depends on the tag.
  Error Remove(const std::string& tag);

  adapter::DNSTransportPtr Default() override;
  std::optional<adapter::DNSTransportPtr> Transport(const std::string& tag) override;
  std::vector<adapter::DNSTransportPtr> Transports() override;
  std::shared_ptr<adapter::FakeIPStore> FakeIP() const override;
  std::shared_ptr<FakeIPTransport> FakeIPServer() const;

  // What the dialers see.
  std::shared_ptr<adapter::DNSTransport> Transport(const std::string& tag) const override;
  std::shared_ptr<adapter::DNSTransport> Default() const override;
  size_t Count() const override;

 private:
  Error StartTransports(const std::vector<adapter::DNSTransportPtr>& transports);

  std::shared_ptr<log::ContextLogger> logger_;
  std::shared_ptr<adapter::DNSTransportRegistry> registry_;
  std::string default_tag_;
  mutable std::shared_mutex access_;
  bool started_ = false;
  adapter::StartStage stage_ = 0;
  std::vector<adapter::DNSTransportPtr> transports_;
  std::map<std::string, adapter::DNSTransportPtr> by_tag_;
  std::map<std::string, std::vector<std::string>> depend_by_tag_;
  adapter::DNSTransportPtr default_;
  Fallback fallback_;
  std::shared_ptr<FakeIPTransport> fake_ip_;
};

}  // namespace corvane::dns
