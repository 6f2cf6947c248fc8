/*
 * Runs RunWindowsTunnel against a made-up machine, with the test playing the runner at the other
 * end of a pipe pair. TunnelFixture holds switches for the checks, a fake engine and a journal of
 * events; TunnelRunner starts the run on its own thread as soon as it is built, so switches have
 * to be set before that. Read waits for an answer frame and Result for the run to end, after which
 * the journal shows the order of lock, engine start, close and unlock. The last test calls the
 * adapter check directly.
 */
#include "agent/tunnel_run.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <nlohmann/json.hpp>

#include "agent/command_line.h"
#include "agent/testing/runner.h"
#include "engine/protocol/tun/inbound.h"

namespace tarvo::agent {
namespace {

using corvane::Error;
using testing::FakeEngine;
using testing::Journal;

// A recipe without a region or a race.
std::string TunnelRecipeText() {
  return R"({"server": "198.51.100.20", "server_port": 443, "password": "pw", "obfs_password": "ob",
             "server_name": "relay.example.com", "alpn": ["h3"]})";
}

// With the defaults a run succeeds. The fixture must outlive its runner, because the lambdas from
// Env and the run itself refer to it; declaring it first in each test sees to that.
struct TunnelFixture {
  Journal journal;
  bool elevated = true;
  bool lock_held_elsewhere = false;
  bool lock_fails = false;
  Error scan_error;
  bool foreign_at_start = false;
  std::atomic<int> scans_until_foreign{-1};  // -1: never
  Error underlay_error;
  Error lookup_error;
  testing::FakeEngineSide engine{journal};

  class Lock final : public TunnelRunLock {
   public:
    explicit Lock(Journal& j) : j_(j) { j_.Add("lock"); }
    ~Lock() override { j_.Add("unlock"); }

   private:
    Journal& j_;
  };

  TunnelRunEnvironment Env() {
    TunnelRunEnvironment env;
    env.is_elevated = [this] { return elevated; };
    env.acquire_lock = [this](bool* held) -> corvane::Result<std::unique_ptr<TunnelRunLock>> {
      *held = lock_held_elsewhere;
      // Both failures return the same error; the flag alone tells them apart.
      if (lock_held_elsewhere || lock_fails) return Error::New("no lock");
      return std::unique_ptr<TunnelRunLock>(new Lock(journal));
    };
    env.has_foreign_tunnel = [this](bool owns) -> corvane::Result<bool> {
      // The scan before the start passes false, the repeated ones after READY pass true, so the
      // argument picks the switches that apply.
      if (!owns) {
        if (scan_error) return scan_error;
        return foreign_at_start;
      }
      // A start value of 2 goes 2, 1, 0 over the scans and the third one, which finds 0, reports a
      // tunnel. It then falls to -1, which stays at no tunnel.
      int left = scans_until_foreign.load();
      if (left < 0) return false;
      scans_until_foreign = left - 1;
      return left == 0;
    };
    env.discover_underlay = [this]() -> corvane::Result<std::string> {
      if (underlay_error) return underlay_error;
      return std::string("eth0");
    };
    env.check_process_lookup = [this] { return lookup_error; };
    env.engine = engine.Factory();
    // 20 ms in place of two seconds, so three scans take about 60 ms.
    env.scan_interval = std::chrono::milliseconds(20);
    return env;
  }
};

class TunnelRunner {
 public:
  TunnelRunner(TunnelFixture& f, std::string recipe, std::vector<std::string> targets) {
    auto pair = platform::Pipe::Pair();
    EXPECT_TRUE(pair.ok());
    runner_ = std::move(pair->first);
    agent_ = std::move(pair->second);
    // The run blocks on the pipe, so it needs its own thread while the test reads and writes.
    // Recipe and targets are moved into the closure, and the fixture is used by reference.
    result_ =
        std::async(std::launch::async, [this, &f, recipe = std::move(recipe), targets = std::move(targets)] {
          // The temporary from Env lives until the call returns, so the run can hold it by
          // reference.
          return RunWindowsTunnel(*agent_, recipe, targets, f.Env());
        });
  }
  std::string Read() { return testing::ReadAnswerFrame(*runner_); }
  void Send(std::string_view word) { ASSERT_FALSE(runner_->WriteAll(word.data(), word.size())); }
  void Leave() { runner_->Shutdown(); }
  // Can be called once, as get empties the future.
  Error Result() { return result_.get(); }

 private:
  std::unique_ptr<platform::Pipe> runner_;
  std::unique_ptr<platform::Pipe> agent_;
  // Last member, so it is destroyed first: a future from std::async waits for its task there,
  // while both pipe ends still exist.
  std::future<Error> result_;
};

