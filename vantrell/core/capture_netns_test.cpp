// The library in a namespace of its own, steering the connections of a
// selected program to transparent listeners on the relay ports while other
// programs reach their server behind a veth link in a second namespace.

#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/process.h"
#include "platform/testing/netns_fixture.h"
#include "vantrell/core/testing/dns_wire.h"
#include "vantrell/core/testing/exports_api.h"
#include "vantrell/core/testing/steering_state.h"
#include "vantrell/core/vantrell_core.h"

namespace {

using tarvo::platform::testing::NetnsFixture;

// One call of the connection callback. The strings are copies, so an entry stays valid after the
// callback's pointers are gone.
struct Report {
  std::string process;
  uint32_t pid;
  std::string dest;
  uint16_t port;
  std::string route;
};

// Guards both vectors, since callbacks may arrive while the test thread is reading them. The
// vectors outlive a single test, so SetUp empties them before a callback is registered.
std::mutex g_mu;
std::vector<Report> g_reports;
std::vector<std::string> g_log;

void OnReport(const char* process, uint32_t pid, const char* dest, uint16_t port, const char* route) {
  std::lock_guard lock(g_mu);
  g_reports.push_back(Report{process, pid, dest, port, route});
}
void OnLog(const char* line) {
  std::lock_guard lock(g_mu);
  g_log.emplace_back(line);
}

// A text snapshot of the namespace's steering rules. Tests take one before the library starts and
// compare it as a whole afterwards, so a leftover or a lost rule shows up as a difference.
std::string SteeringState(const NetnsFixture& ns) { return vantrell::testing::SteeringState(ns.name()); }

// Stands in for one of the library's relays. IP_TRANSPARENT lets the socket receive traffic
// steered to it although the packets carry another destination address. Returns -1 when the port
// cannot be bound or listened on.
int TransparentSocket(int type, uint16_t port) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_IP, IP_TRANSPARENT, &one, sizeof(one));
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  // A datagram socket has no accepted connection whose local address would tell the captured
  // destination, so the kernel is asked to attach it to each datagram.
  if (type == SOCK_DGRAM) setsockopt(fd, SOL_IP, IP_RECVORIGDSTADDR, &one, sizeof(one));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
      (type == SOCK_STREAM && listen(fd, 16) != 0)) {
    close(fd);
    return -1;
  }
  return fd;
}

// The IPv6 relay listener on [::1].
int TransparentListener6(uint16_t port) {
  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_IPV6, IPV6_TRANSPARENT, &one, sizeof(one));
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  // Keeps this socket to IPv6; IPv4 connections to the same port number belong to a listener of
  // their own.
  setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  a.sin6_addr = in6addr_loopback;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(fd, 16) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// "address port" of the accepted socket's local end, either family.
std::string LocalEnd(int fd) {
  // Large enough for either family; the family that getsockname fills in decides how it is read.
  // On a steered connection the local end is the captured destination, for example "fd77::2 8080",
  // and not the relay's own address.
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  char buf[INET6_ADDRSTRLEN] = {};
  uint16_t port = 0;
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof(buf));
    port = ntohs(a->sin6_port);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof(buf));
    port = ntohs(a->sin_port);
  }
  return std::string(buf) + " " + std::to_string(port);
}

// An ordinary server socket. It belongs to the namespace it is created in, so call this inside
// that namespace's Run; the descriptor can then be polled and closed from outside.
int Listen(const char* ip, uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(fd, 16) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// On a listening socket, readable means a connection is waiting to be accepted. With ms 0 it only
// looks at the present state, which suits checks that nothing arrived. A timeout and a poll error
// both give false.
bool Readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) == 1;
}

std::string Text(const sockaddr_in& a) {
  char buf[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a.sin_addr, buf, sizeof(buf));
  return std::string(buf) + ":" + std::to_string(ntohs(a.sin_port));
}

// Declared ahead because RunAs uses it before its definition.
std::unique_ptr<tarvo::platform::ChildProcess> StartAs(const std::string& exe,
                                                       const std::vector<std::string>& args);

