// Load program for the loopback mixed inbound, side by side with a direct
// loopback path and with Debian's SOCKS servers (danted, microsocks) in the
// same run:
//   tcp   bulk upload through SOCKS5 CONNECT to a local sink, MB/s
//   udp   round-trip time of small datagrams through SOCKS5 UDP ASSOCIATE to a
//         local echo, median and p99
//   short short SOCKS5 CONNECT flows (connect, 1 KiB each way, close) from
//         --clients=32 client threads, flows per second
//   idle  resident memory per idle SOCKS5 CONNECT flow (RSS growth of the
//         process holding the inbound or the engine, divided by the number of
//         flows)
// The inbound runs in a child process of its own (this program started with
// --serve), so its memory and CPU are its own, as the peers' are.
//
// Beside the UDP figures runs a floor relay (floor_relay, a C program built
// beside this one): one thread polling two UDP sockets, forwarding client <->
// echo with no SOCKS header. What it adds to the direct round trip is the least one
// relay hop can add here (two wake-ups), what the inbound is measured against.
//
// Usage: inbound_bench [--only=tcp,udp,short,idle] [--rounds=5] [--mib=1024]
//          [--streams=1] [--threads=4] [--relay=splice|copy] [--udp-count=20000]
//          [--idle=10000] [--peers=1] [--engine=1] [--rules=1000]
//          [--clients=32] [--short-seconds=2] [--lanes=threads/2] [--clash-api=1]
// With --engine=1 (the default) two more sides run the whole engine in a
// process of its own, from a JSON profile: mixed inbound, router, connection
// manager, "direct" outbound; one with a single route rule, one with
// --rules=1000 rules that never match (domain suffixes, CIDRs, ports); with
// --clash-api=1 (the default) a third runs the one-rule engine with the
// control API on, which tracks and counts every flow.
//
// Both processes run as the engine's runners do: the pool of --threads
// threads, and beside it --lanes event loops of one thread each (half the
// threads, at least one, by default), on which the SOCKS5 UDP associations
// and their upstream flows run. --lanes=0 leaves the associations on strands
// of the pool, where a datagram's wake-up and its handler can fall on two
// threads.
//
// Beside each figure it prints the proxy's own CPU time per unit of work,
// which a busy machine disturbs far less than wall-clock figures.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <numeric>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/event_loops.h"
#include "bench/bench_router.h"
#include "engine/adapter/service_map.h"
#include "engine/common/listener/listener.h"
#include "engine/include/registry.h"
#include "engine/instance/corvane.h"
#include "engine/log/factory.h"
#include "engine/option/options.h"
#include "engine/protocol/mixed/inbound.h"
#include "engine/route/router.h"

extern char** environ;

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// ---- small helpers ----

struct Args {
  std::map<std::string, std::string> kv;
  std::string Get(const std::string& k, const std::string& def) const {
    auto it = kv.find(k);
    return it == kv.end() ? def : it->second;
  }
  long Int(const std::string& k, long def) const { return std::stol(Get(k, std::to_string(def))); }
  bool Has(const std::string& k) const { return kv.count(k) != 0; }
};

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "inbound_bench: %s\n", what.c_str());
  std::exit(1);
}