TEST(TunnelRun, ReadyThenStopped) {
  TunnelFixture f;
  TunnelRunner r(f, TunnelRecipeText(), {"game.exe"});
  EXPECT_EQ(r.Read(), "READY");
  r.Send("STOP");
  EXPECT_EQ(r.Read(), "STOPPED");
  EXPECT_FALSE(r.Result());
  EXPECT_EQ(f.journal.Take(), (std::vector<std::string>{"lock", "engine start", "engine close", "unlock"}));
  auto profile = nlohmann::json::parse(f.engine.decoded);
  EXPECT_EQ(profile["inbounds"][0]["interface_name"], "Tarvo-KVZR");
  EXPECT_EQ(profile["route"]["default_interface"], "eth0");
  const bool* preserve = f.engine.context->Value(corvane::tun::windowsPreserveSystemDNSKey);
  EXPECT_TRUE(preserve && *preserve) << "the TUN inbound leaves the system's DNS settings alone";
}

TEST(TunnelRun, EndingsAfterReady) {
  {
    SCOPED_TRACE("a foreign tunnel comes up");
    TunnelFixture f;
    f.scans_until_foreign = 2;
    TunnelRunner r(f, TunnelRecipeText(), {"game.exe"});
    EXPECT_EQ(r.Read(), "READY");
    Error err = r.Result();
    EXPECT_TRUE(err.Is(ErrTunnelConflict())) << err.Text();
    // Reads after the run has ended: no status was queued ahead of the closed pipe.
    EXPECT_EQ(r.Read(), "<closed>") << "no status";
    EXPECT_EQ(f.journal.Take(), (std::vector<std::string>{"lock", "engine start", "engine close", "unlock"}));
  }
  {
    SCOPED_TRACE("another word");
    TunnelFixture f;
    TunnelRunner r(f, TunnelRecipeText(), {"game.exe"});
    EXPECT_EQ(r.Read(), "READY");
    // Four letters like STOP, since the run reads exactly four bytes and a shorter word would
    // leave it waiting.
    r.Send("LOGS");
    EXPECT_FALSE(r.Result());
    EXPECT_EQ(r.Read(), "<closed>");
  }
  {
    SCOPED_TRACE("the runner leaves");
    TunnelFixture f;
    TunnelRunner r(f, TunnelRecipeText(), {"game.exe"});
    EXPECT_EQ(r.Read(), "READY");
    r.Leave();
    EXPECT_FALSE(r.Result());
  }
  {
    SCOPED_TRACE("the engine fails to close");
    TunnelFixture f;
    f.engine.close_error = Error::New("stuck");
    TunnelRunner r(f, TunnelRecipeText(), {"game.exe"});
    EXPECT_EQ(r.Read(), "READY");
    r.Send("STOP");
    // The failed close is reported in place of STOPPED, and the run returns the same code.
    EXPECT_EQ(r.Read(), "ERR:TUN_STOP_FAILED");
    EXPECT_EQ(r.Result().Text(), "TUN_STOP_FAILED");
  }
}

// The first three cases also break the check that comes next, which pins the order: no targets
// comes with no elevation, no elevation with a bad recipe, and a bad recipe with a held lock. The
// later cases have one fault each.
TEST(TunnelRun, StartFailuresInTheirOrder) {
  struct Case {
    const char* name;
    std::function<void(TunnelFixture&, std::string&, std::vector<std::string>&)> change;
    const char* code;
  } cases[] = {
      {"no targets", [](auto& f, auto&, auto& t) { t.clear(), f.elevated = false; }, "TUN_TARGETS_REQUIRED"},
      {"not elevated", [](auto& f, auto& r, auto&) { f.elevated = false, r = "{}"; },
       "TUN_ELEVATION_REQUIRED"},
      {"bad recipe", [](auto& f, auto& r, auto&) { r = "{}", f.lock_held_elsewhere = true; },
       "TUN_PROFILE_INVALID"},
      {"another run", [](auto& f, auto&, auto&) { f.lock_held_elsewhere = true; }, "TUN_ALREADY_RUNNING"},
      {"no lock", [](auto& f, auto&, auto&) { f.lock_fails = true; }, "TUN_NETWORK_STATUS_UNKNOWN"},
      {"scan fails", [](auto& f, auto&, auto&) { f.scan_error = Error::New("netlink"); },
       "TUN_NETWORK_STATUS_UNKNOWN"},
      {"another VPN", [](auto& f, auto&, auto&) { f.foreign_at_start = true; }, "OTHER_VPN_ACTIVE"},
      {"no physical adapter", [](auto& f, auto&, auto&) { f.underlay_error = Error::New("none"); },
       "physical_underlay_unavailable"},
      {"no owner tables", [](auto& f, auto&, auto&) { f.lookup_error = Error::New("sock_diag"); },
       "TUN_PROCESS_LOOKUP_UNAVAILABLE"},
      {"engine refused", [](auto& f, auto&, auto&) { f.engine.create_error = Error::New("tun"); },
       "TUN_INITIALIZATION_FAILED"},
      {"engine does not start", [](auto& f, auto&, auto&) { f.engine.start_error = Error::New("tun"); },
       "TUN_START_FAILED"},
  };
  for (const auto& c : cases) {
    TunnelFixture f;
    std::string recipe = TunnelRecipeText();
    std::vector<std::string> targets = {"game.exe"};
    c.change(f, recipe, targets);
    TunnelRunner r(f, recipe, targets);
    EXPECT_EQ(r.Read(), std::string("ERR:") + c.code) << c.name;
    EXPECT_EQ(r.Result().Text(), c.code) << c.name;
    auto events = f.journal.Take();
    // Empty when the run failed before it had the lock.
    if (!events.empty()) EXPECT_EQ(events.back(), "unlock") << c.name << ": the lock is released last";
  }
}