// Runs a copy of socat under the given name and waits for its end.
int RunAs(const std::string& exe, const std::vector<std::string>& args) {
  auto child = StartAs(exe, args);
  if (!child) return -1;
  auto status = child->Wait();
  // -1 covers a program that could not be started, could not be waited for or did not exit by
  // itself, so 0 means that socat ran and succeeded.
  return status.ok() && status->exited ? status->code : -1;
}

using Api = vantrell::testing::Exports;
using vantrell::testing::StopAtEnd;

// Starts a copy of socat under the given name, without waiting for it.
std::unique_ptr<tarvo::platform::ChildProcess> StartAs(const std::string& exe,
                                                       const std::vector<std::string>& args) {
  tarvo::platform::ChildOptions opts;
  opts.path = exe;
  opts.args = args;
  opts.discard_output = true;
  auto child = tarvo::platform::ChildProcess::Start(opts);
  // Null when the program could not be started; callers check before using it.
  return child.ok() ? std::move(*child) : nullptr;
}

class VantrellCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    // TearDown runs even after a skip here, which is why it checks lib_ and dir_ before releasing
    // them.
    if (!client_.ok() || !server_.ok()) GTEST_SKIP() << "needs root and network namespaces";
    if (access("/usr/bin/socat", X_OK) != 0) GTEST_SKIP() << "needs socat";
    ASSERT_TRUE(client_.In("ip link add vc0 type veth peer name vc0p"));
    // Both ends are created in the client, then one is moved across. Addresses are set after the
    // move because an interface loses them when it changes namespace.
    ASSERT_TRUE(client_.In("ip link set vc0p netns " + server_.name()));
    // No link-local address appears half-way through the test.
    ASSERT_TRUE(client_.In("ip link set vc0 addrgenmode none"));
    ASSERT_TRUE(client_.In("ip addr add 10.77.0.1/24 dev vc0"));
    ASSERT_TRUE(client_.In("ip link set vc0 up"));
    ASSERT_TRUE(server_.In("ip addr add 10.77.0.2/24 dev vc0p"));
    ASSERT_TRUE(server_.In("ip link set vc0p up"));
    dir_ = std::filesystem::temp_directory_path() / ("vcore" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    for (const char* name : {"game.exe", "other.exe"}) {
      std::filesystem::copy_file("/usr/bin/socat", dir_ / name,
                                 std::filesystem::copy_options::overwrite_existing);
    }
    std::ofstream(dir_ / "ping.txt") << "ping";
    // RTLD_LOCAL keeps the library's symbols out of the global lookup, so the tests reach it
    // through the pointers bound in api_.
    lib_ = dlopen(VANTRELL_CORE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib_, nullptr) << dlerror();
    ASSERT_TRUE(api_.Bind(lib_));
    g_reports.clear();
    g_log.clear();
  }
  void TearDown() override {
    // Null when loading was never reached, or when a test has unloaded the library itself.
    if (lib_) dlclose(lib_);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  NetnsFixture client_, server_;
  std::filesystem::path dir_;
  void* lib_ = nullptr;
  Api api_{};
};

