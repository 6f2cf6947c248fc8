/*
 * Answers DNS queries from the hosts file or from the system's own DNS servers. Exchange() looks
 * up address questions in the hosts file first, then takes a snapshot of the resolver settings and
 * turns the question name into candidate names. Address questions race all candidates and other
 * questions try them in turn; each candidate goes through the server list, and each attempt uses
 * UDP and turns to TCP when a message does not fit. The settings are shared by the transports of
 * the process and replaced as a whole, so a running query keeps the snapshot it began with.
 */
#include "engine/dns/transport/local/local.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <optional>
#include <random>

#include "base/async_event.h"
#include "base/sys_error.h"
#include "engine/adapter/service_map.h"
#include "engine/common/dialer/dialer.h"
#include "engine/dns/dialer.h"
#include "engine/dns/response.h"
#include "engine/dns/transport/stream.h"
#include "engine/dns/transport/tcp.h"
#include "engine/protocol/dns/rdata.h"
#include "platform/net.h"

namespace corvane::dns::local {

namespace asio = boost::asio;
using transport::Awaitable;

namespace {

constexpr auto kRereadInterval = std::chrono::seconds(5);
// What the request offers and the reader accepts.
constexpr uint16_t kUDPSize = 16384;
// Counted with the final dot, so a name written without one may have 253 characters.
constexpr size_t kMaxNameLength = 254;

// The steady clock keeps changes of the wall-clock time from stretching or cutting the reread
// interval. Current() takes the ticks as nanoseconds.
int64_t NowNanos() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

uint16_t RandomID() {
  // A generator per thread, seeded once from the system: IDs must not be
  // guessable, or a forged answer could pass.
  thread_local std::mt19937 gen{std::random_device{}()};
  return static_cast<uint16_t>(gen());
}

// The text is searched as well, for errors that carry the message but not EMSGSIZE as their code.
bool MessageTooLong(const Error& err) {
  return tarvo::SysErrorCode(err) == EMSGSIZE || err.Text().find("message too long") != std::string::npos;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The UDP part of one exchange, on the connection's executor. Sets
// `use_tcp` when the answer must be asked for over TCP instead.
Awaitable<Result<Message>> UDPRoundTrip(adapter::StreamPtr conn, std::shared_ptr<const Message> request,
                                        std::shared_ptr<bool> use_tcp) {
  auto packed = request->Pack();
  if (!packed.ok()) co_return Wrap(packed.error(), "pack request");
  auto written = co_await conn->Write(*packed);
  if (!written.ok()) {
    if (MessageTooLong(written.error())) {
      *use_tcp = true;
      // This empty error is never used: One() sees use_tcp and overwrites the answer with the
      // result over TCP.
      co_return Error();
    }
    co_return Wrap(written.error(), "write request");
  }
  std::vector<uint8_t> buf(kUDPSize);
  // Ends with a matching answer, a message that can't be unpacked or a failed read. The deadline
  // that One() puts on the connection bounds the wait.
  for (;;) {
    auto n = co_await conn->Read(buf);
    if (!n.ok()) {
      if (MessageTooLong(n.error())) {
        *use_tcp = true;
        co_return Error();
      }
      co_return Wrap(n.error(), "read response");
    }
    auto answer = Unpack(std::span<const uint8_t>(buf.data(), *n));
    if (!answer.ok()) co_return Wrap(answer.error(), "unpack response");
    // A datagram with another ID or question, such as a late answer to something else, is dropped
    // and reading goes on. Truncation is checked after this, so a stray datagram can't cause the
    // switch to TCP.
    if (answer->id != request->id || !AnswersQuestion(request->question[0], *answer)) continue;
    if (answer->truncated) {
      *use_tcp = true;
      co_return Error();
    }
    co_return answer;
  }
}

}  // namespace

std::vector<std::string> ServersFromAdapters(const std::vector<tarvo::platform::DnsAdapter>& adapters,
                                             const std::vector<std::string>& my_interfaces) {
  std::vector<std::string> servers;
  for (const auto& a : adapters) {
    if (!a.up || a.if_type == tarvo::platform::kIfTypeTunnel || a.gateways.empty()) continue;
    // The engine's own adapters would send the queries back into the engine.
    if (std::find(my_interfaces.begin(), my_interfaces.end(), a.name) != my_interfaces.end()) continue;
    // The order of adapters and of their servers is kept, since TryName() asks the servers in list
    // order. A server listed on two adapters appears twice.
    for (const auto& s : a.dns_servers) {
      if (s.Is4() || s.Is4In6()) {
        servers.push_back(s.Unmap().String() + ":53");
        continue;
      }
      if (!s.Is6()) continue;
      const auto& b = s.As16();
      if (b[0] == 0xfe && b[1] == 0xc0) continue;  // deprecated site-local
      std::string text = IPAddr::From16(b).String();
      // The address was rebuilt from its 16 bytes, which don't hold the zone. A link-local server
      // needs it to be reachable: fe80::1 in zone 12 becomes "[fe80::1%12]:53".
      if (s.zone() != 0) text += "%" + std::to_string(s.zone());
      servers.push_back("[" + text + "]:53");
    }
  }
  // Keeps the promise that the list is never empty, also when the adapters could not be listed and
  // PlatformReader() passes none.
  if (servers.empty()) servers = {"127.0.0.1:53", "[::1]:53"};
  return servers;
}

// An empty result means that the name must not be asked: it is too long or ends in ".onion". A
// name that ends in a dot is complete and gets no search suffix.
std::vector<std::string> NameList(const DNSConfig& config, std::string_view name) {
  if (name.size() > kMaxNameLength || (name.size() == kMaxNameLength && name.back() != '.')) return {};
  if (!name.empty() && name.back() == '.') {
    if (EndsWith(name.substr(0, name.size() - 1), ".onion")) return {};
    return {std::string(name)};
  }
  if (EndsWith(name, ".onion")) return {};
  std::string fqdn = std::string(name) + ".";
  size_t dots = static_cast<size_t>(std::count(name.begin(), name.end(), '.'));
  // With ndots 1 and the suffix "lan", "printer" has no dot and gives "printer.lan." and then
  // "printer."; "relay.game.test" has two and is tried as it stands first.
  bool first = dots >= static_cast<size_t>(config.ndots);
  std::vector<std::string> names;
  if (first) names.push_back(fqdn);
  for (const auto& suffix : config.search) {
    std::string candidate = fqdn + suffix;
    if (!candidate.empty() && candidate.back() != '.') candidate.push_back('.');
    // Checked again for each candidate, since the suffix adds length and may itself end in
    // ".onion". Just that candidate is left out.
    if (EndsWith(FqdnToDomain(candidate), ".onion") || candidate.size() > kMaxNameLength) continue;
    names.push_back(std::move(candidate));
  }
  if (!first) names.push_back(fqdn);
  return names;
}

std::shared_ptr<const DNSConfig> ResolverConfig::Current() {
  // Callers that arrive during the first reading wait here, so config_ is set before anyone loads
  // it.
  std::call_once(once_, [this] {
    config_.store(std::make_shared<const DNSConfig>(reader_()));
    last_checked_.store(NowNanos());
  });
  // Whoever fails to get the lock does not wait for the reading under way and returns the settings
  // already published.
  std::unique_lock lock(updating_, std::try_to_lock);
  if (lock.owns_lock()) {
    int64_t now = NowNanos();
    int64_t interval = std::chrono::duration_cast<std::chrono::nanoseconds>(kRereadInterval).count();
    // Checked at 100 s, the settings are kept at 104 s and read again at 105 s.
    if (last_checked_.load() <= now - interval) {
      // Set before the reading, so the interval runs from its start.
      last_checked_.store(now);
      // Publishes a new object instead of changing the old one, which queries under way may still
      // hold.
      config_.store(std::make_shared<const DNSConfig>(reader_()));
    }
  }
  return config_.load();
}

ResolverConfig::Reader PlatformReader(tarvo::platform::DnsConfigSource source,
                                      std::function<std::vector<std::string>()> my_interfaces) {
  return [source = std::move(source), my_interfaces = std::move(my_interfaces)] {
    // Just the servers are filled in below; search list, ndots, timeout and attempts keep their
    // defaults.
    DNSConfig config;
    auto adapters = tarvo::platform::ListDnsAdapters(source);
    std::vector<std::string> mine;
    if (my_interfaces) mine = my_interfaces();
    config.servers =
        ServersFromAdapters(adapters.ok() ? *adapters : std::vector<tarvo::platform::DnsAdapter>{}, mine);
    return config;
  };
}

// The steps of one query, each a coroutine of its own so that the candidate
// names can run side by side.
struct Exchanger {
  // What the names of one parallel exchange hand back.
  struct Race {
    explicit Race(asio::any_io_executor executor) : event(executor) {}
    std::mutex mu;
    std::optional<Message> answer;
    std::vector<Error> errors;
    size_t left = 0;
    tarvo::AsyncEvent event;
  };

