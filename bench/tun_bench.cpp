// The "tun" inbound of a whole engine: a client in one network namespace
// sends to a server in another over a veth underlay, through the adapter,
// each stack, the router and the direct outbound, whose sockets leave by the
// underlay ("default_interface"). Needs root (it makes and removes its own
// namespaces). Parts (--only, all by default):
//
//   stream  one TCP stream per stack and MTU; beside it, in the same run, the
//           same stream straight over the veth and a TUN reference, a
//           header-rewriting reflector (one read and one write per packet,
//           kernel TCP at both ends) at the same MTU. Gbit/s, the process's
//           CPU seconds per GB (client, engine, reflector and server all run
//           in this process, in every row alike), ratios to the veth and to
//           the reflector.
//   flows   the engine threads' CPU time per packet through the adapter with
//           4 KiB writes spread over 10, 1,000 and 10,000 open flows.
//   idle    resident memory and heap per open idle flow (at 10,000 flows,
//           with "flows"), and the user-space stack's own heap per idle
//           connection, measured on the stack alone.
//   udp     round trips of 64-byte datagrams to an echo: straight over the
//           veth, through the adapter, and through the engine's mixed
//           inbound as SOCKS5 UDP, median and 99th percentile.
//
//   tun_bench [--mib=256] [--only=stream,flows,udp,idle] [--stacks=gvisor,system,mixed]
//             [--mtus=1190,65535] [--flows=10,1000,10000] [--udp-count=2000] [--no-reference]
//             [--engine-threads=2] [--udp-paths=straight,adapter,socks]

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <malloc.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <algorithm>
#include <fstream>
#include <mutex>

#include "base/event_loops.h"
#include "engine/adapter/service_map.h"
#include "engine/common/listener/listener.h"
#include "engine/common/tun/packet.h"
#include "engine/common/tun/tcp.h"
#include "engine/include/registry.h"
#include "engine/instance/corvane.h"
#include "engine/option/options.h"
#include "engine/protocol/tun/inbound.h"
#include "engine/route/router.h"
#include "platform/tun.h"

