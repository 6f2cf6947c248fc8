/*
 * Checks Salamander from the bytes up to whole connections. The key and the XOR are compared with
 * a fixed vector and a plain loop, then datagrams, batches and coalesced runs pass through a fake
 * socket that records what is sent and returns what is queued. The last tests run QUIC between
 * wrapped loopback sockets, where a single io_context drives client, server and time-outs, so
 * nothing moves unless a test runs it.
 */
#include "engine/vellquic/hysteria2/salamander.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <deque>

#include "engine/testing/coro.h"
#include "engine/vellquic/hysteria/hop.h"
#include "engine/vellquic/hysteria/test_sockets.h"
#include "engine/vellquic/hysteria2/udp_test_util.h"
#include "quic/session.h"
#include "quic/testing/cert.h"

namespace corvane::vellquic::hysteria2 {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using corvane::testing::RunUntilDone;
using tarvo::quic::Datagram;
using tarvo::quic::Endpoint;

std::vector<uint8_t> Text(std::string_view s) { return {s.begin(), s.end()}; }

using testing::Pattern;

using FakeSocket = hysteria::testing::FakeSocket;

// Keeps hold of the fake socket beneath the wrapper, so a test can see the salted bytes. The order
// of the members matters: raw has to be constructed before conn, which wraps it.
struct Pair {
  std::shared_ptr<FakeSocket> raw = std::make_shared<FakeSocket>();
  std::shared_ptr<tarvo::quic::PacketSocket> conn;
  explicit Pair(std::string_view password) : conn(NewSalamanderConn(raw, Text(password))) {}
};

TEST(Salamander, KeyIsBlake2b256OfPasswordAndSalt) {
  // Made with an independent BLAKE2b (digest size 32) of "hunter2" and the
  // salt bytes 1 to 8.
  const SalamanderKey want = {0xdd, 0x84, 0x02, 0x60, 0xf5, 0xcc, 0xfc, 0xeb, 0x42, 0x79, 0x24,
                              0x1b, 0x9f, 0xdb, 0x9c, 0x8c, 0xff, 0xa3, 0x10, 0x14, 0x1d, 0x8d,
                              0x5a, 0x2f, 0x5c, 0xab, 0x3f, 0x68, 0xb3, 0x22, 0x0f, 0xdb};
  const std::vector<uint8_t> salt = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(SalamanderDeriveKey(Text("hunter2"), salt), want);
}

// Every length around the key's, written apart, in place, and over its own
// input shifted down by a salt (as a coalesced run is revealed).
TEST(Salamander, XorMatchesTheKeyStreamWhereverTheOutputLies) {
  const SalamanderKey key = SalamanderDeriveKey(Text("pw"), Pattern(8));
  // The lengths fall on both sides of one and two key blocks. 1252 is 39 blocks of 32 plus 4
  // bytes, so both the block loop and the loop for the remainder run.
  for (size_t n : {0, 1, 31, 32, 33, 63, 64, 65, 100, 1252}) {
    auto in = Pattern(n, 5);
    std::vector<uint8_t> want(n);
    for (size_t i = 0; i < n; ++i) want[i] = in[i] ^ key[i % 32];
    for (size_t shift : {size_t(0), size_t(8), size_t(40)}) {
      // The 40 spare bytes leave room for the largest shift, so every input fits behind its
      // output.
      std::vector<uint8_t> buf(n + 40, 0xee);
      std::copy(in.begin(), in.end(), buf.begin() + shift);
      // The output begins shift bytes before the input. Going forward, a byte is written only over
      // input that was already used: with shift 8, out[8] lands on in[0]. Shift 0 is plain
      // in-place work, and 40 puts the start more than a key block away.
      SalamanderXor(key, buf.data() + shift, buf.data(), n);
      EXPECT_TRUE(std::equal(want.begin(), want.end(), buf.begin())) << "n " << n << " shift " << shift;
    }
    std::vector<uint8_t> apart(n);
    SalamanderXor(key, in.data(), apart.data(), n);
    EXPECT_EQ(apart, want) << "n " << n;
  }
}

// Salts are drawn ahead in a pool: a forked child must not send the salts
// its parent sends next.
TEST(Salamander, AForkedChildDrawsSaltsOfItsOwn) {
  SalamanderPacketConn conn(nullptr, {'p', 'w'});
  std::vector<uint8_t> wire;
  // One refill makes 4096 bytes, enough for 512 salts, and this call uses the first. After the
  // fork both processes hold the same 511 left over, so without the fork check each would send the
  // second one next.
  conn.Obfuscate(Pattern(4), wire);  // the pool is filled
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, so it neither goes on with the remaining tests nor runs the
  // parent's exit handlers. Its exit status reports whether the whole salt was written.
  if (child == 0) {
    std::vector<uint8_t> mine;
    conn.Obfuscate(Pattern(4), mine);
    ssize_t n = ::write(fds[1], mine.data(), kSalamanderSaltLen);
    ::_exit(n == ssize_t(kSalamanderSaltLen) ? 0 : 1);
  }
  ::close(fds[1]);
  // The parent's next draw, the one that the child's first draw would repeat from an inherited
  // pool.
  conn.Obfuscate(Pattern(4), wire);
  std::vector<uint8_t> theirs(kSalamanderSaltLen);
  // The parent has closed its own writing end, so if the child dies without writing, this returns
  // 0 and fails the test instead of blocking.
  ASSERT_EQ(::read(fds[0], theirs.data(), theirs.size()), ssize_t(theirs.size()));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(std::vector<uint8_t>(wire.begin(), wire.begin() + kSalamanderSaltLen), theirs);
}

TEST(Salamander, WireFormatAndRoundTrip) {
  asio::io_context io;
  // The first two share a password and can read each other; the third differs in its last
  // character alone.
  Pair a("hunter2"), same("hunter2"), other("hunter3");
  auto payload = Pattern(40);
  ASSERT_FALSE(RunUntilDone(io, a.conn->SendTo(payload, {})));
  ASSERT_FALSE(RunUntilDone(io, a.conn->SendTo(payload, {})));
  ASSERT_EQ(a.raw->sent.size(), 2u);
  const auto& wire = a.raw->sent[0];
  // 8 bytes of salt and 40 of payload.
  ASSERT_EQ(wire.size(), 48u);
  EXPECT_NE(wire, a.raw->sent[1]) << "each datagram needs a salt of its own";
  EXPECT_EQ(a.raw->sent[1].size(), 48u);
  // Payload byte i goes with key byte i mod 32: 0 to 31, then 0 to 7 again.
  auto key = SalamanderDeriveKey(Text("hunter2"), std::span(wire).first(8));
  for (size_t i = 0; i < 40; ++i) ASSERT_EQ(wire[8 + i], payload[i] ^ key[i % 32]) << i;

  same.raw->Queue(wire);
  auto got = RunUntilDone(io, same.conn->Receive());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(std::vector<uint8_t>(got->bytes.Bytes().begin(), got->bytes.Bytes().end()), payload);

  other.raw->Queue(wire);
  auto noise = RunUntilDone(io, other.conn->Receive());
  ASSERT_TRUE(noise.ok());
  // The format has no checksum, so a wrong password is not noticed at this level: the datagram
  // still loses its 8 salt bytes and comes up as 40 bytes of noise.
  EXPECT_EQ(noise->bytes.size(), 40u);
  EXPECT_NE(std::vector<uint8_t>(noise->bytes.Bytes().begin(), noise->bytes.Bytes().end()), payload);

  // The copying read gives the same.
  same.raw->Queue(a.raw->sent[1]);
  std::vector<uint8_t> buf(64);
  Endpoint from;
  auto n = RunUntilDone(io, same.conn->ReceiveFrom(buf, from));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + *n), payload);
}