  // Makes one attempt at one server. The parameters are taken by value because the coroutine may
  // outlive its caller's variables; `self` keeps the transport and its dialer alive meanwhile.
  static Awaitable<Result<Message>> One(std::shared_ptr<Transport> self, ContextPtr ctx,
                                        std::shared_ptr<const DNSConfig> config, std::string server,
                                        std::string name, Question question) {
    auto addr = Socksaddr::Parse(server);
    if (!addr) co_return Errorf("invalid server address: {}", server);
    if (addr->port == 0) addr->port = 53;

    auto request = std::make_shared<Message>();
    request->id = RandomID();
    request->recursion_desired = true;
    request->compress = true;
    request->question.push_back({std::move(name), question.type, question.qclass});
    request->extra.push_back(NewOpt(kUDPSize));

    // Each attempt has its own deadline, also when the caller set none, so
    // a silent server costs one attempt and not the whole query.
    auto deadline = std::chrono::steady_clock::now() + config->timeout;
    // The earlier deadline counts: with 2 s left to the caller, the attempt gets 2 s and not the 5
    // s of the settings.
    if (auto caller = ctx->Deadline(); caller && *caller < deadline) deadline = *caller;
    auto [actx, cancel] = WithDeadline(ctx, deadline);

    Result<Message> answer = Error();
    auto use_tcp = std::make_shared<bool>(false);
    auto conn = co_await self->dialer_->DialContext(actx, "udp", *addr);
    if (!conn.ok()) {
      answer = Wrap(conn.error(), "dial UDP connection");
    } else {
      adapter::StreamPtr stream = std::move(conn).value();
      {
        transport::ConnDeadline bound(actx, stream);
        answer = co_await transport::RunOn(stream->GetExecutor(), UDPRoundTrip(stream, request, use_tcp));
      }
      stream->Close();
    }
    if (*use_tcp) {
      // Runs under the same deadline as the UDP part: if that took 1 s of 5, TCP has 4 s left.
      answer = co_await transport::ExchangeTCP(actx, self->dialer_, *addr, 0, *request);
      if (answer.ok() && !AnswersQuestion(request->question[0], *answer))
        answer = Error::New("response to another question");
    }
    // The attempt's own deadline ends it with whatever the socket saw last;
    // say what happened instead.
    if (!answer.ok() && actx->Done() && !ctx->Done()) answer = Wrapf(actx->Err(), "exchange with {}", server);
    // Must come after the check above: cancelling ends actx, and any failure would then be
    // reported as a deadline that passed.
    cancel(Error());
    co_return answer;
  }