// Once made, the engine's context ends on every way out, and before every
// close of the engine.
TEST(TunnelRun, EngineContextEndsBeforeEveryClose) {
  struct Case {
    const char* name;
    std::function<void(TunnelFixture&)> change;
    std::function<void(TunnelRunner&, TunnelFixture&)> drive;
    bool closed;  // whether the engine was made and closed
  };
  // READY follows the decode call that hands the engine its context, so the context is set by the
  // time it is looked at here.
  auto ready = [](TunnelRunner& r, TunnelFixture& f) {
    ASSERT_EQ(r.Read(), "READY");
    ASSERT_TRUE(f.engine.context);
    EXPECT_FALSE(f.engine.context->Done()) << "the running engine keeps its context";
  };
  auto status = [](const char* want) {
    return [want](TunnelRunner& r, TunnelFixture&) { EXPECT_EQ(r.Read(), want); };
  };
  Case cases[] = {
      {"stop",
       {},
       [&ready](TunnelRunner& r, TunnelFixture& f) {
         ready(r, f);
         r.Send("STOP");
         EXPECT_EQ(r.Read(), "STOPPED");
       },
       true},
      {"stop while the close fails", [](TunnelFixture& f) { f.engine.close_error = Error::New("stuck"); },
       [&ready](TunnelRunner& r, TunnelFixture& f) {
         ready(r, f);
         r.Send("STOP");
         EXPECT_EQ(r.Read(), "ERR:TUN_STOP_FAILED");
       },
       true},
      {"another word",
       {},
       [&ready](TunnelRunner& r, TunnelFixture& f) {
         ready(r, f);
         r.Send("TARG");
       },
       true},
      {"a foreign tunnel comes up", [](TunnelFixture& f) { f.scans_until_foreign = 1; },
       [&ready](TunnelRunner& r, TunnelFixture& f) { ready(r, f); }, true},
      {"profile the engine refuses", [](TunnelFixture& f) { f.engine.decode_error = Error::New("tun"); },
       status("ERR:TUN_PROFILE_INVALID"), false},
      {"engine refused", [](TunnelFixture& f) { f.engine.create_error = Error::New("tun"); },
       status("ERR:TUN_INITIALIZATION_FAILED"), false},
      {"engine does not start", [](TunnelFixture& f) { f.engine.start_error = Error::New("tun"); },
       status("ERR:TUN_START_FAILED"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TunnelFixture f;
    // An empty std::function throws when called, and cases without a change leave it empty.
    if (c.change) c.change(f);
    TunnelRunner r(f, TunnelRecipeText(), {"game.exe"});
    c.drive(r, f);
    (void)r.Result();
    ASSERT_TRUE(f.engine.context);
    EXPECT_TRUE(f.engine.context->Done());
    EXPECT_TRUE(f.engine.context->Err().Is(corvane::ErrCanceled())) << f.engine.context->Err().Text();
    // A closed engine must have found its context done at the time of the close. Where none was
    // made, the empty value also shows that close was not called.
    EXPECT_EQ(f.engine.context_done_at_close, c.closed ? std::optional<bool>(true) : std::nullopt);
  }
}

TEST(TunnelRun, WhatCountsAsATunnel) {
  struct Case {
    uint32_t if_type;
    const char* name;
    const char* description;
    bool owns;
    bool want;
  } cases[] = {
      {platform::kIfTypePropVirtual, "Tarvo-KVZR", "tun", false, true},
      {platform::kIfTypePropVirtual, "tarvo-kvzr", "tun", true, false},
      {platform::kIfTypeEthernet, "wg0", "wireguard", true, true},
      {platform::kIfTypeEthernet, "eth1", "Mullvad bridge", true, true},
      {platform::kIfTypePpp, "ppp0", "ppp", true, true},
      {platform::kIfTypeTunnel, "gre1", "gre", true, true},
      {platform::kIfTypeTunnel, "sit0", "6to4 sit", true, false},
      {platform::kIfTypePropVirtual, "tun7", "tun", true, true},
      {platform::kIfTypeEthernet, "eth0", "e1000e", true, false},
      {platform::kIfTypeWifi, "wlan0", "iwlwifi", true, false},
  };
  // The own name decides ahead of the rest: foreign without ownership, ours with it, whatever the
  // case of its letters. Then a marker counts even on an Ethernet type (wg0 and eth1), PPP and
  // tunnel types count without one, and sit0 is let off by the 6to4 in its description. Physical
  // adapters with no marker pass.
  for (const auto& c : cases)
    EXPECT_EQ(IsWindowsTunnelAdapter(c.if_type, c.name, c.description, c.owns), c.want) << c.name;
}

}  // namespace
}  // namespace tarvo::agent
