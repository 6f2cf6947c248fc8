/*
 * Decides where each flow goes and hands it over. RouteStream and RoutePacket pass the flow's
 * metadata to MatchRule, which walks the rules in order, lets them change the record or peek at
 * the data, and returns the rule that ended the walk along with what was peeked. That data is put
 * back in front of the flow before the trackers and the outbound see it, while hijacked DNS flows
 * are answered here instead. PreMatch runs the same walk without a connection. Initialize must
 * come before Start, whose first stage starts the rule sets and creates the process searcher that
 * matching uses.
 */
#include "engine/route/router.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "engine/adapter/service_map.h"
#include "engine/adapter/socket_conn.h"
#include "engine/common/httpclient/client.h"
#include "engine/common/mux/protocol.h"
#include "engine/common/sniff/sniff.h"
#include "engine/common/taskmonitor/monitor.h"
#include "engine/common/udpnat/udpnat.h"
#include "engine/common/uot/router.h"
#include "engine/constant/timeout.h"
#include "engine/dns/hijack.h"
#include "engine/dns/response.h"
#include "engine/instance/corvane.h"
#include "engine/log/level.h"
#include "engine/route/conn.h"
#include "engine/route/direct_route.h"
#include "engine/route/packet.h"
#include "engine/route/rule/action.h"
#include "engine/route/rule/rule.h"
#include "engine/route/rule/rule_set.h"

namespace corvane::route {

namespace {

using adapter::InboundContext;
using adapter::OnClose;
using adapter::PacketConnPtr;
using adapter::StreamPtr;

constexpr size_t kRuleSetStartParallel = 5;
// Capacity of each buffer a sniff reads into, for streams and datagrams alike.
constexpr size_t kSniffBufferSize = 16384;
// Used only for datagram reads, when the action gives no positive timeout; the stream path passes
// its timeout on unchanged.
constexpr auto kDefaultSniffTimeout = std::chrono::milliseconds(300);

// The sniffer functions the action's names stand for; the action checked the
// names when it was built, so none is missing here.
std::vector<sniff::StreamSniffer> StreamSniffers(const std::vector<std::string>& names) {
  // An empty list means the default set, not that nothing is sniffed.
  if (names.empty()) return sniff::DefaultStreamSniffers();
  std::vector<sniff::StreamSniffer> out;
  out.reserve(names.size());
  for (const auto& n : names)
    if (auto f = sniff::StreamSnifferByName(n)) out.push_back(*f);
  return out;
}

std::vector<sniff::PacketSniffer> PacketSniffers(const std::vector<std::string>& names) {
  if (names.empty()) return sniff::DefaultPacketSniffers();
  std::vector<sniff::PacketSniffer> out;
  out.reserve(names.size());
  for (const auto& n : names)
    if (auto f = sniff::PacketSnifferByName(n)) out.push_back(*f);
  return out;
}

// An empty Error tests false, so a successful sniff does not count as needing more data.
bool IsNeedMoreData(const Error& err) { return err && err.Is(sniff::ErrNeedMoreData()); }

bool HasNetwork(const adapter::Outbound& outbound, std::string_view network) {
  for (const auto& n : outbound.Network())
    if (n == network) return true;
  return false;
}

// Letters, digits, '-' and '_' in dot-separated labels of 1 to 63 bytes,
// no label starting or ending with '-', at most 253 bytes without a final
// dot, and not all digits (an address written in a Host header).
bool IsDomainName(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  // '-' and '_' count as letters here: "1-2" passes, while a name made only of digits and dots
  // fails. A ':' is refused further down, which also rules out IPv6 addresses and names with a
  // port attached.
  bool letter = false;
  size_t label = 0;
  char last = '.';
  for (char c : name) {
    if (c == '.') {
      if (label == 0 || last == '-') return false;
      label = 0;
    } else {
      bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
      bool digit = c >= '0' && c <= '9';
      if (!alpha && !digit && c != '-') return false;
      if (c == '-' && label == 0) return false;
      // Counted before the test, so a label of 63 bytes passes and the 64th byte fails it.
      if (++label > 63) return false;
      letter = letter || alpha || c == '-';
    }
    last = c;
  }
  return last != '-' && letter;
}

// A sniffed name replaces the destination's address only when it is a name
// a resolver would take; anything else stays a hint for the domain rules.
void OverrideDestination(const rule::RuleActionSniff& action, InboundContext& m) {
  if (!action.override_destination || !IsDomainName(m.domain)) return;
  // The port is kept. Later rules of the same walk then see a name instead of an address, which is
  // also what lets a later resolve action do anything, as ActionResolve returns at once for an
  // address.
  m.destination = Socksaddr::FromFqdn(m.domain, m.destination.port);
}

bool IsRejected(const Error& err) { return err.As<rule::RejectedError>() != nullptr; }

bool IsHijackDNS(const MatchResult& match) {
  // match.rule is null when no rule ended the matching, so it is tested first. The cast pointer is
  // only compared with null and not kept, because the action may be held by nothing but the
  // temporary.
  return match.rule && dynamic_cast<const rule::RuleActionHijackDNS*>(match.rule->Action().get()) != nullptr;
}

asio::awaitable<Error> AnswerDNSPacket(ContextPtr ctx, std::shared_ptr<adapter::DNSRouter> router,
                                       PacketConnPtr conn, adapter::PacketBuffer buffer,
                                       InboundContext metadata, Socksaddr destination) {
  auto decoded = dns::Unpack(buffer.Bytes());
  // The datagram is not needed once decoded, so its buffer is not held while the exchange waits
  // for an answer.
  buffer = adapter::PacketBuffer();
  if (!decoded.ok()) co_return Wrap(decoded.error(), "unpack request");
  auto query = std::make_shared<dns::Message>(std::move(*decoded));
  // The rules write their match flags into the record: each query has its own.
  auto exchange_ctx = adapter::WithContext(ctx, std::make_shared<InboundContext>(std::move(metadata)));
  auto answer = co_await router->Exchange(exchange_ctx, query, adapter::DNSQueryOptions{});
  if (!answer.ok()) co_return answer.error();
  auto packet = dns::TruncateDNSMessage(*query, **answer, dns::kHijackHeadroom);
  if (!packet.ok()) co_return packet.error();
  // From the address asked, so the client takes it for the server's answer.
  co_return co_await conn->WritePacket(std::move(*packet), std::move(destination));
}

// Answers one hijacked datagram from the address it was sent to. A query left
// unanswered is the client's to retry; the flow's other queries go on.
asio::awaitable<void> ExchangeDNSPacket(ContextPtr ctx, std::shared_ptr<adapter::DNSRouter> router,
                                        std::shared_ptr<log::ContextLogger> logger, PacketConnPtr conn,
                                        adapter::PacketBuffer buffer, InboundContext metadata,
                                        Socksaddr destination) {
  Error err = co_await AnswerDNSPacket(ctx, std::move(router), std::move(conn), std::move(buffer),
                                       std::move(metadata), std::move(destination));
  // A rejection is the rules' answer, not a fault.
  if (err && !IsRejected(err) && !IsClosedOrCanceled(err))
    logger->ErrorContext(ctx, Wrap(err, "process DNS packet"));
}

// Takes the datagrams of a NAT entry whose flow is hijacked; the entry's own
// idle end is the flow's end.
class DNSHijacker final : public udpnat::PacketHandler {
 public:
  DNSHijacker(std::shared_ptr<adapter::DNSRouter> router, std::shared_ptr<log::ContextLogger> logger,
              PacketConnPtr conn, ContextPtr ctx, InboundContext metadata, OnClose on_close)
      : router_(std::move(router)),
        logger_(std::move(logger)),
        conn_(std::move(conn)),
        ctx_(std::move(ctx)),
        metadata_(std::move(metadata)),
        on_close_(std::move(on_close)) {}