  // Goes through the whole server list before asking a server again: servers A and B with two
  // attempts give A, B, A, B, at most 20 s with 5 s each.
  static Awaitable<Result<Message>> TryName(std::shared_ptr<Transport> self, ContextPtr ctx,
                                            std::shared_ptr<const DNSConfig> config, std::string name,
                                            Question question) {
    Error last = Error::New("no DNS server");
    for (int pass = 0; pass < config->attempts; ++pass) {
      for (const auto& server : config->servers) {
        if (ctx->Done()) co_return Wrap(ctx->Err(), name);
        auto r = co_await One(self, ctx, config, server, name, question);
        // Any answer that was read ends the search for this name; the response code is not looked
        // at here.
        if (r.ok()) co_return r;
        last = r.error();
      }
    }
    co_return Wrap(last, name);
  }

  static Awaitable<void> RaceName(std::shared_ptr<Transport> self, ContextPtr ctx,
                                  std::shared_ptr<const DNSConfig> config, std::string name,
                                  Question question, std::shared_ptr<Race> race) {
    auto r = co_await TryName(self, ctx, config, name, question);
    {
      std::lock_guard lock(race->mu);
      // The count drops under the same lock that stores the result, so Parallel() can't see 0
      // names left while the last result is still missing.
      --race->left;
      if (r.ok()) {
        if (!race->answer) race->answer = std::move(r).value();
      } else {
        race->errors.push_back(r.error());
      }
    }
    race->event.Notify();
  }

