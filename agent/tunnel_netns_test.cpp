// Tunnel mode end to end: the run in this process, inside a namespace whose
// only way out is a veth link (counted as the physical adapter) to a second
// namespace. There our Hysteria2 relay and the race relay stand at the exit
// region's addresses, beside a game server that answers every TCP request and
// UDP datagram with the source address it saw: the client's link address for
// a direct flow, one of the far side's own for a relayed one.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "agent/command_line.h"
#include "agent/testing/runner.h"
#include "agent/tunnel_profile.h"
#include "agent/tunnel_run.h"
#include "base/testing/certs.h"
#include "base/testing/env.h"
#include "base/testing/process.h"
#include "base/testing/temp_dir.h"
#include "platform/net.h"
#include "platform/pipe.h"
#include "platform/process.h"
#include "platform/tun.h"
#include "platform/testing/netns_fixture.h"

namespace tarvo::agent {
namespace {

using platform::testing::NetnsFixture;
using tarvo::testing::PeerProcess;
using tarvo::testing::ReadFile;

constexpr const char* kClientLink = "10.9.0.1";
// The region's primary relay: the Hysteria2 server on 8443 and the race's
// direct path on 9000; the race's MOW path on the second address.
constexpr const char* kExit = "203.0.113.11";
constexpr const char* kMow = "198.51.100.20";
constexpr const char* kGameServer = "192.0.2.80";
constexpr int kGameTcpPort = 8080;
constexpr int kRacedPort = 9339;     // an allowed port: raced
constexpr int kTransportPort = 5002;  // another port: over Hysteria2

// Answers with the peer's address: a line over TCP (after the request's first
// line), a datagram over UDP.
constexpr const char* kGameServerScript = R"(
import socket, sys, threading
host, tcp_port, udp_ports = sys.argv[1], int(sys.argv[2]), [int(p) for p in sys.argv[3:]]
def udp(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((host, port))
    while True:
        data, peer = s.recvfrom(2048)
        s.sendto(peer[0].encode(), peer)
for p in udp_ports:
    threading.Thread(target=udp, args=(p,), daemon=True).start()
t = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
t.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
t.bind((host, tcp_port))
t.listen(16)
print("LISTENING", flush=True)
while True:
    c, peer = t.accept()
    with c:
        c.settimeout(5)
        try:
            c.recv(4096)
            c.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n" + peer[0].encode() + b"\n")
        except OSError:
            pass
)";

// Sends one datagram and prints the answer, or "timeout".
constexpr const char* kUdpSenderScript = R"(
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(5)
s.sendto(b"ping", (sys.argv[1], int(sys.argv[2])))
try:
    print(s.recv(2048).decode())
except socket.timeout:
    print("timeout")
)";

std::string Recipe() {
  return std::string(R"({"server": ")") + kExit + R"(", "server_port": 8443, "password": "secret",
    "obfs_password": "salty", "server_name": "relay.test", "alpn": ["h3"], "kvzr_version": 3, "egress": "moscow",
    "packet_race": {"direct": {"server": ")" +
         kExit + R"(", "server_port": 9000}, "mow": {"server": ")" + kMow + R"(", "server_port": 9001},
      "session_id": "00112233445566778899aabbccddeeff", "key": ")" +
         std::string(64, '0') + R"(", "allowed_ports": [9339, 22222], "allow_any_port": false}})";
}

class TunnelNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    if (!client_.ok() || !far_.ok()) GTEST_SKIP() << "network namespaces unavailable";
    if (access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no TUN device";
    platform::SetLinkClassOverrideForTesting([](std::string_view name) -> std::optional<platform::LinkClass> {
      if (name == "tvphy0") return platform::LinkClass{platform::kIfTypeEthernet, true};
      return std::nullopt;
    });
    ASSERT_TRUE(client_.VethTo(far_, "tvphy0", std::string(kClientLink) + "/24", "10.9.0.2/24"));
    ASSERT_TRUE(client_.In("ip route add default via 10.9.0.2 dev tvphy0"));
    for (const char* a : {kExit, kMow, kGameServer}) ASSERT_TRUE(far_.In(std::string("ip addr add ") + a + "/32 dev lo"));

    for (const char* program : {"game.exe", "other.exe"})
      std::filesystem::copy_file("/usr/bin/curl", dir_.path / program);
    for (const char* program : {"gameudp.exe", "otherudp.exe"})
      std::filesystem::copy_file("/usr/bin/python3", dir_.path / program);
    sender_script_ = dir_.File("send.py", kUdpSenderScript);

    tarvo::testing::Authority ca;
    auto leaf = ca.Leaf("relay.test");
    ca_file_ = dir_.File("ca.pem", ca.ca().cert);
    const std::string relay_profile = dir_.File("relay.json", std::string(R"({
      "log": {"level": "warn"},
      "inbounds": [{"type": "hysteria2", "tag": "relay", "listen": ")") +
                                                    kExit + R"(", "listen_port": 8443,
                    "users": [{"name": "player", "password": "secret"}],
                    "obfs": {"type": "salamander", "password": "salty"},
                    "tls": {"enabled": true, "alpn": ["h3"], "certificate_path": ")" +
                                                    dir_.File("cert.pem", leaf.cert) + R"(", "key_path": ")" +
                                                    dir_.File("key.pem", leaf.key) + R"("}}],
      "outbounds": [{"type": "direct", "tag": "direct"}]})");
    auto in_far = [&](std::vector<std::string> argv) {
      argv.insert(argv.begin(), {"ip", "netns", "exec", far_.name()});
      return argv;
    };
    relay_.emplace(in_far({TARVO_RUN_ENGINE_PATH, "-c", relay_profile}), dir_.path / "relay.log");
    race_relay_.emplace(in_far({"python3", TARVO_RACE_RELAY, "--key", std::string(64, '0'), "--label",
                                TARVO_RACE_LABEL_HEX, "--bind", std::string(kExit) + ":9000", "--bind",
                                std::string(kMow) + ":9001"}),
                        race_log_);
    game_server_.emplace(in_far({"python3", "-c", kGameServerScript, kGameServer, std::to_string(kGameTcpPort),
                                 std::to_string(kRacedPort), std::to_string(kTransportPort)}),
                         game_log_);
    // The interpreters take seconds to start beside a loaded machine's other
    // work; each fixture says when it is ready, or ends.
    ASSERT_TRUE(race_relay_->WaitForLine("PORTS")) << ReadFile(race_log_);
    ASSERT_TRUE(game_server_->WaitForLine("LISTENING")) << ReadFile(game_log_);
    for (int i = 0; i < 200 && relay_->Poll() == -1 &&
                    far_.Output("ss -Hlun 'sport = :8443'").find("8443") == std::string::npos;
         ++i) {
      usleep(50'000);
    }
    // The QUIC client trusts the bundle this names, as a system root.
    env_.Set("SSL_CERT_FILE", ca_file_);
  }

  void TearDown() override { platform::SetLinkClassOverrideForTesting(nullptr); }


  // What a program of this name gets back: over TCP, the address the game
  // server saw; over UDP to `port`, the same or "timeout".
  std::string Tcp(const char* program) {
    return Trim(tarvo::testing::Run("timeout 20 " + (dir_.path / program).string() + " -s --max-time 10 http://" +
                                    kGameServer + ":" + std::to_string(kGameTcpPort) + "/")
                    .second);
  }
  std::string Udp(const char* program, int port) {
    return Trim(tarvo::testing::Run("timeout 20 " + (dir_.path / program).string() + " " + sender_script_ + " " +
                                    kGameServer + " " + std::to_string(port) + " 2>/dev/null")
                    .second);
  }
  static std::string Trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
  }

  // The routing state a run must leave as it found it. The link's IPv6
  // link-local address comes whenever its address check ends: left out.
  // `ip link` names the peer's namespace by walking every named namespace and
  // complains on stderr about one that a parallel test has just removed: only
  // its standard output is state.
  std::string RoutingState() const {
    std::string state;
    std::istringstream all(client_.Output("ip -4 rule show") + client_.Output("ip -6 rule show") +
                           client_.Output("ip route show table all") + client_.Output("nft list ruleset") +
                           client_.Output("sh -c 'ip -o link show 2>/dev/null'"));
    for (std::string line; std::getline(all, line);) {
      if (line.find("fe80:") == std::string::npos) state += line + "\n";
    }
    return state;
  }

  // A second agent program while this run holds the lock: its statuses and
  // exit code.
  std::pair<std::vector<std::string>, int> SecondAgent() {
    const std::string name = testing::UniquePipeName("tunnel");
    auto server = platform::PipeServer::Create(name);
    if (!server.ok()) return {{"<no pipe: " + server.error().Text() + ">"}, -1};
    auto agent = platform::ChildProcess::Start({TARVO_AGENT_PATH, {"--tun-pipe", name}, ""});
    if (!agent.ok()) return {{"<no agent: " + agent.error().Text() + ">"}, -1};
    auto pipe = (*server)->Accept(std::chrono::milliseconds(10000), agent->get());
    if (!pipe.ok()) return {{"<not connected: " + pipe.error().Text() + ">"}, -1};
    const std::string sent = testing::Frame(Recipe()) + testing::TargetFrames({"game.exe"});
    std::vector<std::string> statuses;
    if (!(*pipe)->WriteAll(sent.data(), sent.size())) {
      for (std::string s; (s = testing::ReadAnswerFrame(**pipe)) != "<closed>";) statuses.push_back(s);
    }
    auto st = (*agent)->Wait();
    return {statuses, st.ok() && st->exited ? st->code : -1};
  }

  void RelayedUntilStop();
  void EndedByAnotherTunnel();

  NetnsFixture client_, far_;
  tarvo::testing::TempDir dir_;
  std::string ca_file_, sender_script_;
  std::filesystem::path race_log_ = dir_.path / "race.log", game_log_ = dir_.path / "game.log";
  std::optional<PeerProcess> relay_, race_relay_, game_server_;
  tarvo::testing::ScopedEnv env_;
};

