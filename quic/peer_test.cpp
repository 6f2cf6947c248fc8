// Interop with Debian's ngtcp2 example programs (GnuTLS builds), on loopback:
// our client against their server, their client against our server. The
// HTTP/3 bytes are written by hand with static-table QPACK only, so this
// exercises the transport alone.
#include "quic/testing/peer.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <fstream>

#include "quic/session.h"
#include "quic/testing/cert.h"

namespace tarvo::quic {
namespace {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::awaitable;

using namespace testing;  // NOLINT: test support helpers

std::vector<uint8_t> Varint(uint64_t v) {
  std::vector<uint8_t> out;
  Writer(out).Varint(v);
  return out;
}

void Append(std::vector<uint8_t>& out, const std::vector<uint8_t>& b) {
  out.insert(out.end(), b.begin(), b.end());
}

// A control stream: type 0x00 and an empty SETTINGS frame.
std::vector<uint8_t> ControlStream() { return {0x00, 0x04, 0x00}; }

std::vector<uint8_t> HeadersFrame(const std::vector<uint8_t>& block) {
  std::vector<uint8_t> f = {0x01};
  Append(f, Varint(block.size()));
  Append(f, block);
  return f;
}

// GET https://localhost/<path> with static-table references only.
std::vector<uint8_t> GetRequest(const std::string& path) {
  // The two zero bytes say that the block needs nothing from the dynamic table, so the peer can
  // decode it without an encoder stream. 0xd1 and 0xd7 refer to static entries 17 and 23.
  std::vector<uint8_t> b = {0x00, 0x00, 0xd1, 0xd7};  // prefix, :method GET, :scheme https
  b.push_back(0x51);                                  // :path with a literal value
  // The length is a plain byte, which works for strings of up to 126 bytes; from 127 on QPACK
  // needs continuation bytes. "/file.txt" gives 9.
  b.push_back(uint8_t(path.size()));
  b.insert(b.end(), path.begin(), path.end());
  b.push_back(0x50);  // :authority with a literal value
  std::string host = "localhost";
  b.push_back(uint8_t(host.size()));
  b.insert(b.end(), host.begin(), host.end());
  return HeadersFrame(b);
}

// Runs the coroutine f on io until it ends or the limit passes. An early co_return in f counts as
// ending too, so f must record its own failures; an exception leaves done false, since detached
// drops it.
template <typename F>
bool RunIo(asio::io_context& io, F f, std::chrono::seconds limit) {
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        co_await f();
        done = true;
      },
      asio::detached);
  return RunUntil(
      io, [&] { return done; }, limit);
}

TEST(Peer, OurClientFetchesFromTheirServer) {
  if (!PeersInstalled()) GTEST_SKIP() << "ngtcp2 example programs not installed";
  std::string body(300000, 'x');
  // Every 97th byte is a letter 19 places on from the one before (a, t, m, ...), so data put
  // together in the wrong order is unlikely to match.
  for (size_t i = 0; i < body.size(); i += 97) body[i] = char('a' + i % 26);
  TheirServer server("file.txt", body);
  ASSERT_TRUE(server.started());
  const auto& cert = server.cert;
  uint16_t port = server.port;

  asio::io_context io;
  TlsConfig cc;
  cc.alpn = {"h3"};
  cc.server_name = "localhost";
  cc.root_pem = cert.cert_pem;
  auto tls = *TlsContext::Create(false, cc);
  std::string got;
  bool ok = RunIo(
      io,
      [&]() -> awaitable<void> {
        auto sock =
            *UdpPacketSocket::Bind(io.get_executor(), Endpoint(asio::ip::make_address("127.0.0.1"), 0));
        std::shared_ptr<QuicConnection> conn;
        // The server needs a moment to bind.
        for (int i = 0; i < 50 && !conn; ++i) {
          Config cfg;
          // A try that gets no answer ends after 200 ms, so 50 of them take about ten seconds and
          // leave room within the 30-second limit.
          cfg.handshake_idle_timeout = 200 * kMillisecond;
          auto c = co_await Dial(sock, Endpoint(asio::ip::make_address("127.0.0.1"), port), tls, cfg);
          if (c) conn = *c;
        }
        EXPECT_TRUE(conn);
        // A gtest ASSERT would expand to a plain return, which a coroutine may not contain; hence
        // EXPECT and then co_return.
        if (!conn) co_return;
        EXPECT_EQ(conn->Alpn(), "h3");
        auto control = co_await conn->OpenStream(false);
        EXPECT_TRUE(control);
        if (!control) co_return;
        // No fin is asked for here: HTTP/3 requires the control stream to stay open as long as the
        // connection.
        co_await control->Write(ControlStream());
        auto req = co_await conn->OpenStream(true);
        EXPECT_TRUE(req);
        if (!req) co_return;
        // Write yields an error that tests true on failure, so false is success. The true argument
        // ends our side of the stream, which marks the request as complete.
        EXPECT_FALSE(co_await req->Write(GetRequest("/file.txt"), true));
        std::vector<uint8_t> buf(65536);
        for (;;) {
          auto r = co_await req->Read(buf);
          EXPECT_TRUE(r) << r.error().Text();
          if (!r) break;
          got.append(reinterpret_cast<char*>(buf.data()), r->bytes);
          if (r->fin) break;
        }
        conn->Close(0x100, "");
        sock->Close();
      },
      std::chrono::seconds(30));
  EXPECT_TRUE(ok) << server.Log();
  // The response stream holds HEADERS and DATA frames; the body is in there whole.
  EXPECT_NE(got.find(body), std::string::npos) << "received " << got.size() << " bytes";
}

