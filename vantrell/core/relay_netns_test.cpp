// The relays in a namespace of their own, driven through the exports: a
// selected program's TCP and UDP reach a server in a second namespace through
// real proxies (danted, microsocks, tinyproxy) and a scripted one, while other
// programs reach it from their own address.

#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/testing/process.h"
#include "base/testing/sockets.h"
#include "base/testing/temp_dir.h"
#include "platform/process.h"
#include "platform/testing/netns_fixture.h"
#include "vantrell/core/testing/exports_api.h"
#include "vantrell/core/vantrell_core.h"

namespace {

using tarvo::platform::testing::NetnsFixture;
using Clock = std::chrono::steady_clock;

// Guards g_lines, which the library's log callback fills while the test thread reads it.
std::mutex g_log_mu;
std::vector<std::string> g_lines;

void OnLine(const char* line) {
  std::lock_guard lock(g_log_mu);
  g_lines.emplace_back(line);
}

// Ends each line with a newline, so a test can search for a line's exact end, as with "port
// 34010\n".
std::string LogText() {
  std::lock_guard lock(g_log_mu);
  std::string all;
  for (const auto& l : g_lines) all += l + "\n";
  return all;
}

int CountLines(const std::string& line) {
  std::lock_guard lock(g_log_mu);
  int n = 0;
  for (const auto& l : g_lines) n += l == line ? 1 : 0;
  return n;
}

// For lines whose end varies from run to run, such as the relay port after an established
// association. Searching from position 0 backwards compares only the start of the line.
int CountPrefix(const std::string& prefix) {
  std::lock_guard lock(g_log_mu);
  int n = 0;
  for (const auto& l : g_lines) n += l.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

// Polls every 20 ms and tests the condition at least once, even with no time left. The limit is
// looked at only after a failed test, so the wait can run over by one sleep and one call of done.
template <typename Fn>
bool WaitFor(Fn done, int ms) {
  auto until = Clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The server side: HTTP answers on some ports, a sink on 8082 and a UDP echo
// on 9339, each remembering the address its clients came from.
class Servers {
 public:
  // A socket stays in the namespace it was created in. Only the creation has to happen inside Run;
  // the thread can then poll and accept from wherever it was started.
  explicit Servers(const NetnsFixture& ns) {
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ns.Run([&] {
      for (uint16_t port : {8080, 8081, 8083, 8084, 8085}) Listen(port, kHttp);
      Listen(8082, kSink);
      udp_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in a = Addr(9339);
      bind(udp_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    });
    thread_ = std::thread([this] { Loop(); });
  }
  // The thread uses the connection and listener maps without a lock, so it is woken and joined
  // before they are walked and their descriptors closed.
  ~Servers() {
    uint64_t one = 1;
    (void)!write(wake_, &one, sizeof(one));
    thread_.join();
    for (auto& [fd, c] : conns_) close(fd);
    for (auto& [fd, kind] : listeners_) close(fd);
    close(udp_);
    close(wake_);
  }
  // A port that no client has reached gives empty text, which matches none of the expected
  // addresses.
  std::string LastPeer(uint16_t port) {
    std::lock_guard lock(mu_);
    return peers_[port];
  }
  int Datagrams() {
    std::lock_guard lock(mu_);
    return datagrams_;
  }
  int DatagramsFrom(const std::string& ip) {
    std::lock_guard lock(mu_);
    return datagrams_from_[ip];
  }

 private:
  // kHttp answers one request and closes; kSink reads and drops data until the client ends the
  // connection.
  enum Kind { kHttp, kSink };
  struct Conn {
    Kind kind;
    std::string head;
  };
  static sockaddr_in Addr(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, "10.77.0.2", &a.sin_addr);
    return a;
  }
  void Listen(uint16_t port, Kind kind) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a = Addr(port);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    // The long backlog leaves room for the 200 connections that one test opens together.
    listen(fd, 512);
    listeners_[fd] = kind;
  }
  void Loop() {
    for (;;) {
      // Built anew on each pass because Accept and Serve change conns_. Listeners come before
      // connections, so new descriptors are accepted before Serve closes any in the same pass, and
      // a reused number cannot be mistaken for an old entry.
      std::vector<pollfd> set = {{wake_, POLLIN, 0}, {udp_, POLLIN, 0}};
      for (auto& [fd, kind] : listeners_) set.push_back({fd, POLLIN, 0});
      for (auto& [fd, c] : conns_) set.push_back({fd, POLLIN, 0});
      if (poll(set.data(), set.size(), 1000) <= 0) continue;
      if (set[0].revents) return;
      for (const auto& p : set) {
        if (p.revents == 0 || p.fd == wake_) continue;
        if (p.fd == udp_) {
          Echo();
        } else if (listeners_.count(p.fd)) {
          Accept(p.fd);
        } else {
          Serve(p.fd);
        }
      }
    }
  }
  void Echo() {
    char buf[2048];
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    ssize_t n = recvfrom(udp_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return;
    // Prefixing the payload shows that the answer came from this server: "ping" comes back as
    // "echo:ping", 4 bytes in and 9 out.
    std::string reply = "echo:" + std::string(buf, static_cast<size_t>(n));
    sendto(udp_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    char ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &from.sin_addr, ip, sizeof(ip));
    std::lock_guard lock(mu_);
    peers_[9339] = ip;
    ++datagrams_;
    ++datagrams_from_[ip];
  }
  void Accept(int listener) {
    sockaddr_in peer{}, local{};
    socklen_t len = sizeof(peer);
    int fd = accept4(listener, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) return;
    len = sizeof(local);
    // The listener map knows only descriptors and kinds, so the accepted socket's own address
    // supplies the port under which the peer is stored.
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
    char ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof(ip));
    {
      std::lock_guard lock(mu_);
      peers_[ntohs(local.sin_port)] = ip;
    }
    conns_[fd] = Conn{listeners_[listener], {}};
  }
  // Called when a connection is readable, so the recv does not wait. A request head may arrive in
  // pieces and is gathered in c.head until its blank line; after the answer, or at end of stream,
  // the connection is closed and forgotten.
  void Serve(int fd) {
    char buf[65536];
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    Conn& c = conns_[fd];
    if (n > 0 && c.kind == kHttp) {
      c.head.append(buf, static_cast<size_t>(n));
      if (c.head.find("\r\n\r\n") == std::string::npos) return;
      // Content-Length counts "hello from server" and its newline: 17 + 1 = 18. Change both
      // together.
      const std::string reply = "HTTP/1.0 200 OK\r\nContent-Length: 18\r\n\r\nhello from server\n";
      (void)!send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    } else if (n > 0) {
      return;
    }
    close(fd);
    conns_.erase(fd);
  }

  int wake_ = -1, udp_ = -1;
  // Once the thread runs, listeners_ and conns_ belong to it until the destructor has joined it.
  std::map<int, Kind> listeners_;
  std::map<int, Conn> conns_;
  std::thread thread_;
  // Guards the peer addresses and the datagram counts, which the tests read while the thread
  // writes them.
  std::mutex mu_;
  std::map<uint16_t, std::string> peers_;
  std::map<std::string, int> datagrams_from_;
  int datagrams_ = 0;
};

using Api = vantrell::testing::Exports;
using vantrell::testing::StopAtEnd;

// Progress callback of the detailed check. The context is the vector to fill, and each line is
// copied because its text lasts only for the call.
void Collect(const char* line, void* context) { static_cast<std::vector<std::string>*>(context)->emplace_back(line); }

// Counts this process's threads by their directories in /proc/self/task; names with a leading dot
// are the directory's own entries.
size_t Threads() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.' ? 1 : 0;
    closedir(d);
  }
  return n;
}

