/*
 * A Runtime supplies the threads and the service context, and a router built on its io_context
 * takes the flows that an inbound hands over. DirectTestRouter records a flow's metadata, dials or
 * opens a socket, moves the data and reports the end through on_close. The test thread watches
 * from outside, polling FlowRecorder and CaptureLogger, whose shared lists are guarded by mutexes
 * because the io threads fill them. EchoServers gives flows a destination with its own io_context,
 * separate from the Runtime's.
 */
#pragma once
// Test scaffolding for the proxy inbounds and outbounds: an io_context in a
// service map, a logger that keeps its lines, a router that dials directly,
// and loopback echo servers.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/adapter/router.h"
#include "engine/adapter/service_map.h"
#include "engine/adapter/socket_conn.h"
#include "engine/common/bufio/copy.h"
#include "engine/common/bufio/handshake.h"
#include "engine/log/logger.h"

namespace corvane::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Stores a line as the level number, a space and the message, so a search text can include the
// level: level 3 with "closed" is kept as "3 closed".
class CaptureLogger : public log::ContextLogger {
 public:
  // Accepting all levels keeps the lowest-level lines available to assertions too.
  bool Enabled(uint8_t) const override { return true; }
  void Log(const ContextPtr&, uint8_t level, std::string_view message) override {
    std::lock_guard lock(mu_);
    lines_.push_back(std::to_string(level) + " " + std::string(message));
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Waits until a line contains `text`.
  bool WaitFor(const std::string& text, std::chrono::milliseconds timeout = 3s) const {
    // The line may be written on an io thread after the client has already finished, so a single
    // look could come too early. Polling takes the lock anew in Has, leaving Log free to run
    // between looks.
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (Has(text)) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  // Looks once without waiting. For a check that something is absent, first wait for a later line,
  // so that the logging in question has already happened.
  bool Has(const std::string& text) const {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  std::string All() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// An engine-like runtime: the io_context the sockets run on, in a context.
struct Runtime {
  // The work guard keeps run() from returning while no socket is open yet. It is built from *io,
  // so io has to stay declared before it; the threads start last, once the other members exist.
  Runtime() : io(std::make_shared<asio::io_context>()), guard(asio::make_work_guard(*io)) {
    ctx = adapter::ContextWithServiceMap(Context::Background());
    adapter::RegisterService<asio::io_context>(ctx, io);
    for (int i = 0; i < 2; i++) threads.emplace_back([this] { io->run(); });
  }
  // Lets the flows wind down first: destroying suspended coroutines is a
  // test artefact, not something the engine does.
  ~Runtime() {
    // With the guard gone, run() returns by itself when the last operation ends, and io->stopped()
    // turns true. The loop allows 300 x 10 ms = 3 s for that before stop() cuts off whatever
    // remains. The threads must be joined here, as destroying a joinable std::thread terminates
    // the process.
    guard.reset();
    for (int i = 0; i < 300 && !io->stopped(); i++) std::this_thread::sleep_for(10ms);
    io->stop();
    for (auto& t : threads) t.join();
  }
  std::shared_ptr<asio::io_context> io;
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  ContextPtr ctx;
  std::vector<std::thread> threads;
};

// A router for inbound tests: it serves only the Ex entry points and keeps
// every flow's metadata for the test to look at.
class FlowRecorder : public adapter::ConnectionRouterEx {
 public:
  Error RouteConnection(ContextPtr, adapter::StreamPtr, adapter::InboundContext) override {
    return Error::New("unused");
  }
  Error RoutePacketConnection(ContextPtr, adapter::PacketConnPtr, adapter::InboundContext) override {
    return Error::New("unused");
  }
  std::vector<adapter::InboundContext> Flows() const {
    std::lock_guard lock(mu_);
    return flows_;
  }
  // Waits up to two seconds for `n` flows to have been routed.
  bool WaitFlows(size_t n) const {
    for (int i = 0; i < 400 && Flows().size() < n; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Counts again after the loop, so a flow recorded during the last sleep still counts.
    return Flows().size() >= n;
  }

 protected:
  void Record(const adapter::InboundContext& m) {
    std::lock_guard lock(mu_);
    flows_.push_back(m);
  }

 private:
  mutable std::mutex mu_;
  std::vector<adapter::InboundContext> flows_;
};

// Routes every flow straight to its destination, as the router will. A TCP
// flow runs on its connection's strand, the dialed socket included: streams
// are only used from their own executor.
class DirectTestRouter : public FlowRecorder {
 public:
  explicit DirectTestRouter(std::shared_ptr<asio::io_context> io) : io_(std::move(io)) {}

  void RouteConnectionEx(ContextPtr, adapter::StreamPtr conn, adapter::InboundContext metadata,
                         adapter::OnClose on_close) override {
    // Recorded before dialing, so a flow whose destination can't be reached is still visible to
    // the test.
    Record(metadata);
    // The lambda is handed over uncalled: co_spawn then keeps the closure, and with it the
    // captured conn and metadata, alive until the coroutine ends. The raw this pointer is not kept
    // alive, so the router must outlive its flows.
    asio::co_spawn(
        conn->GetExecutor(),
        [this, conn, metadata, on_close]() -> asio::awaitable<void> {
          auto strand = conn->GetExecutor();
          asio::ip::tcp::socket sock(strand);
          boost::system::error_code ec;
          std::vector<asio::ip::tcp::endpoint> eps;
          if (metadata.destination.IsIP()) {
            eps.push_back(*adapter::ToTcpEndpoint(metadata.destination));
          } else {
            asio::ip::tcp::resolver resolver(*io_);
            auto rs = co_await resolver.async_resolve(metadata.destination.fqdn,
                                                      std::to_string(metadata.destination.port),
                                                      asio::redirect_error(asio::use_awaitable, ec));
            for (auto& r : rs) eps.push_back(r.endpoint());
          }
          if (!ec) {
            ec = asio::error::host_not_found;
            for (auto& ep : eps) {
              boost::system::error_code e2;
              // A failed attempt leaves the socket open with its address family, so the next
              // endpoint gets a new one; async_connect opens it for the right family.
              sock = asio::ip::tcp::socket(strand);
              co_await sock.async_connect(ep, asio::redirect_error(asio::use_awaitable, e2));
              ec = e2;
              if (!ec) break;
            }
          }
          if (ec) {
            Error err = adapter::FromErrorCode(ec);
            // The failure is reported while conn is still open, then conn is closed, and on_close
            // comes last with the same error.
            co_await bufio::ReportHandshakeFailure(conn, err);
            conn->Close();
            on_close(err);
            co_return;
          }
          auto out = adapter::NewTcpStream(std::move(sock));
          // Awaited before Relay starts, so no relayed byte can overtake the handshake's outcome.
          co_await bufio::ReportHandshakeSuccess(conn, out);
          co_await bufio::Relay(conn, out);
          conn->Close();
          out->Close();
          // An empty Error is passed whatever made Relay return; only a failed dial reports an
          // error here.
          on_close(Error());
        },
        asio::detached);
  }

  void RoutePacketConnectionEx(ContextPtr, adapter::PacketConnPtr conn, adapter::InboundContext metadata,
                               adapter::OnClose on_close) override {
    Record(metadata);
    // As a route rule with "udp_timeout" would.
    if (auto t = std::dynamic_pointer_cast<adapter::IdleTimeoutConn>(conn); t && udp_timeout.count() > 0)
      t->SetTimeout(udp_timeout);
    // Opened for IPv4 without binding; the first send makes the system pick a port, and replies to
    // it arrive on this same socket. One socket serves all destinations of the flow.
    auto sock = std::make_shared<asio::ip::udp::socket>(asio::make_strand(*io_), asio::ip::udp::v4());
    // Uplink on the flow's executor, downlink on the socket's.
    asio::co_spawn(conn->GetExecutor(), Uplink(conn, sock, on_close), asio::detached);
    asio::co_spawn(sock->get_executor(), Downlink(conn, sock), asio::detached);
  }

  static asio::awaitable<void> Uplink(adapter::PacketConnPtr conn,
                                      std::shared_ptr<asio::ip::udp::socket> sock,
                                      adapter::OnClose on_close) {
    for (;;) {
      auto buf = adapter::PacketBuffer::New();
      auto r = co_await conn->ReadPacket(buf);
      if (!r) break;
      auto ep = adapter::ToUdpEndpoint(*r);
      // A packet whose destination yields no UDP endpoint is dropped, and the flow goes on.
      if (!ep) continue;
      boost::system::error_code ec;
      // The error is ignored, so a failed send loses one datagram. Without ec the call would throw
      // and skip the closing steps below.
      sock->send_to(asio::buffer(buf.data(), buf.size()), *ep, 0, ec);
    }
    // The close is posted to the socket's strand because Downlink is using the socket there. It
    // aborts the pending receive, which is how Downlink learns that the flow is over.
    asio::post(sock->get_executor(), [sock] {
      boost::system::error_code ec;
      sock->close(ec);
    });
    conn->Close();
    on_close(Error());
  }

  // Taking its parameters by value puts the buffer in the coroutine frame, where it lives until
  // the write completes.
  static asio::awaitable<void> WriteBack(adapter::PacketConnPtr conn, adapter::PacketBuffer buf,
                                         Socksaddr from) {
    co_await conn->WritePacket(std::move(buf), from);
  }

  static asio::awaitable<void> Downlink(adapter::PacketConnPtr conn,
                                        std::shared_ptr<asio::ip::udp::socket> sock) {
    std::vector<uint8_t> data(65535);
    for (;;) {
      asio::ip::udp::endpoint from;
      boost::system::error_code ec;
      size_t n = co_await sock->async_receive_from(asio::buffer(data), from,
                                                   asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      // Each datagram gets its own buffer, since the next receive overwrites data while WriteBack
      // may still be running on the conn's executor. The size asked for includes the conn's front
      // headroom plus 64.
      auto buf = adapter::PacketBuffer::New(n, conn->FrontHeadroom() + 64);
      buf.Append({data.data(), n});
      asio::co_spawn(conn->GetExecutor(), WriteBack(conn, std::move(buf), adapter::FromEndpoint(from)),
                     asio::detached);
    }
  }

  // Zero leaves the conn's own timeout alone. It is read when a packet flow is routed, so set it
  // before the flow starts.
  std::chrono::nanoseconds udp_timeout{0};

 private:
  std::shared_ptr<asio::io_context> io_;
};

// A loopback TCP echo server and a UDP echo server, on their own thread.
class EchoServers {
 public:
  // Port 0 lets the system choose, and both sockets are bound before the thread starts, so the
  // ports can be read at once. The loops are spawned before run(), which would otherwise find no
  // work and return.
  EchoServers()
      : tcp_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        udp_(io_, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(io_, AcceptLoop(), asio::detached);
    asio::co_spawn(io_, UdpLoop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // Both loops run forever, so stop() is what makes run() return. The join comes before the
  // members go away, as the thread uses them.
  ~EchoServers() {
    io_.stop();
    thread_.join();
  }
  uint16_t TcpPort() const { return tcp_.local_endpoint().port(); }
  uint16_t UdpPort() const { return udp_.local_endpoint().port(); }

 private:
  asio::awaitable<void> AcceptLoop() {
    for (;;) {
      // The shared pointer, captured by the session's lambda, keeps the socket open until that
      // session ends.
      auto s = std::make_shared<asio::ip::tcp::socket>(co_await tcp_.async_accept(asio::use_awaitable));
      asio::co_spawn(
          io_,
          [s]() -> asio::awaitable<void> {
            char buf[32768];
            for (;;) {
              boost::system::error_code ec;
              size_t n = co_await s->async_read_some(asio::buffer(buf),
                                                     asio::redirect_error(asio::use_awaitable, ec));
              if (ec) break;
              co_await asio::async_write(*s, asio::buffer(buf, n),
                                         asio::redirect_error(asio::use_awaitable, ec));
              if (ec) break;
            }
          },
          asio::detached);
    }
  }
  asio::awaitable<void> UdpLoop() {
    char buf[65536];
    for (;;) {
      asio::ip::udp::endpoint from;
      size_t n = co_await udp_.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
      // The reply is awaited before the next receive, so one buffer is enough.
      co_await udp_.async_send_to(asio::buffer(buf, n), from, asio::use_awaitable);
    }
  }
  asio::io_context io_;
  asio::ip::tcp::acceptor tcp_;
  asio::ip::udp::socket udp_;
  std::thread thread_;
};

// A temporary directory removed with the object.
struct TempDir {
  TempDir() {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a literal pointer.
    char tmpl[] = "/tmp/tarvo-inbound-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string File(const std::string& name, const std::string& content) const {
    std::string p = path + "/" + name;
    // The temporary stream is closed at the end of this statement, so the content is written out
    // before the path is returned. An existing file of that name is overwritten.
    std::ofstream(p) << content;
    return p;
  }
  std::string path;
};

// Runs a shell command; returns its exit status and standard output.
inline std::pair<int, std::string> Run(const std::string& command) {
  // Reads to the end before pclose, so a command with much output doesn't block on a full pipe.
  // Standard error is not captured unless the command redirects it.
  std::string out;
  FILE* f = popen(command.c_str(), "r");
  if (!f) return {-1, ""};
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
  int status = pclose(f);
  // pclose returns a wait status, not the exit code: a shell that exits with 22 gives 22, and one
  // ended by a signal gives -1, the same as a failed popen.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// Binds port 0 to have the system pick a number. The acceptor closes on return, which frees the
// port for a server that needs its number up front.
inline uint16_t FreePort() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

}  // namespace corvane::testing
