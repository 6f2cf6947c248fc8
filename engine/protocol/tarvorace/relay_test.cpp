// The flow against the test relay of tests/race_relay.py, an implementation
// of the wire of its own: frames sealed here open there and the reverse, and
// the relay's misbehaviours reach the flow's counters, never its reader.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/async_queue.h"
#include "base/event_loops.h"
#include "base/strand.h"
#include "base/testing/process.h"
#include "base/testing/temp_dir.h"
#include "engine/adapter/manager.h"
#include "engine/adapter/service_map.h"
#include "engine/common/dialer/dialer.h"
#include "engine/log/level.h"
#include "engine/protocol/tarvorace/conn.h"
#include "engine/protocol/tarvorace/diagnostics.h"
#include "engine/protocol/tarvorace/outbound.h"
#include "engine/testing/coro.h"
#include "engine/testing/echo.h"
#include "engine/testing/logger.h"
#include "engine/testing/option_codec.h"
#include "engine/testing/runtime.h"

namespace corvane::tarvorace {
namespace {

using namespace std::chrono_literals;

// Bytes 0xa0 to 0xbf. The flow takes them as they are and the relay receives them in hex, so both
// ends derive from the same key.
const std::vector<uint8_t> kRelayKey = [] {
  std::vector<uint8_t> k(32);
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(0xa0 + i);
  return k;
}();
// The session the flows use. The "--wrong session" case has the relay answer with something else.
const RaceSessionID kRelaySession = {0xde, 0xad, 0xbe, 0xef, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};

std::string Hex(std::span<const uint8_t> b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    // High half first, so 0xa0 becomes "a0". The mask with 15 picks the low half.
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

// The relay process and the ports it serves.
class PythonRelay {
 public:
  // Leaves `ports` empty if the relay ends early or prints something unexpected. A constructor
  // cannot use ASSERT, so each user must check for four ports and print Log() when they are not
  // there.
  explicit PythonRelay(const std::vector<std::string>& switches) {
    // Key and label are passed from the C++ side, so the script needs no copy of either that could
    // drift.
    std::vector<std::string> argv = {"python3", TARVO_SOURCE_DIR "/tests/race_relay.py",
                                     "--key",   Hex(kRelayKey),
                                     "--label", Hex(KeyDerivationLabel())};
    argv.insert(argv.end(), switches.begin(), switches.end());
    log_ = dir_.path / "relay.log";
    process_ = std::make_unique<tarvo::testing::PeerProcess>(argv, log_);
    // Its start (the interpreter and the cryptography module) took more than
    // five seconds on a loaded machine: wait for the line itself, or the
    // relay's end.
    if (!process_->WaitForLine("PORTS")) return;
    // The log file is read again from its start: the first word must be PORTS, and numbers are
    // taken until one fails to parse.
    std::ifstream in(log_);
    std::string word;
    if (in >> word && word == "PORTS") {
      uint16_t p;
      while (in >> p) ports.push_back(p);
    }
  }
  // Reads the file afresh, so a failure message includes what the relay has written up to that
  // moment.
  std::string Log() const {
    std::ifstream in(log_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::vector<uint16_t> ports;

 private:
  // Declared before process_, so it is destroyed after it: the process object goes first and the
  // directory holding its log goes last.
  tarvo::testing::TempDir dir_;
  std::filesystem::path log_;
  std::unique_ptr<tarvo::testing::PeerProcess> process_;
};

struct RelayCase {
  const char* why;
  std::vector<std::string> switches;
  // Whether the reader must receive an answer. When false, the test expects the read to reach its
  // deadline and the invalid counter to grow.
  bool delivered;
  // Checks of the counters after the exchange.
  std::function<void(const RacingStats&, int sent)> check;
};

// The relay script needs the Python cryptography module. A failed import makes the tests skip
// instead of fail.
bool RelayMissing() { return tarvo::testing::Run("python3 -c 'import cryptography' 2>/dev/null").first != 0; }

// Builds the flow directly, without an outbound, so the relay's behaviour can be checked against
// the flow's own counters. Each case starts a relay with other switches, sends three datagrams
// over four paths and compares what the reader got with what was counted.
TEST(RaceFlowAgainstPythonRelay, EchoAndMisbehaviour) {
  if (RelayMissing()) GTEST_SKIP() << "python3-cryptography is missing";
  corvane::testing::Runtime rt;
  corvane::testing::EchoServers echo;
  // The destination carried inside the frames. The sockets themselves connect to the relay's
  // ports, not here.
  const Socksaddr game(*IPAddr::Parse("127.0.0.1"), echo.UdpPort());
  auto dialer = dialer::NewDefault(Context::Background(), option::DialerOptions{});
  ASSERT_TRUE(dialer.ok());

  // Each valid datagram has exactly one first winner, so the wins over all paths add up to the
  // number sent. With three of the four paths dropped just one copy comes back, which is why that
  // case expects path 3 to win them all and no duplicates. The last five cases spoil the answers,
  // and none of those may be delivered.
  const std::vector<RelayCase> cases = {
      {"answers over every port",
       {},
       true,
       [](const RacingStats& s, int sent) {
         uint64_t wins = 0;
         for (const auto& p : s.Paths) wins += p.FirstWins;
         EXPECT_EQ(wins, static_cast<uint64_t>(sent));
         EXPECT_EQ(s.InvalidResponses, 0u);
       }},
      {"path 0 slow",
       {"--delay", "0:60"},
       true,
       [](const RacingStats& s, int) { EXPECT_EQ(s.Paths[0].FirstWins, 0u); }},
      {"only path 3 answers",
       {"--drop", "0", "--drop", "1", "--drop", "2"},
       true,
       [](const RacingStats& s, int sent) {
         EXPECT_EQ(s.Paths[3].FirstWins, static_cast<uint64_t>(sent));
         EXPECT_EQ(s.DuplicateResponses, 0u);
       }},
      {"duplicates and replays",
       {"--duplicate", "--replay"},
       true,
       [](const RacingStats& s, int) { EXPECT_GT(s.DuplicateResponses, 0u); }},
      {"corrupt answers", {"--corrupt"}, false, nullptr},
      {"wrong session", {"--wrong", "session"}, false, nullptr},
      {"wrong flow", {"--wrong", "flow"}, false, nullptr},
      {"wrong kind", {"--wrong", "kind"}, false, nullptr},
      {"wrong destination", {"--wrong", "destination"}, false, nullptr},
  };
  // Incremented before use, so the cases run as flows 1001, 1002 and so on, none sharing an
  // identifier.
  uint64_t flow_id = 1000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The switches are start arguments, so each case needs its own relay process.
    PythonRelay relay(c.switches);
    ASSERT_EQ(relay.ports.size(), 4u) << relay.Log();
    std::vector<RacePath> paths;
    for (uint16_t port : relay.ports) {
      // Sockets are opened in the order of the relay's ports, which makes the path index equal the
      // index used in switches such as "--drop 1".
      auto conn = corvane::testing::Await(
          rt.io->get_executor(),
          (*dialer)->DialContext(rt.ctx, "udp", Socksaddr(*IPAddr::Parse("127.0.0.1"), port)));
      ASSERT_TRUE(conn.ok());
      paths.push_back(*conn);
    }
    // All four paths are selected. The payload limit of 1129 equals the largest size sent below,
    // so that size tests the limit itself.
    auto made = NewRacingPacketConnWithPathSelectionAndGuardAndRegionFlowMaxPayload(
        asio::make_strand(*rt.io), rt.ctx, paths, {true, true, true, true}, kRelaySession, ++flow_id,
        kRelayKey, game, nullptr, 1129, {});
    ASSERT_TRUE(made.ok()) << made.error().Text();
    auto flow = *made;
    int sent = 0;
    for (size_t n : {size_t{1}, size_t{200}, size_t{1129}}) {
      std::vector<uint8_t> payload(n);
      // The first byte is the size modulo 256: 1, 200 and 105 for the three sizes. A late answer
      // to an earlier datagram therefore cannot pass for the current one.
      for (size_t i = 0; i < n; ++i) payload[i] = static_cast<uint8_t>(n + i);
      // The address is left empty because the flow was created for `game` and has that one
      // destination.
      ASSERT_TRUE(corvane::testing::Await(flow->GetExecutor(), flow->WriteTo(payload, Socksaddr())).ok());
      ++sent;
      // Three seconds leaves room for a slow machine when an answer must come. Where none may
      // come, the wait always runs out, so it is kept short.
      flow->SetReadDeadline(adapter::Clock::now() + (c.delivered ? 3s : 300ms));
      std::vector<uint8_t> buf(2048);
      auto r = corvane::testing::Await(flow->GetExecutor(), flow->ReadFrom(buf));
      if (c.delivered) {
        ASSERT_TRUE(r.ok()) << n << ": " << r.error().Text() << "\n" << relay.Log();
        buf.resize(r->n);
        EXPECT_EQ(buf, payload) << n;
      } else {
        // The reader sees a plain timeout. A spoiled answer must not surface as an error of its
        // own.
        EXPECT_EQ(r.error(), adapter::ErrDeadline()) << n;
      }
    }
    // Copies after the first come when they come: wait for what the case
    // counts (every copy on every port when none is valid, a repeat when the
    // relay repeats), not for a fixed time a loaded machine may overrun.
    auto counted = [&](const RacingStats& s) {
      // Four copies for each datagram: after three datagrams the count to reach is 12.
      if (!c.delivered) return s.InvalidResponses >= 4u * sent;
      bool repeats = std::find(c.switches.begin(), c.switches.end(), "--duplicate") != c.switches.end();
      return !repeats || s.DuplicateResponses > 0;
    };
    // Cases with nothing to wait for still get this pause for their late copies. The loop after it
    // adds up to 100 steps of 50 ms, about five seconds, and stops as soon as the count is
    // reached.
    std::this_thread::sleep_for(150ms);
    for (int i = 0; i < 100 && !counted(flow->Stats()); ++i) std::this_thread::sleep_for(50ms);
    auto s = flow->Stats();
    if (c.delivered) {
      EXPECT_EQ(s.ReadDelivered, static_cast<uint64_t>(sent));
    } else {
      EXPECT_EQ(s.ReadDelivered, 0u);
      EXPECT_EQ(s.InvalidResponses, 4u * sent) << "every copy on every port";
    }
    // The cases that deliver nothing have no check of their own; their counters were compared
    // above.
    if (c.check) c.check(s, sent);
    flow->Close();
  }
}

// ---- The outbound: flows opened by ListenPacket, DialContext and routed flows ----

// Four relay hosts, one loopback address each.
const std::vector<std::string> kRelayHosts = {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"};

// Joins the hosts into one comma-separated argument. Four separate hosts are needed because the
// options refuse a third or fourth path on a host already used.
std::vector<std::string> RelayHostSwitch() {
  std::string hosts;
  for (const auto& h : kRelayHosts) hosts += (hosts.empty() ? "" : ",") + h;
  return {"--hosts", hosts};
}

nlohmann::json PathOption(const std::string& host, uint16_t port) {
  return {{"server", host}, {"server_port", port}};
}

// All four paths through the relay; `allowed` adds to the two required ports.
nlohmann::json RaceOptions(const PythonRelay& relay, std::vector<uint16_t> allowed) {
  // The required ports go in front. `allowed` must not name 9339 or 22222 itself, because repeated
  // ports are refused.
  allowed.insert(allowed.begin(), {9339, 22222});
  nlohmann::json o = {
      {"session_id", Hex(kRelaySession)}, {"key", Hex(kRelayKey)}, {"allowed_ports", allowed}};
  const char* keys[] = {"direct", "mow", "relay2", "relay3"};
  // Option key, host and port share one index, so path i of the outbound reaches entry i of the
  // relay.
  for (size_t i = 0; i < 4; ++i) o[keys[i]] = PathOption(kRelayHosts[i], relay.ports[i]);
  return o;
}

// Expects success, but returns null on failure since ASSERT cannot be used in a function that
// returns a value; callers assert the pointer. Services such as the DNS router must be in `ctx`
// beforehand, because creation looks them up.
std::shared_ptr<Outbound> MakeOutbound(const nlohmann::json& o, adapter::LoggerPtr logger = nullptr,
                                       ContextPtr ctx = Context::Background()) {
  PacketRaceOutboundOptions options;
  std::string err = option::testing::DecodeText(ctx, o.dump(), options);
  EXPECT_EQ(err, "");
  auto out = NewOutbound(ctx, nullptr, std::move(logger), "game-race", options);
  EXPECT_TRUE(out.ok()) << out.error().Text();
  return out.ok() ? *out : nullptr;
}

// Sender and checker can each rebuild the bytes from the size alone. The size also sets the first
// byte: 448 modulo 256 is 192 for a size of 64.
std::vector<uint8_t> Payload(size_t n) {
  std::vector<uint8_t> p(n);
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(7 * n + i);
  return p;
}

// One datagram through the flow and its answer, or the error of either step.
Result<std::vector<uint8_t>> RoundTrip(const adapter::DatagramSocketPtr& flow,
                                       const std::vector<uint8_t>& payload) {
  // Runs on the flow's own executor, where its state belongs, and not on the test thread.
  auto sent = corvane::testing::Await(flow->GetExecutor(), flow->WriteTo(payload, Socksaddr()));
  if (!sent) return sent.error();
  flow->SetReadDeadline(adapter::Clock::now() + 3s);
  // Larger than the biggest payload a flow accepts here, so an answer that is too long would show
  // in the comparison instead of being cut.
  std::vector<uint8_t> buf(2048);
  auto r = corvane::testing::Await(flow->GetExecutor(), flow->ReadFrom(buf));
  if (!r) return r.error();
  buf.resize(r->n);
  return buf;
}

// The relay on four loopback hosts and an echo server behind it as the game.
class RaceOutboundAgainstPythonRelay : public ::testing::Test {
 protected:
  // The skip must happen in SetUp: the test body then does not run, and derived fixtures can ask
  // IsSkipped().
  void SetUp() override {
    if (RelayMissing()) GTEST_SKIP() << "python3-cryptography is missing";
    relay = std::make_unique<PythonRelay>(RelayHostSwitch());
    ASSERT_EQ(relay->ports.size(), 4u) << relay->Log();
    game = Socksaddr(*IPAddr::Parse("127.0.0.1"), echo.UdpPort());
  }
  // Runs on the io_context's executor, which is not a strand, so flows opened this way get a
  // strand of their own.
  Result<adapter::DatagramSocketPtr> Listen(Outbound& out, Socksaddr destination) {
    return corvane::testing::Await(rt.io->get_executor(), out.ListenPacket(rt.ctx, std::move(destination)));
  }

  // A one-thread loop as the engine's runners register beside their pool;
  // started by the tests that use it. Before the runtime, so it goes after
  // it: the runtime's queued work may hold the lane's objects.
  tarvo::EventLoops lane{1};
  corvane::testing::Runtime rt;
  corvane::testing::EchoServers echo;
  std::unique_ptr<PythonRelay> relay;
  Socksaddr game;
};

// Follows one outbound through its normal life: a flow over all four paths, the payload limit, a
// connected stream, refusals and finally the switch that opens every port. ActiveFlows is checked
// after most steps because a slot that is not given back counts against the limit for good.
TEST_F(RaceOutboundAgainstPythonRelay, AllowedPortsRaceOverEveryPath) {
  auto out = MakeOutbound(RaceOptions(*relay, {echo.UdpPort()}));
  ASSERT_TRUE(out);

  auto flow = Listen(*out, game);
  ASSERT_TRUE(flow.ok()) << flow.error().Text();
  EXPECT_EQ(out->ActiveFlows(), 1);
  for (size_t n : {size_t{1}, size_t{600}, size_t{1129}}) {
    auto answer = RoundTrip(*flow, Payload(n));
    ASSERT_TRUE(answer.ok()) << n << ": " << answer.error().Text() << "\n" << relay->Log();
    EXPECT_EQ(*answer, Payload(n)) << n;
  }
  // One byte more than the 1129-byte limit. The write itself must fail, so nothing is sent and the
  // statistics below still count three datagrams.
  auto too_long = RoundTrip(*flow, Payload(1130));
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error().Text(), "invalid tarvo-race frame");
  // ListenPacket returns the general socket type; the cast reaches the race flow's statistics.
  auto stats = std::static_pointer_cast<RacePacketConn>(*flow)->Stats();
  uint64_t wins = 0;
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_TRUE(stats.SelectedPaths[i]) << i;
    EXPECT_EQ(stats.Paths[i].DialError, 0u) << i;
    wins += stats.Paths[i].FirstWins;
  }
  // One win for each of the three answered datagrams, whichever paths they came in on.
  EXPECT_EQ(wins, 3u);
  (*flow)->Close();
  // The slot must be free by the time Close returns, not at some later point.
  EXPECT_EQ(out->ActiveFlows(), 0);

  // A connected stream over a flow of its own, for the engine's other users.
  auto stream = corvane::testing::Await(rt.io->get_executor(), out->DialContext(rt.ctx, "udp4", game));
  ASSERT_TRUE(stream.ok()) << stream.error().Text();
  // The read buffer is twice the datagram, and it is cut to the returned length before the
  // comparison.
  std::vector<uint8_t> ping = Payload(32), pong(64);
  ASSERT_TRUE(corvane::testing::Await((*stream)->GetExecutor(), (*stream)->Write(ping)).ok());
  (*stream)->SetReadDeadline(adapter::Clock::now() + 3s);
  auto read = corvane::testing::Await((*stream)->GetExecutor(), (*stream)->Read(pong));
  ASSERT_TRUE(read.ok()) << read.error().Text();
  pong.resize(*read);
  EXPECT_EQ(pong, ping);
  // The stream names the game as its peer, not one of the relays that carry it.
  EXPECT_EQ((*stream)->RemoteAddr(), game);
  (*stream)->Close();

  // Refusals take no flow slot and open no socket.
  struct Refusal {
    const char* why;
    // Opening is wrapped in a function so that ListenPacket and DialContext, with their different
    // result types, fit one table. The size in the result carries no meaning.
    std::function<asio::awaitable<Result<size_t>>()> open;
    std::string want;
  };
  auto listen_to = [&](Socksaddr to) {
    // The closure is a coroutine that reads its captures after it starts, so the closure object
    // must outlive the call. Here `refusals` keeps it until Await returns.
    return [this, &out, to]() -> asio::awaitable<Result<size_t>> {
      auto r = co_await out->ListenPacket(rt.ctx, to);
      if (!r) co_return r.error();
      (*r)->Close();
      co_return size_t{0};
    };
  };
  const std::vector<Refusal> refusals = {
      {"a port outside the allow-list", listen_to(Socksaddr(*IPAddr::Parse("127.0.0.1"), 27015)),
       "tarvo-race destination port is not allowlisted"},
      {"a name without a DNS router", listen_to(Socksaddr::FromFqdn("game.example", 9339)),
       "tarvo-race cannot resolve a domain without the DNS router"},
      {"a stream network",
       [&]() -> asio::awaitable<Result<size_t>> {
         auto r = co_await out->DialContext(rt.ctx, "tcp", game);
         if (!r) co_return r.error();
         co_return size_t{0};
       },
       "unknown network: tcp"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.why);
    auto r = corvane::testing::Await(rt.io->get_executor(), c.open());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), c.want);
    // Zero after each refusal shows that no slot was taken, or that it was returned before the
    // error came back.
    EXPECT_EQ(out->ActiveFlows(), 0);
  }

