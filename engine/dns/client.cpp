/*
 * Answers DNS questions through a transport, with a response cache in front and a store of
 * rejected questions for callers that pass a checker. Exchange is the core: it applies the
 * strategy and client subnet, tries the cache, makes equal queries wait for the one under way,
 * then evens out the reply's TTLs and stores it. Lookup reaches it through LookupToExchange, with
 * A and AAAA as two tasks whose results it joins. The rejection store comes into use only after
 * Start.
 */
#include "engine/dns/client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <random>

#include "base/async_broadcast.h"
#include "base/async_event.h"
#include "engine/adapter/socket_conn.h"
#include "engine/dns/hash_seed.h"
#include "engine/dns/ldns_record.h"
#include "engine/dns/response.h"
#include "engine/protocol/dns/rdata.h"

namespace corvane::dns {

namespace asio = boost::asio;

namespace {

constexpr auto kDefaultTimeout = std::chrono::seconds(10);
constexpr uint32_t kMinCacheCapacity = 1024;

const ContextKey<std::string> kTransportKey{"dns transport"};

class CachedRejectionNode final : public ErrorNode {
 public:
  std::string Text() const override { return "response rejected: cached"; }
  // The plain rejection is the cause, so code that follows causes sees a cached rejection as a
  // rejection too. The pointer stays valid because that error is a static.
  const ErrorNode* Cause() const override { return ErrResponseRejected().node(); }
};

// One question, nothing in the authority section, and at most a plain OPT
// record: only such a query has an answer that any equal query may share.
bool IsSimple(const Message& m) {
  if (m.question.size() != 1 || !m.ns.empty()) return false;
  if (m.extra.empty()) return true;
  if (m.extra.size() != 1) return false;
  const RR& opt = m.extra[0];
  // An OPT record keeps its extended rcode, version and flags in the TTL field, so zero there
  // rules out a DNSSEC request, and empty data rules out options such as a client subnet.
  return opt.type == kTypeOPT && OptUDPSize(opt) > 0 && opt.ttl == 0 && opt.rdata.empty();
}

// A name error is a real answer about the name, so it may be cached and put to a checker; other
// failures may not.
bool Acceptable(int rcode) { return rcode == kRcodeSuccess || rcode == kRcodeNameError; }

template <typename F>
void ForEachRecord(Message& m, F f) {
  for (auto* section : {&m.answer, &m.ns, &m.extra}) {
    for (auto& rr : *section) {
      // The TTL field of an OPT record holds flags and not a lifetime, so rewriting it would
      // corrupt them.
      if (rr.type != kTypeOPT) f(rr);
    }
  }
}

uint32_t MinTTL(Message& m) {
  uint32_t ttl = 0;
  ForEachRecord(m, [&](RR& rr) {
    // Zero TTLs are passed over: 0, 300 and 60 give 60. The result is zero only if no record has a
    // positive TTL.
    if (rr.ttl != 0 && (ttl == 0 || rr.ttl < ttl)) ttl = rr.ttl;
  });
  return ttl;
}

std::string RecordText(const RR& rr) {
  auto wire = PackRR(rr);
  // A record that cannot be packed or read back is logged by its name alone.
  if (!wire.ok()) return rr.name;
  auto record = Record::FromWire(*wire);
  return record.ok() ? record->Text() : rr.name;
}

// Lands the flight when Exchange is left by whatever path, an early return or an exception
// included; without it the waiters could stay asleep. With no function set it does nothing.
struct FlightGuard {
  Client* client = nullptr;
  std::function<void()> land;
  ~FlightGuard() {
    if (land) land();
  }
};

// The two families of a dual-stack lookup, each a task of its own.
struct LookupPair {
  explicit LookupPair(asio::any_io_executor executor) : event(executor) {}
  std::mutex mu;
  // Slot 0 is for A and slot 1 for AAAA. A slot is read only after done has reached 2.
  Result<std::vector<IPAddr>> results[2] = {Error(), Error()};
  int done = 0;
  tarvo::AsyncEvent event;
};

}  // namespace

const Error& ErrNotCached() {
  static const Error e = Error::New("not cached");
  return e;
}
const Error& ErrResponseRejected() {
  static const Error e = Error::New("response rejected");
  return e;
}
const Error& ErrResponseRejectedCached() {
  static const Error e(std::make_shared<CachedRejectionNode>());
  return e;
}

ContextPtr ContextWithTransportTag(const ContextPtr& ctx, std::string tag) {
  return WithValue(ctx, kTransportKey, std::move(tag));
}

const std::string* TransportTagFromContext(const ContextPtr& ctx) { return ctx->Value(kTransportKey); }

// Puts the prefix into the query's OPT record, replacing a subnet option already there. With copy
// false the message itself is changed, except that a message without an OPT record is copied in
// either case.
std::shared_ptr<Message> SetClientSubnet(std::shared_ptr<Message> message, const Prefix& prefix, bool copy) {
  std::optional<size_t> chosen;
  bool has_subnet = false;
  for (size_t i = 0; i < message->extra.size(); ++i) {
    if (message->extra[i].type != kTypeOPT) continue;
    // Without a subnet option anywhere, the last OPT record is the one that stays chosen.
    chosen = i;
    auto options = ParseEDNSOptions(message->extra[i].rdata);
    if (!options.ok()) continue;
    bool found = false;
    for (const auto& o : *options) found = found || o.code == kEDNSClientSubnet;
    if (found) {
      has_subnet = true;
      break;
    }
  }
  std::shared_ptr<Message> out;
  if (!chosen) {
    out = std::make_shared<Message>(*message);
    RR opt = NewOpt(0);
    opt.ttl = 0;
    out->extra.push_back(std::move(opt));
    chosen = out->extra.size() - 1;
  } else if (copy) {
    out = std::make_shared<Message>(*message);
  } else {
    out = std::move(message);
  }
  // Taken only after the push above, which may move the vector's elements.
  RR& opt = out->extra[*chosen];
  auto parsed = ParseEDNSOptions(opt.rdata);
  // Options that do not parse are dropped, and the record then holds the subnet alone.
  std::vector<EDNSOption> options = parsed.ok() ? *parsed : std::vector<EDNSOption>{};
  EDNSOption subnet = ClientSubnetOption(prefix);
  if (has_subnet) {
    for (auto& o : options) {
      if (o.code == kEDNSClientSubnet) {
        o = subnet;
        break;
      }
    }
  } else {
    options.push_back(std::move(subnet));
  }
  SetEDNSOptions(opt, options);
  return out;
}

size_t Client::CacheKeyHash::operator()(const CacheKey& k) const {
  size_t h = HashSeed();
  // The running value feeds into each step, so the order of the fields matters and swapped parts
  // do not simply cancel out.
  auto mix = [&h](size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  mix(std::hash<std::string>{}(k.question.name));
  mix(k.question.type);
  mix(k.question.qclass);
  mix(std::hash<std::string>{}(k.transport));
  return h;
}

// A zero time-out means ten seconds, and the capacity is raised to at least 1024: 100 becomes
// 1024, while 5000 stays. With caching disabled cache_ stays null, which the methods that use it
// test for.
Client::Client(ClientOptions options)
    : timeout_(options.timeout.count() == 0 ? std::chrono::nanoseconds(kDefaultTimeout) : options.timeout),
      disable_cache_(options.disable_cache),
      disable_expire_(options.disable_expire),
      independent_cache_(options.independent_cache),
      client_subnet_(std::move(options.client_subnet)),
      init_rdrc_(std::move(options.rdrc)),
      logger_(std::move(options.logger)) {
  if (!disable_cache_) {
    cache_ = std::make_unique<LRU<CacheKey, Message, CacheKeyHash>>(
        std::max(options.cache_capacity, kMinCacheCapacity));
  }
}

Client::~Client() = default;

void Client::Start() {
  // Until this has run rdrc_ is null, and Exchange neither consults nor fills it.
  if (init_rdrc_) rdrc_ = init_rdrc_();
}

void Client::ClearCache() {
  if (cache_) cache_->Clear();
}

// The first caller for a key becomes its owner and has to call LandFlight; those who come later
// get the same broadcast to wait on.
std::shared_ptr<tarvo::AsyncBroadcast> Client::TakeFlight(const CacheKey& key, bool* mine, uint64_t* seen) {
  std::lock_guard lock(flights_mu_);
  auto [it, inserted] = flights_.try_emplace(key, nullptr);
  if (inserted) it->second = std::make_shared<tarvo::AsyncBroadcast>();
  *mine = inserted;
  // Read under the lock: the owner removes the key under it before it
  // notifies, so a notification cannot fall between this and the wait.
  *seen = it->second->Generation();
  return it->second;
}

void Client::LandFlight(const CacheKey& key, const std::shared_ptr<tarvo::AsyncBroadcast>& flight) {
  {
    std::lock_guard lock(flights_mu_);
    auto it = flights_.find(key);
    // The pointer is compared as well, so that landing cannot remove a newer flight under the same
    // key.
    if (it != flights_.end() && it->second == flight) flights_.erase(it);
  }
  // The key is gone by now, so a task arriving from here on starts its own flight and does not
  // join a finished one.
  flight->NotifyAll();
}

std::optional<Client::Loaded> Client::LoadResponse(const Question& question, const std::string& transport) {
  if (!cache_) return std::nullopt;
  auto now = std::chrono::steady_clock::now();
  // Unless the cache is kept per transport, the transport part is empty and all transports share
  // one entry. StoreCache has to build the key the same way.
  auto entry = cache_->Get(CacheKey{question, independent_cache_ ? transport : std::string()}, now);
  if (!entry) return std::nullopt;
  Loaded out{std::move(entry->value), 0};
  // Without expiry the records keep their stored TTLs, and remaining is left at zero.
  if (disable_expire_ || !entry->expires) return out;
  auto left = std::chrono::duration_cast<std::chrono::seconds>(*entry->expires - now).count();
  out.remaining = left < 0 ? 0 : static_cast<uint32_t>(left);
  uint32_t origin = MinTTL(out.message);
  ForEachRecord(out.message, [&](RR& rr) {
    if (origin == 0) {
      rr.ttl = out.remaining;
    } else {
      // Takes the time spent in the cache off each record: a lowest TTL of 300 with 100 seconds
      // left means 200 have passed, so 300 becomes 100. A record shorter than that stops at zero
      // and does not wrap around.
      uint32_t passed = origin - std::min(origin, out.remaining);
      rr.ttl = rr.ttl > passed ? rr.ttl - passed : 0;
    }
  });
  return out;
}

void Client::StoreCache(const std::string& transport, const Question& question, const Message& answer,
                        uint32_t ttl) {
  // An answer with a TTL of zero is not kept, even when expiry is disabled.
  if (ttl == 0 || !cache_) return;
  std::optional<std::chrono::steady_clock::time_point> expires;
  if (!disable_expire_) expires = std::chrono::steady_clock::now() + std::chrono::seconds(ttl);
  cache_->Put(CacheKey{question, independent_cache_ ? transport : std::string()}, answer, expires);
}

std::shared_ptr<Message> Client::CachedAnswer(const ContextPtr& ctx, const Question& question,
                                              const std::string& tag, const ResponseChecker& checker,
                                              uint16_t id) {
  auto hit = LoadResponse(question, tag);
  if (!hit) return nullptr;
  // A cached answer has to pass the same check as a fresh one; one that
  // fails is asked for again.
  if (checker && !(Acceptable(hit->message.rcode) && checker(MessageToAddresses(hit->message)))) return nullptr;
  LogResponse(ctx, "cached", hit->message, hit->remaining, true);
  // The stored message carries the id of an earlier exchange, and the asker needs its own.
  hit->message.id = id;
  return std::make_shared<Message>(std::move(hit->message));
}

void Client::LogResponse(const ContextPtr& ctx, const char* verb, const Message& message, uint32_t ttl,
                         bool header) {
  // The header line reads question[0], so a message without a question is not logged.
  if (!logger_ || message.question.empty()) return;
  if (header && logger_->Enabled(log::LevelDebug)) {
    logger_->DebugContext(ctx, verb, " ", FqdnToDomain(message.question[0].name), " ",
                          RcodeName(message.rcode), " ", ttl);
  }
  if (!logger_->Enabled(log::LevelInfo)) return;
  for (const auto* section : {&message.answer, &message.ns, &message.extra}) {
    for (const auto& rr : *section) {
      logger_->InfoContext(ctx, verb, " ", RRTypeName(rr.type), " ", FormatQuestion(RecordText(rr)));
    }
  }
}

asio::awaitable<Result<std::shared_ptr<Message>>> Client::Exchange(ContextPtr ctx, DNSTransportPtr transport,
                                                                   std::shared_ptr<Message> message,
                                                                   DNSQueryOptions options,
                                                                   ResponseChecker checker) {
  if (message->question.empty()) {
    if (logger_) logger_->WarnContext(ctx, "bad question size: ", 0);
    // A query without a question gets a format-error reply and not an Error.
    co_return std::make_shared<Message>(StatusResponse(*message, kRcodeFormatError));
  }
  const Question question = message->question[0];
  // A question for the family the strategy excludes gets an empty success without reaching the
  // transport.
  if ((question.type == kTypeA && options.Strategy == option::DomainStrategy::kIPv6Only) ||
      (question.type == kTypeAAAA && options.Strategy == option::DomainStrategy::kIPv4Only)) {
    if (logger_) logger_->DebugContext(ctx, "strategy rejected");
    co_return std::make_shared<Message>(StatusResponse(*message, kRcodeSuccess));
  }

  std::optional<Prefix> subnet;
  if (options.ClientSubnet.IsValid()) {
    subnet = options.ClientSubnet;
  } else if (client_subnet_) {
    subnet = client_subnet_;
  }
  // The subnet given with the query wins over the client's own. The copy keeps the caller's
  // message as it was.
  if (subnet) message = SetClientSubnet(message, *subnet, true);

  // Judged after the subnet went in: its option data makes the query no longer simple, so such a
  // query bypasses the cache.
  bool cache =
      IsSimple(*message) && !options.ClientSubnet.IsValid() && !disable_cache_ && !options.DisableCache;
  const std::string tag = transport->Tag();

  // Declared outside the block below so that it lasts until Exchange returns. The flight then
  // lands after StoreCache, and the waiters it wakes can find the answer.
  FlightGuard guard;
  if (cache) {
    // An answer already cached needs no flight; a miss (or a cached answer
    // the checker refuses) takes one and looks again under it.
    if (auto hit = CachedAnswer(ctx, question, tag, checker, message->id)) co_return hit;
    CacheKey key{question, tag};
    bool mine = false;
    uint64_t seen = 0;
    auto flight = TakeFlight(key, &mine, &seen);
    if (mine) {
      // Holds a plain pointer to the client, which therefore has to outlive its running exchanges.
      guard.land = [this, key, flight] { LandFlight(key, flight); };
    } else {
      co_await adapter::RunWithContext(ctx, flight->Wait(seen));
      if (ctx->Done()) co_return ctx->Err();
    }
    // For the owner this catches an answer stored between the first look and taking the flight;
    // for a waiter it is the owner's result. A waiter that finds none, say after a failed query,
    // goes on to ask the transport itself.
    if (auto hit = CachedAnswer(ctx, question, tag, checker, message->id)) co_return hit;
  }

  const uint16_t id = message->id;
  // The tag in the context names the transport now being asked. Meeting it again means the
  // transport's own work led back to it, for instance to resolve its server's name, and would go
  // round forever.
  if (const std::string* asked = TransportTagFromContext(ctx); asked && *asked == tag) {
    co_return Errorf("DNS query loopback in transport[{}]", tag);
  }
  ContextPtr tctx = ContextWithTransportTag(ctx, tag);

  // Saves a round trip for a question whose answer was turned down before. Without a checker the
  // store is not consulted, as nothing would reject the answer.
  if (cache && checker && rdrc_ && rdrc_->LoadRDRC(tag, question.name, question.type)) {
    co_return ErrResponseRejectedCached();
  }

  std::shared_ptr<Message> response;
  {
    auto [ectx, cancel] = WithTimeout(tctx, timeout_);
    auto r = co_await transport->Exchange(ectx, message);
    cancel(Error());
    if (!r.ok()) {
      // An error that carries a response code becomes a reply with that code; others end the
      // exchange.
      auto rcode = RcodeOf(r.error());
      if (!rcode) co_return r.error();
      response = std::make_shared<Message>(StatusResponse(*message, *rcode));
    } else {
      response = std::move(r).value();
      StripPadding(*response);
    }
  }

  // Has to come before the checker: a server failure is then neither cached nor remembered as a
  // rejection, since it says nothing lasting about the name.
  if (!Acceptable(response->rcode)) cache = false;
  if (checker) {
    bool rejected = !Acceptable(response->rcode) || !checker(MessageToAddresses(*response));
    if (rejected) {
      if (cache && rdrc_) rdrc_->SaveRDRCAsync(tag, question.name, question.type, logger_);
      LogResponse(ctx, "rejected", *response, 0, false);
      co_return ErrResponseRejected();
    }
  }

  if (question.type == kTypeHTTPS) {
    if (options.Strategy == option::DomainStrategy::kIPv4Only ||
        options.Strategy == option::DomainStrategy::kIPv6Only) {
      // An HTTPS record can carry address hints, so those of the excluded family are removed;
      // otherwise they would get past the strategy.
      uint16_t key = options.Strategy == option::DomainStrategy::kIPv4Only ? kSVCBIPv6Hint : kSVCBIPv4Hint;
      for (auto& rr : response->answer) {
        if (rr.type == kTypeHTTPS) RemoveSVCBParam(rr, key);
      }
    }
  }

  uint32_t ttl = 0;
  if (response->answer.empty()) {
    for (const auto& rr : response->ns) {
      if (rr.type != kTypeSOA) continue;
      // An empty answer lives as long as the SOA record allows, the lower of its TTL and its
      // minimum field: 3600 and 300 give 300. Only the first SOA counts.
      ttl = std::min(rr.ttl, SOAMinimum(rr).value_or(rr.ttl));
      break;
    }
  }
  if (ttl == 0) ttl = MinTTL(*response);
  // Applies even when it is zero, which keeps the answer out of the cache.
  if (options.RewriteTTL) ttl = *options.RewriteTTL;
  // One TTL for all records lets LoadResponse age them evenly later.
  ForEachRecord(*response, [ttl](RR& rr) { rr.ttl = ttl; });

  if (cache) StoreCache(tag, question, *response, ttl);
  response->id = id;

  if (const RR* answer_opt = FindOpt(*response)) {
    const RR* query_opt = FindOpt(*message);
    if (!query_opt || OptVersion(*query_opt) < OptVersion(*answer_opt)) {
      // Read before RemoveOpt, because answer_opt points into the section that call edits. A query
      // without an OPT record gets none back.
      uint16_t udp = OptUDPSize(*answer_opt);
      bool do_bit = OptDO(*answer_opt);
      bool query_had = query_opt != nullptr;
      RemoveOpt(*response);
      if (query_had) response->extra.push_back(NewOpt(udp, do_bit));
    }
  }

  LogResponse(ctx, "exchanged", *response, ttl, true);
  co_return response;
}

// Turns an exchange into addresses. A code other than success becomes an error here, whereas
// Exchange hands it back as a reply. The cache is tried first so that a hit needs no query
// message; a hit the checker refuses goes on to Exchange.
asio::awaitable<Result<std::vector<IPAddr>>> Client::LookupToExchange(ContextPtr ctx,
                                                                      DNSTransportPtr transport,
                                                                      std::string name, uint16_t qtype,
                                                                      DNSQueryOptions options,
                                                                      ResponseChecker checker) {
  Question question{name, qtype, kClassINET};
  if (!disable_cache_ && !options.DisableCache) {
    if (auto hit = LoadResponse(question, transport->Tag())) {
      bool accepted =
          !checker || (Acceptable(hit->message.rcode) && checker(MessageToAddresses(hit->message)));
      if (accepted) {
        if (hit->message.rcode != kRcodeSuccess) co_return NewRcodeError(hit->message.rcode);
        co_return MessageToAddresses(hit->message);
      }
    }
  }
  auto query = std::make_shared<Message>();
  query->recursion_desired = true;
  query->question.push_back(question);
  auto answer = co_await Exchange(ctx, transport, query, options, checker);
  if (!answer.ok()) co_return answer.error();
  if ((*answer)->rcode != kRcodeSuccess) co_return NewRcodeError((*answer)->rcode);
  co_return MessageToAddresses(**answer);
}

namespace {

// One half of a dual-stack lookup. It runs detached, so it takes its arguments by value and shares
// ownership of the pair.
asio::awaitable<void> LookupFamily(
    ContextPtr ctx, DNSTransportPtr transport, std::string name, uint16_t qtype,
    DNSQueryOptions options, ResponseChecker checker, std::shared_ptr<LookupPair> pair, int slot,
    std::function<asio::awaitable<Result<std::vector<IPAddr>>>(ContextPtr, DNSTransportPtr, std::string,
                                                               uint16_t, DNSQueryOptions, ResponseChecker)>
        run) {
  auto r = co_await run(ctx, transport, name, qtype, options, checker);
  {
    std::lock_guard lock(pair->mu);
    pair->results[slot] = std::move(r);
    // Raised under the lock together with the result and before the wake-up, so a reader that sees
    // 2 finds both slots filled.
    ++pair->done;
  }
  pair->event.Notify();
}

}  // namespace

asio::awaitable<Result<std::vector<IPAddr>>> Client::Lookup(ContextPtr ctx, DNSTransportPtr transport,
                                                            std::string domain, DNSQueryOptions options,
                                                            ResponseChecker checker) {
  std::string name = Fqdn(FqdnToDomain(domain));
  auto strategy = options.Strategy;
  if (options.LookupStrategy != 0) {
    strategy = static_cast<option::DomainStrategy>(options.LookupStrategy);
    // Written back because Exchange reads options.Strategy when it turns a family away.
    options.Strategy = strategy;
  }
  if (strategy == option::DomainStrategy::kIPv4Only) {
    co_return co_await LookupToExchange(ctx, transport, name, kTypeA, options, checker);
  }
  if (strategy == option::DomainStrategy::kIPv6Only) {
    co_return co_await LookupToExchange(ctx, transport, name, kTypeAAAA, options, checker);
  }

  auto executor = co_await asio::this_coro::executor;
  auto pair = std::make_shared<LookupPair>(executor);
  auto [tctx, cancel] = WithCancel(ctx);
  auto run = [this](ContextPtr c, DNSTransportPtr t, std::string n, uint16_t q, DNSQueryOptions o,
                    ResponseChecker k) { return LookupToExchange(c, t, n, q, o, k); };
  asio::co_spawn(executor, LookupFamily(tctx, transport, name, kTypeA, options, checker, pair, 0, run),
                 asio::detached);
  asio::co_spawn(executor,
                 LookupFamily(tctx, transport, name, kTypeAAAA, options, checker, pair, 1, run),
                 asio::detached);
  // Wakes the loop below when the caller gives up. The registration is held in a variable so that
  // it lasts as long as the loop.
  Context::Registration wake = ctx->OnDone([pair](const Error&) { pair->event.Notify(); });
  bool ended = false;
  // A wake-up can mean a finished family or an ended context, so both are checked anew each time.
  // After cancelling, the loop still waits for the two tasks, because they use this client and
  // must not outlive the call.
  for (;;) {
    {
      std::lock_guard lock(pair->mu);
      if (pair->done == 2) break;
    }
    if (!ended && ctx->Done()) {
      ended = true;
      cancel(Error());
    }
    co_await pair->event.Wait();
  }
  cancel(Error());
  if (ended) co_return ctx->Err();

  std::vector<Error> errors;
  const char* names[2] = {"exchange4", "exchange6"};
  std::vector<IPAddr> found[2];
  // No lock is needed here: both tasks have written their slots, and done was seen at 2 under the
  // lock.
  for (int i = 0; i < 2; ++i) {
    if (pair->results[i].ok()) {
      found[i] = std::move(pair->results[i]).value();
    } else {
      errors.push_back(Wrap(pair->results[i].error(), names[i]));
    }
  }
  // One family's failure counts only if neither found an address: an A error beside two AAAA
  // addresses gives those two. If both are empty and no error occurred, the result is an empty
  // list.
  if (found[0].empty() && found[1].empty()) {
    Error err = Join(errors);
    if (err) co_return err;
    co_return std::vector<IPAddr>{};
  }
  // IPv6 addresses come first only under the prefer-IPv6 strategy; otherwise IPv4 leads.
  int first = strategy == option::DomainStrategy::kPreferIPv6 ? 1 : 0;
  std::vector<IPAddr> out = std::move(found[first]);
  out.insert(out.end(), found[1 - first].begin(), found[1 - first].end());
  co_return out;
}

}  // namespace corvane::dns
