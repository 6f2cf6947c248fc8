/*
 * Keeps a group of outbounds measured by timed probes and sends new connections through the member
 * whose stored delay wins. The outbound half resolves its member tags at the start stage, builds
 * the group, and asks it for a member on each dial. The group half probes in passes, writes delays
 * into a history keyed by real tag, and then derives one choice for TCP and one for UDP from that
 * history. Periodic passes run only while there is traffic: a dial calls Touch, which starts a
 * ticker loop, and the loop stops itself after the idle timeout. Only one pass runs at a time,
 * guarded by checking_, while access_ guards the ticker and the started and closed flags.
 */
#include "engine/protocol/group/urltest.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <set>

#include "base/async_event.h"
#include "engine/adapter/service_map.h"
#include "engine/common/urltest/urltest.h"
#include "engine/constant/timeout.h"
#include "engine/protocol/group/selector.h"
#include "engine/route/conn.h"

namespace corvane::group {
namespace {

constexpr size_t kMaxProbes = 10;
constexpr uint16_t kDefaultTolerance = 50;

// Exact match: "tcp4" does not match a member that lists "tcp", so DialContext reduces the network
// name before it asks for a member.
bool Carries(const adapter::Outbound& outbound, const std::string& network) {
  for (const auto& n : outbound.Network())
    if (n == network) return true;
  return false;
}

}  // namespace

// What the probes of one pass share. Outside the anonymous namespace: the
// group's own pass holds one across its waits.
struct URLTestProbes {
  struct Item {
    // The caller's result is keyed by this tag, while the history is keyed by real_tag.
    std::string tag;
    adapter::OutboundPtr outbound;  // found by the real tag
    std::string real_tag;
  };
  // Filled before the first worker is spawned and not changed afterwards, which is why the workers
  // read it without the lock.
  std::vector<Item> items;
  // Index of the next item to claim. It may run past the end: 3 items and 3 workers leave it at 6,
  // since each worker makes one failing claim before it stops.
  std::atomic<size_t> next{0};
  // Workers that have not finished yet, not items left to probe.
  std::atomic<size_t> running{0};
  // Guards result, which several workers fill at once.
  std::mutex mu;
  std::map<std::string, uint16_t> result;
  tarvo::AsyncEvent done;
  explicit URLTestProbes(asio::any_io_executor executor) : done(executor) {}
};

namespace {

// One of several workers that drain the same item list; fetch_add gives each index to exactly one
// of them. A slow member holds up only its own worker while the others carry on down the list.
asio::awaitable<void> ProbeWorker(std::shared_ptr<URLTestProbes> probes, ContextPtr ctx, std::string link,
                                  std::shared_ptr<adapter::URLTestHistoryStorage> history,
                                  adapter::LoggerPtr logger) {
  for (size_t i; (i = probes->next.fetch_add(1)) < probes->items.size();) {
    const auto& item = probes->items[i];
    // Each probe gets its own deadline under the pass's context, so one dead member cannot use up
    // the time of those after it.
    auto [probe_ctx, cancel] =
        WithTimeout(ctx, std::chrono::duration_cast<Context::Clock::duration>(constant::TCPTimeout));
    auto delay = co_await urltest::URLTest(probe_ctx, link, item.outbound);
    cancel({});
    if (!delay) {
      logger->Debug("outbound ", item.tag, " unavailable: ", delay.error());
      // Without an entry the member drops out of the comparison in Select, and the next pass
      // probes it again because there is no fresh measurement to skip on.
      history->DeleteURLTestHistory(item.real_tag);
      continue;
    }
    logger->Debug("outbound ", item.tag, " available: ", *delay, "ms");
    history->StoreURLTestHistory(item.real_tag, {std::chrono::system_clock::now(), *delay});
    // Taken after the last co_await of the iteration and released at its end, so the mutex is not
    // held across a suspension.
    std::lock_guard lock(probes->mu);
    probes->result[item.tag] = *delay;
  }
  // fetch_sub returns the old value, so exactly the last worker to leave sees 1 and wakes the
  // waiter.
  if (probes->running.fetch_sub(1) == 1) probes->done.Notify();
}

}  // namespace

// ---- ticker ----

PauseTicker::PauseTicker(asio::any_io_executor executor, std::chrono::nanoseconds period)
    : strand_(asio::make_strand(executor)),
      timer_(strand_),
      period_(period),
      next_(std::chrono::steady_clock::now() + period) {}

// Waits for the next tick and returns false once the ticker is stopped. It reads the flags and
// next_ without a lock, so it has to run on strand_, where Pause, Resume and Stop post their
// changes.
asio::awaitable<bool> PauseTicker::Next() {
  for (;;) {
    if (stopped_) co_return false;
    if (paused_) {
      // A deadline that does not arrive: the wait ends only when Resume or Stop cancels the timer.
      timer_.expires_at(std::chrono::steady_clock::time_point::max());
    } else {
      timer_.expires_at(next_);
    }
    boost::system::error_code ec;
    // The error goes into ec because cancel() is the normal way to wake this wait and must not
    // throw out of the loop.
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (stopped_) co_return false;
    // The flag is checked besides ec because the timer may already have expired when Pause cancels
    // it; the wait then completes without an error, yet must not count as a tick.
    if (ec || paused_) continue;  // woken to look at the state again
    // A slow receiver gets the missed tick at once, and only one.
    next_ = std::max(next_ + period_, std::chrono::steady_clock::now());
    co_return true;
  }
}

void PauseTicker::Pause() {
  asio::post(strand_, [self = shared_from_this()] {
    self->paused_ = true;
    self->timer_.cancel();
  });
}

void PauseTicker::Resume() {
  asio::post(strand_, [self = shared_from_this()] {
    self->paused_ = false;
    // A full period counts from the resume, so the time spent paused does not produce a tick
    // straight away.
    self->next_ = std::chrono::steady_clock::now() + self->period_;
    self->timer_.cancel();
  });
}

void PauseTicker::Stop() {
  // The posted handler holds a reference, so the ticker outlives an owner that drops its pointer
  // right after this call, as Loop and Close do.
  asio::post(strand_, [self = shared_from_this()] {
    self->stopped_ = true;
    self->timer_.cancel();
  });
}

// ---- the measuring group ----

Result<std::shared_ptr<URLTestGroup>> URLTestGroup::New(const ContextPtr& ctx, adapter::LoggerPtr logger,
                                                        std::vector<adapter::OutboundPtr> outbounds,
                                                        Settings settings) {
  if (settings.idle_timeout.count() == 0) settings.idle_timeout = constant::DefaultURLTestIdleTimeout;
  if (settings.interval.count() == 0) settings.interval = constant::DefaultURLTestInterval;
  // Checked after the defaults are filled in, so setting only one of the two can also fail: an
  // idle timeout shorter than the default interval is refused. Equal values pass.
  if (settings.idle_timeout < settings.interval)
    return Error::New("interval must be less or equal than idle_timeout");
  // Zero means unset here, so a tolerance of exactly 0 cannot be configured.
  if (settings.tolerance == 0) settings.tolerance = kDefaultTolerance;
  auto io = adapter::LookupService<asio::io_context>(ctx);
  if (!io) return Error::New("missing io_context");
  std::shared_ptr<URLTestGroup> g(new URLTestGroup());
  g->ctx_ = ctx;
  g->executor_ = io->get_executor();
  g->outbound_manager_ = adapter::LookupService<adapter::OutboundManager>(ctx);
  g->logger_ = std::move(logger);
  g->outbounds_ = std::move(outbounds);
  g->settings_ = std::move(settings);
  g->history_ = adapter::LookupService<adapter::URLTestHistoryStorage>(ctx);
  // A storage registered as a service comes first, then the one of the Clash server. A private
  // storage is the last resort, so history_ is set from here on and is used without null checks.
  if (!g->history_) {
    if (auto clash = adapter::LookupService<adapter::ClashServer>(ctx)) g->history_ = clash->HistoryStorage();
  }
  if (!g->history_) g->history_ = std::make_shared<urltest::HistoryStorage>();
  g->pause_ = adapter::LookupService<pause::Manager>(ctx);
  return g;
}

// The group holds the engine context weakly. A pass that starts after the context is gone runs
// under the background context instead of a null one.
ContextPtr URLTestGroup::Ctx() const {
  auto ctx = ctx_.lock();
  return ctx ? ctx : Context::Background();
}

asio::awaitable<void> URLTestGroup::FirstPass(std::shared_ptr<URLTestGroup> self) {
  co_await self->CheckOutbounds(false);
}

// Runs one pass at startup without starting the ticker; periodic measuring waits for the first
// Touch. Touch does nothing until started_ is set here.
void URLTestGroup::PostStart() {
  std::lock_guard lock(access_);
  started_ = true;
  SetLastActive(Clock::now());
  asio::co_spawn(executor_, FirstPass(shared_from_this()), asio::detached);
}

// Called for each use of the group. With a ticker running it only moves the idle deadline;
// otherwise it starts a new ticker and its loop.
void URLTestGroup::Touch() {
  std::lock_guard lock(access_);
  if (!started_ || closed_) return;
  if (ticker_) {
    SetLastActive(Clock::now());
    return;
  }
  // The last active time is left as it was on this path: Loop reads the old value to tell whether
  // the group has slept long enough to need a pass at once.
  auto ticker = std::make_shared<PauseTicker>(executor_, settings_.interval);
  ticker_ = ticker;
  if (pause_) {
    // Weak, so that the registration does not keep a stopped ticker alive. The callback also stays
    // off access_, which is held while registering and unregistering.
    std::weak_ptr<PauseTicker> weak = ticker;
    pause_registration_ = pause_->RegisterCallback([weak](pause::Event event) {
      auto t = weak.lock();
      if (!t) return;
      if (event == pause::Event::kDevicePaused || event == pause::Event::kNetworkPause) {
        t->Pause();
      } else {
        t->Resume();
      }
    });
    // The callback reports only changes, so a pause already in force has to be read here.
    if (pause_->IsPaused()) ticker->Pause();
  }
  asio::co_spawn(ticker->executor(), Loop(shared_from_this(), ticker), asio::detached);
}

bool URLTestGroup::Looping() const {
  std::lock_guard lock(access_);
  return ticker_ != nullptr;
}

asio::awaitable<void> URLTestGroup::Loop(std::shared_ptr<URLTestGroup> self,
                                         std::shared_ptr<PauseTicker> ticker) {
  // With an interval of 3 minutes, a group last active 10 minutes ago is measured at once, while
  // one last active a minute ago waits for the first tick.
  if (Clock::now() - self->LastActive() > self->settings_.interval) {
    self->SetLastActive(Clock::now());
    co_await self->CheckOutbounds(false);
  }
  for (;;) {
    bool tick = co_await ticker->Next();
    if (!tick) co_return;
    if (Clock::now() - self->LastActive() > self->settings_.idle_timeout) {
      std::lock_guard lock(self->access_);
      // Close may have cleared ticker_, and a Touch may have put another in its place, while this
      // loop was waiting. Only the loop that still owns the current ticker may tear it down and
      // drop the registration.
      if (self->ticker_ == ticker) {
        ticker->Stop();
        self->ticker_ = nullptr;
        if (self->pause_) self->pause_->Unregister(self->pause_registration_);
        self->pause_registration_ = 0;
      }
      co_return;
    }
    co_await self->CheckOutbounds(false);
  }
}

// Ends periodic measuring for good, since Touch refuses to start a ticker once closed_ is set. A
// pass already under way is not interrupted; its coroutines hold their own references.
void URLTestGroup::Close() {
  std::lock_guard lock(access_);
  closed_ = true;
  if (!ticker_) return;
  ticker_->Stop();
  ticker_ = nullptr;
  if (pause_) pause_->Unregister(pause_registration_);
  pause_registration_ = 0;
}

asio::awaitable<std::map<std::string, uint16_t>> URLTestGroup::CheckOutbounds(bool force) {
  co_return co_await Pass(Ctx(), force);
}

asio::awaitable<std::map<std::string, uint16_t>> URLTestGroup::URLTest(ContextPtr ctx) {
  co_return co_await Pass(std::move(ctx), false);
}

// Measures the members that need it and returns only the delays taken in this pass. Members
// skipped for a fresh history entry and members whose probe failed are absent from the map. If
// another pass is running, the map is empty and nothing is probed.
asio::awaitable<std::map<std::string, uint16_t>> URLTestGroup::Pass(ContextPtr ctx, bool force) {
  if (checking_.exchange(true)) co_return std::map<std::string, uint16_t>{};
  auto probes = std::make_shared<URLTestProbes>(executor_);
  auto manager = outbound_manager_.lock();
  std::set<std::string> taken;
  const auto now = std::chrono::system_clock::now();
  for (const auto& member : outbounds_) {
    std::string real_tag = RealTag(*member);
    // Two members that resolve to the same real tag are probed once. The result names only the
    // first, but Select finds the delay for both because it looks up the real tag.
    if (taken.count(real_tag)) continue;
    if (!force) {
      auto h = history_->LoadURLTestHistory(real_tag);
      // With an interval of 180 seconds, an entry 100 seconds old is kept and one 200 seconds old
      // is measured again. Both times come from the system clock, the one ProbeWorker stamps
      // entries with.
      if (h && now - h->time < settings_.interval) continue;
    }
    taken.insert(real_tag);
    auto found = manager ? manager->Outbound(real_tag) : std::nullopt;
    if (!found) continue;
    probes->items.push_back({member->Tag(), *found, real_tag});
  }
  // 3 items get 3 workers and 25 items get 10. With no items there are no workers, the wait below
  // is skipped and the choice is still updated from the history.
  const size_t workers = std::min(kMaxProbes, probes->items.size());
  // Set to the full count before any spawn: a worker may finish on another thread before the next
  // one is started, and a count raised one by one could reach zero early.
  probes->running = workers;
  for (size_t i = 0; i < workers; i++)
    asio::co_spawn(executor_, ProbeWorker(probes, ctx, settings_.link, history_, logger_), asio::detached);
  // A caller that gives up stops waiting, not the pass: its probes end by
  // themselves, and only then may the next pass start. Thrown out of the wait
  // instead, the pass would never have ended and no pass would ever measure
  // again.
  const bool throwing = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  bool canceled = false;
  while (!canceled && probes->running.load() > 0)
    canceled = co_await probes->done.Wait() == tarvo::AsyncEvent::WaitResult::kCanceled;
  co_await asio::this_coro::throw_if_cancelled(throwing);
  if (canceled) {
    // The detached coroutine takes over the wait and keeps the group and the probes alive.
    // checking_ stays set until it is done, so passes asked for meanwhile return empty.
    asio::co_spawn(executor_, FinishPass(shared_from_this(), probes), asio::detached);
    co_return std::map<std::string, uint16_t>{};
  }
  co_await FinishPass(shared_from_this(), probes);
  std::lock_guard lock(probes->mu);
  co_return probes->result;
}

// The common end of a pass. When Pass awaits it directly the workers are already done and the loop
// falls through; after a cancelled wait it does the rest of the waiting.
asio::awaitable<void> URLTestGroup::FinishPass(std::shared_ptr<URLTestGroup> self,
                                               std::shared_ptr<URLTestProbes> probes) {
  while (probes->running.load() > 0) co_await probes->done.Wait();
  self->PerformUpdateCheck();
  // Cleared last, so that the next pass cannot start while this one is still updating the
  // selection.
  self->checking_ = false;
}

// Picks a member for "tcp" or "udp" from the stored delays. The flag is true when a measurement
// backs the choice and false when it is only the first member that carries the network. The
// pointer is null if no member carries it.
std::pair<adapter::OutboundPtr, bool> URLTestGroup::Select(const std::string& network) {
  adapter::OutboundPtr best;
  uint32_t best_delay = 0;
  auto current = network == "tcp" ? SelectedTCP() : SelectedUDP();
  if (current) {
    // The current choice starts as the one to beat only while it has a history entry. After a
    // failed probe or dial it has none, and the first measured member replaces it without any
    // tolerance.
    if (auto h = history_->LoadURLTestHistory(RealTag(*current))) {
      best = current;
      best_delay = h->delay;
    }
  }
  // A challenger must win by more than the tolerance, which stops the choice from flapping. With
  // 120 ms current and a tolerance of 50, a member at 80 ms loses (120 is not above 130) and one
  // at 60 ms wins (120 is above 110). The same margin applies between challengers, so the winner
  // need not be the very fastest.
  for (const auto& member : outbounds_) {
    if (!Carries(*member, network)) continue;
    auto h = history_->LoadURLTestHistory(RealTag(*member));
    if (!h) continue;
    // Summed in 32 bits: a slow member plus the tolerance must not wrap
    // round and look fast.
    if (best_delay == 0 || best_delay > uint32_t(h->delay) + settings_.tolerance) {
      // In 16 bits, 65500 plus 50 would become 14, and a current delay of 120 would lose to it.
      best = member;
      best_delay = h->delay;
    }
  }
  if (best) return {best, true};
  for (const auto& member : outbounds_)
    if (Carries(*member, network)) return {member, false};
  return {nullptr, false};
}

void URLTestGroup::PerformUpdateCheck() {
  bool changed = false;
  for (auto* selected : {&selected_tcp_, &selected_udp_}) {
    auto [member, from_history] = Select(selected == &selected_tcp_ ? "tcp" : "udp");
    if (!member) continue;
    auto current = std::atomic_load(selected);
    // A choice without a measurement may fill an empty slot but does not displace an existing one.
    if (!current || (from_history && member != current)) {
      // Filling an empty slot is not a change: only replacing a member calls for an interrupt, and
      // one call serves both networks.
      if (current) changed = true;
      std::atomic_store(selected, member);
    }
  }
  if (changed) interrupt_group_->Interrupt(settings_.interrupt_external_connections);
}

// ---- the outbound ----

Result<std::shared_ptr<URLTestOutbound>> URLTestOutbound::New(const ContextPtr& ctx, adapter::RouterPtr,
                                                              adapter::LoggerPtr logger,
                                                              const std::string& tag,
                                                              const URLTestOutboundOptions& options) {
  // Tags are only checked for presence here; they are resolved in Start.
  if (options.outbounds.empty()) return Error::New("missing tags");
  std::shared_ptr<URLTestOutbound> u(new URLTestOutbound());
  u->ctx_ = ctx;
  u->logger_ = std::move(logger);
  u->outbound_manager_ = adapter::LookupService<adapter::OutboundManager>(ctx);
  u->connection_manager_ = adapter::LookupService<adapter::ConnectionManager>(ctx);
  u->tag_ = tag;
  u->tags_ = options.outbounds;
  u->settings_.link = options.url;
  u->settings_.interval = options.interval;
  u->settings_.tolerance = options.tolerance;
  u->settings_.idle_timeout = options.idle_timeout;
  u->settings_.interrupt_external_connections = options.interrupt_exist_connections;
  return u;
}

// Reports the TCP choice first, the UDP choice if there is none, and an empty string before any
// choice is made.
std::string URLTestOutbound::Now() const {
  auto g = group();
  if (!g) return "";
  if (auto tcp = g->SelectedTCP()) return tcp->Tag();
  if (auto udp = g->SelectedUDP()) return udp->Tag();
  return "";
}

// Acts on two stages. The start stage resolves the tags and publishes the group; the started stage
// launches its first pass. Other stages succeed without doing anything.
Error URLTestOutbound::Start(adapter::StartStage stage) {
  if (stage == adapter::StartStateStarted) {
    if (auto g = group()) g->PostStart();
    return {};
  }
  if (stage != adapter::StartStateStart) return {};
  auto manager = outbound_manager_.lock();
  std::vector<adapter::OutboundPtr> members;
  for (size_t i = 0; i < tags_.size(); ++i) {
    std::optional<adapter::OutboundPtr> out = manager ? manager->Outbound(tags_[i]) : std::nullopt;
    // One unresolved tag fails the whole start, and no group is published.
    if (!out) return Errorf("outbound {} not found: {}", i, tags_[i]);
    members.push_back(*out);
  }
  auto ctx = std::atomic_load(&ctx_);
  if (!ctx) return Error::New("engine context is gone");
  auto g = group::URLTestGroup::New(ctx, logger_, std::move(members), settings_);
  if (!g) return g.error();
  // Published only when complete; until then the dial methods report that the group is not
  // started.
  std::atomic_store(&group_, *g);
  return {};
}

Error URLTestOutbound::Close() {
  if (auto g = group()) g->Close();
  // Drops the hold on the engine context. A later start stage then fails with the error for a
  // missing context.
  std::atomic_store(&ctx_, ContextPtr());
  return {};
}

asio::awaitable<Result<std::map<std::string, uint16_t>>> URLTestOutbound::URLTest(ContextPtr ctx) {
  auto g = group();
  if (!g) co_return Error::New("outbound group is not started");
  auto result = co_await g->URLTest(std::move(ctx));
  co_return result;
}

// Before a pass has stored a choice, this selects on the spot from whatever history there is,
// without storing the result.
adapter::OutboundPtr URLTestOutbound::Member(const std::string& network) {
  auto g = group();
  if (!g) return nullptr;
  auto member = network == "tcp" ? g->SelectedTCP() : g->SelectedUDP();
  if (!member) member = g->Select(network).first;
  return member;
}

asio::awaitable<Result<adapter::StreamPtr>> URLTestOutbound::DialContext(ContextPtr ctx, std::string network,
                                                                         Socksaddr destination) {
  auto g = group();
  if (!g) co_return Error::New("outbound group is not started");
  g->Touch();
  std::string reduced;
  // Choices are kept per "tcp" and "udp", so "tcp4" uses the TCP choice, but the member is dialed
  // with the full name.
  if (network.starts_with("tcp")) {
    reduced = "tcp";
  } else if (network.starts_with("udp")) {
    reduced = "udp";
  } else {
    co_return Error::New("unknown network: " + network);
  }
  auto member = Member(reduced);
  if (!member) co_return Error::New("missing supported outbound");
  const bool external = IsExternalConnectionFromContext(ctx);
  auto conn = co_await member->DialContext(ctx, std::move(network), std::move(destination));
  if (!conn) {
    g->logger()->ErrorContext(ctx, conn.error());
    // The error goes to the caller with no retry through another member. Dropping the entry takes
    // this member out of the comparison, so the next pass probes it again and can move the choice
    // away.
    g->history()->DeleteURLTestHistory(RealTag(*member));
    co_return conn.error();
  }
  // Wrapped by the interrupt group so that PerformUpdateCheck can reach the connection when the
  // choice changes.
  co_return g->interrupt_group()->NewConn(std::move(*conn), external);
}

asio::awaitable<Result<adapter::DatagramSocketPtr>> URLTestOutbound::ListenPacket(ContextPtr ctx,
                                                                                  Socksaddr destination) {
  auto g = group();
  if (!g) co_return Error::New("outbound group is not started");
  g->Touch();
  auto member = Member("udp");
  if (!member) co_return Error::New("missing supported outbound");
  const bool external = IsExternalConnectionFromContext(ctx);
  auto conn = co_await member->ListenPacket(ctx, std::move(destination));
  if (!conn) {
    g->logger()->ErrorContext(ctx, conn.error());
    g->history()->DeleteURLTestHistory(RealTag(*member));
    co_return conn.error();
  }
  co_return g->interrupt_group()->NewPacketConn(std::move(*conn), external);
}

namespace {

// A flow that reaches a group whose engine is gone ends at once.
template <typename ConnPtr>
bool EndedWithoutManager(const std::shared_ptr<adapter::ConnectionManager>& manager, const ConnPtr& conn,
                         adapter::OnClose& on_close) {
  if (manager) return false;
  if (conn) conn->Close();
  on_close(Error::New("missing connection manager"));
  return true;
}

}  // namespace

void URLTestOutbound::NewConnectionEx(ContextPtr ctx, adapter::StreamPtr conn,
                                      adapter::InboundContext metadata, adapter::OnClose on_close) {
  auto manager = connection_manager_.lock();
  if (EndedWithoutManager(manager, conn, on_close)) return;
  // The group passes itself as the dialer, so the manager's dial comes back through the group and
  // its current choice. The mark put on the context is what DialContext and ListenPacket read as
  // external.
  manager->NewConnection(ContextWithIsExternalConnection(std::move(ctx)), route::AsDialer(shared_from_this()),
                         std::move(conn), std::move(metadata), std::move(on_close));
}

void URLTestOutbound::NewPacketConnectionEx(ContextPtr ctx, adapter::PacketConnPtr conn,
                                            adapter::InboundContext metadata, adapter::OnClose on_close) {
  auto manager = connection_manager_.lock();
  if (EndedWithoutManager(manager, conn, on_close)) return;
  manager->NewPacketConnection(ContextWithIsExternalConnection(std::move(ctx)),
                               route::AsDialer(shared_from_this()), std::move(conn), std::move(metadata),
                               std::move(on_close));
}

Result<adapter::DirectRouteDestinationPtr> URLTestOutbound::NewDirectRouteConnection(
    const adapter::InboundContext& metadata, adapter::DirectRouteContextPtr route_context,
    std::chrono::nanoseconds timeout) {
  auto g = group();
  if (!g) return Error::New("outbound group is not started");
  g->Touch();
  // The TCP choice is used whatever the flow's network is, so the check below must confirm that
  // this member carries metadata.network.
  auto member = Member("tcp");
  if (!member) return Error::New("missing supported outbound");
  if (!Carries(*member, metadata.network))
    return Error::New(metadata.network + " is not supported by outbound: " + member->Tag());
  // Direct routing is an optional interface, so a member that dials well may still be refused
  // here.
  auto direct = std::dynamic_pointer_cast<adapter::DirectRouteOutbound>(member);
  if (!direct) return Error::New("outbound " + member->Tag() + " does not route packets directly");
  return direct->NewDirectRouteConnection(metadata, std::move(route_context), timeout);
}

}  // namespace corvane::group