namespace {

namespace asio = boost::asio;
namespace adapter = corvane::adapter;
using asio::ip::tcp;
using corvane::ContextPtr;
using corvane::Error;

constexpr uint16_t kSinkPort = 5201;
// The reflector's own sink, in the engine's namespace.
constexpr uint16_t kReflectedPort = 5202;
// The many-flows sink and the UDP echo, in the server's namespace.
constexpr uint16_t kManyPort = 5203;
constexpr uint16_t kEchoPort = 5300;
// The engine's mixed inbound, on loopback in its own namespace.
constexpr uint16_t kSocksPort = 1080;
constexpr const char* kServer = "192.0.2.10";
constexpr const char* kReflected = "192.0.2.11";
const std::string kNsEngine = "tvbenchA" + std::to_string(getpid());
const std::string kNsServer = "tvbenchB" + std::to_string(getpid());

bool Sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// A run stopped by a signal still takes its namespaces away: only what is
// safe in a signal handler, a child per deletion and a wait for it.
extern "C" void RemoveNamespacesAndStop(int sig) {
  for (const std::string* ns : {&kNsEngine, &kNsServer}) {
    pid_t child = fork();
    if (child == 0) {
      execlp("ip", "ip", "netns", "del", ns->c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    if (child > 0) waitpid(child, nullptr, 0);
  }
  signal(sig, SIG_DFL);
  raise(sig);
}
bool In(const std::string& ns, const std::string& cmd) { return Sh("ip netns exec " + ns + " " + cmd); }

bool Join(const std::string& ns) {
  int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return ok;
}

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// A TCP listener on every address of the calling thread's namespace.
int ListenOn(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads and drops everything, then closes: the client's end of a run.
void Sink(int listen_fd, std::atomic<bool>* stop) {
  while (!*stop) {
    int fd = ::accept(listen_fd, nullptr, nullptr);
    if (fd < 0) continue;
    std::vector<char> buf(1 << 20);
    while (::read(fd, buf.data(), buf.size()) > 0) {
    }
    ::close(fd);
  }
}

struct Figures {
  double seconds = 0, cpu = 0;
};

// Sends `bytes` to ip:port from a thread in the engine namespace and waits
// for the sink to close.
Figures Send(const char* ip, uint16_t port, size_t bytes) {
  Figures f;
  std::thread t([&] {
    if (!Join(kNsEngine)) return;
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, ip, &sa.sin_addr);
    double cpu0 = CpuSeconds();
    auto t0 = std::chrono::steady_clock::now();
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
      std::perror("connect");
      ::close(fd);
      return;
    }
    std::vector<char> buf(1 << 20, 'x');
    size_t sent = 0;
    while (sent < bytes) {
      ssize_t n = ::write(fd, buf.data(), std::min(buf.size(), bytes - sent));
      if (n <= 0) break;
      sent += size_t(n);
    }
    ::shutdown(fd, SHUT_WR);
    char c;
    while (::read(fd, &c, 1) > 0) {
    }
    f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    f.cpu = CpuSeconds() - cpu0;
    ::close(fd);
  });
  t.join();
  return f;
}

void Row(const std::string& name, size_t bytes, const Figures& f, double veth_gbit, double reflector_gbit) {
  double gbit = f.seconds > 0 ? double(bytes) * 8 / f.seconds / 1e9 : 0;
  double gb = double(bytes) / 1e9;
  std::printf("%-36s %7.2f Gbit/s %7.2f CPU s/GB %6.2f of veth", name.c_str(), gbit, f.cpu / gb,
              veth_gbit > 0 ? gbit / veth_gbit : 0);
  if (reflector_gbit > 0) std::printf(" %6.2f of reflector", gbit / reflector_gbit);
  std::printf("\n");
}

std::vector<std::string> Split(const std::string& list) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    if (comma > start) out.push_back(list.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

bool Listed(const std::string& list, const std::string& name) {
  auto items = Split(list);
  return std::find(items.begin(), items.end(), name) != items.end();
}

double Gbit(size_t bytes, const Figures& f) { return f.seconds > 0 ? double(bytes) * 8 / f.seconds / 1e9 : 0; }

// RFC 1624: a 16-bit one's-complement checksum after four address bytes
// changed from `from` to `to`.
void AdjustChecksum(uint8_t* check, const uint8_t* from, const uint8_t* to) {
  uint32_t sum = static_cast<uint16_t>(~((check[0] << 8) | check[1]));
  for (int i = 0; i < 4; i += 2) {
    sum += static_cast<uint16_t>(~((from[i] << 8) | from[i + 1]));
    sum += static_cast<uint16_t>((to[i] << 8) | to[i + 1]);
  }
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  uint16_t v = static_cast<uint16_t>(~sum);
  check[0] = static_cast<uint8_t>(v >> 8);
  check[1] = static_cast<uint8_t>(v);
}

// The reference: a TUN device whose packets a loop reads one at a time and
// writes straight back with their addresses rewritten, so the client's
// segments to kReflected reach a kernel listener on the adapter's own address
// from the adapter's peer address, and the answers return the same way. What
// it costs is the least any stack on a TUN device pays per packet.
class Reflector {
 public:
  explicit Reflector(uint32_t mtu) : mtu_(mtu) {}
  ~Reflector() { Stop(); }

  // In the engine's namespace (the calling thread's).
  Error Start() {
    tarvo::platform::TunConfig c;
    c.name = "tvbref";
    c.mtu = mtu_;
    c.inet4_address = {*corvane::Prefix::Parse("198.18.42.1/30")};
    c.auto_route = true;
    c.inet4_route_address = {*corvane::Prefix::Parse(std::string(kReflected) + "/32")};
    auto dev = tarvo::platform::TunDevice::Create(c);
    if (!dev) return dev.error();
    dev_ = std::move(*dev);
    if (Error err = dev_->Start()) return err;
    loop_ = std::thread([this] { Loop(); });
    return {};
  }
  void Stop() {
    stop_ = true;
    if (loop_.joinable()) loop_.join();
    if (dev_) dev_->Close();
  }

 private:
  void Loop() {
    const uint8_t client[4] = {198, 18, 42, 1}, peer[4] = {198, 18, 42, 2}, server[4] = {192, 0, 2, 11};
    std::vector<uint8_t> buf(65536);
    pollfd pfd{dev_->fd(), POLLIN, 0};
    while (!stop_) {
      if (::poll(&pfd, 1, 100) <= 0) continue;
      ssize_t n = ::read(dev_->fd(), buf.data(), buf.size());
      if (n < 40 || (buf[0] >> 4) != 4 || buf[9] != 6) continue;
      uint8_t* p = buf.data();
      const size_t ihl = size_t(p[0] & 15) * 4;
      uint8_t* src = p + 12;
      uint8_t* dst = p + 16;
      uint8_t* tcp_check = p + ihl + 16;
      uint8_t new_src[4], new_dst[4];
      if (std::memcmp(dst, server, 4) == 0) {
        std::memcpy(new_src, peer, 4);
        std::memcpy(new_dst, src, 4);
      } else if (std::memcmp(dst, peer, 4) == 0) {
        std::memcpy(new_src, server, 4);
        std::memcpy(new_dst, client, 4);
      } else {
        continue;
      }
      AdjustChecksum(p + 10, src, new_src);
      AdjustChecksum(p + 10, dst, new_dst);
      AdjustChecksum(tcp_check, src, new_src);
      AdjustChecksum(tcp_check, dst, new_dst);
      std::memcpy(src, new_src, 4);
      std::memcpy(dst, new_dst, 4);
      [[maybe_unused]] ssize_t w = ::write(dev_->fd(), p, size_t(n));
    }
  }

  uint32_t mtu_;
  std::unique_ptr<tarvo::platform::TunDevice> dev_;
  std::thread loop_;
  std::atomic<bool> stop_{false};
};

int engine_threads = 2;

// A whole engine from a profile: the "tun" inbound, the router and the direct
// outbound bound to the underlay, on two threads (--engine-threads) in the
// engine's namespace, beside half as many lanes (at least one), as the agent
// runs it.
class Engine {
 public:
  Error Start(const std::string& stack, uint32_t mtu) {
    std::string profile = R"({"log":{"level":"warn"},"inbounds":[{"type":"tun","tag":"tun","interface_name":"tvbtun",)"
                          R"("address":["198.18.42.1/30"],"auto_route":true,"route_exclude_address":["10.0.0.0/8"],)"
                          R"("mtu":)" + std::to_string(mtu) + R"(,"stack":")" + stack +
                          R"("},{"type":"mixed","tag":"socks","listen":"127.0.0.1","listen_port":)" +
                          std::to_string(kSocksPort) + R"(}],"outbounds":[{"type":"direct","tag":"direct"}],)"
                          R"("route":{"default_interface":"tvbup0","final":"direct"}})";
    corvane::route::RegisterCoreConstructors();
    ContextPtr ctx = corvane::include::Context(corvane::Context::Background());
    adapter::RegisterService<asio::io_context>(ctx, io_);
    corvane::listener::RegisterLanes(ctx, lanes_.Executors());
    // As the agent runs it: the system's DNS settings stay.
    ctx = corvane::WithValue(ctx, corvane::tun::windowsPreserveSystemDNSKey, true);
    auto parsed = corvane::option::ParseOptions(ctx, profile);
    if (!parsed) return parsed.error();
    corvane::Options options;
    options.options = std::move(parsed).value();
    options.context = ctx;
    for (int i = 0; i < engine_threads; i++) {
      threads_.emplace_back([io = io_] {
        if (Join(kNsEngine)) io->run();
      });
    }
    Error err;
    std::thread starter([&] {
      if (!Join(kNsEngine)) {
        err = Error::New("join the engine's namespace");
        return;
      }
      // From here, so the lanes' threads are in the namespace too.
      lanes_.Start();
      auto box = corvane::Corvane::New(std::move(options));
      if (!box) {
        err = box.error();
        return;
      }
      box_ = std::move(*box);
      err = box_->Start();
    });
    starter.join();
    return err;
  }
  // CPU seconds of the engine's threads so far (its own work: the client
  // and the sinks run on other threads).
  double ThreadCpu() const {
    double total = 0;
    std::vector<const std::thread*> all;
    for (const auto& t : threads_) all.push_back(&t);
    for (const auto& t : const_cast<tarvo::EventLoops&>(lanes_).threads()) all.push_back(&t);
    for (const std::thread* t : all) {
      clockid_t id;
      timespec ts{};
      if (pthread_getcpuclockid(const_cast<std::thread*>(t)->native_handle(), &id) == 0 &&
          clock_gettime(id, &ts) == 0) {
        total += double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
      }
    }
    return total;
  }

  ~Engine() {
    if (box_) {
      std::thread closer([this] {
        if (Join(kNsEngine)) box_->Close();
        box_.reset();
      });
      closer.join();
    }
    guard_.reset();
    io_->stop();
    for (auto& t : threads_) t.join();
    lanes_.Stop();
  }

 private:
  // Before the io_context, so it goes after it: the io_context's queued work
  // may hold the lanes' objects.
  tarvo::EventLoops lanes_{static_cast<size_t>(engine_threads / 2)};
  std::shared_ptr<asio::io_context> io_ = std::make_shared<asio::io_context>();
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(*io_);
  std::vector<std::thread> threads_;
  std::unique_ptr<corvane::Corvane> box_;
};

// Reads a counter of the engine's adapter as its own namespace shows it.
uint64_t TunCounter(const std::string& name) {
  std::string cmd = "ip netns exec " + kNsEngine + " cat /sys/class/net/tvbtun/statistics/" + name;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return 0;
  unsigned long long v = 0;
  if (std::fscanf(f, "%llu", &v) != 1) v = 0;
  ::pclose(f);
  return v;
}

long RssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// What the flows' two child processes and this one share: 10,000 flows take
// that many descriptors at the client, at the server and (twice with kernel
// TCP) in the engine, so each end is a process of its own.
struct Board {
  std::atomic<uint64_t> bytes{0};     // the server read so far
  std::atomic<int> accepted{0};       // connections the server holds open
  std::atomic<int> opened{0};         // connections the client opened
  std::atomic<int> client_stage{0};   // 1 opened, 2 written, -1 failed
  std::atomic<int> go{0};             // 1 write, 2 close and leave
  std::atomic<bool> stop_sink{false};
  std::atomic<int> sink_ready{0};     // 1 listening, -1 failed
  std::atomic<uint64_t> resent{0};    // segments the client's sockets sent again
  char error[128] = {};
};

// The server's end: accepts and drains every connection through epoll,
// counting bytes and the connections still open. In a child process.
void ManySinkProcess(Board* board) {
  int listen_fd = Join(kNsServer) ? ListenOn(kManyPort) : -1;
  if (listen_fd < 0 || ::listen(listen_fd, 4096) != 0) {
    board->sink_ready = -1;
    _exit(1);
  }
  board->sink_ready = 1;
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  ::fcntl(listen_fd, F_SETFL, O_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = listen_fd;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, listen_fd, &ev);
  static epoll_event events[256];
  static char buf[1 << 16];
  while (!board->stop_sink) {
    int n = ::epoll_wait(ep, events, 256, 100);
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == listen_fd) {
        for (;;) {
          int c = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (c < 0) break;
          epoll_event cev{};
          cev.events = EPOLLIN;
          cev.data.fd = c;
          ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
          board->accepted++;
        }
        continue;
      }
      for (;;) {
        ssize_t r = ::read(fd, buf, sizeof(buf));
        if (r > 0) {
          board->bytes += uint64_t(r);
          continue;
        }
        if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
          ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
          ::close(fd);
          board->accepted--;
        }
        break;
      }
    }
  }
  _exit(0);
}

