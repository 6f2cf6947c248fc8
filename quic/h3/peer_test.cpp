// HTTP/3 interop with Debian's ngtcp2 example programs (GnuTLS builds), on
// loopback: our client fetches from their server, their client from ours.
#include "quic/testing/peer.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>

#include "quic/h3/async.h"
#include "quic/testing/cert.h"

namespace tarvo::quic::h3 {
namespace {
namespace asio = boost::asio;
using asio::awaitable;

using namespace testing;  // NOLINT: test support helpers

// Every 61st byte gets a letter that depends on its position: with base 'a', offsets 0, 61, 122
// and 183 hold a, j, s and b. Lost or shifted data therefore shows up, which a body of one
// repeated byte would hide apart from its length.
std::string Body(size_t n, char base) {
  std::string body(n, 'z');
  for (size_t i = 0; i < n; i += 61) body[i] = char(base + i % 26);
  return body;
}

TEST(H3Peer, OurClientFetchesFromTheirServer) {
  if (!PeersInstalled()) GTEST_SKIP() << "ngtcp2 example programs not installed";
  const std::string body = Body(1024 * 1024 + 3, 'a');
  TheirServer server("file.bin", body);
  ASSERT_TRUE(server.started());
  const auto& cert = server.cert;
  uint16_t port = server.port;

  asio::io_context io;
  TlsConfig cc;
  cc.alpn = {"h3"};
  cc.server_name = "localhost";
  cc.root_pem = cert.cert_pem;
  auto tls = *TlsContext::Create(false, cc);
  auto sock = *UdpPacketSocket::Bind(io.get_executor(), Endpoint(asio::ip::make_address("127.0.0.1"), 0));
  Endpoint remote(asio::ip::make_address("127.0.0.1"), port);
  Client client([&]() -> awaitable<Result<std::shared_ptr<QuicConnection>>> {
    // The server needs a moment to bind.
    Result<std::shared_ptr<QuicConnection>> c = Error::New("not dialled");
    // Tries again until a dial succeeds, at most 50 times. The 200 ms handshake limit ends an
    // attempt made too early quickly, so a server that does not come up costs about 10 seconds.
    for (int i = 0; i < 50 && !c; ++i) {
      Config cfg;
      cfg.handshake_idle_timeout = 200 * kMillisecond;
      c = co_await Dial(sock, remote, tls, cfg);
    }
    co_return c;
  });
  bool done = false;
  Request req;
  req.head.authority = "localhost";
  req.head.path = "/file.bin";
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        auto r = co_await client.RoundTrip(std::move(req));
        EXPECT_TRUE(r) << r.error().Text();
        if (r) {
          EXPECT_EQ(r->head.status, 200);
          EXPECT_TRUE(std::string(r->body.begin(), r->body.end()) == body) << "got " << r->body.size();
        }
        client.Close();
        done = true;
      },
      asio::detached);
  // The server's log is printed on failure, as its side of the exchange cannot be seen from here.
  EXPECT_TRUE(RunUntil(io, [&] { return done; })) << server.Log();
  // The close queued by client.Close() needs these turns to go out before the socket is closed.
  io.run_for(std::chrono::milliseconds(100));
  sock->Close();
  io.run_for(std::chrono::milliseconds(50));
}

TEST(H3Peer, TheirClientFetchesFromOurServer) {
  if (!PeersInstalled()) GTEST_SKIP() << "ngtcp2 example programs not installed";
  TempDir dir;
  auto cert = testing::MakeTestCert();
  asio::io_context io;
  TlsConfig sc;
  sc.alpn = {"h3"};
  sc.certificate_pem = cert.cert_pem;
  sc.key_pem = cert.key_pem;
  auto sock = *UdpPacketSocket::Bind(io.get_executor(), Endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto listener = *Listener::Create(io.get_executor(), sock, *TlsContext::Create(true, sc), {});
  const std::string body = Body(1024 * 1024 + 5, 'A');
  std::vector<std::string> paths;
  // The handler captures by reference, so paths and body must outlive the listener's work; both
  // stay in scope through the final run_for below.
  Server server([&](H3Stream st) -> awaitable<void> {
    paths.push_back(st.request().path);
    auto in = co_await st.ReadAll();
    if (!in) co_return;
    ResponseHead head;
    head.status = 200;
    if (co_await st.Respond(head, false)) co_return;
    // The span points straight into body, which is declared outside the handler and does not
    // change while it is being sent.
    co_await st.Write(std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()), true);
  });
  asio::co_spawn(io, server.Serve(listener), [](std::exception_ptr, Error) {});

  uint16_t port = listener->Addr().port();
  // Zero is the client's exit status; its log is shown otherwise. The downloaded file is compared
  // separately, since a clean exit says nothing about the content.
  EXPECT_EQ(RunTheirClient(io, dir.path, port, "got.bin", {"-q"}), 0) << ReadFile(dir.path / "got.bin.log");
  EXPECT_TRUE(ReadFile(dir.path / "dl" / "got.bin") == body);
  // One entry means one request: a retry or an extra fetch by the client would show up here.
  EXPECT_EQ(paths, std::vector<std::string>({"/got.bin"}));
  listener->Close();
  io.run_for(std::chrono::milliseconds(100));
}

}  // namespace
}  // namespace tarvo::quic::h3
