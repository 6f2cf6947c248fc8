/*
 * Builds, starts and closes one engine instance from decoded options. New creates the parts in
 * dependency order and registers them in the service map of the context, where parts made later
 * can look them up. Start takes them through the stages Initialize, Start, PostStart and Started,
 * and Close shuts them down once and removes their map entries. Parts that may come from elsewhere
 * are made through a process-wide set of constructors guarded by a mutex, of which New takes a
 * copy. ContextWithRegistries prepares the type registries, which must be in the context before
 * New is called.
 */
#include "engine/instance/corvane.h"

#include <execinfo.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <mutex>

#include "engine/adapter/service_map.h"
#include "engine/common/dialer/dialer.h"
#include "engine/common/pause/pause.h"
#include "engine/common/taskmonitor/monitor.h"
#include "engine/common/tls/config.h"
#include "engine/common/tls/store.h"
#include "engine/common/urltest/urltest.h"
#include "engine/constant/timeout.h"
#include "engine/dns/router.h"
#include "engine/dns/transport_manager.h"
#include "engine/experimental/cachefile/cachefile.h"
#include "engine/experimental/debug.h"
#include "engine/experimental/servers.h"

namespace corvane {
namespace {

using adapter::LoggerPtr;

// Guards CoreSlot. As a local static it is made on first use, so registration also works from
// another source file's static initialiser, whatever order those run in.
std::mutex& CoreMutex() {
  static std::mutex mu;
  return mu;
}
// The DNS side, the certificate store and the cache file are built in; the
// routing core fills its own slots.
CoreConstructors BuiltIn() {
  // The network manager, connection manager, router and NTP slots stay empty here. Until they are
  // registered, New fails at the first of them it needs.
  CoreConstructors c;
  c.certificate_store = tls::NewStore;
  c.cache_file = cachefile::New;
  // Fits the DNS transport manager to the slot's signature. The context and the outbound manager
  // are accepted but not used, and the result is returned as the interface type.
  c.dns_transport_manager =
      [](const ContextPtr&, LoggerPtr logger, std::shared_ptr<adapter::DNSTransportRegistry> registry,
         std::shared_ptr<adapter::OutboundManager>,
         const std::string& default_tag) -> Result<std::shared_ptr<adapter::DNSTransportManager>> {
    return std::shared_ptr<adapter::DNSTransportManager>(
        std::make_shared<dns::TransportManager>(std::move(logger), std::move(registry), default_tag));
  };
  // NewRouter returns its own result type, so the error is passed on by hand and the value is
  // moved into a pointer to the interface.
  c.dns_router = [](const ContextPtr& ctx, std::shared_ptr<log::Factory> factory,
                    const option::DNSOptions& options) -> Result<std::shared_ptr<adapter::DNSRouter>> {
    auto router = dns::NewRouter(ctx, std::move(factory), options);
    if (!router.ok()) return router.error();
    return std::shared_ptr<adapter::DNSRouter>(std::move(router).value());
  };
  return c;
}

// Callers must hold CoreMutex for as long as they use the reference. The two callers below do, and
// one of them hands out a copy instead of the reference.
CoreConstructors& CoreSlot() {
  static CoreConstructors c = BuiltIn();
  return c;
}

// What Close returns on the second and later calls. One shared object is built on first use.
const Error& ErrAlreadyClosed() {
  static const Error e = Error::New("file already closed");
  return e;
}

// For example, "router" becomes "router is not included in this build".
Error Missing(const char* what) { return Errorf("{} is not included in this build", what); }

// The element's tag, or its index in its list when it has none.
std::string TagOrIndex(const std::string& tag, size_t index) {
  // An outbound without a tag at index 2 gets the tag "2". Indexes count from zero and separately
  // in each list.
  return tag.empty() ? std::to_string(index) : tag;
}

}  // namespace

// A slot that the caller leaves empty cannot erase what is there, while a filled one replaces it,
// built-in entries included. Registering only a router, for instance, keeps the built-in cache
// file constructor. The change reaches calls of New that take their copy afterwards.
void RegisterCoreConstructors(CoreConstructors constructors) {
  std::lock_guard lock(CoreMutex());
  // Each subsystem installs its own slots; the others stay as they are.
  CoreConstructors& slot = CoreSlot();
  auto fill = [](auto& to, auto& from) {
    if (from) to = std::move(from);
  };
  fill(slot.dns_transport_manager, constructors.dns_transport_manager);
  fill(slot.dns_router, constructors.dns_router);
  fill(slot.network_manager, constructors.network_manager);
  fill(slot.connection_manager, constructors.connection_manager);
  fill(slot.router, constructors.router);
  fill(slot.certificate_store, constructors.certificate_store);
  fill(slot.cache_file, constructors.cache_file);
  fill(slot.ntp_service, constructors.ntp_service);
}

// Returns a copy, so New can run the constructors without holding the mutex, and a registration
// made meanwhile does not change the set it is working with.
CoreConstructors RegisteredCoreConstructors() {
  std::lock_guard lock(CoreMutex());
  return CoreSlot();
}

// Puts the given registries into the context for those kinds it does not already have, keeping
// ones the caller installed earlier. A null context starts from the background one. The option
// pointers stay null for the kinds that were kept, and are handed over together at the end.
ContextPtr ContextWithRegistries(ContextPtr ctx, std::shared_ptr<adapter::InboundRegistry> inbound,
                                 std::shared_ptr<adapter::OutboundRegistry> outbound,
                                 std::shared_ptr<adapter::EndpointRegistry> endpoint,
                                 std::shared_ptr<adapter::DNSTransportRegistry> dns_transport,
                                 std::shared_ptr<adapter::ServiceRegistry> service) {
  using adapter::LookupService;
  using adapter::RegisterService;
  ctx = adapter::ContextWithServiceMap(ctx ? ctx : Context::Background());
  std::shared_ptr<option::InboundOptionsRegistry> in_opts;
  std::shared_ptr<option::OutboundOptionsRegistry> out_opts;
  std::shared_ptr<option::EndpointOptionsRegistry> ep_opts;
  std::shared_ptr<option::DNSTransportOptionsRegistry> dns_opts;
  std::shared_ptr<option::ServiceOptionsRegistry> svc_opts;
  // Inbound, outbound and endpoint need both a decoding and a creation registry. If either is
  // absent both are set from the same object, since options decoded by one registry must fit the
  // types created by the other.
  if (!option::InboundOptionsRegistryFromContext(ctx) || !LookupService<adapter::InboundRegistry>(ctx)) {
    in_opts = inbound;
    RegisterService(ctx, inbound);
  }
  if (!option::OutboundOptionsRegistryFromContext(ctx) || !LookupService<adapter::OutboundRegistry>(ctx)) {
    out_opts = outbound;
    RegisterService(ctx, outbound);
  }
  if (!option::EndpointOptionsRegistryFromContext(ctx) || !LookupService<adapter::EndpointRegistry>(ctx)) {
    ep_opts = endpoint;
    RegisterService(ctx, endpoint);
  }
  // For DNS transports and services only the creation registry decides whether the given one is
  // used.
  if (!LookupService<adapter::DNSTransportRegistry>(ctx)) {
    dns_opts = dns_transport;
    RegisterService(ctx, dns_transport);
  }
  if (!LookupService<adapter::ServiceRegistry>(ctx)) {
    svc_opts = service;
    RegisterService(ctx, service);
  }
  return option::WithOptionsRegistries(ctx, in_opts, out_opts, ep_opts, dns_opts, svc_opts);
}

// Returns either a fully created instance, not yet started, or an error. Options are taken by
// value, so the reference to them below stays valid for the whole call. Each part is stored in the
// box before the next step that can fail, because Close can only reach what the box holds.
Result<std::unique_ptr<Corvane>> Corvane::New(Options options) {
  std::unique_ptr<Corvane> box(new Corvane());
  // Start reports the time since this point, so its figure includes creation. The steady clock
  // keeps it right if the wall clock is changed.
  box->created_at_ = std::chrono::steady_clock::now();
  ContextPtr ctx = adapter::ContextWithServiceMap(options.context ? options.context : Context::Background());
  box->ctx_ = ctx;
  const option::Options& o = options.options;

  // The five registries are required and looked up before anything is created. With several
  // absent, the error names the first in this order: endpoint, inbound, outbound, DNS transport,
  // service.
  auto endpoint_registry = adapter::LookupService<adapter::EndpointRegistry>(ctx);
  if (!endpoint_registry) return Error::New("missing endpoint registry in context");
  auto inbound_registry = adapter::LookupService<adapter::InboundRegistry>(ctx);
  if (!inbound_registry) return Error::New("missing inbound registry in context");
  auto outbound_registry = adapter::LookupService<adapter::OutboundRegistry>(ctx);
  if (!outbound_registry) return Error::New("missing outbound registry in context");
  auto dns_registry = adapter::LookupService<adapter::DNSTransportRegistry>(ctx);
  if (!dns_registry) return Error::New("missing DNS transport registry in context");
  auto service_registry = adapter::LookupService<adapter::ServiceRegistry>(ctx);
  if (!service_registry) return Error::New("missing service registry in context");

  // The pause state and the URL-test history are the engine's, shared by all
  // its parts through the root context; ones the caller put there are kept.
  if (!adapter::LookupService<pause::Manager>(ctx))
    adapter::RegisterService(ctx, std::make_shared<pause::Manager>());
  if (!adapter::LookupService<adapter::URLTestHistoryStorage>(ctx)) {
    adapter::RegisterService<adapter::URLTestHistoryStorage>(ctx,
                                                             std::make_shared<urltest::HistoryStorage>());
  }

  const option::ExperimentalOptions experimental = o.experimental.value_or(option::ExperimentalOptions{});
  // Applied before the logger exists, with a default record when the configuration has no debug
  // section. An error returns directly, and the box's destructor does the closing.
  if (Error err = experimental::ApplyDebugOptions(experimental.debug.value_or(option::DebugOptions{})))
    return err;

  // A platform log writer switches on the cache file and the Clash API even when the configuration
  // mentions neither. They then run on default options.
  bool need_cache_file =
      (experimental.cache_file && experimental.cache_file->enabled) || options.platform_log_writer;
  bool need_clash_api = experimental.clash_api.has_value() || options.platform_log_writer;
  // A V2Ray section with an empty listen address counts as switched off.
  bool need_v2ray_api = experimental.v2ray_api && !experimental.v2ray_api->listen.empty();

  log::Options log_options;
  log_options.context = ctx;
  if (o.log) {
    log_options.options.disabled = o.log->disabled;
    log_options.options.level = o.log->level;
    log_options.options.output = o.log->output;
    log_options.options.timestamp = o.log->timestamp;
    log_options.options.disable_color = o.log->disable_color;
  }
  // The log is made observable exactly when a Clash server will be created, which is given this
  // factory further down.
  log_options.observable = need_clash_api;
  log_options.base_time = std::chrono::system_clock::now();
  log_options.platform_writer = options.platform_log_writer;
  auto factory = log::New(log_options);
  if (!factory.ok()) return Wrap(factory.error(), "create log factory");
  box->log_factory_ = *factory;
  box->logger_ = box->log_factory_->Logger();

  // From here on a failure closes what was made.
  auto fail = [&box](Error err) -> Result<std::unique_ptr<Corvane>> {
    // Close runs here and once more from the destructor, where it returns at once. Its own result
    // is dropped so that the caller sees the error that stopped creation.
    box->Close();
    return err;
  };
  CoreConstructors core = RegisteredCoreConstructors();
  auto& lf = box->log_factory_;

  const option::CertificateOptions certificate = o.certificate.value_or(option::CertificateOptions{});
  // A store is made only when the configuration departs from the system default. Store "system"
  // with no certificates skips this block, while "system" with one certificate path enters it.
  if ((!certificate.store.empty() && certificate.store != "system") || !certificate.certificate.empty() ||
      !certificate.certificate_path.empty() || !certificate.certificate_directory_path.empty()) {
    if (!core.certificate_store) return fail(Missing("certificate store"));
    auto store = core.certificate_store(ctx, lf->NewLogger("certificate"), certificate);
    if (!store.ok()) return fail(store.error());
    adapter::RegisterService<adapter::CertificateStore>(ctx, *store);
    // The list fills in creation order: certificate store, cache file, Clash server, V2Ray server,
    // NTP. Close walks it in the same order.
    box->internal_services_.push_back(*store);
  }

  const option::RouteOptions route = o.route.value_or(option::RouteOptions{});
  const option::DNSOptions dns = o.dns.value_or(option::DNSOptions{});

  // The endpoint manager comes first because the inbound and outbound managers are both built with
  // it.
  box->endpoint_ = std::make_shared<adapter::EndpointManager>(lf->NewLogger("endpoint"), endpoint_registry);
  box->inbound_ =
      std::make_shared<adapter::InboundManager>(lf->NewLogger("inbound"), inbound_registry, box->endpoint_);
  box->outbound_ = std::make_shared<adapter::OutboundManager>(lf->NewLogger("outbound"), outbound_registry,
                                                              box->endpoint_, route.final);
  // Slots are tested before they are called, so a build without the part gives a readable error.
  if (!core.dns_transport_manager) return fail(Missing("DNS server manager"));
  auto dns_transport = core.dns_transport_manager(ctx, lf->NewLogger("dns/transport"), dns_registry,
                                                  box->outbound_, dns.raw.final);
  if (!dns_transport.ok()) return fail(dns_transport.error());
  box->dns_transport_ = *dns_transport;
  box->service_ = std::make_shared<adapter::ServiceManager>(lf->NewLogger("service"), service_registry);
  // Registered right away, because the DNS router and the parts after it are created with this
  // context and may look the managers up.
  adapter::RegisterService(ctx, box->endpoint_);
  adapter::RegisterService(ctx, box->inbound_);
  adapter::RegisterService(ctx, box->outbound_);
  adapter::RegisterService(ctx, box->dns_transport_);
  adapter::RegisterService(ctx, box->service_);
  // The dialers resolve through the same manager and router.
  if (auto d = std::dynamic_pointer_cast<dialer::DialerDNSTransportManager>(box->dns_transport_))
    adapter::RegisterService(ctx, d);

  if (!core.dns_router) return fail(Missing("DNS router"));
  auto dns_router = core.dns_router(ctx, lf, dns);
  if (!dns_router.ok()) return fail(dns_router.error());
  box->dns_router_ = *dns_router;
  adapter::RegisterService(ctx, box->dns_router_);
  if (auto d = std::dynamic_pointer_cast<dialer::DialerDNSRouter>(box->dns_router_))
    adapter::RegisterService(ctx, d);

  // Both ways of failing carry the same prefix, so an empty slot reads "initialize network
  // manager" followed by the Missing text.
  if (!core.network_manager) return fail(Wrap(Missing("network manager"), "initialize network manager"));
  auto network = core.network_manager(ctx, lf->NewLogger("network"), route, dns);
  if (!network.ok()) return fail(Wrap(network.error(), "initialize network manager"));
  box->network_ = *network;
  adapter::RegisterService(ctx, box->network_);

  if (!core.connection_manager) return fail(Missing("connection manager"));
  auto connection = core.connection_manager(lf->NewLogger("connection"));
  if (!connection.ok()) return fail(connection.error());
  box->connection_ = *connection;
  adapter::RegisterService(ctx, box->connection_);
  // The dialers hand it every connection they open.
  if (auto tracker = std::dynamic_pointer_cast<dialer::DialerConnectionTracker>(box->connection_))
    adapter::RegisterService(ctx, tracker);

  if (!core.router) return fail(Missing("router"));
  auto router = core.router(ctx, lf, route, dns);
  if (!router.ok()) return fail(router.error());
  box->router_ = *router;
  adapter::RegisterService(ctx, box->router_);
  // Rules and rule sets go in before any DNS server, endpoint, inbound or outbound is created. A
  // bad route rule is therefore reported ahead of a bad outbound.
  if (Error err = box->router_->Initialize(route.rules, route.rule_set))
    return fail(Wrap(err, "initialize router"));

  const bool ntp_enabled = o.ntp && o.ntp->enabled;
  // Registered before the components so that TLS configurations made below
  // follow the NTP clock once it exists.
  std::shared_ptr<tls::TimeServiceWrapper> time_service;
  if (ntp_enabled) {
    // The wrapper starts without a source. The NTP service is made near the end and then connected
    // to this same object, so holders of the wrapper need no update.
    time_service = std::make_shared<tls::TimeServiceWrapper>();
    adapter::RegisterService<tls::TimeService>(ctx, time_service);
  }

  // The second server, of type hosts and without a tag, becomes tag "1" with logger
  // "dns/hosts[1]". A failure reads "initialize DNS server[1]", using the list position even when
  // the server has a tag. The lists below follow the same pattern.
  for (size_t i = 0; i < dns.raw.servers.size(); ++i) {
    const auto& server = dns.raw.servers[i];
    std::string tag = TagOrIndex(server.tag, i);
    auto logger = lf->NewLogger("dns/" + server.type + "[" + tag + "]");
    if (Error err = box->dns_transport_->Create(ctx, logger, tag, server.type, server.options)) {
      return fail(Wrapf(err, "initialize DNS server[{}]", i));
    }
  }
  // DNS rules are initialised after the configured servers have been created.
  if (Error err = box->dns_router_->Initialize(dns.raw.rules))
    return fail(Wrap(err, "initialize dns router"));

  // Gives an endpoint or outbound a context of its own, in which the inbound record names its tag
  // as the outbound. Code that receives this context can tell which one it works for. Inbounds and
  // services get the plain context.
  auto with_outbound = [&ctx](const std::string& tag) {
    auto record = std::make_shared<adapter::InboundContext>();
    record->outbound = tag;
    return adapter::WithContext(ctx, record);
  };
  for (size_t i = 0; i < o.endpoints.size(); ++i) {
    const auto& e = o.endpoints[i];
    std::string tag = TagOrIndex(e.tag, i);
    auto logger = lf->NewLogger("endpoint/" + e.type + "[" + tag + "]");
    if (Error err =
            box->endpoint_->Create(with_outbound(tag), box->router_, logger, tag, e.type, e.options)) {
      return fail(Wrapf(err, "initialize endpoint[{}]", i));
    }
  }
  for (size_t i = 0; i < o.inbounds.size(); ++i) {
    const auto& e = o.inbounds[i];
    std::string tag = TagOrIndex(e.tag, i);
    auto logger = lf->NewLogger("inbound/" + e.type + "[" + tag + "]");
    if (Error err = box->inbound_->Create(ctx, box->router_, logger, tag, e.type, e.options)) {
      return fail(Wrapf(err, "initialize inbound[{}]", i));
    }
  }
  for (size_t i = 0; i < o.outbounds.size(); ++i) {
    const auto& e = o.outbounds[i];
    std::string tag = TagOrIndex(e.tag, i);
    auto logger = lf->NewLogger("outbound/" + e.type + "[" + tag + "]");
    if (Error err =
            box->outbound_->Create(with_outbound(tag), box->router_, logger, tag, e.type, e.options)) {
      return fail(Wrapf(err, "initialize outbound[{}]", i));
    }
  }
  for (size_t i = 0; i < o.services.size(); ++i) {
    const auto& e = o.services[i];
    std::string tag = TagOrIndex(e.tag, i);
    auto logger = lf->NewLogger("service/" + e.type + "[" + tag + "]");
    if (Error err = box->service_->Create(ctx, logger, tag, e.type, e.options)) {
      return fail(Wrapf(err, "initialize service[{}]", i));
    }
  }

  {
    // The two functions below are handed to managers that the context and router can reach, so
    // they keep weak pointers. Once the target is gone, lock gives null and that null is passed
    // on.
    std::weak_ptr<adapter::Router> weak_router = box->router_;
    auto direct_logger = lf->NewLogger("outbound/direct");
    // The root context holds the managers; the fallbacks hold it weakly.
    std::weak_ptr<const corvane::Context> weak_ctx = ctx;
    // Hands over a way to make the outbound instead of a finished one. Type and tag are both
    // "direct" and the options are null. The configured outbounds have been created by now.
    box->outbound_->Initialize(
        [weak_ctx, outbound_registry, weak_router, direct_logger]() -> Result<adapter::OutboundPtr> {
          return outbound_registry->CreateOutbound(weak_ctx.lock(), weak_router.lock(), direct_logger,
                                                   "direct", "direct", nullptr);
        });
    auto local_logger = lf->NewLogger("dns/local");
    // The same arrangement for DNS, with type and tag "local".
    box->dns_transport_->Initialize(
        [weak_ctx, dns_registry, local_logger]() -> Result<adapter::DNSTransportPtr> {
          return dns_registry->CreateDNSTransport(weak_ctx.lock(), local_logger, "local", "local", nullptr);
        });
  }

  if (need_cache_file) {
    if (!core.cache_file) return fail(Missing("cache file"));
    auto cache = core.cache_file(ctx, experimental.cache_file.value_or(option::CacheFileOptions{}));
    if (!cache.ok()) return fail(cache.error());
    // Registered before the Clash server is created, which receives this context and can find the
    // cache file in it.
    adapter::RegisterService<adapter::CacheFile>(ctx, *cache);
    box->internal_services_.push_back(*cache);
  }
  if (need_clash_api) {
    option::ClashAPIOptions clash = experimental.clash_api.value_or(option::ClashAPIOptions{});
    // The mode list is worked out from the whole configuration and replaces whatever the section
    // held, on a local copy of the options.
    clash.mode_list = experimental::CalculateClashModeList(o);
    auto server = experimental::NewClashServer(ctx, box->log_factory_, clash);
    if (!server.ok()) return fail(Wrap(server.error(), "create clash-server"));
    box->router_->AppendTracker(*server);
    adapter::RegisterService<adapter::ClashServer>(ctx, *server);
    box->internal_services_.push_back(*server);
  }
  if (need_v2ray_api) {
    auto server = experimental::NewV2RayServer(lf->NewLogger("v2ray-api"), *experimental.v2ray_api);
    if (!server.ok()) return fail(Wrap(server.error(), "create v2ray-server"));
    // Without a stats service the server is neither tracked, registered nor kept, and is released
    // at the end of this block.
    if (auto stats = (*server)->StatsService()) {
      box->router_->AppendTracker(stats);
      box->internal_services_.push_back(*server);
      adapter::RegisterService<adapter::V2RayServer>(ctx, *server);
    }
  }
  if (ntp_enabled) {
    // Checked this late so that a profile with another bad section reports
    // the failure that comes first in creation order.
    if (!core.ntp_service) return fail(Wrap(Missing("NTP service"), "create NTP service"));
    auto ntp = core.ntp_service(ctx, lf->NewLogger("ntp"), *o.ntp);
    if (!ntp.ok()) return fail(Wrap(ntp.error(), "create NTP service"));
    // Connects the wrapper registered earlier. If the NTP service does not offer the time
    // interface, the wrapper keeps running without a source.
    if (auto source = std::dynamic_pointer_cast<tls::TimeService>(*ntp)) time_service->SetUpstream(source);
    box->internal_services_.push_back(*ntp);
  }
  return box;
}

// Covers an instance that was not closed explicitly. After an explicit Close the call returns at
// once, and an error from closing is dropped here.
Corvane::~Corvane() { Close(); }

// Starts the logger, initialises all parts, then runs the Start stage for the outgoing side only.
// Inbounds, endpoints and services are left to StartAll, so they come up once outbounds, DNS and
// routing have started.
Error Corvane::PreStart() {
  {
    taskmonitor::Monitor monitor(logger_, constant::StartTimeout);
    monitor.Start("start logger");
    Error err = log_factory_->Start();
    // Ends the monitored task before the error is looked at, so it is closed on both paths.
    monitor.Finish();
    if (err) return Wrap(err, "start logger");
  }
  using adapter::StartStateInitialize;
  using adapter::StartStateStart;
  if (Error e = adapter::StartNamed(logger_, StartStateInitialize, internal_services_)) return e;
  if (Error e = adapter::Start(logger_, StartStateInitialize,
                               {network_, dns_transport_, dns_router_, connection_, router_, outbound_,
                                inbound_, endpoint_, service_})) {
    return e;
  }
  // The order differs from the one above: outbounds go first in this stage, while the network
  // manager goes first in Initialize.
  return adapter::Start(logger_, StartStateStart,
                        {outbound_, dns_transport_, dns_router_, network_, connection_, router_});
}

// Runs the stages in order and stops at the first error without undoing anything, which is left to
// Start. The internal services go ahead of the managers in Initialize, sit between the outgoing
// and incoming sides in Start, and come last in PostStart and Started.
Error Corvane::StartAll() {
  if (Error e = PreStart()) return e;
  using namespace adapter;
  if (Error e = StartNamed(logger_, StartStateStart, internal_services_)) return e;
  if (Error e = adapter::Start(logger_, StartStateStart, {inbound_, endpoint_, service_})) return e;
  if (Error e = adapter::Start(logger_, StartStatePostStart,
                               {outbound_, network_, dns_transport_, dns_router_, connection_, router_,
                                inbound_, endpoint_, service_})) {
    return e;
  }
  if (Error e = StartNamed(logger_, StartStatePostStart, internal_services_)) return e;
  if (Error e = adapter::Start(logger_, StartStateStarted,
                               {network_, dns_transport_, dns_router_, connection_, router_, outbound_,
                                inbound_, endpoint_, service_})) {
    return e;
  }
  return StartNamed(logger_, StartStateStarted, internal_services_);
}

// On failure the instance closes itself and returns the start error. It cannot be used again after
// that, and a later Close reports that it is already closed.
Error Corvane::Start() {
  Error err = StartAll();
  if (!err) {
    logger_->Info("Corvane started (", adapter::FormatSeconds(std::chrono::steady_clock::now() - created_at_),
                  "s)");
    return err;
  }
  // Used only when Close throws after a failed start. It prints the start error, up to 64 stack
  // frames and the fault, so that neither problem is lost.
  auto report = [&err](const char* fault) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    void* frames[64];
    int n = backtrace(frames, 64);
    // backtrace_symbols_fd writes straight to the descriptor, past the stdio buffer. Flushing
    // first keeps the error text above the frames.
    std::fflush(stderr);
    backtrace_symbols_fd(frames, n, STDERR_FILENO);
    std::fprintf(stderr, "panic on early start: %s\n", fault);
  };
  try {
    // An error returned by Close is dropped, and a thrown one is reported and goes no further, so
    // the caller gets the reason the start failed.
    Close();
  } catch (const std::exception& e) {
    report(e.what());
  } catch (...) {
    report("unknown fault");
  }
  return err;
}

