// Many requests through every proxy form at once: curl keeps 64 transfers in
// flight through the mixed inbound to a loopback web server that counts each
// request by its path, so a lost answer shows as curl's time-out and a request
// sent twice or never shows in the server's count.
#include <gtest/gtest.h>

#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <map>
#include <sstream>

#include "engine/protocol/mixed/testing/loopback_inbounds.h"
#include "engine/testing/base.h"
#include "engine/testing/logger.h"
#include "engine/testing/routers.h"
#include "engine/testing/runtime.h"

namespace corvane::mixed {
namespace {

using namespace corvane::testing;
namespace testing = corvane::testing;

constexpr int kRequests = 2000;
constexpr int kInFlight = 64;

// An HTTP/1.1 server that answers every GET with its own path and keeps the
// connection unless the client asks to close it.
class CountingWebServer {
 public:
  CountingWebServer() : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(io_, Accept(), asio::detached);
    for (int i = 0; i < 2; i++) threads_.emplace_back([this] { io_.run(); });
  }
  ~CountingWebServer() {
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  uint16_t Port() const { return acceptor_.local_endpoint().port(); }
  std::map<std::string, int> Counts() const {
    std::lock_guard lock(mu_);
    return counts_;
  }

 private:
  asio::awaitable<void> Accept() {
    for (;;) {
      auto s = co_await acceptor_.async_accept(asio::make_strand(io_), asio::use_awaitable);
      asio::co_spawn(s.get_executor(), Serve(std::move(s)), asio::detached);
    }
  }
  asio::awaitable<void> Serve(asio::ip::tcp::socket s) {
    asio::streambuf in;
    for (;;) {
      boost::system::error_code ec;
      size_t n =
          co_await asio::async_read_until(s, in, "\r\n\r\n", asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      std::string head(asio::buffers_begin(in.data()), asio::buffers_begin(in.data()) + static_cast<long>(n));
      in.consume(n);
      std::istringstream lines(head);
      std::string method, path, version;
      lines >> method >> path >> version;
      bool close = version != "HTTP/1.1" || head.find("\r\nConnection: close\r\n") != std::string::npos;
      {
        std::lock_guard lock(mu_);
        counts_[path]++;
      }
      // Head and body go out in two writes, as common servers send them, so the
      // proxy sees the answer arrive in pieces.
      std::string body = path + "\n";
      std::string head_out = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                             (close ? "\r\nConnection: close" : "") + "\r\n\r\n";
      co_await asio::async_write(s, asio::buffer(head_out), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      co_await asio::async_write(s, asio::buffer(body), asio::redirect_error(asio::use_awaitable, ec));
      if (ec || close) co_return;
    }
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::vector<std::thread> threads_;
  mutable std::mutex mu_;
  std::map<std::string, int> counts_;
};

TEST(MixedStressTest, ThousandsOfRequestsThroughEveryProxyForm) {
  if (testing::Run("command -v curl").first != 0) GTEST_SKIP() << "curl missing";
  CountingWebServer web;
  TempDir dir;
  Runtime rt;
  auto logger = std::make_shared<CaptureLogger>();
  auto router = std::make_shared<DirectTestRouter>(rt.io);
  LoopbackInbounds inbounds(rt, router, logger);
  std::string open_port = inbounds.OpenPort();
  std::string locked_port = inbounds.LockedPort();
  std::string web_port = std::to_string(web.Port());

  struct Form {
    std::string name, args, host;
  };
  const Form forms[] = {
      {"socks4", "--socks4 127.0.0.1:" + open_port, "127.0.0.1"},
      {"socks4a", "--socks4a 127.0.0.1:" + open_port, "localhost"},
      {"socks5-hostname", "--socks5-hostname 127.0.0.1:" + open_port, "localhost"},
      {"socks5-credentials", "--socks5-hostname 'alice:pa%3Ass@127.0.0.1:" + locked_port + "'", "localhost"},
      {"http-forwarding", "-x http://127.0.0.1:" + open_port, "127.0.0.1"},
      {"http-connect", "-p -x http://127.0.0.1:" + open_port, "127.0.0.1"},
      {"http-proxy-user", "-x http://127.0.0.1:" + locked_port + " --proxy-user 'alice:pa:ss'", "127.0.0.1"},
      {"http-connect-proxy-user", "-p -x http://127.0.0.1:" + locked_port + " --proxy-user 'alice:pa:ss'",
       "127.0.0.1"},
  };
  struct Mode {
    std::string name, args;
  };
  const Mode modes[] = {
      {"keep-alive", ""},
      {"fresh", "-H 'Connection: close' --proxy-header 'Proxy-Connection: close'"},
  };
  for (const auto& form : forms) {
    for (const auto& mode : modes) {
      SCOPED_TRACE(form.name + " " + mode.name);
      std::string prefix = "/" + form.name + "/" + mode.name + "/";
      std::string config;
      for (int i = 0; i < kRequests; i++) {
        config += "url = \"http://" + form.host + ":" + web_port + prefix + std::to_string(i) + "\"\n";
        config += "output = \"/dev/null\"\n";
      }
      std::string config_path = dir.File(form.name + "-" + mode.name + ".conf", config);
      // Each transfer is bounded; the whole run is bounded in case curl itself stalls.
      // curl's parallel progress meter goes to standard error even when silenced.
      std::string errors_path = config_path + ".err";
      auto [status, out] =
          testing::Run("timeout 300 curl -sS --parallel --parallel-max " + std::to_string(kInFlight) +
                       " --max-time 10 -w '%{http_code}\\n' " + form.args + " " + mode.args + " -K " +
                       config_path + " 2>" + errors_path);
      EXPECT_EQ(status, 0)
          << testing::Run("tr '\\r' '\\n' <" + errors_path + " | grep 'curl:' | sort | uniq -c").second;
      int ok = 0;
      std::istringstream codes(out);
      for (std::string line; std::getline(codes, line);) ok += line == "200";
      EXPECT_EQ(ok, kRequests);
      auto counts = web.Counts();
      int seen = 0;
      std::string wrong;
      for (const auto& [path, n] : counts) {
        if (path.rfind(prefix, 0) != 0) continue;
        seen++;
        if (n != 1 && wrong.size() < 500) wrong += path + " x" + std::to_string(n) + " ";
      }
      EXPECT_EQ(seen, kRequests);
      EXPECT_TRUE(wrong.empty()) << "requests not received exactly once: " << wrong;
    }
  }
}

}  // namespace
}  // namespace corvane::mixed