TEST(Salamander, ShortDatagrams) {
  asio::io_context io;
  Pair p("pw");
  // Exactly a salt's length leaves no payload to reveal, so the bytes come up untouched.
  auto eight = Pattern(8);
  p.raw->Queue(eight);
  auto got = RunUntilDone(io, p.conn->Receive());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(std::vector<uint8_t>(got->bytes.Bytes().begin(), got->bytes.Bytes().end()), eight);

  // One byte more is the shortest datagram that gets decoded: the salt goes, and the ninth byte is
  // XORed with key byte 0.
  auto nine = Pattern(9);
  p.raw->Queue(nine);
  got = RunUntilDone(io, p.conn->Receive());
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->bytes.size(), 1u);
  EXPECT_EQ(got->bytes.data()[0], nine[8] ^ SalamanderDeriveKey(Text("pw"), std::span(nine).first(8))[0]);

  // An empty payload still goes out, as a bare salt of 8 bytes.
  ASSERT_FALSE(RunUntilDone(io, p.conn->SendTo({}, {})));
  EXPECT_EQ(p.raw->sent.back().size(), 8u);
}

// A coalesced run whose pieces are all too short to carry a payload comes
// up as it is (XPlus hands such a run up empty).
TEST(Salamander, RunOfSaltOnlyPiecesComesUpAsItIs) {
  asio::io_context io;
  Pair p("pw");
  const auto run = Pattern(24);
  // Queued as a coalesced run of three 8-byte pieces.
  p.raw->Queue(run, 8);
  auto got = RunUntilDone(io, p.conn->Receive());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->segment, 8u);
  EXPECT_EQ(std::vector<uint8_t>(got->bytes.Bytes().begin(), got->bytes.Bytes().end()), run);
}

