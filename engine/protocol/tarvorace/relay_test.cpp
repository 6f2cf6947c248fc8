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

#include "base/testing/process.h"
#include "base/testing/temp_dir.h"
#include "engine/common/dialer/dialer.h"
#include "engine/protocol/tarvorace/conn.h"
#include "engine/testing/coro.h"
#include "engine/testing/echo.h"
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

TEST(RaceFlowAgainstPythonRelay, EchoAndMisbehaviour) {
  if (tarvo::testing::Run("python3 -c 'import cryptography' 2>/dev/null").first != 0) {
    GTEST_SKIP() << "python3-cryptography is missing";
  }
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

}  // namespace
}  // namespace corvane::tarvorace