void RaiseNoFile(rlim_t want) {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rlimit next{want, want};
  if (setrlimit(RLIMIT_NOFILE, &next) != 0) {  // not privileged: up to the hard limit
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

std::string LoadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

long RssKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// CPU time (user and system) in seconds of a process and its descendants.
double TreeCpuSeconds(pid_t root) {
  if (root <= 0) return 0;
  struct Stat {
    pid_t ppid;
    double cpu;
  };
  std::map<pid_t, Stat> all;
  double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream f(e.path() / "stat");
    std::string line;
    if (!std::getline(f, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    std::vector<std::string> fields;
    while (rest >> field && fields.size() < 13) fields.push_back(field);
    if (fields.size() < 13) continue;
    // state ppid ... utime is the 12th field after the name, stime the 13th.
    all[std::stoi(name)] = Stat{std::stoi(fields[1]), (std::stod(fields[11]) + std::stod(fields[12])) / tick};
  }
  double total = 0;
  for (const auto& [pid, st] : all) {
    for (pid_t p = pid; p > 1;) {
      if (p == root) {
        total += st.cpu;
        break;
      }
      auto it = all.find(p);
      if (it == all.end()) break;
      p = it->second.ppid;
    }
  }
  return total;
}

uint16_t FreePort() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

int DialTcp(uint16_t port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  auto a = Loopback(port);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(s);
    return -1;
  }
  timeval tv{5, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  return s;
}

bool WriteAll(int s, const void* p, size_t n) {
  auto* b = static_cast<const uint8_t*>(p);
  while (n > 0) {
    ssize_t w = ::send(s, b, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    b += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool ReadFull(int s, uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(s, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// SOCKS5 greeting (no authentication) and one request to 127.0.0.1:port; on
// success returns the bound address and port of the reply.
std::optional<sockaddr_in> Socks5Request(int s, uint8_t command, uint16_t port) {
  uint8_t hello[] = {5, 1, 0};
  uint8_t m[2];
  if (!WriteAll(s, hello, 3) || !ReadFull(s, m, 2) || m[0] != 5 || m[1] != 0) return std::nullopt;
  uint8_t req[] = {
      5, command, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
  if (command == 3) std::memset(req + 4, 0, 6);
  uint8_t rep[4];
  if (!WriteAll(s, req, sizeof(req)) || !ReadFull(s, rep, 4)) return std::nullopt;
  if (rep[1] != 0) {
    std::printf("   SOCKS5 reply code %d\n", rep[1]);
    return std::nullopt;
  }
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  if (rep[3] == 1) {
    uint8_t a[6];
    if (!ReadFull(s, a, 6)) return std::nullopt;
    std::memcpy(&bound.sin_addr, a, 4);
    std::memcpy(&bound.sin_port, a + 4, 2);
  } else if (rep[3] == 4) {
    uint8_t a[18];
    if (!ReadFull(s, a, 18)) return std::nullopt;
    std::memcpy(&bound.sin_port, a + 16, 2);
  } else {
    return std::nullopt;
  }
  if (bound.sin_addr.s_addr == 0) bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return bound;
}

// ---- child processes ----

struct Child {
  pid_t pid = -1;
  int in = -1;   // our end of its stdin
  int out = -1;  // our end of its stdout
  std::string name;
  void Stop() {
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
    in = out = -1;
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      for (int i = 0; i < 200; i++) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) {
          pid = -1;
          return;
        }
        std::this_thread::sleep_for(10ms);
      }
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
  }
};

Child Spawn(const std::string& name, std::vector<std::string> argv, const std::string& log_path) {
  int in_pipe[2], out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) Die("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  if (!log_path.empty())
    posix_spawn_file_actions_addopen(&fa, 2, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  Child c;
  c.name = name;
  if (posix_spawn(&c.pid, cargv[0], &fa, nullptr, cargv.data(), environ) != 0) Die("spawn " + argv[0]);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  c.in = in_pipe[1];
  c.out = out_pipe[0];
  return c;
}

bool WaitListening(uint16_t port, pid_t pid) {
  for (int i = 0; i < 500; i++) {
    int s = DialTcp(port);
    if (s >= 0) {
      ::close(s);
      return true;
    }
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return false;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

uint16_t ReadPort(Child& c);

// The serving processes' one-thread event loops: by default half their pool's
// threads, as the engine's runners keep beside theirs.
long Lanes(const Args& args) {
  return std::max(0L, args.Int("lanes", std::max(1L, args.Int("threads", 4) / 2)));
}

// Starts this program as the inbound's process; returns it with its port.
std::pair<Child, uint16_t> StartInbound(const Args& args) {
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  Child c = Spawn("mixed",
                  {self, "--serve=1", "--threads=" + args.Get("threads", "4"),
                   "--lanes=" + std::to_string(Lanes(args)), "--relay=" + args.Get("relay", "splice")},
                  "");  // its errors go to our standard error
  uint16_t port = ReadPort(c);
  if (port == 0) Die("the inbound process did not start");
  return {c, port};
}

std::optional<std::pair<Child, uint16_t>> StartDante(const std::string& dir) {
  if (!std::filesystem::exists("/usr/sbin/danted")) return std::nullopt;
  uint16_t port = FreePort();
  std::string conf = dir + "/danted.conf";
  std::ofstream(conf) << "logoutput: " << dir << "/danted.out\n"
                      << "internal: 127.0.0.1 port = " << port << "\n"
                      << "external: 127.0.0.1\n"
                      << "clientmethod: none\nsocksmethod: none\n"
                      << "user.privileged: root\nuser.unprivileged: nobody\n"
                      << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                      << "socks pass { from: 0.0.0.0/0 to: 0.0.0.0/0 }\n";
  Child c = Spawn("danted", {"/usr/sbin/danted", "-f", conf, "-p", dir + "/danted.pid"}, dir + "/danted.log");
  if (!WaitListening(port, c.pid)) {
    c.Stop();
    return std::nullopt;
  }
  return std::make_pair(c, port);
}

std::optional<std::pair<Child, uint16_t>> StartMicrosocks(const std::string& dir) {
  if (!std::filesystem::exists("/usr/bin/microsocks")) return std::nullopt;
  uint16_t port = FreePort();
  Child c = Spawn("microsocks", {"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)},
                  dir + "/microsocks.log");
  if (!WaitListening(port, c.pid)) {
    c.Stop();
    return std::nullopt;
  }
  return std::make_pair(c, port);
}

// Starts this program as a whole engine on a generated profile with `rules`
// route rules; returns it with its port.
std::optional<std::pair<Child, uint16_t>> StartEngine(const Args& args, int rules, bool clash_api = false) {
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  uint16_t port = FreePort();
  Child c =
      Spawn("engine",
            {self, "--serve-engine=1", "--port=" + std::to_string(port), "--rules=" + std::to_string(rules),
             "--threads=" + args.Get("threads", "4"), "--lanes=" + std::to_string(Lanes(args)),
             "--clash-api=" + std::string(clash_api ? "1" : "0")},
            "");
  if (!WaitListening(port, c.pid)) {
    c.Stop();
    return std::nullopt;
  }
  return std::make_pair(c, port);
}

// ---- the inbound's process ----

int Serve(const Args& args) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  RaiseNoFile(1 << 17);
  int threads = static_cast<int>(args.Int("threads", 4));
  auto relay =
      args.Get("relay", "splice") == "copy" ? tarvo::bench::Relay::kCopy : tarvo::bench::Relay::kSplice;
  // Before the io_context, as in the engine's runners.
  std::optional<tarvo::EventLoops> lanes;
  if (Lanes(args) > 0) {
    lanes.emplace(static_cast<size_t>(Lanes(args)));
    lanes->Start();
  }
  auto io = std::make_shared<asio::io_context>(threads);
  auto guard = asio::make_work_guard(*io);
  auto ctx = corvane::adapter::ContextWithServiceMap(corvane::Context::Background());
  corvane::adapter::RegisterService<asio::io_context>(ctx, io);
  if (lanes) corvane::listener::RegisterLanes(ctx, lanes->Executors());
  auto logger = corvane::log::NewNOPFactory()->NewLogger("inbound/mixed[bench]");
  corvane::mixed::HTTPMixedInboundOptions o;
  o.listen.listen = *corvane::IPAddr::Parse("127.0.0.1");
  auto in = corvane::mixed::Inbound::New(ctx, std::make_shared<tarvo::bench::BenchRouter>(relay), logger,
                                         "mixed-in", o);
  if (!in) Die(in.error().Text());
  if (auto err = (*in)->Start(corvane::adapter::StartStateStart)) Die(err.Text());
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; i++) pool.emplace_back([io] { io->run(); });
  std::printf("%u\n", (*in)->GetListener()->TCPAddr().port);
  std::fflush(stdout);
  char b;
  while (::read(0, &b, 1) > 0) {
  }
  std::_Exit(0);  // the parent is gone or done
}

// The engine's process: mixed inbound -> router -> connection manager ->
// "direct", with one rule that matches nothing the bench sends, or many.
int ServeEngine(const Args& args) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  RaiseNoFile(1 << 17);
  int threads = static_cast<int>(args.Int("threads", 4));
  int count = static_cast<int>(args.Int("rules", 1));
  std::string rules;
  for (int i = 0; i < count; i++) {
    if (i) rules += ",";
    switch (i % 3) {
      case 0:
        rules += R"({"domain_suffix": ["nomatch-)" + std::to_string(i) + R"(.test"], "outbound": "block"})";
        break;
      case 1:
        rules += R"({"ip_cidr": ["10.)" + std::to_string(i % 250) + "." + std::to_string(i / 250) +
                 R"(.0/24"], "outbound": "block"})";
        break;
      default:
        rules += R"({"port": [)" + std::to_string(1 + i % 1000) + R"(], "outbound": "block"})";
    }
  }
  std::string profile =
      R"({"log": {"disabled": true}, "inbounds": [{"type": "mixed", "tag": "mixed-in",
    "listen": "127.0.0.1", "listen_port": )" +
      args.Get("port", "0") + R"(}],
    "outbounds": [{"type": "direct", "tag": "direct"}, {"type": "block", "tag": "block"}],
    "route": {"final": "direct", "rules": [)" +
      rules + "]}" +
      (args.Int("clash-api", 0) ? R"(, "experimental": {"clash_api": {"external_controller": "127.0.0.1:0"}})"
                                : "") +
      "}";
  corvane::route::RegisterCoreConstructors();
  std::optional<tarvo::EventLoops> lanes;
  if (Lanes(args) > 0) {
    lanes.emplace(static_cast<size_t>(Lanes(args)));
    lanes->Start();
  }
  auto io = std::make_shared<asio::io_context>(threads);
  auto guard = asio::make_work_guard(*io);
  corvane::ContextPtr ctx = corvane::include::Context(corvane::Context::Background());
  corvane::adapter::RegisterService<asio::io_context>(ctx, io);
  if (lanes) corvane::listener::RegisterLanes(ctx, lanes->Executors());
  auto parsed = corvane::option::ParseOptions(ctx, profile);
  if (!parsed.ok()) Die("engine profile: " + parsed.error().Text());
  corvane::Options options;
  options.options = std::move(parsed).value();
  options.context = ctx;
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; i++) pool.emplace_back([io] { io->run(); });
  auto box = corvane::Corvane::New(std::move(options));
  if (!box.ok()) Die("engine: " + box.error().Text());
  if (auto err = (*box)->Start()) Die("engine start: " + err.Text());
  char b;
  while (::read(0, &b, 1) > 0) {
  }
  std::_Exit(0);  // the parent is gone or done
}

// ---- sink, echo ----

// Accepts connections and reads them to the end; holds idle ones open. An
// echoing sink sends back what it reads (small messages: a send that would
// wait is not retried).
class Sink {
 public:
  explicit Sink(bool echo = false)
      : echo_(echo), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    acceptor_.listen(65535);
    asio::co_spawn(io_, Accept(), asio::detached);
    for (int i = 0; i < 4; i++) threads_.emplace_back([this] { io_.run(); });
  }
  ~Sink() {
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  uint16_t Port() const { return acceptor_.local_endpoint().port(); }
  int Accepted() const { return accepted_; }

 private:
  asio::awaitable<void> Accept() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket s = co_await acceptor_.async_accept(asio::make_strand(io_),
                                                      asio::redirect_error(asio::use_awaitable, ec));
      if (ec) continue;
      accepted_++;
      asio::co_spawn(s.get_executor(), Drain(std::move(s), echo_), asio::detached);
    }
  }
  // Reads into one buffer per thread; nothing is held while a connection idles.
  static uint8_t* ThreadBuffer() {
    static thread_local std::vector<uint8_t> buf(kBufferSize);
    return buf.data();
  }
  static asio::awaitable<void> Drain(tcp::socket s, bool echo) {
    int fd = s.native_handle();
    for (;;) {
      boost::system::error_code ec;
      co_await s.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        std::printf("   sink: wait: %s\n", ec.message().c_str());
        co_return;
      }
      for (;;) {
        ssize_t r = ::recv(fd, ThreadBuffer(), kBufferSize, MSG_DONTWAIT);
        if (r == 0) co_return;  // closes the socket: the peer sees the end
        if (r < 0) {
          if (errno == EAGAIN || errno == EINTR) break;
          std::printf("   sink: recv: %s\n", std::strerror(errno));
          co_return;
        }
        if (echo) ::send(fd, ThreadBuffer(), static_cast<size_t>(r), MSG_NOSIGNAL | MSG_DONTWAIT);
      }
    }
  }
  static constexpr size_t kBufferSize = 1 << 20;
  bool echo_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::vector<std::thread> threads_;
  std::atomic<int> accepted_{0};
};

