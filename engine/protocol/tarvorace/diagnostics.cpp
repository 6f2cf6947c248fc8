/*
 * Turns race counters into log text and logs it once a second for the open flows of the process.
 * RegisterRaceStatsFlow puts a flow into one mutex-guarded table and starts a sampler coroutine if
 * none is running. On each tick the sampler drops finished flows, copies the others out of the
 * table and logs them with the lock released. It ends when no open flow is left, and the next
 * registration starts another. Target identifiers are truncated HMACs under a random key drawn on
 * first use.
 */
#include "engine/protocol/tarvorace/diagnostics.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/random.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "engine/protocol/tarvorace/outbound.h"

namespace corvane::tarvorace {

namespace {

struct TargetSecret {
  std::array<uint8_t, 32> bytes{};
  bool ready = false;
};

// Drawn once per process: identifiers mean nothing after a restart, so a log
// shared outside the machine cannot be joined with another run's.
const TargetSecret& DiagnosticTargetSecret() {
  // A static local is initialised once even when threads meet here, so every identifier is made
  // under the same key.
  static const TargetSecret secret = [] {
    TargetSecret s;
    size_t got = 0;
    while (got < s.bytes.size()) {
      // The call can be interrupted or return fewer bytes than asked, so each round continues at
      // `got` until all 32 are filled.
      ssize_t n = ::getrandom(s.bytes.data() + got, s.bytes.size() - got, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        // This result is kept in the static too: `ready` stays false and DiagnosticTargetID
        // answers "unknown" until the process ends.
        return s;
      }
      got += static_cast<size_t>(n);
    }
    s.ready = true;
    return s;
  }();
  return secret;
}

struct StatsRegistration {
  // Weak, so that being registered does not keep a flow alive; the context and logger beside it
  // are held until the entry is erased or replaced.
  std::weak_ptr<RacePacketConn> flow;
  ContextPtr ctx;
  adapter::LoggerPtr logger;
  uint64_t ordinal = 0;
  std::string target_id;
  RaceEndpoints endpoints;
};

struct StatsSampler {
  std::mutex mu;
  // The key serves only as an identity and is not dereferenced; the flow is reached through the
  // weak pointer in the entry.
  std::map<const RacePacketConn*, StatsRegistration> flows;
  bool running = false;
  uint64_t generation = 0;  // of the sampler task that runs
  // Run by a sampler that found no open flow, after it let go of the lock.
  std::function<void()> stop_hook;
};

StatsSampler& Sampler() {
  static auto* sampler = new StatsSampler();  // flows register until the process exits
  return *sampler;
}

// Marks the sampler stopped when its task ends, also when the task is
// destroyed with its io_context: a later registration then starts a new one.
struct SamplerEnd {
  uint64_t generation;
  ~SamplerEnd() {
    auto& sampler = Sampler();
    std::lock_guard lock(sampler.mu);
    // Sampler 1 may clear `running` and release the lock, and a new flow may start sampler 2
    // before sampler 1 is destroyed. The counter then reads 2, so the end of sampler 1 leaves the
    // flag of sampler 2 alone.
    if (sampler.generation == generation) sampler.running = false;
  }
};

asio::awaitable<void> RunRaceStatsSampler(uint64_t generation) {
  auto& sampler = Sampler();
  SamplerEnd end{generation};
  asio::steady_timer ticker(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    // Counted from the last deadline and not from now, so the time spent logging does not add up:
    // a tick due at 5.0 s that finishes at 5.3 s is followed by one at 6.0 s.
    next += std::chrono::seconds(1);
    ticker.expires_at(next);
    // as_tuple returns a wait error as a value where plain use_awaitable would throw it.
    co_await ticker.async_wait(asio::as_tuple(asio::use_awaitable));
    // Strong pointers keep the flows alive while they are logged without the lock. The vector is
    // local to the round, so they are let go before the next wait.
    std::vector<std::pair<std::shared_ptr<RacePacketConn>, StatsRegistration>> open;
    std::function<void()> stop_hook;
    {
      std::lock_guard lock(sampler.mu);
      for (auto it = sampler.flows.begin(); it != sampler.flows.end();) {
        auto flow = it->second.flow.lock();
        if (!flow || flow->Done()) {
          it = sampler.flows.erase(it);
          continue;
        }
        open.emplace_back(std::move(flow), it->second);
        ++it;
      }
      // Stopped under the same lock that found nothing to sample: a flow
      // registering from now on starts a sampler of its own.
      if (open.empty()) {
        sampler.running = false;
        stop_hook = sampler.stop_hook;
      }
    }
    if (open.empty()) {
      if (stop_hook) stop_hook();
      co_return;
    }
    for (const auto& [flow, r] : open) {
      if (!r.logger) continue;
      r.logger->WarnContext(r.ctx,
                            FormatRaceStatsMessage(r.ordinal, r.target_id, flow->Stats(), r.endpoints));
    }
  }
}

std::string EndpointText(const std::optional<Socksaddr>& endpoint) {
  if (!endpoint || !endpoint->IsValid()) return "unavailable";
  return endpoint->String();
}

// One dial, two write and no read errors give 3.
uint64_t PathErrors(const PathCounters& p) { return p.DialError + p.WriteError + p.ReadError; }

}  // namespace

std::string DiagnosticTargetID(const Socksaddr& destination) {
  const auto& secret = DiagnosticTargetSecret();
  if (!destination.IsIP() || !destination.addr.IsValid() || !secret.ready) return "unknown";
  std::string text = destination.String();
  std::array<uint8_t, 32> digest{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.bytes.data(), static_cast<int>(secret.bytes.size()),
       reinterpret_cast<const uint8_t*>(text.data()), text.size(), digest.data(), &len);
  std::string id;
  // Two padded digits per byte, so 0x0a becomes "0a" and eight bytes always make 16 characters.
  for (size_t i = 0; i < 8; ++i) id += fmt::format("{:02x}", digest[i]);
  return id;
}

std::string FormatRacePathEndpointFields(const std::array<bool, kRaceMaxPaths>& selected,
                                         const RaceEndpoints& endpoints) {
  std::string out;
  for (size_t i = 0; i < kRaceMaxPaths; ++i) {
    if (selected[i]) out += fmt::format(" {}_endpoint={}", racePathLabels[i], EndpointText(endpoints[i]));
  }
  return out;
}

std::string FormatRacePathMapMessage(uint64_t ordinal, std::string_view target_id, const RacingStats& stats,
                                     const RaceEndpoints& endpoints) {
  return fmt::format("tarvo-race path map flow_ordinal={} target_id={}", ordinal, target_id) +
         FormatRacePathEndpointFields(stats.SelectedPaths, endpoints);
}

std::string FormatRaceStatsMessage(uint64_t ordinal, std::string_view target_id, const RacingStats& s,
                                   const RaceEndpoints& endpoints) {
  const auto& d = s.Paths[0];
  const auto& r1 = s.Paths[1];
  uint64_t queue_drops = 0;
  // Sums all paths, including 2 and 3 when their own fields are left out below.
  for (const auto& p : s.Paths) queue_drops += p.QueueDrop;
  std::string out = fmt::format(
      "tarvo-race stats flow_ordinal={} direct_sent={} direct_rx={} direct_first_wins={} "
      "direct_duplicate_responses={} direct_queue_drops={} relay1_sent={} relay1_rx={} relay1_first_wins={} "
      "relay1_duplicate_responses={} relay1_queue_drops={} duplicate_responses={} stale={} invalid={} "
      "rx_queue_drops={} delivery_queue_drops={} ",
      ordinal, d.Sent, d.Received, d.FirstWins, d.DuplicateResponses, d.QueueDrop, r1.Sent, r1.Received,
      r1.FirstWins, r1.DuplicateResponses, r1.QueueDrop, s.DuplicateResponses, s.StaleResponses,
      s.InvalidResponses, s.ReceiveQueueDrops, s.DeliveryQueueDrops);
  out += fmt::format(
      "direct_errors={} direct_dial_errors={} direct_write_errors={} direct_read_errors={} "
      "direct_last_write_errno={} direct_last_read_errno={} relay1_errors={} relay1_dial_errors={} "
      "relay1_write_errors={} relay1_read_errors={} relay1_last_write_errno={} relay1_last_read_errno={} "
      "path_queue_drops={} read_delivered={} target_id={}",
      PathErrors(d), d.DialError, d.WriteError, d.ReadError, d.WriteErrno, d.ReadErrno, PathErrors(r1),
      r1.DialError, r1.WriteError, r1.ReadError, r1.WriteErrno, r1.ReadErrno, queue_drops, s.ReadDelivered,
      target_id);
  // Paths 0 and 1 always have their fields in the line, with or without being selected; these two
  // add theirs only when selected.
  for (size_t i : {size_t{2}, size_t{3}}) {
    if (!s.SelectedPaths[i]) continue;
    const auto& p = s.Paths[i];
    out += fmt::format(
        " {0}_sent={1} {0}_rx={2} {0}_first_wins={3} {0}_duplicate_responses={4} "
        "{0}_queue_drops={5} {0}_errors={6}",
        racePathLabels[i], p.Sent, p.Received, p.FirstWins, p.DuplicateResponses, p.QueueDrop, PathErrors(p));
  }
  return out + FormatRacePathEndpointFields(s.SelectedPaths, endpoints);
}

void RegisterRaceStatsFlow(const std::shared_ptr<RacePacketConn>& flow, ContextPtr ctx,
                           adapter::LoggerPtr logger, uint64_t ordinal, std::string target_id,
                           const RaceEndpoints& endpoints) {
  auto& sampler = Sampler();
  std::lock_guard lock(sampler.mu);
  // Assignment replaces an entry under the same address. A finished flow stays in the table until
  // the next tick, and a new flow may be allocated where it was.
  sampler.flows[flow.get()] =
      StatsRegistration{flow, std::move(ctx), std::move(logger), ordinal, std::move(target_id), endpoints};
  if (sampler.running) return;
  sampler.running = true;
  // The sampler runs on the executor of the flow that started it and serves all later flows from
  // there.
  asio::co_spawn(flow->GetExecutor(), RunRaceStatsSampler(++sampler.generation), asio::detached);
}

void SetRaceStatsSamplerStopHookForTesting(std::function<void()> hook) {
  auto& sampler = Sampler();
  std::lock_guard lock(sampler.mu);
  sampler.stop_hook = std::move(hook);
}

bool RaceStatsSamplerRunning() {
  auto& sampler = Sampler();
  std::lock_guard lock(sampler.mu);
  return sampler.running;
}

}  // namespace corvane::tarvorace
