#include "engine/experimental/debug.h"

#include <malloc.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cmath>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "engine/log/factory.h"

namespace corvane::experimental {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

std::atomic<uint64_t> soft_memory_limit{0};

std::string ReadFile(const char* path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

int CountThreads() {
  std::string status = ReadFile("/proc/self/status");
  auto pos = status.find("Threads:");
  if (pos == std::string::npos) return 1;
  return std::max(1, std::atoi(status.c_str() + pos + 8));
}

http::response<http::string_body> Answer(const http::request<http::string_body>& req) {
  http::response<http::string_body> res{http::status::not_found, req.version()};
  res.keep_alive(false);
  std::string path(req.target());
  if (auto q = path.find('?'); q != std::string::npos) path.resize(q);
  const bool get = req.method() == http::verb::get;
  if (path == "/debug/gc") {
    if (!get) {
      res.result(http::status::method_not_allowed);
      return res;
    }
    res.result(http::status::no_content);
    return res;
  }
  if (path == "/debug/memory") {
    if (!get) {
      res.result(http::status::method_not_allowed);
      return res;
    }
    struct mallinfo2 mi = mallinfo2();
    std::string body = "{\n";
    body += "  \"heap\": \"" + FormatBytes(mi.uordblks + mi.hblkhd) + "\",\n";
    body += "  \"stack\": \"" + FormatBytes(0) + "\",\n";
    body += "  \"idle\": \"" + FormatBytes(mi.fordblks) + "\",\n";
    body += "  \"threads\": " + std::to_string(CountThreads()) + ",\n";
    body += "  \"rss\": -1\n}\n";
    res.result(http::status::ok);
    res.set(http::field::content_type, "application/json");
    res.body() = std::move(body);
    return res;
  }
  if (path == "/debug/pprof") {
    res.result(http::status::moved_permanently);
    res.set(http::field::location, path + "/");
    return res;
  }
  if (path == "/debug/pprof/") {
    res.result(http::status::ok);
    res.set(http::field::content_type, "text/plain");
    res.body() = "profiles:\ncmdline\n";
    return res;
  }
  if (path == "/debug/pprof/cmdline") {
    std::string cmd = ReadFile("/proc/self/cmdline");
    for (auto& c : cmd) {
      if (c == '\0') c = '\n';
    }
    res.result(http::status::ok);
    res.set(http::field::content_type, "text/plain");
    res.body() = std::move(cmd);
    return res;
  }
  return res;
}

// The listener runs its own io_context on one thread; requests are served one
// connection at a time, which is all a diagnostics endpoint needs.
class DebugServer {
 public:
  static Result<std::unique_ptr<DebugServer>> Listen(const std::string& listen) {
    auto addr = Socksaddr::Parse(listen);
    if (!addr || !addr->IsIP()) return Errorf("invalid debug listen address: {}", listen);
    std::unique_ptr<DebugServer> s(new DebugServer());
    boost::system::error_code ec;
    tcp::endpoint ep(ToAsio(addr->addr), addr->port);
    s->acceptor_.open(ep.protocol(), ec);
    if (!ec) s->acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) s->acceptor_.bind(ep, ec);
    if (!ec) s->acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Error::New(ec.message());
    s->address_ =
        Socksaddr(FromAsio(s->acceptor_.local_endpoint().address()), s->acceptor_.local_endpoint().port())
            .String();
    s->Accept();
    s->thread_ = std::thread([srv = s.get()] { srv->ioc_.run(); });
    return s;
  }

  ~DebugServer() {
    asio::post(ioc_, [this] {
      boost::system::error_code ec;
      acceptor_.close(ec);
    });
    ioc_.stop();
    if (thread_.joinable()) thread_.join();
  }

  const std::string& address() const { return address_; }

 private:
  DebugServer() : acceptor_(ioc_) {}

  void Accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket sock) {
      if (ec) {
        if (ec != asio::error::operation_aborted) {
          log::StdLogger().Error("serve debug HTTP server: ", ec.message());
        }
        return;
      }
      Serve(std::move(sock));
      Accept();
    });
  }

  void Serve(tcp::socket sock) {
    auto stream = std::make_shared<beast::tcp_stream>(std::move(sock));
    auto buffer = std::make_shared<beast::flat_buffer>();
    auto req = std::make_shared<http::request<http::string_body>>();
    stream->expires_after(std::chrono::seconds(10));
    http::async_read(*stream, *buffer, *req, [stream, buffer, req](beast::error_code ec, size_t) {
      if (ec) return;
      auto res = std::make_shared<http::response<http::string_body>>(Answer(*req));
      bool gc = res->result() == http::status::no_content;
      res->prepare_payload();
      http::async_write(*stream, *res, [stream, res, gc](beast::error_code, size_t) {
        beast::error_code ignored;
        stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
        if (gc) std::thread([] { malloc_trim(0); }).detach();
      });
    });
  }

  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::string address_;
};

std::mutex server_mu;
std::unique_ptr<DebugServer> debug_server;

void ApplyDebugListenOption(const option::DebugOptions& options) {
  std::lock_guard lock(server_mu);
  debug_server.reset();
  if (options.listen.empty()) return;
  auto server = DebugServer::Listen(options.listen);
  if (!server.ok()) {
    log::StdLogger().Error("serve debug HTTP server: ", server.error());
    return;
  }
  debug_server = std::move(*server);
}

}  // namespace

std::string FormatBytes(uint64_t bytes) {
  if (bytes < 10) return fmt::format("{} B", bytes);
  static const char* kUnits[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB"};
  int e = static_cast<int>(std::floor(std::log(static_cast<double>(bytes)) / std::log(1024.0)));
  double value = std::floor(static_cast<double>(bytes) / std::pow(1024.0, e) * 10 + 0.5) / 10;
  return value < 10 ? fmt::format("{:.1f} {}", value, kUnits[e]) : fmt::format("{:.0f} {}", value, kUnits[e]);
}

uint64_t SoftMemoryLimit() { return soft_memory_limit.load(); }

std::string DebugListenerAddress() {
  std::lock_guard lock(server_mu);
  return debug_server ? debug_server->address() : "";
}

Error ApplyDebugOptions(const option::DebugOptions& options) {
  ApplyDebugListenOption(options);
  // gc_percent, max_stack, max_threads, panic_on_fault and trace_back tune a
  // runtime this build does not have: accepted, no effect.
  if (options.memory_limit && options.memory_limit->value != 0) {
    soft_memory_limit = static_cast<uint64_t>(static_cast<double>(options.memory_limit->value) / 1.5);
  }
  if (options.oom_killer) {
    return Error::New("legacy oom_killer in debug options is removed, use oom-killer service instead");
  }
  return Error();
}

}  // namespace corvane::experimental