  void NewPacketEx(adapter::PacketBuffer buffer, Socksaddr destination) override {
    // Spawned detached, so nobody awaits it. The coroutine takes its arguments by value, which
    // gives it its own metadata and its own share of the connection and router, and it can finish
    // after this handler is gone. Queries run side by side, so a slow one does not hold up the
    // next datagram.
    asio::co_spawn(conn_->GetExecutor(),
                   ExchangeDNSPacket(ctx_, router_, logger_, conn_, std::move(buffer), metadata_,
                                     std::move(destination)),
                   asio::detached);
  }
  Error Close() override {
    // The end of the entry is passed on as a normal one, with an empty Error.
    if (on_close_) on_close_(Error());
    return Error();
  }

 private:
  const std::shared_ptr<adapter::DNSRouter> router_;
  const std::shared_ptr<log::ContextLogger> logger_;
  const PacketConnPtr conn_;
  const ContextPtr ctx_;
  const InboundContext metadata_;
  const OnClose on_close_;
};

}  // namespace

// ---- rule predicates ----

bool HasRule(const std::vector<option::Rule>& rules,
             const std::function<bool(const option::DefaultRule&)>& cond) {
  // The condition is asked only of plain rules. A logical rule is entered recursively, so one
  // nested at any depth still counts; an empty list gives false.
  for (const auto& r : rules) {
    if (r.type == option::kRuleTypeLogical) {
      if (HasRule(r.logical_options.logical.rules, cond)) return true;
    } else if (cond(r.default_options)) {
      return true;
    }
  }
  return false;
}

bool HasDNSRule(const std::vector<option::DNSRule>& rules,
                const std::function<bool(const option::DefaultDNSRule&)>& cond) {
  for (const auto& r : rules) {
    if (r.type == option::kRuleTypeLogical) {
      if (HasDNSRule(r.logical_options.logical.rules, cond)) return true;
    } else if (cond(r.default_options)) {
      return true;
    }
  }
  return false;
}

template <typename C>
bool NamesProcess(const C& c) {
  // User and package conditions count as well as names and paths, because the owner record that a
  // process lookup returns is what carries them.
  return !c.process_name.empty() || !c.process_path.empty() || !c.process_path_regex.empty() ||
         !c.package_name.empty() || !c.user.empty() || !c.user_id.empty();
}

bool IsProcessRule(const option::DefaultRule& rule) { return NamesProcess(rule.conditions); }
bool IsProcessDNSRule(const option::DefaultDNSRule& rule) { return NamesProcess(rule.conditions); }
bool IsWIFIRule(const option::DefaultRule& rule) {
  return !rule.conditions.wifi_ssid.empty() || !rule.conditions.wifi_bssid.empty();
}
bool IsWIFIDNSRule(const option::DefaultDNSRule& rule) {
  return !rule.conditions.wifi_ssid.empty() || !rule.conditions.wifi_bssid.empty();
}

// ---- lifecycle ----

Router::Router(const ContextPtr& ctx, std::shared_ptr<log::Factory> log_factory,
               const option::RouteOptions& options, const option::DNSOptions& dns_options, RouterHooks hooks)
    : ctx_(ctx),
      logger_(log_factory->NewLogger("router")),
      inbound_(adapter::LookupService<adapter::InboundManager>(ctx)),
      outbound_(adapter::LookupService<adapter::OutboundManager>(ctx)),
      dns_(adapter::LookupService<adapter::DNSRouter>(ctx)),
      dns_transport_(adapter::LookupService<adapter::DNSTransportManager>(ctx)),
      connection_(adapter::LookupService<adapter::ConnectionManager>(ctx)),
      network_(adapter::LookupService<adapter::NetworkManager>(ctx)),
      hooks_(std::move(hooks)) {
  rules_.reserve(options.rules.size());
  // A route rule, a DNS rule or the option is enough by itself. Rule sets cannot be asked yet;
  // Start raises the flag later if one of them contains a process rule.
  need_find_process_ = HasRule(options.rules, IsProcessRule) ||
                       HasDNSRule(dns_options.raw.rules, IsProcessDNSRule) || options.find_process;
  // Hooks left empty fall back to the real constructors, so Start and Initialize can call them
  // without a check.
  if (!hooks_.new_searcher) hooks_.new_searcher = process::NewSearcher;
  if (!hooks_.new_rule_set) hooks_.new_rule_set = rule::NewRuleSet;
  // A rule whose expression does not compile fails when the rules are built.
  if (need_find_process_) {
    if (auto selector = rule::NewProcessSelector(options.rules, dns_options.raw.rules)) {
      process_selects_ = std::move(selector).value();
    }
  }
}

Error Router::Initialize(const std::vector<option::Rule>& rules,
                         const std::vector<option::RuleSet>& rule_sets) {
  // The first rule or set that cannot be built ends the call, and its position in the error counts
  // from zero. What was built before it stays in the lists.
  for (size_t i = 0; i < rules.size(); i++) {
    auto r = rule::NewRule(ctx_, logger_, rules[i], false);
    if (!r) return Wrapf(r.error(), "parse rule[{}]", i);
    rules_.push_back(*r);
  }
  for (size_t i = 0; i < rule_sets.size(); i++) {
    const auto& o = rule_sets[i];
    // Without this check a second set with the same tag would replace the first in the map, while
    // the list still held both.
    if (rule_set_map_.count(o.tag)) return Error::New("duplicate rule-set tag: " + o.tag);
    auto s = hooks_.new_rule_set(ctx_, logger_, o);
    if (!s) return Wrapf(s.error(), "parse rule-set[{}]", i);
    // The list keeps the configured order for starting and closing; the map serves lookups by tag.
    rule_sets_.push_back(*s);
    rule_set_map_[o.tag] = *s;
  }
  return Error();
}

// All started, at most five at once; the first failure cancels the context
// of the running ones and keeps the rest from beginning.
Error Router::StartRuleSets() {
  // The I/O context must be run by other threads. The workers block on futures that those threads
  // complete and this call joins the workers, so running it on the only I/O thread would hang.
  auto io = adapter::LookupService<asio::io_context>(ctx_);
  if (!io) return Error::New("initialize rule-set: no I/O context");
  auto [group_ctx, cancel] = WithCancel(ctx_);
  // One HTTP client per detour for all remote sets of this start.
  auto http = std::make_shared<httpclient::StartContext>(group_ctx);
  std::mutex mu;
  std::vector<std::pair<size_t, Error>> failures;
  size_t next = 0;
  // The structured bindings are captured by copy under the same names, since capturing them
  // directly is not allowed before C++20. Everything else is captured by reference, which holds
  // because the threads are joined before those locals go away.
  auto worker = [&, group_ctx = group_ctx, cancel = cancel] {
    for (;;) {
      size_t i;
      {
        std::lock_guard lock(mu);
        // Checking and claiming the index happen under one lock, so no set is started twice. After
        // a cancel no new set is claimed, but a worker already waiting still sees its set through
        // to the end.
        if (next >= rule_sets_.size() || group_ctx->Done()) return;
        i = next++;
      }
      // The start runs on the engine's threads; this one only waits.
      auto started =
          asio::co_spawn(io->get_executor(), rule_sets_[i]->StartContext(group_ctx, http), asio::use_future);
      if (Error err = started.get()) {
        {
          std::lock_guard lock(mu);
          failures.emplace_back(i, Wrapf(err, "initialize rule-set[{}]", i));
        }
        cancel(Error());
      }
    }
  };
  std::vector<std::thread> threads;
  // Three sets use three threads and twelve sets use five; each worker claims another set when its
  // last one is done.
  for (size_t t = 0; t < std::min(kRuleSetStartParallel, rule_sets_.size()); t++)
    threads.emplace_back(worker);
  for (auto& t : threads) t.join();
  // Closed only after the join, when no start can still be using the shared client. The cancel
  // that follows ends the group's context after a success too.
  http->Close();
  cancel(Error());
  // If the engine itself is ending, the failures gathered are most likely just its effects, so its
  // own reason is returned instead.
  if (ctx_->Done()) return ctx_->Err();
  // Failures arrive in the order the starts happened to finish; sorting by index makes the joined
  // error follow the configuration.
  std::sort(failures.begin(), failures.end(), [](auto& a, auto& b) { return a.first < b.first; });
  std::vector<Error> errors;
  for (auto& [i, e] : failures) errors.push_back(e);
  return errors.empty() ? Error() : Join(errors);
}

Error Router::Start(adapter::StartStage stage) {
  taskmonitor::Monitor monitor(logger_, constant::StartTimeout);
  switch (stage) {
    case adapter::StartStateStart: {
      if (!rule_sets_.empty()) {
        monitor.Start("initialize rule-set");
        Error err = StartRuleSets();
        monitor.Finish();
        if (err) return err;
      }
      if (network_) {
        std::vector<std::shared_ptr<adapter::RuleSet>> sets(rule_sets_.begin(), rule_sets_.end());
        network_->Initialize(sets);
      }
      // Read only after the sets have started, and before the searcher is created, so that a
      // process rule inside a set is enough to have one.
      for (const auto& s : rule_sets_)
        if (s->Metadata().contains_process_rule) need_find_process_ = true;
      if (need_find_process_) {
        monitor.Start("initialize process searcher");
        auto searcher = hooks_.new_searcher(process::Config{logger_, nullptr, process_selects_});
        monitor.Finish();
        // Failing to create a searcher does not stop the engine: SearchProcessInfo returns at once
        // when there is none, and process conditions go without an owner. An EINVAL is passed over
        // silently, other errors are logged as a warning.
        if (searcher) {
          process_searcher_ = std::move(searcher).value();
        } else if (SysErrorCode(searcher.error()) != EINVAL) {
          logger_->Warn(Wrap(searcher.error(), "create process searcher"));
        }
        // The cache exists exactly when the searcher does. SearchProcessInfo tests only the
        // searcher before it uses the cache.
        if (process_searcher_) process_cache_ = std::make_unique<ProcessCache>();
      }
      return Error();
    }
    case adapter::StartStatePostStart: {
      // The rule sets finished their own start a stage earlier. Here the rules start first and the
      // sets' PostStart follows, and the first failure ends the stage.
      for (size_t i = 0; i < rules_.size(); i++) {
        monitor.Start("initialize rule[", i, "]");
        Error err = rules_[i]->Start();
        monitor.Finish();
        if (err) return Wrapf(err, "initialize rule[{}]", i);
      }
      for (const auto& s : rule_sets_) {
        monitor.Start("post start rule_set[", s->Name(), "]");
        Error err = s->PostStart();
        monitor.Finish();
        if (err) return Wrapf(err, "post start rule_set[{}]", s->Name());
      }
      return Error();
    }
    case adapter::StartStateStarted:
      for (const auto& s : rule_sets_) s->Cleanup();
      return Error();
    default:
      return Error();
  }
}

Error Router::Close() {
  taskmonitor::Monitor monitor(logger_, constant::StopTimeout);
  // Errors are collected rather than returned at once, so one part that fails to close does not
  // leave the others open. Rules close before the sets, and the searcher goes last.
  std::vector<Error> errors;
  for (size_t i = 0; i < rules_.size(); i++) {
    monitor.Start("close rule[", i, "]");
    if (Error err = rules_[i]->Close()) errors.push_back(Wrapf(err, "close rule[{}]", i));
    monitor.Finish();
  }
  for (size_t i = 0; i < rule_sets_.size(); i++) {
    monitor.Start("close rule-set[", i, "]");
    if (Error err = rule_sets_[i]->Close()) errors.push_back(Wrapf(err, "close rule-set[{}]", i));
    monitor.Finish();
  }
  if (process_searcher_) {
    monitor.Start("close process searcher");
    if (Error err = process_searcher_->Close()) errors.push_back(Wrap(err, "close process searcher"));
    monitor.Finish();
  }
  return errors.empty() ? Error() : Join(errors);
}

void Router::AppendTracker(std::shared_ptr<adapter::ConnectionTracker> tracker) {
  // Flows walk this list without a lock, so trackers have to be added before flows are routed.
  trackers_.push_back(std::move(tracker));
}

std::optional<adapter::InboundPtr> Router::InboundByTag(const std::string& tag) const {
  // The manager is held weakly. Once it is gone, the lookup gives the same result as an unknown
  // tag.
  auto manager = inbound_.lock();
  return manager ? manager->Get(tag) : std::nullopt;
}

std::optional<adapter::OutboundPtr> Router::OutboundByTag(const std::string& tag) const {
  auto manager = outbound_.lock();
  return manager ? manager->Outbound(tag) : std::nullopt;
}

adapter::OutboundPtr Router::DefaultOutbound() const {
  auto manager = outbound_.lock();
  return manager ? manager->Default() : nullptr;
}

void Router::ResetNetwork() {
  if (network_) network_->ResetNetwork();
  if (dns_) dns_->ResetNetwork();
}

std::optional<std::shared_ptr<adapter::RuleSet>> Router::RuleSetByTag(const std::string& tag) const {
  auto it = rule_set_map_.find(tag);
  if (it == rule_set_map_.end()) return std::nullopt;
  return std::shared_ptr<adapter::RuleSet>(it->second);
}

// ---- road of a flow ----

// The outbound a matched flow goes to, or the error that ends it. The texts
// differ by network as the two entry points have always worded them.
Result<adapter::OutboundPtr> Router::ChooseOutbound(const ContextPtr& ctx, const MatchResult& match,
                                                    const std::string& network) const {
  // Any network other than "tcp" is worded as UDP.
  const bool tcp = network == "tcp";
  const std::string upper = tcp ? "TCP" : "UDP";
  if (match.rule) {
    // Held in a local so that the raw pointers cast from it below stay valid while they are used.
    auto action = match.rule->Action();
    std::string tag;
    bool routes = false;
    if (auto* route = dynamic_cast<const rule::RuleActionRoute*>(action.get())) {
      tag = route->outbound;
      routes = true;
    } else if (auto* bypass = dynamic_cast<const rule::RuleActionBypass*>(action.get())) {
      // Both callers match with support_bypass false, and MatchRule then stops at a bypass only
      // when it names an outbound, so the tag is not empty here.
      tag = bypass->outbound;
      routes = true;
    } else if (dynamic_cast<const rule::RuleActionHijackDNS*>(action.get())) {
      // Answered by the engine itself, before any outbound is chosen.
      return Error::New("hijack-dns has no outbound");
    } else if (auto* reject = dynamic_cast<rule::RuleActionReject*>(action.get())) {
      if (reject->method == "reply")
        return Error::New("reject method `reply` is not supported for " + upper + " connections");
      return reject->Error(ctx);
    }
    if (routes) {
      auto found = OutboundByTag(tag);
      if (!found) return Error::New("outbound not found: " + tag);
      if (!HasNetwork(**found, network)) return Error::New(upper + " is not supported by outbound: " + tag);
      return *found;
    }
  }
  // Reached when no rule ended the matching. The default outbound has to support the network just
  // as a named one does.
  adapter::OutboundPtr outbound = DefaultOutbound();
  if (!outbound) return Error::New("missing default outbound");
  if (!HasNetwork(*outbound, network)) {
    return Error::New(upper +
                      (tcp ? " is not supported by default outbound: " : " is not supported by outbound: ") +
                      outbound->Tag());
  }
  return outbound;
}

// An empty Error means the flow was taken over or has already been ended, and on_close is in other
// hands. An error means nobody has ended the flow: the caller still has to close the connection
// and report it.
asio::awaitable<Error> Router::RouteStream(ContextPtr ctx, StreamPtr conn, InboundContext metadata,
                                           OnClose on_close) {
  if (!metadata.inbound_detour.empty()) {
    // When inbound a detours to b, last_inbound becomes a and inbound becomes b. If b then names a
    // as its own detour, it equals last_inbound and the flow is refused instead of bouncing
    // between the two.
    if (metadata.inbound_detour == metadata.last_inbound)
      co_return Error::New("routing loop on detour: " + metadata.inbound_detour);
    auto in = InboundByTag(metadata.inbound_detour);
    if (!in) co_return Error::New("inbound detour not found: " + metadata.inbound_detour);
    auto injectable = std::dynamic_pointer_cast<adapter::TCPInjectableInbound>(*in);
    if (!injectable) co_return Error::New("inbound detour is not TCP injectable: " + metadata.inbound_detour);
    metadata.last_inbound = metadata.inbound;
    metadata.inbound = metadata.inbound_detour;
    // Cleared so that the record handed over does not ask for the same detour again.
    metadata.inbound_detour.clear();
    injectable->NewConnectionEx(ctx, conn, std::move(metadata), std::move(on_close));
    co_return Error();
  }
  // Set before matching, because the process lookup and its cache key use it.
  metadata.network = "tcp";
  // Destinations that once asked for a protocol of the whole engine rather
  // than of an inbound.
  if (metadata.destination.fqdn == mux::kDestinationName)
    co_return Error::New(
        "global multiplex is deprecated since Corvane v1.7.0, enable multiplex in Inbound fields instead.");
  if (metadata.destination.fqdn == mux::kV2RayDestinationName)
    co_return Error::New("global multiplex (v2ray legacy) not supported since Corvane v1.7.0.");
  if (metadata.destination.fqdn == uot::kLegacyMagicAddress)
    co_return Error::New("global UoT (legacy) not supported since Corvane v1.7.0.");
  if (metadata.destination.fqdn == uot::kMagicAddress)
    co_return Error::New("global UoT not supported since Corvane v1.7.0.");

  MatchResult match = co_await MatchRule(ctx, metadata, false, false, conn, nullptr);
  if (match.fatal) co_return match.fatal;

  // Has to come before ChooseOutbound, which treats a hijack rule as an error.
  if (IsHijackDNS(match)) {
    conn = NewReplayStream(std::move(conn), std::move(match.buffers));
    Error err = co_await HijackDNSStream(ctx, conn, std::move(metadata));
    if (err) {
      co_await ReportFailure(conn, err, on_close);
    } else if (on_close) {
      // Answers still in flight hold the stream until they are written.
      on_close(Error());
    }
    co_return Error();
  }
  auto chosen = ChooseOutbound(ctx, match, "tcp");
  if (!chosen) co_return chosen.error();
  adapter::OutboundPtr outbound = *chosen;
  // The peeked bytes go back before the trackers wrap the connection, so a tracker sees them as
  // ordinary reads and its view of the flow is complete.
  conn = NewReplayStream(std::move(conn), std::move(match.buffers));
  // Each tracker gets what the one before it returned, so the last in the list ends up outermost.
  for (const auto& tracker : trackers_)
    conn = tracker->RoutedConnection(ctx, conn, metadata, match.rule, outbound);
  // An outbound that can take whole connections gets this one directly. Any other is used as a
  // dialer, and the connection manager dials and joins the two sides.
  if (auto handler = std::dynamic_pointer_cast<adapter::ConnectionHandlerEx>(outbound)) {
    handler->NewConnectionEx(ctx, conn, std::move(metadata), std::move(on_close));
  } else {
    connection_->NewConnection(ctx, AsDialer(outbound), conn, std::move(metadata), std::move(on_close));
  }
  co_return Error();
}

// Keeps the same contract as RouteStream: after an empty Error the flow is no longer the caller's,
// and after an error the caller must end it.
asio::awaitable<Error> Router::RoutePacket(ContextPtr ctx, PacketConnPtr conn, InboundContext metadata,
                                           OnClose on_close) {
  if (!metadata.inbound_detour.empty()) {
    if (metadata.inbound_detour == metadata.last_inbound)
      co_return Error::New("routing loop on detour: " + metadata.inbound_detour);
    auto in = InboundByTag(metadata.inbound_detour);
    if (!in) co_return Error::New("inbound detour not found: " + metadata.inbound_detour);
    auto injectable = std::dynamic_pointer_cast<adapter::UDPInjectableInbound>(*in);
    if (!injectable) co_return Error::New("inbound detour is not UDP injectable: " + metadata.inbound_detour);
    metadata.last_inbound = metadata.inbound;
    metadata.inbound = metadata.inbound_detour;
    metadata.inbound_detour.clear();
    injectable->NewPacketConnectionEx(ctx, conn, std::move(metadata), std::move(on_close));
    co_return Error();
  }
  metadata.network = "udp";
  MatchResult match = co_await MatchRule(ctx, metadata, false, false, nullptr, conn);
  if (match.fatal) co_return match.fatal;

  // The peeked datagrams travel beside the connection and not in a replay wrapper, because
  // HijackDNSPacket checks whether the connection is a NAT entry and a wrapper would hide that.
  if (IsHijackDNS(match))
    co_return co_await HijackDNSPacket(ctx, conn, std::move(match.packets), std::move(metadata), on_close);
  auto chosen = ChooseOutbound(ctx, match, "udp");
  if (!chosen) co_return chosen.error();
  adapter::OutboundPtr outbound = *chosen;
  conn = NewReplayPacketConn(conn, std::move(match.packets));
  for (const auto& tracker : trackers_)
    conn = tracker->RoutedPacketConnection(ctx, conn, metadata, match.rule, outbound);
  // The client knows only the fake address while the flow's destination is now the name, so this
  // wrapper is given both. It goes on after the trackers and is the outermost layer the outbound
  // reads from.
  if (metadata.fake_ip && metadata.origin_destination.IsIP())
    conn = NewFakeIPPacketConn(conn, metadata.origin_destination.addr, metadata.destination.fqdn);
  if (auto handler = std::dynamic_pointer_cast<adapter::PacketConnectionHandlerEx>(outbound)) {
    handler->NewPacketConnectionEx(ctx, conn, std::move(metadata), std::move(on_close));
  } else {
    connection_->NewPacketConnection(ctx, AsDialer(outbound), conn, std::move(metadata), std::move(on_close));
  }
  co_return Error();
}

// ---- DNS hijack ----

asio::awaitable<Error> Router::HijackDNSStream(ContextPtr ctx, StreamPtr conn, InboundContext metadata) {
  if (!dns_) co_return Error::New("missing DNS router");
  // The server address the client dialled is left out of the record given to the DNS side;
  // HijackDNSPacket does the same for a NAT entry.
  metadata.destination = Socksaddr();
  conn = dns::WithAnswerTurns(std::move(conn));
  for (;;) {
    // Moved forward before each request, so the limit applies to the quiet between requests and
    // not to the age of the stream. The loop itself ends only through an error.
    conn->SetReadDeadline(adapter::Clock::now() + dns::kHijackIdleTimeout);
    Error err = co_await dns::HandleStreamDNSRequest(ctx, dns_, conn, metadata);
    if (!err) continue;
    // The client going quiet or away ends the hijack normally.
    if (IsClosedOrCanceled(err)) co_return Error();
    co_return err;
  }
}

asio::awaitable<Error> Router::HijackDNSPacket(ContextPtr ctx, PacketConnPtr conn,
                                               std::deque<PeekedPacket> packets, InboundContext metadata,
                                               OnClose on_close) {
  if (!dns_) co_return Error::New("missing DNS router");
  // There are two ways to answer. A NAT entry can push its datagrams to a handler; any other
  // connection, or an entry that refuses the handler, is served by a read loop. The record is
  // therefore a copy, and the packets are not moved until the handler is accepted, as the loop
  // below may still need both.
  if (auto nat = std::dynamic_pointer_cast<udpnat::Conn>(conn)) {
    InboundContext record = metadata;
    record.destination = Socksaddr();
    auto hijacker = std::make_shared<DNSHijacker>(dns_, logger_, conn, ctx, record, on_close);
    // The NAT table's datagrams go straight to the answers, with no read
    // loop of ours in between.
    if (nat->SetPacketHandler(hijacker)) {
      // Fed through the same method as live datagrams, once the handler is in place. on_close is
      // not called here: the hijacker does that when the entry closes it.
      for (auto& p : packets) hijacker->NewPacketEx(std::move(p.buffer), std::move(p.destination));
      co_return Error();
    }
  }
  std::vector<dns::PendingPacket> pending;
  for (auto& p : packets) pending.push_back({std::move(p.buffer), std::move(p.destination)});
  Error err = co_await dns::NewDNSPacketConnection(ctx, dns_, conn, std::move(pending), std::move(metadata));
  // A real failure goes back to the caller, which ends the flow and logs it. A normal end is
  // reported here, so the two paths do not both report.
  if (err && !IsClosedOrCanceled(err)) co_return Wrap(err, "process DNS packet");
  co_await ReportPacketFailure(conn, err, on_close);
  co_return Error();
}

void Router::LogRouteFailure(const ContextPtr& ctx, const Error& err) {
  // Closed connections, cancellations and rejections are part of ordinary use, so they are kept at
  // debug level. Anything else is logged as an error.
  if (err.Is(adapter::ErrClosed()) || err.Is(ErrCanceled()) || err.Is(adapter::ErrOperationCanceled()) ||
      IsRejected(err)) {
    logger_->DebugContext(ctx, "connection closed: ", err);
  } else {
    logger_->ErrorContext(ctx, err);
  }
}

// The unnamed pointer is held in the coroutine's frame and keeps the router alive while the flow
// is being routed, as the coroutine otherwise has only a raw this.
asio::awaitable<void> Router::RouteStreamEx(std::shared_ptr<Router>, ContextPtr ctx, StreamPtr conn,
                                            InboundContext metadata, OnClose on_close) {
  // The connection and on_close are copied and not moved, because both are needed again if routing
  // fails.
  Error err = co_await RouteStream(ctx, conn, std::move(metadata), on_close);
  if (!err) co_return;
  co_await ReportFailure(conn, err, on_close);
  LogRouteFailure(ctx, err);
}

asio::awaitable<void> Router::RoutePacketEx(std::shared_ptr<Router>, ContextPtr ctx, PacketConnPtr conn,
                                            InboundContext metadata, OnClose on_close) {
  Error err = co_await RoutePacket(ctx, conn, std::move(metadata), on_close);
  if (!err) co_return;
  co_await ReportPacketFailure(conn, err, on_close);
  LogRouteFailure(ctx, err);
}

void Router::RouteConnectionEx(ContextPtr ctx, StreamPtr conn, InboundContext metadata, OnClose on_close) {
  // Taken before the call, since conn is moved into one of its arguments and arguments may be
  // evaluated in any order. The flow then runs on its own connection's executor.
  auto executor = conn->GetExecutor();
  asio::co_spawn(executor,
                 RouteStreamEx(shared_from_this(), std::move(ctx), std::move(conn), std::move(metadata),
                               std::move(on_close)),
                 asio::detached);
}

void Router::RoutePacketConnectionEx(ContextPtr ctx, PacketConnPtr conn, InboundContext metadata,
                                     OnClose on_close) {
  auto executor = conn->GetExecutor();
  asio::co_spawn(executor,
                 RoutePacketEx(shared_from_this(), std::move(ctx), std::move(conn), std::move(metadata),
                               std::move(on_close)),
                 asio::detached);
}

namespace {

// What the blocking entry points wait on: the flow's end or the engine's.
struct DoneSignal {
  std::mutex mu;
  std::condition_variable cv;
  // Stays true once set, so a Fire that comes before Wait is not lost and a second one does
  // nothing more.
  bool done = false;
  void Fire() {
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return done; });
  }
};

}  // namespace

