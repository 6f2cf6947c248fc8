// The dial and listen helpers over loopback, through engine packet
// connections, and the classification of wrapped transport errors.
#include "engine/vellquic/quic.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <set>
#include <thread>

#include "base/testing/temp_dir.h"
#include "engine/adapter/socket_conn.h"
#include "engine/testing/logger.h"
#include "engine/vellquic/congestion/chooser.h"
#include "engine/vellquic/packet_socket.h"
#include "quic/connection.h"
#include "quic/h3/session.h"
#include "quic/testing/cert.h"
#include "quic/testing/run.h"

namespace corvane::vellquic {
namespace {

using asio::awaitable;
using asio::use_awaitable;
namespace q = tarvo::quic;
namespace h3 = tarvo::quic::h3;

awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(use_awaitable);
}

// Byte i is (i * 7 + i / 251) mod 256, so index 1 gives 7 and index 37 gives 259 - 256 = 3. The
// product alone would repeat every 256 bytes; the quotient breaks that, since index 256 gives 1
// where index 0 gives 0, so shifted or swapped blocks show up in a comparison.
std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 7 + i / 251);
  return v;
}

// Runs detached, so it shares ownership of the result slot with the test rather than pointing into
// a frame. A failed receive leaves the slot empty, which the waiting side sees as nothing echoed.
awaitable<void> ReceiveInto(QuicConnectionPtr c, std::shared_ptr<std::optional<std::vector<uint8_t>>> out) {
  auto r = co_await c->ReceiveDatagram();
  if (r) *out = *r;
}

// Takes the cancel function by value because the coroutine is detached and calls it only after the
// 50 ms wait.
awaitable<void> CancelLater(CancelFunc cancel) {
  co_await Sleep(std::chrono::milliseconds(50));
  cancel(Error());
}

// Reads what follows the frame type and answers with one byte.
// Reads what follows the frame type a byte first, then in larger pieces: a
// claimed stream must hand over every byte whatever the reads' sizes.
awaitable<void> TakeStream(q::QuicStream st, std::vector<uint8_t>* claimed) {
  std::vector<uint8_t> one(1);
  auto first = co_await st.Read(one);
  if (first && first->bytes == 1) {
    claimed->push_back(one[0]);
    std::vector<uint8_t> buf(3);
    // Stops by count, not at the end of the stream: the client keeps its side open, so waiting for
    // fin would hang. For "hijk" the first read takes 'h' and the 3-byte buffer can take the rest,
    // with more rounds if reads come back short.
    while (claimed->size() < 4) {
      auto r = co_await st.Read(buf);
      if (!r || (r->bytes == 0 && r->fin)) break;
      // Only r->bytes of the buffer are fresh; the remainder may hold bytes from an earlier read.
      claimed->insert(claimed->end(), buf.begin(), buf.begin() + ptrdiff_t(r->bytes));
    }
  }
  const std::vector<uint8_t> ok = {0};
  // The answer goes out after claimed is filled, so a client that has read it may inspect those
  // bytes.
  co_await st.Write(ok, true);
}

