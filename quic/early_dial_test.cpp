// 0-RTT over real UDP sockets on loopback: DialEarly against a listener that
// takes early data and one that refuses it.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "quic/session.h"
#include "quic/testing/cert.h"

namespace tarvo::quic {
namespace {
namespace asio = boost::asio;
using asio::awaitable;

// Echoes one stream until its end or the first error. The fin goes out with the bytes it arrived
// with, so a last read of zero bytes still passes the end of the stream on.
awaitable<void> EchoStream(QuicStream st) {
  std::vector<uint8_t> buf(32768);
  for (;;) {
    auto r = co_await st.Read(buf);
    if (!r) co_return;
    auto err = co_await st.Write(std::span(buf).first(r->bytes), r->fin);
    if (err || r->fin) co_return;
  }
}

awaitable<void> EchoConnection(std::shared_ptr<QuicConnection> c) {
  for (;;) {
    auto st = co_await c->AcceptStream(true);
    if (!st) co_return;
    asio::co_spawn(co_await asio::this_coro::executor, EchoStream(*st), asio::detached);
  }
}

// Holds a reference to each accepted connection in keep, so a connection does not depend on its
// echo coroutine to stay alive. keep is a plain pointer and must outlive this loop.
awaitable<void> Serve(std::shared_ptr<Listener> l, std::vector<std::shared_ptr<QuicConnection>>* keep) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    keep->push_back(*c);
    asio::co_spawn(co_await asio::this_coro::executor, EchoConnection(*c), asio::detached);
  }
}

TEST(EarlyDial, StreamDataSentBeforeTheHandshakeIsEchoedWhetherTakenOrNot) {
  for (bool accept : {true, false}) {
    SCOPED_TRACE(accept ? "accepted" : "refused");
    asio::io_context io;
    auto cert = testing::MakeTestCert();
    auto server_tls = *TlsContext::Create(true, testing::ServerTls(cert));
    auto client_tls = *TlsContext::Create(false, testing::ClientTls(cert));
    auto any = Endpoint(asio::ip::make_address("127.0.0.1"), 0);
    // Two listeners with one TLS context: a ticket from the first is good at
    // the second, which takes 0-RTT only when asked to.
    Config early;
    early.allow_0rtt = true;
    Config second;
    second.allow_0rtt = accept;
    auto first_listener = *Listener::Create(io.get_executor(), *UdpPacketSocket::Bind(io.get_executor(), any),
                                            server_tls, early);
    auto second_listener = *Listener::Create(
        io.get_executor(), *UdpPacketSocket::Bind(io.get_executor(), any), server_tls, second);
    std::vector<std::shared_ptr<QuicConnection>> keep;
    asio::co_spawn(io, Serve(first_listener, &keep), asio::detached);
    asio::co_spawn(io, Serve(second_listener, &keep), asio::detached);

    bool done = false;
    std::vector<uint8_t> data(100000);
    // The pattern repeats every 256 bytes (3, 10, 17 and so on), so data echoed at a wrong offset
    // shows up unless the shift is a multiple of 256.
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + 3);
    std::vector<uint8_t> echoed;
    // Stays empty unless the handshake result arrives, so a failed handshake cannot pass for a
    // refusal in the comparison with accept.
    std::optional<bool> taken;
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
          auto sock1 = *UdpPacketSocket::Bind(io.get_executor(), any);
          auto first = co_await Dial(sock1, first_listener->Addr(), client_tls, {});
          EXPECT_TRUE(first) << first.error().Text();
          // The ASSERT macros contain a plain return, which a coroutine does not allow, so each
          // check that must stop the test is an EXPECT followed by co_return. done then stays
          // false and the test fails at the deadline.
          if (!first) co_return;
          std::function<bool(Connection&, Time)> has_ticket = [](Connection& c, Time) {
            return !c.ticket().empty();
          };
          // TLS 1.3 tickets arrive after the handshake, so a finished Dial does not mean there is
          // one yet. It has to be awaited before the connection is closed.
          auto err = co_await (*first)->Until(has_ticket);
          EXPECT_FALSE(err);
          auto ticket = (*first)->Ticket();
          (*first)->Close();

          auto sock2 = *UdpPacketSocket::Bind(io.get_executor(), any);
          auto conn = co_await DialEarly(sock2, second_listener->Addr(), client_tls, {}, ticket);
          EXPECT_TRUE(conn) << conn.error().Text();
          if (!conn) co_return;
          auto st = co_await (*conn)->OpenStream(true);
          EXPECT_TRUE(st) << st.error().Text();
          if (!st) co_return;
          // Written before the handshake result is awaited. The test writes the data once, so in
          // the refused round the same bytes must still reach the server without help from the
          // caller.
          EXPECT_FALSE(co_await st->Write(data, true));
          auto hs = co_await (*conn)->HandshakeComplete();
          EXPECT_TRUE(hs) << hs.error().Text();
          if (hs) taken = *hs;
          std::vector<uint8_t> buf(65536);
          for (;;) {
            auto r = co_await st->Read(buf);
            EXPECT_TRUE(r) << r.error().Text();
            if (!r) break;
            echoed.insert(echoed.end(), buf.begin(), buf.begin() + ptrdiff_t(r->bytes));
            if (r->fin) break;
          }
          (*conn)->Close();
          sock1->Close();
          sock2->Close();
          done = true;
        },
        asio::detached);
    // Short slices let done be checked between them, and the deadline turns a stalled exchange
    // into a failure instead of a hang.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done && std::chrono::steady_clock::now() < deadline) io.run_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(done) << "timed out";
    EXPECT_EQ(taken, accept);
    EXPECT_EQ(echoed, data);
    first_listener->Close();
    second_listener->Close();
    // Lets handlers left over from the closes run before io and the objects they use are
    // destroyed.
    io.run_for(std::chrono::milliseconds(100));
  }
}

}  // namespace
}  // namespace tarvo::quic