TEST(Salamander, BatchesStayBatches) {
  asio::io_context io;
  Pair sender("pw"), receiver("pw");
  // Just the last piece is shorter, which is the shape a coalesced run can have. On the wire the
  // three are 108, 108 and 58 bytes.
  std::vector<std::vector<uint8_t>> batch = {Pattern(100, 1), Pattern(100, 2), Pattern(50, 3)};
  ASSERT_FALSE(RunUntilDone(io, sender.conn->SendBatch(batch, {})));
  // The wrapper must pass the three on in one call, or the gain of batching is lost.
  EXPECT_EQ(sender.raw->batches, 1);
  ASSERT_EQ(sender.raw->sent.size(), 3u);

  // The kernel may hand the three back coalesced: 108-byte pieces, the last
  // shorter. They come up as one run of 100-byte pieces.
  std::vector<uint8_t> run;
  for (const auto& d : sender.raw->sent) run.insert(run.end(), d.begin(), d.end());
  receiver.raw->Queue(run, 108);
  auto got = RunUntilDone(io, receiver.conn->Receive());
  ASSERT_TRUE(got.ok());
  // The piece size has to shrink with the salts, from 108 to 100; otherwise the run would be split
  // at the wrong places.
  EXPECT_EQ(got->segment, 100u);
  EXPECT_EQ(got->count(), 3u);
  std::vector<std::vector<uint8_t>> pieces;
  // Each piece has a salt and so a key of its own; comparing them one by one shows that none was
  // decoded with its neighbour's.
  got->ForEach([&](std::span<uint8_t> s) { pieces.emplace_back(s.begin(), s.end()); });
  EXPECT_EQ(pieces, batch);

  // What cannot go now is left to the caller, counted as the socket beneath
  // counts it.
  sender.raw->sent.clear();
  // The fake socket now takes two datagrams of the three.
  sender.raw->try_room = 2;
  EXPECT_EQ(sender.conn->TrySendBatch(batch, {}), 2u);
  ASSERT_EQ(sender.raw->sent.size(), 2u);
  receiver.raw->Queue(sender.raw->sent[1]);
  ASSERT_TRUE(receiver.conn->TryReceive());
}

// QUIC between two loopback sockets, each wrapped.
struct QuicOverSalamander {
  // Declared first and so destroyed last, after the sockets and the listener that were created on
  // its executor.
  asio::io_context io;
  tarvo::testing::TestCert cert = tarvo::testing::MakeTestCert();
  std::shared_ptr<tarvo::quic::UdpPacketSocket> server_raw, client_raw;
  std::shared_ptr<tarvo::quic::Listener> listener;
  std::shared_ptr<tarvo::quic::TlsContext> client_tls;
  tarvo::quic::Config config;