// Follows one program through the three outcomes: proxied over TCP and UDP, left direct because
// its name matches no rule, and blocked. Afterwards it checks that the steering is gone and that
// the reports and log agree with what the sockets saw.
TEST_F(VantrellCapture, SelectedProgramReachesTheRelaysOthersTheirServer) {
  int server_tcp = -1, server_block = -1;
  ASSERT_TRUE(server_.Run([&] {
    server_tcp = Listen("10.77.0.2", 8080);
    server_block = Listen("10.77.0.2", 8081);
  }));
  ASSERT_GE(server_tcp, 0);
  // Taken before the start, for the comparison after the stop.
  const std::string before = SteeringState(client_);

  api_.set_log(OnLog);
  api_.set_conn(OnReport);
  // No server listens on port 1080 here. The test's own sockets take the relay ports, so captured
  // traffic ends at them and the proxy shows up only in the report and log texts.
  uint32_t proxy = api_.add_proxy(1, "127.0.0.1", 1080, nullptr, nullptr, 1);
  ASSERT_NE(proxy, 0u);
  // Both rules fit the program's connections to port 8081, so the blocking one has to come first
  // to win. In the sixth argument 2 blocks and 0 proxies, as the expected log lines show.
  ASSERT_NE(api_.add_rule("game.exe", nullptr, "8081", nullptr, 2, 2, proxy, 0), 0u);
  ASSERT_NE(api_.add_rule("game.exe", nullptr, nullptr, nullptr, 2, 0, proxy, 0), 0u);

  const std::string game = (dir_ / "game.exe").string(), other = (dir_ / "other.exe").string();
  const std::string ping = (dir_ / "ping.txt").string();
  // The relay sockets, the library and the programs all have to live in the client namespace, so
  // everything up to the stop runs inside this call.
  ASSERT_TRUE(client_.Run([&] {
    int relay_tcp = TransparentSocket(SOCK_STREAM, 34010);
    int relay_udp = TransparentSocket(SOCK_DGRAM, 34011);
    ASSERT_GE(relay_tcp, 0);
    ASSERT_GE(relay_udp, 0);
    ASSERT_EQ(api_.start(), 1);
    // A second start while running is refused with 0 and leaves the run going, as the captures
    // below show.
    EXPECT_EQ(api_.start(), 0);
    // Covers an ASSERT that leaves the lambda early. After the explicit stop further down, another
    // call merely returns 0.
    StopAtEnd stop_at_end{api_.stop};

    // TCP of the selected program: accepted by the relay listener, with the
    // captured destination as the local address.
    EXPECT_EQ(RunAs(game, {"-u", "OPEN:/dev/null", "TCP4:10.77.0.2:8080,connect-timeout=3"}), 0);
    ASSERT_TRUE(Readable(relay_tcp, 3000));
    sockaddr_in local{}, peer{};
    socklen_t len = sizeof(local);
    int conn = accept(relay_tcp, reinterpret_cast<sockaddr*>(&peer), &len);
    ASSERT_GE(conn, 0);
    // accept has overwritten len with the peer's length, so it is set again.
    len = sizeof(local);
    getsockname(conn, reinterpret_cast<sockaddr*>(&local), &len);
    EXPECT_EQ(Text(local), "10.77.0.2:8080");
    // The first ten characters are the address and its colon; the port after them is chosen by the
    // kernel. The program's own source address must survive the steering.
    EXPECT_EQ(Text(peer).substr(0, 10), "10.77.0.1:");
    close(conn);
    // A connection that had reached the real server would already be waiting here, since the relay
    // has accepted the program's only one.
    EXPECT_FALSE(Readable(server_tcp, 0)) << "the selected program went around the relay";

    // UDP of the selected program: the relay socket sees the destination. The
    // sender keeps its socket a while after sending, as a game does, so that
    // the owner is found.
    auto udp_game = StartAs(game, {"-t", "2", "OPEN:" + ping, "UDP4-SENDTO:10.77.0.2:9000"});
    ASSERT_TRUE(udp_game);
    ASSERT_TRUE(Readable(relay_udp, 3000));
    char data[64], control[256];
    sockaddr_in from{};
    iovec iov{data, sizeof(data)};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof(from);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    ssize_t got = recvmsg(relay_udp, &msg, 0);
    // A failed recvmsg returns -1, which must not be converted to a huge length.
    EXPECT_EQ(std::string(data, got > 0 ? static_cast<size_t>(got) : 0), "ping");
    sockaddr_in orig{};
    // The destination comes as a control message. If none is found, orig stays zero and the
    // comparison below fails.
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_IP && c->cmsg_type == IP_ORIGDSTADDR)
        std::memcpy(&orig, CMSG_DATA(c), sizeof(orig));
    }
    EXPECT_EQ(Text(orig), "10.77.0.2:9000");
    EXPECT_EQ(Text(from).substr(0, 10), "10.77.0.1:");

    flow_info flows[8];
    uint32_t n = api_.get_flows(flows, 8);
    // Just the UDP flow is listed, although the program's TCP connection was captured before it.
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(flows[0].is_udp, 1);
    EXPECT_EQ(flows[0].dest_port, 9000);
    EXPECT_STREQ(flows[0].process_name, "game.exe");
    EXPECT_STREQ(flows[0].dest_host, "10.77.0.2");
    // Ends the sender now instead of waiting out the two seconds it would hold its socket.
    udp_game->Kill();
    udp_game->Wait();

    // Another program reaches the server itself.
    EXPECT_EQ(RunAs(other, {"-u", "OPEN:/dev/null", "TCP4:10.77.0.2:8080,connect-timeout=3"}), 0);
    EXPECT_TRUE(Readable(server_tcp, 3000));
    // The server has the connection, and the relay must not have seen it as well.
    EXPECT_FALSE(Readable(relay_tcp, 0));

    // BLOCK drops every SYN of the connection; it is reported once.
    EXPECT_NE(RunAs(game, {"-u", "OPEN:/dev/null", "TCP4:10.77.0.2:8081,connect-timeout=2"}), 0);
    EXPECT_FALSE(Readable(server_block, 0));

    EXPECT_EQ(api_.stop(), 1);
    EXPECT_EQ(api_.stop(), 0);
    close(relay_tcp);
    close(relay_udp);
  }));
  close(server_tcp);
  close(server_block);
  // Compared as a whole: stopping must take away what starting added and nothing else.
  EXPECT_EQ(SteeringState(client_), before);

  std::lock_guard lock(g_mu);
  std::string seen;
  for (const auto& r : g_reports)
    seen += r.process + " " + r.dest + ":" + std::to_string(r.port) + " " + r.route + "\n";
  for (const auto& l : g_log) seen += l + "\n";
  // Attaches all reports and log lines to any failure below.
  SCOPED_TRACE(seen);
  int blocked = 0, proxied = 0, direct_other = 0;
  for (const auto& r : g_reports) {
    if (r.process == "game.exe" && r.port == 8081 && r.route == "Blocked") ++blocked;
    if (r.process == "game.exe" && r.port == 8080 && r.dest == "10.77.0.2" &&
        r.route == "Proxy SOCKS5://127.0.0.1:1080") {
      ++proxied;
    }
    if (r.process == "game.exe" && r.port == 9000 && r.route == "Proxy SOCKS5://127.0.0.1:1080 (UDP)")
      ++proxied;
    if (r.process == "other.exe" && r.port == 8080 && r.route == "Direct") ++direct_other;
    EXPECT_NE(r.pid, 0u);
  }
  // The program repeats its unanswered SYN while it waits, yet the connection may be reported only
  // once.
  EXPECT_EQ(blocked, 1);
  // One is TCP to 8080; the other is UDP to 9000, whose route ends in "(UDP)".
  EXPECT_EQ(proxied, 2);
  EXPECT_EQ(direct_other, 1);
  std::string log;
  for (const auto& l : g_log) log += l + "\n";
  // Searched as one string, so the lines must follow each other directly and the rules must appear
  // in the order they were added.
  EXPECT_NE(
      log.find("Vantrell started\nLocal relay: localhost:34010\nProxy config ID 1: SOCKS5 127.0.0.1:1080\n"
               "Rule: game.exe -> BLOCK\nRule: game.exe -> PROXY\n"),
      std::string::npos)
      << log;
  EXPECT_NE(log.find("Vantrell stopped"), std::string::npos);
}