class UdpEcho {
 public:
  UdpEcho() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    auto a = Loopback(0);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      uint8_t buf[65536];
      for (;;) {
        sockaddr_in from{};
        socklen_t fl = sizeof(from);
        ssize_t n = ::recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n < 0) {
          if (errno == EINTR) continue;
          return;
        }
        if (n == 0 && stop_) return;
        ::sendto(fd_, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    });
  }
  ~UdpEcho() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    auto a = Loopback(port_);
    ::sendto(s, "", 0, 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::close(s);
    thread_.join();
    ::close(fd_);
  }
  uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Runs a sink in a process of its own (for the idle test, whose descriptors
// would not fit in one process); prints its port.
int ServeSink() {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  RaiseNoFile(1 << 17);
  Sink sink;
  std::printf("%u\n", sink.Port());
  std::fflush(stdout);
  char b;
  while (::read(0, &b, 1) > 0) {
  }
  std::_Exit(0);
}

uint16_t ReadPort(Child& c) {
  char line[32] = {};
  size_t n = 0;
  while (n < sizeof(line) - 1) {
    ssize_t r = ::read(c.out, line + n, 1);
    if (r <= 0 || line[n] == '\n') break;
    n++;
  }
  int port = std::atoi(line);
  return port > 0 && port < 65536 ? static_cast<uint16_t>(port) : 0;
}

// ---- measurements ----

struct Side {
  std::string name;
  uint16_t proxy_port = 0;  // 0: direct
  pid_t pid = -1;           // the proxy's process
  uint16_t relay_port = 0;  // a bare UDP relay (no SOCKS): the floor
};

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  return v[i];
}