// Sends a GET on a new stream (after the control stream) and reads the
// whole response stream.
awaitable<std::string> Fetch(std::shared_ptr<QuicConnection> conn, const std::string& path) {
  // path is a reference that must stay valid across every suspension. Both callers co_await Fetch
  // in the same expression that makes the string, which keeps the temporary alive.
  std::string got;
  // HTTP/3 allows one control stream for each side, so Fetch can be used once per connection.
  auto control = co_await conn->OpenStream(false);
  EXPECT_TRUE(control) << control.error().Text();
  if (!control) co_return got;
  co_await control->Write(ControlStream());
  auto req = co_await conn->OpenStream(true);
  EXPECT_TRUE(req) << req.error().Text();
  if (!req) co_return got;
  EXPECT_FALSE(co_await req->Write(GetRequest(path), true));
  std::vector<uint8_t> buf(65536);
  for (;;) {
    auto r = co_await req->Read(buf);
    EXPECT_TRUE(r) << r.error().Text();
    if (!r) break;
    got.append(reinterpret_cast<char*>(buf.data()), r->bytes);
    if (r->fin) break;
  }
  co_return got;
}

// Takes a session ticket from a first full connection, then dials a second one with it and sends
// the request before waiting for the handshake.
TEST(Peer, OurClientResumesWithEarlyDataAtTheirServer) {
  if (!PeersInstalled()) GTEST_SKIP() << "ngtcp2 example programs not installed";
  std::string body(50000, 'e');
  for (size_t i = 0; i < body.size(); i += 71) body[i] = char('a' + i % 26);
  TheirServer server("early.txt", body);
  ASSERT_TRUE(server.started());
  const auto& cert = server.cert;
  uint16_t port = server.port;

  asio::io_context io;
  TlsConfig cc;
  cc.alpn = {"h3"};
  cc.server_name = "localhost";
  cc.root_pem = cert.cert_pem;
  auto tls = *TlsContext::Create(false, cc);
  Endpoint remote(asio::ip::make_address("127.0.0.1"), port);
  std::string first_got, early_got;
  // Stays empty unless the second handshake completes, so the last check tells refused early data
  // (false) from never getting that far.
  std::optional<bool> taken;
  bool ok = RunIo(
      io,
      [&]() -> awaitable<void> {
        auto any = Endpoint(asio::ip::make_address("127.0.0.1"), 0);
        auto sock = *UdpPacketSocket::Bind(io.get_executor(), any);
        std::shared_ptr<QuicConnection> conn;
        for (int i = 0; i < 50 && !conn; ++i) {
          Config cfg;
          cfg.handshake_idle_timeout = 200 * kMillisecond;
          auto c = co_await Dial(sock, remote, tls, cfg);
          if (c) conn = *c;
        }
        EXPECT_TRUE(conn);
        if (!conn) co_return;
        first_got = co_await Fetch(conn, "/early.txt");
        // The server sends the ticket in a message of its own after the handshake, so it may not
        // be in yet when the response ends.
        std::function<bool(Connection&, Time)> has_ticket = [](Connection& c, Time) {
          return !c.ticket().empty();
        };
        auto waited = co_await conn->Until(has_ticket);
        EXPECT_FALSE(waited) << waited.Text();
        auto ticket = conn->Ticket();
        conn->Close(0x100, "");

        // The request goes out in 0-RTT packets, before the handshake is done.
        auto sock2 = *UdpPacketSocket::Bind(io.get_executor(), any);
        auto early = co_await DialEarly(sock2, remote, tls, {}, ticket);
        EXPECT_TRUE(early) << early.error().Text();
        if (!early) co_return;
        // Fetch comes before the wait for HandshakeComplete; the other way round the request would
        // go out in ordinary 1-RTT packets and prove nothing about early data.
        early_got = co_await Fetch(*early, "/early.txt");
        auto hs = co_await (*early)->HandshakeComplete();
        EXPECT_TRUE(hs) << hs.error().Text();
        if (hs) taken = *hs;
        (*early)->Close(0x100, "");
        sock->Close();
        sock2->Close();
      },
      std::chrono::seconds(30));
  EXPECT_TRUE(ok) << server.Log();
  EXPECT_NE(first_got.find(body), std::string::npos);
  EXPECT_NE(early_got.find(body), std::string::npos) << "received " << early_got.size() << " bytes";
  EXPECT_EQ(taken, true);
}

