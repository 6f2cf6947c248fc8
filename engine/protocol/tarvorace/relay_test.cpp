// The flow against the test relay of tests/race_relay.py, an implementation
// of the wire of its own: frames sealed here open there and the reverse, and
// the relay's misbehaviours reach the flow's counters, never its reader.

#include <gtest/gtest.h>

#include <boost/asio/strand.hpp>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <condition_variable>
#include <map>
#include <nlohmann/json.hpp>

#include "base/async_queue.h"
#include "base/testing/process.h"
#include "base/testing/temp_dir.h"
#include "engine/common/dialer/dialer.h"
#include "engine/protocol/tarvorace/conn.h"
#include "engine/protocol/tarvorace/outbound.h"
#include "engine/testing/coro.h"
#include "engine/testing/echo.h"
#include "engine/testing/logger.h"
#include "engine/testing/option_codec.h"
#include "engine/testing/runtime.h"

namespace corvane::tarvorace {
namespace {

using namespace std::chrono_literals;

const std::vector<uint8_t> kRelayKey = [] {
  std::vector<uint8_t> k(32);
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(0xa0 + i);
  return k;
}();
const RaceSessionID kRelaySession = {0xde, 0xad, 0xbe, 0xef, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};

std::string Hex(std::span<const uint8_t> b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

// The relay process and the ports it serves.
class PythonRelay {
 public:
  explicit PythonRelay(const std::vector<std::string>& switches) {
    std::vector<std::string> argv = {"python3", TARVO_SOURCE_DIR "/tests/race_relay.py", "--key", Hex(kRelayKey),
                                     "--label", Hex(KeyDerivationLabel())};
    argv.insert(argv.end(), switches.begin(), switches.end());
    log_ = dir_.path / "relay.log";
    process_ = std::make_unique<tarvo::testing::PeerProcess>(argv, log_);
    for (int i = 0; i < 500 && ports.empty(); ++i) {
      std::ifstream in(log_);
      std::string word;
      if (in >> word && word == "PORTS") {
        uint16_t p;
        while (in >> p) ports.push_back(p);
      }
      if (ports.empty()) std::this_thread::sleep_for(10ms);
    }
  }
  std::string Log() const {
    std::ifstream in(log_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::vector<uint16_t> ports;

 private:
  tarvo::testing::TempDir dir_;
  std::filesystem::path log_;
  std::unique_ptr<tarvo::testing::PeerProcess> process_;
};

struct RelayCase {
  const char* why;
  std::vector<std::string> switches;
  bool delivered;
  // Checks of the counters after the exchange.
  std::function<void(const RacingStats&, int sent)> check;
};

bool RelayMissing() {
  return tarvo::testing::Run("python3 -c 'import cryptography' 2>/dev/null").first != 0;
}

TEST(RaceFlowAgainstPythonRelay, EchoAndMisbehaviour) {
  if (RelayMissing()) GTEST_SKIP() << "python3-cryptography is missing";
  corvane::testing::Runtime rt;
  corvane::testing::EchoServers echo;
  const Socksaddr game(*IPAddr::Parse("127.0.0.1"), echo.UdpPort());
  auto dialer = dialer::NewDefault(Context::Background(), option::DialerOptions{});
  ASSERT_TRUE(dialer.ok());

  const std::vector<RelayCase> cases = {
      {"answers over every port", {}, true,
       [](const RacingStats& s, int sent) {
         uint64_t wins = 0;
         for (const auto& p : s.Paths) wins += p.FirstWins;
         EXPECT_EQ(wins, static_cast<uint64_t>(sent));
         EXPECT_EQ(s.InvalidResponses, 0u);
       }},
      {"path 0 slow", {"--delay", "0:60"}, true,
       [](const RacingStats& s, int) { EXPECT_EQ(s.Paths[0].FirstWins, 0u); }},
      {"only path 3 answers", {"--drop", "0", "--drop", "1", "--drop", "2"}, true,
       [](const RacingStats& s, int sent) {
         EXPECT_EQ(s.Paths[3].FirstWins, static_cast<uint64_t>(sent));
         EXPECT_EQ(s.DuplicateResponses, 0u);
       }},
      {"duplicates and replays", {"--duplicate", "--replay"}, true,
       [](const RacingStats& s, int) { EXPECT_GT(s.DuplicateResponses, 0u); }},
      {"corrupt answers", {"--corrupt"}, false, nullptr},
      {"wrong session", {"--wrong", "session"}, false, nullptr},
      {"wrong flow", {"--wrong", "flow"}, false, nullptr},
      {"wrong kind", {"--wrong", "kind"}, false, nullptr},
      {"wrong destination", {"--wrong", "destination"}, false, nullptr},
  };
  uint64_t flow_id = 1000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    PythonRelay relay(c.switches);
    ASSERT_EQ(relay.ports.size(), 4u) << relay.Log();
    std::vector<adapter::StreamPtr> paths;
    for (uint16_t port : relay.ports) {
      auto conn = corvane::testing::Await(
          rt.io->get_executor(), (*dialer)->DialContext(rt.ctx, "udp", Socksaddr(*IPAddr::Parse("127.0.0.1"), port)));
      ASSERT_TRUE(conn.ok());
      paths.push_back(*conn);
    }
    auto made = NewRacingPacketConnWithPathSelectionAndGuardAndRegionFlowMaxPayload(
        asio::make_strand(*rt.io), rt.ctx, paths, {true, true, true, true}, kRelaySession, ++flow_id, kRelayKey, game,
        nullptr, 1129, {});
    ASSERT_TRUE(made.ok()) << made.error().Text();
    auto flow = *made;
    int sent = 0;
    for (size_t n : {size_t{1}, size_t{200}, size_t{1129}}) {
      std::vector<uint8_t> payload(n);
      for (size_t i = 0; i < n; ++i) payload[i] = static_cast<uint8_t>(n + i);
      ASSERT_TRUE(corvane::testing::Await(flow->GetExecutor(), flow->WriteTo(payload, Socksaddr())).ok());
      ++sent;
      flow->SetReadDeadline(adapter::Clock::now() + (c.delivered ? 3s : 300ms));
      std::vector<uint8_t> buf(2048);
      auto r = corvane::testing::Await(flow->GetExecutor(), flow->ReadFrom(buf));
      if (c.delivered) {
        ASSERT_TRUE(r.ok()) << n << ": " << r.error().Text() << "\n" << relay.Log();
        buf.resize(r->n);
        EXPECT_EQ(buf, payload) << n;
      } else {
        EXPECT_EQ(r.error(), adapter::ErrDeadline()) << n;
      }
    }
    // Every copy the relay sent has reached the receiver by the time the
    // slowest port's delay is over.
    std::this_thread::sleep_for(150ms);
    auto s = flow->Stats();
    if (c.delivered) {
      EXPECT_EQ(s.ReadDelivered, static_cast<uint64_t>(sent));
    } else {
      EXPECT_EQ(s.ReadDelivered, 0u);
      EXPECT_EQ(s.InvalidResponses, 4u * sent) << "every copy on every port";
    }
    if (c.check) c.check(s, sent);
    flow->Close();
  }
}

// ---- The outbound: flows opened by ListenPacket, DialContext and routed flows ----

// Four relay hosts, one loopback address each.
const std::vector<std::string> kRelayHosts = {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"};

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
  allowed.insert(allowed.begin(), {9339, 22222});
  nlohmann::json o = {{"session_id", Hex(kRelaySession)}, {"key", Hex(kRelayKey)}, {"allowed_ports", allowed}};
  const char* keys[] = {"direct", "mow", "relay2", "relay3"};
  for (size_t i = 0; i < 4; ++i) o[keys[i]] = PathOption(kRelayHosts[i], relay.ports[i]);
  return o;
}

std::shared_ptr<Outbound> MakeOutbound(const nlohmann::json& o, adapter::LoggerPtr logger = nullptr,
                                       ContextPtr ctx = Context::Background()) {
  PacketRaceOutboundOptions options;
  std::string err = option::testing::DecodeText(ctx, o.dump(), options);
  EXPECT_EQ(err, "");
  auto out = NewOutbound(ctx, nullptr, std::move(logger), "game-race", options);
  EXPECT_TRUE(out.ok()) << out.error().Text();
  return out.ok() ? *out : nullptr;
}

std::vector<uint8_t> Payload(size_t n) {
  std::vector<uint8_t> p(n);
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(7 * n + i);
  return p;
}

// One datagram through the flow and its answer, or the error of either step.
Result<std::vector<uint8_t>> RoundTrip(const adapter::DatagramSocketPtr& flow, const std::vector<uint8_t>& payload) {
  auto sent = corvane::testing::Await(flow->GetExecutor(), flow->WriteTo(payload, Socksaddr()));
  if (!sent) return sent.error();
  flow->SetReadDeadline(adapter::Clock::now() + 3s);
  std::vector<uint8_t> buf(2048);
  auto r = corvane::testing::Await(flow->GetExecutor(), flow->ReadFrom(buf));
  if (!r) return r.error();
  buf.resize(r->n);
  return buf;
}

// The relay on four loopback hosts and an echo server behind it as the game.
class RaceOutboundAgainstPythonRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    if (RelayMissing()) GTEST_SKIP() << "python3-cryptography is missing";
    relay = std::make_unique<PythonRelay>(RelayHostSwitch());
    ASSERT_EQ(relay->ports.size(), 4u) << relay->Log();
    game = Socksaddr(*IPAddr::Parse("127.0.0.1"), echo.UdpPort());
  }
  Result<adapter::DatagramSocketPtr> Listen(Outbound& out, Socksaddr destination) {
    return corvane::testing::Await(rt.io->get_executor(), out.ListenPacket(rt.ctx, std::move(destination)));
  }

  corvane::testing::Runtime rt;
  corvane::testing::EchoServers echo;
  std::unique_ptr<PythonRelay> relay;
  Socksaddr game;
};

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
  auto too_long = RoundTrip(*flow, Payload(1130));
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error().Text(), "invalid tarvo-race frame");
  auto stats = std::static_pointer_cast<RacePacketConn>(*flow)->Stats();
  uint64_t wins = 0;
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_TRUE(stats.SelectedPaths[i]) << i;
    EXPECT_EQ(stats.Paths[i].DialError, 0u) << i;
    wins += stats.Paths[i].FirstWins;
  }
  EXPECT_EQ(wins, 3u);
  (*flow)->Close();
  EXPECT_EQ(out->ActiveFlows(), 0);

  // A connected stream over a flow of its own, for the engine's other users.
  auto stream = corvane::testing::Await(rt.io->get_executor(), out->DialContext(rt.ctx, "udp4", game));
  ASSERT_TRUE(stream.ok()) << stream.error().Text();
  std::vector<uint8_t> ping = Payload(32), pong(64);
  ASSERT_TRUE(corvane::testing::Await((*stream)->GetExecutor(), (*stream)->Write(ping)).ok());
  (*stream)->SetReadDeadline(adapter::Clock::now() + 3s);
  auto read = corvane::testing::Await((*stream)->GetExecutor(), (*stream)->Read(pong));
  ASSERT_TRUE(read.ok()) << read.error().Text();
  pong.resize(*read);
  EXPECT_EQ(pong, ping);
  EXPECT_EQ((*stream)->RemoteAddr(), game);
  (*stream)->Close();

  // Refusals take no flow slot and open no socket.
  struct Refusal {
    const char* why;
    std::function<asio::awaitable<Result<size_t>>()> open;
    std::string want;
  };
  auto listen_to = [&](Socksaddr to) {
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
      {"a stream network", [&]() -> asio::awaitable<Result<size_t>> {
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
    EXPECT_EQ(out->ActiveFlows(), 0);
  }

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
    co_return Error::New("not served");
  }
  asio::awaitable<Result<std::vector<IPAddr>>> Lookup(ContextPtr, std::string domain,
                                                      adapter::DNSQueryOptions) override {
    auto it = names.find(domain);
    if (it == names.end()) co_return Error::New("lookup " + domain + ": no such host");
    co_return it->second;
  }
  void ClearCache() override {}
  void ResetNetwork() override {}
  std::map<std::string, std::vector<IPAddr>> names;
};