// One upload of `bytes` on each of `streams` connections; MB/s over all, or
// a negative value on failure.
double Upload(const Side& side, uint16_t sink_port, size_t bytes, int streams) {
  std::vector<int> socks;
  for (int i = 0; i < streams; i++) {
    int s = DialTcp(side.proxy_port ? side.proxy_port : sink_port);
    if (s < 0 || (side.proxy_port && !Socks5Request(s, 1, sink_port))) {
      std::printf("   %s: connect failed: %s\n", side.name.c_str(), std::strerror(errno));
      if (s >= 0) ::close(s);
      for (int o : socks) ::close(o);
      return -1;
    }
    socks.push_back(s);
  }
  std::atomic<bool> ok{true};
  auto t0 = Clock::now();
  std::vector<std::thread> th;
  for (int s : socks) {
    th.emplace_back([s, bytes, &ok] {
      std::vector<uint8_t> chunk(256 << 10, 0x5a);
      size_t left = bytes;
      while (left > 0) {
        size_t n = std::min(left, chunk.size());
        if (!WriteAll(s, chunk.data(), n)) {
          std::printf("   upload failed: %s\n", std::strerror(errno));
          ok = false;
          return;
        }
        left -= n;
      }
      ::shutdown(s, SHUT_WR);
      uint8_t b[64];
      while (::recv(s, b, sizeof(b), 0) > 0) {  // the end travels back once the sink has everything
      }
    });
  }
  for (auto& t : th) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  for (int s : socks) ::close(s);
  if (!ok) return -1;
  return static_cast<double>(bytes) * streams / secs / 1e6;
}

