/*
 * Turns the options of a "tun" inbound into a virtual network adapter with a packet stack on it,
 * and passes the stack's flows to the router. New checks the options, fills in defaults and looks
 * up rule sets; the start stage opens the adapter and creates the stack; the post-start stage
 * starts both. From then on the stack calls back: PrepareConnection asks the router for an early
 * verdict, and the two connection methods hand flows over. Close shuts whichever parts exist.
 */
#include "engine/protocol/tun/inbound.h"

#include "engine/adapter/service_map.h"
#include "engine/common/listener/listener.h"
#include "engine/common/srs/ip_set.h"
#include "engine/log/id.h"
#include "engine/route/rule/action.h"

namespace corvane::tun {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kDefaultMTU = 65535;
constexpr auto kDefaultUDPTimeout = 300s;
constexpr int32_t kDefaultTableIndex = 2022;
constexpr int32_t kDefaultRuleIndex = 9000;
constexpr int32_t kDefaultFallbackRuleIndex = 0x8000;
constexpr uint32_t kDefaultInputMark = 0x2023;
constexpr uint32_t kDefaultOutputMark = 0x2024;
constexpr uint32_t kDefaultResetMark = 0x2025;
constexpr uint16_t kDefaultNFQueue = 100;

template <typename T>
T Or(T value, T fallback) {
  // A field left out and a field set to zero look the same here, so zero cannot be asked for: an
  // mtu of 0 becomes 65535.
  return value == T{} ? fallback : value;
}

// Appends to both lists and clears neither. A prefix that is not valid belongs to neither family
// and is dropped without an error.
void SplitPrefixes(const std::vector<Prefix>& all, std::vector<Prefix>& v4, std::vector<Prefix>& v6) {
  for (const auto& p : all) {
    if (p.addr.Is4()) {
      v4.push_back(p);
    } else if (p.IsValid()) {
      v6.push_back(p);
    }
  }
}

// How flows are named in the pre-match's log lines: the address alone.
std::string HostOf(const Socksaddr& a) { return a.IsIP() ? a.addr.String() : a.fqdn; }

// The prefixes land behind those already in the lists, so the profile's own routes are kept. Text
// that does not parse as a prefix is skipped.
void AppendSetPrefixes(const std::vector<std::shared_ptr<const srs::IPSet>>& sets, std::vector<Prefix>& v4,
                       std::vector<Prefix>& v6) {
  for (const auto& set : sets) {
    std::vector<Prefix> prefixes;
    for (const auto& text : set->PrefixStrings()) {
      if (auto p = Prefix::Parse(text)) prefixes.push_back(*p);
    }
    SplitPrefixes(prefixes, v4, v6);
  }
}

}  // namespace

// Appends to the list it is given, so single ids already in it survive. "1000:2000" becomes
// Range{1000, 2000}, while "1000", ":2000" and "1000:" are refused, as a range may not be open at
// either end.
Result<std::vector<Range>> parseRange(std::vector<Range> ranges, const std::vector<std::string>& texts) {
  for (const auto& text : texts) {
    auto colon = text.find(':');
    if (colon == std::string::npos) return Error::New("missing ':' in range: " + text);
    if (colon == 0) return Error::New("missing range start: " + text);
    if (colon == text.size() - 1) return Error::New("missing range end: " + text);
    auto start = option::ParseUint32Prefixed(text.substr(0, colon), "");
    if (!start) return Wrap(start.error(), "parse range start");
    auto end = option::ParseUint32Prefixed(text.substr(colon + 1), "");
    if (!end) return Wrap(end.error(), "parse range end");
    ranges.push_back(Range{*start, *end});
  }
  return ranges;
}