TEST_F(RaceOutboundAgainstPythonRelay, NamesResolveThroughTheDNSRouter) {
  auto dns = std::make_shared<NamedDNS>();
  dns->names["game.test"] = {*IPAddr::Parse("127.0.0.1"), *IPAddr::Parse("127.0.0.9")};
  dns->names["empty.test"] = {};
  adapter::RegisterService<adapter::DNSRouter>(rt.ctx, dns);
  auto out = MakeOutbound(RaceOptions(*relay, {echo.UdpPort()}), nullptr, rt.ctx);
  ASSERT_TRUE(out);

  auto flow = Listen(*out, Socksaddr::FromFqdn("game.test", echo.UdpPort()));
  ASSERT_TRUE(flow.ok()) << flow.error().Text();
  auto race = std::static_pointer_cast<RacePacketConn>(*flow);
  EXPECT_EQ(race->RemoteAddr(), Socksaddr(*IPAddr::Parse("127.0.0.1"), echo.UdpPort())) << "the first answer";
  auto answer = RoundTrip(*flow, Payload(48));
  ASSERT_TRUE(answer.ok()) << answer.error().Text() << "\n" << relay->Log();
  EXPECT_EQ(*answer, Payload(48));
  (*flow)->Close();

  const std::pair<const char*, std::string> refusals[] = {
      {"empty.test", "tarvo-race destination has no resolved address"},
      {"unknown.test", "lookup unknown.test: no such host"},
  };
  for (const auto& [name, want] : refusals) {
    auto r = Listen(*out, Socksaddr::FromFqdn(name, echo.UdpPort()));
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error().Text(), want);
  }
  EXPECT_EQ(out->ActiveFlows(), 0);
}

