// One TCP stream through the "tun" inbound of a whole engine: a client in one
// network namespace sends to a server in another over a veth underlay,
// through the adapter, each stack, the router and the direct outbound, whose
// sockets leave by the underlay ("default_interface"). Beside it, in the same
// run: the same stream straight over the veth, and a TUN reference, a
// header-rewriting reflector (one read and one write per packet, kernel TCP
// at both ends) at the same MTU. Needs root (it makes and removes its own
// namespaces).
//
//   tun_bench [--mib=256]
//
// Prints Gbit/s, the process's CPU seconds per GB (client, engine, reflector
// and server all run in this process, in every row alike) and the ratios to
// the veth and to the reflector.

#include <arpa/inet.h>
#include <fcntl.h>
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
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>

#include "engine/adapter/service_map.h"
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
constexpr const char* kServer = "192.0.2.10";
constexpr const char* kReflected = "192.0.2.11";
const std::string kNsEngine = "tvbenchA" + std::to_string(getpid());
const std::string kNsServer = "tvbenchB" + std::to_string(getpid());

bool Sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }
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

// A whole engine from a profile: the "tun" inbound, the router and the direct
// outbound bound to the underlay, on two threads in the engine's namespace.
class Engine {
 public:
  Error Start(const std::string& stack, uint32_t mtu) {
    std::string profile = R"({"log":{"level":"warn"},"inbounds":[{"type":"tun","tag":"tun","interface_name":"tvbtun",)"
                          R"("address":["198.18.42.1/30"],"auto_route":true,"route_exclude_address":["10.0.0.0/8"],)"
                          R"("mtu":)" + std::to_string(mtu) + R"(,"stack":")" + stack +
                          R"("}],"outbounds":[{"type":"direct","tag":"direct"}],)"
                          R"("route":{"default_interface":"tvbup0","final":"direct"}})";
    corvane::route::RegisterCoreConstructors();
    ContextPtr ctx = corvane::include::Context(corvane::Context::Background());
    adapter::RegisterService<asio::io_context>(ctx, io_);
    // As the agent runs it: the system's DNS settings stay.
    ctx = corvane::WithValue(ctx, corvane::tun::windowsPreserveSystemDNSKey, true);
    auto parsed = corvane::option::ParseOptions(ctx, profile);
    if (!parsed) return parsed.error();
    corvane::Options options;
    options.options = std::move(parsed).value();
    options.context = ctx;
    for (int i = 0; i < 2; i++) {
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
  }

 private:
  std::shared_ptr<asio::io_context> io_ = std::make_shared<asio::io_context>();
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(*io_);
  std::vector<std::thread> threads_;
  std::unique_ptr<corvane::Corvane> box_;
};

}  // namespace

int main(int argc, char** argv) {
  size_t mib = 256;
  std::string stacks = "gvisor,system,mixed";
  std::string mtus = "1190,65535";
  bool references = true;  // the veth and reflector rows; off to profile the engine alone
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--mib=", 6) == 0) mib = std::strtoul(argv[i] + 6, nullptr, 10);
    if (std::strncmp(argv[i], "--stacks=", 9) == 0) stacks = argv[i] + 9;
    if (std::strncmp(argv[i], "--mtus=", 7) == 0) mtus = argv[i] + 7;
    if (std::strcmp(argv[i], "--no-reference") == 0) references = false;
  }
  if (geteuid() != 0) {
    std::fprintf(stderr, "tun_bench needs root: it makes its own network namespaces\n");
    return 2;
  }
  const size_t bytes = mib << 20;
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
  if (ok) {
    std::atomic<int> ready{0};
    server = std::thread([&] {
      listen_fd = Join(kNsServer) ? ListenOn(kSinkPort) : -1;
      ready = 1;
      if (listen_fd >= 0) Sink(listen_fd, &stop);
    });
    while (ready == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  if (ok) {
    std::printf("one TCP stream of %zu MiB, client and engine in one namespace, server behind veth\n", mib);
    double veth_gbit = 0;
    if (references) {
      Figures veth = Send("10.99.0.2", kSinkPort, bytes);
      veth_gbit = Gbit(bytes, veth);
      Row("straight over veth", bytes, veth, veth_gbit, 0);
    }

    // The reflector's sink: kernel TCP in the engine's namespace.
    int reflected_fd = -1;
    std::thread reflected_sink;
    {
      std::atomic<int> ready{0};
      reflected_sink = std::thread([&] {
        reflected_fd = Join(kNsEngine) ? ListenOn(kReflectedPort) : -1;
        ready = 1;
        if (reflected_fd >= 0) Sink(reflected_fd, &stop);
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
        Row(name, bytes, Send(kServer, kSinkPort, bytes), veth_gbit, reflector_gbit);
      }
    }
    if (reflected_fd >= 0) ::shutdown(reflected_fd, SHUT_RDWR);
    stop = true;
    reflected_sink.join();
  }

  stop = true;
  if (listen_fd >= 0) ::shutdown(listen_fd, SHUT_RDWR);
  if (server.joinable()) {
    // The sink's accept wakes on the shutdown.
    server.join();
  }
  Sh("ip netns del " + kNsEngine);
  Sh("ip netns del " + kNsServer);
  return ok ? 0 : 1;
}