// Having nothing configured is no error: the start succeeds, and the log says that traffic goes
// direct.
TEST_F(VantrellCapture, StartsWithoutConfigurationsOrRules) {
  api_.set_log(OnLog);
  ASSERT_TRUE(client_.Run([&] {
    ASSERT_EQ(api_.start(), 1);
    EXPECT_EQ(api_.stop(), 1);
  }));
  std::lock_guard lock(g_mu);
  std::string log;
  for (const auto& l : g_log) log += l + "\n";
  EXPECT_NE(log.find("Vantrell started\nLocal relay: localhost:34010\nWarning: No proxy configs configured\n"
                     "No rules configured - all traffic will be direct\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Vantrell stopped\n"), std::string::npos) << log;
  // Only a run with socket events has counters of them to tell.
  EXPECT_EQ(log.find("connections resolved via socket events"), std::string::npos) << log;
}

TEST_F(VantrellCapture, Ipv6AndLoopbackConnections) {
  // nodad skips duplicate address detection; otherwise the address would be tentative for a while
  // and the first connection could fail.
  ASSERT_TRUE(client_.In("ip addr add fd77::1/64 dev vc0 nodad"));
  ASSERT_TRUE(server_.In("ip addr add fd77::2/64 dev vc0p nodad"));
  api_.set_log(OnLog);
  uint32_t proxy = api_.add_proxy(1, "127.0.0.1", 1080, nullptr, nullptr, 1);
  // Loopback destinations only with the rule's flag.
  ASSERT_NE(api_.add_rule("game.exe", nullptr, nullptr, nullptr, 0, 0, proxy, 1), 0u);
  const std::string game = (dir_ / "game.exe").string();
  ASSERT_TRUE(client_.Run([&] {
    // Both listeners use port 34010, one for each family, and every case names the one that must
    // receive it.
    int relay4 = TransparentSocket(SOCK_STREAM, 34010);
    int relay6 = TransparentListener6(34010);
    ASSERT_GE(relay4, 0);
    ASSERT_GE(relay6, 0);
    ASSERT_EQ(api_.start(), 1);
    StopAtEnd stop_at_end{api_.stop};
    struct Case {
      const char* target;
      int listener;
      const char* local;
    } cases[] = {
        {"TCP6:[fd77::2]:8080,connect-timeout=3", relay6, "fd77::2 8080"},
        {"TCP4:127.0.0.1:8080,connect-timeout=3", relay4, "127.0.0.1 8080"},
        {"TCP6:[::1]:8080,connect-timeout=3", relay6, "::1 8080"},
    };
    for (const auto& c : cases) {
      // Nothing else listens on port 8080 in this test, so a successful connect already means that
      // a relay took it.
      EXPECT_EQ(RunAs(game, {"-u", "OPEN:/dev/null", c.target}), 0) << c.target;
      ASSERT_TRUE(Readable(c.listener, 3000)) << c.target;
      int conn = accept(c.listener, nullptr, nullptr);
      ASSERT_GE(conn, 0);
      EXPECT_EQ(LocalEnd(conn), c.local);
      close(conn);
    }
    close(relay4);
    close(relay6);
  }));
  std::lock_guard lock(g_mu);
  int loopback_lines = 0;
  for (const auto& l : g_log) {
    if (l.rfind("[PACKET] Loopback redirect: 127.x.x.x:", 0) == 0 &&
        l.find(" -> 127.x.x.x:8080 (relay port 34010)") != std::string::npos) {
      ++loopback_lines;
    }
  }
  EXPECT_EQ(loopback_lines, 1);
}