Error Router::RouteConnection(ContextPtr ctx, StreamPtr conn, InboundContext metadata) {
  // Shared with both callbacks, because one of them may still fire after this function has
  // returned.
  auto signal = std::make_shared<DoneSignal>();
  OnClose on_close([signal](Error) { signal->Fire(); });
  auto executor = conn->GetExecutor();
  auto routed =
      asio::co_spawn(executor, RouteStream(ctx, conn, std::move(metadata), on_close), asio::use_future);
  // Blocks the calling thread until routing is done, so it must not be a thread that the
  // connection's executor depends on.
  Error err = routed.get();
  // On a failure on_close has not been called and the connection is still open; both are left to
  // the caller. The error a flow ends with later is not returned, as the callback only uses the
  // fact that it ended.
  if (err) return err;
  auto registration = ctx_->OnDone([signal](const Error&) { signal->Fire(); });
  signal->Wait();
  return Error();
}

Error Router::RoutePacketConnection(ContextPtr ctx, PacketConnPtr conn, InboundContext metadata) {
  auto signal = std::make_shared<DoneSignal>();
  OnClose on_close([signal](Error) { signal->Fire(); });
  auto executor = conn->GetExecutor();
  auto routed =
      asio::co_spawn(executor, RoutePacket(ctx, conn, std::move(metadata), on_close), asio::use_future);
  Error err = routed.get();
  // Unlike RouteConnection, a routing failure is dealt with here: the connection is closed, the
  // error logged, and the caller gets an empty Error.
  if (err) {
    conn->Close();
    LogRouteFailure(ctx, err);
    return Error();
  }
  auto registration = ctx_->OnDone([signal](const Error&) { signal->Fire(); });
  signal->Wait();
  return Error();
}