  // Hands the wrapped client socket back through the reference; the tests declare that variable
  // before this object, so it outlives it.
  QuicOverSalamander(std::string_view server_password, std::string_view client_password,
                     std::shared_ptr<tarvo::quic::PacketSocket>& client) {
    config.enable_datagrams = true;
    // Short, because the wrong-password test has to wait the whole of it out.
    config.handshake_idle_timeout = 1 * tarvo::quic::kSecond;
    tarvo::quic::TlsConfig sc;
    sc.alpn = {"h3"};
    sc.certificate_pem = cert.cert_pem;
    sc.key_pem = cert.key_pem;
    tarvo::quic::TlsConfig cc;
    cc.alpn = {"h3"};
    cc.server_name = "localhost";
    // The test certificate serves as its own root, so the client can verify the server without the
    // system's certificates.
    cc.root_pem = cert.cert_pem;
    client_tls = *tarvo::quic::TlsContext::Create(false, cc);
    auto any = Endpoint(asio::ip::make_address("127.0.0.1"), 0);
    server_raw = *tarvo::quic::UdpPacketSocket::Bind(io.get_executor(), any);
    client_raw = *tarvo::quic::UdpPacketSocket::Bind(io.get_executor(), any);
    listener = *tarvo::quic::Listener::Create(io.get_executor(),
                                              NewSalamanderConn(server_raw, Text(server_password)),
                                              *tarvo::quic::TlsContext::Create(true, sc), config);
    client = NewSalamanderConn(client_raw, Text(client_password));
  }
  // The server bounces every datagram of the first connection.
  void EchoDatagrams() {
    // Only queues the work: the server starts accepting once a test runs io. The coroutine holds
    // this, so the object must outlive it.
    asio::co_spawn(
        io,
        [this]() -> asio::awaitable<void> {
          auto conn = co_await listener->Accept();
          if (!conn) co_return;
          for (;;) {
            auto d = co_await (*conn)->ReceiveDatagram();
            if (!d) co_return;
            co_await (*conn)->SendDatagram(*d);
          }
        },
        asio::detached);
  }
  ~QuicOverSalamander() {
    // Closing first and running io afterwards gives pending operations a chance to complete with
    // an error, so that coroutines waiting on them can end while the members still exist.
    listener->Close();
    client_raw->Close();
    io.run_for(50ms);
  }
};

TEST(SalamanderQuic, SamePasswordConnectsAndCarriesDatagrams) {
  std::shared_ptr<tarvo::quic::PacketSocket> client;
  QuicOverSalamander q("shared secret", "shared secret", client);
  q.EchoDatagrams();
  // The closure holds the captures the coroutine uses and is a temporary, so it has to be called
  // and run to its end within this one expression.
  auto echoed = RunUntilDone(q.io, [&]() -> asio::awaitable<Result<std::vector<uint8_t>>> {
    auto conn = co_await tarvo::quic::Dial(client, q.listener->Addr(), q.client_tls, q.config);
    if (!conn) co_return conn.error();
    auto msg = Text("through the salt");
    if (auto err = co_await (*conn)->SendDatagram(msg)) co_return err;
    auto back = co_await (*conn)->ReceiveDatagram();
    (*conn)->Close();
    co_return back;
  }());
  ASSERT_TRUE(echoed.ok()) << echoed.error().Text();
  EXPECT_EQ(*echoed, Text("through the salt"));
}