// A DNS message for one name: a query, or an answer with one A record.
std::vector<uint8_t> DnsMessage(const std::string& name, bool answer, const uint8_t addr[4] = nullptr) {
  std::vector<uint8_t> m = {0x42,
                            0x42,
                            static_cast<uint8_t>(answer ? 0x81 : 0x01),
                            static_cast<uint8_t>(answer ? 0x80 : 0),
                            0,
                            1,
                            0,
                            static_cast<uint8_t>(answer ? 1 : 0),
                            0,
                            0,
                            0,
                            0};
  vantrell::testing::AppendDnsName(m, name);
  m.insert(m.end(), {0, 1, 0, 1});
  if (answer) {
    // The answer's name is a pointer to offset 12, where the question's name begins right after
    // the twelve header bytes above. Adding bytes in front of the name would break it.
    m.insert(m.end(), {0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4});
    // addr defaults to null and is read only for an answer, so an answer must be given four bytes.
    m.insert(m.end(), addr, addr + 4);
  }
  return m;
}

// Port 0 lets the kernel choose one. The address must exist in the current namespace, or the bind
// fails and -1 is returned.
int UdpSocket(const char* ip, uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool SendTo(int fd, const std::vector<uint8_t>& data, const char* ip, uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, ip, &to.sin_addr);
  // True only when the datagram was taken whole.
  return sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) ==
         static_cast<ssize_t>(data.size());
}