class VantrellRelays : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!client_.ok() || !server_.ok()) GTEST_SKIP() << "needs root and network namespaces";
    ASSERT_TRUE(client_.In("ip link add vr0 type veth peer name vr0p"));
    // The peer end is moved before it is configured, because an interface loses its addresses and
    // goes down when it changes namespace.
    ASSERT_TRUE(client_.In("ip link set vr0p netns " + server_.name()));
    // Keeps the kernel from giving vr0 a link-local IPv6 address of its own.
    ASSERT_TRUE(client_.In("ip link set vr0 addrgenmode none"));
    ASSERT_TRUE(client_.In("ip addr add 10.77.0.1/24 dev vr0"));
    // The proxies leave from an address of their own, so the server tells
    // proxied connections from direct ones.
    ASSERT_TRUE(client_.In("ip addr add 10.77.0.3/24 dev vr0"));
    ASSERT_TRUE(client_.In("ip link set vr0 up"));
    ASSERT_TRUE(server_.In("ip addr add 10.77.0.2/24 dev vr0p"));
    ASSERT_TRUE(server_.In("ip link set vr0p up"));
    dir_ = std::filesystem::temp_directory_path() / ("vrelay" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    // Two copies of the same interpreter run the same script, so the program's file name is all
    // that separates the selected program from the other.
    for (const char* name : {"game.exe", "other.exe"}) {
      std::filesystem::copy_file("/usr/bin/python3", dir_ / name, std::filesystem::copy_options::overwrite_existing);
    }
    lib_ = dlopen(VANTRELL_CORE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib_, nullptr) << dlerror();
    ASSERT_TRUE(api_.Bind(lib_));
    api_.set_log(OnLine);
    std::lock_guard lock(g_log_mu);
    g_lines.clear();
  }
  // Runs after a skipped or failed SetUp too, so the library may not be loaded and the directory
  // may not be set.
  void TearDown() override {
    if (lib_) dlclose(lib_);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Runs the client script as `exe` in the client namespace: exit code and output.
  std::pair<int, std::string> Client(const char* exe, const std::string& args) {
    // Error output is merged into the result, so a test that compares the whole output also fails
    // on a warning or a traceback.
    std::string cmd = "ip netns exec " + client_.name() + " " + (dir_ / exe).string() + " " +
                      VANTRELL_RELAY_CLIENT + " " + args + " 2>&1";
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return {-1, out};
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    int status = pclose(p);
    // A client killed by a signal has no exit code and is reported as -1, like one that could not
    // be started.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
  }
  // Adds no "ip netns exec", unlike Client, so it must be called inside client_.Run for the child
  // to inherit that namespace. Output is discarded; a client that has something to tell writes it
  // to a file. Null means that it did not start.
  std::unique_ptr<tarvo::platform::ChildProcess> StartClient(const std::vector<std::string>& args) {
    tarvo::platform::ChildOptions opts;
    opts.path = (dir_ / "game.exe").string();
    opts.args = {VANTRELL_RELAY_CLIENT};
    opts.args.insert(opts.args.end(), args.begin(), args.end());
    opts.discard_output = true;
    auto child = tarvo::platform::ChildProcess::Start(opts);
    return child.ok() ? std::move(*child) : nullptr;
  }
  std::unique_ptr<tarvo::testing::PeerProcess> Peer(std::vector<std::string> argv, const std::string& log,
                                                    uint16_t port) {
    // Proxies run in the client namespace, where the relay reaches them over loopback. The port is
    // therefore also waited for inside that namespace, and a proxy that does not come up fails the
    // test with its own log.
    argv.insert(argv.begin(), {"ip", "netns", "exec", client_.name()});
    auto p = std::make_unique<tarvo::testing::PeerProcess>(argv, (dir_ / log).string());
    bool up = false;
    client_.Run([&] { up = tarvo::testing::WaitListening(port); });
    EXPECT_TRUE(up) << tarvo::testing::Run("cat " + (dir_ / log).string()).second;
    return p;
  }
  std::unique_ptr<tarvo::testing::PeerProcess> Danted() {
    std::string conf = (dir_ / "danted.conf").string();
    FILE* f = fopen(conf.c_str(), "w");
    fputs(
        "logoutput: stderr\n"
        "internal: 127.0.0.1 port = 1080\n"
        "external: 10.77.0.3\n"
        "clientmethod: none\nsocksmethod: none\n"
        "user.privileged: root\nuser.unprivileged: nobody\n"
        "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
        "socks block { from: 0.0.0.0/0 to: 10.77.0.2/32 port = 8081 }\n"
        "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect udpassociate }\n"
        "socks pass { from: 0.0.0.0/0 to: 0.0.0.0/0 command: udpreply }\n",
        f);
    fclose(f);
    return Peer({"danted", "-f", conf, "-p", (dir_ / "danted.pid").string()}, "danted.log", 1080);
  }
  // Every flow of game.exe through danted; the configuration's id (0: none).
  uint32_t GameThroughDanted() {
    uint32_t proxy = api_.add_proxy(1, "127.0.0.1", 1080, nullptr, nullptr, 1);
    // Gives the id only when both the proxy and the rule were accepted, so callers have one value
    // to check.
    return proxy != 0 && api_.add_rule("game.exe", nullptr, nullptr, nullptr, 2, 0, proxy, 0) != 0 ? proxy : 0;
  }
  // The relayed TCP connections to a destination port.
  std::vector<flow_info> Relayed(uint16_t port) {
    // Room for 400 flows, twice what the largest test opens, so that its 200 connections fit
    // beside others.
    std::vector<flow_info> all(400), out;
    uint32_t n = api_.get_flows(all.data(), 400);
    for (uint32_t i = 0; i < n; ++i) {
      if (!all[i].is_udp && all[i].dest_port == port) out.push_back(all[i]);
    }
    return out;
  }

  // dnsmasq on the far side answering "play.game.test" with the server's
  // address; it ends with the returned guard (null when it did not start).
  struct DnsmasqGuard {
    std::string pid_file;
    // dnsmasq puts itself in the background, so it can be ended only through its pid file. Errors
    // are silenced for the case where it never wrote one.
    ~DnsmasqGuard() { NetnsFixture::Sh("kill $(cat " + pid_file + ") 2>/dev/null"); }
  };
  std::unique_ptr<DnsmasqGuard> FarDnsmasq() {
    // The temporary given to make_unique runs the kill as well when it is destroyed. It does so
    // before dnsmasq starts, while there is no pid file yet, so the guard has to be made first.
    auto guard = std::make_unique<DnsmasqGuard>(DnsmasqGuard{(dir_ / "dnsmasq.pid").string()});
    if (!server_.In("dnsmasq --no-resolv --no-hosts --bind-interfaces --listen-address=10.77.0.2 --user=root "
                    "--address=/play.game.test/10.77.0.2 --pid-file=" +
                    guard->pid_file))
      return nullptr;
    return guard;
  }

  NetnsFixture client_, server_;
  std::filesystem::path dir_;
  void* lib_ = nullptr;
  Api api_{};
};