  // The same port 27015 that was refused above now opens, although it is not in the list.
  auto any_port_options = RaceOptions(*relay, {});
  any_port_options["allow_any_port"] = true;
  auto any_port = MakeOutbound(any_port_options);
  auto open = Listen(*any_port, Socksaddr(*IPAddr::Parse("127.0.0.1"), 27015));
  ASSERT_TRUE(open.ok()) << open.error().Text();
  (*open)->Close();
}

// Names with fixed answers; a name it does not know fails the lookup.
class NamedDNS final : public adapter::DNSRouter {
 public:
  Error Start(adapter::StartStage) override { return Error(); }
  Error Close() override { return Error(); }
  Error Initialize(const std::vector<option::DNSRule>&) override { return Error(); }
  asio::awaitable<Result<std::shared_ptr<dns::Message>>> Exchange(ContextPtr, std::shared_ptr<dns::Message>,
                                                                  adapter::DNSQueryOptions) override {
    // Just Lookup is served, so a caller that switched to raw DNS messages would fail with this
    // text.
    co_return Error::New("not served");
  }
  asio::awaitable<Result<std::vector<IPAddr>>> Lookup(ContextPtr, std::string domain,
                                                      adapter::DNSQueryOptions) override {
    // A known name with an empty list succeeds with no addresses, while an unknown name fails. The
    // name test needs both outcomes.
    auto it = names.find(domain);
    if (it == names.end()) co_return Error::New("lookup " + domain + ": no such host");
    co_return it->second;
  }
  void ClearCache() override {}
  void ResetNetwork() override {}
  std::map<std::string, std::vector<IPAddr>> names;
};

// Opens a flow from whatever executor runs it and reports that executor.
asio::awaitable<std::pair<asio::any_io_executor, Result<adapter::DatagramSocketPtr>>> ListenFromHere(
    std::shared_ptr<Outbound> out, ContextPtr ctx, Socksaddr to) {
  // Taken before the flow is opened, so the test can compare the caller's executor with the one
  // the flow reports.
  auto here = co_await asio::this_coro::executor;
  auto flow = co_await out->ListenPacket(std::move(ctx), std::move(to));
  co_return std::make_pair(here, std::move(flow));
}

// A caller on a strand (an association, on the pool or on a lane) shares it
// with its flows, so an answer reaches the caller with no hop to another
// thread; a caller on no strand gets one for the flow alone. All carry
// datagrams alike.
TEST_F(RaceOutboundAgainstPythonRelay, AFlowRunsOnItsCallersStrandOrOnOneOfItsOwn) {
  // One outbound serves all three callers, which shows that the choice of strand is made for each
  // flow and not once for the outbound.
  auto out = MakeOutbound(RaceOptions(*relay, {echo.UdpPort()}));
  ASSERT_TRUE(out);
  lane.Start();
  struct Case {
    const char* caller;
    asio::any_io_executor executor;
    // True if the flow must report the very executor its caller ran on.
    bool shared;
  };
  const std::vector<Case> cases = {
      {"a strand", asio::make_strand(*rt.io), true},
      {"a strand of a lane", tarvo::MakeStrand(lane.at(0).get_executor()), true},
      {"the io_context", rt.io->get_executor(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.caller);
    auto [here, flow] = corvane::testing::Await(c.executor, ListenFromHere(out, rt.ctx, game));
    ASSERT_TRUE(flow.ok()) << flow.error().Text();
    // The comparison must go both ways: sharing a plain io_context executor would be as wrong as
    // giving a strand caller a second strand.
    EXPECT_EQ((*flow)->GetExecutor() == here, c.shared);
    auto answer = RoundTrip(*flow, Payload(200));
    ASSERT_TRUE(answer.ok()) << answer.error().Text() << "\n" << relay->Log();
    EXPECT_EQ(*answer, Payload(200));
    (*flow)->Close();
  }
  EXPECT_EQ(out->ActiveFlows(), 0);
}

TEST_F(RaceOutboundAgainstPythonRelay, NamesResolveThroughTheDNSRouter) {
  auto dns = std::make_shared<NamedDNS>();
  // Two addresses, of which the first must be chosen; the remote address check below would show
  // the second.
  dns->names["game.test"] = {*IPAddr::Parse("127.0.0.1"), *IPAddr::Parse("127.0.0.9")};
  dns->names["empty.test"] = {};
  // Must come before MakeOutbound, since creation looks the router up in this context and keeps
  // the result.
  adapter::RegisterService<adapter::DNSRouter>(rt.ctx, dns);
  auto out = MakeOutbound(RaceOptions(*relay, {echo.UdpPort()}), nullptr, rt.ctx);
  ASSERT_TRUE(out);

  auto flow = Listen(*out, Socksaddr::FromFqdn("game.test", echo.UdpPort()));
  ASSERT_TRUE(flow.ok()) << flow.error().Text();
  auto race = std::static_pointer_cast<RacePacketConn>(*flow);
  // The name is replaced by its address when the flow is opened, so the flow no longer knows the
  // name.
  EXPECT_EQ(race->RemoteAddr(), Socksaddr(*IPAddr::Parse("127.0.0.1"), echo.UdpPort())) << "the first answer";
  auto answer = RoundTrip(*flow, Payload(48));
  ASSERT_TRUE(answer.ok()) << answer.error().Text() << "\n" << relay->Log();
  EXPECT_EQ(*answer, Payload(48));
  (*flow)->Close();

  // An empty answer gets the outbound's own text, while a failed lookup passes the router's error
  // on unchanged.
  const std::pair<const char*, std::string> refusals[] = {
      {"empty.test", "tarvo-race destination has no resolved address"},
      {"unknown.test", "lookup unknown.test: no such host"},
  };
  for (const auto& [name, want] : refusals) {
    auto r = Listen(*out, Socksaddr::FromFqdn(name, echo.UdpPort()));
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error().Text(), want);
  }
  // Neither the finished flow nor the two failed lookups may leave a slot taken.
  EXPECT_EQ(out->ActiveFlows(), 0);
}

TEST_F(RaceOutboundAgainstPythonRelay, TheFlowLimitCountsOpenFlows) {
  auto options = RaceOptions(*relay, {});
  // The relays must go because relay2 and relay3 are refused outside race mode. Direct mode keeps
  // 128 flows from opening four sockets each.
  options.erase("relay2");
  options.erase("relay3");
  options["path_mode"] = "direct";
  auto out = MakeOutbound(options);
  ASSERT_TRUE(out);
  // Hides the fixture's member of the same name. Port 9339 is always in the allow-list, and
  // nothing is sent, so no server needs to listen there.
  const Socksaddr game(*IPAddr::Parse("127.0.0.1"), 9339);
  std::vector<adapter::DatagramSocketPtr> flows;
  for (int i = 0; i < kRaceMaxActiveFlows; ++i) {
    auto f = Listen(*out, game);
    ASSERT_TRUE(f.ok()) << i << ": " << f.error().Text();
    flows.push_back(*f);
  }
  // The 129th flow. It must be refused without disturbing the 128 that are open, which the count
  // after it confirms.
  auto refused = Listen(*out, game);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), "tarvo-race active-flow limit reached");
  EXPECT_EQ(out->ActiveFlows(), kRaceMaxActiveFlows);

  flows.back()->Close();
  flows.pop_back();
  EXPECT_EQ(out->ActiveFlows(), kRaceMaxActiveFlows - 1);
  // Closing one flow makes room for exactly one more, so the limit counts open flows and not flows
  // ever opened.
  auto again = Listen(*out, game);
  ASSERT_TRUE(again.ok()) << again.error().Text();
  flows.push_back(*again);
  for (auto& f : flows) f->Close();
  EXPECT_EQ(out->ActiveFlows(), 0);
}