// Round-trip times in microseconds of `count` datagrams of `size` bytes.
std::vector<double> UdpRtts(const Side& side, uint16_t echo_port, int count, size_t size) {
  int control = -1;
  sockaddr_in relay = Loopback(side.relay_port ? side.relay_port : echo_port);
  if (side.proxy_port) {
    control = DialTcp(side.proxy_port);
    if (control < 0) return {};
    auto bound = Socks5Request(control, 3, 0);
    if (!bound) {
      ::close(control);
      return {};
    }
    relay = *bound;
  }
  int u = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  auto local = Loopback(0);
  ::bind(u, reinterpret_cast<sockaddr*>(&local), sizeof(local));
  ::connect(u, reinterpret_cast<sockaddr*>(&relay), sizeof(relay));
  timeval tv{1, 0};
  setsockopt(u, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  std::vector<uint8_t> pkt;
  if (side.proxy_port)
    pkt = {0, 0, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(echo_port >> 8), static_cast<uint8_t>(echo_port)};
  size_t header = pkt.size();
  pkt.resize(header + size, 0x33);
  std::vector<uint8_t> in(2048);
  std::vector<double> rtts;
  int warmup = 500, lost = 0;
  for (int i = 0; i < warmup + count && lost < 20; i++) {
    std::memcpy(pkt.data() + header, &i, sizeof(i));
    auto t0 = Clock::now();
    if (::send(u, pkt.data(), pkt.size(), 0) < 0) break;
    ssize_t n;
    for (;;) {
      n = ::recv(u, in.data(), in.size(), 0);
      if (n < 0) break;
      if (static_cast<size_t>(n) == pkt.size() && std::memcmp(in.data() + header, &i, sizeof(i)) == 0) break;
    }
    auto t1 = Clock::now();
    if (n < 0) {
      lost++;
      continue;
    }
    if (i >= warmup) rtts.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  ::close(u);
  if (control >= 0) ::close(control);
  if (lost >= 20) return {};
  return rtts;
}

// Figures of every side, round after round with the sides interleaved, so a
// change of the machine's load touches all alike; only positive figures
// count, with each side's proxy CPU seconds over them.
struct Rounds {
  std::map<std::string, std::vector<double>> values;
  std::map<std::string, double> cpu;
};

Rounds Interleaved(const std::vector<Side>& sides, int rounds,
                   const std::function<double(const Side&)>& measure,
                   std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
  Rounds out;
  for (int r = 0; r < rounds; r++) {
    for (const auto& side : sides) {
      double c0 = TreeCpuSeconds(side.pid);
      double v = measure(side);
      if (v > 0) {
        out.values[side.name].push_back(v);
        out.cpu[side.name] += TreeCpuSeconds(side.pid) - c0;
      }
      std::this_thread::sleep_for(pause);
    }
  }
  return out;
}

void RunTcp(const Args& args, const std::vector<Side>& sides, uint16_t sink_port) {
  int rounds = static_cast<int>(args.Int("rounds", 5));
  int streams = static_cast<int>(args.Int("streams", 1));
  size_t bytes = static_cast<size_t>(args.Int("mib", 1024)) << 20;
  std::printf(
      "\n== TCP upload through SOCKS5 CONNECT to a loopback sink: %d stream(s) x %zu MiB, %d rounds\n",
      streams, bytes >> 20, rounds);
  std::printf("   load average before: %s\n", LoadAverage().c_str());
  auto [results, cpu] =
      Interleaved(sides, rounds, [&](const Side& side) { return Upload(side, sink_port, bytes, streams); });
  std::printf("   load average after:  %s\n", LoadAverage().c_str());
  double direct = Median(results["direct"]);
  double mixed = Median(results["mixed"]);
  std::printf("   %-12s %12s %12s %12s %13s  %s\n", "side", "median MB/s", "min", "max", "proxy CPU s/GB",
              "mixed / side");
  for (const auto& side : sides) {
    auto& v = results[side.name];
    if (v.empty()) {
      std::printf("   %-12s %12s\n", side.name.c_str(), "failed");
      continue;
    }
    double m = Median(v);
    double gb = static_cast<double>(bytes) * streams * static_cast<double>(v.size()) / 1e9;
    std::printf("   %-12s %12.0f %12.0f %12.0f %13.2f  %.2f\n", side.name.c_str(), m,
                *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()),
                cpu[side.name] / gb, mixed / m);
  }
  if (direct > 0 && mixed > 0)
    std::printf("   mixed reaches %.0f%% of direct loopback\n", 100 * mixed / direct);
}

void RunUdp(const Args& args, std::vector<Side> sides, uint16_t echo_port) {
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  std::string floor_relay = (std::filesystem::path(self).parent_path() / "floor_relay").string();
  Child floor = Spawn("floor", {floor_relay, std::to_string(echo_port)}, "");
  uint16_t floor_port = ReadPort(floor);
  if (floor_port == 0) Die("the floor relay did not start");
  sides.insert(sides.begin() + 1, Side{"floor", 0, floor.pid, floor_port});
  int count = static_cast<int>(args.Int("udp-count", 20000));
  int rounds = static_cast<int>(args.Int("rounds", 5));
  size_t size = 64;
  std::printf(
      "\n== UDP round trip through SOCKS5 UDP ASSOCIATE to a loopback echo: %zu-byte payloads, "
      "%d x %d samples\n",
      size, rounds, count);
  std::printf("   load average before: %s\n", LoadAverage().c_str());
  std::map<std::string, std::vector<double>> all;
  std::map<std::string, double> cpu;
  for (int r = 0; r < rounds; r++) {
    for (const auto& side : sides) {
      double c0 = TreeCpuSeconds(side.pid);
      auto v = UdpRtts(side, echo_port, count, size);
      cpu[side.name] += TreeCpuSeconds(side.pid) - c0;
      all[side.name].insert(all[side.name].end(), v.begin(), v.end());
    }
  }
  floor.Stop();
  std::printf("   load average after:  %s\n", LoadAverage().c_str());
  double direct_med = Median(all["direct"]);
  double floor_added = Median(all["floor"]) - direct_med;
  std::printf("   %-12s %10s %10s %14s %18s %14s\n", "side", "median us", "p99 us", "added median",
              "proxy CPU us/trip", "added / floor");
  for (const auto& side : sides) {
    auto& v = all[side.name];
    if (v.empty()) {
      std::printf("   %-12s %10s\n", side.name.c_str(), "n/a (no UDP relay)");
      continue;
    }
    double med = Median(v);
    std::printf("   %-12s %10.1f %10.1f %14.1f %18.1f %14.2f\n", side.name.c_str(), med, Percentile(v, 0.99),
                med - direct_med, cpu[side.name] * 1e6 / static_cast<double>(v.size()),
                floor_added > 0 ? (med - direct_med) / floor_added : 0.0);
  }
}

// Short flows from `clients` threads for `seconds`: connect, SOCKS5 CONNECT,
// 1 KiB out, the same 1 KiB back, close. Completed flows per second, or a
// negative value when any flow failed.
double ShortFlows(const Side& side, uint16_t echo_port, int clients, double seconds) {
  std::atomic<long> done{0}, failed{0};
  auto end = Clock::now() + std::chrono::duration<double>(seconds);
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; c++) {
    threads.emplace_back([&] {
      uint8_t out[1024], in[1024];
      std::memset(out, 'x', sizeof out);
      while (Clock::now() < end) {
        int s = DialTcp(side.proxy_port ? side.proxy_port : echo_port);
        bool ok = s >= 0 && (!side.proxy_port || Socks5Request(s, 1, echo_port)) &&
                  WriteAll(s, out, sizeof out) && ReadFull(s, in, sizeof in);
        if (s >= 0) ::close(s);
        (ok ? done : failed)++;
      }
    });
  }
  for (auto& t : threads) t.join();
  if (failed > 0) {
    std::printf("   %s: %ld of %ld flows failed\n", side.name.c_str(), failed.load(),
                failed.load() + done.load());
    return -1;
  }
  return static_cast<double>(done) / seconds;
}

