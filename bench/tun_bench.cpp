// One TCP stream through the "tun" inbound: a client in one network namespace
// sends to a server in another over a veth underlay, through the adapter,
// each stack and a router whose sockets leave by the underlay; beside it the
// same stream straight over the veth. Needs root (it makes and removes its
// own namespaces).
//
//   tun_bench [--mib=256]
//
// Prints Gbit/s and the process's CPU seconds per GB (client, engine and
// server all run in this process, in both rows alike).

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

#include "engine/adapter/service_map.h"
#include "engine/adapter/socket_conn.h"
#include "engine/common/bufio/copy.h"
#include "engine/common/bufio/handshake.h"
#include "engine/option/tun.h"
#include "engine/protocol/tun/inbound.h"

namespace {

namespace asio = boost::asio;
namespace adapter = corvane::adapter;
using asio::ip::tcp;
using corvane::ContextPtr;
using corvane::Error;

constexpr uint16_t kSinkPort = 5201;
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

// Warnings and errors to stderr; the rest is dropped.
class StderrLogger : public corvane::log::ContextLogger {
 public:
  bool Enabled(uint8_t level) const override { return level <= corvane::log::LevelWarn; }
  void Log(const ContextPtr&, uint8_t, std::string_view message) override {
    std::fprintf(stderr, "%.*s\n", int(message.size()), message.data());
  }
};

// Dials every flow through the underlay and relays it; pre-match accepts all.
class UnderlayRouter : public adapter::Router {
 public:
  Error Start(adapter::StartStage) override { return {}; }
  Error Close() override { return {}; }
  Error Initialize(const std::vector<corvane::option::Rule>&, const std::vector<corvane::option::RuleSet>&) override {
    return {};
  }
  Error RouteConnection(ContextPtr, adapter::StreamPtr, adapter::InboundContext) override { return {}; }
  Error RoutePacketConnection(ContextPtr, adapter::PacketConnPtr, adapter::InboundContext) override { return {}; }
  void RoutePacketConnectionEx(ContextPtr, adapter::PacketConnPtr conn, adapter::InboundContext,
                               adapter::OnClose on_close) override {
    conn->Close();
    on_close(Error());
  }
  void AppendTracker(std::shared_ptr<adapter::ConnectionTracker>) override {}
  bool NeedFindProcess() const override { return false; }
  void ResetNetwork() override {}
  std::optional<std::shared_ptr<adapter::RuleSet>> RuleSetByTag(const std::string&) const override {
    return std::nullopt;
  }
  std::vector<std::shared_ptr<adapter::Rule>> Rules() const override { return {}; }
  asio::awaitable<corvane::Result<adapter::DirectRouteDestinationPtr>> PreMatch(adapter::InboundContext,
                                                                                adapter::DirectRouteContextPtr,
                                                                                std::chrono::nanoseconds,
                                                                                bool) override {
    co_return adapter::DirectRouteDestinationPtr();
  }
  void RouteConnectionEx(ContextPtr, adapter::StreamPtr conn, adapter::InboundContext metadata,
                         adapter::OnClose on_close) override {
    asio::co_spawn(conn->GetExecutor(), Relay(conn, metadata.destination, on_close), asio::detached);
  }

