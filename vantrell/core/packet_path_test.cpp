// Decisions and verdicts of the packet path over fixture owner tables.

#include "vantrell/core/packet_path.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace vantrell {
namespace {

using tarvo::platform::SocketProtocol;
using tarvo::platform::SocketRow;

struct Owners {
  std::vector<SocketRow> tcp, udp;
  std::map<uint64_t, uint32_t> inode_pid;
  std::map<uint32_t, std::string> paths;
  int tcp_scans = 0, udp_scans = 0, full_walks = 0, listings = 0;
  int tcp_misses_left = 0;  // scans that do not see the connection yet
  uint32_t last_pid = 0;    // 0: unknown, every look lists the processes
  std::map<uint32_t, uint32_t> thread_of;  // thread id -> its process
  std::set<uint32_t> elsewhere;             // processes in another network namespace
  int descriptor_reads = 0;

  OwnerSource Source() {
    OwnerSource s;
    s.find_socket = [this](SocketProtocol p, const Address& local, uint16_t port, const Address&,
                           uint16_t) -> uint64_t {
      const bool is_tcp = p == SocketProtocol::kTcp;
      if (is_tcp) {
        ++tcp_scans;
        if (tcp_misses_left > 0) {
          --tcp_misses_left;
          return 0;
        }
      } else {
        ++udp_scans;
      }
      uint64_t wildcard = 0;
      for (const auto& row : is_tcp ? tcp : udp) {
        if (row.local_port != port) continue;
        if (row.local_addr.String() == local.Text()) return row.inode;
        if (!is_tcp && row.local_addr.IsUnspecified() && row.local_addr.Is6() == local.v6)
          wildcard = row.inode;
      }
      return wildcard;
    };
    s.list_pids = [this] {
      ++listings;
      std::vector<uint32_t> pids;
      for (const auto& [pid, path] : paths) pids.push_back(pid);
      return pids;
    };
    s.last_pid = [this] { return last_pid; };
    s.is_process = [this](uint32_t id) { return !thread_of.count(id); };
    s.same_network = [this](uint32_t pid) { return !elsewhere.count(pid); };
    s.exe_link = [this](uint32_t pid) -> std::optional<std::string> {
      if (auto t = thread_of.find(pid); t != thread_of.end()) pid = t->second;
      auto it = paths.find(pid);
      if (it == paths.end()) return std::nullopt;
      return it->second;
    };
    s.socket_inodes = [this](uint32_t pid) {
      ++descriptor_reads;
      if (auto t = thread_of.find(pid); t != thread_of.end()) pid = t->second;
      std::vector<uint64_t> out;
      for (const auto& [inode, owner] : inode_pid) {
        if (owner == pid) out.push_back(inode);
      }
      return out;
    };
    s.inode_owner = [this](uint64_t inode) -> std::optional<uint32_t> {
      ++full_walks;
      auto it = inode_pid.find(inode);
      if (it == inode_pid.end()) return std::nullopt;
      return it->second;
    };
    s.image_path = [this](uint32_t pid) -> std::optional<std::string> {
      auto it = paths.find(pid);
      if (it == paths.end()) return std::nullopt;
      return it->second;
    };
    return s;
  }
  void Socket(bool is_udp, const char* local, uint16_t port, uint32_t pid, const char* path) {
    uint64_t inode = 1000 + tcp.size() + udp.size();
    (is_udp ? udp : tcp).push_back(SocketRow{*tarvo::IPAddr::Parse(local), port, inode});
    inode_pid[inode] = pid;
    paths[pid] = path;
  }
};

std::vector<uint8_t> Packet4(bool udp, const char* src, uint16_t sport, const char* dst, uint16_t dport,
                             uint8_t tcp_flags = 0x02, std::vector<uint8_t> payload = {}) {
  std::vector<uint8_t> p(20 + (udp ? 8 : 20), 0);
  p[0] = 0x45;
  p[9] = udp ? 17 : 6;
  uint32_t a = inet_addr(src), b = inet_addr(dst);
  std::memcpy(&p[12], &a, 4);
  std::memcpy(&p[16], &b, 4);
  p[20] = static_cast<uint8_t>(sport >> 8);
  p[21] = static_cast<uint8_t>(sport);
  p[22] = static_cast<uint8_t>(dport >> 8);
  p[23] = static_cast<uint8_t>(dport);
  if (udp) {
    uint16_t len = static_cast<uint16_t>(8 + payload.size());
    p[24] = static_cast<uint8_t>(len >> 8);
    p[25] = static_cast<uint8_t>(len);
    p.insert(p.end(), payload.begin(), payload.end());
  } else {
    p[33] = tcp_flags;
  }
  return p;
}

std::vector<uint8_t> Packet6(bool udp, const char* src, uint16_t sport, const char* dst, uint16_t dport) {
  std::vector<uint8_t> p(40 + (udp ? 8 : 20), 0);
  p[0] = 0x60;
  p[6] = udp ? 17 : 6;
  inet_pton(AF_INET6, src, &p[8]);
  inet_pton(AF_INET6, dst, &p[24]);
  p[40] = static_cast<uint8_t>(sport >> 8);
  p[41] = static_cast<uint8_t>(sport);
  p[42] = static_cast<uint8_t>(dport >> 8);
  p[43] = static_cast<uint8_t>(dport);
  if (udp)
    p[45] = 8;
  else
    p[53] = 0x02;
  return p;
}

struct Seen {
  std::string process, dest, route;
  uint32_t pid;
  uint16_t port;
};
std::vector<Seen> g_seen;
void Collect(const char* process, uint32_t pid, const char* dest, uint16_t port, const char* route) {
  g_seen.push_back(Seen{process, dest, route, pid, port});
}

class VantrellPacketPath : public ::testing::Test {
 protected:
  void SetUp() override {
    g_seen.clear();
    GetFrame().connection_callback.store(Collect);
    GetFrame().rules_active.store(1);
    GetFrame().traffic_logging.store(1);
    GetFrame().log_every_connection.store(0);
  }
  void TearDown() override { GetFrame().connection_callback.store(nullptr); }