// ---- pre-match ----

asio::awaitable<Result<adapter::DirectRouteDestinationPtr>> Router::PreMatch(
    InboundContext metadata, adapter::DirectRouteContextPtr route_context, std::chrono::nanoseconds timeout,
    bool support_bypass) {
  using Destination = adapter::DirectRouteDestinationPtr;
  // With no connection to read from, this can only decide on what the metadata says. An error
  // means the flow is refused or bypassed; an empty destination without an error means no direct
  // route was made.
  MatchResult match = co_await MatchRule(ctx_, metadata, true, support_bypass, nullptr, nullptr);
  if (match.fatal) co_return match.fatal;
  std::shared_ptr<adapter::Outbound> outbound;
  std::string outbound_tag;
  bool routes = false;
  if (match.rule) {
    auto action = match.rule->Action();
    if (auto* reject = dynamic_cast<rule::RuleActionReject*>(action.get())) {
      // The two checks leave `reply` to the other networks, such as ICMP.
      if (reject->method == option::kRejectMethodReply && metadata.network == "tcp")
        co_return Error::New("reject method `reply` is not supported for TCP connections");
      if (reject->method == option::kRejectMethodReply && metadata.network == "udp")
        co_return Error::New("reject method `reply` is not supported for UDP connections");
      Error err = reject->Error(nullptr);
      if (err) co_return err;
      co_return Destination();
    }
    if (auto* route = dynamic_cast<const rule::RuleActionRoute*>(action.get())) {
      outbound_tag = route->outbound;
      routes = true;
    } else if (auto* bypass = dynamic_cast<const rule::RuleActionBypass*>(action.get())) {
      // A bypass is returned as an error of its own type, so the caller can tell it from a
      // refusal. When the caller cannot bypass, the action works like a route to the outbound it
      // names.
      if (support_bypass) co_return Error(std::make_shared<rule::BypassedError>(rule::ErrBypassCause()));
      outbound_tag = bypass->outbound;
      routes = true;
    }
    if (routes) {
      // Without a context no direct connection can be built, so the outbound is not even looked
      // up.
      if (!route_context) co_return Destination();
      auto found = OutboundByTag(outbound_tag);
      if (!found) co_return Error::New("outbound not found: " + outbound_tag);
      if (!HasNetwork(**found, metadata.network))
        co_return Error::New(metadata.network + " is not supported by outbound: " + outbound_tag);
      outbound = *found;
    }
  }
  if (!outbound) {
    // Still no outbound means that no rule ended the matching, or one did that names none, such as
    // sniff or hijack-dns. Only ICMP with no rule goes on to the default outbound: TCP with no
    // rule and ICMP with a hijack-dns rule both return an empty destination.
    if (match.rule || metadata.network != "icmp") co_return Destination();
    outbound = DefaultOutbound();
    if (!outbound) co_return Error::New("missing default outbound");
    if (!HasNetwork(*outbound, metadata.network))
      co_return Error::New(metadata.network + " is not supported by default outbound: " + outbound->Tag());
  }
  auto direct = std::dynamic_pointer_cast<adapter::DirectRouteOutbound>(outbound);
  if (!direct) co_return Error::New("outbound " + outbound->Tag() + " does not route packets directly");
  if (metadata.destination.fqdn.empty() || metadata.destination.IsIP())
    co_return direct->NewDirectRouteConnection(metadata, std::move(route_context), timeout);

  // The packets need an address: the first of the source's family.
  const bool v4 = metadata.source.addr.Unmap().Is4();
  const std::string name = metadata.destination.fqdn;
  // An earlier resolve rule may have filled the list already. If not, the name is looked up with
  // no particular server, asking only for the family needed.
  if (metadata.destination_addresses.empty()) {
    rule::RuleActionResolve resolve;
    resolve.strategy = v4 ? option::DomainStrategy::kIPv4Only : option::DomainStrategy::kIPv6Only;
    Error err = co_await ActionResolve(ctx_, metadata, resolve);
    if (err) co_return err;
  }
  IPAddr chosen;
  for (const auto& a : metadata.destination_addresses) {
    // A list filled by a resolve rule can mix families: for an IPv4 source, a list of one IPv6 and
    // then two IPv4 addresses yields the second entry.
    if (a.Unmap().Is4() == v4) {
      chosen = a;
      break;
    }
  }
  // Still the default value, which is not valid, when no address of that family was in the list.
  if (!chosen.IsValid())
    co_return Error::New((v4 ? "no IPv4 address found for domain: " : "no IPv6 address found for domain: ") +
                         name);
  metadata.destination = Socksaddr(chosen, 0);
  // Replies must seem to come from the address the client sent to; a name
  // set by a route option has none, and the replies show the real one.
  if (metadata.origin_destination.IsIP())
    route_context = NewSourceRewritingContext(std::move(route_context), metadata.origin_destination.addr);
  auto destination = direct->NewDirectRouteConnection(metadata, std::move(route_context), timeout);
  if (!destination) co_return destination.error();
  co_return NewDestinationRewritingDestination(std::move(*destination), chosen);
}

