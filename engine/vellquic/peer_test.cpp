// The helpers against Debian's ngtcp2 example programs on loopback: our
// HTTP/3 transport fetches from their server, their client fetches from our
// listener; both over engine packet connections.
#include "quic/testing/peer.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <thread>

#include "engine/adapter/socket_conn.h"
#include "engine/vellquic/packet_socket.h"
#include "engine/vellquic/quic.h"
#include "quic/testing/cert.h"

namespace corvane::vellquic {
namespace {

using asio::awaitable;
namespace q = tarvo::quic;
namespace h3 = tarvo::quic::h3;
using namespace tarvo::quic::testing;

// Port 0 lets the kernel pick a free loopback port; the listener test reads it back through Addr.
// The cast selects the PacketConn overload of NewPacketSocket, which also exists for a
// DatagramSocketPtr.
std::shared_ptr<q::PacketSocket> EngineSocket(asio::io_context& io) {
  asio::ip::udp::socket s(io, Endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return NewPacketSocket(std::static_pointer_cast<adapter::PacketConn>(adapter::NewUdpConn(std::move(s))));
}

// True once something holds the UDP port.
bool PortTaken(uint16_t port) {
  // UDP has no connection to try, so the probe binds the port itself: address_in_use means that
  // someone holds it. Success or another error counts as not taken, and the probe's socket is
  // closed on return.
  asio::io_context io;
  asio::ip::udp::socket s(io);
  boost::system::error_code ec;
  s.open(asio::ip::udp::v4(), ec);
  s.bind(Endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  return ec == asio::error::address_in_use;
}

awaitable<void> Fetch(RoundTripper* client, std::string* body, int* status, bool* done) {
  h3::Request req;
  req.head.authority = "localhost";
  req.head.path = "/file.bin";
  auto r = co_await client->RoundTrip(std::move(req));
  // EXPECT rather than ASSERT, whose plain return does not compile in a coroutine. A failed
  // request still falls through to set done, so the test stops waiting and reports the error.
  EXPECT_TRUE(r) << r.error().Text();
  if (r) {
    *status = r->head.status;
    body->assign(r->body.begin(), r->body.end());
  }
  client->Close();
  *done = true;
}

TEST(VellquicPeer, TransportFetchesFromTheirServer) {
  if (!PeersInstalled()) GTEST_SKIP() << "ngtcp2 example programs not installed";
  std::string want(256 * 1024 + 9, 'q');
  // Every 37th byte gets a letter that depends on its position (index 37 gives 37 % 26 = 11, an
  // 'l'), so displaced data is likely to fail the comparison where a uniform body would not.
  for (size_t i = 0; i < want.size(); i += 37) want[i] = char('a' + i % 26);
  TheirServer server("file.bin", want);
  ASSERT_TRUE(server.started());
  const auto& cert = server.cert;
  uint16_t port = server.port;
  // Waits at most 100 times 20 ms, about two seconds, for the server to bind. Running out is not a
  // failure here; the fetch below shows whether the server answers.
  for (int i = 0; i < 100 && !PortTaken(port); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));

  asio::io_context io;
  option::OutboundTLSOptions o;
  o.enabled = true;
  o.certificate = {cert.cert_pem};
  auto tls = NewClientTLSConfig("localhost", o);
  ASSERT_TRUE(tls) << tls.error().Text();
  auto socket = EngineSocket(io);
  auto place = std::make_shared<QuicConnectionPtr>();
  auto client =
      CreateTransport(socket, place, Endpoint(asio::ip::make_address("127.0.0.1"), port), **tls, {});
  ASSERT_TRUE(client) << client.error().Text();

  std::string body;
  int status = 0;
  bool done = false;
  asio::co_spawn(io, Fetch(client->get(), &body, &status, &done), asio::detached);
  EXPECT_TRUE(RunUntil(io, [&] { return done; })) << server.Log();
  EXPECT_EQ(status, 200);
  EXPECT_TRUE(body == want) << "got " << body.size() << " bytes";
  EXPECT_NE(*place, nullptr);
  // The connection is closed before the socket it sends on, and the loop runs after each close so
  // that the work left behind gets a turn.
  if (*place) (*place)->Close(0);
  io.run_for(std::chrono::milliseconds(100));
  socket->Close();
  io.run_for(std::chrono::milliseconds(50));
}

awaitable<void> Serve(h3::Server* server, std::shared_ptr<Listener> listener) {
  for (;;) {
    auto conn = co_await listener->Accept(Context::Background());
    // The first accept error ends the loop. Each connection gets a coroutine of its own, so a long
    // transfer does not hold up the next accept.
    if (!conn) co_return;
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, server->ServeConnection(*conn), asio::detached);
  }
}

TEST(VellquicPeer, TheirClientFetchesFromOurListener) {
  if (!PeersInstalled()) GTEST_SKIP() << "ngtcp2 example programs not installed";
  TempDir dir;
  auto cert = MakeTestCert();
  asio::io_context io;
  option::InboundTLSOptions o;
  o.enabled = true;
  o.certificate = {cert.cert_pem};
  o.key = {cert.key_pem};
  auto tls = NewServerTLSConfig(o);
  ASSERT_TRUE(tls) << tls.error().Text();
  // Comes before Listen, which builds its first TLS context from the record straight away. An
  // empty Error means success.
  ASSERT_FALSE(ConfigureHTTP3(**tls));
  auto listener = Listen(io.get_executor(), EngineSocket(io), **tls, {});
  ASSERT_TRUE(listener) << listener.error().Text();
  std::string body(300 * 1024 + 1, 'B');
  std::vector<std::string> paths;
  h3::Server server([&](h3::H3Stream st) -> awaitable<void> {
    paths.push_back(st.request().path);
    h3::ResponseHead head;
    head.status = 200;
    if (co_await st.Respond(head, false)) co_return;
    co_await st.Write(std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()), true);
  });
  asio::co_spawn(io, Serve(&server, *listener), asio::detached);

  uint16_t port = (*listener)->Addr().port();
  EXPECT_EQ(RunTheirClient(io, dir.path, port, "got.bin", {"-q"}), 0) << ReadFile(dir.path / "got.bin.log");
  EXPECT_TRUE(ReadFile(dir.path / "dl" / "got.bin") == body);
  // The exact list also catches a request that reached the handler twice.
  EXPECT_EQ(paths, std::vector<std::string>({"/got.bin"}));
  (*listener)->Close();
  io.run_for(std::chrono::milliseconds(100));
}

}  // namespace
}  // namespace corvane::vellquic