void Fail(Board* board, const std::string& text) {
  std::snprintf(board->error, sizeof(board->error), "%s", text.c_str());
  board->client_stage = -1;
}

// The client's end: opens `count` flows to the server through the adapter
// in waves the stacks' half-open limits allow, then on the word writes
// `chunk` bytes to each in turn `rounds` times. In a child process.
void ManyClientProcess(Board* board, size_t count, size_t chunk, size_t rounds) {
  if (!Join(kNsEngine)) {
    Fail(board, "join the engine's namespace");
    _exit(1);
  }
  std::vector<int> fds;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(kManyPort);
  inet_pton(AF_INET, kServer, &sa.sin_addr);
  constexpr size_t kWave = 256;
  while (fds.size() < count) {
    std::vector<pollfd> wave;
    for (size_t i = 0; i < kWave && fds.size() + wave.size() < count; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) {
        Fail(board, std::string("socket: ") + std::strerror(errno));
        _exit(1);
      }
      ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
      wave.push_back({fd, POLLOUT, 0});
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    size_t pending = wave.size();
    while (pending > 0 && std::chrono::steady_clock::now() < until) {
      if (::poll(wave.data(), wave.size(), 100) <= 0) continue;
      for (auto& p : wave) {
        if (p.fd < 0 || p.revents == 0) continue;
        int err = 0;
        socklen_t len = sizeof(err);
        getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
          Fail(board, std::string("connect: ") + std::strerror(err));
          _exit(1);
        }
        ::fcntl(p.fd, F_SETFL, 0);  // blocking from here on
        fds.push_back(p.fd);
        p.fd = -p.fd - 1;  // poll skips it now
        pending--;
      }
    }
    if (pending > 0) {
      Fail(board, "connect: timed out");
      _exit(1);
    }
    board->opened = int(fds.size());
  }
  // Resends of the handshakes (SYNs past the stack's half-open limit) are
  // not the writes' own.
  auto resent = [&fds] {
    uint64_t n = 0;
    for (int fd : fds) {
      tcp_info info{};
      socklen_t len = sizeof(info);
      if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0) n += info.tcpi_total_retrans;
    }
    return n;
  };
  const uint64_t resent0 = resent();
  board->client_stage = 1;
  while (board->go.load() == 0) ::usleep(1000);
  std::vector<char> buf(chunk, 'y');
  for (size_t r = 0; r < rounds && board->go.load() == 1; ++r) {
    for (int fd : fds) {
      if (::write(fd, buf.data(), chunk) != ssize_t(chunk)) {
        Fail(board, std::string("write: ") + std::strerror(errno));
        _exit(1);
      }
    }
  }
  board->client_stage = 2;
  while (board->go.load() != 2) ::usleep(1000);
  // Every byte arrived by now, so no resend is still to come.
  board->resent = resent() - resent0;
  board->client_stage = 3;
  for (int fd : fds) ::close(fd);
  _exit(0);
}