// Both ends of each test run on the one io_ and share cert_, which the server presents and the
// client trusts as its root. Work spawned on io_ advances only while Run drives it, so anything
// done between two Run calls happens with the network coroutines at rest.
class QuicHelpersTest : public ::testing::Test {
 protected:
  // An engine UDP connection on loopback.
  std::shared_ptr<adapter::UdpConn> EngineUdp() {
    // Port 0 lets the system pick a free port, so several sockets can coexist; peers learn the
    // listener's port from Addr().
    asio::ip::udp::socket s(io_, Endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return adapter::NewUdpConn(std::move(s));
  }
  std::shared_ptr<q::PacketSocket> OverPacketConn() {
    // The cast decides which interface of the UDP connection the packet socket is built on. The
    // echo test uses this form for the server and the DatagramSocket form for the client, so both
    // paths carry traffic.
    return NewPacketSocket(std::static_pointer_cast<adapter::PacketConn>(EngineUdp()));
  }
  std::shared_ptr<q::PacketSocket> OverDatagramSocket() {
    return NewPacketSocket(std::static_pointer_cast<adapter::DatagramSocket>(EngineUdp()));
  }

  q::TlsConfig ServerRecord(std::vector<std::string> alpn = {"test"}) {
    q::TlsConfig r;
    r.alpn = std::move(alpn);
    r.certificate_pem = cert_.cert_pem;
    r.key_pem = cert_.key_pem;
    return r;
  }
  // Matches ServerRecord as it stands; the failure cases start from this record and spoil one
  // field each.
  q::TlsConfig ClientRecord(std::vector<std::string> alpn = {"test"}) {
    q::TlsConfig r;
    r.alpn = std::move(alpn);
    r.server_name = "localhost";
    r.root_pem = cert_.cert_pem;
    return r;
  }

  // Runs f to its end, or fails after a time limit.
  template <typename F>
  void Run(F f) {
    // An EXPECT rather than an ASSERT, so the extra run below still happens after a time-out. f
    // stays alive until Run returns, which matters because a coroutine lambda reads its captures
    // from the lambda object itself.
    EXPECT_TRUE(q::testing::RunFor(io_, f, std::chrono::seconds(30))) << "timed out";
    // Gives detached coroutines and closes that were just started a further 50 ms to finish.
    io_.run_for(std::chrono::milliseconds(50));
  }

  asio::io_context io_;
  q::testing::TestCert cert_ = q::testing::MakeTestCert();
};

// Echoes one stream (to its end) and one datagram, then closes with code 0.
awaitable<void> EchoServer(std::shared_ptr<Listener> listener) {
  // The order of steps is a contract with the client: one datagram is answered first, and only
  // then is a stream accepted.
  auto conn = co_await listener->Accept(Context::Background());
  if (!conn) {
    ADD_FAILURE() << "accept: " << conn.error().Text();
    co_return;
  }
  auto d = co_await (*conn)->ReceiveDatagram();
  if (d) co_await (*conn)->SendDatagram(*d);
  auto st = co_await (*conn)->AcceptStream();
  if (!st) co_return;
  std::vector<uint8_t> buf(65536), all;
  for (;;) {
    auto r = co_await st->Read(buf);
    if (!r) co_return;
    // Appends before looking at fin, because the last bytes and the end mark can arrive in the
    // same read.
    all.insert(all.end(), buf.begin(), buf.begin() + ptrdiff_t(r->bytes));
    if (r->fin) break;
  }
  co_await st->Write(all, true);
  // Lets the echo reach the client before the close: the stream is gone once
  // the client acknowledged all of it. Nothing in flight is not enough, since
  // a loaded sender may not have sent the echo yet.
  co_await (*conn)->Until([id = st->id()](q::Connection& c, q::Time) { return !c.StreamExists(id); });
  (*conn)->Close(0);
}

TEST_F(QuicHelpersTest, StreamAndDatagramEchoOverEnginePacketConnections) {
  STDServerConfig server_tls(ServerRecord());
  STDClientConfig client_tls(ClientRecord());
  q::Config config;
  config.enable_datagrams = true;
  auto listener = Listen(io_.get_executor(), OverPacketConn(), server_tls, config);
  ASSERT_TRUE(listener) << listener.error().Text();
  auto client_socket = OverDatagramSocket();
  // 307205 bytes, more than four full 65536-byte reads (262144), so both sides need at least five
  // reads and the last one is partial.
  const auto payload = Pattern(300 * 1024 + 5);
  // The congestion controller is given a pointer to this clock, so it is static and outlives any
  // connection that still holds the controller.
  static const q::DefaultClock clock;

  Run([&]() -> awaitable<void> {
    asio::co_spawn(io_, EchoServer(*listener), asio::detached);
    auto conn = co_await Dial(Context::Background(), client_socket, (*listener)->Addr(), client_tls, config);
    if (!conn) {
      ADD_FAILURE() << "dial: " << conn.error().Text();
      co_return;
    }
    EXPECT_EQ((*conn)->Alpn(), "test");
    // The sender is chosen once the handshake is done; data flows under it.
    auto cc = congestion::NewQuicCongestionControl("bbr", &clock, 1252);
    EXPECT_TRUE(cc) << cc.error().Text();
    // Ownership of the controller moves to the connection; cc must not be used afterwards.
    if (cc) (*conn)->SetCongestionControl(std::move(*cc));

    const std::vector<uint8_t> dgram = {1, 2, 3, 4, 5};
    // Datagrams may be lost; send again until one comes back. One receiver
    // waits throughout: with one per attempt, an echo slower than an attempt
    // went to a receiver nobody looked at any more.
    auto echoed = std::make_shared<std::optional<std::vector<uint8_t>>>();
    asio::co_spawn(io_, ReceiveInto(*conn, echoed), asio::detached);
    // At most 100 rounds of 100 ms, about 10 s, which leaves room for the stream part within Run's
    // 30 s limit.
    for (int i = 0; i < 100 && !*echoed; ++i) {
      co_await (*conn)->SendDatagram(dgram);
      co_await Sleep(std::chrono::milliseconds(100));
    }
    // An empty slot compares unequal to the datagram, so running out of attempts fails here as
    // well.
    EXPECT_EQ(*echoed, dgram);

    auto st = co_await (*conn)->OpenStream();
    if (!st) {
      ADD_FAILURE() << "open: " << st.error().Text();
      co_return;
    }
    // An Error converts to true when something went wrong, hence EXPECT_FALSE for success. Writing
    // everything before reading cannot stall on the echo, since the server reads to the end before
    // it writes.
    EXPECT_FALSE(co_await st->Write(payload, true));
    std::vector<uint8_t> buf(65536), back;
    for (;;) {
      auto r = co_await st->Read(buf);
      if (!r) {
        ADD_FAILURE() << "read: " << r.error().Text();
        break;
      }
      back.insert(back.end(), buf.begin(), buf.begin() + ptrdiff_t(r->bytes));
      if (r->fin) break;
    }
    // Compared with == inside EXPECT_TRUE so that a mismatch prints a size instead of 300 KB of
    // bytes.
    EXPECT_TRUE(back == payload) << back.size() << " bytes came back";

    // The server's close with code 0 reads as a closed connection, not a failure.
    auto err = co_await (*conn)->Wait();
    auto wrapped = WrapError(err);
    EXPECT_TRUE(wrapped.Is(adapter::ErrClosed())) << err.Text();
    // Wrapping changes how the error is classified, not what it says.
    EXPECT_EQ(wrapped.Text(), err.Text());
    (*listener)->Close();
    client_socket->Close();
  });
}

// Serves HTTP/3 on every connection the listener accepts.
awaitable<void> ServeHTTP3(h3::Server* server, std::shared_ptr<Listener> listener) {
  for (;;) {
    auto conn = co_await listener->Accept(Context::Background());
    // Closing the listener makes Accept fail, and that is how this loop ends.
    if (!conn) co_return;
    auto ex = co_await asio::this_coro::executor;
    // Each connection gets its own coroutine so a long-lived one does not hold up the next accept.
    // These coroutines use the raw server pointer, so the server must stay alive while the
    // executor is being run.
    asio::co_spawn(ex, server->ServeConnection(*conn), asio::detached);
  }
}

// A client TLS configuration whose record cannot be made.
class BrokenClientTLS final : public ClientTLSConfig {
 public:
  explicit BrokenClientTLS(Error e) : e_(std::move(e)) {}
  std::vector<std::string> NextProtos() const override { return {}; }
  void SetNextProtos(std::vector<std::string>) override {}
  std::string ServerName() const override { return {}; }
  // The dial asks for this record and gets the stored error instead; the empty answers of the
  // other getters play no part in the check.
  Result<q::TlsConfig> STDConfig() const override { return e_; }