// ---- matching ----

asio::awaitable<MatchResult> Router::MatchRule(ContextPtr ctx, InboundContext& metadata, bool pre_match,
                                               bool support_bypass, StreamPtr input_conn,
                                               PacketConnPtr input_packet_conn) {
  // The metadata is the caller's own record, so everything the rules change stays visible after
  // the return. A result with neither a fatal error nor a rule means that no rule ended the
  // matching.
  MatchResult result;
  // Runs before the destination can turn from an address into a name, because sockets are looked
  // up by address.
  SearchProcessInfo(ctx, metadata);
  auto fake = dns_transport_ ? dns_transport_->FakeIP() : nullptr;
  if (metadata.destination.IsIP() && fake && fake->Contains(metadata.destination.addr)) {
    auto name = fake->Lookup(metadata.destination.addr);
    // A fake address without a record leads nowhere, so the flow cannot go on. An empty name is
    // different and leaves the destination as it is.
    if (!name) {
      result.fatal = Error::New("missing fakeip record, try enable `experimental.cache_file`");
      co_return result;
    }
    if (!name->empty()) {
      // Saved before it is overwritten: the process lookup, the fake IP wrapper and PreMatch's
      // reply rewriting all need the address the client really used.
      metadata.origin_destination = metadata.destination;
      metadata.destination = Socksaddr::FromFqdn(*name, metadata.destination.port);
      metadata.fake_ip = true;
      logger_->DebugContext(ctx, "found fakeip domain: ", *name);
    }
  } else if (metadata.domain.empty() && metadata.destination.IsIP() && dns_) {
    // Only a hint for the domain rules. Unlike the fake IP case, the destination remains the
    // address, and a domain that is already known is not replaced.
    if (auto name = dns_->LookupReverseMapping(metadata.destination.addr)) {
      metadata.domain = *name;
      logger_->DebugContext(ctx, "found reserve mapped domain: ", *name);
    }
  }
  // Tested again because the destination may have become a name above, and a name has no version
  // to record.
  if (metadata.destination.IsIP()) metadata.ip_version = metadata.destination.addr.Unmap().Is4() ? 4 : 6;

  for (size_t i = 0; i < rules_.size(); i++) {
    const auto& r = rules_[i];
    // Rules leave match flags in the record; without the reset, those of the previous rule would
    // count for this one.
    metadata.ResetRuleCache();
    if (!adapter::MatchRule(*r, metadata)) continue;
    auto action = r->Action();
    if (!action) continue;
    // A flow let through by the pre-match can be matched again when it is routed, so only
    // rejections are logged at this point.
    bool log_it = !pre_match || action->Type() == "reject";
    if (log_it && logger_->Enabled(log::LevelDebug)) {
      std::string text = r->String();
      const char* head = pre_match ? "pre-match[" : "match[";
      if (!text.empty()) {
        logger_->DebugContext(ctx, head, i, "] ", text, " => ", action->String());
      } else {
        logger_->DebugContext(ctx, head, i, "] => ", action->String());
      }
    }
    // Options change the record, and the rules after this one are matched against the changed
    // record. A bypass action is kept out of this step.
    if (auto* options = dynamic_cast<const rule::RuleActionRouteOptions*>(action.get());
        options && !dynamic_cast<const rule::RuleActionBypass*>(action.get())) {
      options->Apply(metadata);
    }
    if (dynamic_cast<const rule::RuleActionResolve*>(action.get())) {
      Error err = co_await ActionResolve(ctx, metadata, *action);
      if (err) {
        result.fatal = err;
        co_return result;
      }
    }
    if (dynamic_cast<const rule::RuleActionSniff*>(action.get())) {
      // A pre-match has no data to sniff, so it stops here with the sniff rule as its result, and
      // PreMatch turns that into an empty destination. Going on would let later rules decide
      // without what the sniff could have found. ICMP is not sniffed, so its matching simply moves
      // to the next rule.
      if (!pre_match) {
        Error err = co_await ActionSniff(ctx, metadata, *action, input_conn, input_packet_conn, result);
        if (err) {
          result.fatal = err;
          co_return result;
        }
      } else if (metadata.network != "icmp") {
        result.rule = r;
        result.index = static_cast<int>(i);
        co_return result;
      }
    }
    std::string type = action->Type();
    // These types end the walk; others, such as resolve, sniff or route options, have done their
    // work on the record and the next rule is tried.
    bool ends = type == "route" || type == "reject" || type == "hijack-dns";
    if (type == "bypass") {
      auto* bypass = dynamic_cast<const rule::RuleActionBypass*>(action.get());
      // A bypass that names an outbound always ends the walk. One that names none ends it only
      // when the caller can bypass; otherwise the rule is passed over.
      ends = support_bypass || (bypass && !bypass->outbound.empty());
    }
    if (ends) {
      result.rule = r;
      result.index = static_cast<int>(i);
      co_return result;
    }
  }
  // The rule stays null, which sends the flow to the default outbound, but buffers and packets
  // peeked on the way are still in the result and must be replayed.
  co_return result;
}