Error Corvane::Close() {
  // The exchange lets exactly one caller through. A second caller returns immediately, possibly
  // while the first is still closing, so this result does not mean that shutdown has finished.
  if (done_.exchange(true)) return ErrAlreadyClosed();
  std::vector<Error> errors;
  // Closes one part and records its error without stopping, so one failure does not keep the
  // others open. The elapsed time is finished before the error is checked, for failures too.
  auto close_step = [&](const std::string& name, adapter::Closable* c) {
    if (!c) return;  // not made: a failed New closes what it had
    auto done = adapter::LogElapsed(logger_, "close ", name);
    Error err = c->Close();
    done();
    if (err) errors.push_back(Wrap(err, "close " + name));
  };
  // Parts that take in work are closed before those that carry it: services, endpoints and
  // inbounds first, then outbounds, routing and DNS, with the network manager after them.
  close_step("service", service_.get());
  close_step("endpoint", endpoint_.get());
  close_step("inbound", inbound_.get());
  close_step("outbound", outbound_.get());
  close_step("router", router_.get());
  close_step("connection", connection_.get());
  close_step("dns-router", dns_router_.get());
  close_step("dns-transport", dns_transport_.get());
  close_step("network", network_.get());
  for (const auto& s : internal_services_) close_step(s->Name(), s.get());
  // The log factory is closed after all other parts, since the steps above log through it. It is
  // null when New failed before creating it.
  if (log_factory_) {
    auto done = adapter::LogElapsed(logger_, "close logger");
    Error err = log_factory_->Close();
    done();
    if (err) errors.push_back(Wrap(err, "close logger"));
  }
  // The context outlives the instance: drop what New put there, which also
  // breaks the cycle context -> managers -> loggers -> log factory -> context.
  if (auto map = adapter::ServiceMapFromContext(ctx_)) {
    map->Unregister(endpoint_);
    map->Unregister(inbound_);
    map->Unregister(outbound_);
    map->Unregister(dns_transport_);
    map->Unregister(service_);
    map->Unregister(dns_router_);
    // New registered the dialer view as an entry of its own, so removing the manager's entry is
    // not enough. The cast repeats the one made there.
    if (auto d = std::dynamic_pointer_cast<dialer::DialerDNSTransportManager>(dns_transport_))
      map->Unregister(d);
    if (auto d = std::dynamic_pointer_cast<dialer::DialerDNSRouter>(dns_router_)) map->Unregister(d);
    map->Unregister(network_);
    map->Unregister(connection_);
    if (auto d = std::dynamic_pointer_cast<dialer::DialerConnectionTracker>(connection_)) map->Unregister(d);
    // The network manager's view for the dialers, put there while it was made.
    if (network_) {
      // New did not keep this view, so it is fetched from the map by type. Without a network
      // manager the entry, if there is one, is left alone.
      if (auto d = map->Get<dialer::DialerNetworkManager>()) map->Unregister(d);
    }
    map->Unregister(router_);
    // The list knows its members only by their common interface, so each is tried against the four
    // types New registers. A cast that does not fit gives null and is skipped.
    for (const auto& s : internal_services_) {
      if (auto c = std::dynamic_pointer_cast<adapter::CertificateStore>(s)) map->Unregister(c);
      if (auto c = std::dynamic_pointer_cast<adapter::CacheFile>(s)) map->Unregister(c);
      if (auto c = std::dynamic_pointer_cast<adapter::ClashServer>(s)) map->Unregister(c);
      if (auto c = std::dynamic_pointer_cast<adapter::V2RayServer>(s)) map->Unregister(c);
    }
  }
  // Joins the errors in closing order, each prefixed with the part it came from, such as "close
  // router".
  return Join(errors);
}

}  // namespace corvane