  // Address questions: every name at once, the first answer wins.
  static Awaitable<Result<Message>> Parallel(std::shared_ptr<Transport> self, ContextPtr ctx,
                                             std::shared_ptr<const DNSConfig> config,
                                             std::vector<std::string> names, Question question) {
    auto executor = co_await asio::this_coro::executor;
    // Shared ownership, because the detached coroutines may end after this function has returned.
    auto race = std::make_shared<Race>(executor);
    // Set to the full number before the first coroutine starts; counting up while spawning could
    // let an early failure look like the last one.
    race->left = names.size();
    // A context of its own lets the winner stop the other names without ending the caller's
    // context.
    auto [qctx, cancel] = WithCancel(ctx);
    for (auto& name : names) {
      asio::co_spawn(executor, RaceName(self, qctx, config, std::move(name), question, race), asio::detached);
    }
    // Wakes the loop when the caller gives up, even if no name has finished.
    Context::Registration done = ctx->OnDone([race](const Error&) { race->event.Notify(); });
    for (;;) {
      {
        std::lock_guard lock(race->mu);
        // Looked at first, so an answer that is there wins over failed names and over a caller
        // that gave up. The optional stays set after the move, so later answers are dropped.
        if (race->answer) {
          cancel(Error());
          co_return std::move(*race->answer);
        }
        if (race->left == 0 && !names.empty()) {
          cancel(Error());
          co_return Join(race->errors);
        }
      }
      if (ctx->Done()) {
        cancel(Error());
        co_return ctx->Err();
      }
      co_await race->event.Wait();
    }
  }

  // Other questions: one name after the other.
  static Awaitable<Result<Message>> Sequential(std::shared_ptr<Transport> self, ContextPtr ctx,
                                               std::shared_ptr<const DNSConfig> config,
                                               std::vector<std::string> names, Question question) {
    // NameList() returned nothing, as for an ".onion" name.
    if (names.empty()) co_return Errorf("{}: no name to query", question.name);
    Result<Message> last = Error();
    for (auto& name : names) {
      last = co_await TryName(self, ctx, config, std::move(name), question);
      if (last.ok()) co_return last;
    }
    co_return last;
  }
};

Awaitable<Result<std::shared_ptr<Message>>> Transport::Exchange(ContextPtr ctx,
                                                                std::shared_ptr<Message> message) {
  if (message->question.empty()) co_return Error::New("query without question");
  // Just the first question is answered. It is copied because it is used across the suspensions
  // below.
  const Question question = message->question[0];
  bool address = question.type == kTypeA || question.type == kTypeAAAA;
  // hosts_ may be null. A name without addresses in the hosts file goes on to the DNS servers.
  if (address && hosts_) {
    auto addresses = hosts_->Lookup(FqdnToDomain(question.name));
    if (!addresses.empty()) {
      co_return std::make_shared<Message>(FixedResponse(message->id, question, addresses, kDefaultTTL));
    }
  }
  auto config = config_->Current();
  auto names = NameList(*config, question.name);
  Result<Message> answer = Error();
  if (address) {
    // shared_from_this() needs a transport owned by a shared_ptr, as NewTransport() makes it.
    answer = co_await Exchanger::Parallel(shared_from_this(), ctx, config, std::move(names), question);
  } else {
    answer = co_await Exchanger::Sequential(shared_from_this(), ctx, config, std::move(names), question);
  }
  if (!answer.ok()) co_return answer.error();
  // An answer over UDP carries the ID drawn in One(), unlike the hosts answer above, which carries
  // message->id.
  co_return std::make_shared<Message>(std::move(answer).value());
}

Result<adapter::DNSTransportPtr> NewTransport(const ContextPtr& ctx,
                                              std::shared_ptr<log::ContextLogger> logger,
                                              const std::string& tag,
                                              const option::LocalDNSServerOptions& options) {
  auto dialer = NewLocalDialer(ctx, options);
  if (!dialer.ok()) return dialer.error();
  // One reading shared by every "local" server of the process. The engine's
  // own adapters are asked of whichever engine context made the first one,
  // held weakly so that a closed engine is not kept alive.
  static std::mutex mu;
  static std::weak_ptr<const Context> owner;
  {
    std::lock_guard lock(mu);
    // Replaced at each call, so the next reading asks the engine whose context came last.
    owner = ctx;
  }
  // Made at the first call and then kept, so later transports share its settings and its reread
  // interval. The reader captures nothing, as `mu` and `owner` are static too.
  static auto shared = std::make_shared<ResolverConfig>(PlatformReader({}, [] {
    ContextPtr c;
    {
      // Held just while the weak pointer is turned into an owning one, so the lookup below does
      // not block other calls.
      std::lock_guard lock(mu);
      c = owner.lock();
    }
    // When that engine is gone or has no network manager, the list is empty and no adapter is left
    // out by name.
    auto nm = c ? adapter::LookupService<dialer::DialerNetworkManager>(c) : nullptr;
    return nm ? nm->MyInterfaces() : std::vector<std::string>{};
  }));
  return adapter::DNSTransportPtr(std::make_shared<Transport>(
      NewTransportAdapterWithLocalOptions("local", tag, options), std::move(logger),
      std::make_shared<hosts::File>(hosts::kDefaultPath), std::move(dialer).value(), shared));
}

}  // namespace corvane::dns::local
