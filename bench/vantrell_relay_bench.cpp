// The relays against danted in one run, in a namespace with the server behind
// a veth link in a second one: a program of this benchmark's own image (the
// host itself is never selected) sends bulk TCP and makes 64-byte TCP and UDP
// round trips three ways: straight to the server, speaking SOCKS5 to danted
// itself, and captured through the library's relay to the same danted. Then
// 1,000 idle relayed connections for the library's memory per connection.
// Run as root:
//   build/release/bench/vantrell_relay_bench [--bulk-mib=N] [--trips=N] [--idle=N] [--only=bulk,trips,idle]

#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/child_runs.h"
#include "vantrell/core/testing/exports_api.h"
#include "vantrell/core/upstream.h"
#include "vantrell/core/vantrell_core.h"

namespace {

using bench::InChild;
using bench::Percentile;
using Clock = std::chrono::steady_clock;

// MiB sent in one bulk transfer. With bulk selected there are three rounds of three ways, so the
// default 2048 moves 18 GiB in all.
int g_bulk_mib = 2048;
int g_trips = 10000;
std::string g_only = "bulk,trips,idle";

bool Want(const char* part) { return g_only.find(part) != std::string::npos; }
int g_idle = 1000;

constexpr uint16_t kSinkPort = 5001, kEchoPort = 5002, kUdpEchoPort = 5003, kSocksPort = 1080;
// The same services again on ports of their own, which alone the library's
// rule selects: the library can run while the other two ways are measured,
// and the three take turns trip by trip.
constexpr uint16_t kRelayPortOffset = 10;
// Must equal kSinkPort, kEchoPort and kUdpEchoPort plus kRelayPortOffset (5001 + 10 = 5011 and so
// on). If they drift apart, the rule no longer matches the ports Open and OpenUdp use for the
// relay.
constexpr const char* kSelectedPorts = "5011,5012,5013";
const char* const kServer = "10.79.0.2";

// The order is fixed: loops cast 0, 1 and 2 to Way, and the result arrays are indexed the same
// way, so us[1] - us[0] means SOCKS-aware minus direct.
enum class Way { kDirect, kSocks, kRelay };
const char* WayName(Way w) {
  return w == Way::kDirect ? "direct" : w == Way::kSocks ? "SOCKS-aware" : "relay";
}

sockaddr_in Addr(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

vantrell::ProxyConfig Danted() {
  vantrell::ProxyConfig c;
  c.type = vantrell::ProxyType::kSocks5;
  c.host = "127.0.0.1";
  c.port = kSocksPort;
  return c;
}

// A TCP connection to the server's port, the chosen way.
int Open(Way way, uint16_t port) {
  // The caller owns the returned descriptor; -1 means that no connection was made, and the socket
  // is then already closed.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  // The relay way connects to the server's own address like the direct way. Only the port differs
  // (5002 becomes 5012), and that makes the library's rule pick the connection up.
  if (way == Way::kRelay) port = static_cast<uint16_t>(port + kRelayPortOffset);
  sockaddr_in to = way == Way::kSocks ? Addr("127.0.0.1", kSocksPort) : Addr(kServer, port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
    close(fd);
    return -1;
  }
  // Here the socket has only reached danted; the SOCKS5 request names the real server. The address
  // goes in as network order, the port as host order.
  if (way == Way::kSocks) {
    sockaddr_in dest = Addr(kServer, port);
    if (vantrell::Socks5ConnectIpv4(fd, dest.sin_addr.s_addr, port, Danted()) != 0) {
      close(fd);
      return -1;
    }
  }
  return fd;
}

// The transfer runs in a child so that the sender is not the process hosting the library, whose
// own traffic is never selected. A failed connection or transfer gives 0.
double BulkMBps(Way way) {
  auto r = InChild([way] {
    int fd = Open(way, kSinkPort);
    if (fd < 0) return std::vector<double>{};
    double s = bench::SendBulk(fd, g_bulk_mib);
    close(fd);
    if (s <= 0) return std::vector<double>{};
    // Turns MiB into megabytes of 10^6 bytes: 2048 MiB is 2147.5 MB, so a transfer of 2 s gives
    // about 1074 MB/s.
    return std::vector<double>{g_bulk_mib * 1.048576 / s};
  });
  return r.empty() ? 0 : r[0];
}

// A UDP socket that reaches the server's echo the chosen way; `head` is the
// SOCKS5 UDP header the datagrams carry (none but through danted).
struct UdpWay {
  // `control` is the TCP connection that asked danted for the association. It has to stay open
  // while datagrams flow, because a SOCKS5 association ends with it.
  int fd = -1, control = -1;
  // 22 bytes leave room for a SOCKS5 UDP header with an IPv6 address (4 + 16 + 2); the IPv4 header
  // built in OpenUdp takes 10. The payload follows directly after `head` bytes and stays zero.
  uint8_t msg[22 + 64] = {};
  size_t head = 0;
};

bool OpenUdp(Way way, UdpWay* u) {
  u->fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Without a limit a lost datagram would leave recv waiting for good; after one second it fails
  // and the trip is recorded as -1.
  timeval tv{1, 0};
  setsockopt(u->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  uint16_t port = way == Way::kRelay ? kUdpEchoPort + kRelayPortOffset : kUdpEchoPort;
  sockaddr_in server = Addr(kServer, port);
  sockaddr_in to = server;
  if (way == Way::kSocks) {
    u->control = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in proxy = Addr("127.0.0.1", kSocksPort);
    if (connect(u->control, reinterpret_cast<sockaddr*>(&proxy), sizeof(proxy)) != 0 ||
        vantrell::Socks5UdpAssociate(u->control, Danted(), &to) != 0) {
      return false;
    }
    if (to.sin_addr.s_addr == 0) to.sin_addr.s_addr = proxy.sin_addr.s_addr;
    // The IPv4 header is 10 bytes: two reserved and one fragment byte, left zero, address type 1
    // at index 3, the address at 4 to 7 and the port at 8 to 9. Address and port are copied in
    // network order as they stand.
    u->head = 10;
    u->msg[3] = 1;
    std::memcpy(u->msg + 4, &server.sin_addr, 4);
    std::memcpy(u->msg + 8, &server.sin_port, 2);
  }
  // Connecting a UDP socket sends nothing. It fixes the peer, so that plain send works and recv
  // takes datagrams from that peer only.
  return connect(u->fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0;
}

// 64-byte TCP and UDP round trips, the three ways taking turns trip by trip
// (who goes first rotates), so that a shared machine's load falls on all
// three alike. Per trip six figures in microseconds, TCP then UDP for each
// way; -1 for a datagram lost.
std::vector<double> InterleavedTrips() {
  // Rows are appended only once all three ways have finished a trip, so an early return still
  // hands back whole rows of six, or nothing if a connection could not be opened.
  std::vector<double> us;
  int tcp[3];
  UdpWay udp[3];
  for (int w = 0; w < 3; ++w) {
    tcp[w] = Open(static_cast<Way>(w), kEchoPort);
    if (tcp[w] < 0 || !OpenUdp(static_cast<Way>(w), &udp[w])) return us;
  }
  char msg[64] = {'t'}, back[64];
  uint8_t dgram[22 + 64 + 64];
  for (int i = 0; i < g_trips; ++i) {
    double row[6];
    for (int k = 0; k < 3; ++k) {
      // Trip 0 runs the ways in the order 0, 1, 2, trip 1 in the order 1, 2, 0 and trip 2 in the
      // order 2, 0, 1.
      const int w = (i + k) % 3;
      auto t0 = Clock::now();
      if (write(tcp[w], msg, 64) != 64 || vantrell::RecvExact(tcp[w], back, 64) != 64) return us;
      row[w] = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
      UdpWay& u = udp[w];
      t0 = Clock::now();
      if (send(u.fd, u.msg, u.head + 64, 0) < 0) return us;
      ssize_t n = recv(u.fd, dgram, sizeof(dgram), 0);
      // Through danted the reply carries the header again, so 74 bytes are expected there and 64
      // elsewhere. The cast keeps the comparison signed; unsigned, a timed-out recv's -1 would
      // pass as a full reply.
      row[3 + w] = n < static_cast<ssize_t>(u.head + 64)
                       ? -1
                       : std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    }
    us.insert(us.end(), row, row + 6);
  }
  for (int w = 0; w < 3; ++w) {
    close(tcp[w]);
    close(udp[w].fd);
    if (udp[w].control >= 0) close(udp[w].control);
  }
  return us;
}

// RUSAGE_SELF covers all threads of this process but not its children, so the library's work is
// counted and the sending child's is not.
double SelfCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The CPU of every danted process of this namespace.
double DantedCpuSeconds() {
  // readlink does not terminate its result; the zeroed buffer and the size less one do. The link's
  // text identifies the namespace, so equal text means the same one.
  char self_ns[64] = {};
  [[maybe_unused]] ssize_t r = readlink("/proc/self/ns/net", self_ns, sizeof(self_ns) - 1);
  double total = 0;
  DIR* d = opendir("/proc");
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::string base = std::string("/proc/") + e->d_name;
    char ns[64] = {};
    // Also passes over a process that ended since the directory was read, as its link can no
    // longer be read.
    if (readlink((base + "/ns/net").c_str(), ns, sizeof(ns) - 1) <= 0 || std::strcmp(ns, self_ns) != 0)
      continue;
    std::ifstream in(base + "/stat");
    std::string line;
    std::getline(in, line);
    // The command name stands in parentheses and may itself hold spaces or parentheses, so fields
    // are counted from the last one.
    size_t close_paren = line.rfind(')');
    if (line.find("(danted)") == std::string::npos || close_paren == std::string::npos) continue;
    // Skipping ") " puts the stream at field 3, the state, which is why the loop starts at 3.
    // Fields 14 and 15 are user and system time in clock ticks; at 100 ticks a second, 250 of them
    // are 2.5 s.
    std::istringstream rest(line.substr(close_paren + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14 || i == 15) ticks += std::stod(field);
    }
    total += ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  closedir(d);
  return total;
}

// Resident memory of this process, which is also the library's host. Gives 0 if the line is not
// found.
long RssKiB() {
  std::ifstream in("/proc/self/status");
  std::string key;
  long value = 0;
  while (in >> key) {
    if (key == "VmRSS:") {
      in >> value;
      return value;
    }
    std::string rest;
    std::getline(in, rest);
  }
  return 0;
}

// The server's side: a sink, a TCP echo and a UDP echo, in a child process
// that lives in the server's namespace.
pid_t StartServer(const std::string& ns) {
  // The parent returns at once with the child's pid; the child goes on below and never returns to
  // the caller.
  pid_t pid = fork();
  if (pid != 0) return pid;
  // The server goes when its parent does, including when main returns early without calling
  // clean_up.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  int nsfd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (nsfd < 0 || setns(nsfd, CLONE_NEWNET) != 0) _exit(1);
  // Sockets belong to the namespace they are created in, so these must be opened after setns.
  auto listen_on = [](uint16_t port, int type) {
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a = Addr(kServer, port);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    if (type == SOCK_STREAM) listen(fd, 4096);
    return fd;
  };
  // Opens both sets, 5001 to 5003 and 5011 to 5013, with the same code behind them, so the server
  // treats the relay's traffic like the other two ways'.
  for (uint16_t offset : {uint16_t{0}, kRelayPortOffset}) {
    int sink = listen_on(kSinkPort + offset, SOCK_STREAM), echo = listen_on(kEchoPort + offset, SOCK_STREAM);
    int udp = listen_on(kUdpEchoPort + offset, SOCK_DGRAM);
    std::thread([sink] {
      for (;;) {
        int c = accept(sink, nullptr, nullptr);
        std::thread([c] {
          static thread_local char buf[1 << 18];
          while (read(c, buf, sizeof(buf)) > 0) {
          }
          close(c);
        }).detach();
      }
    }).detach();
    std::thread([echo] {
      for (;;) {
        int c = accept(echo, nullptr, nullptr);
        int one = 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        std::thread([c] {
          char buf[4096];
          ssize_t n;
          // Echoes whatever each read delivers, which need not be a whole message; the client
          // gathers its 64 bytes with RecvExact.
          while ((n = read(c, buf, sizeof(buf))) > 0) {
            if (write(c, buf, static_cast<size_t>(n)) != n) break;
          }
          close(c);
        }).detach();
      }
    }).detach();
    std::thread([udp] {
      char buf[65536];
      for (;;) {
        sockaddr_in from{};
        socklen_t len = sizeof(from);
        ssize_t n = recvfrom(udp, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n >= 0) sendto(udp, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    }).detach();
  }
  // The services run on detached threads, so the main thread must stay: leaving would end the
  // process and all of them.
  for (;;) pause();
}

// `us` holds the times by way; `hops` and `added_per_trip` hold differences taken inside single
// trips.
void Trips(const char* what, const std::vector<double> (&us)[3], const std::vector<double>& hops,
           const std::vector<double>& added_per_trip) {
  for (int w = 0; w < 3; ++w) {
    std::printf("  %-4s %-12s median %7.1f us   p99 %7.1f us   (%zu trips)\n", what,
                WayName(static_cast<Way>(w)), Percentile(us[w], 0.5), Percentile(us[w], 0.99), us[w].size());
  }
  // Medians of 100, 160 and 200 us for direct, SOCKS-aware and relay give a hop of 60 us and 40 us
  // added. The per-trip medians printed after it may differ, since a median of differences is not
  // the difference of medians.
  double hop = Percentile(us[1], 0.5) - Percentile(us[0], 0.5);
  double added = Percentile(us[2], 0.5) - Percentile(us[1], 0.5);
  std::printf(
      "  %-4s the relay adds %.1f us at the median over SOCKS-aware; danted's own hop is %.1f us "
      "(target: no more)\n",
      what, added, hop);
  std::printf(
      "  %-4s trip by trip (the ways' differences within one trip, medians): relay adds %.1f us, danted's "
      "hop %.1f us\n",
      what, Percentile(added_per_trip, 0.5), Percentile(hops, 0.5));
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--bulk-mib=", 11) == 0) g_bulk_mib = std::atoi(argv[i] + 11);
    if (std::strncmp(argv[i], "--trips=", 8) == 0) g_trips = std::atoi(argv[i] + 8);
    if (std::strncmp(argv[i], "--only=", 7) == 0) g_only = argv[i] + 7;
    if (std::strncmp(argv[i], "--idle=", 7) == 0) g_idle = std::atoi(argv[i] + 7);
  }
  // Each line leaves the buffer when it is printed, even into a file, so a later fork does not
  // copy pending output into the child.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (geteuid() != 0) {
    std::fprintf(stderr, "vantrell_relay_bench: needs root (it makes network namespaces)\n");
    return 1;
  }
  // The idle part holds g_idle sockets in one child, and children inherit this limit.
  rlimit files{65536, 65536};
  setrlimit(RLIMIT_NOFILE, &files);
  const std::string client = "vrbench" + std::to_string(getpid()), server = client + "s";
  const std::string dir = "/tmp/" + client;
  int rc = std::system(("ip netns add " + client + " && ip netns add " + server + " && mkdir -p " + dir +
                        " && ip -n " + client + " link add vb0 type veth peer name vb0p netns " + server +
                        " && ip -n " + client + " addr add 10.79.0.1/24 dev vb0 && ip -n " + client +
                        " link set vb0 up && ip -n " + client + " link set lo up && ip -n " + server +
                        " addr add 10.79.0.2/24 dev vb0p && ip -n " + server + " link set vb0p up && ip -n " +
                        server + " link set lo up")
                           .c_str());
  if (rc != 0) return 1;
  int nsfd = open(("/var/run/netns/" + client).c_str(), O_RDONLY | O_CLOEXEC);
  // setns moves only the calling thread. Done before any other thread or child exists, it makes
  // the library's threads, danted and the forked children start in the client's namespace.
  if (nsfd < 0 || setns(nsfd, CLONE_NEWNET) != 0) return 1;
  close(nsfd);
  pid_t server_pid = StartServer(server);
  auto clean_up = [&] {
    kill(server_pid, SIGKILL);
    waitpid(server_pid, nullptr, 0);
    // The pid file is read before its directory is removed; the other order would leave danted
    // running.
    [[maybe_unused]] int done = std::system(("kill $(cat " + dir + "/danted.pid) 2>/dev/null; ip netns del " +
                                             client + "; ip netns del " + server + "; rm -rf " + dir)
                                                .c_str());
  };
  {
    std::ofstream conf(dir + "/danted.conf");
    conf << "logoutput: /dev/null\ninternal: 127.0.0.1 port = " << kSocksPort
         << "\nexternal: 10.79.0.1\nclientmethod: none\nsocksmethod: none\n"
            "user.privileged: root\nuser.unprivileged: nobody\n"
            "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
            "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect udpassociate }\n"
            "socks pass { from: 0.0.0.0/0 to: 0.0.0.0/0 command: udpreply }\n";
  }
  // With -D danted goes to the background and the command returns, so the pause gives it time to
  // start listening.
  rc = std::system(("danted -D -f " + dir + "/danted.conf -p " + dir + "/danted.pid").c_str());
  std::this_thread::sleep_for(std::chrono::seconds(1));

  // The library is loaded into this very process, which is what lets SelfCpuSeconds and RssKiB
  // measure it.
  void* lib = dlopen(VANTRELL_CORE_PATH, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    std::fprintf(stderr, "vantrell_relay_bench: %s\n", dlerror());
    return 1;
  }
  vantrell::testing::Exports api{};
  if (!api.Bind(lib)) {
    std::fprintf(stderr, "vantrell_relay_bench: the library lacks its exports\n");
    return 1;
  }
  auto add_proxy = api.add_proxy;
  auto add_rule = api.add_rule;
  auto start = api.start;
  auto stop = api.stop;
  auto get_flows = api.get_flows;
  std::string image(256, '\0');
  // Cuts the string to the length readlink reports; a failure's -1 becomes an empty name.
  image.resize(
      static_cast<size_t>(std::max<ssize_t>(0, readlink("/proc/self/exe", image.data(), image.size()))));
  image = image.substr(image.rfind('/') + 1);
  // The rule names this program's own file, which the forked children share, and only the selected
  // ports. add_proxy is evaluated first, and its result ties the rule to danted.
  add_rule(image.c_str(), nullptr, kSelectedPorts, nullptr, 2, 0,
           add_proxy(1, "127.0.0.1", kSocksPort, nullptr, nullptr, 0), 0);

  std::printf("vantrell_relay_bench: %s behind a veth link; danted on 127.0.0.1:%u; %d MiB bulk, %d trips\n",
              kServer, kSocksPort, g_bulk_mib, g_trips);
  // Rounds alternate the three ways, so that the load of a shared machine
  // falls on all alike; the library runs only for the relay's rounds.
  std::vector<double> bulk[3];
  double lib_cpu = 0, danted_cpu_relay = 0, danted_cpu_socks = 0;
  for (int round = 0; round < (Want("bulk") ? 3 : 0); ++round) {
    for (int w = 0; w < 3; ++w) {
      Way way = static_cast<Way>(w);
      if (way == Way::kRelay && start() != 1) {
        std::fprintf(stderr, "vantrell_relay_bench: the library did not start\n");
        return 1;
      }
      // Both clocks are read after start() and again before stop(), so starting and stopping the
      // library is not charged to the transfer.
      double cpu0 = SelfCpuSeconds(), d0 = DantedCpuSeconds();
      bulk[w].push_back(BulkMBps(way));
      if (way == Way::kRelay) {
        lib_cpu += SelfCpuSeconds() - cpu0;
        danted_cpu_relay += DantedCpuSeconds() - d0;
      } else if (way == Way::kSocks) {
        danted_cpu_socks += DantedCpuSeconds() - d0;
      }
      if (way == Way::kRelay) stop();
    }
  }
  // The data of all three rounds, matching the CPU sums: 3 x 2048 / 1024 = 6.
  const double gb = 3 * g_bulk_mib / 1024.0;
  if (Want("bulk")) {
    std::printf("bulk TCP, median of 3 x %d MiB:\n", g_bulk_mib);
    for (int w = 0; w < 3; ++w)
      std::printf("  %-12s %8.0f MB/s\n", WayName(static_cast<Way>(w)), Percentile(bulk[w], 0.5));
    std::printf("  relay at %.1f %% of SOCKS-aware (target: at least 60 %%)\n",
                100.0 * Percentile(bulk[2], 0.5) / Percentile(bulk[1], 0.5));
    std::printf(
        "  CPU per GB: library %.2f s; danted %.2f s behind the relay, %.2f s SOCKS-aware (target: library "
        "no higher than danted)\n",
        lib_cpu / gb, danted_cpu_relay / gb, danted_cpu_socks / gb);
  }
  if (Want("trips")) {
    // The library runs through all the trips, yet only the relay's connections use the selected
    // ports.
    if (start() != 1) return 1;
    auto rows = InChild([] { return InterleavedTrips(); });
    stop();
    std::vector<double> tcp[3], udp[3], tcp_hop, tcp_added, udp_hop, udp_added;
    for (size_t r = 0; r + 6 <= rows.size(); r += 6) {
      const double* row = &rows[r];
      for (int w = 0; w < 3; ++w) {
        tcp[w].push_back(row[w]);
        if (row[3 + w] >= 0) udp[w].push_back(row[3 + w]);
      }
      tcp_hop.push_back(row[1] - row[0]);
      tcp_added.push_back(row[2] - row[1]);
      // A trip that lost a datagram on any way has no valid difference and is left out here; the
      // ways that did get a reply still count above.
      if (row[3] >= 0 && row[4] >= 0 && row[5] >= 0) {
        udp_hop.push_back(row[4] - row[3]);
        udp_added.push_back(row[5] - row[4]);
      }
    }
    std::printf("64-byte round trips, the three ways taking turns trip by trip:\n");
    Trips("TCP", tcp, tcp_hop, tcp_added);
    Trips("UDP", udp, udp_hop, udp_added);
  }
  if (!Want("idle")) {
    dlclose(lib);
    clean_up();
    return 0;
  }

  // Idle relayed connections: what the library's memory grows by for each.
  if (start() != 1) return 1;
  // Taken after start(), so that the memory of the running library itself is in the baseline and
  // only the connections' growth is measured.
  long rss0 = RssKiB();
  int hold[2];
  if (pipe(hold) != 0) return 1;
  pid_t holder = fork();
  if (holder == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The child must drop its copy of the write end, or its read below would never see the end of
    // the pipe when the parent closes its own.
    close(hold[1]);
    std::vector<int> fds;
    for (int i = 0; i < g_idle; ++i) fds.push_back(Open(Way::kRelay, kSinkPort));
    char b;
    [[maybe_unused]] ssize_t r = read(hold[0], &b, 1);
    _exit(0);
  }
  close(hold[0]);
  std::vector<flow_info> flows(400);
  uint32_t listed = 0;
  auto until = Clock::now() + std::chrono::seconds(30);
  // GetFlows lists at most 400: the library's own count is the memory's.
  while (Clock::now() < until) {
    listed = get_flows(flows.data(), 400);
    // With 400 or more connections the wait ends when the list is full; with fewer it lasts the
    // whole 30 s. The pause afterwards lets the connections beyond the first 400 open too.
    if (listed >= 400) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));
  long rss1 = RssKiB();
  // Growth in KiB times 1.024 is in KB: 5000 KiB over 1000 connections prints 5.12 KB each.
  std::printf(
      "%d idle relayed connections: library memory %.2f KB per connection (RSS %ld -> %ld KiB; target: "
      "under 8 KB)\n",
      g_idle, (rss1 - rss0) * 1.024 / g_idle, rss0, rss1);
  // Closing the last write end wakes the holder's read, and it exits with its sockets. This must
  // come before waitpid, which would otherwise wait for good.
  close(hold[1]);
  waitpid(holder, nullptr, 0);
  stop();
  dlclose(lib);
  clean_up();
  return 0;
}
