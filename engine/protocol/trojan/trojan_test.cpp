// The "trojan" inbound and outbound made from configuration text by the
// engine's own registries: our outbound through our inbound, the fallback
// by ALPN, the creation checks, and the transport road with a stand-in
// transport.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>
#include <thread>

#include "engine/adapter/manager.h"
#include "engine/adapter/service_map.h"
#include "engine/adapter/socket_conn.h"
#include "engine/common/tls/config.h"
#include "engine/include/registry.h"
#include "engine/option/options.h"
#include "engine/protocol/trojan/inbound.h"
#include "engine/protocol/trojan/outbound.h"
#include "engine/protocol/trojan/testing/fixture.h"
#include "engine/testing/coro.h"
#include "engine/testing/echo.h"
#include "engine/testing/logger.h"
#include "engine/testing/routers.h"
#include "engine/testing/streams.h"
#include "engine/transport/v2ray/transport.h"

namespace corvane::trojan {
namespace {

using nlohmann::json;

// Our outbound through our inbound to echo servers, TCP and UDP, plain, with
// TLS and multiplexed; flows carry the user's name, or its position in the
// log when the name is empty.
TEST_F(TrojanFixture, OurOutboundThroughOurInbound) {
  testing::EchoServers echo;
  // The user_log text stops before the port, which differs from run to run.
  struct Case {
    const char* name;
    bool tls;
    bool multiplex;
    const char* password;
    const char* user_log;
  };
  // "alpha" belongs to alice, so the log shows her name; "beta" belongs to the second user, whose
  // name is empty, so it shows position 1.
  const Case cases[] = {
      {"plain", false, false, "alpha", "[alice] inbound connection to 127.0.0.1:"},
      {"TLS", true, false, "beta", "[1] inbound connection to 127.0.0.1:"},
      {"TLS, multiplexed", true, true, "alpha", "[alice] inbound connection to 127.0.0.1:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json in = {{"users", Users()}};
    json out = {{"server", "127.0.0.1"}, {"password", c.password}};
    if (c.tls) {
      in["tls"] = ServerTLS();
      out["tls"] = ClientTLS();
    }
    // The client names smux as its protocol, while the server side is only enabled and is not told
    // which one will come.
    if (c.multiplex) {
      in["multiplex"] = {{"enabled", true}};
      out["multiplex"] = {{"enabled", true}, {"protocol", "smux"}};
    }
    // The inbound starts first because its port, 0 on failure, has to go into the outbound's
    // options.
    const uint16_t port = StartInbound(in);
    ASSERT_NE(port, 0);
    out["server_port"] = port;
    auto outbound = CreateOutbound(out);
    ASSERT_TRUE(outbound) << outbound.error().Text();
    EXPECT_EQ((*outbound)->MultiplexEnabled(), c.multiplex);
    // The recorder keeps the flows of earlier cases, which belong to other users, so the checks
    // below start at this index.
    const size_t before = flows_->Flows().size();
    Run([&]() -> asio::awaitable<void> {
      const Socksaddr tcp(IPAddr::Parse("127.0.0.1").value(), echo.TcpPort());
      auto s = co_await (*outbound)->DialContext(ctx_, "tcp", tcp);
      CO_ASSERT_TRUE(s.ok());
      // A reply longer than a frame of either side.
      const std::string big(100000, 'z');
      auto got = co_await testing::WriteRead(*s, big);
      CO_ASSERT_TRUE(got.ok());
      // Compared as a bool so that a mismatch does not print 100000 bytes.
      EXPECT_TRUE(*got == big);
      (*s)->Close();
      const Socksaddr udp(IPAddr::Parse("127.0.0.1").value(), echo.UdpPort());
      auto sock = co_await (*outbound)->ListenPacket(ctx_, udp);
      CO_ASSERT_TRUE(sock.ok());
      // Two messages on one socket cover both forms of a datagram: the first leaves along with the
      // request, the second on a flow already open.
      for (const char* msg : {"ping", "pong"}) {
        auto d = co_await testing::SendReceive(*sock, msg, udp);
        CO_ASSERT_TRUE(d.ok());
        EXPECT_EQ(d->payload, msg);
        EXPECT_EQ(d->from, udp);
      }
      (*sock)->Close();
    });
    EXPECT_TRUE(logger_->Has(c.user_log));
    auto flows = flows_->Flows();
    // The stream and the datagram socket make at least one flow each, so two more are expected.
    ASSERT_GE(flows.size(), before + 2);
    for (size_t i = before; i < flows.size(); ++i) {
      EXPECT_EQ(flows[i].inbound, "trojan-in");
      EXPECT_EQ(flows[i].inbound_type, "trojan");
      // The flow carries the user's name as configured, so it is empty for "beta"; the position 1
      // appears only in the log.
      EXPECT_EQ(flows[i].user, std::string(c.password) == "alpha" ? "alice" : "");
    }
  }
}

// Creation refuses what cannot work, before any socket is opened.
TEST_F(TrojanFixture, CreationChecks) {
  // A row fills one of the two options and leaves the other null, which decides the adapter to
  // create. The error is compared as a whole, prefixes included.
  struct Case {
    const char* name;
    json inbound;  // null: the outbound row
    json outbound;
    std::string error;
  };
  // The messages show where creation stopped. A fallback without a server prints as ":80", an
  // empty host joined to the port. "used by 0" gives the position of the user who already has the
  // password. Both quic rows leave TLS out, and the unknown network is refused while the options
  // are still being decoded, hence "decode:".
  const std::vector<Case> cases = {
      {"ALPN fallback without TLS",
       {{"fallback_for_alpn", {{"h2", {{"server", "127.0.0.1"}, {"server_port", 80}}}}}},
       nullptr,
       "fallback for ALPN is not supported without TLS"},
      {"ALPN fallback with TLS off",
       {{"tls", {{"enabled", false}}},
        {"fallback_for_alpn", {{"h2", {{"server", "127.0.0.1"}, {"server_port", 80}}}}}},
       nullptr,
       "fallback for ALPN is not supported without TLS"},
      {"null ALPN fallback",
       {{"tls", ServerTLS()}, {"fallback_for_alpn", {{"h2", nullptr}}}},
       nullptr,
       "invalid fallback address for ALPN h2: null"},
      {"ALPN fallback without server",
       {{"tls", ServerTLS()}, {"fallback_for_alpn", {{"h2", {{"server_port", 80}}}}}},
       nullptr,
       "invalid fallback address for ALPN h2: :80"},
      {"shared password",
       {{"users",
         json::array({{{"name", "a"}, {"password", "same"}}, {{"name", "b"}, {"password", "same"}}})}},
       nullptr,
       "user already exists: password used by 0"},
      {"server transport",
       {{"transport", {{"type", "quic"}}}},
       nullptr,
       "create server transport: quic: TLS required"},
      {"client transport",
       nullptr,
       {{"server", "127.0.0.1"}, {"server_port", 1}, {"transport", {{"type", "quic"}}}},
       "create client transport: quic: TLS required"},
      {"unknown network",
       nullptr,
       {{"server", "127.0.0.1"}, {"server_port", 1}, {"network", "ip"}},
       "decode: unknown network: ip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The two creators return different Result types, so each branch reduces its own to an Error
    // before the conditional joins them.
    Error err = c.inbound.is_null() ? CreateOutbound(c.outbound).error() : CreateInbound(c.inbound).error();
    EXPECT_EQ(err.Text(), c.error);
  }
}

// A stream that is not Trojan goes to the fallback for the ALPN protocol its
// TLS handshake settled, the default one without ALPN, and nowhere for an
// ALPN protocol without a fallback of its own.
TEST_F(TrojanFixture, FallbackByALPN) {
  // Two separate echo servers, so the port that is reached tells which fallback was chosen.
  testing::EchoServers h2_server, default_server;
  // The server accepts both h2 and http/1.1, but only h2 has a fallback of its own. That lets a
  // handshake settle on http/1.1 and still find no entry.
  const uint16_t port = StartInbound(
      {{"users", Users()},
       {"tls", ServerTLS({"h2", "http/1.1"})},
       {"fallback", {{"server", "127.0.0.1"}, {"server_port", default_server.TcpPort()}}},
       {"fallback_for_alpn", {{"h2", {{"server", "127.0.0.1"}, {"server_port", h2_server.TcpPort()}}}}}});
  ASSERT_NE(port, 0);
  struct Case {
    const char* name;
    std::vector<std::string> alpn;
    uint16_t reached;  // 0: refused
  };
  // A client offering h2 settles on h2 and reaches the first echo server; one offering nothing
  // settles on no protocol and gets the default. One offering http/1.1 is refused, although a
  // default fallback exists.
  const Case cases[] = {
      {"h2", {"h2"}, h2_server.TcpPort()},
      {"no ALPN", {}, default_server.TcpPort()},
      {"http/1.1", {"http/1.1"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The client is built from the TLS layer alone, because the Trojan outbound would send a valid
    // request and never reach a fallback. The certificate itself is given as the trusted one, and
    // localhost is the name to check.
    option::OutboundTLSOptions tls_options;
    tls_options.enabled = true;
    tls_options.server_name = "localhost";
    tls_options.certificate = {cert_.cert_pem};
    tls_options.alpn = c.alpn;
    auto config = tls::NewClientWithOptions({ctx_, logger_, "127.0.0.1", tls_options, false});
    ASSERT_TRUE(config) << config.error().Text();
    const size_t before = flows_->Flows().size();
    Run([&]() -> asio::awaitable<void> {
      asio::ip::tcp::socket sock(co_await asio::this_coro::executor);
      boost::system::error_code ec;
      // redirect_error puts a failure into ec, so it is reported by the check below and not thrown
      // out of the coroutine.
      co_await sock.async_connect({asio::ip::make_address("127.0.0.1"), port},
                                  asio::redirect_error(asio::use_awaitable, ec));
      CO_ASSERT_TRUE(!ec);
      // The ALPN protocol is settled here, before a byte of the request is sent. The socket moves
      // into the stream, so sock must not be used afterwards.
      auto conn = co_await tls::ClientHandshake(ctx_, adapter::NewTcpStream(std::move(sock)), *config);
      CO_ASSERT_TRUE(conn.ok());
      // 64 bytes: long enough to be read as a key, and not one.
      const std::string request = "GET / HTTP/1.1\r\nHost: fallback.test\r\nX-Pad: 0123456789abcdef\r\n\r\n";
      auto got = co_await testing::WriteRead(*conn, request);
      if (c.reached == 0) {
        EXPECT_FALSE(got.ok());
      } else {
        CO_ASSERT_TRUE(got.ok());
        // The echo returns all 64 bytes, so what the inbound had read while looking for a key was
        // passed on to the fallback as well.
        EXPECT_EQ(*got, request);
      }
      (*conn)->Close();
    });
    auto flows = flows_->Flows();
    if (c.reached == 0) {
      // A refused stream leaves no flow behind: it is dropped before it gets to the router.
      EXPECT_EQ(flows.size(), before);
      EXPECT_TRUE(logger_->Has(": fallback disabled for ALPN: http/1.1"));
    } else {
      // Exactly one new flow, which makes back() below the flow of this case.
      ASSERT_EQ(flows.size(), before + 1);
      EXPECT_EQ(flows.back().destination.port, c.reached);
      EXPECT_TRUE(logger_->Has("fallback connection to 127.0.0.1:" + std::to_string(c.reached)));
    }
  }
}

// A stand-in V2Ray transport: the server accepts connections on the
// listening socket it is given and hands each to the inbound as a plain
// tunnel stream; the client dials a fixed port. Both note their closes.
struct TransportLog {
  // Stays -1 until Serve is given a socket.
  int server_fd = -1;
  // Runs on through both rounds of the test, so it is compared by difference.
  int client_closes = 0;
  // What Serve returns after its connection; the test sets it before each start.
  Error serve_end;
};

// Accepts a single connection and then ends with the result the test chose, so one round shows
// both a working tunnel and the inbound's handling of the end.
class FakeServer final : public adapter::V2RayServerTransport {
 public:
  FakeServer(std::shared_ptr<TransportLog> log, std::shared_ptr<adapter::V2RayServerTransportHandler> handler)
      : log_(std::move(log)), handler_(std::move(handler)) {}
  Error Close() override { return Error(); }
  std::vector<std::string> Network() const override { return {"tcp"}; }
  asio::awaitable<Error> Serve(int fd) override {
    log_->server_fd = fd;
    asio::ip::tcp::acceptor acceptor(co_await asio::this_coro::executor);
    // The acceptor takes over the descriptor, which must be a listening IPv4 socket already, and
    // closes it when Serve is done.
    acceptor.assign(asio::ip::tcp::v4(), fd);
    auto sock = co_await acceptor.async_accept(asio::use_awaitable);
    // The peer's address has to be read before the next statement moves the socket into the
    // stream.
    auto source = adapter::FromEndpoint(sock.remote_endpoint());
    handler_->NewConnectionEx(Context::Background(), adapter::NewTcpStream(std::move(sock)), source,
                              Socksaddr(), {});
    co_return log_->serve_end;
  }
  // Network names only "tcp", so packet serving has nothing to do here and answers with an error.
  asio::awaitable<Error> ServePacket(int) override { co_return Error::New("invalid argument"); }

 private:
  std::shared_ptr<TransportLog> log_;
  std::shared_ptr<adapter::V2RayServerTransportHandler> handler_;
};

class FakeClient final : public adapter::V2RayClientTransport {
 public:
  FakeClient(std::shared_ptr<TransportLog> log, Socksaddr server) : log_(std::move(log)), server_(server) {}
  // Close only counts. It ends no stream, since each one dialled belongs to its caller, and
  // dialling still works afterwards.
  Error Close() override {
    ++log_->client_closes;
    return Error();
  }
  // No destination is passed in: the tunnel leads to the fixed server, and the Trojan request
  // inside it names the target. A failed connect throws, as use_awaitable is given no error code.
  asio::awaitable<Result<adapter::StreamPtr>> DialContext(ContextPtr) override {
    asio::ip::tcp::socket sock(co_await asio::this_coro::executor);
    co_await sock.async_connect({ToAsio(server_.addr), server_.port}, asio::use_awaitable);
    co_return adapter::NewTcpStream(std::move(sock));
  }

 private:
  std::shared_ptr<TransportLog> log_;
  Socksaddr server_;
};

// With a transport the inbound serves the listener's socket through it and
// leaves TLS to it; a serving end that is not a close is logged; the
// outbound dials through the transport and closes it when the network
// changes and when it closes.
TEST_F(TrojanFixture, TransportRoad) {
  testing::EchoServers echo;
  // Shared with the constructors registered below and with the fakes they make, so the test can
  // read what happened inside them.
  auto log = std::make_shared<TransportLog>();
  // Puts the fakes behind the name "httpupgrade", so the adapters create them by the usual way
  // from the "transport" option. The constructors ignore the options and the TLS configuration
  // they are given.
  v2ray::RegisterTransport(
      "httpupgrade",
      [log](const ContextPtr&, std::shared_ptr<log::ContextLogger>, const option::V2RayTransportOptions&,
            tls::ServerConfigPtr, std::shared_ptr<adapter::V2RayServerTransportHandler> handler)
          -> Result<adapter::V2RayServerTransportPtr> {
        return adapter::V2RayServerTransportPtr(std::make_shared<FakeServer>(log, handler));
      },
      [log](const ContextPtr&, std::shared_ptr<adapter::Dialer>, Socksaddr server,
            const option::V2RayTransportOptions&,
            tls::ConfigPtr) -> Result<adapter::V2RayClientTransportPtr> {
        return adapter::V2RayClientTransportPtr(std::make_shared<FakeClient>(log, server));
      });
  // The first round ends serving with an error that must be logged, the second with a plain close
  // that must not be.
  for (const char* end : {"boom", ""}) {
    SCOPED_TRACE(end);
    // *end is the first character, which is zero for the empty string, so "" gives the closed
    // error.
    log->serve_end = *end ? Error::New(end) : adapter::ErrClosed();
    // The port is chosen here because the outbound needs it too, and the inbound's own listener
    // will not report one.
    const uint16_t port = testing::FreePort();
    // The inbound has TLS options while the outbound below has none. The exchange works only
    // because the inbound leaves TLS to the transport, and this transport applies none.
    auto in = CreateInbound({{"users", Users()},
                             {"listen_port", port},
                             {"tls", ServerTLS()},
                             {"transport", {{"type", "httpupgrade"}}}});
    ASSERT_TRUE(in) << in.error().Text();
    // Cleared before Start so that the later check sees the descriptor of this round and not of
    // the one before.
    log->server_fd = -1;
    // An Error converts to true when it holds one, so false means that the start succeeded.
    ASSERT_FALSE((*in)->Start(adapter::StartStateStart));
    // The inbound's own listener stays shut: the transport holds the socket.
    EXPECT_FALSE((*in)->GetListener()->TCPAddr().IsValid());
    auto out = CreateOutbound({{"server", "127.0.0.1"},
                               {"server_port", port},
                               {"password", "alpha"},
                               {"transport", {{"type", "httpupgrade"}}}});
    ASSERT_TRUE(out) << out.error().Text();
    Run([&]() -> asio::awaitable<void> {
      auto s = co_await (*out)->DialContext(ctx_, "tcp",
                                            Socksaddr(IPAddr::Parse("127.0.0.1").value(), echo.TcpPort()));
      CO_ASSERT_TRUE(s.ok());
      auto got = co_await testing::WriteRead(*s, "through the transport");
      CO_ASSERT_TRUE(got.ok());
      EXPECT_EQ(*got, "through the transport");
      (*s)->Close();
      // Serve's end is reported on its own time, perhaps after the echo has come back, so the
      // first round waits up to 2000 ms for the line. In the second there is no line to wait for
      // and the condition holds at once.
      co_await testing::WaitFor([&] { return logger_->Has("transport serve error") || !*end; },
                                std::chrono::milliseconds(2000));
    });
    EXPECT_GE(log->server_fd, 0);
    // The log runs through both rounds: "boom" brings the count to 1, and the closed end must
    // leave it there.
    EXPECT_EQ(logger_->Count("transport serve error"), 1u);
    EXPECT_TRUE(logger_->Has("inbound connection from 127.0.0.1:"));
    // Taken as a base because the earlier round has already counted closes. From a base of 2, the
    // network change must give 3 and the outbound's own Close 4.
    const int closes = log->client_closes;
    (*out)->InterfaceUpdated();
    EXPECT_EQ(log->client_closes, closes + 1);
    (*out)->Close();
    EXPECT_EQ(log->client_closes, closes + 2);
    (*in)->Close();
  }
  // The registration is not tied to this test's lifetime, so the constructors, which hold log, are
  // replaced by empty ones at the end.
  v2ray::RegisterTransport("httpupgrade", nullptr, nullptr);
}

}  // namespace
}  // namespace corvane::trojan