 private:
  Error e_;
};

// Counts what is sent through it and never answers.
class SilentSocket final : public q::PacketSocket {
 public:
  // An expiry at the end of time means the timer never fires by itself; it serves only as
  // something to wait on until Close cancels it.
  explicit SilentSocket(asio::any_io_executor ex) : timer_(ex, asio::steady_timer::time_point::max()) {}
  awaitable<Result<size_t>> ReceiveFrom(std::span<uint8_t>, Endpoint&) override {
    boost::system::error_code ec;
    // The cancellation lands in ec instead of being thrown, so the receive goes on to report
    // ErrClosed as its result.
    co_await timer_.async_wait(asio::redirect_error(use_awaitable, ec));
    co_return adapter::ErrClosed();
  }
  awaitable<Error> SendTo(std::span<const uint8_t>, const Endpoint&) override {
    // Reports success although nothing leaves, so the dialer keeps waiting for an answer. The
    // count tells a test whether any packet was attempted.
    ++sent;
    co_return Error();
  }
  Endpoint LocalEndpoint() const override { return {}; }
  void Close() override { timer_.cancel(); }
  int sent = 0;

 private:
  asio::steady_timer timer_;
};

// No coroutine accepts here: each refusal has to reach the client from the handshake alone.
// Failures of the transport must arrive as a QuicError, while a failure to build the TLS record
// must arrive untouched.
TEST_F(QuicHelpersTest, DialFailuresComeBackWrappedOrUnwrapped) {
  auto other = q::testing::MakeTestCert();
  STDServerConfig server_tls(ServerRecord());
  auto listener = Listen(io_.get_executor(), OverPacketConn(), server_tls, {});
  ASSERT_TRUE(listener) << listener.error().Text();

  struct Case {
    const char* name;
    q::TlsConfig client;
  };
  auto wrong_root = ClientRecord();
  // The client now trusts only a different generated certificate, while the listener goes on
  // presenting cert_.
  wrong_root.root_pem = other.cert_pem;
  auto wrong_name = ClientRecord();
  wrong_name.server_name = "elsewhere.test";
  const Case cases[] = {
      {"certificate from an unknown issuer", wrong_root},
      {"certificate for another name", wrong_name},
      {"no common alpn", ClientRecord({"other"})},
  };
  Run([&]() -> awaitable<void> {
    for (const auto& c : cases) {
      STDClientConfig tls(c.client);
      auto socket = OverPacketConn();
      // A fresh socket for each case keeps packets left over from one refused handshake away from
      // the next.
      auto conn = co_await Dial(Context::Background(), socket, (*listener)->Addr(), tls, q::Config());
      socket->Close();
      if (conn) {
        ADD_FAILURE() << c.name << ": dial succeeded";
        (*conn)->Close(0);
        continue;
      }
      // As looks for the wrapper type in the error. Its text must equal that of the error inside,
      // so callers can log either one, and it must still mention the handshake.
      const auto* wrapped = conn.error().As<QuicError>();
      if (wrapped == nullptr) {
        ADD_FAILURE() << c.name << ": not wrapped: " << conn.error().Text();
        continue;
      }
      EXPECT_EQ(conn.error().Text(), wrapped->Unwrap().Text()) << c.name;
      EXPECT_NE(conn.error().Text().find("handshake"), std::string::npos)
          << c.name << ": " << conn.error().Text();
      // A refused handshake is a failure, not an orderly close.
      EXPECT_FALSE(conn.error().Is(adapter::ErrClosed())) << c.name;
    }

    // A configuration that cannot produce its record: its error as it is,
    // and nothing goes out.
    auto bad = Error::New("record unavailable");
    BrokenClientTLS broken(bad);
    auto silent = std::make_shared<SilentSocket>(io_.get_executor());
    auto conn = co_await Dial(Context::Background(), silent, (*listener)->Addr(), broken, q::Config());
    EXPECT_FALSE(conn);
    EXPECT_TRUE(conn.error() == bad) << conn.error().Text();
    // Zero sends shows that the record is requested before the first packet is built.
    EXPECT_EQ(silent->sent, 0);
    (*listener)->Close();
  });
}

// A certificate rewritten on disk while the listener runs serves the
// handshakes that follow; connections already open keep theirs, and a pair
// that no longer matches leaves the one in force.
TEST_F(QuicHelpersTest, RewrittenCertificateFilesServeTheNextHandshakes) {
  // second replaces the served pair later on; stray supplies a certificate whose key is never
  // written to disk, which produces the mismatch.
  auto second = q::testing::MakeTestCert();
  auto stray = q::testing::MakeTestCert();
  tarvo::testing::TempDir dir;
  option::InboundTLSOptions o;
  o.enabled = true;
  o.alpn = {"test"};
  o.certificate_path = dir.File("cert.pem", cert_.cert_pem);
  o.key_path = dir.File("key.pem", cert_.key_pem);
  auto logger = std::make_shared<testing::CaptureLogger>();
  auto server_tls = NewServerTLSConfig(Context::Background(), logger, o);
  ASSERT_TRUE(server_tls) << server_tls.error().Text();
  ASSERT_FALSE((*server_tls)->Start());
  auto listener = Listen(io_.get_executor(), OverPacketConn(), **server_tls, {});
  ASSERT_TRUE(listener) << listener.error().Text();

  // Whether a client that trusts `cert` alone completes a handshake.
  auto trusts = [&](const q::testing::TestCert& cert) -> awaitable<Result<QuicConnectionPtr>> {
    auto record = ClientRecord();
    record.root_pem = cert.cert_pem;
    STDClientConfig tls(record);
    co_return co_await Dial(Context::Background(), OverPacketConn(), (*listener)->Addr(), tls, q::Config());
  };
  // Declared outside the coroutines because it is opened in the first Run and used again in the
  // second, after the reload.
  QuicConnectionPtr before;
  Run([&]() -> awaitable<void> {
    auto first = co_await trusts(cert_);
    EXPECT_TRUE(first) << first.error().Text();
    if (first) before = *first;
    // Establishes the starting point: second is refused now, so its success later can only come
    // from the rewritten files.
    EXPECT_FALSE(co_await trusts(second));
  });

  // Two separate writes mean the files briefly hold the new certificate beside the old key. A
  // reload attempted in that gap can be refused, so the test waits for the success message rather
  // than for a first reaction.
  tarvo::testing::WriteFile(o.certificate_path, second.cert_pem);
  tarvo::testing::WriteFile(o.key_path, second.key_pem);
  // Blocks the test thread while io_ is not being run, so the reload must not depend on io_ making
  // progress.
  ASSERT_TRUE(logger->WaitFor("reloaded TLS certificate")) << logger->All();
  Run([&]() -> awaitable<void> {
    auto next = co_await trusts(second);
    EXPECT_TRUE(next) << next.error().Text();
    if (next) (*next)->Close(0);
    // The old certificate must be gone for new handshakes, not merely joined by the new one.
    EXPECT_FALSE(co_await trusts(cert_));
    // The connection made before the reload still carries data.
    if (!before) co_return;
    auto st = co_await before->OpenStream();
    EXPECT_TRUE(st) << st.error().Text();
    before->Close(0);
  });

  // A certificate that does not belong to the key is refused; the pair in
  // force goes on serving.
  size_t refused = logger->Count("reload key pair");
  // The count taken just before is a baseline, since the two-step rewrite above may already have
  // logged a refusal. Only a rise beyond it belongs to this write.
  tarvo::testing::WriteFile(o.certificate_path, stray.cert_pem);
  // Polls for at most 100 * 50 ms = 5 s and leaves as soon as one more refusal is logged.
  for (int i = 0; i < 100 && logger->Count("reload key pair") == refused; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_GT(logger->Count("reload key pair"), refused) << logger->All();
  Run([&]() -> awaitable<void> {
    auto still = co_await trusts(second);
    EXPECT_TRUE(still) << still.error().Text();
    if (still) (*still)->Close(0);
  });
  (*listener)->Close();
  EXPECT_FALSE((*server_tls)->Close());
}

TEST_F(QuicHelpersTest, ContextEndsWaitingButNotTheConnectionsBehind) {
  STDServerConfig server_tls(ServerRecord());
  STDClientConfig client_tls(ClientRecord());
  auto listener = Listen(io_.get_executor(), OverPacketConn(), server_tls, {});
  ASSERT_TRUE(listener) << listener.error().Text();

  Run([&]() -> awaitable<void> {
    // A server that never answers: the dial ends with the context, well
    // before the handshake time-out.
    auto silent = std::make_shared<SilentSocket>(io_.get_executor());
    // 200 ms is the deadline and 2 s the upper bound checked below; the gap allows for a slow
    // machine while still telling the context's end from a handshake time-out.
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(200));
    auto start = std::chrono::steady_clock::now();
    auto conn =
        co_await Dial(ctx, silent, Endpoint(asio::ip::make_address("127.0.0.1"), 9), client_tls, q::Config());
    EXPECT_FALSE(conn);
    if (!conn) {
      EXPECT_TRUE(conn.error().Is(ErrDeadlineExceeded())) << conn.error().Text();
      // The context's error can be recognised by Is and is still wrapped as a QuicError, like
      // other dial failures.
      EXPECT_NE(conn.error().As<QuicError>(), nullptr);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    // Shows that the dial was really under way and waiting for an answer, not refused before it
    // began.
    EXPECT_GT(silent->sent, 0);
    silent->Close();

    // An accept given up by its caller hands its connection to the next one.
    auto [actx, acancel] = WithCancel(Context::Background());
    asio::co_spawn(io_, CancelLater(acancel), asio::detached);
    // Nobody has dialed the listener yet, so this accept can end only through the cancel fired
    // after 50 ms.
    auto none = co_await (*listener)->Accept(actx);
    EXPECT_FALSE(none);
    if (!none) {
      EXPECT_TRUE(none.error().Is(ErrCanceled())) << none.error().Text();
    }

    auto socket = OverPacketConn();
    // Completes with no accept pending, so the listener has to hold the connection. Had the
    // abandoned accept kept its place and swallowed it, the accept below would wait until Run
    // times out.
    auto dialed = co_await Dial(Context::Background(), socket, (*listener)->Addr(), client_tls, q::Config());
    EXPECT_TRUE(dialed) << dialed.error().Text();
    auto accepted = co_await (*listener)->Accept(Context::Background());
    EXPECT_TRUE(accepted) << accepted.error().Text();
    if (dialed) (*dialed)->Close(0);
    (*listener)->Close();
    // Lets the close packets leave before the socket under them is shut.
    co_await Sleep(std::chrono::milliseconds(50));
    socket->Close();
  });
}

// Stores failures too, so the size of out counts finished accepts, not successful ones. out is a
// plain pointer and must outlive the detached coroutine.
awaitable<void> AcceptInto(std::shared_ptr<Listener> l, std::vector<Result<QuicConnectionPtr>>* out) {
  out->push_back(co_await l->Accept(Context::Background()));
}

TEST_F(QuicHelpersTest, ConcurrentAcceptsEachGetTheirOwnConnection) {
  STDServerConfig server_tls(ServerRecord());
  STDClientConfig client_tls(ClientRecord());
  auto listener = Listen(io_.get_executor(), OverPacketConn(), server_tls, q::Config());
  ASSERT_TRUE(listener) << listener.error().Text();
  std::vector<Result<QuicConnectionPtr>> accepted;

  Run([&]() -> awaitable<void> {
    // All three accepts are queued before the first dial, so they compete for the same arrivals.
    for (int i = 0; i < 3; ++i) asio::co_spawn(io_, AcceptInto(*listener, &accepted), asio::detached);
    std::vector<std::shared_ptr<q::PacketSocket>> sockets;
    std::vector<QuicConnectionPtr> dialed;
    for (int i = 0; i < 3; ++i) {
      sockets.push_back(OverPacketConn());
      auto c =
          co_await Dial(Context::Background(), sockets.back(), (*listener)->Addr(), client_tls, q::Config());
      if (c) dialed.push_back(*c);
    }
    // Dial can return before the server side has handed out its connection; this allows up to 50 *
    // 20 ms = 1 s for the accepts to catch up.
    for (int i = 0; i < 50 && accepted.size() < 3; ++i) co_await Sleep(std::chrono::milliseconds(20));
    EXPECT_EQ(dialed.size(), 3u);
    EXPECT_EQ(accepted.size(), 3u);
    // Each dial has its own socket and thus its own port. If two accepts returned the same
    // connection, the set would hold 2 endpoints against 3 results.
    std::set<q::Endpoint> peers;
    for (auto& a : accepted) {
      EXPECT_TRUE(a) << a.error().Text();
      if (a) peers.insert((*a)->RemoteEndpoint());
    }
    EXPECT_EQ(peers.size(), accepted.size());
    for (auto& d : dialed) d->Close(0);
    (*listener)->Close();
    co_await Sleep(std::chrono::milliseconds(50));
    for (auto& s : sockets) s->Close();
  });
}

TEST_F(QuicHelpersTest, CreateTransportAuthenticatesOverHTTP3) {
  option::InboundTLSOptions in;
  in.enabled = true;
  in.certificate = {cert_.cert_pem};
  in.key = {cert_.key_pem};
  auto server_tls = NewServerTLSConfig(in);
  ASSERT_TRUE(server_tls) << server_tls.error().Text();
  // The options name no protocols, so this call fills in "h3"; the client side is left to
  // CreateTransport.
  ASSERT_FALSE(ConfigureHTTP3(**server_tls));
  EXPECT_EQ((*server_tls)->NextProtos(), std::vector<std::string>{"h3"});
  auto listener = Listen(io_.get_executor(), OverPacketConn(), **server_tls, {});
  ASSERT_TRUE(listener) << listener.error().Text();

  option::OutboundTLSOptions out;
  out.enabled = true;
  out.certificate = {cert_.cert_pem};
  auto client_tls = NewClientTLSConfig("localhost", out);
  ASSERT_TRUE(client_tls) << client_tls.error().Text();
  auto socket = OverPacketConn();
  // A shared cell that starts out null. The transport puts its connection there, so it is read
  // only after the round trips.
  auto place = std::make_shared<QuicConnectionPtr>();
  auto transport = CreateTransport(socket, place, (*listener)->Addr(), **client_tls, {});
  ASSERT_TRUE(transport) << transport.error().Text();

  h3::Server server([](h3::H3Stream st) -> awaitable<void> {
    h3::ResponseHead head;
    // The client sends the header as "Hysteria-Auth" and it is looked up in lower case, so the
    // name must match whatever its case. The path is returned in a header to prove that it arrived
    // intact.
    head.status = h3::FindHeader(st.request().headers, "hysteria-auth") == "secret" ? 233 : 404;
    head.headers.push_back({"x-path", st.request().path});
    co_await st.Respond(head, true);
  });
  // Streams opened with frame type 0x401 belong to the protocol, not to HTTP/3.
  // Handlers capture nothing they own: the server copies them around.
  std::vector<uint8_t> claimed_bytes;
  auto* claimed = &claimed_bytes;
  // The first function picks streams by frame type and the second receives those picked. It
  // captures a pointer, so copies of the handler all append to the one vector.
  server.SetTakeOver([](uint64_t type) { return type == 0x401; },
                     [claimed](q::QuicStream st, uint64_t) { return TakeStream(st, claimed); });

  Run([&]() -> awaitable<void> {
    asio::co_spawn(io_, ServeHTTP3(&server, *listener), asio::detached);
    // The wrong password comes second, so the transport must still deliver an ordinary 404 after a
    // successful request.
    for (const char* password : {"secret", "wrong"}) {
      h3::Request req;
      req.head = {"POST", "https", "hysteria", "/auth", {{"Hysteria-Auth", password}}};
      auto r = co_await (*transport)->RoundTrip(std::move(req));
      if (!r) {
        ADD_FAILURE() << "round trip: " << r.error().Text();
        co_return;
      }
      EXPECT_EQ(r->head.status, std::string(password) == "secret" ? 233 : 404) << password;
      EXPECT_EQ(h3::FindHeader(r->head.headers, "x-path"), "/auth");
    }
    // The connection the transport made is the caller's to use for streams.
    auto conn = *place;
    if (!conn) {
      ADD_FAILURE() << "no connection stored";
      co_return;
    }
    EXPECT_EQ(conn->Alpn(), "h3");
    auto st = co_await conn->OpenStream();
    if (st) {
      // The frame type is a QUIC variable-length integer: the top bits 01 of 0x44 announce two
      // bytes, and the remaining 0x04 and 0x01 give 0x401. The four letters after it are what
      // TakeStream must collect.
      const std::vector<uint8_t> request = {0x44, 0x01, 'h', 'i', 'j', 'k'};
      // The stream stays open for writing, so the server has to answer without seeing its end.
      co_await st->Write(request, false);
      std::vector<uint8_t> buf(16);
      auto r = co_await st->Read(buf);
      EXPECT_TRUE(r && r->bytes == 1 && buf[0] == 0) << (r ? "" : r.error().Text());
      EXPECT_EQ(*claimed, (std::vector<uint8_t>{'h', 'i', 'j', 'k'}));
    } else {
      ADD_FAILURE() << "open: " << st.error().Text();
    }
    (*transport)->Close();
    conn->Close(0);
    (*listener)->Close();
    co_await Sleep(std::chrono::milliseconds(50));
    socket->Close();
  });
}

// Echoes every stream of every connection it accepts.
awaitable<void> EchoStreams(QuicConnectionPtr c) {
  // Streams are served one after another; the next is accepted only when the current one has ended
  // or failed.
  for (;;) {
    auto st = co_await c->AcceptStream();
    if (!st) co_return;
    std::vector<uint8_t> buf(4096);
    for (;;) {
      auto r = co_await st->Read(buf);
      if (!r) break;
      // Passing fin along with the bytes ends the echo exactly where the input ended, including a
      // last read that carries no bytes.
      auto err = co_await st->Write(std::span(buf).first(r->bytes), r->fin);
      if (err || r->fin) break;
    }
  }
}

awaitable<void> AcceptAll(std::shared_ptr<EarlyListener> l, std::vector<QuicConnectionPtr>* keep) {
  for (;;) {
    auto c = co_await l->Accept(Context::Background());
    if (!c) co_return;
    // The caller's vector keeps a reference to the connection beyond this loop; it must outlive
    // the coroutine.
    keep->push_back(*c);
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, EchoStreams(*c), asio::detached);
  }
}

TEST_F(QuicHelpersTest, EarlyDialResumesWithTheConfigurationsTicket) {
  STDServerConfig server_tls(ServerRecord());
  // Sockets and connections are new in each round; this configuration is handed to every dial, and
  // the ticket from an earlier connection is carried over in it.
  STDClientConfig client_tls(ClientRecord());
  auto listener = ListenEarly(io_.get_executor(), OverPacketConn(), server_tls, q::Config());
  ASSERT_TRUE(listener) << listener.error().Text();
  std::vector<QuicConnectionPtr> accepted;
  const std::vector<uint8_t> hello = {'h', 'e', 'l', 'l', 'o'};

  Run([&]() -> awaitable<void> {
    asio::co_spawn(io_, AcceptAll(*listener, &accepted), asio::detached);
    // The first connection has no ticket; once the server sent one, a
    // later dial's early data is taken.
    std::vector<bool> taken;
    // Stops at the first dial whose early data is taken, or after 20 rounds. The shortest passing
    // run is {false, true}, which is why at least two entries are required below.
    for (int i = 0; i < 20 && (taken.empty() || !taken.back()); ++i) {
      auto socket = OverPacketConn();
      auto conn =
          co_await DialEarly(Context::Background(), socket, (*listener)->Addr(), client_tls, q::Config());
      if (!conn) {
        ADD_FAILURE() << "dial: " << conn.error().Text();
        co_return;
      }
      auto st = co_await (*conn)->OpenStream();
      if (!st) {
        ADD_FAILURE() << "open: " << st.error().Text();
        co_return;
      }
      // Written before the handshake is awaited, so with a ticket these bytes can travel as early
      // data.
      co_await st->Write(hello, true);
      auto done = co_await (*conn)->HandshakeComplete();
      if (!done) {
        ADD_FAILURE() << "handshake: " << done.error().Text();
        co_return;
      }
      // True when the early data was taken. The echo is checked in both cases, because refused
      // early data must still reach the server in the end.
      taken.push_back(*done);
      std::vector<uint8_t> buf(16);
      auto r = co_await st->Read(buf);
      EXPECT_TRUE(r && std::vector<uint8_t>(buf.begin(), buf.begin() + ptrdiff_t(r->bytes)) == hello);
      (*conn)->Close(0);
      co_await Sleep(std::chrono::milliseconds(150));
      socket->Close();
    }
    EXPECT_GE(taken.size(), 2u);
    if (!taken.empty()) {
      EXPECT_FALSE(taken.front());
      EXPECT_TRUE(taken.back());
    }
    (*listener)->Close();
  });
}

TEST(ConfigureHTTP3Test, OnlyAnEmptyProtocolListBecomesH3) {
  struct Case {
    std::vector<std::string> in, out;
  };
  // An empty list becomes {"h3"}, an existing "h3" is not doubled, and a list of other protocols
  // is left alone rather than extended.
  const Case cases[] = {{{}, {"h3"}}, {{"h3"}, {"h3"}}, {{"hq-interop", "h3-29"}, {"hq-interop", "h3-29"}}};
  for (const auto& c : cases) {
    q::TlsConfig rec;
    rec.alpn = c.in;
    STDServerConfig tls(rec);
    EXPECT_FALSE(ConfigureHTTP3(tls));
    EXPECT_EQ(tls.NextProtos(), c.out);
    // The record handed to the transport must agree with NextProtos, as it is the one used in a
    // handshake.
    EXPECT_EQ((*tls.STDConfig())->alpn, c.out);
  }
}

}  // namespace
}  // namespace corvane::vellquic