TEST_F(RaceOutboundAgainstPythonRelay, TheFlowLimitCountsOpenFlows) {
  auto options = RaceOptions(*relay, {});
  options.erase("relay2");
  options.erase("relay3");
  options["path_mode"] = "direct";
  auto out = MakeOutbound(options);
  ASSERT_TRUE(out);
  const Socksaddr game(*IPAddr::Parse("127.0.0.1"), 9339);
  std::vector<adapter::DatagramSocketPtr> flows;
  for (int i = 0; i < kRaceMaxActiveFlows; ++i) {
    auto f = Listen(*out, game);
    ASSERT_TRUE(f.ok()) << i << ": " << f.error().Text();
    flows.push_back(*f);
  }
  auto refused = Listen(*out, game);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), "tarvo-race active-flow limit reached");
  EXPECT_EQ(out->ActiveFlows(), kRaceMaxActiveFlows);

  flows.back()->Close();
  flows.pop_back();
  EXPECT_EQ(out->ActiveFlows(), kRaceMaxActiveFlows - 1);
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
  options["relay2"] = PathOption("::1", relay->ports[2]);
  auto logger = std::make_shared<corvane::testing::CaptureLogger>();
  auto out = MakeOutbound(options, logger);
  ASSERT_TRUE(out);
  auto flow = Listen(*out, game);
  ASSERT_TRUE(flow.ok()) << flow.error().Text();
  EXPECT_TRUE(logger->Has("tarvo-race path 2 unavailable")) << logger->All();
  EXPECT_EQ(logger->Count("unavailable"), 1u) << logger->All();
  for (size_t n : {size_t{5}, size_t{1129}}) {
    auto answer = RoundTrip(*flow, Payload(n));
    ASSERT_TRUE(answer.ok()) << answer.error().Text() << "\n" << relay->Log();
    EXPECT_EQ(*answer, Payload(n));
  }
  auto stats = std::static_pointer_cast<RacePacketConn>(*flow)->Stats();
  EXPECT_TRUE(stats.SelectedPaths[2]);
  EXPECT_EQ(stats.Paths[2].DialError, 1u);
  EXPECT_EQ(stats.Paths[2].FirstWins, 0u);
  (*flow)->Close();

  // With no path left the flow is refused and gives its slot back.
  auto none = RaceOptions(*relay, {echo.UdpPort()});
  none.erase("relay2");
  none.erase("relay3");
  none["inet6_bind_address"] = "::2";
  none["direct"] = PathOption("::1", relay->ports[0]);
  none["mow"] = PathOption("::1", relay->ports[1]);
  auto none_logger = std::make_shared<corvane::testing::CaptureLogger>();
  auto dead = MakeOutbound(none, none_logger);
  ASSERT_TRUE(dead);
  auto refused = Listen(*dead, game);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), "tarvo-race could not open any selected path");
  EXPECT_EQ(dead->ActiveFlows(), 0);
  EXPECT_TRUE(none_logger->Has("tarvo-race path 0 unavailable")) << none_logger->All();
  EXPECT_TRUE(none_logger->Has("tarvo-race path 1 unavailable")) << none_logger->All();
}

