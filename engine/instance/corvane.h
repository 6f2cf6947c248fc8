#pragma once
// The engine instance: turns one decoded configuration into running
// components (New), takes them through the four start stages (Start), and
// takes them down again collecting every failure (Close).

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/adapter/manager.h"
#include "engine/adapter/router.h"
#include "engine/log/factory.h"
#include "engine/option/options.h"

namespace corvane {

// A context carrying the five type registries, each under its decoding and its
// creation interface. A kind whose registries are already there keeps them.
ContextPtr ContextWithRegistries(ContextPtr ctx, std::shared_ptr<adapter::InboundRegistry> inbound,
                                 std::shared_ptr<adapter::OutboundRegistry> outbound,
                                 std::shared_ptr<adapter::EndpointRegistry> endpoint,
                                 std::shared_ptr<adapter::DNSTransportRegistry> dns_transport,
                                 std::shared_ptr<adapter::ServiceRegistry> service);

// Constructors of the core objects that other subsystems implement (the DNS
// server manager and router, the network and connection managers, the router).
// Those subsystems install theirs at program start; New fails naming a
// missing one.
struct CoreConstructors {
  using LoggerPtr = std::shared_ptr<log::ContextLogger>;
  std::function<Result<std::shared_ptr<adapter::DNSTransportManager>>(
      const ContextPtr&, LoggerPtr, std::shared_ptr<adapter::DNSTransportRegistry>,
      std::shared_ptr<adapter::OutboundManager>, const std::string& default_tag)>
      dns_transport_manager;
  std::function<Result<std::shared_ptr<adapter::DNSRouter>>(const ContextPtr&, std::shared_ptr<log::Factory>,
                                                            const option::DNSOptions&)>
      dns_router;
  std::function<Result<std::shared_ptr<adapter::NetworkManager>>(
      const ContextPtr&, LoggerPtr, const option::RouteOptions&, const option::DNSOptions&)>
      network_manager;
  std::function<Result<std::shared_ptr<adapter::ConnectionManager>>(LoggerPtr)> connection_manager;
  std::function<Result<std::shared_ptr<adapter::Router>>(const ContextPtr&, std::shared_ptr<log::Factory>,
                                                         const option::RouteOptions&,
                                                         const option::DNSOptions&)>
      router;
  // Optional internal services; absent ones fail New only when configured.
  std::function<Result<std::shared_ptr<adapter::CertificateStore>>(const ContextPtr&, LoggerPtr,
                                                                   const option::CertificateOptions&)>
      certificate_store;
  std::function<Result<std::shared_ptr<adapter::CacheFile>>(const ContextPtr&,
                                                            const option::CacheFileOptions&)>
      cache_file;
  std::function<Result<std::shared_ptr<adapter::LifecycleService>>(const ContextPtr&, LoggerPtr,
                                                                   const option::NTPOptions&)>
      ntp_service;
};
// Fills the slots that are set in `constructors`; the others keep what an
// earlier call installed.
void RegisterCoreConstructors(CoreConstructors constructors);
CoreConstructors RegisteredCoreConstructors();

struct Options {
  option::Options options;
  ContextPtr context;  // a background context when absent
  std::shared_ptr<log::PlatformWriter> platform_log_writer;
};

class Corvane {
 public:
  // Exactly one of the instance and the error. A failed New closes what it
  // had already created.
  static Result<std::unique_ptr<Corvane>> New(Options options);
  ~Corvane();

  Error Start();
  // Closes everything in a fixed order, collecting every failure; a second
  // call returns "file already closed".
  Error Close();

  // The root context, carrying the service map with every core object.
  const ContextPtr& Context() const { return ctx_; }
  std::shared_ptr<log::ContextLogger> Logger() const { return logger_; }

 private:
  Corvane() = default;
  Error PreStart();
  Error StartAll();

  ContextPtr ctx_;
  std::chrono::steady_clock::time_point created_at_;
  std::shared_ptr<log::ObservableFactory> log_factory_;
  std::shared_ptr<log::ContextLogger> logger_;
  std::shared_ptr<adapter::NetworkManager> network_;
  std::shared_ptr<adapter::EndpointManager> endpoint_;
  std::shared_ptr<adapter::InboundManager> inbound_;
  std::shared_ptr<adapter::OutboundManager> outbound_;
  std::shared_ptr<adapter::ServiceManager> service_;
  std::shared_ptr<adapter::DNSTransportManager> dns_transport_;
  std::shared_ptr<adapter::DNSRouter> dns_router_;
  std::shared_ptr<adapter::ConnectionManager> connection_;
  std::shared_ptr<adapter::Router> router_;
  std::vector<std::shared_ptr<adapter::LifecycleService>> internal_services_;
  std::atomic<bool> done_{false};
};

}  // namespace corvane