TEST_F(VantrellCapture, DomainRulesCatchFlowsOnceTheNameWasAnswered) {
  if (access("/usr/sbin/dnsmasq", X_OK) != 0) GTEST_SKIP() << "needs dnsmasq";
  const std::string pid_file = (dir_ / "dnsmasq.pid").string();
  // Answers any name under game.test with 10.77.0.2. dnsmasq moves to the background by itself, so
  // the pid file is the way to find it again.
  ASSERT_TRUE(
      server_.In("dnsmasq --no-resolv --no-hosts --bind-interfaces --listen-address=10.77.0.2 --user=root "
                 "--address=/game.test/10.77.0.2 --pid-file=" +
                 pid_file));
  struct KillDnsmasq {
    std::string pid_file;
    // Runs on every way out of the test, a failed ASSERT included, so that the server does not
    // outlive its namespace.
    ~KillDnsmasq() { NetnsFixture::Sh("kill $(cat " + pid_file + ") 2>/dev/null"); }
  } kill_dnsmasq{pid_file};
  api_.set_log(OnLog);
  api_.set_conn(OnReport);
  uint32_t proxy = api_.add_proxy(1, "127.0.0.1", 1080, nullptr, nullptr, 1);
  ASSERT_NE(api_.add_rule("game.exe", "203.0.113.1", nullptr, "*.game.test", 2, 0, proxy, 0), 0u);
  const std::string game = (dir_ / "game.exe").string(), ping = (dir_ / "ping.txt").string();

  ASSERT_TRUE(client_.Run([&] {
    int relay_udp = TransparentSocket(SOCK_DGRAM, 34011);
    ASSERT_GE(relay_udp, 0);
    ASSERT_EQ(api_.start(), 1);
    StopAtEnd stop_at_end{api_.stop};

    // An answer nobody asked for teaches nothing.
    int unsolicited = -1;
    // A second server address, which the victim never sent a query to.
    ASSERT_TRUE(server_.In("ip addr add 10.77.0.4/24 dev vc0p"));
    ASSERT_TRUE(server_.Run([&] { unsolicited = UdpSocket("10.77.0.4", 53); }));
    int victim = UdpSocket("10.77.0.1", 0);
    sockaddr_in local{};
    socklen_t len = sizeof(local);
    getsockname(victim, reinterpret_cast<sockaddr*>(&local), &len);
    const uint8_t stray[4] = {10, 77, 0, 3};
    ASSERT_TRUE(
        SendTo(unsolicited, DnsMessage("stray.game.test", true, stray), "10.77.0.1", ntohs(local.sin_port)));
    close(unsolicited);
    ASSERT_TRUE(Readable(victim, 3000));  // delivered, and passed by the snoop
    close(victim);
    EXPECT_EQ(RunAs(game, {"-t", "0.5", "OPEN:" + ping, "UDP4-SENDTO:10.77.0.3:9001"}), 0);
    // Waits half a second, since nothing signals that a datagram was not steered.
    EXPECT_FALSE(Readable(relay_udp, 500));

    // The answer to a query this machine sent is learned (by the time the
    // asker reads it: the answer waits in the queue for the snoop).
    int client = UdpSocket("10.77.0.1", 0);
    ASSERT_TRUE(SendTo(client, DnsMessage("play.game.test", false), "10.77.0.2", 53));
    ASSERT_TRUE(Readable(client, 3000));
    char answer[512];
    // More than twelve bytes, so longer than a bare DNS header.
    ASSERT_GT(recv(client, answer, sizeof(answer), 0), 12);
    close(client);

    auto udp_game = StartAs(game, {"-t", "2", "OPEN:" + ping, "UDP4-SENDTO:10.77.0.2:9001"});
    ASSERT_TRUE(udp_game);
    // The function after << runs only on failure. It takes the lock itself, because the library is
    // still running and may be reporting.
    ASSERT_TRUE(Readable(relay_udp, 3000)) << [] {
      std::lock_guard lock(g_mu);
      std::string seen;
      for (const auto& r : g_reports)
        seen += r.process + " " + r.dest + ":" + std::to_string(r.port) + " " + r.route + "\n";
      for (const auto& l : g_log) seen += l + "\n";
      return seen;
    }();
    flow_info flows[4];
    ASSERT_EQ(api_.get_flows(flows, 4), 1u);
    // The flow shows the learned name; without one it would show the address, as in the first
    // test.
    EXPECT_STREQ(flows[0].dest_host, "play.game.test");
    EXPECT_STREQ(flows[0].process_name, "game.exe");
    udp_game->Kill();
    udp_game->Wait();
    close(relay_udp);
  }));
}