Result<std::shared_ptr<Inbound>> Inbound::New(ContextPtr ctx, adapter::RouterPtr router,
                                              std::shared_ptr<log::ContextLogger> logger, std::string tag,
                                              option::TunInboundOptions options) {
  // These fields are refused, not ignored: otherwise an old profile would start an adapter without
  // the addresses and routes it asks for.
  if (!options.inet4_address.empty() || !options.inet6_address.empty() || !options.inet4_route_address.empty() ||
      !options.inet6_route_address.empty() || !options.inet4_route_exclude_address.empty() ||
      !options.inet6_route_exclude_address.empty()) {
    return Error::New("legacy tun address fields are deprecated in Corvane 1.10.0 and removed in Corvane 1.12.0");
  }
  if (options.gso) return Error::New("GSO option in tun is deprecated in Corvane 1.11.0 and removed in Corvane 1.12.0");
  if (options.legacy.IsSet()) return option::LegacyInboundFieldsError();

  std::shared_ptr<Inbound> in(new Inbound());
  Options& t = in->tun_options_;
  SplitPrefixes(options.address, t.inet4_address, t.inet6_address);
  SplitPrefixes(options.route_address, t.inet4_route_address, t.inet6_route_address);
  SplitPrefixes(options.route_exclude_address, t.inet4_route_exclude_address, t.inet6_route_exclude_address);

  // No platform interface exists in this program, so nothing runs under a
  // network extension.
  t.mtu = Or(options.mtu, kDefaultMTU);

  // A single id becomes a range of one, 1000 giving Range{1000, 1000}, so the device has one kind
  // of entry to match.
  for (uint32_t id : options.include_uid) t.include_uid.push_back(Range{id, id});
  if (!options.include_uid_range.empty()) {
    // The list is moved into the call and must be moved back afterwards; on an error it is lost
    // along with the unfinished inbound.
    auto r = parseRange(std::move(t.include_uid), options.include_uid_range);
    if (!r) return Wrap(r.error(), "parse include_uid_range");
    t.include_uid = std::move(*r);
  }
  for (uint32_t id : options.exclude_uid) t.exclude_uid.push_back(Range{id, id});
  if (!options.exclude_uid_range.empty()) {
    auto r = parseRange(std::move(t.exclude_uid), options.exclude_uid_range);
    if (!r) return Wrap(r.error(), "parse exclude_uid_range");
    t.exclude_uid = std::move(*r);
  }

  t.iproute2_table_index = Or(options.iproute2_table_index, kDefaultTableIndex);
  t.iproute2_rule_index = Or(options.iproute2_rule_index, kDefaultRuleIndex);
  t.iproute2_fallback_rule_index =
      Or(options.auto_redirect_iproute2_fallback_rule_index, kDefaultFallbackRuleIndex);
  t.auto_redirect_input_mark = Or(options.auto_redirect_input_mark.value, kDefaultInputMark);
  t.auto_redirect_output_mark = Or(options.auto_redirect_output_mark.value, kDefaultOutputMark);
  t.auto_redirect_reset_mark = Or(options.auto_redirect_reset_mark.value, kDefaultResetMark);
  t.auto_redirect_nfqueue = Or(options.auto_redirect_nfqueue, kDefaultNFQueue);
  // This may be null. The strict-route branch below then refuses the profile, and PostStart leaves
  // the registration out.
  in->network_manager_ = adapter::LookupService<adapter::NetworkManager>(ctx);
  for (const auto& a : options.loopback_address) {
    if (a.Is4()) {
      t.inet4_loopback_address.push_back(a);
    } else if (a.IsValid()) {
      t.inet6_loopback_address.push_back(a);
    }
  }

  // DNS hijacking stays on unless the context carries this key with the value true; a null context
  // counts as not set.
  const bool* preserve = ctx ? ctx->Value(windowsPreserveSystemDNSKey) : nullptr;
  t.disable_dns_hijack = preserve != nullptr && *preserve;

  t.name = options.interface_name;
  t.auto_route = options.auto_route;
  t.strict_route = options.strict_route;
  t.exclude_mptcp = options.exclude_mptcp;
  t.include_interface = options.include_interface;
  t.exclude_interface = options.exclude_interface;
  t.include_android_user = options.include_android_user;
  t.include_package = options.include_package;
  t.exclude_package = options.exclude_package;
  t.logger = logger;
  in->udp_timeout_ = options.udp_timeout.value.count() != 0
                         ? std::chrono::duration_cast<std::chrono::nanoseconds>(options.udp_timeout.value)
                         : std::chrono::nanoseconds(kDefaultUDPTimeout);
  in->stack_ = options.stack;
  if (options.platform) in->platform_options_ = options.platform->http_proxy;

  // Only the sets are looked up here, and their addresses are read in StartStart. Without a router
  // no name can be found, so any name is an error.
  for (const auto& name : options.route_address_set) {
    auto set = router ? router->RuleSetByTag(name) : std::nullopt;
    if (!set) return Error::New("parse route_address_set: rule-set not found: " + name);
    in->route_rule_set_.push_back(*set);
  }
  for (const auto& name : options.route_exclude_address_set) {
    auto set = router ? router->RuleSetByTag(name) : std::nullopt;
    if (!set) return Error::New("parse route_exclude_address_set: rule-set not found: " + name);
    in->route_exclude_rule_set_.push_back(*set);
  }

  // Strict routing lets the routed ranges leave by the adapter alone; the
  // engine's own sockets carry the output mark, by which the firewall lets
  // them out by the underlay. A mark already set to the same value is that of
  // another strict adapter.
  if (options.auto_route && options.strict_route && !options.auto_redirect) {
    if (!in->network_manager_) return Error::New("strict route: no network manager to mark the engine's sockets");
    if (in->network_manager_->AutoRedirectOutputMark() != t.auto_redirect_output_mark) {
      Error err = in->network_manager_->RegisterAutoRedirectOutputMark(t.auto_redirect_output_mark);
      if (err) return Wrap(err, "strict route");
    }
  }

  // With auto_redirect set, New fails either way; the missing auto_route is merely reported first.
  if (options.auto_redirect) {
    if (!options.auto_route) return Error::New("`auto_route` is required by `auto_redirect`");
    // Redirection through the firewall belongs to the Windows build's
    // platform layer, which refuses it.
    return Wrap(Error::New("invalid argument"), "initialize auto-redirect");
  }

  // The moves come last because the context, router and logger are all used above.
  in->tag_ = std::move(tag);
  in->ctx_ = std::move(ctx);
  in->router_ = std::move(router);
  in->logger_ = std::move(logger);
  return in;
}