// A path whose socket cannot be opened: the IPv6 bind address is not this
// host's, so every IPv6 path fails to dial while the IPv4 ones work.
TEST_F(RaceOutboundAgainstPythonRelay, APathThatCannotOpenIsLoggedAndLeftOut) {
  auto options = RaceOptions(*relay, {echo.UdpPort()});
  options["inet6_bind_address"] = "::2";
  // The IPv6 address makes path 2 the one that fails to bind, while the other three stay on IPv4.
  options["relay2"] = PathOption("::1", relay->ports[2]);
  auto logger = std::make_shared<corvane::testing::CaptureLogger>();
  auto out = MakeOutbound(options, logger);
  ASSERT_TRUE(out);
  auto flow = Listen(*out, game);
  ASSERT_TRUE(flow.ok()) << flow.error().Text();
  EXPECT_TRUE(logger->Has("tarvo-race path 2 unavailable")) << logger->All();
  // One line in total: the working paths must not be reported, and the failed one is not reported
  // twice.
  EXPECT_EQ(logger->Count("unavailable"), 1u) << logger->All();
  for (size_t n : {size_t{5}, size_t{1129}}) {
    auto answer = RoundTrip(*flow, Payload(n));
    ASSERT_TRUE(answer.ok()) << answer.error().Text() << "\n" << relay->Log();
    EXPECT_EQ(*answer, Payload(n));
  }
  auto stats = std::static_pointer_cast<RacePacketConn>(*flow)->Stats();
  // Selected means chosen by the path mode, whether or not the socket opened. The failure shows in
  // DialError, so a reader of the statistics needs both.
  EXPECT_TRUE(stats.SelectedPaths[2]);
  EXPECT_EQ(stats.Paths[2].DialError, 1u);
  EXPECT_EQ(stats.Paths[2].FirstWins, 0u);
  (*flow)->Close();

  // With no path left the flow is refused and gives its slot back.
  auto none = RaceOptions(*relay, {echo.UdpPort()});
  none.erase("relay2");
  none.erase("relay3");
  none["inet6_bind_address"] = "::2";
  // Both paths use the host ::1 and differ only in port. That is accepted because no relay2 is
  // configured, which would demand distinct hosts.
  none["direct"] = PathOption("::1", relay->ports[0]);
  none["mow"] = PathOption("::1", relay->ports[1]);
  auto none_logger = std::make_shared<corvane::testing::CaptureLogger>();
  auto dead = MakeOutbound(none, none_logger);
  ASSERT_TRUE(dead);
  auto refused = Listen(*dead, game);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), "tarvo-race could not open any selected path");
  // The slot taken before dialing is handed back when every path fails.
  EXPECT_EQ(dead->ActiveFlows(), 0);
  EXPECT_TRUE(none_logger->Has("tarvo-race path 0 unavailable")) << none_logger->All();
  EXPECT_TRUE(none_logger->Has("tarvo-race path 1 unavailable")) << none_logger->All();
}