// Our listener answering every request with one body; notes for each
// connection whether it took 0-RTT.
struct OurServer {
  // Must outlive this object, whose destructor still runs it. The tests therefore declare io
  // before the server.
  asio::io_context& io;
  std::string body;
  std::shared_ptr<Listener> listener;
  std::vector<std::shared_ptr<QuicConnection>> keep;
  // Filled in the order in which handshakes complete; a failed one adds no entry.
  std::vector<bool> early_taken;

  OurServer(asio::io_context& io_context, Config config, std::string b) : io(io_context), body(std::move(b)) {
    auto cert = testing::MakeTestCert();
    TlsConfig sc;
    sc.alpn = {"h3"};
    sc.certificate_pem = cert.cert_pem;
    sc.key_pem = cert.key_pem;
    auto sock = *UdpPacketSocket::Bind(io.get_executor(), Endpoint(asio::ip::make_address("127.0.0.1"), 0));
    listener = *Listener::Create(io.get_executor(), sock, *TlsContext::Create(true, sc), config);
    asio::co_spawn(io, Accept(), asio::detached);
  }
  ~OurServer() {
    // Accept, Handshake, Serve and Respond all use members of this object. Closing ends the wait
    // for connections, and running io a little longer lets the coroutines react while the members
    // still exist.
    listener->Close();
    io.run_for(std::chrono::milliseconds(100));
  }
  uint16_t port() const { return listener->Addr().port(); }

  awaitable<void> Accept() {
    for (;;) {
      auto conn = co_await listener->Accept();
      if (!conn) co_return;
      keep.push_back(*conn);
      asio::co_spawn(io, Handshake(*conn), asio::detached);
      // Started beside Handshake, not after it, so that requests arriving as early data can be
      // served before the handshake is done.
      asio::co_spawn(io, Serve(*conn), asio::detached);
    }
  }
  awaitable<void> Handshake(std::shared_ptr<QuicConnection> c) {
    auto hs = co_await c->HandshakeComplete();
    if (hs) early_taken.push_back(*hs);
  }
  // SETTINGS on a control stream, then 200 and the body on every request.
  awaitable<void> Serve(std::shared_ptr<QuicConnection> c) {
    auto control = co_await c->OpenStream(false);
    if (control) co_await control->Write(ControlStream());
    for (;;) {
      // Takes only streams the client opened in both directions, which carry its requests; its
      // control and QPACK streams are one-way and are not read here.
      auto st = co_await c->AcceptStream(true);
      if (!st) co_return;
      asio::co_spawn(io, Respond(*st), asio::detached);
    }
  }
  awaitable<void> Respond(QuicStream st) {
    std::vector<uint8_t> buf(4096);
    for (;;) {
      auto r = co_await st.Read(buf);
      if (!r || r->fin) break;
    }
    std::vector<uint8_t> resp = HeadersFrame({0x00, 0x00, 0xd9});  // :status 200
    resp.push_back(0x00);                                          // DATA
    // The whole body is one DATA frame. For 200000 bytes the length is 80 03 0d 40, so the frame
    // header takes five bytes.
    Append(resp, Varint(body.size()));
    resp.insert(resp.end(), body.begin(), body.end());
    co_await st.Write(resp, true);
  }
};

