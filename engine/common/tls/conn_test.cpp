/*
 * Tests StdConn with a client and a server session joined by a TCP pair on one event loop. Fixture
 * issues the certificate and both configurations, Connect builds the two ends, and HandshakeBoth
 * runs their handshakes together. The tests then cover data both ways with a half-close, a stream
 * cut without close_notify, deadlines and Close during a read, and a handshake ended by its
 * context. TlsPair keeps the raw streams too, so a test can act beneath the TLS layer.
 */
#include "engine/common/tls/conn.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "engine/common/tls/config.h"
#include "engine/testing/base.h"
#include "engine/testing/coro.h"
#include "engine/testing/streams.h"

namespace corvane::tls {
namespace {

using namespace testing;
using tarvo::quic::TlsConfig;

struct Fixture {
  Authority ca;
  Pem leaf = ca.Leaf("example.test");
  TlsConfig ClientRecord() const {
    TlsConfig r;
    r.min_version = r.max_version = 0;
    r.server_name = "example.test";
    r.root_pem = ca.ca().cert;
    // The server lists just "x-test", so the client's first choice "h2" has no match and the
    // agreed protocol must be "x-test".
    r.alpn = {"h2", "x-test"};
    return r;
  }
  TlsConfig ServerRecord() const {
    TlsConfig r;
    r.min_version = r.max_version = 0;
    r.certificate_pem = leaf.cert;
    r.key_pem = leaf.key;
    r.alpn = {"x-test"};
    return r;
  }
};

struct TlsPair {
  std::shared_ptr<StdConn> client, server;
  adapter::StreamPtr raw_client, raw_server;
};

asio::awaitable<TlsPair> Connect(const TlsConfig& client, const TlsConfig& server) {
  auto pair = co_await MakeTcpPair();
  auto cctx = SslContext::NewClient(client);
  auto sctx = SslContext::NewServer(server);
  EXPECT_TRUE(cctx.ok()) << cctx.error().Text();
  EXPECT_TRUE(sctx.ok()) << sctx.error().Text();
  std::shared_ptr<const SslContext> c = *cctx, s = *sctx;
  // The sources capture the contexts by value, because they are first called in the handshake,
  // after this coroutine's frame is gone.
  TlsPair out{StdConn::New(pair.client, false, [c] { return Result(c); }),
              StdConn::New(pair.server, true, [s] { return Result(s); }), pair.client, pair.server};
  co_return out;
}

// Both handshakes at once on one loop.
asio::awaitable<std::pair<Error, Error>> HandshakeBoth(TlsPair& p, ContextPtr ctx = Context::Background()) {
  using namespace asio::experimental::awaitable_operators;
  // The && waits for both sides unless one throws. A handshake error is a plain result here, so it
  // does not cancel the other side and both errors can be checked.
  auto both = co_await (p.client->HandshakeContext(ctx) && p.server->HandshakeContext(ctx));
  co_return std::make_pair(std::get<0>(both), std::get<1>(both));
}

TEST(StdConnTest, CarriesBothWaysAndHalfClosesWithCloseNotify) {
  Fixture f;
  Loop loop;
  loop.Run([&]() -> asio::awaitable<void> {
    auto p = co_await Connect(f.ClientRecord(), f.ServerRecord());
    auto [ce, se] = co_await HandshakeBoth(p);
    CO_ASSERT_TRUE(!ce && !se);
    auto cs = p.client->ConnectionState();
    EXPECT_TRUE(cs.handshake_complete);
    EXPECT_EQ(cs.version, 0x0304);
    EXPECT_EQ(cs.negotiated_protocol, "x-test");
    // On the client, OpenSSL's peer chain includes the leaf as well, so a count of one shows that
    // ConnectionState skipped the second copy.
    EXPECT_EQ(cs.peer_certificates.size(), 1u);
    EXPECT_EQ(p.server->ConnectionState().server_name, "example.test");

    // More than a record each way, both directions in flight together, so
    // that one side's reads and writes interleave on one session.
    std::string up(300 * 1024, 'u'), down(200 * 1024, 'd');
    // Marks every 997th byte with the low byte of its position, 229 at index 997, so lost or
    // shifted data shows up in the comparison and not just in the length.
    for (size_t i = 0; i < up.size(); i += 997) up[i] = char(i);
    auto exec = co_await asio::this_coro::executor;
    Error client_end, server_end;
    std::string got_down, got_up;
    bool server_done = false;
    // The reader starts before the client writes: 300 KiB may be more than the socket buffers
    // hold, and the client's Write returns only once its data is on the stream.
    asio::co_spawn(
        exec,
        [&]() -> asio::awaitable<void> {
          got_up = co_await ReadAll(p.server, &server_end);
          // The client closed its side; ours still carries data.
          auto w = co_await p.server->Write(Bytes(down));
          EXPECT_TRUE(w.ok());
          EXPECT_TRUE(p.server->CloseWrite().ok());
          server_done = true;
        },
        asio::detached);
    auto w = co_await p.client->Write(Bytes(up));
    CO_ASSERT_TRUE(w.ok());
    CO_ASSERT_TRUE(p.client->CloseWrite().ok());
    got_down = co_await ReadAll(p.client, &client_end);
    // The server sets this right after CloseWrite without suspending in between, so on one loop it
    // is true before the client can see the end.
    EXPECT_TRUE(server_done);
    EXPECT_EQ(got_up, up);
    EXPECT_EQ(got_down, down);
    EXPECT_TRUE(server_end.Is(adapter::ErrEOF())) << server_end.Text();
    EXPECT_TRUE(client_end.Is(adapter::ErrEOF())) << client_end.Text();
    // CloseWrite set write_closed_, so this Write is refused before it reaches the session.
    auto after = co_await p.client->Write(Bytes("late"));
    EXPECT_TRUE(after.error().Is(adapter::ErrClosed()));
  }());
}

TEST(StdConnTest, EndWithoutCloseNotifyIsNotAnEnd) {
  Fixture f;
  Loop loop;
  loop.Run([&]() -> asio::awaitable<void> {
    auto p = co_await Connect(f.ClientRecord(), f.ServerRecord());
    auto [ce, se] = co_await HandshakeBoth(p);
    CO_ASSERT_TRUE(!ce && !se);
    // A cut stream could be a truncation: the reader must not take it for
    // the peer's end of data.
    (void)p.raw_server->CloseWrite();
    std::vector<uint8_t> buf(16);
    // Fill notes the end of the stream and lets SSL_read run once more; with no close_notify
    // received, that fails and Read gives its own error.
    auto r = co_await p.client->Read(buf);
    CO_ASSERT_TRUE(!r.ok());
    EXPECT_FALSE(r.error().Is(adapter::ErrEOF()));
    EXPECT_EQ(r.error().Text(), "unexpected EOF");
  }());
}

TEST(StdConnTest, DeadlinesAndCloseEndPendingReads) {
  Fixture f;
  Loop loop;
  loop.Run([&]() -> asio::awaitable<void> {
    auto p = co_await Connect(f.ClientRecord(), f.ServerRecord());
    auto [ce, se] = co_await HandshakeBoth(p);
    CO_ASSERT_TRUE(!ce && !se);
    std::vector<uint8_t> buf(16);
    // The deadline is set on the raw stream. Its error comes back through Fill without marking the
    // end of the stream, which is why the session can read again below.
    p.client->SetReadDeadline(adapter::Clock::now() + 50ms);
    auto r = co_await p.client->Read(buf);
    EXPECT_TRUE(r.error().Is(adapter::ErrDeadline())) << r.error().Text();
    // Lifted, the connection reads again.
    p.client->SetReadDeadline(std::nullopt);
    auto w = co_await p.server->Write(Bytes("after"));
    CO_ASSERT_TRUE(w.ok());
    r = co_await p.client->Read(buf);
    CO_ASSERT_TRUE(r.ok());
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + long(*r)), "after");

    auto exec = co_await asio::this_coro::executor;
    asio::steady_timer t(exec, 30ms);
    // The callback holds its own reference to the client. It fires 30 ms later, when the Read
    // below is already waiting on the stream.
    t.async_wait([c = p.client](auto) { (void)c->Close(); });
    r = co_await p.client->Read(buf);
    EXPECT_TRUE(r.error().Is(adapter::ErrClosed())) << r.error().Text();
  }());
}

TEST(StdConnTest, HandshakeEndsWithItsContext) {
  Fixture f;
  Loop loop;
  loop.Run([&]() -> asio::awaitable<void> {
    auto p = co_await Connect(f.ClientRecord(), f.ServerRecord());
    // The server never answers.
    auto [ctx, cancel] = WithTimeout(Context::Background(), 100ms);
    // Nothing runs the server's handshake, so the client sends its hello and waits in Fill until
    // the 100 ms pass. The error it then gets is replaced by the context's own.
    Error err = co_await p.client->HandshakeContext(ctx);
    cancel(Error());
    EXPECT_TRUE(err.Is(ErrDeadlineExceeded())) << err.Text();
    // The raw stream is the caller's to close: still open.
    auto w = co_await p.raw_client->Write(Bytes("x"));
    EXPECT_TRUE(w.ok());
  }());
}

}  // namespace
}  // namespace corvane::tls