void RunShort(const Args& args, const std::vector<Side>& sides, uint16_t echo_port) {
  int rounds = static_cast<int>(args.Int("rounds", 5));
  int clients = static_cast<int>(args.Int("clients", 32));
  double seconds = static_cast<double>(args.Int("short-seconds", 2));
  std::printf("\n== short SOCKS5 CONNECT flows (1 KiB each way) from %d clients, %d rounds of %.0f s\n",
              clients, rounds, seconds);
  std::printf("   load average before: %s\n", LoadAverage().c_str());
  // A pause after each side lets its closed flows leave TIME_WAIT's way.
  auto [results, cpu] = Interleaved(
      sides, rounds, [&](const Side& side) { return ShortFlows(side, echo_port, clients, seconds); }, 200ms);
  std::printf("   load average after:  %s\n", LoadAverage().c_str());
  std::printf("   %-18s %14s %10s %10s %16s\n", "side", "median flows/s", "min", "max", "proxy CPU us/flow");
  for (const auto& side : sides) {
    auto& v = results[side.name];
    if (v.empty()) {
      std::printf("   %-18s %14s\n", side.name.c_str(), "failed");
      continue;
    }
    std::printf(
        "   %-18s %14.0f %10.0f %10.0f %16.1f\n", side.name.c_str(), Median(v),
        *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()),
        side.pid > 0 ? cpu[side.name] * 1e6 / (std::accumulate(v.begin(), v.end(), 0.0) * seconds) : 0.0);
  }
  std::string one, many;
  for (const auto& side : sides) {
    if (side.name.rfind("engine 1 rule", 0) == 0) one = side.name;
    if (side.name.rfind("engine ", 0) == 0 && side.name != one) many = side.name;
  }
  if (!one.empty() && !many.empty() && Median(results[one]) > 0)
    std::printf("   %s keeps %.0f%% of the %s rate\n", many.c_str(),
                100 * Median(results[many]) / Median(results[one]), one.c_str());
}