TEST_F(VantrellRelays, DantedCarriesTcpAndUdpOthersGoDirect) {
  if (access("/usr/sbin/danted", X_OK) != 0) GTEST_SKIP() << "needs danted";
  Servers servers(server_);
  auto danted = Danted();
  const uint32_t proxy = GameThroughDanted();
  ASSERT_NE(proxy, 0u);

  client_.Run([&] {
    ASSERT_EQ(api_.start(), 1);
    StopAtEnd stop_at_end{api_.stop};
    // Waits for the UDP relay's line before any traffic, so that the datagrams below do not depend
    // on how fast the relay comes up.
    ASSERT_TRUE(WaitFor([] { return CountLines("UDP relay listening on port 34011") == 1; }, 5000)) << LogText();

    auto fetched = Client("game.exe", "fetch 10.77.0.2 8080");
    EXPECT_EQ(fetched.first, 0) << fetched.second;
    EXPECT_NE(fetched.second.find("hello from server"), std::string::npos);
    EXPECT_EQ(servers.LastPeer(8080), "10.77.0.3") << "the game's connection went around the proxy";
    // The same fetch under the other name is the control: it must succeed too, but arrive from the
    // client's own address.
    fetched = Client("other.exe", "fetch 10.77.0.2 8080");
    EXPECT_EQ(fetched.first, 0) << fetched.second;
    EXPECT_EQ(servers.LastPeer(8080), "10.77.0.1");

    // Datagrams: through the association, answered from the address the game addressed.
    auto echoed = Client("game.exe", "udp 10.77.0.2 9339");
    EXPECT_EQ(echoed.first, 0) << echoed.second << LogText();
    EXPECT_EQ(echoed.second, "echo:ping");
    EXPECT_EQ(servers.LastPeer(9339), "10.77.0.3");
    flow_info flows[400];
    uint32_t n = api_.get_flows(flows, 400);
    bool udp_listed = false;
    for (uint32_t i = 0; i < n; ++i) {
      if (flows[i].is_udp && flows[i].dest_port == 9339) {
        udp_listed = true;
        // "ping" is 4 bytes up and "echo:ping" 9 bytes down. The bounds are minimums, so further
        // traffic on the flow does not fail the test.
        EXPECT_GE(flows[i].bytes_up, 4u);
        EXPECT_GE(flows[i].bytes_down, 9u);
      }
    }
    EXPECT_TRUE(udp_listed);

    // A datagram sent to the relay itself is nobody's flow.
    const int before = servers.Datagrams();
    int stray = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in relay{};
    relay.sin_family = AF_INET;
    relay.sin_port = htons(34011);
    relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(stray, "ping", 4, 0, reinterpret_cast<sockaddr*>(&relay), sizeof(relay));
    close(stray);
    // Gives a datagram forwarded by mistake time to reach the server before the count is compared.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(servers.Datagrams(), before);

    // No relay socket listens beyond loopback.
    auto sockets = tarvo::testing::Run("ss -lntuH '( sport = :34010 or sport = :34011 )'").second;
    EXPECT_NE(sockets.find("127.0.0.1:34010"), std::string::npos) << sockets;
    EXPECT_NE(sockets.find("127.0.0.1:34011"), std::string::npos) << sockets;
    for (size_t pos = 0; (pos = sockets.find(":3401", pos)) != std::string::npos; ++pos) {
      size_t start = sockets.rfind(' ', pos);
      std::string addr = sockets.substr(start + 1, pos - start - 1);
      EXPECT_TRUE(addr == "127.0.0.1" || addr == "[::1]") << sockets;
    }

    // A connection's byte counts grow while it sends.
    auto steps = StartClient({"steps", "10.77.0.2", "8082", "4"});
    ASSERT_TRUE(steps);
    uint64_t id = 0;
    ASSERT_TRUE(WaitFor([&] {
      auto r = Relayed(8082);
      if (r.empty() || r[0].bytes_up < 65536) return false;
      // Remembering the id ties the second wait to this same flow: it has to reach 3 * 65536 =
      // 196608 bytes itself, and a new connection to the port would not count.
      id = r[0].id;
      return true;
    }, 5000));
    ASSERT_TRUE(WaitFor([&] {
      auto r = Relayed(8082);
      return !r.empty() && r[0].id == id && r[0].bytes_up >= 3 * 65536;
    }, 5000));
    steps->Wait();
    EXPECT_TRUE(WaitFor([&] { return Relayed(8082).empty(); }, 3000)) << "the connection outlived both ends";

    // A CONNECT danted refuses by rule resets the game's connection; the
    // failure line is logged once in 5 s.
    for (int i = 0; i < 2; ++i) {
      auto refused = Client("game.exe", "fetch 10.77.0.2 8081");
      EXPECT_EQ(refused.first, 3) << refused.second;
    }
    EXPECT_EQ(CountLines("SOCKS5 IPv4: CONNECT to 10.77.0.2:8081 failed - proxy replied 0x02 (not allowed by "
                         "ruleset)"),
              1)
        << LogText();

    std::vector<std::string> report;
    EXPECT_EQ(api_.test_ex(proxy, "10.77.0.2", 8080, Collect, &report), 0);
    std::string text;
    for (const auto& l : report) text += l + "\n";
    EXPECT_NE(text.find("Proxy:    127.0.0.1:1080\nProtocol: SOCKS5\nAuth:     no\nTarget:   10.77.0.2:8080\n"
                        "Proxy IP: 127.0.0.1\n\nTest 1: Connection to the proxy server\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("  Default web page loaded: HTTP/1.0 200 OK\n  Test 2 passed\n"), std::string::npos) << text;
    // Matched only up to the colon, because the proxy picks the relay port.
    EXPECT_NE(text.find("  UDP ASSOCIATE granted; relay = 127.0.0.1:"), std::string::npos) << text;
    EXPECT_NE(text.find("  UDP is supported by this proxy\n\nTesting finished: proxy is ready to work.\n"),
              std::string::npos)
        << text;
    char message[64];
    EXPECT_EQ(api_.test(proxy, "10.77.0.2", 8080, message, sizeof(message)), 0);
    EXPECT_STREQ(message, "Connection successful");
    // Port 8081 is the one danted's rules block. The handshake's code comes back as the result,
    // and the message carries the same number.
    EXPECT_EQ(api_.test(proxy, "10.77.0.2", 8081, message, sizeof(message)), -1);
    EXPECT_STREQ(message, "Connection failed (code -1)");
  });
  const std::string log = LogText();
  EXPECT_NE(log.find("Local proxy listening on port 34010\n"), std::string::npos) << log;
  EXPECT_NE(log.find("UDP ASSOCIATE established with SOCKS5 proxy 127.0.0.1:1080 (UDP relay at 127.0.0.1:"),
            std::string::npos)
      << log;
  // The association has to stand before the relay announces itself, so that the first datagram
  // already finds it. The earlier searches make sure that both lines exist.
  EXPECT_LT(log.find("UDP ASSOCIATE established"), log.find("UDP relay listening on port 34011")) << log;
}

TEST_F(VantrellRelays, CredentialsAtMicrosocksAndTinyproxy) {
  if (access("/usr/bin/microsocks", X_OK) != 0 || access("/usr/bin/tinyproxy", X_OK) != 0)
    GTEST_SKIP() << "needs microsocks and tinyproxy";
  Servers servers(server_);
  // The colon in the password is deliberate data: SOCKS5 sends name and password with their
  // lengths, so it must arrive as an ordinary character.
  auto microsocks =
      Peer({"microsocks", "-i", "127.0.0.1", "-p", "1081", "-u", "alice", "-P", "pa:ss", "-b", "10.77.0.3"},
           "microsocks.log", 1081);
  std::string conf = (dir_ / "tinyproxy.conf").string();
  FILE* f = fopen(conf.c_str(), "w");
  fputs("Port 8888\nListen 127.0.0.1\nBind 10.77.0.3\nTimeout 30\nMaxClients 20\nAllow 127.0.0.1\n"
        "BasicAuth alice s3cret\nLogLevel Info\n",
        f);
  fclose(f);
  auto tinyproxy = Peer({"tinyproxy", "-d", "-c", conf}, "tinyproxy.log", 8888);

  // One configuration per destination port, right and wrong credentials each.
  uint32_t socks = api_.add_proxy(1, "127.0.0.1", 1081, "alice", "pa:ss", 1);
  uint32_t socks_bad = api_.add_proxy(1, "127.0.0.1", 1081, "alice", "wrong-pw", 1);
  uint32_t http = api_.add_proxy(0, "127.0.0.1", 8888, "alice", "s3cret", 1);
  uint32_t http_bad = api_.add_proxy(0, "127.0.0.1", 8888, "alice", "bad-secret", 1);
  ASSERT_NE(api_.add_rule("game.exe", nullptr, "8080", nullptr, 2, 0, socks, 0), 0u);
  ASSERT_NE(api_.add_rule("game.exe", nullptr, "8083", nullptr, 2, 0, socks_bad, 0), 0u);
  ASSERT_NE(api_.add_rule("game.exe", nullptr, "8084", nullptr, 2, 0, http, 0), 0u);
  ASSERT_NE(api_.add_rule("game.exe", nullptr, "8085", nullptr, 2, 0, http_bad, 0), 0u);

  std::vector<std::string> socks_report, http_report;
  client_.Run([&] {
    ASSERT_EQ(api_.start(), 1);
    StopAtEnd stop_at_end{api_.stop};
    // Each case fetches from one port and so exercises one configuration. A null line means that
    // no log line is looked for.
    struct Case {
      uint16_t port;
      int exit;
      const char* line;
    } cases[] = {
        {8080, 0, "SOCKS5: Authentication successful"},
        {8083, 3, "SOCKS5: Authentication failed"},
        {8084, 0, nullptr},
        {8085, 3, "HTTP: CONNECT failed with status 401"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.port);
      auto got = Client("game.exe", "fetch 10.77.0.2 " + std::to_string(c.port));
      EXPECT_EQ(got.first, c.exit) << got.second << LogText();
      // Only a successful fetch has reached the server; after refused credentials there is no new
      // peer address to compare.
      if (c.exit == 0) {
        EXPECT_EQ(servers.LastPeer(c.port), "10.77.0.3");
      }
      if (c.line != nullptr) {
        EXPECT_GE(CountLines(c.line), 1) << LogText();
      }
    }
    EXPECT_EQ(api_.test_ex(socks, "10.77.0.2", 8080, Collect, &socks_report), 0);
    EXPECT_EQ(api_.test_ex(http, "10.77.0.2", 8080, Collect, &http_report), 0);
  });
  std::string socks_text, http_text;
  for (const auto& l : socks_report) socks_text += l + "\n";
  for (const auto& l : http_report) http_text += l + "\n";
  EXPECT_NE(socks_text.find("Auth:     yes\n"), std::string::npos) << socks_text;
  EXPECT_NE(socks_text.find("  Authentication was successful\n"), std::string::npos) << socks_text;
  // The missing UDP support is part of the report but not an error: the check above still returned
  // 0.
  EXPECT_NE(socks_text.find("  UDP ASSOCIATE refused - this proxy does not support UDP\n"), std::string::npos)
      << socks_text;
  EXPECT_NE(socks_text.find("Testing finished: proxy is ready to work."), std::string::npos) << socks_text;
  EXPECT_NE(http_text.find("Protocol: HTTP\nAuth:     yes\n"), std::string::npos) << http_text;
  // The UDP test belongs to SOCKS5, so the report for an HTTP proxy must end without it.
  EXPECT_EQ(http_text.find("Test 4"), std::string::npos) << http_text;
  EXPECT_NE(http_text.find("Testing finished: proxy is ready to work."), std::string::npos) << http_text;
  // No line shows a user name or a password.
  const std::string all = LogText() + socks_text + http_text;
  for (const char* secret : {"alice", "pa:ss", "wrong-pw", "s3cret", "bad-secret"})
    EXPECT_EQ(all.find(secret), std::string::npos) << secret;
}

// An HTTP proxy that sends its reply head in two writes, the tunnel's first
// bytes with the second: the game gets those bytes intact.
TEST_F(VantrellRelays, HttpReplyHeadInPiecesKeepsTheFirstTunnelBytes) {
  int listener = -1;
  client_.Run([&] {
    // Created inside the client namespace so that the relay finds it on that loopback; the thread
    // below can accept on it from outside.
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(8889);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    listen(listener, 4);
  });
  ASSERT_GE(listener, 0);
  std::thread proxy([listener] {
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::string head;
    char buf[2048];
    // Reads to the blank line that ends the CONNECT request, however many pieces it comes in,
    // before answering.
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    // This ends the status line but not the head, so the relay has to keep reading after the first
    // write.
    const std::string first = "HTTP/1.1 200 Connection established\r\n";
    // The first two bytes finish the proxy's head and everything after them is tunnel data. The
    // game must receive exactly this text without those two bytes.
    const std::string second = "\r\nHTTP/1.0 200 OK\r\n\r\nbytes that came with the head";
    (void)!send(fd, first.data(), first.size(), MSG_NOSIGNAL);
    // The pause keeps the two writes from reaching the relay as one read.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    (void)!send(fd, second.data(), second.size(), MSG_NOSIGNAL);
    // Closing a socket with unread data resets the connection, which could destroy the bytes just
    // sent, so the request is read first.
    recv(fd, buf, sizeof(buf), 0);  // the game's request
    close(fd);
  });
  uint32_t http = api_.add_proxy(0, "127.0.0.1", 8889, nullptr, nullptr, 1);
  ASSERT_NE(api_.add_rule("game.exe", nullptr, nullptr, nullptr, 2, 0, http, 0), 0u);
  client_.Run([&] {
    ASSERT_EQ(api_.start(), 1);
    StopAtEnd stop_at_end{api_.stop};
    auto got = Client("game.exe", "fetch 10.77.0.2 8080");
    EXPECT_EQ(got.first, 0) << got.second;
    EXPECT_EQ(got.second, "HTTP/1.0 200 OK\r\n\r\nbytes that came with the head");
  });
  // Wakes the thread if no connection ever came; without it the join would wait forever in
  // accept4.
  shutdown(listener, SHUT_RDWR);
  proxy.join();
  close(listener);
}

// A SOCKS5 proxy on 127.0.0.1 of the client namespace that refuses UDP
// ASSOCIATE (the UDP relay asks at Start) and records each CONNECT request,
// answering it in the server's place.
class RecordingSocksProxy {
 public:
  RecordingSocksProxy(const NetnsFixture& ns, uint16_t port) {
    ns.Run([&] {
      listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      // If the port cannot be had, listener_ goes back to -1. Then no thread starts, ok() is false
      // and the destructor has nothing to undo.
      if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(listener_, 16) != 0) {
        close(listener_);
        listener_ = -1;
      }
    });
    if (listener_ >= 0) thread_ = std::thread([this] { Serve(); });
  }
  // The shutdown ends the blocked accept4. The descriptor is closed only after the join, so the
  // thread cannot accept on a number that has been given to something else.
  ~RecordingSocksProxy() {
    if (listener_ < 0) return;
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
  }
  bool ok() const { return listener_ >= 0; }
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  // Handles one connection at a time, start to finish. A client that connects and stays silent
  // would hold up the next one.
  void Serve() {
    for (;;) {
      int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      char buf[512];
      // Two messages in one array: the first 2 bytes choose the method without credentials, and
      // the 10 from offset 2 are a granted reply with address and port zero. In refused, the 7 is
      // SOCKS5's "command not supported".
      const char granted[] = {5, 0, 5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
      const char refused[] = {5, 7, 0, 1, 0, 0, 0, 0, 0, 0};
      // A greeting with a single method is 3 bytes long: version, method count, method.
      // MSG_WAITALL gathers them even when they arrive apart.
      if (recv(fd, buf, 3, MSG_WAITALL) == 3 && send(fd, granted, 2, MSG_NOSIGNAL) == 2) {
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        // Command 1 is CONNECT. Anything else, such as the 3 of UDP ASSOCIATE, is refused and not
        // recorded.
        if (n >= 2 && buf[1] == 1) {
          {
            std::lock_guard lock(mu_);
            // Stored before the grant is sent, so by the time a client has its page, Requests
            // already contains its request.
            requests_.emplace_back(buf, static_cast<size_t>(n));
          }
          const std::string page = "HTTP/1.0 200 OK\r\n\r\nthrough the proxy";
          (void)!send(fd, granted + 2, 10, MSG_NOSIGNAL);
          recv(fd, buf, sizeof(buf), 0);  // the game's request
          (void)!send(fd, page.data(), page.size(), MSG_NOSIGNAL);
        } else {
          (void)!send(fd, refused, sizeof(refused), MSG_NOSIGNAL);
        }
      }
      close(fd);
    }
  }

  int listener_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

// What the relay announces to a SOCKS5 proxy: the name the game asked dnsmasq
// for (the product's path), an IPv6 destination, and the same IPv4 one by
// address where the configuration does not send names.
TEST_F(VantrellRelays, SocksConnectAnnouncesNameOrAddress) {
  if (access("/usr/sbin/dnsmasq", X_OK) != 0) GTEST_SKIP() << "needs dnsmasq";
  // nodad skips duplicate address detection, so the IPv6 addresses can be used at once.
  ASSERT_TRUE(client_.In("ip addr add fd77::1/64 dev vr0 nodad"));
  ASSERT_TRUE(server_.In("ip addr add fd77::2/64 dev vr0p nodad"));
  auto dnsmasq = FarDnsmasq();
  ASSERT_TRUE(dnsmasq);
  RecordingSocksProxy proxy(client_, 1082);
  ASSERT_TRUE(proxy.ok());
  uint32_t socks = api_.add_proxy(1, "127.0.0.1", 1082, nullptr, nullptr, 1);
  ASSERT_NE(api_.add_rule("game.exe", nullptr, "8080", nullptr, 2, 0, socks, 0), 0u);
  // Without "send domain" the same destination goes by address.
  uint32_t by_address = api_.add_proxy(1, "127.0.0.1", 1082, nullptr, nullptr, 0);
  ASSERT_NE(api_.add_rule("game.exe", nullptr, "8081", nullptr, 2, 0, by_address, 0), 0u);
  const uint8_t v6[16] = {0xfd, 0x77, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  // The expected bytes are version 5, command 1, a zero, the address type, the address and the
  // port. The name form has 4 + 1 + 14 + 2 = 21 bytes, 0x0e being the length of "play.game.test";
  // 0x1f90 is port 8080 and 0x1f91 is 8081. The explicit lengths are needed because the text
  // contains zero bytes.
  struct Case {
    const char* args;
    std::string request;
  } cases[] = {
      {"named 10.77.0.2 play.game.test 8080", std::string("\x05\x01\x00\x03\x0eplay.game.test\x1f\x90", 21)},
      {"fetch fd77::2 8080",
       std::string("\x05\x01\x00\x04", 4) + std::string(reinterpret_cast<const char*>(v6), 16) + "\x1f\x90"},
      {"fetch 10.77.0.2 8081", std::string("\x05\x01\x00\x01\x0a\x4d\x00\x02\x1f\x91", 10)},
  };
  client_.Run([&] {
    ASSERT_EQ(api_.start(), 1);
    StopAtEnd stop_at_end{api_.stop};
    for (const auto& c : cases) {
      SCOPED_TRACE(c.args);
      auto got = Client("game.exe", c.args);
      // The page comes from the recording proxy itself, so no server has to listen at the
      // destination.
      EXPECT_EQ(got.second, "HTTP/1.0 200 OK\r\n\r\nthrough the proxy") << LogText();
      auto requests = proxy.Requests();
      ASSERT_FALSE(requests.empty());
      // The cases run one after another, so the last recorded request belongs to the client that
      // has just finished.
      EXPECT_EQ(requests.back(), c.request);
    }
  });
}

// The product's road: the engine's loopback mixed inbound is the proxy. The
// game asks dnsmasq for a name and connects to the answer; the relay hands
// the inbound the name, which the engine resolves and logs.
TEST_F(VantrellRelays, TheEnginesInboundGetsTheNameTheGameResolved) {
  if (access("/usr/sbin/dnsmasq", X_OK) != 0) GTEST_SKIP() << "needs dnsmasq";
  Servers servers(server_);
  auto dnsmasq = FarDnsmasq();
  ASSERT_TRUE(dnsmasq);
  // The engine leaves from the proxies' own address, so the server tells its
  // connections from the game's direct ones.
  const std::string profile = (dir_ / "engine.json").string();
  // The unnamed stream is destroyed at the end of this statement, so the profile is flushed and
  // closed before the engine reads it.
  std::ofstream(profile) << R"({
    "log": {"level": "info"},
    "dns": {"servers": [{"type": "udp", "tag": "far", "server": "10.77.0.2"}]},
    "inbounds": [{"type": "mixed", "tag": "tarvo-game-proxy", "listen": "127.0.0.1", "listen_port": 20808}],
    "outbounds": [{"type": "direct", "tag": "direct", "inet4_bind_address": "10.77.0.3"}],
    "route": {"final": "direct", "default_domain_resolver": "far"}})";
  auto engine = Peer({TARVO_RUN_ENGINE_PATH, "-c", profile}, "engine.log", 20808);
  uint32_t proxy = api_.add_proxy(1, "127.0.0.1", 20808, nullptr, nullptr, 1);
  ASSERT_NE(api_.add_rule("game.exe", nullptr, "8080", nullptr, 2, 0, proxy, 0), 0u);
  client_.Run([&] {
    ASSERT_EQ(api_.start(), 1);
    StopAtEnd stop_at_end{api_.stop};
    auto got = Client("game.exe", "named 10.77.0.2 play.game.test 8080");
    EXPECT_EQ(got.second.rfind("HTTP/1.0 200", 0), 0u) << got.second << LogText();
  });
  EXPECT_EQ(servers.LastPeer(8080), "10.77.0.3");
  const std::string log = tarvo::testing::ReadFile(dir_ / "engine.log");
  EXPECT_NE(log.find("inbound connection to play.game.test:8080"), std::string::npos) << log;
}

// The proxy goes away with the association: the relay notices its control
// connection closing and associates again once the proxy is back.
TEST_F(VantrellRelays, UdpAssociationComesBackAfterTheProxyRestarts) {
  if (access("/usr/sbin/danted", X_OK) != 0) GTEST_SKIP() << "needs danted";
  Servers servers(server_);
  auto danted = Danted();
  const uint32_t proxy = GameThroughDanted();
  ASSERT_NE(proxy, 0u);
  client_.Run([&] {
    ASSERT_EQ(api_.start(), 1);
    StopAtEnd stop_at_end{api_.stop};
    // Shows that the first association works, so the failure that follows can only come from
    // losing the proxy.
    auto echoed = Client("game.exe", "udp 10.77.0.2 9339");
    EXPECT_EQ(echoed.second, "echo:ping") << LogText();
    danted.reset();
    EXPECT_TRUE(WaitFor(
        [] {
          return CountLines("[UDP RELAY] TCP control connection closed for proxy 127.0.0.1:1080 - reconnecting") == 1;
        },
        5000))
        << LogText();
    danted = Danted();
    // One such line is from Start and the second from the new association. No client sends between
    // the restart and this wait, so the relay has to come back without traffic to prompt it.
    EXPECT_TRUE(WaitFor([] { return CountPrefix("UDP ASSOCIATE established with SOCKS5 proxy 127.0.0.1:1080") == 2; },
                        5000))
        << LogText();
    echoed = Client("game.exe", "udp 10.77.0.2 9339");
    EXPECT_EQ(echoed.second, "echo:ping") << LogText();
  });
}

// A proxy that takes the association's connection and never answers holds
// the UDP relay in its handshake (3 s); Stop ends that wait before anything
// else, instead of waiting it out. The rest of Stop is the rules' removal
// (several programs, as slow as the machine's load makes them), so the silent
// proxy times the wait itself: from the greeting it read to the connection's
// end.
TEST_F(VantrellRelays, StopEndsAnAssociationHandshakeInProgress) {
  int silent = -1;
  client_.Run([&] {
    silent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(1083);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    listen(silent, 4);
  });
  uint32_t proxy = api_.add_proxy(1, "127.0.0.1", 1083, nullptr, nullptr, 1);
  ASSERT_NE(api_.add_rule("game.exe", nullptr, nullptr, nullptr, 2, 0, proxy, 0), 0u);
  std::atomic<bool> greeted{false};
  // Plain values shared between threads: both are written by the proxy's thread and read only
  // after the join, which orders the accesses.
  Clock::time_point greeting, ended;
  std::thread proxy_side([&] {
    int c = accept4(silent, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    char buf[64];
    if (recv(c, buf, sizeof(buf), 0) > 0) {
      greeting = Clock::now();
      greeted = true;
      // Discards whatever else arrives and sends nothing, until the relay closes its end; that
      // moment is the end of its wait.
      while (recv(c, buf, sizeof(buf), 0) > 0) {
      }
      ended = Clock::now();
    }
    close(c);
  });
  client_.Run([&] {
    ASSERT_EQ(api_.start(), 1);
    // Stop is called only after the greeting has been read, so it is sure to meet a handshake
    // under way.
    EXPECT_TRUE(WaitFor([&] { return greeted.load(); }, 2000));
    EXPECT_EQ(api_.stop(), 1);
  });
  shutdown(silent, SHUT_RDWR);  // ends an accept that never got its connection
  proxy_side.join();
  ASSERT_TRUE(greeted);
  // Waited out, the connection would end 3 s after the greeting was sent;
  // the proxy side may have read it a little late.
  EXPECT_LT(ended - greeting, std::chrono::milliseconds(2700))
      << std::chrono::duration_cast<std::chrono::milliseconds>(ended - greeting).count() << " ms";
  // No association may be logged as established, since the proxy never answered.
  EXPECT_EQ(CountPrefix("UDP ASSOCIATE established"), 0);
  close(silent);
}

// Stop while 200 relayed transfers run: it returns within seconds with every
// thread it started joined (the sanitizer checks what it freed), and the next
// Start relays again.
TEST_F(VantrellRelays, StopDuringTransfersJoinsEveryThread) {
  if (access("/usr/sbin/danted", X_OK) != 0) GTEST_SKIP() << "needs danted";
  Servers servers(server_);
  auto danted = Danted();
  const uint32_t proxy = GameThroughDanted();
  ASSERT_NE(proxy, 0u);
  client_.Run([&] {
    // Taken when the test's own server thread is already running, so it is in both counts and any
    // difference comes from the library.
    const size_t threads_before = Threads();
    ASSERT_EQ(api_.start(), 1);
    auto many = StartClient({"many", "10.77.0.2", "8082", "200"});
    ASSERT_TRUE(many);
    // All 200 flows must be listed before Stop is called, otherwise it would be tested against
    // fewer open transfers.
    EXPECT_TRUE(WaitFor([&] { return Relayed(8082).size() >= 200; }, 20000)) << Relayed(8082).size();
    auto begun = Clock::now();
    EXPECT_EQ(api_.stop(), 1);
    EXPECT_LT(Clock::now() - begun, std::chrono::seconds(5));
    // Checked right after Stop returns, with no waiting: the threads have to be joined by then,
    // not just told to end.
    EXPECT_EQ(Threads(), threads_before);
    EXPECT_TRUE(Relayed(8082).empty());
    // The client is killed only now, so Stop had to end connections whose program was still
    // holding them open.
    many->Kill();
    many->Wait();

    ASSERT_EQ(api_.start(), 1);
    StopAtEnd stop_at_end{api_.stop};
    auto fetched = Client("game.exe", "fetch 10.77.0.2 8080");
    EXPECT_EQ(fetched.first, 0) << fetched.second;
    EXPECT_EQ(servers.LastPeer(8080), "10.77.0.3");
  });
}

// Guards g_route_reports, as g_log_mu does the log lines.
std::mutex g_route_reports_mu;
std::vector<std::string> g_route_reports;

void OnRouteReport(const char* process, uint32_t, const char* dest, uint16_t port, const char* route) {
  std::lock_guard lock(g_route_reports_mu);
  g_route_reports.push_back(std::string(process) + " " + dest + ":" + std::to_string(port) + " " + route);
}

int CountRouteReports(const std::string& report) {
  std::lock_guard lock(g_route_reports_mu);
  int n = 0;
  for (const auto& r : g_route_reports) n += r == report ? 1 : 0;
  return n;
}

// The marks of the connections to a port in this thread's namespace, one
// per line.
std::string ConntrackMarksTo(uint16_t port) {
  // A network namespace belongs to a thread. /proc/self would show that of the process's main
  // thread, so this path follows the caller and must be read inside client_.Run.
  std::ifstream in("/proc/thread-self/net/nf_conntrack");
  // The trailing space keeps a port from matching a longer one: 808 would otherwise also find
  // 8080.
  const std::string dport = "dport=" + std::to_string(port) + " ";
  std::string marks;
  for (std::string line; std::getline(in, line);) {
    if (line.find(dport) == std::string::npos) continue;
    size_t at = line.find("mark=");
    if (at == std::string::npos) continue;
    marks += line.substr(at, line.find(' ', at) - at) + "\n";
  }
  return marks;
}

// The host replaces the runner whenever its list of games changes, so a game
// keeps sending across Stop and Start. Whatever the first run decided for its
// socket, the second run decides it again: proxied when the second run selects
// the game, else direct with its answers coming back.
TEST_F(VantrellRelays, ASocketThatKeepsSendingIsDecidedAgainByTheNextRun) {
  if (access("/usr/sbin/danted", X_OK) != 0) GTEST_SKIP() << "needs danted";
  // Looked up by name in the loaded library, beside the functions that Bind has filled in.
  int (*enable_rule)(uint32_t) = reinterpret_cast<int (*)(uint32_t)>(dlsym(lib_, "Vantrell_EnableRule"));
  int (*disable_rule)(uint32_t) = reinterpret_cast<int (*)(uint32_t)>(dlsym(lib_, "Vantrell_DisableRule"));
  ASSERT_TRUE(enable_rule && disable_rule);
  Servers servers(server_);
  auto danted = Danted();
  const uint32_t proxy = api_.add_proxy(1, "127.0.0.1", 1080, nullptr, nullptr, 1);
  // One rule serves all the cases; switching it on or off before each Start decides whether that
  // run selects the game.
  const uint32_t rule = api_.add_rule("game.exe", nullptr, nullptr, nullptr, 2, 0, proxy, 0);
  ASSERT_NE(rule, 0u);
  {
    std::lock_guard lock(g_route_reports_mu);
    g_route_reports.clear();
  }
  api_.set_conn(OnRouteReport);
  const std::string proxied = "10.77.0.3", direct = "10.77.0.1";
  const std::string proxied_report = "game.exe 10.77.0.2:9339 Proxy SOCKS5://127.0.0.1:1080 (UDP)";
  struct Case {
    const char* name;
    bool first_selects, second_selects;
  } cases[] = {
      {"proxied, then selected again", true, true},
      {"proxied, then no longer selected", true, false},
      {"direct, then selected", false, true},
  };
  // Proxy, rule and server live through all the cases, so their counts keep growing, and the
  // second run is judged by differences.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answers = (dir_ / "answers.txt").string();
    // Removes the previous case's answers, which would otherwise satisfy the first wait at once.
    std::filesystem::remove(answers);
    // StartClient discards the client's output, so the answers are counted in the file the client
    // writes.
    auto answered = [&answers] {
      std::ifstream in(answers);
      int n = 0;
      for (std::string line; std::getline(in, line);) n += line.rfind("echo:ping ", 0) == 0 ? 1 : 0;
      return n;
    };
    client_.Run([&] {
      (c.first_selects ? enable_rule : disable_rule)(rule);
      ASSERT_EQ(api_.start(), 1);
      StopAtEnd stop_at_end{api_.stop};
      // This one process keeps running across the Stop and the second Start, so both runs have to
      // deal with the same sender.
      auto game = StartClient({"pings", "10.77.0.2", "9339", "30", answers});
      ASSERT_TRUE(game);
      const std::string& first = c.first_selects ? proxied : direct;
      // Wants a datagram from the expected address and an answer back at the game, so both
      // directions work before Stop.
      EXPECT_TRUE(WaitFor([&] { return servers.DatagramsFrom(first) > 0 && answered() > 0; }, 5000))
          << LogText();
      ASSERT_EQ(api_.stop(), 1);
      // Nothing of the run stays on the connections (the game's, and the
      // proxy's own when it carried them).
      const std::string marks = ConntrackMarksTo(9339);
      // An empty result would make the next check pass without having looked at anything, so at
      // least one connection must be listed.
      EXPECT_NE(marks, "");
      // The argument is a set of characters, not a text: anything outside the letters of "mark",
      // the equals sign, 0 and newline, such as another digit, shows a mark other than 0.
      EXPECT_EQ(marks.find_first_not_of("mark=0\n"), std::string::npos) << marks;

      (c.second_selects ? enable_rule : disable_rule)(rule);
      // Counted before Start, because the new run may report the route as soon as it sees the
      // game's next datagram.
      const int reports = CountRouteReports(proxied_report);
      ASSERT_EQ(api_.start(), 1);
      const std::string& second = c.second_selects ? proxied : direct;
      // Starting points for both directions. Five more datagrams and five more answers show a
      // steady flow, not one packet left over from the first run.
      const int sent = servers.DatagramsFrom(second), heard = answered();
      // The second run's marks are the only ones left: decided at the next
      // datagram, well before a direct decision's 5 s would run out.
      EXPECT_TRUE(
          WaitFor([&] { return servers.DatagramsFrom(second) >= sent + 5 && answered() >= heard + 5; }, 3000))
          << servers.DatagramsFrom(second) - sent << " datagrams, " << answered() - heard << " answers\n"
          << LogText();
      if (c.second_selects) {
        // Exactly one more report: the connection is decided once, however many datagrams follow.
        EXPECT_EQ(CountRouteReports(proxied_report), reports + 1);
        flow_info flows[8];
        const uint32_t n = api_.get_flows(flows, 8);
        // The only flow listed must be the game's; anything kept from the first run would make it
        // two.
        ASSERT_EQ(n, 1u);
        EXPECT_EQ(flows[0].is_udp, 1);
        EXPECT_EQ(flows[0].dest_port, 9339);
      } else {
        flow_info flows[8];
        // A game sent directly is not relayed, so the second run must list no flows.
        EXPECT_EQ(api_.get_flows(flows, 8), 0u);
      }
      game->Kill();
      game->Wait();
    });
  }
}

}  // namespace