asio::awaitable<Error> Router::ActionResolve(ContextPtr ctx, InboundContext& metadata,
                                             const adapter::RuleAction& action) {
  // The cast is unchecked, so the action must be a resolve action. MatchRule tests the type before
  // calling, and PreMatch passes one it has built itself.
  const auto& resolve = static_cast<const rule::RuleActionResolve&>(action);
  if (metadata.destination.fqdn.empty() || metadata.destination.IsIP()) co_return Error();
  dialer::DNSQueryOptions options;
  if (!resolve.server.empty()) {
    auto transports = adapter::LookupService<dialer::DialerDNSTransportManager>(ctx_);
    auto server = transports ? transports->Transport(resolve.server) : nullptr;
    // An unknown server is an error rather than a quiet return to the default one, so a query does
    // not go to a server the rule did not ask for.
    if (!server) co_return Error::New("DNS server not found: " + resolve.server);
    options.Transport = server;
  }
  options.Strategy = resolve.strategy;
  options.DisableCache = resolve.disable_cache;
  options.RewriteTTL = resolve.rewrite_ttl;
  if (resolve.client_subnet) options.ClientSubnet = *resolve.client_subnet;
  auto dns = adapter::LookupService<dialer::DialerDNSRouter>(ctx_);
  if (!dns) co_return Error::New("DNS router is not included in this build");
  // A copy, because the DNS rules write match flags into the record they are given, and the flow's
  // own matching is still under way.
  auto record = std::make_shared<InboundContext>(metadata);
  auto lookup_ctx = adapter::WithContext(ctx, record);
  auto addresses = co_await dns->Lookup(lookup_ctx, metadata.destination.fqdn, options);
  if (!addresses) co_return addresses.error();
  // The destination remains a name. The addresses are stored beside it, replacing those of an
  // earlier resolve.
  metadata.destination_addresses = *addresses;
  if (logger_->Enabled(log::LevelDebug)) {
    std::string text;
    for (const auto& a : *addresses) text += (text.empty() ? "" : " ") + a.String();
    logger_->DebugContext(ctx, "resolved [", text, "]");
  }
  co_return Error();
}