// Opens `count` idle flows through the proxy at `port` (process `pid`) and
// reports its resident memory per flow.
void IdleFlows(const std::string& name, pid_t pid, uint16_t port, uint16_t sink_port, int count) {
  std::printf("\n== %d idle SOCKS5 CONNECT flows held by a fresh %s process\n", count, name.c_str());
  std::printf("   load average before: %s\n", LoadAverage().c_str());
  // Warm up code paths and pools, then take the baseline.
  for (int i = 0; i < 20; i++) {
    int s = DialTcp(port);
    if (s >= 0 && Socks5Request(s, 1, sink_port)) {
    }
    if (s >= 0) ::close(s);
  }
  std::this_thread::sleep_for(500ms);
  long before = RssKiB(pid);
  std::vector<int> held;
  held.reserve(count);
  auto t0 = Clock::now();
  for (int i = 0; i < count; i++) {
    int s = DialTcp(port);
    if (s < 0) {
      std::printf("   connection %d: connect failed: %s\n", i, std::strerror(errno));
      break;
    }
    if (!Socks5Request(s, 1, sink_port)) {
      std::printf("   connection %d: handshake failed: %s\n", i, std::strerror(errno));
      ::close(s);
      break;
    }
    held.push_back(s);
    if ((i + 1) % 2000 == 0) {
      std::printf("   %d flows after %.1f s, %s RSS %ld KiB\n", i + 1,
                  std::chrono::duration<double>(Clock::now() - t0).count(), name.c_str(), RssKiB(pid));
      std::fflush(stdout);
    }
  }
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::this_thread::sleep_for(1s);
  long after = RssKiB(pid);
  std::printf("   load average after:  %s\n", LoadAverage().c_str());
  std::printf("   flows open: %zu, opened in %.1f s\n", held.size(), secs);
  std::printf("   %s RSS: %ld KiB before, %ld KiB after: %.0f bytes per flow\n", name.c_str(), before, after,
              held.empty() ? 0.0 : (after - before) * 1024.0 / static_cast<double>(held.size()));
  for (int s : held) ::close(s);
}