// The inbound side of a routed flow, as a TUN flow or a SOCKS association
// would hand it over: the test feeds its datagrams (with their destinations)
// and collects the answers (with their sources); it records the handshake
// reports and can refuse the success report.
class FakeInbound final : public adapter::PacketConn, public adapter::HandshakeConn {
 public:
  struct Datagram {
    Socksaddr address;
    std::vector<uint8_t> data;
  };
  // `success_answer` is what HandshakeSuccess returns; an error there plays a client that has gone
  // away. The queue holds up to 256 datagrams from the test.
  FakeInbound(asio::any_io_executor executor, Error success_answer)
      : executor_(executor), in_(executor, 256), success_answer_(std::move(success_answer)) {}

  asio::any_io_executor GetExecutor() override { return executor_; }
  Error Close() override {
    // Closing the queue ends a pending ReadPacket with the closed error, which is how a test plays
    // the client hanging up.
    in_.Close();
    std::lock_guard lock(mu_);
    // Counts calls rather than storing a flag, since both the test and the outbound may close the
    // connection.
    ++closes_;
    cv_.notify_all();
    return Error();
  }
  Socksaddr LocalAddr() const override { return {}; }
  // Deadlines are ignored, so a flow that ends for idleness must do so by its own timing and not
  // through this read.
  void SetReadDeadline(adapter::Deadline) override {}
  void SetWriteDeadline(adapter::Deadline) override {}
  asio::awaitable<Result<Socksaddr>> ReadPacket(adapter::PacketBuffer& buf) override {
    auto popped = co_await in_.Pop();
    if (popped.status != tarvo::QueueStatus::kOk) co_return adapter::ErrClosed();
    const auto& d = popped.value->data;
    // Writes into the buffer's free tail and then extends it by the same length. The datagram has
    // to fit in that tail.
    std::copy(d.begin(), d.end(), buf.FreeTail().begin());
    buf.Extend(d.size());
    co_return popped.value->address;
  }
  asio::awaitable<Error> WritePacket(adapter::PacketBuffer buf, Socksaddr from) override {
    std::lock_guard lock(mu_);
    // The room in front of the data is noted because a SOCKS inbound would put its header there; a
    // test compares it with the required minimum.
    headrooms_.push_back(buf.Headroom());
    answers_.push_back({std::move(from), {buf.Bytes().begin(), buf.Bytes().end()}});
    cv_.notify_all();
    co_return Error();
  }
  asio::awaitable<Error> HandshakeSuccess(std::shared_ptr<adapter::Conn> upstream) override {
    std::lock_guard lock(mu_);
    // Records whether a flow was passed along with the report, not just that a report came.
    successes_.push_back(upstream != nullptr);
    co_return success_answer_;
  }
  asio::awaitable<Error> HandshakeFailure(Error cause) override {
    std::lock_guard lock(mu_);
    // Keeps the text, so the cases can compare the exact cause the client is told.
    failures_.push_back(cause.Text());
    co_return Error();
  }

  // The address may be left out for a fixed flow, whose destination comes from the metadata. An
  // association needs it for each datagram.
  void Send(std::vector<uint8_t> datagram, Socksaddr to = {}) {
    in_.TryPush({std::move(to), std::move(datagram)});
  }
  std::optional<Datagram> NextAnswerFrom(std::chrono::milliseconds timeout = 3s) {
    std::unique_lock lock(mu_);
    // The condition is tested again after each wake-up because Close signals the same variable
    // without adding an answer.
    if (!cv_.wait_for(lock, timeout, [this] { return !answers_.empty(); })) return std::nullopt;
    auto a = std::move(answers_.front());
    answers_.erase(answers_.begin());
    return a;
  }
  // For tests that do not care where the answer came from; the address is dropped.
  std::optional<std::vector<uint8_t>> NextAnswer() {
    auto a = NextAnswerFrom();
    if (!a) return std::nullopt;
    return std::move(a->data);
  }
  int Closes() {
    // These getters return copies taken under the lock, since the flow writes from the runtime's
    // threads while the test reads.
    std::lock_guard lock(mu_);
    return closes_;
  }
  std::vector<bool> Successes() {
    std::lock_guard lock(mu_);
    return successes_;
  }
  std::vector<std::string> Failures() {
    std::lock_guard lock(mu_);
    return failures_;
  }
  std::vector<size_t> Headrooms() {
    std::lock_guard lock(mu_);
    return headrooms_;
  }

 private:
  asio::any_io_executor executor_;
  tarvo::AsyncQueue<Datagram> in_;
  Error success_answer_;
  // Guards the records below it. The incoming queue is used without it.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Datagram> answers_;
  std::vector<size_t> headrooms_;
  std::vector<bool> successes_;
  std::vector<std::string> failures_;
  int closes_ = 0;
};

// Every call of a flow's on-close callback, with its error.
struct CloseCalls {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> errors;
  adapter::OnClose Callback(std::shared_ptr<CloseCalls> self) {
    // The callback holds a reference to the record, so a late call after the test body has let go
    // still writes to live memory.
    return adapter::OnClose([self](Error err) {
      std::lock_guard lock(self->mu);
      // An end without an error is stored as an empty text, which keeps the number of entries
      // equal to the number of calls.
      self->errors.push_back(err ? err.Text() : "");
      self->cv.notify_all();
    });
  }
  bool WaitCalled(std::chrono::milliseconds timeout = 3s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, [this] { return !errors.empty(); });
  }
  std::vector<std::string> Errors() {
    std::lock_guard lock(mu);
    return errors;
  }
};