// Covers an inbound dropped by an error in New or in a start stage; Close passes over the parts
// that were not made.
Inbound::~Inbound() { Close(); }

// Stages other than these two succeed without doing anything.
Error Inbound::Start(adapter::StartStage stage) {
  switch (stage) {
    case adapter::StartStateStart:
      return StartStart();
    case adapter::StartStatePostStart:
      return PostStart();
    default:
      return {};
  }
}

// Leaves the adapter open and the stack created but not started. An error partway leaves the parts
// made so far in their members, for Close to shut.
Error Inbound::StartStart() {
  if (tun_options_.name.empty()) tun_options_.name = CalculateInterfaceName();
  for (const auto& set : route_rule_set_) {
    // A set without address rules is only warned about: it adds no routes, and the start goes on.
    auto ip_sets = set->ExtractIPSet();
    if (ip_sets.empty()) {
      logger_->Warn("route_address_set: no destination IP CIDR rules found in rule-set: ", set->Name());
    }
    set->IncRef();
    route_address_set_.insert(route_address_set_.end(), ip_sets.begin(), ip_sets.end());
  }
  for (const auto& set : route_exclude_rule_set_) {
    auto ip_sets = set->ExtractIPSet();
    if (ip_sets.empty()) {
      logger_->Warn("route_address_set: no destination IP CIDR rules found in rule-set: ", set->Name());
    }
    set->IncRef();
    route_exclude_address_set_.insert(route_exclude_address_set_.end(), ip_sets.begin(), ip_sets.end());
  }
  // The rule sets' prefixes go into this copy alone; tun_options_, which the stack receives below,
  // keeps the lists from the profile.
  Options device = tun_options_;
  // Offload depends on the exact name "gvisor"; an empty name or that of another stack leaves it
  // off.
  device.offload = stack_ == "gvisor";
  AppendSetPrefixes(route_address_set_, device.inet4_route_address, device.inet6_route_address);
  AppendSetPrefixes(route_exclude_address_set_, device.inet4_route_exclude_address,
                    device.inet6_route_exclude_address);

  auto executor = listener::ExecutorFromContext(ctx_);
  if (!executor) return Wrap(executor.error(), "configure tun interface");
  // A short limit costs only flows past it: the adapter works without.
  if (auto limit = RaiseDescriptorLimit(); !limit) {
    logger_->Warn(limit.error());
  } else {
    logger_->Debug("descriptor limit: ", *limit);
  }
  taskmonitor::Monitor monitor(logger_, kWatchdogTimeout);
  monitor.Start("open interface");
  // A game's datagrams and their answers are many small exchanges: the
  // device, the stack and its flows' relays go on a lane when the program
  // runs lanes, so a datagram's way through wakes no second thread.
  auto lane = listener::NextLane(ctx_, *executor);
  auto tun = tun::New(device, lane);
  // Finish stands before the error check, so the watchdog ends on failure too and does not go on
  // reporting a slow open.
  monitor.Finish();
  if (!tun) return Wrap(tun.error(), "configure tun interface");
  // The name the device reports replaces the one asked for, as the stack, the log lines and the
  // interface registration must all name the real adapter.
  tun_options_.name = (*tun)->Name();
  logger_->Trace("creating stack");
  // Stored before the stack is created, so that Close can still shut the adapter if NewStack
  // fails.
  tun_if_ = *tun;

  StackOptions so;
  so.ctx = ctx_;
  so.tun = tun_if_;
  so.tun_options = tun_options_;
  so.udp_timeout = udp_timeout_;
  // The inbound owns the stack, so a strong pointer back would be a cycle and the destructor would
  // not run. weak_from_this needs a shared owner, which New provides.
  so.handler = weak_from_this();
  so.logger = logger_;
  so.forwarder_bind_interface = false;
  so.include_all_networks = false;
  // The stack gets the same lane as the device above, and the general executor separately as its
  // pool.
  so.executor = lane;
  so.pool = *executor;
  auto stack = NewStack(stack_, std::move(so));
  if (!stack) return stack.error();
  tun_stack_ = *stack;
  logger_->Info("started at ", tun_options_.name);
  return {};
}