// The inbound side of a routed flow, as a TUN flow would hand it over: the
// test feeds its datagrams and collects the answers; it records the
// handshake reports and can refuse the success report.
class FakeInbound final : public adapter::PacketConn, public adapter::HandshakeConn {
 public:
  FakeInbound(asio::any_io_executor executor, Error success_answer)
      : executor_(executor), in_(executor, 64), success_answer_(std::move(success_answer)) {}

  asio::any_io_executor GetExecutor() override { return executor_; }
  Error Close() override {
    in_.Close();
    std::lock_guard lock(mu_);
    ++closes_;
    cv_.notify_all();
    return Error();
  }
  Socksaddr LocalAddr() const override { return {}; }
  void SetReadDeadline(adapter::Deadline) override {}
  void SetWriteDeadline(adapter::Deadline) override {}
  asio::awaitable<Result<Socksaddr>> ReadPacket(adapter::PacketBuffer& buf) override {
    auto popped = co_await in_.Pop();
    if (popped.status != tarvo::QueueStatus::kOk) co_return adapter::ErrClosed();
    const auto& d = *popped.value;
    std::copy(d.begin(), d.end(), buf.FreeTail().begin());
    buf.Extend(d.size());
    co_return Socksaddr();
  }
  asio::awaitable<Error> WritePacket(adapter::PacketBuffer buf, Socksaddr) override {
    std::lock_guard lock(mu_);
    answers_.emplace_back(buf.Bytes().begin(), buf.Bytes().end());
    cv_.notify_all();
    co_return Error();
  }
  asio::awaitable<Error> HandshakeSuccess(std::shared_ptr<adapter::Conn> upstream) override {
    std::lock_guard lock(mu_);
    successes_.push_back(upstream != nullptr);
    co_return success_answer_;
  }
  asio::awaitable<Error> HandshakeFailure(Error cause) override {
    std::lock_guard lock(mu_);
    failures_.push_back(cause.Text());
    co_return Error();
  }