// Hands the outbound flows as a TUN inbound would and checks the three things the other side
// learns: the handshake report, the on-close error and the close itself. The cases end in
// different ways: by idleness, by refusal before opening, by a failed success report and by a
// failed write.
TEST_F(RaceOutboundAgainstPythonRelay, FixedFlows) {
  const Socksaddr closed_port(*IPAddr::Parse("127.0.0.1"), 27015);
  auto out = MakeOutbound(RaceOptions(*relay, {echo.UdpPort()}));
  ASSERT_TRUE(out);

  struct Case {
    const char* why;
    Socksaddr destination;
    Error success_answer;                   // the inbound's answer to the success report
    std::vector<size_t> datagrams;          // sizes sent in turn; each echoes but a last one too long
    std::string want_close;                 // the on-close error
    std::vector<std::string> want_failure;  // handshake failures the inbound is told
    std::vector<bool> want_success;         // success reports, and whether they carried the flow
  };
  // The same text goes to the handshake failure and to on-close, so the client and the engine hear
  // one cause.
  const std::string refused =
      "open Packet Race flow to 127.0.0.1:27015: tarvo-race destination port is not allowlisted";
  const std::vector<Case> cases = {
      {"idle after echoes", game, Error(), {1, 700, 1129}, "use of closed network connection", {}, {true}},
      {"a port outside the allow-list", closed_port, Error(), {}, refused, {refused}, {}},
      {"the success report fails",
       game,
       Error::New("client went away"),
       {},
       "report Packet Race handshake success: client went away",
       {},
       {true}},
      {"a datagram beyond the payload limit",
       game,
       Error(),
       {64, 1130},
       "invalid tarvo-race frame",
       {},
       {true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto conn = std::make_shared<FakeInbound>(asio::make_strand(*rt.io), c.success_answer);
    auto calls = std::make_shared<CloseCalls>();
    adapter::InboundContext metadata;
    metadata.inbound = "tun-in";
    // An inbound of type "tun" gets a fixed flow to one destination; "mixed" and "socks" are used
    // below for associations.
    metadata.inbound_type = "tun";
    metadata.network = "udp";
    metadata.destination = c.destination;
    // The idle limit. The first case sends three datagrams, then waits until this limit ends the
    // flow; the on-close error is then the closed-connection text.
    metadata.udp_timeout = 400ms;
    out->NewPacketConnectionEx(rt.ctx, conn, metadata, calls->Callback(calls));
    for (size_t n : c.datagrams) {
      conn->Send(Payload(n));
      // The oversized datagram gets no answer. It ends the flow, so it must be the last in its
      // list.
      if (n > 1129) break;
      auto answer = conn->NextAnswer();
      ASSERT_TRUE(answer) << n << "\n" << relay->Log();
      EXPECT_EQ(*answer, Payload(n));
    }
    ASSERT_TRUE(calls->WaitCalled()) << "the flow never ended";
    // A second call would show here: the flow's end is told once.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(calls->Errors(), std::vector<std::string>{c.want_close});
    // At least one, because more than one part of the flow may close the connection; on-close, by
    // contrast, must be told exactly once.
    EXPECT_GE(conn->Closes(), 1);
    EXPECT_EQ(conn->Failures(), c.want_failure);
    EXPECT_EQ(conn->Successes(), c.want_success);
    EXPECT_EQ(out->ActiveFlows(), 0) << "the race flow was closed with the routed one";
  }
}

// ---- SOCKS associations ----

// The fallback outbound as a tunnel to an echoing game: each packet
// connection answers every datagram with itself, from the destination it was
// opened for, and notes where it was asked to open and to write.
struct TransportJournal {
  std::mutex mu;
  std::vector<std::string> opened, written_to;
  // Sockets open now: raised when one is opened and lowered at its first Close. `opened` keeps the
  // whole history instead.
  int open = 0;
  std::vector<std::string> Opened() {
    std::lock_guard lock(mu);
    return opened;
  }
  int Open() {
    std::lock_guard lock(mu);
    return open;
  }
};

class EchoTransportSocket final : public adapter::DatagramSocket {
 public:
  EchoTransportSocket(asio::any_io_executor executor, Socksaddr destination,
                      std::shared_ptr<TransportJournal> journal)
      : executor_(executor),
        queue_(executor, 64),
        destination_(std::move(destination)),
        journal_(std::move(journal)) {}
  asio::any_io_executor GetExecutor() override { return executor_; }
  Error Close() override {
    // The exchange lets the first Close through alone; a second one would lower the journal's
    // count again and make the test see too few open sockets.
    if (closed_.exchange(true)) return Error();
    queue_.Close();
    std::lock_guard lock(journal_->mu);
    --journal_->open;
    return Error();
  }
  Socksaddr LocalAddr() const override { return {}; }
  void SetReadDeadline(adapter::Deadline) override {}
  void SetWriteDeadline(adapter::Deadline) override {}
  asio::awaitable<Result<ReadResult>> ReadFrom(std::span<uint8_t> buf) override {
    auto popped = co_await queue_.Pop();
    if (popped.status != tarvo::QueueStatus::kOk) co_return adapter::ErrClosed();
    // A datagram longer than the caller's buffer is cut, as with a real UDP socket. The source is
    // always the destination the socket was opened for.
    size_t n = std::min(buf.size(), popped.value->size());
    std::copy_n(popped.value->begin(), n, buf.begin());
    co_return ReadResult{n, destination_};
  }
  asio::awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> buf, Socksaddr to) override {
    {
      // Locked in a block of its own so that the journal is free again before the datagram is
      // queued.
      std::lock_guard lock(journal_->mu);
      journal_->written_to.push_back(to.String());
    }
    // The echo: what is written here comes back from the next ReadFrom on this socket.
    queue_.TryPush(std::vector<uint8_t>(buf.begin(), buf.end()));
    co_return buf.size();
  }

 private:
  asio::any_io_executor executor_;
  tarvo::AsyncQueue<std::vector<uint8_t>> queue_;
  Socksaddr destination_;
  std::shared_ptr<TransportJournal> journal_;
  std::atomic<bool> closed_{false};
};

class EchoTransport final : public adapter::Outbound {
 public:
  EchoTransport(std::string type, std::vector<std::string> networks, asio::any_io_executor executor)
      : type_(std::move(type)), networks_(std::move(networks)), executor_(executor) {}
  std::string Tag() const override { return "game-transport"; }
  std::string Type() const override { return type_; }
  std::vector<std::string> Dependencies() const override { return {}; }
  std::vector<std::string> Network() const override { return networks_; }
  asio::awaitable<Result<adapter::StreamPtr>> DialContext(ContextPtr, std::string, Socksaddr) override {
    // Race traffic is UDP, so a stream opened on the fallback would be a mistake and shows up as
    // this error.
    co_return Error::New("not served");
  }
  asio::awaitable<Result<adapter::DatagramSocketPtr>> ListenPacket(ContextPtr,
                                                                   Socksaddr destination) override {
    {
      std::lock_guard lock(journal->mu);
      // Written as text so that a name stays visible as a name: "game.test:53" shows that the race
      // outbound did not resolve it first.
      journal->opened.push_back(destination.String());
      ++journal->open;
    }
    co_return adapter::DatagramSocketPtr(
        std::make_shared<EchoTransportSocket>(executor_, destination, journal));
  }
  // Shared with the sockets, which may still be closing after the transport has been replaced.
  std::shared_ptr<TransportJournal> journal = std::make_shared<TransportJournal>();

 private:
  std::string type_;
  std::vector<std::string> networks_;
  asio::any_io_executor executor_;
};

// Registration is typed by an options record, and this transport has nothing to configure.
struct NoTransportOptions : option::Record {
  void Fields(option::FieldVisitor&) override {}
};

// The relay, the echo game, an outbound manager holding the echo transport
// as "game-transport", and associations to start.
class RaceAssociation : public RaceOutboundAgainstPythonRelay {
 protected:
  void SetUp() override {
    RaceOutboundAgainstPythonRelay::SetUp();
    // A skip in the base SetUp returns from that function alone, so it has to be asked about here.
    // Without this line the fixture would go on without a relay.
    if (IsSkipped()) return;
    UseTransport("hysteria2", {"tcp", "udp"});
  }
  void TearDown() override {
    // Null when the test was skipped before a transport was set up.
    if (manager) adapter::ServiceMapFromContext(rt.ctx)->Unregister<adapter::OutboundManager>(manager);
  }
  // Swaps the fallback for one of another type or network list. It must run before Race(), because
  // an outbound looks the manager up when it is created.
  void UseTransport(const std::string& type, std::vector<std::string> networks) {
    // The context holds the earlier manager under the same service type, so that one is removed
    // before its successor is registered.
    if (manager) adapter::ServiceMapFromContext(rt.ctx)->Unregister<adapter::OutboundManager>(manager);
    transport = std::make_shared<EchoTransport>(type, std::move(networks), asio::make_strand(*rt.io));
    auto registry = std::make_shared<adapter::OutboundRegistry>();
    adapter::RegisterWithRouter<NoTransportOptions>(
        *registry, type,
        [t = transport](const ContextPtr&, adapter::RouterPtr, adapter::LoggerPtr, const std::string&,
                        const NoTransportOptions&) -> Result<adapter::OutboundPtr> {
          return adapter::OutboundPtr(t);
        });
    auto endpoints =
        std::make_shared<adapter::EndpointManager>(nullptr, std::make_shared<adapter::EndpointRegistry>());
    manager = std::make_shared<adapter::OutboundManager>(nullptr, registry, endpoints, "");
    // The result is an error that must be empty, hence ASSERT_FALSE.
    ASSERT_FALSE(manager->Create(rt.ctx, nullptr, nullptr, "game-transport", type,
                                 std::make_shared<NoTransportOptions>()));
    adapter::RegisterService<adapter::OutboundManager>(rt.ctx, manager);
  }
  // The race outbound with `changes` over the relay's four paths.
  std::shared_ptr<Outbound> Race(const nlohmann::json& changes, std::vector<uint16_t> allowed = {}) {
    // The echo server's port is allowed unless the case brings its own list; 9339 and 22222 are
    // added either way.
    auto o = RaceOptions(*relay, allowed.empty() ? std::vector<uint16_t>{echo.UdpPort()} : allowed);
    // A case without changes holds a null value and not an object, so the update is skipped. The
    // update replaces whole top-level keys.
    if (changes.is_object()) o.update(changes);
    // A new logger for each outbound, so a case's line counts are not raised by an earlier one.
    logger = std::make_shared<corvane::testing::CaptureLogger>();
    return MakeOutbound(o, logger, rt.ctx);
  }
  struct Association {
    std::shared_ptr<FakeInbound> conn;
    std::shared_ptr<CloseCalls> calls;
  };
  // Opens an association as a mixed inbound would. The metadata has no destination, since each
  // datagram names its own.
  Association Start(const std::shared_ptr<Outbound>& out, Error success_answer = Error()) {
    Association a{std::make_shared<FakeInbound>(asio::make_strand(*rt.io), success_answer),
                  std::make_shared<CloseCalls>()};
    adapter::InboundContext metadata;
    metadata.inbound = "mixed-in";
    metadata.inbound_type = "mixed";
    metadata.network = "udp";
    out->NewPacketConnectionEx(rt.ctx, a.conn, metadata, a.calls->Callback(a.calls));
    return a;
  }
  Socksaddr Local(uint16_t port) const { return Socksaddr(*IPAddr::Parse("127.0.0.1"), port); }

  std::shared_ptr<adapter::OutboundManager> manager;
  std::shared_ptr<EchoTransport> transport;
  std::shared_ptr<corvane::testing::CaptureLogger> logger;
};

// Polls every 10 ms, and tests the condition before the clock so that one already met returns at
// once. It suits states that settle on another thread; a count that must not grow needs a further
// check afterwards.
bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 3s) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// One association and one destination for each case. The table shows what decides between race and
// fallback: the port, the size of the first datagram, whether the destination is a name, and what
// the fallback supports.
TEST_F(RaceAssociation, EachDestinationTakesTheRaceOrTheFallback) {
  const std::string no_open = "drop UDP datagram because Packet Race flow could not open: ";
  struct Case {
    const char* why;
    nlohmann::json changes;
    std::vector<uint16_t> allowed;  // beside 9339 and 22222; empty: the echo's port
    std::string transport_type;
    std::vector<std::string> transport_networks;
    Socksaddr destination;
    size_t size;
    int sends;
    bool answered;
    std::string opened_by_fallback;  // empty: none
    // Compared by exact count: the last case sends two datagrams and must write its line twice,
    // which shows that a failed opening is tried again for the next datagram.
    std::string log;                 // a line the case must write, as often as it sent
  };
  const Socksaddr game_name = Socksaddr::FromFqdn("game.test", 53);
  // Ports 53 and 443 go to the fallback even when the options allow them. The 1200-byte datagram
  // goes there because it exceeds the limit of 1129 and no race flow is open yet for its
  // destination.
  const std::vector<Case> cases = {
      {"an allowed port races",
       {{"fallback_tag", "game-transport"}},
       {},
       "hysteria2",
       {"udp"},
       game,
       64,
       1,
       true,
       "",
       "opened race UDP flow " + game.String()},
      {"port 53 takes the fallback though every port is allowed",
       {{"fallback_tag", "game-transport"}, {"allow_any_port", true}},
       {},
       "hysteria2",
       {"udp"},
       Local(53),
       64,
       1,
       true,
       "127.0.0.1:53",
       ""},
      {"port 443 takes the fallback though it is allowed",
       {{"fallback_tag", "game-transport"}},
       {443},
       "hysteria2",
       {"udp"},
       Local(443),
       64,
       1,
       true,
       "127.0.0.1:443",
       ""},
      {"an oversized first datagram takes the fallback",
       {{"fallback_tag", "game-transport"}},
       {},
       "hysteria2",
       {"udp"},
       game,
       1200,
       1,
       true,
       game.String(),
       "tarvo-race using transport for oversized first SOCKS UDP datagram: 1200"},
      {"a name reaches a hysteria2 fallback as a name",
       {{"fallback_tag", "game-transport"}},
       {},
       "hysteria2",
       {"udp"},
       game_name,
       64,
       1,
       true,
       "game.test:53",
       ""},
      {"and any other fallback too",
       {{"fallback_tag", "game-transport"}},
       {},
       "socks",
       {"tcp", "udp"},
       game_name,
       64,
       1,
       true,
       "game.test:53",
       ""},
      {"a fallback without UDP",
       {{"fallback_tag", "game-transport"}},
       {},
       "http",
       {"tcp"},
       Local(53),
       64,
       1,
       false,
       "",
       no_open + "tarvo-race fallback outbound does not support UDP: game-transport"},
      {"an unknown fallback",
       {{"fallback_tag", "elsewhere"}},
       {},
       "hysteria2",
       {"udp"},
       Local(53),
       64,
       1,
       false,
       "",
       no_open + "tarvo-race fallback outbound not found: elsewhere"},
      {"a datagram without a destination",
       {{"fallback_tag", "game-transport"}},
       {},
       "hysteria2",
       {"udp"},
       Socksaddr(),
       64,
       1,
       false,
       "",
       "drop UDP datagram with invalid SOCKS destination"},
      {"without a fallback a port outside the allow-list is dropped, and tried again",
       {},
       {},
       "hysteria2",
       {"udp"},
       Local(27015),
       64,
       2,
       false,
       "",
       no_open + "tarvo-race destination port is not allowlisted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Also starts an empty journal, so the openings counted below belong to this case.
    UseTransport(c.transport_type, c.transport_networks);
    auto out = Race(c.changes, c.allowed);
    ASSERT_TRUE(out);
    auto a = Start(out);
    for (int i = 0; i < c.sends; ++i) a.conn->Send(Payload(c.size), c.destination);
    if (c.answered) {
      auto answer = a.conn->NextAnswerFrom();
      ASSERT_TRUE(answer) << logger->All() << relay->Log();
      EXPECT_EQ(answer->data, Payload(c.size));
      // Holds for both routes: the client sees the address or name it sent to, never a relay or a
      // resolved address.
      EXPECT_EQ(answer->address, c.destination) << "answers come from the destination addressed";
    } else {
      EXPECT_TRUE(Eventually([&] { return logger->Count(c.log) == static_cast<size_t>(c.sends); }))
          << logger->All();
    }
    if (!c.log.empty()) {
      EXPECT_EQ(logger->Count(c.log), static_cast<size_t>(c.sends)) << logger->All();
    }
    std::vector<std::string> want_opened;
    // Empty when the race carried the datagram or nothing did, so a fallback opened without need
    // also fails the case.
    if (!c.opened_by_fallback.empty()) want_opened.push_back(c.opened_by_fallback);
    EXPECT_EQ(transport->journal->Opened(), want_opened);
    // One race flow if the answer came without the fallback. Dropped datagrams and fallback flows
    // take no race slot.
    EXPECT_EQ(out->ActiveFlows(), c.opened_by_fallback.empty() && c.answered ? 1 : 0);
    a.conn->Close();
    ASSERT_TRUE(a.calls->WaitCalled());
  }
}

// The size rule for a first datagram does not apply to a flow that is already open: a longer one
// is dropped there and does not move to the fallback. The flow must survive the drop.
TEST_F(RaceAssociation, OversizedAndOverflowingWritesKeepTheFlow) {
  auto out = Race({{"fallback_tag", "game-transport"}});
  auto a = Start(out);
  a.conn->Send(Payload(64), game);
  ASSERT_TRUE(a.conn->NextAnswer()) << relay->Log();
  // Too long for the open race flow: dropped, and the flow stays.
  a.conn->Send(Payload(1200), game);
  ASSERT_TRUE(Eventually([&] {
    return logger->Has("drop UDP datagram because upstream write failed: invalid tarvo-race frame");
  })) << logger->All();
  // Exactly the limit, sent after the drop, to show that the flow still carries the largest size.
  a.conn->Send(Payload(1129), game);
  auto answer = a.conn->NextAnswer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, Payload(1129));
  EXPECT_EQ(out->ActiveFlows(), 1);
  // The fallback stayed unused although it is configured, so the destination kept the route its
  // first datagram chose.
  EXPECT_TRUE(transport->journal->Opened().empty());
  // Holds for each answer, so the inbound can put its header in front without moving the data.
  for (size_t room : a.conn->Headrooms()) EXPECT_GE(room, kSocksAnswerHeadroom);
  a.conn->Close();
  ASSERT_TRUE(a.calls->WaitCalled());
  EXPECT_EQ(out->ActiveFlows(), 0);
}

