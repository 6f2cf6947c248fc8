#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "engine/adapter/socket_conn.h"
#include "engine/common/mux/h2mux.h"
#include "engine/common/mux/mux.h"
#include "engine/testing/coro.h"
#include "engine/testing/logger.h"
#include "engine/testing/streams.h"

namespace corvane::mux {
namespace {

using asio::ip::tcp;
using testing::Loop;

// The peer program, built from its source beside this test; empty when Go or
// the smux library is missing.
std::string BuildPeer(const testing::TempDir& dir) {
  if (testing::Run("command -v go").first != 0) return "";
  const std::string out = (dir.path / "mux_peer").string();
  auto [rc, text] = testing::Run(
      "cd " + dir.path.string() +
      " && GOPATH=/usr/share/gocode GO111MODULE=off GOFLAGS= GOCACHE=" + (dir.path / "cache").string() +
      " go build -o " + out + " " TARVO_SOURCE_DIR "/engine/common/mux/testdata/mux_peer.go 2>&1");
  if (rc != 0) {
    ADD_FAILURE() << "go build failed: " << text;
    return "";
  }
  return out;
}

// A TCP connection to a peer on a loopback port.
asio::awaitable<Result<adapter::StreamPtr>> DialLoopback(uint16_t port) {
  tcp::socket sock(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  co_await sock.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                              asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return adapter::FromErrorCode(ec);
  co_return adapter::NewTcpStream(std::move(sock));
}

// Our client against an echoing peer server: `streams` streams one after
// another on one connection, each `size` bytes and more there and back.
asio::awaitable<void> EchoThroughPeer(uint16_t port, Protocol protocol, bool padding, int streams,
                                      size_t size) {
  ClientSettings settings;
  settings.protocol = protocol;
  settings.padding = padding;
  settings.max_connections = 1;
  auto logger = std::make_shared<testing::CaptureLogger>();
  DialFunc dial = [port](ContextPtr) { return DialLoopback(port); };
  auto client = std::make_shared<Client>(settings, dial, logger);
  for (int i = 0; i < streams; ++i) {
    auto s = co_await client->DialStream(Socksaddr::FromFqdn("echo.test", 7));
    CO_ASSERT_TRUE(s.ok());
    const std::string msg(size + static_cast<size_t>(i), static_cast<char>('k' + i));
    auto got = co_await testing::WriteRead(*s, msg);
    if (!got) ADD_FAILURE() << got.error().Text();
    CO_ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, msg);
    (*s)->Close();
  }
  EXPECT_EQ(client->Connections(), 1u);
  client->Close();
}

// A peer client run as `command` with the loopback address of our server
// appended (requiring padding when `padding`), against our server echoing three streams; what it printed after
// its exit status ("0 ok\n" when it found every echo right).
std::string ServePeerClient(const std::string& command, bool padding) {
  Loop loop;
  std::string peer_output;
  loop.Run([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(executor, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const uint16_t port = acceptor.local_endpoint().port();
    // The peer runs on a thread of its own: its exit status is the verdict.
    std::thread runner([&, port] {
      auto [rc, out] = testing::Run(command + " 127.0.0.1:" + std::to_string(port) + " 2>&1");
      peer_output = std::to_string(rc) + " " + out;
    });
    tcp::socket sock = co_await acceptor.async_accept(asio::use_awaitable);
    ServerOptions options;
    auto logger = std::make_shared<testing::CaptureLogger>();
    options.logger = logger;
    options.padding = padding;
    options.handler = [](ContextPtr, adapter::StreamPtr s, Socksaddr) {
      asio::co_spawn(s->GetExecutor(), testing::EchoUntilEnd(s), asio::detached);
    };
    Error end = co_await ServeConnection(adapter::NewTcpStream(std::move(sock)), options);
    // The peer exits right after closing its session, with our last frames
    // possibly unread: its kernel may reset the connection instead of ending it.
    EXPECT_TRUE(!end || end.Text() == "connection reset by peer") << end.Text();
    runner.join();
    EXPECT_EQ(logger->Count("inbound multiplex connection to echo.test:7"), 3u);
  }());
  return peer_output;
}

const std::pair<const char*, Protocol> kPeerProtocols[] = {{"smux", Protocol::kSmux},
                                                           {"yamux", Protocol::kYamux}};

TEST(MuxPeer, OurClientAgainstTheirServer) {
  for (auto [name, protocol] : kPeerProtocols) {
    SCOPED_TRACE(name);
    testing::TempDir dir;
    const std::string peer = BuildPeer(dir);
    if (peer.empty()) GTEST_SKIP() << "go or the Go smux and yamux libraries are not installed";
    const auto log = dir.path / "peer.log";
    testing::PeerProcess process({peer, "server", name}, log);
    int port = 0;
    for (int i = 0; i < 400 && port == 0; ++i) {
      port = std::atoi(testing::ReadFile(log).c_str());
      if (port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_GT(port, 0) << testing::ReadFile(log);
    Loop loop;
    loop.Run(EchoThroughPeer(static_cast<uint16_t>(port), protocol, false, 4, 70000));
  }
}

TEST(MuxPeer, TheirClientAgainstOurServer) {
  for (auto [name, protocol] : kPeerProtocols) {
    SCOPED_TRACE(name);
    testing::TempDir dir;
    const std::string peer = BuildPeer(dir);
    if (peer.empty()) GTEST_SKIP() << "go or the Go smux and yamux libraries are not installed";
    EXPECT_EQ(ServePeerClient(peer + " client " + name, false), "0 ok\n");
  }
}

// HTTP/2 framing against nghttpd: preface, settings, a CONNECT request's
// headers and window updates as it reads them; it serves files, not tunnels,
// so each stream ends in its refusal, and the connection goes on.
TEST(MuxPeer, H2muxFramingAgainstNghttpd) {
  if (testing::Run("command -v nghttpd").first != 0) GTEST_SKIP() << "nghttpd is not installed";
  testing::TempDir dir;
  const uint16_t port = testing::FreePort();
  testing::PeerProcess nghttpd({"nghttpd", "--no-tls", "-a", "127.0.0.1", "-d", dir.path.string(),
                                std::to_string(port)},
                               dir.path / "nghttpd.log");
  ASSERT_TRUE(nghttpd.WaitListening(port)) << testing::ReadFile(dir.path / "nghttpd.log");
  Loop loop;
  loop.Run([port]() -> asio::awaitable<void> {
    tcp::socket sock(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    co_await sock.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                asio::redirect_error(asio::use_awaitable, ec));
    CO_ASSERT_TRUE(!ec);
    auto session = h2mux::Session::New(adapter::NewTcpStream(std::move(sock)), true);
    for (int i = 0; i < 3; ++i) {
      auto s = co_await session->Open();
      CO_ASSERT_TRUE(s.ok());
      const std::string body(40000, 'b');
      auto w = co_await (*s)->Write(std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
      EXPECT_TRUE(w.ok());
      // A file server answers a whole request.
      (*s)->CloseWrite();
      std::vector<uint8_t> buf(1024);
      auto r = co_await (*s)->Read(buf);
      CO_ASSERT_TRUE(!r.ok());
      EXPECT_EQ(r.error().Text(), "unexpected status: 405 Method Not Allowed");
      (*s)->Close();
    }
    EXPECT_FALSE(session->IsClosed()) << session->Cause().Text();
    EXPECT_TRUE(session->CanTakeStream());
    session->Close();
  }());
}

// h2mux against Debian's python3-h2, whose peer writes the outer framing
// itself; padded and plain.
bool HavePythonH2() { return testing::Run("/usr/bin/python3 -c 'import h2' 2>/dev/null").first == 0; }
const std::string kH2Peer = TARVO_SOURCE_DIR "/engine/common/mux/testdata/h2mux_peer.py";

TEST(MuxPeer, H2muxOurClientAgainstPythonH2) {
  if (!HavePythonH2()) GTEST_SKIP() << "python3-h2 is not installed";
  for (bool padding : {false, true}) {
    SCOPED_TRACE(padding ? "padded" : "plain");
    testing::TempDir dir;
    const auto log = dir.path / "peer.log";
    std::vector<std::string> argv = {"/usr/bin/python3", kH2Peer, "server"};
    if (padding) argv.push_back("padding");
    testing::PeerProcess process(argv, log);
    int port = 0;
    for (int i = 0; i < 400 && port == 0; ++i) {
      port = std::atoi(testing::ReadFile(log).c_str());
      if (port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GT(port, 0) << testing::ReadFile(log);
    Loop loop;
    loop.Run(EchoThroughPeer(static_cast<uint16_t>(port), Protocol::kH2mux, padding, 3, 200000));
    if (HasFailure()) ADD_FAILURE() << "peer: " << testing::ReadFile(log);
  }
}

TEST(MuxPeer, H2muxPythonH2ClientAgainstOurServer) {
  if (!HavePythonH2()) GTEST_SKIP() << "python3-h2 is not installed";
  for (bool padding : {false, true}) {
    SCOPED_TRACE(padding ? "padded" : "plain");
    EXPECT_EQ(ServePeerClient("/usr/bin/python3 " + kH2Peer + (padding ? " client padding" : " client plain"),
                              padding),
              "0 ok\n");
  }
}

}  // namespace
}  // namespace corvane::mux