TEST(SalamanderQuic, WrongPasswordNeverHandshakes) {
  std::shared_ptr<tarvo::quic::PacketSocket> client;
  QuicOverSalamander q("shared secret", "not the secret", client);
  bool accepted = false;
  asio::co_spawn(
      q.io,
      [&]() -> asio::awaitable<void> {
        auto conn = co_await q.listener->Accept();
        accepted = conn.ok();
      },
      asio::detached);
  // The time taken tells a client that waited out its one-second limit from one that was turned
  // away early; the check allows 100 ms of slack.
  auto start = std::chrono::steady_clock::now();
  auto conn = RunUntilDone(q.io, tarvo::quic::Dial(client, q.listener->Addr(), q.client_tls, q.config));
  EXPECT_FALSE(conn.ok());
  EXPECT_FALSE(accepted);
  // The server saw only noise and said nothing: the client gave up on its
  // own handshake time-out.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms) << conn.error().Text();
}

// What the client builds: QUIC over a hopping socket whose every socket is
// wrapped, to a server on one port. Each hop moves the client to a new
// local port; the connection must follow without losing its datagrams.
TEST(SalamanderQuic, FollowsHopsOfTheSocketBeneath) {
  // The harness needs somewhere to put its own client socket, but this test dials through the
  // hopping socket instead.
  std::shared_ptr<tarvo::quic::PacketSocket> unused;
  QuicOverSalamander q("obfs", "obfs", unused);
  q.EchoDatagrams();
  auto server = q.listener->Addr();
  std::vector<std::shared_ptr<hysteria::testing::DialedSocket>> dialed;
  hysteria::DialFunc dial = [&](Socksaddr addr) -> asio::awaitable<Result<std::shared_ptr<tarvo::quic::PacketSocket>>> {
    // Port 0 lets the system choose, so every dial gets a local port different from those still
    // open.
    auto s = tarvo::quic::UdpPacketSocket::Bind(q.io.get_executor(), Endpoint(server.address(), 0));
    if (!s) co_return s.error();
    dialed.push_back(std::make_shared<hysteria::testing::DialedSocket>(*s, Endpoint(server.address(), addr.port)));
    co_return NewSalamanderConn(dialed.back(), Text("obfs"));
  };
  // The hour is far beyond the length of the test, so the switches come from the explicit Hop()
  // calls. The range holds the server's single port, which leaves only the local side to change.
  auto hop = RunUntilDone(q.io, hysteria::HopPacketConn::New(q.io.get_executor(), dial,
                                                             Socksaddr(*tarvo::IPAddr::Parse("127.0.0.1"), 1),
                                                             1h, {server.port(), server.port()}));
  ASSERT_TRUE(hop.ok()) << hop.error().Text();
  int port_changes = 0;
  // No bound socket has port 0, so the first round counts as a change too.
  uint16_t last_port = 0;
  auto rounds = RunUntilDone(q.io, [&]() -> asio::awaitable<Result<int>> {
    auto conn = co_await tarvo::quic::Dial(*hop, server, q.client_tls, q.config);
    if (!conn) co_return conn.error();
    int done = 0;
    for (; done < 6; ++done) {
      auto msg = Text("round " + std::to_string(done));
      // The socket before is still open, so each hop has a port of its own.
      if ((*hop)->LocalEndpoint().port() != last_port) ++port_changes;
      last_port = (*hop)->LocalEndpoint().port();
      if (auto err = co_await (*conn)->SendDatagram(msg)) co_return err;
      // The echo can only arrive if the server's replies follow the client to its new port.
      auto back = co_await (*conn)->ReceiveDatagram();
      if (!back) co_return Wrapf(back.error(), "round {}", done);
      if (*back != msg) co_return Errorf("round {}: echo differs", done);
      // Hops after each round, the last included, so the connection is closed on a socket that
      // carried no round.
      co_await (*hop)->Hop();
    }
    (*conn)->Close();
    co_return done;
  }());
  (*hop)->Close();
  ASSERT_TRUE(rounds.ok()) << rounds.error().Text();
  EXPECT_EQ(*rounds, 6);
  // Rounds 0 to 5 each saw a new port; the socket from the sixth hop is never compared.
  EXPECT_EQ(port_changes, 6);
  // One socket from the start and one for each of the six hops.
  EXPECT_EQ(dialed.size(), 7u);
}

}  // namespace
}  // namespace corvane::vellquic::hysteria2