// Fills the outbound's 128 slots from one association and adds one more destination. With a
// fallback that destination is served there; without one its datagram is dropped and the reason
// logged.
TEST_F(RaceAssociation, TheFlowLimitSendsNewDestinationsToTheFallback) {
  for (bool with_fallback : {true, false}) {
    SCOPED_TRACE(with_fallback ? "with a fallback" : "without");
    nlohmann::json changes = {{"allow_any_port", true}};
    if (with_fallback) changes["fallback_tag"] = "game-transport";
    UseTransport("hysteria2", {"udp"});
    auto out = Race(changes);
    auto a = Start(out);
    // Ports 20000 to 20127, one race flow each. Nothing needs to listen there, because it is the
    // opening that takes a slot.
    for (uint16_t i = 0; i < kRaceMaxActiveFlows; ++i)
      a.conn->Send(Payload(8), Local(static_cast<uint16_t>(20000 + i)));
    // All slots must be taken before the next send. Otherwise the extra destination could still
    // get a race flow.
    ASSERT_TRUE(Eventually([&] { return out->ActiveFlows() == kRaceMaxActiveFlows; }, 10s))
        << out->ActiveFlows();
    a.conn->Send(Payload(8), Local(30000));
    if (with_fallback) {
      auto answer = a.conn->NextAnswerFrom();
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->address, Local(30000));
      EXPECT_EQ(transport->journal->Opened(), std::vector<std::string>{"127.0.0.1:30000"});
      EXPECT_TRUE(logger->Has(
          "tarvo-race using transport for new SOCKS UDP flow: tarvo-race active-flow limit reached"))
          << logger->All();
    } else {
      EXPECT_TRUE(Eventually([&] {
        return logger->Has(
            "drop UDP datagram because Packet Race flow could not open: tarvo-race active-flow limit "
            "reached");
      })) << logger->All();
    }
    // The extra destination neither took a slot nor pushed out an open flow.
    EXPECT_EQ(out->ActiveFlows(), kRaceMaxActiveFlows);
    a.conn->Close();
    ASSERT_TRUE(a.calls->WaitCalled(10s));
    EXPECT_EQ(out->ActiveFlows(), 0);
  }
}