// The run started on a thread of the client's namespace, with the runner's
// end of the pipe.
class StartedRun {
 public:
  explicit StartedRun(const std::vector<std::string>& targets) {
    auto pair = platform::Pipe::Pair();
    EXPECT_TRUE(pair.ok());
    if (!pair.ok()) return;
    runner = std::move(pair->first);
    agent_ = std::move(pair->second);
    platform::Pipe* agent = agent_.get();
    result = std::async(std::launch::async, [agent, targets] {
      return RunWindowsTunnel(*agent, Recipe(), targets, SystemTunnelRunEnvironment());
    });
  }
  // A test that gives up early leaves like a runner that went away, which
  // ends the run.
  ~StartedRun() {
    if (runner) runner->Shutdown();
    if (result.valid()) result.wait();
  }
  StartedRun(const StartedRun&) = delete;
  StartedRun& operator=(const StartedRun&) = delete;

  std::unique_ptr<platform::Pipe> runner;
  std::future<corvane::Error> result;

 private:
  std::unique_ptr<platform::Pipe> agent_;
};

// The game's TCP and UDP through the relays, others direct; a second agent is
// refused; STOP ends the run and leaves nothing behind.
void TunnelNetns::RelayedUntilStop() {
  std::string before, during, after;
  ASSERT_TRUE(client_.Run([&] {
    // The way out works before the run, and every flow is direct.
    for (int i = 0; i < 100 && Tcp("game.exe") != kClientLink; ++i) usleep(50'000);
    ASSERT_EQ(Tcp("game.exe"), kClientLink);
    before = RoutingState();

    StartedRun run({"game.exe", "gameudp.exe"});
    ASSERT_EQ(testing::ReadAnswerFrame(*run.runner), "READY")
        << run.result.get().Text() << "\nrelay: " << ReadFile(dir_.path / "relay.log");
    during = RoutingState();
    EXPECT_NE(during.find(kTunnelAdapterName), std::string::npos) << during;

    const std::string tcp = Tcp("game.exe");
    EXPECT_FALSE(tcp.empty()) << ReadFile(dir_.path / "relay.log");
    EXPECT_NE(tcp, kClientLink) << "the game's TCP goes through the Hysteria2 relay";
    const std::string raced = Udp("gameudp.exe", kRacedPort);
    EXPECT_NE(raced, "timeout") << ReadFile(race_log_);
    EXPECT_NE(raced, kClientLink) << "the game's UDP to an allowed port is raced";
    const std::string carried = Udp("gameudp.exe", kTransportPort);
    EXPECT_NE(carried, "timeout") << ReadFile(dir_.path / "relay.log");
    EXPECT_NE(carried, kClientLink) << "the game's other UDP goes through the Hysteria2 relay";
    EXPECT_EQ(Tcp("other.exe"), kClientLink);
    EXPECT_EQ(Udp("otherudp.exe", kRacedPort), kClientLink);
    EXPECT_EQ(Udp("otherudp.exe", kTransportPort), kClientLink);

    // A second agent finds the run's lock and leaves it alone.
    auto [statuses, code] = SecondAgent();
    EXPECT_EQ(statuses, std::vector<std::string>{"ERR:TUN_ALREADY_RUNNING"});
    EXPECT_EQ(code, 1);
    EXPECT_NE(Tcp("game.exe"), kClientLink) << "the first run goes on";

    ASSERT_FALSE(run.runner->WriteAll("STOP", 4));
    EXPECT_EQ(testing::ReadAnswerFrame(*run.runner), "STOPPED");
    corvane::Error err = run.result.get();
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(ExitCodeFor(err), 0);
    after = RoutingState();
    EXPECT_EQ(Tcp("game.exe"), kClientLink) << "direct again";
  }));
  // The race carried the raced datagram alone: the other went by Hysteria2.
  const std::string race_log = ReadFile(race_log_);
  EXPECT_NE(race_log.find("FLOW " + std::string(kGameServer) + " " + std::to_string(kRacedPort)), std::string::npos)
      << race_log;
  EXPECT_EQ(race_log.find(" " + std::to_string(kTransportPort)), std::string::npos) << race_log;
  EXPECT_EQ(after, before) << "the adapter, its routes and rules are gone";
}

// A tunnel of another product coming up ends the run as a conflict, with no
// status, and leaves nothing behind.
void TunnelNetns::EndedByAnotherTunnel() {
  std::string before, after;
  ASSERT_TRUE(client_.Run([&] {
    before = RoutingState();
    StartedRun run({"game.exe"});
    ASSERT_EQ(testing::ReadAnswerFrame(*run.runner), "READY") << run.result.get().Text();
    // Scans with the run's own adapter up find nothing.
    ASSERT_EQ(run.result.wait_for(std::chrono::milliseconds(2500)), std::future_status::timeout)
        << run.result.get().Text();
    // Another product's tunnel: a TUN adapter held open, brought up.
    platform::TunConfig other;
    other.name = "tvtun7";
    auto tun = platform::TunDevice::Create(other);
    ASSERT_TRUE(tun.ok()) << tun.error().Text();
    ASSERT_FALSE((*tun)->Start());
    // Up, from when the kernel reports it running (its link watch may lag
    // the change a moment).
    for (int i = 0; i < 300 && client_.Output("ip -o link show tvtun7").find("LOWER_UP") == std::string::npos; ++i)
      usleep(5'000);
    const auto up = std::chrono::steady_clock::now();
    ASSERT_EQ(run.result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const auto took = std::chrono::steady_clock::now() - up;
    corvane::Error err = run.result.get();
    EXPECT_TRUE(err.Is(ErrTunnelConflict())) << err.Text();
    EXPECT_EQ(ExitCodeFor(err), 3);
    EXPECT_LE(took, std::chrono::seconds(3));
    EXPECT_EQ(testing::ReadAnswerFrame(*run.runner), "<closed>") << "no status";
    ASSERT_FALSE((*tun)->Close());
    after = RoutingState();
  }));
  EXPECT_EQ(after, before);
}

// Both runs in one test: the machine has one tunnel lock, and two tests run
// side by side would refuse each other.
TEST_F(TunnelNetns, RelayedUntilStopThenEndedByAnotherTunnel) {
  {
    SCOPED_TRACE("stopped");
    RelayedUntilStop();
  }
  {
    SCOPED_TRACE("conflict");
    EndedByAnotherTunnel();
  }
}

}  // namespace
}  // namespace tarvo::agent