bool WaitFor(const std::function<bool()>& done, double seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Packet cost with the data spread over many open flows: every flow gets
// 4 KiB in turn until about `total` bytes went; the engine threads' CPU time
// per packet through the adapter. With `idle_row`, first this process's
// resident memory and heap (the engine's alone: client and server are
// processes of their own) per open idle flow.
void FlowsRow(Engine& engine, const std::string& stack, uint32_t mtu, size_t flows, size_t total, bool idle_row) {
  std::string name = "engine, " + stack + ", MTU " + std::to_string(mtu) + ", " + std::to_string(flows) + " flows";
  void* shared = ::mmap(nullptr, sizeof(Board), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) return;
  Board* board = new (shared) Board();
  const size_t chunk = 4096;
  const size_t rounds = std::max<size_t>(2, total / (chunk * flows));
  const uint64_t expected = uint64_t(rounds) * chunk * flows;
  std::fflush(stdout);
  pid_t sink = ::fork();
  if (sink == 0) ManySinkProcess(board);
  // A flow dialled before the server listens would be refused.
  if (!WaitFor([&] { return board->sink_ready.load() != 0; }, 10) || board->sink_ready < 0) {
    std::printf("%-44s the server did not listen\n", name.c_str());
    board->stop_sink = true;
    ::waitpid(sink, nullptr, 0);
    ::munmap(shared, sizeof(Board));
    return;
  }
  // Taken before the client's flows and after the sink is up.
  malloc_trim(0);
  long rss0 = RssKiB();
  size_t heap0 = mallinfo2().uordblks;
  pid_t client = ::fork();
  if (client == 0) ManyClientProcess(board, flows, chunk, rounds);
  std::string error;
  if (!WaitFor([&] { return board->client_stage.load() != 0; }, 600) || board->client_stage < 0) {
    error = board->client_stage < 0 ? board->error : "the client never opened its flows";
  }
  if (error.empty() && !WaitFor([&] { return size_t(board->accepted.load()) == flows; }, 30)) {
    error = "only " + std::to_string(board->accepted.load()) + " flows reached the server";
  }
  if (error.empty() && idle_row) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the handshakes' last segments
    double rss = double(RssKiB() - rss0) * 1024 / double(flows);
    double heap = double(mallinfo2().uordblks - heap0) / double(flows);
    std::printf("%-44s %7.0f B RSS per idle flow %7.0f B heap (the engine's process)\n", name.c_str(), rss, heap);
  }
  if (error.empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double cpu0 = engine.ThreadCpu();
    const uint64_t in0 = TunCounter("tx_packets"), out0 = TunCounter("rx_packets");
    const uint64_t dropped0 = TunCounter("tx_dropped");
    const auto t0 = std::chrono::steady_clock::now();
    board->go = 1;
    if (!WaitFor([&] { return board->bytes.load() >= expected || board->client_stage < 0; }, 300) ||
        board->client_stage < 0) {
      error = board->client_stage < 0 ? std::string(board->error)
                                      : "the server got " + std::to_string(board->bytes.load()) + " of " +
                                            std::to_string(expected) + " bytes";
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = engine.ThreadCpu() - cpu0;
    // Into the adapter (the client's segments) and out of it (the stack's).
    const uint64_t in = TunCounter("tx_packets") - in0, out = TunCounter("rx_packets") - out0;
    const uint64_t packets = in + out;
    // Packets the adapter's queue had no room for: the clients resend them.
    const uint64_t dropped = TunCounter("tx_dropped") - dropped0;
    board->go = 2;
    if (error.empty()) WaitFor([&] { return board->client_stage.load() == 3; }, 30);
    if (error.empty()) {
      // Per packet and per byte: with the device's offloads one packet may
      // carry a whole write, so the per-byte figure is the one comparable
      // across flow counts; packets per write, in and out, say why.
      const double writes = double(rounds) * double(flows);
      std::printf("%-44s %7.2f us per packet %9llu packets %6.2f CPU s/GB %6.2f Gbit/s %7llu dropped at the adapter\n"
                  "%-44s %7.2f packets per 4 KiB write (%.2f in, %.2f out) %7llu resent by the client\n",
                  name.c_str(), packets ? cpu * 1e6 / double(packets) : 0.0,
                  static_cast<unsigned long long>(packets), cpu * 1e9 / double(expected),
                  double(expected) * 8 / seconds / 1e9, static_cast<unsigned long long>(dropped), "",
                  double(packets) / writes, double(in) / writes, double(out) / writes,
                  static_cast<unsigned long long>(board->resent.load()));
    }
  }
  if (!error.empty()) std::printf("%-44s %s\n", name.c_str(), error.c_str());
  board->go = 2;
  ::waitpid(client, nullptr, 0);
  WaitFor([&] { return board->accepted.load() == 0; }, 30);
  board->stop_sink = true;
  ::waitpid(sink, nullptr, 0);
  board->~Board();
  ::munmap(shared, sizeof(Board));
}

// The user-space stack alone: the memory it holds for each idle connection
// (the connection, its table entry and its timer), measured as heap growth
// over `count` handshakes fed to it directly.
class NullLink final : public corvane::tun::LinkEndpoint {
 public:
  uint32_t MTU() const override { return 1190; }
  asio::awaitable<Error> ReadPackets(std::span<uint8_t>, size_t, const Deliver&) override {
    co_return adapter::ErrClosed();
  }
  Error WritePacket(std::span<const uint8_t> packet) override {
    if (packet.size() >= 40) last_seq = corvane::tun::LoadU32(packet.data() + 24);
    return {};
  }
  void CloseEndpoint() override {}
  uint32_t last_seq = 0;
};

std::vector<uint8_t> Segment(const corvane::IPAddr& src, uint16_t sport, const corvane::IPAddr& dst, uint16_t dport,
                             uint8_t flags, uint32_t seq, uint32_t ack) {
  using namespace corvane::tun;
  std::vector<uint8_t> t(flags == 0x02 ? 28 : 20, 0);
  StoreU16(&t[0], sport);
  StoreU16(&t[2], dport);
  StoreU32(&t[4], seq);
  StoreU32(&t[8], ack);
  t[12] = static_cast<uint8_t>((t.size() / 4) << 4);
  t[13] = flags;
  StoreU16(&t[14], 65535);
  if (flags == 0x02) {  // MSS and window scaling, as Linux sends them
    const uint8_t options[8] = {2, 4, 0x04, 0x7E, 1, 3, 3, 7};
    std::memcpy(&t[20], options, 8);
  }
  StoreU16(&t[16], ChecksumFold(ChecksumAdd(t, PseudoHeaderSum(src, dst, kProtoTCP, uint32_t(t.size())))));
  return BuildIP(src, dst, kProtoTCP, t, 0);
}

void StackShareRow(size_t count) {
  using namespace corvane::tun;
  asio::io_context io;
  auto strand = asio::make_strand(io.get_executor());
  auto link = std::make_shared<NullLink>();
  StackCounters counters;
  std::vector<adapter::StreamPtr> accepted;
  accepted.reserve(count);
  auto engine = std::make_shared<TCPEngine>(
      strand, link, [](corvane::Socksaddr, corvane::Socksaddr) -> asio::awaitable<Error> { co_return Error(); },
      [&accepted](adapter::StreamPtr conn, corvane::Socksaddr, corvane::Socksaddr) { accepted.push_back(conn); },
      &counters);
  const auto server = *corvane::IPAddr::Parse(kServer);
  auto feed = [&](const std::vector<uint8_t>& packet) {
    asio::post(strand, [&, packet] {
      corvane::tun::Malformed why;
      if (auto p = ParseIP(packet, &why)) engine->Input(*p);
      engine->EndBatch();
    });
    io.restart();
    io.poll();
  };
  malloc_trim(0);
  const size_t heap0 = mallinfo2().uordblks;
  for (size_t i = 0; i < count; ++i) {
    auto client = corvane::IPAddr::From4({198, 18, uint8_t(100 + i / 60000), uint8_t(1 + (i / 250) % 240)});
    const uint16_t port = static_cast<uint16_t>(10000 + i % 50000);
    feed(Segment(client, port, server, 443, 0x02, 1000, 0));
    const uint32_t ours = link->last_seq;
    feed(Segment(client, port, server, 443, 0x10, 1001, ours + 1));
  }
  const size_t heap = mallinfo2().uordblks - heap0;
  std::printf("%-44s %7.0f B heap per idle connection (%zu of %zu accepted)\n", "user-space stack alone",
              double(heap) / double(count), accepted.size(), count);
  asio::post(strand, [engine] { engine->Close(); });
  io.restart();
  io.poll();
}

// Round trips of `payload`-byte datagrams to the server's echo, from the
// engine's namespace: straight to an address, or through the engine's SOCKS5
// UDP association. Median and 99th percentile in microseconds.
struct Latency {
  double median = 0, p99 = 0;
  int lost = 0;
  std::string error;
};

struct UdpPath {
  const char* ip;
  bool socks;
};

// The paths take turns in blocks of round trips, so a drift of the machine
// during the run weighs on each alike rather than on whichever ran last.
std::vector<Latency> UdpRoundTrips(const std::vector<UdpPath>& paths, int count, size_t payload) {
  constexpr int kBlock = 50;
  struct Open {
    int fd = -1, control = -1;
    std::vector<uint8_t> header;
    std::vector<double> samples;
  };
  std::vector<Latency> out(paths.size());
  std::vector<Open> open(paths.size());
  std::thread t([&] {
    if (!Join(kNsEngine)) {
      for (auto& o : out) o.error = "join the engine's namespace";
      return;
    }
    for (size_t k = 0; k < paths.size(); ++k) {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      if (paths[k].socks) {
        // Greeting, then UDP ASSOCIATE; the reply names the relay.
        int control = ::socket(AF_INET, SOCK_STREAM, 0);
        open[k].control = control;
        sockaddr_in proxy{};
        proxy.sin_family = AF_INET;
        proxy.sin_port = htons(kSocksPort);
        inet_pton(AF_INET, "127.0.0.1", &proxy.sin_addr);
        uint8_t reply[10];
        const uint8_t hello[3] = {5, 1, 0};
        const uint8_t associate[10] = {5, 3, 0, 1, 0, 0, 0, 0, 0, 0};
        if (::connect(control, reinterpret_cast<sockaddr*>(&proxy), sizeof(proxy)) != 0 ||
            ::write(control, hello, 3) != 3 || ::recv(control, reply, 2, MSG_WAITALL) != 2 || reply[1] != 0 ||
            ::write(control, associate, 10) != 10 || ::recv(control, reply, 10, MSG_WAITALL) != 10 ||
            reply[1] != 0 || reply[3] != 1) {
          out[k].error = "SOCKS5 UDP ASSOCIATE refused";
          continue;
        }
        std::memcpy(&to.sin_addr, reply + 4, 4);
        std::memcpy(&to.sin_port, reply + 8, 2);
        if (to.sin_addr.s_addr == 0) inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        open[k].header = {0, 0, 0, 1, 0, 0, 0, 0, uint8_t(kEchoPort >> 8), uint8_t(kEchoPort & 0xFF)};
        inet_pton(AF_INET, paths[k].ip, open[k].header.data() + 4);
      } else {
        to.sin_port = htons(kEchoPort);
        inet_pton(AF_INET, paths[k].ip, &to.sin_addr);
      }
      open[k].fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      ::connect(open[k].fd, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    }
    std::vector<uint8_t> in(2048);
    const int warmup = 100;
    for (int done = 0; done < count + warmup; done += kBlock) {
      for (size_t k = 0; k < paths.size(); ++k) {
        if (!out[k].error.empty()) continue;
        const auto& header = open[k].header;
        std::vector<uint8_t> msg = header;
        msg.resize(header.size() + payload, 'u');
        for (int i = done; i < std::min(done + kBlock, count + warmup); ++i) {
          corvane::tun::StoreU32(msg.data() + header.size(), uint32_t(i));
          auto t0 = std::chrono::steady_clock::now();
          ::send(open[k].fd, msg.data(), msg.size(), 0);
          bool got = false;
          while (!got) {
            pollfd p{open[k].fd, POLLIN, 0};
            if (::poll(&p, 1, 1000) <= 0) break;
            ssize_t n = ::recv(open[k].fd, in.data(), in.size(), 0);
            got = n == ssize_t(msg.size()) &&
                  std::memcmp(in.data() + header.size(), msg.data() + header.size(), 4) == 0;
          }
          double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
          if (!got) {
            out[k].lost++;
          } else if (i >= warmup) {
            open[k].samples.push_back(us);
          }
        }
      }
    }
    for (size_t k = 0; k < paths.size(); ++k) {
      if (open[k].fd >= 0) ::close(open[k].fd);
      if (open[k].control >= 0) ::close(open[k].control);
      auto& samples = open[k].samples;
      if (!out[k].error.empty()) continue;
      if (samples.empty()) {
        out[k].error = "no answers";
        continue;
      }
      std::sort(samples.begin(), samples.end());
      out[k].median = samples[samples.size() / 2];
      out[k].p99 = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
    }
  });
  t.join();
  return out;
}

void LatencyRow(const std::string& name, const Latency& l, double straight_median) {
  if (!l.error.empty()) {
    std::printf("%-44s %s\n", name.c_str(), l.error.c_str());
    return;
  }
  std::printf("%-44s median %7.1f us  p99 %7.1f us  added median %7.1f us  lost %d\n", name.c_str(), l.median,
              l.p99, l.median - straight_median, l.lost);
}

// The server's UDP echo: every datagram back to its sender, from the
// address it was sent to (one socket per address, since a datagram's answer
// has to come from where the client sent it).
void UdpEcho(const std::vector<int>& fds, std::atomic<bool>* stop) {
  std::vector<uint8_t> buf(65536);
  std::vector<pollfd> polls;
  for (int fd : fds) polls.push_back({fd, POLLIN, 0});
  while (!*stop) {
    if (::poll(polls.data(), polls.size(), 100) <= 0) continue;
    for (const auto& p : polls) {
      if (!(p.revents & POLLIN)) continue;
      sockaddr_storage from{};
      socklen_t len = sizeof(from);
      ssize_t n = ::recvfrom(p.fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n >= 0) ::sendto(p.fd, buf.data(), size_t(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  size_t mib = 256;
  std::string stacks = "gvisor,system,mixed";
  std::string mtus = "1190,65535";
  bool references = true;  // the veth and reflector rows; off to profile the engine alone
  std::string only = "stream,flows,udp,idle";
  std::string flow_counts = "10,1000,10000";
  int udp_count = 2000;
  std::string udp_paths = "straight,adapter,socks";  // one alone, to count its system calls
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--mib=", 6) == 0) mib = std::strtoul(argv[i] + 6, nullptr, 10);
    if (std::strncmp(argv[i], "--stacks=", 9) == 0) stacks = argv[i] + 9;
    if (std::strncmp(argv[i], "--mtus=", 7) == 0) mtus = argv[i] + 7;
    if (std::strcmp(argv[i], "--no-reference") == 0) references = false;
    if (std::strncmp(argv[i], "--only=", 7) == 0) only = argv[i] + 7;
    if (std::strncmp(argv[i], "--flows=", 8) == 0) flow_counts = argv[i] + 8;
    if (std::strncmp(argv[i], "--udp-count=", 12) == 0) udp_count = std::atoi(argv[i] + 12);
    if (std::strncmp(argv[i], "--udp-paths=", 12) == 0) udp_paths = argv[i] + 12;
    if (std::strncmp(argv[i], "--engine-threads=", 17) == 0) engine_threads = std::max(1, std::atoi(argv[i] + 17));
  }
  auto want = [&only](const char* part) { return Listed(only, part); };
  if (geteuid() != 0) {
    std::fprintf(stderr, "tun_bench needs root: it makes its own network namespaces\n");
    return 2;
  }
  const size_t bytes = mib << 20;
  // Ten thousand flows take up to two descriptors each in the engine, past
  // the hard limit a machine may set (20,000 on some): as root, this run
  // raises it for itself and its children; the engine raises its soft limit
  // to it as the product does.
  rlimit nofile{};
  getrlimit(RLIMIT_NOFILE, &nofile);
  constexpr rlim_t kWantedDescriptors = 1 << 17;
  if (nofile.rlim_max < kWantedDescriptors) {
    const rlim_t hard = nofile.rlim_max;
    nofile.rlim_max = kWantedDescriptors;
    if (setrlimit(RLIMIT_NOFILE, &nofile) != 0) {
      // A root without CAP_SYS_RESOURCE (a container) keeps the hard limit.
      std::printf("descriptor hard limit %llu stays (%s): kernel-TCP rows past about %llu flows fail\n",
                  static_cast<unsigned long long>(hard), std::strerror(errno),
                  static_cast<unsigned long long>(hard / 2));
    }
  }
  // Output cut short (a pager, `head`) must not end the run before its
  // namespaces are gone.
  signal(SIGPIPE, SIG_IGN);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, RemoveNamespacesAndStop);
  if (!Sh("ip netns add " + kNsEngine) || !Sh("ip netns add " + kNsServer)) return 1;
  bool ok = In(kNsEngine, "ip link set lo up") && In(kNsServer, "ip link set lo up") &&
            In(kNsEngine, "ip link add tvbup0 type veth peer name tvbup0p") &&
            In(kNsEngine, "ip link set tvbup0p netns " + kNsServer) &&
            In(kNsEngine, "ip addr add 10.99.0.1/24 dev tvbup0") && In(kNsEngine, "ip link set tvbup0 up") &&
            In(kNsServer, "ip addr add 10.99.0.2/24 dev tvbup0p") && In(kNsServer, "ip link set tvbup0p up") &&
            In(kNsServer, "ip addr add 192.0.2.10/32 dev lo") && In(kNsEngine, "ip route add default via 10.99.0.2");
  std::atomic<bool> stop{false};
  int listen_fd = -1;
  std::thread server;
  std::vector<int> echo_fds;
  std::thread echo;
  if (ok) {
    std::atomic<int> ready{0};
    server = std::thread([&] {
      listen_fd = Join(kNsServer) ? ListenOn(kSinkPort) : -1;
      ready = 1;
      if (listen_fd >= 0) Sink(listen_fd, &stop);
    });
    while (ready == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ready = 0;
    echo = std::thread([&] {
      if (Join(kNsServer)) {
        for (const char* ip : {"10.99.0.2", kServer}) {
          int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
          sockaddr_in sa{};
          sa.sin_family = AF_INET;
          sa.sin_port = htons(kEchoPort);
          inet_pton(AF_INET, ip, &sa.sin_addr);
          if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0) {
            echo_fds.push_back(fd);
          } else {
            ::close(fd);
          }
        }
      }
      ready = 1;
      if (echo_fds.size() == 2) UdpEcho(echo_fds, &stop);
    });
    while (ready == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  if (ok && want("stream")) {
    std::printf("one TCP stream of %zu MiB, client and engine in one namespace, server behind veth\n", mib);
    double veth_gbit = 0;
    if (references) {
      Figures veth = Send("10.99.0.2", kSinkPort, bytes);
      veth_gbit = Gbit(bytes, veth);
      Row("straight over veth", bytes, veth, veth_gbit, 0);
    }

    // The reflector's sink: kernel TCP in the engine's namespace.
    int reflected_fd = -1;
    std::atomic<bool> reflected_stop{false};
    std::thread reflected_sink;
    {
      std::atomic<int> ready{0};
      reflected_sink = std::thread([&] {
        reflected_fd = Join(kNsEngine) ? ListenOn(kReflectedPort) : -1;
        ready = 1;
        if (reflected_fd >= 0) Sink(reflected_fd, &reflected_stop);
      });
      while (ready == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    for (const std::string& mtu_text : Split(mtus)) {
      const uint32_t mtu = static_cast<uint32_t>(std::strtoul(mtu_text.c_str(), nullptr, 10));
      double reflector_gbit = 0;
      if (references) {
        Reflector reflector(mtu);
        Error err;
        std::thread starter([&] { err = Join(kNsEngine) ? reflector.Start() : Error::New("join namespace"); });
        starter.join();
        std::string name = "TUN reflector, MTU " + std::to_string(mtu);
        if (err) {
          std::printf("%-36s %s\n", name.c_str(), err.Text().c_str());
        } else {
          Figures f = Send(kReflected, kReflectedPort, bytes);
          reflector_gbit = Gbit(bytes, f);
          Row(name, bytes, f, veth_gbit, 0);
        }
      }
      for (const std::string& stack : Split(stacks)) {
        std::string name = std::string("engine, ") + stack + ", MTU " + std::to_string(mtu);
        Engine engine;
        if (Error err = engine.Start(stack, mtu)) {
          std::printf("%-36s %s\n", name.c_str(), err.Text().c_str());
          continue;
        }
        const double engine_cpu0 = engine.ThreadCpu();
        Figures f = Send(kServer, kSinkPort, bytes);
        Row(name, bytes, f, veth_gbit, reflector_gbit);
        // The engine's own threads: how busy the stack's strand keeps them.
        const double engine_cpu = engine.ThreadCpu() - engine_cpu0;
        std::printf("%-36s %7.2f CPU s/GB in the engine's threads, %3.0f %% of one core\n", "", engine_cpu /
                    (double(bytes) / 1e9), f.seconds > 0 ? 100 * engine_cpu / f.seconds : 0.0);
      }
    }
    if (reflected_fd >= 0) ::shutdown(reflected_fd, SHUT_RDWR);
    reflected_stop = true;
    reflected_sink.join();
  }

  if (ok && want("flows")) {
    std::printf("\npacket cost with 4 KiB writes spread over open flows, MTU 1190 (engine threads' CPU per packet "
                "through the adapter)\n");
    for (const std::string& stack : Split(stacks)) {
      Engine engine;
      if (Error err = engine.Start(stack, 1190)) {
        std::printf("engine, %s: %s\n", stack.c_str(), err.Text().c_str());
        continue;
      }
      for (const std::string& n : Split(flow_counts)) {
        size_t count = std::strtoul(n.c_str(), nullptr, 10);
        FlowsRow(engine, stack, 1190, count, size_t(64) << 20, want("idle") && count >= 10000);
      }
    }
  }

  if (ok && want("udp")) {
    std::printf("\nUDP round trips, 64-byte payloads, %d each, to an echo behind veth, MTU 1190\n", udp_count);
    for (const std::string& stack : Split(stacks)) {
      Engine engine;
      if (Error err = engine.Start(stack, 1190)) {
        std::printf("engine, %s: %s\n", stack.c_str(), err.Text().c_str());
        continue;
      }
      auto path = [&udp_paths](const char* name) { return Listed(udp_paths, name); };
      std::vector<UdpPath> paths;
      std::vector<std::string> names;
      if (path("straight")) {
        paths.push_back({"10.99.0.2", false});
        names.push_back("straight over veth");
      }
      if (path("adapter")) {
        paths.push_back({kServer, false});
        names.push_back("through the adapter, " + stack);
      }
      if (path("socks")) {
        paths.push_back({kServer, true});
        names.push_back("through the mixed inbound's SOCKS5 UDP");
      }
      auto latencies = UdpRoundTrips(paths, udp_count, 64);
      const double straight = path("straight") ? latencies.front().median : 0;
      for (size_t k = 0; k < paths.size(); ++k) LatencyRow(names[k], latencies[k], straight);
    }
  }

  if (want("idle")) {
    std::printf("\n");
    StackShareRow(10000);
  }

  stop = true;
  if (echo.joinable()) echo.join();
  for (int fd : echo_fds) ::close(fd);
  if (listen_fd >= 0) ::shutdown(listen_fd, SHUT_RDWR);
  if (server.joinable()) {
    // The sink's accept wakes on the shutdown.
    server.join();
  }
  Sh("ip netns del " + kNsEngine);
  Sh("ip netns del " + kNsServer);
  return ok ? 0 : 1;
}