// Makes n bytes of filler with a changing mark at every 89th: with base 'A', byte 0 is A, byte 89
// is L and byte 178 is W. With base 'k' some marks leave ASCII, so compare the result as bytes.
std::string Body(size_t n, char base) {
  std::string body(n, 'y');
  for (size_t i = 0; i < body.size(); i += 89) body[i] = char(base + i % 26);
  return body;
}

TEST(Peer, TheirClientFetchesFromOurServer) {
  if (!PeersInstalled()) GTEST_SKIP() << "ngtcp2 example programs not installed";
  TempDir dir;
  asio::io_context io;
  OurServer server(io, {}, Body(200000, 'A'));
  EXPECT_EQ(RunTheirClient(io, dir.path, server.port(), "got.txt", {"-q"}), 0)
      << ReadFile(dir.path / "got.txt.log");
  EXPECT_EQ(ReadFile(dir.path / "dl" / "got.txt"), server.body);
}

TEST(Peer, TheirClientResumesWithEarlyDataAtOurServer) {
  if (!PeersInstalled()) GTEST_SKIP() << "ngtcp2 example programs not installed";
  TempDir dir;
  asio::io_context io;
  Config cfg;
  cfg.allow_0rtt = true;
  OurServer server(io, cfg, Body(100000, 'a'));
  // Both runs share these two files: the first stores the ticket and the server's transport
  // parameters, the second loads them. 0-RTT needs both, as the client must keep to the remembered
  // limits before it hears from the server.
  std::vector<std::string> resume = {"-q", "--session-file=" + (dir.path / "session").string(),
                                     "--tp-file=" + (dir.path / "tp").string()};
  ASSERT_EQ(RunTheirClient(io, dir.path, server.port(), "first.txt", resume), 0)
      << ReadFile(dir.path / "first.txt.log");
  ASSERT_TRUE(fs::exists(dir.path / "session")) << "no ticket stored";
  ASSERT_TRUE(fs::exists(dir.path / "tp"));
  EXPECT_EQ(RunTheirClient(io, dir.path, server.port(), "second.txt", resume), 0)
      << ReadFile(dir.path / "second.txt.log");
  EXPECT_EQ(ReadFile(dir.path / "dl" / "first.txt"), server.body);
  EXPECT_EQ(ReadFile(dir.path / "dl" / "second.txt"), server.body);
  // The first connection had no ticket to offer; the second resumed and its early data was taken.
  // An extra completed handshake would fail this too.
  EXPECT_EQ(server.early_taken, (std::vector<bool>{false, true}));
}

TEST(Peer, TheirClientUpdatesKeysDuringADownload) {
  if (!PeersInstalled()) GTEST_SKIP() << "ngtcp2 example programs not installed";
  TempDir dir;
  asio::io_context io;
  // The body is 8 MiB so that the transfer is likely to be still running when the client updates
  // its keys after 20 ms.
  OurServer server(io, {}, Body(8 << 20, 'k'));
  int status = RunTheirClient(io, dir.path, server.port(), "big.txt",
                              {"--no-quic-dump", "--no-http-dump", "--key-update=20ms"});
  auto log = ReadFile(dir.path / "big.txt.log");
  EXPECT_EQ(status, 0) << log.substr(0, 4000);
  // Their client logs the update it started and our confirming it.
  EXPECT_NE(log.find("key update confirmed"), std::string::npos);
  // Compared inside EXPECT_TRUE so that a mismatch does not print two 8 MiB strings.
  EXPECT_TRUE(ReadFile(dir.path / "dl" / "big.txt") == server.body);
}

}  // namespace
}  // namespace tarvo::quic
