/*
 * Resolves DNS exchanges and lookups by choosing a server, named by the caller or found through
 * the rules, and handing the query to the client. MatchDNS walks the rules from a given index and
 * writes their option changes into a copy made for that pass. Exchange and Lookup call it in a
 * loop and resume behind a rule whose address limits turned the answer down. Initialize has to
 * fill the rules before Start runs them. Exchange also stores address-to-name pairs, which
 * LookupReverseMapping reads.
 */
#include "engine/dns/router.h"

#include <random>

#include "engine/adapter/service_map.h"
#include "engine/common/taskmonitor/monitor.h"
#include "engine/constant/timeout.h"
#include "engine/dns/hash_seed.h"
#include "engine/dns/response.h"
#include "engine/dns/transport_adapter.h"
#include "engine/protocol/dns/rdata.h"
#include "engine/route/rule/action.h"
#include "engine/route/rule/rule.h"

namespace corvane::dns {

namespace asio = boost::asio;

namespace {

constexpr size_t kReverseMappingSize = 1024;

// A server built on the adapter base carries the older form's settings; they
// apply only where the query chose none.
void LegacyFill(DNSQueryOptions& options, const DNSTransportPtr& server) {
  auto* legacy = dynamic_cast<LegacyDNSTransport*>(server.get());
  if (!legacy) return;
  // kAsIs means that no strategy was chosen, so this must run after the rule's action has been
  // applied; a strategy set by the rule then stays.
  if (options.Strategy == option::DomainStrategy::kAsIs) options.Strategy = legacy->LegacyStrategy();
  if (!options.ClientSubnet.IsValid()) {
    if (auto subnet = legacy->LegacyClientSubnet()) options.ClientSubnet = *subnet;
  }
}

// Copies just what the action sets, so values from an earlier rule survive a later one that is
// silent about them: a route-options rule with a TTL of 60 followed by a route without a TTL still
// rewrites to 60. The cache can be switched off here but not on again, and a fake-IP server
// switches it off regardless of the action.
void FillFromAction(DNSQueryOptions& options, const rule::RuleActionDNSRouteOptions& action, bool fake_ip) {
  if (action.strategy != option::DomainStrategy::kAsIs) options.Strategy = action.strategy;
  if (fake_ip || action.disable_cache) options.DisableCache = true;
  if (action.rewrite_ttl) options.RewriteTTL = action.rewrite_ttl;
  if (action.client_subnet) options.ClientSubnet = *action.client_subnet;
}

// A reply carrying the query's ID, QR set and the given code, nothing else
// but the question section.
Message Reply(const Message& query, int rcode, bool first_question_only) {
  Message m;
  m.id = query.id;
  m.response = true;
  m.rcode = static_cast<uint8_t>(rcode);
  if (first_question_only) {
    if (!query.question.empty()) m.question.push_back(query.question[0]);
  } else {
    m.question = query.question;
  }
  return m;
}

// A record that cannot be packed or unpacked is left out without an error, so the result may be
// shorter than the input.
std::vector<RR> ToRRs(const std::vector<Record>& records) {
  std::vector<RR> out;
  for (const auto& r : records) {
    auto wire = r.Wire();
    if (!wire.ok()) continue;
    auto rr = UnpackRR(*wire);
    if (rr.ok()) out.push_back(std::move(rr).value());
  }
  return out;
}

// The query must have at least one question, since its name is passed to the action to obtain the
// records. Exchange ensures this by its check for exactly one question.
Message PredefinedResponse(const rule::RuleActionPredefined& action, const Message& query) {
  Message m = StatusResponse(query, action.rcode);
  auto sections = action.Records(query.question[0].name);
  m.answer = ToRRs(sections.answer);
  m.ns = ToRRs(sections.ns);
  m.extra = ToRRs(sections.extra);
  return m;
}

// A null checker means that the rule sets no address limit, and the callers also read it as "do
// not try further rules". Otherwise the metadata is copied now, so later changes to the context do
// not affect the check, and the closure holds the rule and the copy for as long as the client
// keeps it.
ResponseChecker AddressLimitCheck(const std::shared_ptr<adapter::DNSRule>& rule,
                                  const std::shared_ptr<adapter::InboundContext>& metadata) {
  if (!rule || !rule->WithAddressLimit()) return nullptr;
  adapter::InboundContext snapshot = metadata ? *metadata : adapter::InboundContext{};
  return [rule, snapshot = std::make_shared<const adapter::InboundContext>(std::move(snapshot))](
             const std::vector<IPAddr>& addresses) { return rule->MatchAddressLimit(*snapshot, addresses); };
}

}  // namespace

bool IsAddressQuery(const Message& message) {
  for (const auto& q : message.question) {
    if (q.type == kTypeA || q.type == kTypeAAAA || q.type == kTypeHTTPS) return true;
  }
  return false;
}

size_t Router::IPHash::operator()(const IPAddr& a) const {
  // Folds the 16 address bytes in one at a time, FNV-1a style, starting from the seed. The zone is
  // mixed in at the end, so the same link-local address on two interfaces can hash differently.
  size_t h = HashSeed();
  for (uint8_t b : a.As16()) h = (h ^ b) * 1099511628211ULL;
  return h ^ a.zone();
}

Router::Router(ContextPtr ctx, std::shared_ptr<log::ContextLogger> logger,
               std::shared_ptr<adapter::DNSTransportManager> transports, const option::DNSOptions& options)
    : ctx_(std::move(ctx)),
      logger_(std::move(logger)),
      transports_(std::move(transports)),
      client_([&] {
        const auto& c = options.raw.client;
        ClientOptions o;
        o.disable_cache = c.disable_cache;
        o.disable_expire = c.disable_expire;
        o.independent_cache = c.independent_cache;
        o.cache_capacity = c.cache_capacity;
        o.client_subnet = c.client_subnet;
        // The closure holds the context weakly and looks the store up when it is called, so a
        // cache file registered after this constructor is still found. It yields null when the
        // context is gone, no fitting store exists, or the store has this feature turned off.
        std::weak_ptr<const Context> weak = ctx_;
        o.rdrc = [weak]() -> std::shared_ptr<RDRCStore> {
          auto c = weak.lock();
          auto store = c ? std::dynamic_pointer_cast<RDRCStore>(adapter::LookupService<adapter::CacheFile>(c))
                         : nullptr;
          return store && store->StoreRDRC() ? store : nullptr;
        };
        o.logger = logger_;
        return o;
      }()),
      default_strategy_(options.raw.client.strategy) {
  // Without the option the pointer stays null, which is how Exchange and LookupReverseMapping know
  // that the mapping is off.
  if (options.raw.reverse_mapping) {
    reverse_mapping_ = std::make_unique<LRU<IPAddr, std::string, IPHash>>(kReverseMappingSize);
  }
}

// Stops at the first rule that cannot be built and names its zero-based index in the error. Rules
// are kept in configuration order, which is the order MatchDNS tries them in.
Error Router::Initialize(const std::vector<option::DNSRule>& rules) {
  rules_.reserve(rules.size());
  for (size_t i = 0; i < rules.size(); ++i) {
    auto r = rule::NewDNSRule(ctx_, logger_, rules[i], true);
    if (!r.ok()) return Wrapf(r.error(), "parse dns rule[{}]", i);
    auto action = (*r)->Action();
    if (action && action->Type() == "reject") {
      auto reject = std::static_pointer_cast<rule::RuleActionReject>(action);
      if (reject->method == option::kRejectMethodReply) {
        return Errorf("parse dns rule[{}]: reject method `reply` is not supported for DNS queries", i);
      }
    }
    rules_.push_back(std::move(r).value());
  }
  return {};
}

Error Router::Start(adapter::StartStage stage) {
  // The work is tied to a single stage; calls for the other stages succeed without doing anything.
  if (stage != adapter::StartStateStart) return {};
  taskmonitor::Monitor monitor(logger_, constant::StartTimeout);
  monitor.Start("initialize DNS client");
  client_.Start();
  monitor.Finish();
  for (size_t i = 0; i < rules_.size(); ++i) {
    monitor.Start("initialize DNS rule[", i, "]");
    Error err = rules_[i]->Start();
    monitor.Finish();
    // The first failure ends the start, leaving the rules behind it unstarted.
    if (err) return Wrapf(err, "initialize DNS rule[{}]", i);
  }
  return {};
}

// Goes on after a failure, so one rule that does not close cannot keep the others open; the
// collected errors are returned joined.
Error Router::Close() {
  taskmonitor::Monitor monitor(logger_, constant::StopTimeout);
  std::vector<Error> errors;
  for (size_t i = 0; i < rules_.size(); ++i) {
    monitor.Start("close dns rule[", i, "]");
    Error err = rules_[i]->Close();
    monitor.Finish();
    if (err) errors.push_back(Wrapf(err, "close dns rule[{}]", i));
  }
  return Join(errors);
}

void Router::ClearCache() { client_.ClearCache(); }

void Router::ResetNetwork() {
  ClearCache();
  if (!transports_) return;
  for (const auto& t : transports_->Transports()) t->Reset();
}

// Gives no name both when the mapping is off and when the address has no entry.
std::optional<std::string> Router::LookupReverseMapping(const IPAddr& address) const {
  if (!reverse_mapping_) return std::nullopt;
  auto entry = reverse_mapping_->Get(address, std::chrono::steady_clock::now());
  if (!entry) return std::nullopt;
  return entry->value;
}

// The last step in the order of precedence: a strategy from the rule's action comes first, then
// the caller's own, then the server's legacy setting, then this default. Calling it before
// LegacyFill would hide the server's setting, as the strategy would no longer be kAsIs.
void Router::ApplyDefaultStrategy(DNSQueryOptions& options) const {
  if (options.Strategy == option::DomainStrategy::kAsIs) options.Strategy = default_strategy_;
}

// Returns one of three shapes: a rule without a server for predefined and reject actions, a rule
// with its server for a route, or the default server with no rule and index -1. The default server
// may itself be null, which the callers must check.
Router::Match Router::MatchDNS(const ContextPtr& ctx, bool allow_fake_ip, int previous, bool address_query,
                               DNSQueryOptions& options) {
  auto metadata = adapter::ContextFrom(ctx);
  // The walk begins behind the previous match: -1 starts at rule 0, and a rejection by rule 2
  // resumes at rule 3.
  for (size_t i = static_cast<size_t>(previous + 1); i < rules_.size(); ++i) {
    const auto& r = rules_[i];
    // Address limits are judged on the addresses of the answer, so such a rule has nothing to test
    // when the query asks for none.
    if (r->WithAddressLimit() && !address_query) continue;
    // The rules share one metadata object, so the match state left by the previous rule is cleared
    // before the next one is tried.
    metadata->ResetRuleCache();
    if (!r->Match(*metadata)) continue;
    auto action = r->Action();
    if (logger_->Enabled(log::LevelDebug)) {
      std::string text = r->String();
      logger_->DebugContext(ctx, "match[", i, "] ", text, text.empty() ? "=> " : " => ", action->String());
    }
    const std::string type = action->Type();
    if (type == "predefined" || type == "reject") return {nullptr, r, static_cast<int>(i)};
    if (type == "route") {
      const auto& route = static_cast<const rule::RuleActionDNSRoute&>(*action);
      auto server = transports_->Transport(route.server);
      if (!server) {
        logger_->ErrorContext(ctx, "transport not found: ", route.server);
        // A route to an unknown server does not fail the query; later rules or the default server
        // still get their turn.
        continue;
      }
      bool fake_ip = (*server)->Type() == "fakeip";
      // This comes before the options are touched, so a skipped fake-IP route leaves no trace in
      // them.
      if (fake_ip && !allow_fake_ip) continue;
      FillFromAction(options, route, fake_ip);
      LegacyFill(options, *server);
      return {*server, r, static_cast<int>(i)};
    }
    // Not a deciding action: it changes the options and the walk goes on, so several such rules
    // can add up before a route or the default server is reached.
    if (type == "route-options") {
      FillFromAction(options, static_cast<const rule::RuleActionDNSRouteOptions&>(*action), false);
    }
  }
  auto server = transports_->Default();
  if (server) LegacyFill(options, server);
  return {server, nullptr, -1};
}

asio::awaitable<Result<std::shared_ptr<Message>>> Router::Exchange(ContextPtr ctx,
                                                                   std::shared_ptr<Message> message,
                                                                   DNSQueryOptions options) {
  // A message without a question is answered with a format error too, and the code below may rely
  // on question[0].
  if (message->question.size() != 1) {
    logger_->WarnContext(ctx, "bad question size: ", message->question.size());
    co_return std::make_shared<Message>(Reply(*message, kRcodeFormatError, false));
  }
  // The coroutine holds the message through its own shared pointer, so this reference stays valid
  // across the awaits below.
  const Question& question = message->question[0];
  // Built only for a line that is written: most exchanges log nothing.
  auto question_text = [&question] { return FormatQuestion(QuestionText(question)); };
  if (logger_->Enabled(log::LevelDebug)) logger_->DebugContext(ctx, "exchange ", question_text());

  auto [ectx, metadata] = adapter::ExtendContext(ctx);
  // The destination is cleared so that rules judge the query by its name and type rather than by
  // an address from the surrounding connection.
  metadata->destination = Socksaddr();
  metadata->query_type = question.type;
  if (question.type == kTypeA) metadata->ip_version = 4;
  if (question.type == kTypeAAAA) metadata->ip_version = 6;
  metadata->domain = std::string(FqdnToDomain(question.name));

  Result<std::shared_ptr<Message>> result = Error();
  DNSTransportPtr used;
  if (options.Transport) {
    used = options.Transport;
    LegacyFill(options, used);
    ApplyDefaultStrategy(options);
    result = co_await client_.Exchange(ectx, used, message, options, nullptr);
  } else {
    const bool address_query = IsAddressQuery(*message);
    int index = -1;
    for (;;) {
      // Each pass starts again from the caller's options and a new context, so changes made on the
      // way to a rejected rule do not carry over to the next pass.
      DNSQueryOptions opts = options;
      ContextPtr cctx = adapter::OverrideContext(ectx);
      Match m = MatchDNS(cctx, true, index, address_query, opts);
      if (m.rule) {
        auto action = m.rule->Action();
        if (action->Type() == "predefined") {
          co_return std::make_shared<Message>(
              PredefinedResponse(static_cast<const rule::RuleActionPredefined&>(*action), *message));
        }
        if (action->Type() == "reject") {
          auto reject = std::static_pointer_cast<rule::RuleActionReject>(action);
          // The default method yields a REFUSED reply as a successful result; other methods, such
          // as drop, come back as an error for the caller to act on.
          if (reject->method == option::kRejectMethodDefault) {
            co_return std::make_shared<Message>(Reply(*message, kRcodeRefused, true));
          }
          co_return reject->Error(cctx);
        }
      }
      if (!m.server) co_return Error::New("no DNS server");
      ResponseChecker checker = AddressLimitCheck(m.rule, adapter::ContextFrom(cctx));
      ApplyDefaultStrategy(opts);
      used = m.server;
      result = co_await client_.Exchange(cctx, m.server, message, opts, checker);
      if (result.ok()) break;
      const Error& err = result.error();
      if (err.Is(ErrResponseRejectedCached())) {
        logger_->DebugContext(ctx, "response rejected for ", question_text(), ": ", err, " (cached)");
      } else if (err.Is(ErrResponseRejected())) {
        logger_->DebugContext(ctx, "response rejected for ", question_text(), ": ", err);
      } else {
        logger_->ErrorContext(ctx, "exchange failed for ", question_text(), ": ", err);
      }
      // Only a rejected answer from a rule with address limits leads to another pass; a timeout
      // ends the exchange. The loop must end, because each pass resumes at a higher index and the
      // default server comes with no rule and therefore no checker.
      if (!checker || !err.Is(ErrResponseRejected())) break;
      index = m.index;
    }
  }
  if (!result.ok()) co_return result.error();

  auto& answer = *result;
  // Fake addresses are kept out of the mapping. Predefined and refused replies have returned
  // earlier and are not recorded either.
  if (reverse_mapping_ && answer && !answer->answer.empty() && used && used->Type() != "fakeip") {
    auto now = std::chrono::steady_clock::now();
    for (const auto& rr : answer->answer) {
      auto address = RecordAddress(rr);
      if (!address) continue;
      // The name is the record's owner, not the name asked for: behind a CNAME from alias.test to
      // target.test, the address maps to target.test. The entry's deadline is the record's TTL
      // counted from now.
      reverse_mapping_->Put(*address, std::string(FqdnToDomain(rr.name)), now + std::chrono::seconds(rr.ttl));
    }
  }
  co_return result;
}

// Turns a successful but empty result into an error, so callers need not treat "no addresses"
// apart. Rejections are logged at debug level since they are part of normal rule handling, other
// failures as errors, and the returned error is prefixed with the domain.
Result<std::vector<IPAddr>> Router::ReportLookup(const ContextPtr& ctx, const std::string& domain,
                                                 Result<std::vector<IPAddr>> result) {
  Error err = result.ok() ? Error() : result.error();
  if (!err && result->empty()) err = Error::New("empty result");
  if (!err) return result;
  if (err.Is(ErrResponseRejectedCached())) {
    logger_->DebugContext(ctx, "response rejected for ", domain, " (cached)");
  } else if (err.Is(ErrResponseRejected())) {
    logger_->DebugContext(ctx, "response rejected for ", domain);
  } else {
    logger_->ErrorContext(ctx, "lookup failed for ", domain, ": ", err);
  }
  return Wrapf(err, "lookup {}", domain);
}

asio::awaitable<Result<std::vector<IPAddr>>> Router::Lookup(ContextPtr ctx, std::string domain,
                                                            DNSQueryOptions options) {
  logger_->DebugContext(ctx, "lookup domain ", domain);
  auto [ectx, metadata] = adapter::ExtendContext(ctx);
  metadata->destination = Socksaddr();
  metadata->domain = std::string(FqdnToDomain(domain));

  Result<std::vector<IPAddr>> result = Error();
  if (options.Transport) {
    LegacyFill(options, options.Transport);
    ApplyDefaultStrategy(options);
    result = co_await client_.Lookup(ectx, options.Transport, domain, options, nullptr);
    result = ReportLookup(ctx, domain, std::move(result));
  } else {
    int index = -1;
    for (;;) {
      DNSQueryOptions opts = options;
      ContextPtr cctx = adapter::OverrideContext(ectx);
      // Fake-IP routes are passed over for lookups, and rules with address limits do apply, since
      // a lookup asks for addresses.
      Match m = MatchDNS(cctx, false, index, true, opts);
      if (m.rule) {
        auto action = m.rule->Action();
        if (action->Type() == "reject") {
          // There is no message to carry a REFUSED code here, so even the default method gives an
          // error.
          co_return std::static_pointer_cast<rule::RuleActionReject>(action)->Error(cctx);
        }
        if (action->Type() == "predefined") {
          const auto& predefined = static_cast<const rule::RuleActionPredefined&>(*action);
          if (predefined.rcode != kRcodeSuccess) {
            result = NewRcodeError(predefined.rcode);
          } else {
            std::vector<IPAddr> addresses;
            // Stripping and re-adding the final dot gives the same owner name for "fixed.test" and
            // "fixed.test.". The addresses are taken as the rule lists them, without regard to the
            // strategy.
            for (const auto& rr : ToRRs(predefined.Records(Fqdn(FqdnToDomain(domain))).answer)) {
              if (auto a = RecordAddress(rr)) addresses.push_back(*a);
            }
            result = std::move(addresses);
          }
          result = ReportLookup(ctx, domain, std::move(result));
          break;
        }
      }
      if (!m.server) {
        result = ReportLookup(ctx, domain, Error::New("no DNS server"));
        break;
      }
      ResponseChecker checker = AddressLimitCheck(m.rule, adapter::ContextFrom(cctx));
      ApplyDefaultStrategy(opts);
      result = co_await client_.Lookup(cctx, m.server, domain, opts, checker);
      // Without a checker the first outcome is final. With one, any failure moves on to later
      // rules, a timeout included, which is more lenient than Exchange.
      if (!checker || result.ok()) {
        result = ReportLookup(ctx, domain, std::move(result));
        break;
      }
      // Called for its log line alone; the error is dropped because a later rule or the default
      // server decides the outcome.
      ReportLookup(ctx, domain, std::move(result));
      index = m.index;
    }
  }
  if (result.ok() && !result->empty()) {
    std::string text;
    for (const auto& a : *result) text += (text.empty() ? "" : " ") + a.String();
    logger_->InfoContext(ctx, "lookup succeed for ", domain, ": ", text);
  }
  co_return result;
}

// The transport manager must already be registered in the context. The returned router has no
// rules yet; the caller still has to run Initialize and Start.
Result<std::shared_ptr<Router>> NewRouter(const ContextPtr& ctx, std::shared_ptr<log::Factory> factory,
                                          const option::DNSOptions& options) {
  auto transports = adapter::LookupService<adapter::DNSTransportManager>(ctx);
  if (!transports) return Error::New("missing DNS transport manager");
  return std::make_shared<Router>(ctx, factory->NewLogger("dns"), std::move(transports), options);
}

}  // namespace corvane::dns
