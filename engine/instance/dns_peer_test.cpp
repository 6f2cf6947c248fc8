// A whole engine from a JSON profile: a mixed inbound, a direct outbound and
// a "udp" DNS server as the final one. curl asks the inbound for a name that
// only a dnsmasq on loopback knows, and reaches python's HTTP server under it.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <thread>

#include "engine/adapter/service_map.h"
#include "engine/common/pause/pause.h"
#include "engine/include/registry.h"
#include "engine/instance/corvane.h"
#include "engine/option/options.h"
#include "engine/route/router.h"

namespace corvane {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Binding to port 0 makes the kernel choose an unused port. The acceptor closes on return, which
// frees the port for the process that is to listen on it.
uint16_t FreeTCPPort() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// TCP and UDP ports are separate spaces, so a port for DNS has to be tried with a UDP socket.
uint16_t FreeUDPPort() {
  asio::io_context io;
  asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return s.local_endpoint().port();
}

// A child process, ended with SIGTERM when the object goes.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    pid_ = fork();
    if (pid_ == 0) {
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      // execvp finds the end of the argument list by this null pointer.
      args.push_back(nullptr);
      execvp(args[0], args.data());
      // Reached only if execvp failed. _exit leaves without running the exit handlers and stream
      // flushes copied from the parent; 127 is the shell's code for a command not found.
      _exit(127);
    }
  }
  ~Child() {
    // A failed fork leaves pid_ at -1, and kill with -1 would signal every process the user may
    // signal. The wait after the signal reaps the child, so no zombie remains.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = -1;
};

bool WaitTCP(uint16_t port) {
  // Up to 250 tries with 20 ms between them, about five seconds in all. Each try uses a new
  // socket.
  for (int i = 0; i < 250; i++) {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (!ec) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

int Shell(const std::string& command) {
  int status = std::system((command + " >/dev/null 2>&1").c_str());
  // A command that did not exit normally, for example one ended by a signal, gives -1, which no
  // exit code can equal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(EngineDNSPeerTest, CurlReachesANameOnlyDnsmasqKnows) {
  if (Shell("command -v dnsmasq") != 0 || Shell("command -v curl") != 0)
    GTEST_SKIP() << "needs dnsmasq and curl";
  const uint16_t dns_port = FreeUDPPort();
  const uint16_t http_port = FreeTCPPort();
  const uint16_t proxy_port = FreeTCPPort();
  // The -k flag keeps dnsmasq in the foreground, so the forked pid is the server itself and the
  // destructor's signal reaches it. With --no-resolv it has no upstream to ask about other names.
  Child dnsmasq({"dnsmasq", "-k", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                 "--pid-file=", "--bind-interfaces", "--listen-address=127.0.0.1",
                 "--port=" + std::to_string(dns_port), "--address=/game.test/127.0.0.1"});
  Child http(
      {"python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory", "/", std::to_string(http_port)});
  ASSERT_TRUE(WaitTCP(http_port)) << "http.server did not start";
  // UDP has no connection to probe, so a real query is repeated until it is answered. Running out
  // of tries is not a failure here; the curl check decides.
  for (int i = 0;
       i < 100 && Shell("kdig -p " + std::to_string(dns_port) + " @127.0.0.1 game.test +short") != 0; i++) {
    std::this_thread::sleep_for(20ms);
  }

  route::RegisterCoreConstructors();
  auto io = std::make_shared<asio::io_context>();
  // Without the guard, run() would return at once in both threads, as there is no work yet.
  auto guard = asio::make_work_guard(*io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; i++) threads.emplace_back([io] { io->run(); });
  ContextPtr ctx = include::Context(Context::Background());
  adapter::RegisterService<asio::io_context>(ctx, io);

  auto parsed = option::ParseOptions(ctx, R"({
    "log": {"level": "debug"},
    "dns": {"servers": [{"type": "udp", "tag": "dnsmasq", "server": "127.0.0.1", "server_port": )" +
                                              std::to_string(dns_port) + R"(}], "final": "dnsmasq"},
    "inbounds": [{"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1", "listen_port": )" +
                                              std::to_string(proxy_port) + R"(}],
    "outbounds": [{"type": "direct", "tag": "direct"}]
  })");
  ASSERT_TRUE(parsed.ok()) << parsed.error().Text();
  Options options;
  options.options = std::move(parsed).value();
  options.context = ctx;
  auto box = Corvane::New(std::move(options));
  ASSERT_TRUE(box.ok()) << box.error().Text();
  Error started = (*box)->Start();
  // EXPECT rather than ASSERT, so that a failed start still reaches the shutdown below.
  EXPECT_FALSE(started) << started.Text();

  if (!started) {
    // With --socks5-hostname curl passes the name on unresolved, so the lookup happens in the
    // engine and has to go through dnsmasq.
    EXPECT_EQ(Shell("curl -s -o /dev/null --max-time 10 --socks5-hostname 127.0.0.1:" +
                    std::to_string(proxy_port) + " http://game.test:" + std::to_string(http_port) + "/"),
              0);
    // A name nobody knows fails at the proxy, not in the engine.
    EXPECT_NE(Shell("curl -s -o /dev/null --max-time 10 --socks5-hostname 127.0.0.1:" +
                    std::to_string(proxy_port) + " http://nowhere.test:" + std::to_string(http_port) + "/"),
              0);
  }
  // The engine is closed and destroyed while the io threads still run. Only then is the loop
  // stopped and the threads joined.
  EXPECT_FALSE((*box)->Close());
  box->reset();
  guard.reset();
  io->stop();
  for (auto& t : threads) t.join();
  // ctx still carries the service map, so the entries are taken out by hand. The pause manager was
  // not registered by this test and has to be looked up first.
  if (auto map = adapter::ServiceMapFromContext(ctx)) {
    map->Unregister<asio::io_context>(io);
    if (auto pause = map->Get<pause::Manager>()) map->Unregister(pause);
  }
}

}  // namespace
}  // namespace corvane