// Threads that can still run code of their own. A joined thread stays listed
// for a moment after the join returns: the kernel wakes the joiner on its way
// out, before the thread leaves the list, and on a loaded machine the count
// can land in between. Such a thread is already exiting and is not counted; a
// thread that was left running (detached, or started after Stop) still is.
int ThreadCount() {
  constexpr unsigned long kExiting = 0x4;  // the kernel's PF_EXITING
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream stat(e.path() / "stat");
    std::string line;
    // A thread can end between the listing and the opening of its file; then there is no line to
    // read.
    if (!std::getline(stat, line)) continue;  // gone since the listing
    // The name in parentheses may hold spaces: the fields follow its end.
    auto end = line.rfind(')');
    unsigned long flags = 0;
    char state = 0;
    int ppid = 0, pgrp = 0, session = 0, tty = 0, tpgid = 0;
    // The six fields before the flags are read only to get to them. A line that does not yield all
    // seven values counts as a running thread, so a parsing problem shows up as a surplus and does
    // not hide one.
    if (end == std::string::npos ||
        std::sscanf(line.c_str() + end + 1, " %c %d %d %d %d %d %lu", &state, &ppid, &pgrp, &session, &tty,
                    &tpgid, &flags) != 7) {
      ++n;
      continue;
    }
    if ((flags & kExiting) == 0) ++n;
  }
  return n;
}