Error Inbound::PostStart() {
  taskmonitor::Monitor monitor(logger_, kWatchdogTimeout);
  // The stack starts before the interface, so it is already running when the interface begins to
  // deliver packets.
  if (tun_stack_) {
    monitor.Start("starting tun stack");
    Error err = tun_stack_->Start();
    monitor.Finish();
    if (err) return Wrap(err, "starting tun stack");
  }
  if (tun_if_) {
    monitor.Start("starting tun interface");
    Error err = tun_if_->Start();
    monitor.Finish();
    if (err) return Wrap(err, "starting TUN interface");
    // With its routes the adapter carries the system's traffic: the engine's
    // own dials must never be sent into it.
    if (tun_options_.auto_route && network_manager_) {
      network_manager_->RegisterMyInterface(tun_options_.name);
      // Remembered so that Close withdraws the registration only if it was made, and only once.
      registered_interface_ = true;
    }
  }
  // StartStart copied these prefixes into the device's options, so the extracted sets have served
  // their purpose; the rule sets themselves are still held.
  route_address_set_.clear();
  route_exclude_address_set_.clear();
  return {};
}

// The stack closes before the device beneath it. A failing step does not stop the later ones, and
// their errors are joined. The pointers stay set, so a second call, such as the destructor's after
// an explicit Close, closes both again, and they must bear that.
Error Inbound::Close() {
  std::lock_guard lock(close_mu_);
  std::vector<Error> errs;
  if (tun_stack_) {
    if (Error err = tun_stack_->Close()) errs.push_back(err);
  }
  if (tun_if_) {
    if (Error err = tun_if_->Close()) errs.push_back(err);
  }
  if (registered_interface_) {
    registered_interface_ = false;
    network_manager_->UnregisterMyInterface(tun_options_.name);
  }
  return Join(errs);
}

