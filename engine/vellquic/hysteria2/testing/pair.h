#pragma once
// A client and server of one of the QUIC proxy protocols (Hysteria2,
// Hysteria v1, TUIC) on loopback: the echoing handler behind the server, the
// TLS records of both ends, and the loop the tests run on.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/event_loops.h"
#include "engine/common/bufio/handshake.h"
#include "engine/testing/counting_dialer.h"
#include "engine/testing/logger.h"
#include "engine/vellquic/hysteria2/server.h"
#include "engine/vellquic/tls.h"
#include "quic/testing/cert.h"
#include "quic/testing/run.h"

namespace corvane::vellquic::hysteria2::testing {

// Destinations the echo handler refuses, as a failed outbound dial.
inline constexpr uint16_t kRefusedPort = 9;
// Destinations whose handler reports success twice and then a failure.
inline constexpr uint16_t kTwiceReportedPort = 10;

inline asio::awaitable<void> SleepFor(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Echoes every stream and every UDP session; remembers where each flow came
// from, for whom and to where.
class EchoHandler final : public ServerHandler {
 public:
  void NewConnectionEx(ContextPtr ctx, adapter::StreamPtr conn, Socksaddr, Socksaddr destination,
                       adapter::OnClose) override {
    Note(ctx, destination);
    asio::co_spawn(conn->GetExecutor(), EchoStream(conn, destination), asio::detached);
  }
  void NewPacketConnectionEx(ContextPtr ctx, adapter::PacketConnPtr conn, Socksaddr, Socksaddr destination,
                             adapter::OnClose) override {
    Note(ctx, destination);
    ++packet_conns;
    asio::co_spawn(conn->GetExecutor(), EchoPackets(conn, &packet_ends), asio::detached);
  }

  std::mutex mu;
  std::set<tarvo::quic::QuicConnection*> connections;
  std::set<int> users;
  std::set<std::thread::id> threads;  // where flows were handed over
  std::vector<std::string> destinations;
  std::atomic<int> packet_conns{0};
  std::atomic<int> packet_ends{0};

 private:
  void Note(const ContextPtr& ctx, const Socksaddr& destination) {
    std::lock_guard lock(mu);
    threads.insert(std::this_thread::get_id());
    connections.insert(ConnectionFromContext(ctx).get());
    if (auto u = UserFromContext(ctx)) users.insert(*u);
    destinations.push_back(destination.String());
  }
  static asio::awaitable<void> EchoStream(adapter::StreamPtr conn, Socksaddr destination) {
    if (destination.port == kRefusedPort) {
      co_await bufio::ReportHandshakeFailure(conn, Error::New("connection refused"));
      conn->Close();
      co_return;
    }
    co_await bufio::ReportHandshakeSuccess(conn, nullptr);
    if (destination.port == kTwiceReportedPort) {
      EXPECT_FALSE(co_await bufio::ReportHandshakeSuccess(conn, nullptr));
      Error late = co_await bufio::ReportHandshakeFailure(conn, Error::New("too late"));
      EXPECT_EQ(late.Text(), "invalid argument");
    }
    std::vector<uint8_t> buf(32768);
    for (;;) {
      auto r = co_await conn->Read(buf);
      if (!r) break;
      if (!co_await conn->Write(std::span(buf).first(*r))) break;
    }
    conn->CloseWrite();
  }
  static asio::awaitable<void> EchoPackets(adapter::PacketConnPtr conn, std::atomic<int>* ends) {
    for (;;) {
      auto buf = adapter::PacketBuffer::New(70000, conn->FrontHeadroom());
      auto from = co_await conn->ReadPacket(buf);
      if (!from || co_await conn->WritePacket(std::move(buf), *from)) break;
    }
    ++*ends;
  }
};

// Writes data in pieces while reading the echo back; what comes back.
inline asio::awaitable<std::vector<uint8_t>> EchoThrough(adapter::StreamPtr conn, std::vector<uint8_t> data) {
  std::vector<uint8_t> back;
  auto ex = co_await asio::this_coro::executor;
  bool wrote = false;
  asio::co_spawn(
      ex,
      [conn, &data, &wrote]() -> asio::awaitable<void> {
        for (size_t off = 0; off < data.size(); off += 10000) {
          auto piece =
              std::span<const uint8_t>(data).subspan(off, std::min<size_t>(10000, data.size() - off));
          if (!co_await conn->Write(piece)) break;
        }
        conn->CloseWrite();
        wrote = true;
      },
      asio::detached);
  std::vector<uint8_t> buf(65536);
  for (;;) {
    auto r = co_await conn->Read(buf);
    if (!r) break;
    back.insert(back.end(), buf.begin(), buf.begin() + ptrdiff_t(*r));
  }
  while (!wrote) co_await SleepFor(std::chrono::milliseconds(5));
  co_return back;
}

// The fixture: Service is the protocol's server, started by the test.
template <typename Service>
class PairTest : public ::testing::Test {
 protected:
  // The TLS records of the server and of a client that trusts it; alpn
  // empty: the protocol's own.
  std::shared_ptr<STDServerConfig> ServerTLS(std::string alpn = {}) {
    tarvo::quic::TlsConfig record;
    record.certificate_pem = cert_.cert_pem;
    record.key_pem = cert_.key_pem;
    if (!alpn.empty()) record.alpn = {std::move(alpn)};
    return std::make_shared<STDServerConfig>(record);
  }
  std::shared_ptr<STDClientConfig> ClientTLS(std::string alpn = {}) {
    tarvo::quic::TlsConfig record;
    record.server_name = "localhost";
    record.root_pem = cert_.cert_pem;
    if (!alpn.empty()) record.alpn = {std::move(alpn)};
    return std::make_shared<STDClientConfig>(record);
  }
  // A loopback socket for the server, its address noted in server_.
  std::shared_ptr<tarvo::quic::UdpPacketSocket> BindServerSocket(const asio::any_io_executor& ex) {
    auto socket =
        tarvo::quic::UdpPacketSocket::Bind(ex, tarvo::quic::Endpoint(asio::ip::make_address("127.0.0.1"), 0));
    EXPECT_TRUE(socket);
    if (!socket) return nullptr;
    server_ = (*socket)->LocalEndpoint();
    return *socket;
  }
  Socksaddr ServerAddress() const { return Socksaddr(IPAddr::From4({127, 0, 0, 1}), server_.port()); }

  // A bare QUIC client of the server, for what the protocol's client never
  // sends; its socket closes with the object.
  struct RawClient {
    std::shared_ptr<tarvo::quic::UdpPacketSocket> socket;
    std::shared_ptr<tarvo::quic::QuicConnection> conn;
    ~RawClient() {
      if (socket) socket->Close();
    }
  };
  asio::awaitable<Result<std::shared_ptr<RawClient>>> DialRaw(std::string alpn,
                                                              tarvo::quic::Config config = {}) {
    auto raw = std::make_shared<RawClient>();
    auto socket = tarvo::quic::UdpPacketSocket::Bind(
        io_.get_executor(), tarvo::quic::Endpoint(asio::ip::make_address("127.0.0.1"), 0));
    if (!socket) co_return socket.error();
    raw->socket = *socket;
    auto tls =
        tarvo::quic::TlsContext::Create(false, tarvo::quic::testing::ClientTls(cert_, std::move(alpn)));
    if (!tls) co_return tls.error();
    auto conn = co_await tarvo::quic::Dial(raw->socket, server_, *tls, std::move(config));
    if (!conn) co_return conn.error();
    raw->conn = *conn;
    co_return raw;
  }

  template <typename F>
  void Run(F f, std::chrono::seconds limit = std::chrono::seconds(30)) {
    EXPECT_TRUE(tarvo::quic::testing::RunFor(io_, f, limit)) << "timed out";
  }

  void TearDown() override {
    if (HasFailure()) std::cerr << "server log:\n" << server_log_->All();
    if (service_) service_->Close();
    io_.run_for(std::chrono::milliseconds(50));
    if (loops_) loops_->Stop();
  }

  // Lanes for the server's connections when a test makes them, stopped at
  // the end; declared first, as io_'s work may hold their objects.
  std::unique_ptr<tarvo::EventLoops> loops_;
  asio::io_context io_;
  tarvo::quic::testing::TestCert cert_ = tarvo::quic::testing::MakeTestCert();
  std::shared_ptr<EchoHandler> handler_ = std::make_shared<EchoHandler>();
  std::shared_ptr<corvane::testing::CountingDialer> dialer_ =
      std::make_shared<corvane::testing::CountingDialer>();
  std::shared_ptr<corvane::testing::CaptureLogger> server_log_ =
      std::make_shared<corvane::testing::CaptureLogger>();
  std::shared_ptr<Service> service_;
  tarvo::quic::Endpoint server_;
};

}  // namespace corvane::vellquic::hysteria2::testing