// Uses short timings to watch three things in turn: silent destinations close, busy ones stay
// open, and the end of the association closes what is left before on-close is told.
TEST_F(RaceAssociation, SilentDestinationsCloseAndTheEndClosesEveryFlowOnce) {
  auto out = Race({{"fallback_tag", "game-transport"}});
  // Looks every 100 ms for destinations silent for 600 ms.
  out->SetAssociationTimings({100ms, 600ms});
  // What is still open when the association's end is told.
  std::atomic<int> race_flows_at_close{-1}, transport_flows_at_close{-1};
  Association a{std::make_shared<FakeInbound>(asio::make_strand(*rt.io), Error()),
                std::make_shared<CloseCalls>()};
  adapter::InboundContext metadata;
  metadata.inbound_type = "socks";
  auto told = a.calls->Callback(a.calls);
  // The counts are stored before `told` wakes the test, so they show the state at the moment of
  // the call and not some time later.
  out->NewPacketConnectionEx(rt.ctx, a.conn, metadata, adapter::OnClose([&, told](Error err) {
                               race_flows_at_close = out->ActiveFlows();
                               transport_flows_at_close = transport->journal->Open();
                               told(err);
                             }));
  // ASSERT inside this lambda leaves the lambda alone; the test goes on after a failed exchange.
  auto exchange = [&](const Socksaddr& to) {
    a.conn->Send(Payload(32), to);
    auto answer = a.conn->NextAnswerFrom();
    ASSERT_TRUE(answer) << to.String() << "\n" << relay->Log();
    EXPECT_EQ(answer->address, to);
  };
  exchange(game);
  exchange(Local(53));
  EXPECT_EQ(out->ActiveFlows(), 1);
  EXPECT_EQ(transport->journal->Open(), 1);
  // Both fall silent: closed between 600 and 700 ms later, the association stays.
  ASSERT_TRUE(Eventually([&] { return out->ActiveFlows() == 0 && transport->journal->Open() == 0; }));
  // Losing all its destinations must not end the association itself.
  EXPECT_TRUE(a.calls->Errors().empty());
  // A destination kept busy stays; the next datagram to a closed one opens it again.
  for (int i = 0; i < 6; ++i) {
    // Six rounds with 100 ms between them last at least as long as the 600 ms limit, so the flow
    // would be closed if its traffic did not count.
    exchange(game);
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(out->ActiveFlows(), 1) << "kept open by its traffic";
  exchange(Local(53));
  // Opened once before the silence and once after it.
  EXPECT_EQ(transport->journal->Opened().size(), 2u);

  // The client ends the association: every flow is closed before on-close runs.
  a.conn->Close();
  ASSERT_TRUE(a.calls->WaitCalled());
  // Time for a second on-close call to appear, which the exact comparison below would show.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(a.calls->Errors(), std::vector<std::string>{"use of closed network connection"});
  EXPECT_EQ(race_flows_at_close, 0);
  EXPECT_EQ(transport_flows_at_close, 0);
}

// The end comes from the context here and not from the client: nobody closes the inbound
// connection, so the association has to do that as well as close its flows.
TEST_F(RaceAssociation, TheRoutedFlowsContextEndingEndsTheAssociation) {
  auto out = Race({{"fallback_tag", "game-transport"}});
  auto [ctx, cancel] = WithCancel(rt.ctx);
  auto conn = std::make_shared<FakeInbound>(asio::make_strand(*rt.io), Error());
  auto calls = std::make_shared<CloseCalls>();
  adapter::InboundContext metadata;
  metadata.inbound_type = "mixed";
  out->NewPacketConnectionEx(ctx, conn, metadata, calls->Callback(calls));
  conn->Send(Payload(16), game);
  ASSERT_TRUE(conn->NextAnswer());
  conn->Send(Payload(16), Local(53));
  ASSERT_TRUE(conn->NextAnswer());
  // Cancelled with one race flow and one fallback flow open, so both kinds have to react.
  cancel(Error::New("engine closing"));
  ASSERT_TRUE(calls->WaitCalled());
  std::this_thread::sleep_for(100ms);
  // Only the number of calls is checked; the error text is left open here.
  EXPECT_EQ(calls->Errors().size(), 1u);
  EXPECT_GE(conn->Closes(), 1);
  EXPECT_EQ(out->ActiveFlows(), 0);
  EXPECT_EQ(transport->journal->Open(), 0);
}

// The success report belongs to the association, not to each destination. If the client refuses
// it, later destinations must fail too, even though the report is not sent again.
TEST_F(RaceAssociation, TheClientHearsOfSuccessOnceAndARefusedReportStopsEveryOpening) {
  auto out = Race({{"fallback_tag", "game-transport"}});
  auto a = Start(out);
  a.conn->Send(Payload(16), game);
  ASSERT_TRUE(a.conn->NextAnswer());
  a.conn->Send(Payload(16), Local(53));
  ASSERT_TRUE(a.conn->NextAnswer());
  // Two destinations on two routes, and still a single report.
  EXPECT_EQ(a.conn->Successes(), std::vector<bool>{true});
  a.conn->Close();
  ASSERT_TRUE(a.calls->WaitCalled());

  auto refused = Start(out, Error::New("client went away"));
  refused.conn->Send(Payload(16), game);
  refused.conn->Send(Payload(16), Local(53));
  const std::string line = "drop UDP datagram because Packet Race flow could not open: client went away";
  // One line for each datagram. The second goes to another destination and fails with the
  // remembered refusal.
  ASSERT_TRUE(Eventually([&] { return logger->Count(line) == 2; })) << logger->All();
  EXPECT_EQ(refused.conn->Successes(), std::vector<bool>{true}) << "reported once, with the first flow";
  // The flow is opened before the report is sent, so a refused one has to be closed again.
  EXPECT_EQ(out->ActiveFlows(), 0) << "the refused flows were closed";
  EXPECT_EQ(transport->journal->Open(), 0);
  refused.conn->Close();
  ASSERT_TRUE(refused.calls->WaitCalled());
}

// Port 53 sends all these destinations to the fallback, so the race limit of 128 plays no part and
// the association's own cap is what stops the last one.
TEST_F(RaceAssociation, DestinationsPerAssociationAreCapped) {
  auto out = Race({{"fallback_tag", "game-transport"}});
  auto a = Start(out);
  auto destination = [&](size_t i) {
    return Socksaddr(
        IPAddr::From4({127, 1, static_cast<uint8_t>(i / 250), static_cast<uint8_t>(1 + i % 250)}), 53);
  };
  for (size_t i = 0; i < kAssociationMaxDestinations; ++i) {
    a.conn->Send(Payload(4), destination(i));
    // Waiting for each answer keeps the inbound's queue short and proves that the destination is
    // open before the next is added.
    ASSERT_TRUE(a.conn->NextAnswer()) << i;
  }
  a.conn->Send(Payload(4), destination(kAssociationMaxDestinations));
  ASSERT_TRUE(Eventually([&] {
    return logger->Has(
        "drop UDP datagram because Packet Race flow could not open: tarvo-race association destination limit "
        "reached");
  })) << logger->All().substr(0, 2000);
  // The refused destination opened nothing, and none of the earlier ones was closed to make room
  // for it.
  EXPECT_EQ(transport->journal->Open(), static_cast<int>(kAssociationMaxDestinations));
  // The destinations already open still carry.
  a.conn->Send(Payload(4), destination(7));
  ASSERT_TRUE(a.conn->NextAnswer());
  a.conn->Close();
  ASSERT_TRUE(a.calls->WaitCalled(10s));
  EXPECT_EQ(transport->journal->Open(), 0);
}

// ---- Diagnostics ----

TEST(RaceDiagnostics, TextsOfThePathMapAndTheStatisticsLine) {
  RaceEndpoints endpoints = {Socksaddr(*IPAddr::Parse("192.0.2.1"), 9000),
                             Socksaddr(*IPAddr::Parse("2001:db8::2"), 9001),
                             Socksaddr(*IPAddr::Parse("192.0.2.3"), 9002), std::nullopt};
  // Filled by hand with a different number in each field, so a value printed under the wrong name
  // changes the text.
  RacingStats s;
  s.SelectedPaths = {true, true, false, false};
  for (size_t i = 0; i < 4; ++i) {
    auto& p = s.Paths[i];
    // 100 for direct, 200 for relay1 and so on: relay2's first wins are 303.
    uint64_t b = 100 * (i + 1);
    p.Sent = b + 1;
    p.Received = b + 2;
    p.FirstWins = b + 3;
    p.DuplicateResponses = b + 4;
    p.QueueDrop = b + 5;
    p.DialError = b + 6;
    p.WriteError = b + 7;
    p.ReadError = b + 8;
    p.WriteErrno = static_cast<int32_t>(i + 11);
    p.ReadErrno = static_cast<int32_t>(i + 111);
  }
  s.DuplicateResponses = 1;
  s.StaleResponses = 2;
  s.InvalidResponses = 3;
  s.ReceiveQueueDrops = 4;
  s.DeliveryQueueDrops = 5;
  s.ReadDelivered = 6;
  // The error totals are sums: direct has 106 + 107 + 108 = 321. The queue drops add up all four
  // paths, 105 + 205 + 305 + 405 = 1020, even though just two are selected here.
  const std::string fixed =
      "tarvo-race stats flow_ordinal=7 direct_sent=101 direct_rx=102 direct_first_wins=103 "
      "direct_duplicate_responses=104 direct_queue_drops=105 relay1_sent=201 relay1_rx=202 "
      "relay1_first_wins=203 "
      "relay1_duplicate_responses=204 relay1_queue_drops=205 duplicate_responses=1 stale=2 invalid=3 "
      "rx_queue_drops=4 delivery_queue_drops=5 direct_errors=321 direct_dial_errors=106 "
      "direct_write_errors=107 "
      "direct_read_errors=108 direct_last_write_errno=11 direct_last_read_errno=111 relay1_errors=621 "
      "relay1_dial_errors=206 relay1_write_errors=207 relay1_read_errors=208 relay1_last_write_errno=12 "
      "relay1_last_read_errno=112 path_queue_drops=1020 read_delivered=6 target_id=0123456789abcdef";
  // An IPv6 endpoint is written in brackets, so its port can be told from the address.
  const std::string two = " direct_endpoint=192.0.2.1:9000 relay1_endpoint=[2001:db8::2]:9001";
  const std::string relay2 =
      " relay2_sent=301 relay2_rx=302 relay2_first_wins=303 relay2_duplicate_responses=304 "
      "relay2_queue_drops=305 "
      "relay2_errors=921";
  const std::string relay3 =
      " relay3_sent=401 relay3_rx=402 relay3_first_wins=403 relay3_duplicate_responses=404 "
      "relay3_queue_drops=405 "
      "relay3_errors=1221";
  EXPECT_EQ(FormatRaceStatsMessage(7, "0123456789abcdef", s, endpoints), fixed + two);
  EXPECT_EQ(FormatRacePathMapMessage(7, "0123456789abcdef", s, endpoints),
            "tarvo-race path map flow_ordinal=7 target_id=0123456789abcdef" + two);
  // With all paths selected, the relay2 and relay3 parts go between the fixed part and the
  // endpoints. relay3 has no address in `endpoints` and is printed as "unavailable".
  s.SelectedPaths = {true, true, true, true};
  EXPECT_EQ(FormatRaceStatsMessage(7, "0123456789abcdef", s, endpoints),
            fixed + relay2 + relay3 + two + " relay2_endpoint=192.0.2.3:9002 relay3_endpoint=unavailable");
}

TEST(RaceDiagnostics, TargetIdentifiers) {
  // One address with two ports, to show that the port is part of the identifier.
  const Socksaddr a(*IPAddr::Parse("198.51.100.7"), 9339), b(*IPAddr::Parse("198.51.100.7"), 22222);
  std::string id = DiagnosticTargetID(a);
  ASSERT_EQ(id.size(), 16u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  EXPECT_EQ(DiagnosticTargetID(a), id) << "stable within the process";
  EXPECT_NE(DiagnosticTargetID(b), id);
  // A name has no address to make an identifier from, and neither has an empty destination; both
  // share one fixed word.
  EXPECT_EQ(DiagnosticTargetID(Socksaddr::FromFqdn("game.test", 9339)), "unknown");
  EXPECT_EQ(DiagnosticTargetID(Socksaddr()), "unknown");
}

// Lines of a level that contain a text.
size_t CountAt(const corvane::testing::CaptureLogger& logger, uint8_t level, std::string_view text) {
  size_t n = 0;
  // Captured lines start with the level's number and a space, so matching the prefix tells a
  // warning from a debug line with the same text.
  std::string prefix = std::to_string(level) + " ";
  for (const auto& line : logger.Lines()) {
    if (line.starts_with(prefix) && line.find(text) != std::string::npos) ++n;
  }
  return n;
}

// Opens two flows and then a third on one outbound. The path map and the statistics come for each
// flow, while the first-event lines come once for the outbound.
TEST_F(RaceOutboundAgainstPythonRelay, DiagnosticsLogPathMapsStatisticsAndFirstEventsOnce) {
  auto options = RaceOptions(*relay, {echo.UdpPort()});
  // Leaves three paths, so the lines must include relay2 and leave relay3 out.
  options.erase("relay3");
  options["diagnostics"] = true;
  auto logger = std::make_shared<corvane::testing::CaptureLogger>();
  auto out = MakeOutbound(options, logger);
  ASSERT_TRUE(out);
  const std::string endpoints = " direct_endpoint=127.0.0.1:" + std::to_string(relay->ports[0]) +
                                " relay1_endpoint=127.0.0.2:" + std::to_string(relay->ports[1]) +
                                " relay2_endpoint=127.0.0.3:" + std::to_string(relay->ports[2]);
  auto first = Listen(*out, game);
  ASSERT_TRUE(first.ok()) << first.error().Text();
  const std::string id = DiagnosticTargetID(game);
  EXPECT_EQ(
      CountAt(*logger, log::LevelWarn, "tarvo-race path map flow_ordinal=1 target_id=" + id + endpoints), 1u)
      << logger->All();
  ASSERT_TRUE(RoundTrip(*first, Payload(20)).ok());
  auto second = Listen(*out, game);
  ASSERT_TRUE(second.ok());
  ASSERT_TRUE(RoundTrip(*second, Payload(20)).ok());
  EXPECT_EQ(CountAt(*logger, log::LevelWarn, "tarvo-race path map flow_ordinal=2 target_id=" + id), 1u);

  // One line per open flow a second, in the fixed format with relay2 and without relay3.
  ASSERT_TRUE(logger->WaitFor("tarvo-race stats flow_ordinal=2 ", 3s)) << logger->All();
  // Somewhat more than one interval of the sampler, so that each flow gets a further line.
  std::this_thread::sleep_for(1100ms);
  // Numbers that depend on which path wins are left open, while the rest is fixed: no errors or
  // drops, one datagram delivered and one sent on relay2. The leading 3 is the captured level.
  const std::regex stats(
      "3 tarvo-race stats flow_ordinal=[12] direct_sent=[0-9]+ direct_rx=[0-9]+ direct_first_wins=[0-9]+ "
      "direct_duplicate_responses=[0-9]+ direct_queue_drops=0 relay1_sent=[0-9]+ relay1_rx=[0-9]+ "
      "relay1_first_wins=[0-9]+ relay1_duplicate_responses=[0-9]+ relay1_queue_drops=0 "
      "duplicate_responses=[0-9]+ "
      "stale=0 invalid=0 rx_queue_drops=0 delivery_queue_drops=0 direct_errors=0 direct_dial_errors=0 "
      "direct_write_errors=0 direct_read_errors=0 direct_last_write_errno=0 direct_last_read_errno=0 "
      "relay1_errors=0 relay1_dial_errors=0 relay1_write_errors=0 relay1_read_errors=0 "
      "relay1_last_write_errno=0 "
      "relay1_last_read_errno=0 path_queue_drops=0 read_delivered=1 target_id=" +
      id +
      " relay2_sent=1 relay2_rx=[0-9]+ relay2_first_wins=[0-9]+ relay2_duplicate_responses=[0-9]+ "
      "relay2_queue_drops=0 relay2_errors=0" +
      endpoints);
  size_t matched = 0;
  for (const auto& line : logger->Lines()) {
    if (line.find("tarvo-race stats") == std::string::npos) continue;
    EXPECT_TRUE(std::regex_match(line, stats)) << line;
    ++matched;
  }
  // Two flows over two seconds should give four lines; three are enough, which leaves room for one
  // late sample.
  EXPECT_GE(matched, 3u) << "two flows, two seconds";

  // The first events of each kind, once for the outbound however many flows.
  for (const std::string& line : std::vector<std::string>{
           "tarvo-race first payload accepted for path fanout",
           "tarvo-race first UDP socket write succeeded path=direct endpoint=127.0.0.1:" +
               std::to_string(relay->ports[0]),
           "tarvo-race first UDP socket write succeeded path=relay1 endpoint=127.0.0.2:" +
               std::to_string(relay->ports[1]),
           "tarvo-race first UDP socket write succeeded path=relay2 endpoint=127.0.0.3:" +
               std::to_string(relay->ports[2]),
           std::string("tarvo-race first authenticated response delivered path=")}) {
    // Two flows have run by now, so a count of one shows that the flags live in the outbound and
    // not in the flow.
    EXPECT_EQ(CountAt(*logger, log::LevelWarn, line), 1u) << line << "\n" << logger->All();
  }
  EXPECT_FALSE(logger->Has("relay3"));

  // The sampler stops once no diagnosed flow is open, and starts with the next.
  (*first)->Close();
  (*second)->Close();
  // Polled because the sampler stops some time after the last Close, not within it.
  ASSERT_TRUE(Eventually([] { return !RaceStatsSamplerRunning(); }));
  size_t lines = logger->Count("tarvo-race stats");
  auto third = Listen(*out, game);
  ASSERT_TRUE(third.ok());
  EXPECT_TRUE(RaceStatsSamplerRunning());
  ASSERT_TRUE(logger->WaitFor("tarvo-race stats flow_ordinal=3 ", 3s));
  // Exactly one new line, from the third flow. A final line for either closed flow would raise the
  // count further.
  EXPECT_EQ(logger->Count("tarvo-race stats"), lines + 1) << "closed flows get no final line";
  (*third)->Close();
}

TEST_F(RaceOutboundAgainstPythonRelay, WithoutDiagnosticsFirstEventsAreDebugAndNothingElse) {
  auto logger = std::make_shared<corvane::testing::CaptureLogger>();
  auto out = MakeOutbound(RaceOptions(*relay, {echo.UdpPort()}), logger);
  ASSERT_TRUE(out);
  auto flow = Listen(*out, game);
  ASSERT_TRUE(flow.ok());
  ASSERT_TRUE(RoundTrip(*flow, Payload(20)).ok());
  // Longer than the sampler's one-second interval, so a statistics line would have been written if
  // the sampler ran.
  std::this_thread::sleep_for(1300ms);
  EXPECT_EQ(CountAt(*logger, log::LevelDebug, "tarvo-race first payload accepted for path fanout"), 1u)
      << logger->All();
  EXPECT_EQ(CountAt(*logger, log::LevelDebug, "tarvo-race first authenticated response delivered path="), 1u);
  // The same events are logged, but at debug level: without diagnostics a healthy outbound writes
  // no warning.
  EXPECT_EQ(CountAt(*logger, log::LevelWarn, "tarvo-race"), 0u) << logger->All();
  EXPECT_FALSE(logger->Has("path map"));
  EXPECT_FALSE(logger->Has("tarvo-race stats"));
  (*flow)->Close();
}

}  // namespace
}  // namespace corvane::tarvorace