  void Send(std::vector<uint8_t> datagram) { in_.TryPush(std::move(datagram)); }
  std::optional<std::vector<uint8_t>> NextAnswer() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, 3s, [this] { return !answers_.empty(); })) return std::nullopt;
    auto a = std::move(answers_.front());
    answers_.erase(answers_.begin());
    return a;
  }
  int Closes() {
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

 private:
  asio::any_io_executor executor_;
  tarvo::AsyncQueue<std::vector<uint8_t>> in_;
  Error success_answer_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::vector<uint8_t>> answers_;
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
    return adapter::OnClose([self](Error err) {
      std::lock_guard lock(self->mu);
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

TEST_F(RaceOutboundAgainstPythonRelay, FixedFlows) {
  const Socksaddr closed_port(*IPAddr::Parse("127.0.0.1"), 27015);
  auto out = MakeOutbound(RaceOptions(*relay, {echo.UdpPort()}));
  ASSERT_TRUE(out);

  struct Case {
    const char* why;
    Socksaddr destination;
    Error success_answer;                  // the inbound's answer to the success report
    std::vector<size_t> datagrams;         // sizes sent in turn; each echoes but a last one too long
    std::string want_close;                // the on-close error
    std::vector<std::string> want_failure; // handshake failures the inbound is told
    std::vector<bool> want_success;        // success reports, and whether they carried the flow
  };
  const std::string refused =
      "open Packet Race flow to 127.0.0.1:27015: tarvo-race destination port is not allowlisted";
  const std::vector<Case> cases = {
      {"idle after echoes", game, Error(), {1, 700, 1129}, "use of closed network connection", {}, {true}},
      {"a port outside the allow-list", closed_port, Error(), {}, refused, {refused}, {}},
      {"the success report fails", game, Error::New("client went away"), {},
       "report Packet Race handshake success: client went away", {}, {true}},
      {"a datagram beyond the payload limit", game, Error(), {64, 1130}, "invalid tarvo-race frame", {}, {true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto conn = std::make_shared<FakeInbound>(asio::make_strand(*rt.io), c.success_answer);
    auto calls = std::make_shared<CloseCalls>();
    adapter::InboundContext metadata;
    metadata.inbound = "tun-in";
    metadata.inbound_type = "tun";
    metadata.network = "udp";
    metadata.destination = c.destination;
    metadata.udp_timeout = 400ms;
    out->NewPacketConnectionEx(rt.ctx, conn, metadata, calls->Callback(calls));
    for (size_t n : c.datagrams) {
      conn->Send(Payload(n));
      if (n > 1129) break;
      auto answer = conn->NextAnswer();
      ASSERT_TRUE(answer) << n << "\n" << relay->Log();
      EXPECT_EQ(*answer, Payload(n));
    }
    ASSERT_TRUE(calls->WaitCalled()) << "the flow never ended";
    // A second call would show here: the flow's end is told once.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(calls->Errors(), std::vector<std::string>{c.want_close});
    EXPECT_GE(conn->Closes(), 1);
    EXPECT_EQ(conn->Failures(), c.want_failure);
    EXPECT_EQ(conn->Successes(), c.want_success);
    EXPECT_EQ(out->ActiveFlows(), 0) << "the race flow was closed with the routed one";
  }
}

}  // namespace
}  // namespace corvane::tarvorace