TEST_F(VantrellCapture, RepeatedRunsWithLiveFlowsLeaveNothingBehind) {
  // Rules of others in the same table stay.
  ASSERT_TRUE(client_.In("iptables-nft -t mangle -A OUTPUT -p icmp -j ACCEPT"));
  const std::string before = SteeringState(client_);
  // Makes sure that the snapshot contains the foreign rule; otherwise the comparison at the end
  // could not show that it stayed.
  ASSERT_NE(before.find("-A OUTPUT -p icmp -j ACCEPT"), std::string::npos);
  ASSERT_NE(api_.add_rule("game.exe", nullptr, nullptr, nullptr, 2, 0,
                          api_.add_proxy(1, "127.0.0.1", 1080, nullptr, nullptr, 1), 0),
            0u);
  api_.set_log(OnLog);
  api_.set_conn(OnReport);
  const std::string game = (dir_ / "game.exe").string();
  ASSERT_TRUE(client_.Run([&] {
    int relay_tcp = TransparentSocket(SOCK_STREAM, 34010);
    ASSERT_GE(relay_tcp, 0);
    // Counted before the first start, so any thread a run leaves behind raises the later counts.
    const int threads = ThreadCount();
    // Repeating shows that nothing builds up and that a start works directly after a stop.
    for (int i = 0; i < 10; ++i) {
      ASSERT_EQ(api_.start(), 1) << i;
      EXPECT_EQ(RunAs(game, {"-u", "OPEN:/dev/null", "TCP4:10.77.0.2:8080,connect-timeout=3"}), 0) << i;
      ASSERT_TRUE(Readable(relay_tcp, 3000)) << i << "\n" << [] {
        std::lock_guard lock(g_mu);
        std::string seen;
        for (const auto& r : g_reports)
          seen += r.process + " " + std::to_string(r.pid) + " " + r.dest + ":" + std::to_string(r.port) + " " +
                  r.route + "\n";
        for (const auto& l : g_log) seen += l + "\n";
        return seen;
      }();
      int conn = accept(relay_tcp, nullptr, nullptr);
      EXPECT_GE(conn, 0);
      // conn is still open here on purpose: the stop has to cope with a live connection.
      ASSERT_EQ(api_.stop(), 1);
      close(conn);
      EXPECT_EQ(ThreadCount(), threads) << i;
    }
    // Unloading a running library stops it first.
    ASSERT_EQ(api_.start(), 1);
    dlclose(lib_);
    // Keeps TearDown from closing the handle twice. The pointers in api_ lead nowhere from here on
    // and must not be called.
    lib_ = nullptr;
    EXPECT_EQ(ThreadCount(), threads);
    close(relay_tcp);
  }));
  // Also covers the last run, which was ended by unloading and not by a call to stop.
  EXPECT_EQ(SteeringState(client_), before);
}

// The library runs in a separate process that is killed while steering. Its rules stay behind, but
// they must not cut the machine off from the network, and the next run has to remove them.
TEST_F(VantrellCapture, TrafficFlowsAfterTheHostWasKilled) {
  int server_tcp = -1;
  ASSERT_TRUE(server_.Run([&] { server_tcp = Listen("10.77.0.2", 8080); }));
  ASSERT_GE(server_tcp, 0);
  const std::string before = SteeringState(client_);
  const std::string other = (dir_ / "other.exe").string(), game = (dir_ / "game.exe").string();
  ASSERT_TRUE(client_.Run([&] {
    tarvo::platform::ChildOptions opts;
    opts.path = VANTRELL_STEERING_HOST;
    opts.args = {VANTRELL_CORE_PATH, "game.exe"};
    auto host = tarvo::platform::ChildProcess::Start(opts);
    ASSERT_TRUE(host.ok());
    std::string out;
    char buf[256];
    // The output may come in pieces, so it is collected until the whole line is there. An end of
    // output or a read error fails the test instead of looping forever.
    while (out.find("started\n") == std::string::npos) {
      auto n = (*host)->ReadOutput(buf, sizeof(buf));
      ASSERT_TRUE(n.ok() && *n > 0) << out;
      out.append(buf, *n);
    }
    // The result is an error value, so false means the kill succeeded.
    ASSERT_FALSE((*host)->Kill());
    (*host)->Wait();
    // Nobody reads the queue any more: new connections pass untouched.
    for (const auto& exe : {other, game}) {
      EXPECT_EQ(RunAs(exe, {"-u", "OPEN:/dev/null", "TCP4:10.77.0.2:8080,connect-timeout=3"}), 0) << exe;
      ASSERT_TRUE(Readable(server_tcp, 3000)) << exe;
      int conn = accept(server_tcp, nullptr, nullptr);
      EXPECT_GE(conn, 0);
      close(conn);
    }
    // The next run sweeps what the dead one left.
    ASSERT_EQ(api_.start(), 1);
    ASSERT_EQ(api_.stop(), 1);
  }));
  close(server_tcp);
  // before was taken ahead of the killed host, so equality means that the run above removed the
  // dead one's rules along with its own.
  EXPECT_EQ(SteeringState(client_), before);
}

}  // namespace