 private:
  static asio::awaitable<void> Relay(adapter::StreamPtr conn, corvane::Socksaddr to, adapter::OnClose on_close) {
    tcp::socket sock(conn->GetExecutor());
    auto ep = adapter::ToTcpEndpoint(to);
    boost::system::error_code ec;
    sock.open(ep->protocol(), ec);
    const char* dev = "tvbup0";
    ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_BINDTODEVICE, dev, socklen_t(std::strlen(dev)));
    co_await sock.async_connect(*ep, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      std::fprintf(stderr, "dial %s: %s\n", to.String().c_str(), ec.message().c_str());
      conn->Close();
      on_close(adapter::FromErrorCode(ec));
      co_return;
    }
    auto out = adapter::NewTcpStream(std::move(sock));
    co_await corvane::bufio::ReportHandshakeSuccess(conn, out);
    co_await corvane::bufio::Relay(conn, out);
    conn->Close();
    out->Close();
    on_close(Error());
  }
};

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
Figures Send(const char* ip, size_t bytes) {
  Figures f;
  std::thread t([&] {
    if (!Join(kNsEngine)) return;
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(kSinkPort);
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

void Row(const char* name, size_t bytes, const Figures& f, double reference_gbit) {
  double gbit = f.seconds > 0 ? double(bytes) * 8 / f.seconds / 1e9 : 0;
  double gb = double(bytes) / 1e9;
  std::printf("%-40s %8.2f Gbit/s %8.2f CPU s/GB %8.2f of veth\n", name, gbit, f.cpu / gb,
              reference_gbit > 0 ? gbit / reference_gbit : 0);
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = 256;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--mib=", 6) == 0) mib = std::strtoul(argv[i] + 6, nullptr, 10);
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
      if (!Join(kNsServer)) return;
      listen_fd = ::socket(AF_INET, SOCK_STREAM, 0);
      int one = 1;
      setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(kSinkPort);
      bind(listen_fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
      listen(listen_fd, 16);
      ready = 1;
      Sink(listen_fd, &stop);
    });
    while (ready == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  if (ok) {
    std::printf("one TCP stream of %zu MiB, client and engine in one namespace, server behind veth\n", mib);
    Figures veth = Send("10.99.0.2", bytes);
    double veth_gbit = veth.seconds > 0 ? double(bytes) * 8 / veth.seconds / 1e9 : 0;
    Row("straight over veth", bytes, veth, veth_gbit);

    struct Case {
      const char* stack;
      uint32_t mtu;
    } cases[] = {{"gvisor", 1190}, {"gvisor", 65535}, {"system", 1190}, {"system", 65535}};
    for (const auto& c : cases) {
      auto io = std::make_shared<asio::io_context>();
      auto guard = asio::make_work_guard(*io);
      ContextPtr ctx = adapter::ContextWithServiceMap(corvane::Context::Background());
      adapter::RegisterService<asio::io_context>(ctx, io);
      // As the agent runs it: the system's DNS settings stay.
      ctx = corvane::WithValue(ctx, corvane::tun::windowsPreserveSystemDNSKey, true);
      std::vector<std::thread> threads;
      for (int i = 0; i < 2; i++) {
        threads.emplace_back([&] {
          if (Join(kNsEngine)) io->run();
        });
      }
      corvane::option::TunInboundOptions o;
      o.interface_name = "tvbtun";
      o.mtu = c.mtu;
      o.address = {*corvane::Prefix::Parse("198.18.42.1/30")};
      o.auto_route = true;
      o.route_exclude_address = {*corvane::Prefix::Parse("10.0.0.0/8")};
      o.stack = c.stack;
      auto in = corvane::tun::Inbound::New(ctx, std::make_shared<UnderlayRouter>(), std::make_shared<StderrLogger>(),
                                           "tun", o);
      Error err;
      if (in) {
        std::thread starter([&] {
          if (!Join(kNsEngine)) return;
          err = (*in)->Start(adapter::StartStateStart);
          if (!err) err = (*in)->Start(adapter::StartStatePostStart);
        });
        starter.join();
      } else {
        err = in.error();
      }
      std::string name = std::string("through the adapter, ") + c.stack + ", MTU " + std::to_string(c.mtu);
      if (err) {
        std::printf("%-40s %s\n", name.c_str(), err.Text().c_str());
      } else {
        Row(name.c_str(), bytes, Send("192.0.2.10", bytes), veth_gbit);
      }
      if (in) (*in)->Close();
      guard.reset();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      io->stop();
      for (auto& t : threads) t.join();
    }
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