  PacketVerdict Send(const std::vector<uint8_t>& p, bool inbound = false) {
    return HandlePacket(core_, p.data(), p.size(), inbound);
  }

  Owners owners_;
  Core core_{owners_.Source(), [](const char*) -> uint32_t { return inet_addr("127.0.0.1"); }};
};

TEST_F(VantrellPacketPath, TcpDecisionsAndReports) {
  uint32_t socks = core_.proxies.Add(1, "proxy.test", 1080, nullptr, nullptr, 1);
  core_.rules.Add("game.exe", nullptr, "9999", nullptr, 2, kActionBlock, 0, 0);
  core_.rules.Add("game.exe", nullptr, nullptr, nullptr, 2, kActionProxy, 42 /* no such config */, 0);
  owners_.Socket(false, "10.0.0.1", 5000, 7, "C:\\Games\\game.exe");
  owners_.Socket(false, "10.0.0.1", 5001, 8, "/usr/bin/other");
  owners_.Socket(false, "10.0.0.1", 5002, 7, "C:\\Games\\game.exe");
  owners_.Socket(false, "127.0.0.1", 5003, 7, "C:\\Games\\game.exe");

  // The owner shows up only at the second retry: still decided by the rules.
  owners_.tcp_misses_left = 2;
  EXPECT_EQ(Send(Packet4(false, "10.0.0.1", 5000, "192.0.2.1", 443)), (PacketVerdict{true, kProxyMark}));
  EXPECT_EQ(owners_.tcp_scans, 3);
  auto flow = core_.flows.FindTcpFlow(5000, false, NowMs());
  ASSERT_TRUE(flow);
  EXPECT_EQ(flow->pid, 7u);
  EXPECT_EQ(flow->proxy_config_id, 42u);

  EXPECT_EQ(Send(Packet4(false, "10.0.0.1", 5001, "192.0.2.1", 443)), (PacketVerdict{true, kDirectMark}));
  // BLOCK drops every SYN, reported once while it is in the log.
  EXPECT_EQ(Send(Packet4(false, "10.0.0.1", 5002, "192.0.2.1", 9999)), (PacketVerdict{false, 0}));
  EXPECT_EQ(Send(Packet4(false, "10.0.0.1", 5002, "192.0.2.1", 9999)), (PacketVerdict{false, 0}));
  // Loopback stays direct without the rule's flag.
  EXPECT_EQ(Send(Packet4(false, "127.0.0.1", 5003, "127.0.0.1", 8080)), (PacketVerdict{true, kDirectMark}));
  // No owner at all (a kernel socket): direct after the retries, and the
  // mark keeps the connection's later packets from asking again.
  const int scans = owners_.tcp_scans;
  EXPECT_EQ(Send(Packet4(false, "10.0.0.1", 6000, "192.0.2.1", 443)), (PacketVerdict{true, kDirectMark}));
  EXPECT_EQ(owners_.tcp_scans - scans, 4);
  // A packet of a connection that was not opened here is decided, not reported.
  owners_.Socket(false, "10.0.0.1", 5004, 7, "C:\\Games\\game.exe");
  EXPECT_EQ(Send(Packet4(false, "10.0.0.1", 5004, "192.0.2.1", 443, 0x10)),
            (PacketVerdict{true, kProxyMark}));

  ASSERT_EQ(g_seen.size(), 4u);
  EXPECT_EQ(g_seen[0].process, "game.exe");
  EXPECT_EQ(g_seen[0].pid, 7u);
  EXPECT_EQ(g_seen[0].dest, "192.0.2.1");
  EXPECT_EQ(g_seen[0].route, "Proxy SOCKS5://proxy.test:1080");  // the first configuration serves id 42
  EXPECT_EQ(g_seen[1].process, "other");
  EXPECT_EQ(g_seen[1].route, "Direct");
  EXPECT_EQ(g_seen[2].route, "Blocked");
  EXPECT_EQ(g_seen[3].dest, "127.0.0.1");
  EXPECT_EQ(g_seen[3].route, "Direct");

  // Paused: new connections go direct and say so.
  GetFrame().rules_active.store(0);
  owners_.Socket(false, "10.0.0.1", 5005, 7, "C:\\Games\\game.exe");
  EXPECT_EQ(Send(Packet4(false, "10.0.0.1", 5005, "192.0.2.5", 443)), (PacketVerdict{true, kDirectMark}));
  EXPECT_EQ(g_seen.back().route, "Direct");
  // The proxy's own address is never steered.
  GetFrame().rules_active.store(1);
  EXPECT_EQ(Send(Packet4(false, "10.0.0.1", 5000, "127.0.0.1", 1080)), (PacketVerdict{true, kDirectMark}));
  EXPECT_TRUE(core_.proxies.Delete(socks));
  owners_.Socket(false, "10.0.0.1", 5006, 7, "C:\\Games\\game.exe");
  EXPECT_EQ(Send(Packet4(false, "10.0.0.1", 5006, "192.0.2.6", 443)), (PacketVerdict{true, kDirectMark}));
}

TEST_F(VantrellPacketPath, OtherProgramsCostNoWalkOverEveryProcess) {
  GetFrame().connection_callback.store(nullptr);
  core_.proxies.Add(1, "proxy.test", 1080, nullptr, nullptr, 1);
  core_.rules.Add("game.exe", nullptr, nullptr, nullptr, 2, kActionProxy, 1, 0);
  owners_.Socket(false, "10.0.0.1", 5000, 7, "/opt/game.exe");
  owners_.Socket(false, "10.0.0.1", 5001, 8, "/usr/bin/browser");
  EXPECT_EQ(Send(Packet4(false, "10.0.0.1", 5001, "192.0.2.1", 443)), (PacketVerdict{true, kDirectMark}));
  EXPECT_EQ(Send(Packet4(false, "10.0.0.1", 5000, "192.0.2.1", 443)), (PacketVerdict{true, kProxyMark}));
  EXPECT_EQ(owners_.full_walks, 0);
  // A program started after the last look is found as well.
  owners_.Socket(false, "10.0.0.1", 5002, 9, "/opt/second/game.exe");
  EXPECT_EQ(Send(Packet4(false, "10.0.0.1", 5002, "192.0.2.1", 443)), (PacketVerdict{true, kProxyMark}));
  EXPECT_EQ(core_.flows.FindTcpFlow(5002, false, NowMs())->pid, 9u);
  // A rule for every program needs every owner.
  core_.rules.Add("*", nullptr, "8443", nullptr, 2, kActionBlock, 0, 0);
  owners_.Socket(false, "10.0.0.1", 5003, 8, "/usr/bin/browser");
  EXPECT_EQ(Send(Packet4(false, "10.0.0.1", 5003, "192.0.2.1", 8443)), (PacketVerdict{false, 0}));
  EXPECT_EQ(owners_.full_walks, 0);  // every program is a candidate now
}

// A game that starts a thread per connection: the ids its threads take are
// not processes, so each new connection reads one descriptor table, not one
// per thread. Reading more held each SYN in the capture queue for hundreds of
// milliseconds under a burst of connections.
TEST_F(VantrellPacketPath, AGamesThreadsAreNotTakenForProcesses) {
  GetFrame().connection_callback.store(nullptr);
  core_.proxies.Add(1, "proxy.test", 1080, nullptr, nullptr, 1);
  core_.rules.Add("game.exe", nullptr, nullptr, nullptr, 2, kActionProxy, 1, 0);
  owners_.paths[7] = "/opt/game.exe";
  owners_.last_pid = 7;
  EXPECT_EQ(Send(Packet4(false, "10.0.0.1", 4999, "192.0.2.1", 443)), (PacketVerdict{true, kDirectMark}));
  for (uint16_t i = 0; i < 20; ++i) {
    const uint32_t thread = 8 + i;
    owners_.thread_of[thread] = 7;
    owners_.last_pid = thread;
    owners_.Socket(false, "10.0.0.1", static_cast<uint16_t>(5000 + i), 7, "/opt/game.exe");
    const int before = owners_.descriptor_reads;
    EXPECT_EQ(Send(Packet4(false, "10.0.0.1", static_cast<uint16_t>(5000 + i), "192.0.2.1", 443)),
              (PacketVerdict{true, kProxyMark}));
    EXPECT_EQ(owners_.descriptor_reads - before, 1) << "connection " << i;
    EXPECT_EQ(core_.flows.FindTcpFlow(static_cast<uint16_t>(5000 + i), false, NowMs())->pid, 7u);
  }
  // A copy of the game in another network namespace holds none of the
  // sockets decided here: its descriptors are never read.
  owners_.paths[50] = "/opt/game.exe";
  owners_.elsewhere.insert(50);
  owners_.last_pid = 50;
  owners_.Socket(false, "10.0.0.1", 6000, 8, "/usr/bin/browser");
  const int before = owners_.descriptor_reads;
  EXPECT_EQ(Send(Packet4(false, "10.0.0.1", 6000, "192.0.2.1", 443)), (PacketVerdict{true, kDirectMark}));
  EXPECT_EQ(owners_.descriptor_reads - before, 1);
}

// The first connection of a run waited for a listing of every process of the
// machine; on a loaded one that outlasted the program's connect time-out, the
// socket was gone when its owner was sought, and the connection went
// undecided past the relay. Start lists them before any connection waits.
TEST_F(VantrellPacketPath, ConnectionsAfterStartOnlyLookAtNewProcesses) {
  core_.proxies.Add(1, "proxy.test", 1080, nullptr, nullptr, 1);
  core_.rules.Add("game.exe", nullptr, nullptr, nullptr, 2, kActionProxy, 1, 0);
  for (uint32_t pid = 100; pid < 400; ++pid) owners_.paths[pid] = "/usr/bin/other";
  owners_.last_pid = 399;
  core_.owners.Prime(NowMs(), core_.Needs());
  EXPECT_EQ(owners_.listings, 1);
  // More ids were handed out since than a fixed window holds (other programs
  // start and end on a busy machine), fewer than processes are known.
  owners_.last_pid = 600;
  owners_.Socket(false, "10.0.0.1", 5000, 600, "/opt/game.exe");
  EXPECT_EQ(Send(Packet4(false, "10.0.0.1", 5000, "192.0.2.1", 443)), (PacketVerdict{true, kProxyMark}));
  ASSERT_EQ(g_seen.size(), 1u);
  EXPECT_EQ(g_seen[0].pid, 600u);
  // An unselected program's connection: the candidates do not hold it, the
  // known processes were read within the last second, and the owner comes
  // from the descriptor walk the report needs.
  owners_.Socket(false, "10.0.0.1", 5001, 150, "/usr/bin/other");
  EXPECT_EQ(Send(Packet4(false, "10.0.0.1", 5001, "192.0.2.1", 443)), (PacketVerdict{true, kDirectMark}));
  EXPECT_EQ(owners_.listings, 1);
  EXPECT_EQ(owners_.full_walks, 1);
  // Ids far past the known processes (they wrapped, or a burst): every
  // process is listed again, and the new game is still found.
  owners_.last_pid = 5000;
  owners_.Socket(false, "10.0.0.1", 5002, 5000, "/opt/game.exe");
  EXPECT_EQ(Send(Packet4(false, "10.0.0.1", 5002, "192.0.2.1", 443)), (PacketVerdict{true, kProxyMark}));
  EXPECT_EQ(owners_.listings, 2);
}

// Until a program a rule may select runs, other programs' connections need
// no socket lookup at all; the first game started is still found at once.
TEST_F(VantrellPacketPath, NoSocketIsLookedUpWhileNoSelectedProgramRuns) {
  GetFrame().connection_callback.store(nullptr);
  core_.proxies.Add(1, "proxy.test", 1080, nullptr, nullptr, 1);
  core_.rules.Add("game.exe", nullptr, nullptr, nullptr, 2, kActionProxy, 1, 0);
  for (uint32_t pid = 100; pid < 400; ++pid) owners_.paths[pid] = "/usr/bin/other";
  owners_.last_pid = 399;
  core_.owners.Prime(NowMs(), core_.Needs());
  owners_.Socket(false, "10.0.0.1", 5000, 150, "/usr/bin/other");
  owners_.Socket(true, "10.0.0.1", 5001, 151, "/usr/bin/other");
  EXPECT_EQ(Send(Packet4(false, "10.0.0.1", 5000, "192.0.2.1", 443)), (PacketVerdict{true, kDirectMark}));
  EXPECT_EQ(Send(Packet4(true, "10.0.0.1", 5001, "192.0.2.1", 443)), (PacketVerdict{true, kDirectMark}));
  // Not even the socket of a connection that is not there any more.
  EXPECT_EQ(Send(Packet4(false, "10.0.0.1", 5999, "192.0.2.1", 443)), (PacketVerdict{true, kDirectMark}));
  EXPECT_EQ(owners_.tcp_scans + owners_.udp_scans + owners_.descriptor_reads + owners_.full_walks, 0);

  owners_.last_pid = 400;
  owners_.Socket(false, "10.0.0.1", 5002, 400, "/opt/game.exe");
  EXPECT_EQ(Send(Packet4(false, "10.0.0.1", 5002, "192.0.2.1", 443)), (PacketVerdict{true, kProxyMark}));
  EXPECT_EQ(core_.flows.FindTcpFlow(5002, false, NowMs())->pid, 400u);
  // While it runs, other programs' sockets are looked up again, and are not its.
  owners_.Socket(false, "10.0.0.1", 5003, 150, "/usr/bin/other");
  EXPECT_EQ(Send(Packet4(false, "10.0.0.1", 5003, "192.0.2.1", 443)), (PacketVerdict{true, kDirectMark}));
  EXPECT_EQ(owners_.tcp_scans, 2);
  EXPECT_EQ(owners_.full_walks, 0);
  // Once it has ended, the next listing leaves no candidate.
  owners_.paths.erase(400);
  owners_.last_pid = 5000;  // far past: every process is listed again
  owners_.Socket(false, "10.0.0.1", 5004, 150, "/usr/bin/other");
  EXPECT_EQ(Send(Packet4(false, "10.0.0.1", 5004, "192.0.2.1", 443)), (PacketVerdict{true, kDirectMark}));
  EXPECT_EQ(owners_.tcp_scans, 2);
}

TEST_F(VantrellPacketPath, LoopbackWithTheRuleFlag) {
  core_.proxies.Add(1, "proxy.test", 1080, nullptr, nullptr, 1);
  core_.rules.Add("game.exe", nullptr, nullptr, nullptr, 2, kActionProxy, 1, 1);
  owners_.Socket(false, "127.0.0.1", 5000, 7, "game.exe");
  owners_.Socket(false, "::1", 5001, 7, "game.exe");
  std::vector<std::string> lines;
  static std::vector<std::string>* sink;
  sink = &lines;
  GetFrame().log_callback.store([](const char* l) { sink->emplace_back(l); });
  EXPECT_EQ(Send(Packet4(false, "127.0.0.1", 5000, "127.0.0.1", 8080)), (PacketVerdict{true, kProxyMark}));
  EXPECT_EQ(Send(Packet6(false, "::1", 5001, "::1", 8080)), (PacketVerdict{true, kProxyMark}));
  GetFrame().log_callback.store(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[PACKET] Loopback redirect: 127.x.x.x:5000 -> 127.x.x.x:8080 (relay port 34010)");
}

TEST_F(VantrellPacketPath, UdpNeverProxiedDestinations) {
  core_.proxies.Add(1, "proxy.test", 1080, nullptr, nullptr, 1);
  core_.rules.Add("game.exe", nullptr, nullptr, nullptr, 2, kActionProxy, 1, 0);
  owners_.Socket(true, "0.0.0.0", 5000, 7, "game.exe");  // found through its wildcard row
  owners_.Socket(true, "::", 5000, 7, "game.exe");
  struct Case {
    const char* dst;
    uint16_t port;
    uint32_t mark;
  } cases[] = {
      {"192.0.2.1", 27015, kProxyMark}, {"255.255.255.255", 27015, 0}, {"192.0.2.255", 27015, 0},
      {"224.0.0.251", 5353, 0},         {"169.254.1.1", 27015, 0},     {"192.0.2.7", 67, 0},
      {"127.0.0.1", 27015, 0},
  };
  uint16_t client = 5000;
  for (const auto& c : cases) {
    core_.flows.Clear();
    EXPECT_EQ(Send(Packet4(true, "10.0.0.1", client, c.dst, c.port)), (PacketVerdict{true, c.mark})) << c.dst;
  }
  core_.flows.Clear();
  EXPECT_EQ(Send(Packet6(true, "2001:db8::1", 5000, "2001:db8::2", 547)), (PacketVerdict{true, 0}));
  EXPECT_EQ(Send(Packet6(true, "2001:db8::1", 5000, "2001:db8::2", 27015)),
            (PacketVerdict{true, kProxyMark}));
  EXPECT_EQ(g_seen.back().route, "Proxy SOCKS5://proxy.test:1080 (UDP)");
}

TEST_F(VantrellPacketPath, UdpOverHttpIsDirectAndRemembered) {
  core_.proxies.Add(0, "proxy.test", 3128, nullptr, nullptr, 1);
  core_.rules.Add("game.exe", nullptr, nullptr, nullptr, 2, kActionProxy, 1, 0);
  owners_.Socket(true, "10.0.0.1", 5000, 7, "game.exe");
  EXPECT_EQ(Send(Packet4(true, "10.0.0.1", 5000, "192.0.2.1", 27015)), (PacketVerdict{true, kDirectMark}));
  EXPECT_EQ(owners_.udp_scans, 1);
  EXPECT_EQ(Send(Packet4(true, "10.0.0.1", 5000, "192.0.2.1", 27015)), (PacketVerdict{true, kDirectMark}));
  EXPECT_EQ(owners_.udp_scans, 1);  // from the 5-second memory
  EXPECT_EQ(g_seen.back().route, "Direct (UDP)");
  // Both connections' marks come off 5 s later.
  EXPECT_TRUE(core_.udp_direct_marks.TakeDue(NowMs()).empty());
  auto due = core_.udp_direct_marks.TakeDue(NowMs() + 5000);
  ASSERT_EQ(due.size(), 2u);
  EXPECT_EQ(due[0].src_port, 5000);
  EXPECT_EQ(due[0].dst.Text(), "192.0.2.1");
}

TEST_F(VantrellPacketPath, SnoopedNamesDecideDomainRules) {
  core_.proxies.Add(1, "proxy.test", 1080, nullptr, nullptr, 1);
  core_.rules.Add("*", "203.0.113.200", nullptr, "*.game.test", 2, kActionProxy, 1, 0);
  owners_.Socket(false, "10.0.0.1", 5000, 7, "client.exe");
  owners_.Socket(false, "10.0.0.1", 5001, 7, "client.exe");
  EXPECT_EQ(Send(Packet4(false, "10.0.0.1", 5000, "192.0.2.1", 443)), (PacketVerdict{true, kDirectMark}));
  std::vector<uint8_t> answer = {0,    1,  0x81, 0x80, 0,   1,   0, 1,   0,   0,   0,   0, 4,   'p', 'l', 'a',
                                 'y',  4,  'g',  'a',  'm', 'e', 4, 't', 'e', 's', 't', 0, 0,   1,   0,   1,
                                 0xc0, 12, 0,    1,    0,   1,   0, 0,   0,   60,  0,   4, 192, 0,   2,   1};
  EXPECT_EQ(Send(Packet4(true, "10.0.0.53", 53, "10.0.0.1", 40000, 0, answer), true),
            (PacketVerdict{true, 0}));
  EXPECT_EQ(Send(Packet4(false, "10.0.0.1", 5001, "192.0.2.1", 443)), (PacketVerdict{true, kProxyMark}));
}

TEST_F(VantrellPacketPath, RefusedVerdictsAreCountedAndLoggedThrottled) {
  static std::vector<std::string>* sink;
  std::vector<std::string> lines;
  sink = &lines;
  GetFrame().log_callback.store([](const char* l) { sink->emplace_back(l); });
  struct Case {
    std::vector<uint8_t> packet;
    bool inbound;
    const char* line;
  } cases[] = {
      {Packet4(false, "10.0.0.1", 5000, "192.0.2.1", 443), false,
       "WinDivertSend failed (error 105, 1 total): IPv4 TCP 40 bytes outbound SYN"},
      {Packet4(false, "127.0.0.1", 5000, "127.0.0.1", 443, 0x11), false,
       "WinDivertSend failed (error 105, 2 total): IPv4 TCP 40 bytes outbound loopback FIN"},
      {Packet6(true, "::1", 53, "::1", 5000), true,
       "WinDivertSend failed (error 105, 3 total): IPv6 UDP 48 bytes inbound loopback"},
      {{0x00, 0x01}, false, "WinDivertSend failed (error 105, 4 total): ? ? 2 bytes outbound"},
  };
  for (const auto& c : cases) NoteVerdictFailure(core_, 105, c.packet.data(), c.packet.size(), c.inbound);
  const auto p = Packet4(true, "10.0.0.1", 5000, "192.0.2.1", 53);
  for (int i = 5; i <= 1000; ++i) NoteVerdictFailure(core_, 105, p.data(), p.size(), false);
  GetFrame().log_callback.store(nullptr);
  ASSERT_EQ(lines.size(), 12u);  // the first ten, the 500th and the 1,000th
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(lines[i], cases[i].line);
  EXPECT_EQ(lines[10], "WinDivertSend failed (error 105, 500 total): IPv4 UDP 28 bytes outbound");
  EXPECT_EQ(core_.send_failures.load(), 1000);
}

TEST(VantrellProcessNames, CutAtACharacterBoundary) {
  char out[40];
  std::string name(38, 'a');
  CopyUtf8(out, sizeof(out),
           name + "\xc3\xa9" + std::string(20, 'b'));  // the two-byte letter crosses byte 39
  EXPECT_EQ(std::string(out), name);
  CopyUtf8(out, sizeof(out), std::string(37, 'a') + "\xc3\xa9");
  EXPECT_EQ(std::string(out), std::string(37, 'a') + "\xc3\xa9");
  EXPECT_EQ(ProcessNameOf("C:\\Games\\game.exe"), "game.exe");
  EXPECT_EQ(ProcessNameOf("/usr/bin/curl"), "curl");
  EXPECT_EQ(ProcessNameOf("System"), "System");
}

}  // namespace
}  // namespace vantrell
