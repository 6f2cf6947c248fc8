// HTTP/3 interop with Debian's ngtcp2 example programs (GnuTLS builds), on
// loopback: our client fetches from their server, their client from ours.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>

#include "quic/h3/async.h"
#include "quic/testing_cert.h"
#include "quic/testing_peer.h"


namespace tarvo::quic::h3 {
namespace {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::awaitable;

using namespace testing;  // NOLINT: test support helpers

std::string Body(size_t n, char base) {
  std::string body(n, 'z');
  for (size_t i = 0; i < n; i += 61) body[i] = char(base + i % 26);
  return body;
}

TEST(H3Peer, OurClientFetchesFromTheirServer) {
  if (!PeersInstalled()) GTEST_SKIP() << "ngtcp2 example programs not installed";
  TempDir dir;
  auto cert = testing::MakeTestCert();
  WriteFile(dir.path / "cert.pem", cert.cert_pem);
  WriteFile(dir.path / "key.pem", cert.key_pem);
  fs::create_directory(dir.path / "htdocs");
  const std::string body = Body(1024 * 1024 + 3, 'a');
  WriteFile(dir.path / "htdocs" / "file.bin", body);
  uint16_t port = FreeUdpPort();
  Child server({kPeerServer, "-q", "-d", (dir.path / "htdocs").string(), "127.0.0.1", std::to_string(port),
                (dir.path / "key.pem").string(), (dir.path / "cert.pem").string()},
               dir.path / "server.log");
  ASSERT_TRUE(server.started());

  asio::io_context io;
  TlsConfig cc;
  cc.alpn = {"h3"};
  cc.server_name = "localhost";
  cc.root_pem = cert.cert_pem;
  auto tls = *TlsContext::Create(false, cc);
  auto sock = *UdpPacketSocket::Bind(io.get_executor(), Endpoint(asio::ip::make_address("127.0.0.1"), 0));
  Endpoint remote(asio::ip::make_address("127.0.0.1"), port);
  Client client([&]() -> awaitable<corvane::Result<std::shared_ptr<QuicConnection>>> {
    // The server needs a moment to bind.
    corvane::Result<std::shared_ptr<QuicConnection>> c = corvane::Error::New("not dialled");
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
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done && std::chrono::steady_clock::now() < deadline) io.run_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(done) << ReadFile(dir.path / "server.log");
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
  Server server([&](H3Stream st) -> awaitable<void> {
    paths.push_back(st.request().path);
    auto in = co_await st.ReadAll();
    if (!in) co_return;
    ResponseHead head;
    head.status = 200;
    if (co_await st.Respond(head, false)) co_return;
    co_await st.Write(std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()), true);
  });
  asio::co_spawn(io, server.Serve(listener), [](std::exception_ptr, corvane::Error) {});

  uint16_t port = listener->Addr().port();
  fs::create_directory(dir.path / "dl");
  Child client({kPeerClient, "-q", "--exit-on-all-streams-close", "--download", (dir.path / "dl").string(),
                "127.0.0.1", std::to_string(port), "https://localhost:" + std::to_string(port) + "/got.bin"},
               dir.path / "client.log");
  ASSERT_TRUE(client.started());
  int status = -1;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((status = client.Poll()) < 0 && std::chrono::steady_clock::now() < deadline) {
    io.run_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(status, 0) << ReadFile(dir.path / "client.log");
  EXPECT_TRUE(ReadFile(dir.path / "dl" / "got.bin") == body);
  EXPECT_EQ(paths, std::vector<std::string>({"/got.bin"}));
  listener->Close();
  io.run_for(std::chrono::milliseconds(100));
}

}  // namespace
}  // namespace tarvo::quic::h3