void RunIdle(const Args& args, const std::string& dir) {
  int count = static_cast<int>(args.Int("idle", 10000));
  // The proxy holds two descriptors per flow; a system that will not raise
  // the limit far enough caps the count.
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  int fit = static_cast<int>((rl.rlim_cur - 64) / 2);
  if (count > fit) {
    std::printf("\n   descriptor limit %lu per process (not raisable here): %d flows instead of %d\n",
                static_cast<unsigned long>(rl.rlim_cur), fit, count);
    count = fit;
  }
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  Child sink = Spawn("sink", {self, "--sink=1"}, dir + "/sink.log");
  uint16_t sink_port = ReadPort(sink);
  if (sink_port == 0) Die("the sink process did not start");
  {
    auto [child, port] = StartInbound(args);
    IdleFlows("inbound", child.pid, port, sink_port, count);
    child.Stop();
  }
  if (args.Int("engine", 1)) {
    if (auto e = StartEngine(args, 1)) {
      IdleFlows("engine", e->first.pid, e->second, sink_port, count);
      e->first.Stop();
    } else {
      std::printf("the engine could not start; left out\n");
    }
  }
  sink.Stop();
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a.rfind("--", 0) != 0) Die("unknown argument " + a);
    auto eq = a.find('=');
    if (eq == std::string::npos) {
      args.kv[a.substr(2)] = "1";
    } else {
      args.kv[a.substr(2, eq - 2)] = a.substr(eq + 1);
    }
  }
  if (args.Has("serve")) return Serve(args);
  if (args.Has("serve-engine")) return ServeEngine(args);
  if (args.Has("sink")) return ServeSink();

  ::signal(SIGPIPE, SIG_IGN);
  RaiseNoFile(1 << 17);
  std::string only = args.Get("only", "tcp,udp,short,idle");
  auto want = [&](const char* p) { return only.find(p) != std::string::npos; };

  char tmpl[] = "/tmp/inbound-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) Die("mkdtemp");
  std::string dir = tmpl;

  std::printf("inbound_bench: %u CPUs, inbound threads %s and %ld lane(s), relay %s, load average %s\n",
              std::thread::hardware_concurrency(), args.Get("threads", "4").c_str(), Lanes(args),
              args.Get("relay", "splice").c_str(), LoadAverage().c_str());
  std::optional<Sink> sink, echo_sink;
  if (want("tcp")) sink.emplace();
  if (want("short")) echo_sink.emplace(true);
  UdpEcho echo;
  std::vector<Child> children;
  std::vector<Side> sides{{"direct", 0}};
  if (want("tcp") || want("udp") || want("short")) {
    auto [c, port] = StartInbound(args);
    children.push_back(c);
    sides.push_back({"mixed", port, c.pid});
    if (args.Int("peers", 1)) {
      if (auto d = StartDante(dir)) {
        children.push_back(d->first);
        sides.push_back({"danted", d->second, d->first.pid});
      } else {
        std::printf("danted could not start (see %s); left out\n", dir.c_str());
      }
      if (auto m = StartMicrosocks(dir)) {
        children.push_back(m->first);
        sides.push_back({"microsocks", m->second, m->first.pid});
      } else {
        std::printf("microsocks could not start; left out\n");
      }
    }
    if (args.Int("engine", 1)) {
      int many = static_cast<int>(args.Int("rules", 1000));
      for (int rules : {1, many}) {
        std::string name = "engine " + std::to_string(rules) + (rules == 1 ? " rule" : " rules");
        if (auto e = StartEngine(args, rules)) {
          children.push_back(e->first);
          sides.push_back({name, e->second, e->first.pid});
        } else {
          std::printf("%s could not start; left out\n", name.c_str());
        }
      }
      // The control API tracks every flow: the same engine with it on.
      if (args.Int("clash-api", 1)) {
        if (auto e = StartEngine(args, 1, true)) {
          children.push_back(e->first);
          sides.push_back({"engine 1 rule + clash_api", e->second, e->first.pid});
        } else {
          std::printf("engine with clash_api could not start; left out\n");
        }
      }
    }
  }
  if (want("tcp")) RunTcp(args, sides, sink->Port());
  if (want("udp")) RunUdp(args, sides, echo.Port());
  if (want("short")) RunShort(args, sides, echo_sink->Port());
  for (auto& c : children) c.Stop();
  sink.reset();
  if (want("idle")) RunIdle(args, dir);
  std::filesystem::remove_all(dir);
  return 0;
}