namespace {

// One datagram read on a task of its own: the caller waits for it or for the
// flow's context, whichever ends first.
struct PacketRead {
  adapter::PacketBuffer buffer;
  // Starts as an error because nothing has been read yet; ReadOnePacket overwrites it.
  Result<Socksaddr> from = Error();
};

// The task and the caller both own the record. If the context ends first and the caller leaves,
// the read can still write into a buffer that exists.
asio::awaitable<std::shared_ptr<PacketRead>> ReadOnePacket(PacketConnPtr conn,
                                                           std::shared_ptr<PacketRead> read) {
  read->from = co_await conn->ReadPacket(read->buffer);
  co_return read;
}

}  // namespace

// A sniff that recognises nothing does not fail the flow: its outcome goes into the metadata and
// matching goes on. Only the datagram path returns errors, when the context ends or a read fails.
asio::awaitable<Error> Router::ActionSniff(ContextPtr ctx, InboundContext& metadata,
                                           const adapter::RuleAction& action_base, StreamPtr input_conn,
                                           PacketConnPtr input_packet_conn, MatchResult& result) {
  const auto& action = static_cast<const rule::RuleActionSniff&>(action_base);
  // On such a port the client waits for the server to speak, so waiting for its first bytes would
  // only delay the flow.
  if (IsServerFirstPort(metadata.destination.port)) {
    logger_->DebugContext(ctx, "sniff skipped due to port considered as server-first");
    co_return Error();
  }
  // An earlier sniff rule has already recognised the flow.
  if (!metadata.protocol.empty()) {
    logger_->DebugContext(ctx, "duplicate sniff skipped");
    co_return Error();
  }
  // An earlier failure counts only against the same list of sniffers, as a different list may
  // still recognise the data.
  bool same_names = metadata.sniffer_names == action.sniffer_names;
  Duration timeout = action.timeout;
  if (input_conn) {
    // A rule that names only packet sniffers has nothing to do on a stream. When both lists are
    // empty, the defaults are used.
    if (action.stream_sniffers.empty() && !action.packet_sniffers.empty()) co_return Error();
    // A lack of data is not final, so that case is tried again with more bytes; other errors would
    // only repeat themselves.
    if (same_names && metadata.sniff_error && !IsNeedMoreData(metadata.sniff_error)) {
      logger_->DebugContext(ctx, "packet sniff skipped due to previous error: ", metadata.sniff_error);
      co_return Error();
    }
    auto buffer = adapter::PacketBuffer::New(kSniffBufferSize, 0);
    // The new bytes may continue what earlier sniff rules read, so the sniffers get views of those
    // buffers too. The views stay valid because result.buffers is not touched until the peek is
    // over.
    std::vector<std::span<const uint8_t>> earlier;
    earlier.reserve(result.buffers.size());
    for (const auto& b : result.buffers) earlier.push_back(b.Bytes());
    Error err = co_await sniff::PeekStream(ctx, metadata, *input_conn, std::move(earlier), buffer, timeout,
                                           StreamSniffers(action.stream_sniffers));
    metadata.sniffer_names = action.sniffer_names;
    metadata.sniff_error = err;
    if (!err) {
      OverrideDestination(action, metadata);
      if (!metadata.domain.empty() && !metadata.client.empty()) {
        logger_->DebugContext(ctx, "sniffed protocol: ", metadata.protocol, ", domain: ", metadata.domain,
                              ", client: ", metadata.client);
      } else if (!metadata.domain.empty()) {
        logger_->DebugContext(ctx, "sniffed protocol: ", metadata.protocol, ", domain: ", metadata.domain);
      } else {
        logger_->DebugContext(ctx, "sniffed protocol: ", metadata.protocol);
      }
    }
    // Kept even when the sniff failed. These bytes have left the connection, and without the
    // replay the outbound would not receive them.
    if (!buffer.empty()) result.buffers.push_back(std::move(buffer));
    co_return Error();
  }
  if (!input_packet_conn) co_return Error();
  if (action.packet_sniffers.empty() && !action.stream_sniffers.empty()) co_return Error();
  if (same_names && metadata.sniff_error && !IsNeedMoreData(metadata.sniff_error)) {
    logger_->DebugContext(ctx, "packet sniff skipped due to previous error: ", metadata.sniff_error);
    co_return Error();
  }
  const auto sniffers = PacketSniffers(action.packet_sniffers);
  // The rest of a client hello split over datagrams is only QUIC's to finish.
  static const std::vector<sniff::PacketSniffer> kQuicOnly = {&sniff::QUICClientHello};
  // Worked out anew for each datagram, since every call changes the record. The first datagram
  // normally goes to all chosen sniffers; if it leaves the sniff short of data, the next goes to
  // the QUIC sniffer alone.
  auto peek = [&](std::span<const uint8_t> bytes) {
    bool rest_of_hello =
        metadata.sniffer_names == action.sniffer_names && IsNeedMoreData(metadata.sniff_error);
    Error err = sniff::PeekPacket(ctx, metadata, bytes, rest_of_hello ? kQuicOnly : sniffers);
    metadata.sniffer_names = action.sniffer_names;
    metadata.sniff_error = err;
    return err;
  };
  bool read_more = true;
  // Datagrams that earlier sniff rules read come first. If one of them settles the matter, nothing
  // more is read; if there are none, or all fall short, reading begins.
  for (auto& p : result.packets) {
    Error err = peek(p.buffer.Bytes());
    if (!IsNeedMoreData(err)) {
      read_more = false;
      break;
    }
    logger_->DebugContext(ctx, "attempt to sniff fragmented QUIC client hello");
  }
  bool timed_out = false;
  while (read_more) {
    auto read = std::make_shared<PacketRead>();
    read->buffer = adapter::PacketBuffer::New(kSniffBufferSize);
    // Each read gets the full wait again: at the default 300 ms, a hello spread over three
    // datagrams can take up to about 900 ms.
    auto wait = timeout.count() > 0 ? timeout : Duration(kDefaultSniffTimeout);
    input_packet_conn->SetReadDeadline(adapter::Clock::now() + wait);
    auto done = co_await adapter::RunWithContext(ctx, ReadOnePacket(input_packet_conn, read));
    // Cleared at once, or later reads of the same flow would run into the sniff's deadline.
    input_packet_conn->SetReadDeadline(std::nullopt);
    // Tested before the read's result is used, as the context may have ended first. The read may
    // then still be pending on its own task, and closing the connection ends it.
    if (ctx->Done()) {
      input_packet_conn->Close();
      co_return ctx->Err();
    }
    if (!done->from) {
      // Silence is not a failure: the flow goes on unrecognised to the next rule. Other read
      // errors are returned and end the flow in MatchRule.
      if (done->from.error().Is(adapter::ErrDeadline())) {
        timed_out = true;
        break;
      }
      co_return done->from.error();
    }
    Error err = peek(done->buffer.Bytes());
    // Kept whatever the sniff said, since the datagram has left the socket and must be replayed.
    // It is moved only after peek has read its bytes.
    result.packets.push_back({std::move(done->buffer), *done->from});
    if (!IsNeedMoreData(err)) break;
    logger_->DebugContext(ctx, "attempt to sniff fragmented QUIC client hello");
  }
  // When the wait ran out before any datagram came, sniff_error may still be empty, so the timeout
  // has to be tested too or the flow would pass as recognised.
  if (!timed_out && !metadata.sniff_error) {
    OverrideDestination(action, metadata);
    std::string line = "sniffed packet protocol: " + metadata.protocol;
    if (!metadata.domain.empty()) line += ", domain: " + metadata.domain;
    if (!metadata.client.empty()) line += ", client: " + metadata.client;
    logger_->DebugContext(ctx, line);
  }
  co_return Error();
}