// Asks the router for a verdict before a flow is taken in. The caller gets a destination to link
// directly, a null destination when the flow is bypassed, or the error.
asio::awaitable<Result<adapter::DirectRouteDestinationPtr>> Inbound::PrepareConnection(
    std::string network, Socksaddr source, Socksaddr destination, adapter::DirectRouteContextPtr route_context,
    std::chrono::nanoseconds timeout) {
  adapter::InboundContext metadata = FlowMetadata(source, destination);
  // A valid address that is not IPv4 gives 6; an invalid one, as when the destination is only a
  // name, counts as 4.
  metadata.ip_version = destination.addr.Is4() || !destination.addr.IsValid() ? 4 : 6;
  metadata.network = network;
  auto r = co_await router_->PreMatch(std::move(metadata), std::move(route_context), timeout, false);
  if (r) co_return *r;
  const Error& err = r.error();
  // A bypass arrives as an error but is no failure, so it is turned into a success that holds a
  // null destination.
  if (err.As<rule::BypassedError>()) co_return adapter::DirectRouteDestinationPtr();
  // A rejection is the ordinary result of a rule, so it is logged at trace level and the error
  // goes back for the stack to act on.
  if (err.As<rule::RejectedError>()) {
    logger_->Trace("reject ", network, " connection from ", HostOf(source), " to ", HostOf(destination));
    co_return err;
  }
  // Errors of other kinds go back to the caller for each network, but only those of icmp are
  // logged here.
  if (network == "icmp") {
    logger_->Warn(Wrap(err, "link " + network + " connection from " + HostOf(source) + " to " +
                                HostOf(destination)));
  }
  co_return err;
}

// Fills in what every flow shares; PrepareConnection adds the IP version and network itself.
adapter::InboundContext Inbound::FlowMetadata(const Socksaddr& source, const Socksaddr& destination) const {
  adapter::InboundContext metadata;
  metadata.inbound = tag_;
  metadata.inbound_type = "tun";
  metadata.source = source;
  metadata.destination = destination;
  return metadata;
}

void Inbound::NewConnectionEx(ContextPtr ctx, adapter::StreamPtr conn, Socksaddr source, Socksaddr destination,
                              adapter::OnClose on_close) {
  // The new id must be in the context before the first log line, so that both lines and whatever
  // the router logs with this context belong to one flow.
  ctx = log::ContextWithNewID(ctx);
  logger_->InfoContext(ctx, "inbound connection from ", source);
  logger_->InfoContext(ctx, "inbound connection to ", destination);
  // The stream and its close callback are moved away, so from here on the router answers for both
  // and nothing may touch them afterwards.
  router_->RouteConnectionEx(ctx, std::move(conn), FlowMetadata(source, destination), std::move(on_close));
}

void Inbound::NewPacketConnectionEx(ContextPtr ctx, adapter::PacketConnPtr conn, Socksaddr source,
                                    Socksaddr destination, adapter::OnClose on_close) {
  ctx = log::ContextWithNewID(ctx);
  logger_->InfoContext(ctx, "inbound packet connection from ", source);
  logger_->InfoContext(ctx, "inbound packet connection to ", destination);
  // Packet flows take the same path as streams and differ only in the router method, with source
  // and destination again carried by the metadata.
  router_->RoutePacketConnectionEx(ctx, std::move(conn), FlowMetadata(source, destination), std::move(on_close));
}

}  // namespace corvane::tun