// ---- process lookup ----

bool Router::IsLocalSource(const IPAddr& address) const {
  // Only a socket on this machine has a process to find here. Loopback counts even without a
  // network manager to list the interfaces.
  if (address.Unmap().IsLoopback()) return true;
  if (!network_) return false;
  for (const auto& iface : network_->InterfaceFinder())
    for (const auto& prefix : iface.addresses)
      if (prefix.addr == address || prefix.addr == address.Unmap()) return true;
  return false;
}

void Router::SearchProcessInfo(const ContextPtr& ctx, InboundContext& m) {
  if (!process_searcher_ || m.process_info || !IsLocalSource(m.source.addr)) return;
  Socksaddr destination;
  // The client's socket was opened to the original address, so that one is preferred. If only a
  // name is known, the destination is left blank and the search has to go by the source, and flows
  // from one source to different names then share a cache entry.
  if (m.origin_destination.IsValid()) {
    destination = Socksaddr(m.origin_destination.addr, m.origin_destination.port);
  } else if (m.destination.IsIP()) {
    destination = Socksaddr(m.destination.addr, m.destination.port);
  } else {
    destination = Socksaddr(IPAddr(), 0);
  }
  auto key = ProcessCache::Key(m.network, m.source, destination);
  // The same time serves Get and Put, so the search itself uses up part of the entry's life: after
  // a search of 50 ms, the entry lasts another 150 ms.
  auto now = ProcessCache::Clock::now();
  auto entry = process_cache_->Get(key, now);
  if (!entry) {
    // No cache lock is held during the search, so two flows with the same key can both search; the
    // later Put replaces the earlier entry.
    auto found = process::FindProcessInfo(*process_searcher_, ctx, m.network, m.source, destination);
    ProcessCacheEntry e;
    if (found) {
      e.owner = std::make_shared<const adapter::ConnectionOwner>(std::move(found).value());
    } else {
      e.error = found.error();
    }
    process_cache_->Put(key, e, now);
    entry = e;
  }
  // A failed lookup, fresh or cached, does not stop the flow. process_info stays null and the
  // rules are matched without it.
  if (entry->error) {
    logger_->InfoContext(ctx, "failed to search process: ", entry->error);
    return;
  }
  m.process_info = entry->owner;
  const auto& o = *entry->owner;
  // One line is logged, for the most telling detail known: the path, then the packages, then the
  // user. A user_id of -1 means that no id is known.
  if (!o.process_path.empty()) {
    if (!o.user_name.empty()) {
      logger_->InfoContext(ctx, "found process path: ", o.process_path, ", user: ", o.user_name);
    } else if (o.user_id != -1) {
      logger_->InfoContext(ctx, "found process path: ", o.process_path, ", user id: ", o.user_id);
    } else {
      logger_->InfoContext(ctx, "found process path: ", o.process_path);
    }
  } else if (!o.android_package_names.empty()) {
    std::string names;
    for (const auto& n : o.android_package_names) names += (names.empty() ? "" : ", ") + n;
    logger_->InfoContext(ctx, "found package name: ", names);
  } else if (o.user_id != -1) {
    if (!o.user_name.empty()) {
      logger_->InfoContext(ctx, "found user: ", o.user_name);
    } else {
      logger_->InfoContext(ctx, "found user id: ", o.user_id);
    }
  }
}

// ---- construction and registration ----

Result<std::shared_ptr<adapter::Router>> NewRouter(const ContextPtr& ctx,
                                                   std::shared_ptr<log::Factory> log_factory,
                                                   const option::RouteOptions& options,
                                                   const option::DNSOptions& dns_options, RouterHooks hooks) {
  // The router has to be owned by a shared_ptr from the start, because the Ex entry points call
  // shared_from_this.
  return std::shared_ptr<adapter::Router>(
      std::make_shared<Router>(ctx, std::move(log_factory), options, dns_options, std::move(hooks)));
}

void RegisterCoreConstructors() {
  CoreConstructors core;
  core.connection_manager =
      [](CoreConstructors::LoggerPtr logger) -> Result<std::shared_ptr<adapter::ConnectionManager>> {
    return std::shared_ptr<adapter::ConnectionManager>(
        std::make_shared<ConnectionManager>(std::move(logger)));
  };
  // No hooks are passed, so the Router constructor fills in the real searcher and rule-set
  // constructors.
  core.router = [](const ContextPtr& ctx, std::shared_ptr<log::Factory> factory,
                   const option::RouteOptions& route,
                   const option::DNSOptions& dns) { return NewRouter(ctx, std::move(factory), route, dns); };
  corvane::RegisterCoreConstructors(std::move(core));
}

}  // namespace corvane::route
