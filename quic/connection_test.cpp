/*
 * Runs client and server Connection objects against each other, mostly over SimPath, a simulated
 * path with its own clock, and checks what each side sees. A typical test sets the options,
 * connects, runs until Established holds, then installs an on_step hook that moves stream data
 * while RunUntil waits for a condition or a time limit. The filter hook can change or drop
 * datagrams, and on_datagram watches their sizes and targets. The hooks capture locals by
 * reference, so those must outlive the last run that uses them. An ASSERT inside a hook leaves
 * just the hook; the test itself goes on until its own check fails.
 */
#include "quic/connection.h"

#include <gtest/gtest.h>

#include "quic/testing/sim.h"

namespace tarvo::quic {
namespace {

using testing::SimPath;

// The same size and seed give the same bytes, so a test can rebuild the expected data instead of
// keeping it. With one seed, a shorter pattern is a prefix of a longer one.
std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  std::mt19937 r(seed);
  for (auto& b : v) b = uint8_t(r());
  return v;
}

// Either pointer may be null, for instance after a test resets the server. The client is held to
// the stronger condition, confirmed, which needs a HANDSHAKE_DONE from a server that has
// completed.
bool Established(SimPath& p) {
  return p.client && p.server && p.client->handshake_confirmed() && p.server->handshake_complete();
}

TEST(Connection, HandshakeCompletesInAboutTwoRoundTrips) {
  SimPath p({});
  p.Connect();
  Time start = p.now();
  ASSERT_TRUE(p.RunUntil([&] { return Established(p); }));
  // 1 RTT for the handshake, half of one more for HANDSHAKE_DONE.
  EXPECT_LE(p.now() - start, 40 * kMillisecond);
  EXPECT_EQ(p.client->alpn(), "h3");
  EXPECT_EQ(p.server->alpn(), "h3");
  // These bounds suppose a round trip of about 20 ms. One and a half of them make 30 ms, which
  // fits the 40 ms allowed above.
  EXPECT_GT(p.client->rtt().SmoothedRTT(), 19 * kMillisecond);
  EXPECT_LT(p.client->rtt().SmoothedRTT(), 30 * kMillisecond);
}

// Client writes size bytes on a new stream; the server echoes them back.
void Echo(SimPath& p, size_t size, const std::function<void(size_t)>& progress = {}) {
  ASSERT_TRUE(p.RunUntil([&] { return Established(p); }));
  auto id = p.client->OpenStream(true);
  ASSERT_TRUE(id) << id.error().Text();
  auto data = Pattern(size, 7);
  // WriteStream may take fewer bytes than it is offered, so written and echoed hold how far each
  // side got, and the next step goes on from there.
  size_t written = 0;
  std::optional<uint64_t> sid;
  std::vector<uint8_t> at_server, at_client;
  bool server_fin = false, client_fin = false;
  size_t echoed = 0;
  std::vector<uint8_t> buf(65536);
  // One step moves data along the whole loop: client write, server read, server write, client
  // read. Each part does what it can and leaves the rest to the next step.
  p.on_step = [&] {
    if (written < data.size()) {
      // The end flag goes with each attempt, together with all the remaining data. The final
      // comparisons thus also check that a partial write does not end the stream early.
      auto n = p.client->WriteStream(*id, std::span(data).subspan(written), true);
      ASSERT_TRUE(n);
      written += *n;
    }
    if (!sid) sid = p.server->AcceptStream(true);
    if (sid && !server_fin) {
      auto r = p.server->ReadStream(*sid, buf);
      ASSERT_TRUE(r) << r.error().Text();
      at_server.insert(at_server.end(), buf.begin(), buf.begin() + r->bytes);
      server_fin = r->fin;
    }
    // The server echoes from what it has gathered so far, so both directions are busy at once and
    // compete for the same lossy path.
    if (sid && echoed < at_server.size()) {
      auto n = p.server->WriteStream(*sid, std::span(at_server).subspan(echoed), server_fin && true);
      ASSERT_TRUE(n) << n.error().Text();
      echoed += *n;
    }
    // The stream can vanish once both directions are done, so it is looked up before each read.
    if (!client_fin && p.client->StreamExists(*id)) {
      auto r = p.client->ReadStream(*id, buf);
      ASSERT_TRUE(r) << r.error().Text();
      at_client.insert(at_client.end(), buf.begin(), buf.begin() + r->bytes);
      client_fin = r->fin;
      if (progress) progress(at_client.size());
    }
  };
  // On a stall the message shows which direction stopped. The time limit leaves room for repeated
  // loss and backed-off timeouts.
  ASSERT_TRUE(p.RunUntil([&] { return client_fin; }, 120 * kSecond))
      << "server got " << at_server.size() << ", client got " << at_client.size();
  EXPECT_EQ(at_server, data);
  EXPECT_EQ(at_client, data);
  EXPECT_FALSE(p.client->closing());
  EXPECT_FALSE(p.server->closing());
}

TEST(Connection, StreamsDeliverEveryByteOverLossyPaths) {
  struct Case {
    const char* name;
    double loss;
    // The small windows matter most when they are far below the size: 300 KiB through a 24 KiB
    // connection window needs the window to be raised again and again, so a missing update would
    // stall the echo.
    uint64_t stream_window, conn_window;
    size_t size;
  };
  const Case cases[] = {
      {"clean", 0, 512 * 1024, 1536 * 1024, 1 << 20},
      {"small windows", 0, 16 * 1024, 24 * 1024, 300 * 1024},
      {"2% loss", 0.02, 512 * 1024, 1536 * 1024, 1 << 20},
      {"10% loss", 0.10, 64 * 1024, 128 * 1024, 256 * 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimPath::Options o;
    o.loss = c.loss;
    // With a fixed seed the simulated losses can be repeated, so a failing case can be run again
    // as it was.
    o.seed = 11;
    // Both ends get the same windows because the echo loads each direction equally.
    for (Config* cfg : {&o.client_config, &o.server_config}) {
      cfg->stream_receive_window = c.stream_window;
      cfg->connection_receive_window = c.conn_window;
    }
    SimPath p(o);
    p.Connect();
    Echo(p, c.size);
    // Shows that the lossy cases did lose packets; without it they could pass on a path that
    // dropped nothing. The sum is used because either side may have had the losses.
    if (c.loss > 0) {
      EXPECT_GT(p.client->stats().packets_lost + p.server->stats().packets_lost, 0u);
    }
  }
}

}  // namespace
}  // namespace tarvo::quic

namespace tarvo::quic {
namespace {

TEST(Connection, StreamLimitFailsAtOnceAndReopensAfterStreamsFinish) {
  SimPath::Options o;
  // The limit set on the server is what the client may open, so the third OpenStream below must
  // fail at once rather than wait.
  o.server_config.max_incoming_streams = 2;
  SimPath p(o);
  p.Connect();
  ASSERT_TRUE(p.RunUntil([&] { return Established(p); }));
  auto a = p.client->OpenStream(true);
  auto b = p.client->OpenStream(true);
  ASSERT_TRUE(a && b);
  auto c = p.client->OpenStream(true);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(StreamLimitError()));
  // Finish both streams in both directions; the server then raises the limit.
  for (uint64_t id : {*a, *b}) ASSERT_TRUE(p.client->WriteStream(id, {}, true));
  std::vector<uint8_t> buf(16);
  p.on_step = [&] {
    // Reading takes in the client's end of stream and the empty write sends the server's own. Both
    // directions have to finish before a stream stops counting.
    while (auto sid = p.server->AcceptStream(true)) {
      auto r = p.server->ReadStream(*sid, buf);
      ASSERT_TRUE(r);
      ASSERT_TRUE(p.server->WriteStream(*sid, {}, true));
    }
    for (uint64_t id : {*a, *b}) {
      // The client must read as well, or the server's end of stream stays unconsumed and the
      // stream stays open.
      if (p.client->StreamExists(id)) {
        ASSERT_TRUE(p.client->ReadStream(id, buf));
      }
    }
  };
  // The condition itself tries to open a stream at each check. The first success ends the run, so
  // one extra stream is opened.
  ASSERT_TRUE(p.RunUntil([&] {
    auto s = p.client->OpenStream(true);
    return s.ok();
  }));
}

TEST(Connection, DatagramsAndTheTooLargeError) {
  SimPath::Options o;
  o.client_config.enable_datagrams = true;
  o.server_config.enable_datagrams = true;
  SimPath p(o);
  p.Connect();
  ASSERT_TRUE(p.RunUntil([&] { return Established(p); }));
  // The limit is taken and used with no simulated time between, so a discovered larger MTU cannot
  // change it before the sends below.
  size_t max = p.client->MaxDatagramPayload();
  EXPECT_GT(max, 1100u);
  EXPECT_LT(max, 1280u);
  auto big = Pattern(max + 1, 3);
  // SendDatagram returns an error that tests true on failure. ASSERT_TRUE therefore expects a
  // refusal here, and the ASSERT_FALSE checks below expect success.
  auto err = p.client->SendDatagram(big);
  ASSERT_TRUE(err);
  ASSERT_TRUE(err.As<DatagramTooLargeError>());
  EXPECT_EQ(err.As<DatagramTooLargeError>()->max_payload(), max);
  auto fits = Pattern(max, 4);
  ASSERT_FALSE(p.client->SendDatagram(fits));
  ASSERT_FALSE(p.server->SendDatagram(Pattern(10, 5)));
  std::optional<std::vector<uint8_t>> at_server, at_client;
  ASSERT_TRUE(p.RunUntil([&] {
    // Each side is polled until its first datagram arrives and then left alone, so a result is not
    // overwritten while the other side still waits.
    if (!at_server) at_server = p.server->ReceiveDatagram();
    if (!at_client) at_client = p.client->ReceiveDatagram();
    return at_server && at_client;
  }));
  EXPECT_EQ(*at_server, fits);
  EXPECT_EQ(*at_client, Pattern(10, 5));

  // A peer that did not enable datagrams takes none.
  SimPath::Options off;
  off.client_config.enable_datagrams = true;
  SimPath q(off);
  q.Connect();
  ASSERT_TRUE(q.RunUntil([&] { return Established(q); }));
  // The client enabled datagrams and the server did not, so the payload limit is zero, and even a
  // size that fitted before is refused with another error.
  EXPECT_EQ(q.client->MaxDatagramPayload(), 0u);
  auto e = q.client->SendDatagram(fits);
  ASSERT_TRUE(e);
  EXPECT_NE(e.Text().find("not supported"), std::string::npos);
}

TEST(Connection, ApplicationCloseReachesThePeer) {
  SimPath p({});
  p.Connect();
  ASSERT_TRUE(p.RunUntil([&] { return Established(p); }));
  p.client->Close(0x42, "bye", p.now());
  ASSERT_TRUE(p.RunUntil([&] { return p.server->closing(); }));
  // The server must see the close as the peer's, with application code and reason intact. That
  // depends on a 1-RTT packet: in the earlier spaces BuildPacket replaces the code and leaves out
  // the reason.
  const auto& info = p.server->close_info();
  EXPECT_EQ(info.kind, CloseInfo::Kind::kPeer);
  EXPECT_TRUE(info.application);
  EXPECT_EQ(info.code, 0x42u);
  EXPECT_EQ(info.reason, "bye");
  // After the peer's close, new streams fail with an error that names the closed connection, not
  // with the stream limit.
  auto s = p.server->OpenStream(true);
  ASSERT_FALSE(s);
  ASSERT_TRUE(s.error().As<ConnectionClosedError>());
  // Both sides finish their closing period and end.
  EXPECT_TRUE(p.RunUntil([&] { return p.client->closed() && p.server->closed(); }, 5 * kSecond));
}

TEST(Connection, IdleTimeoutAndKeepAlive) {
  for (bool keep_alive : {false, true}) {
    SCOPED_TRACE(keep_alive ? "keep-alive" : "idle");
    SimPath::Options o;
    // The smaller of the two timeouts governs the connection, here one second. The keep-alive
    // period of 300 ms lies well below it, so several pings fit into each idle period.
    o.client_config.max_idle_timeout = kSecond;
    o.server_config.max_idle_timeout = 2 * kSecond;
    if (keep_alive) o.client_config.keep_alive_period = 300 * kMillisecond;
    SimPath p(o);
    p.Connect();
    ASSERT_TRUE(p.RunUntil([&] { return Established(p); }));
    // RunUntil returns false when its time runs out. For the keep-alive case that is the expected
    // result: ten seconds pass, ten times the timeout, and the connection still stands.
    bool ended = p.RunUntil([&] { return p.client->closed() && p.server->closed(); }, 10 * kSecond);
    EXPECT_EQ(ended, !keep_alive);
    if (!keep_alive) {
      EXPECT_EQ(p.client->close_info().kind, CloseInfo::Kind::kIdle);
      EXPECT_EQ(p.server->close_info().kind, CloseInfo::Kind::kIdle);
    }
  }
}

TEST(Connection, HandshakeFailuresCloseWithTheTlsAlert) {
  struct Case {
    const char* name;
    std::function<void(TlsConfig&)> edit;
    // Zero accepts any code in the TLS alert range checked below. The other case expects 0x100 +
    // 120 = 0x178, where 120 is the alert no_application_protocol.
    uint64_t code;
  };
  // The harness builds its own TLS contexts; these cases use its hook-free
  // parts directly.
  auto cert = testing::MakeTestCert();
  // A second certificate unrelated to the server's. A client that has it as its root cannot verify
  // the server.
  auto other = testing::MakeTestCert();
  TlsConfig sc;
  sc.alpn = {"h3"};
  sc.certificate_pem = cert.cert_pem;
  sc.key_pem = cert.key_pem;
  auto server_tls = *TlsContext::Create(true, sc);
  const Case cases[] = {
      {"no common alpn", [](TlsConfig& c) { c.alpn = {"other"}; }, 0x100 + 120},
      {"untrusted certificate", [&](TlsConfig& c) { c.root_pem = other.cert_pem; }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsConfig cc;
    cc.alpn = {"h3"};
    cc.server_name = "localhost";
    cc.root_pem = cert.cert_pem;
    // The edit runs after the working defaults are set, so each case differs from a good handshake
    // in one setting.
    c.edit(cc);
    Endpoint sep(boost::asio::ip::make_address("127.0.0.1"), 4433);
    Endpoint cep(boost::asio::ip::make_address("127.0.0.1"), 40000);
    // The clock starts well above zero, which BuildPacket takes to mean that no receive time is
    // known.
    Time now = 1000 * kSecond;
    auto client = Connection::Client({}, *TlsContext::Create(false, cc), sep, now).value();
    std::unique_ptr<Connection> server;
    std::vector<uint8_t> buf;
    Endpoint to;
    // This loop stands in for SimPath. Each round adds 10 ms, so the 20 rounds cover 200 ms of
    // simulated time, and it ends early once both sides have closed.
    for (int round = 0; round < 20 && !(client->closed() && server && server->closed()); ++round) {
      now += 10 * kMillisecond;
      while (client->Send(buf, to, now)) {
        // The server is created from the header of the client's first datagram, and that same
        // datagram is then passed to Receive.
        if (!server) {
          auto h = ParseHeader(buf, 0);
          server = Connection::Server({}, server_tls, *h, cep, now).value();
        }
        server->Receive(buf, cep, now);
      }
      while (server && server->Send(buf, to, now)) client->Receive(buf, sep, now);
      // The timers run once per round even if no datagram moved; the clock alone must be able to
      // carry a side from closing to closed.
      client->OnTimeout(now);
      if (server) server->OnTimeout(now);
    }
    ASSERT_TRUE(client->closing());
    const auto& ci = client->close_info();
    // QUIC reports TLS alerts as 0x100 plus the alert number, so the range 0x100 to 0x1ff covers
    // them all.
    EXPECT_GE(ci.code, 0x100u);
    EXPECT_LT(ci.code, 0x200u);
    if (c.code) {
      EXPECT_EQ(ci.code, c.code);
    }
    EXPECT_FALSE(client->handshake_complete());
  }
}

TEST(Connection, CorruptedDatagramsAreDroppedNotFatal) {
  SimPath::Options o;
  o.seed = 5;
  SimPath p(o);
  std::mt19937 rng(9);
  p.filter = [&](bool, std::vector<uint8_t>& d) {
    // About one datagram in ten has one byte changed. The XOR value lies between 1 and 255, so the
    // byte really differs.
    if (rng() % 10 == 0) d[rng() % d.size()] ^= uint8_t(1 + rng() % 255);
    // About one in fifty is cut short, possibly to nothing. Returning true still delivers the
    // damaged datagram, which is the point: the receiver has to throw it away itself.
    if (rng() % 50 == 0) d.resize(rng() % d.size());
    return true;
  };
  p.Connect();
  // Echo compares all bytes and checks that neither side is closing, so damage may cost
  // retransmissions but neither data nor the connection.
  Echo(p, 200 * 1024);
}

}  // namespace
}  // namespace tarvo::quic

namespace tarvo::quic {
namespace {

TEST(Connection, ServerFollowsAClientThatChangesPortAndValidatesThePath) {
  SimPath::Options o;
  // At this rate 600 KiB take about 31 ms (614400 / 20000000 s), so a move after 100 KiB falls in
  // the middle of the transfer.
  o.bytes_per_second = 20'000'000;
  SimPath p(o);
  p.Connect();
  ASSERT_TRUE(p.RunUntil([&] { return Established(p); }));
  auto id = p.client->OpenStream(true);
  ASSERT_TRUE(id);
  auto data = Pattern(600 * 1024, 8);
  size_t written = 0, got = 0;
  bool fin = false, moved = false, saw_validation = false;
  std::optional<uint64_t> sid;
  std::vector<uint8_t> buf(65536);
  p.on_step = [&] {
    if (written < data.size()) {
      written += *p.client->WriteStream(*id, std::span(data).subspan(written), true);
    }
    if (!sid) sid = p.server->AcceptStream(true);
    if (sid && !fin) {
      auto r = p.server->ReadStream(*sid, buf);
      ASSERT_TRUE(r);
      got += r->bytes;
      fin = r->fin;
    }
    // moved makes this happen once. Only the simulated address changes; the client is not told, as
    // when a NAT gives it a new port.
    if (!moved && got > 100 * 1024) {
      moved = true;
      p.MoveClient(41000);
    }
    // Validation can start and finish during the transfer, so its appearance is remembered for the
    // check at the end.
    saw_validation = saw_validation || p.server->validating_path();
  };
  ASSERT_TRUE(p.RunUntil([&] { return fin; }));
  EXPECT_EQ(got, data.size());
  EXPECT_TRUE(moved);
  EXPECT_TRUE(saw_validation);
  // By the time the last byte is read the new path must be proven, not merely in use.
  EXPECT_FALSE(p.server->validating_path());
  EXPECT_EQ(p.server->remote(), p.client_endpoint());
}

}  // namespace
}  // namespace tarvo::quic

namespace tarvo::quic {
namespace {

TEST(Connection, PathMtuDiscoveryOnlyRaisesTheDatagramSize) {
  struct Case {
    const char* name;
    size_t path_mtu;
    bool disabled;
    // The range allowed after probing. On the 1400-byte path the search may stop up to 20 bytes
    // short, hence 1380 to 1400, but must not go above what the path carries.
    size_t min, max;
  };
  const Case cases[] = {
      {"ceiling fits", 1500, false, 1452, 1452},
      {"path narrower than the ceiling", 1400, false, 1380, 1400},
      {"path no wider than the start", 1280, false, 1280, 1280},
      {"disabled", 1500, true, 1280, 1280},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimPath::Options o;
    o.mtu = c.path_mtu;
    o.client_config.disable_path_mtu_discovery = c.disabled;
    o.client_config.enable_datagrams = o.server_config.enable_datagrams = true;
    SimPath p(o);
    p.Connect();
    size_t seen_max = 0;
    bool shrank = false;
    p.on_step = [&] {
      if (!p.client) return;
      // Compares with the largest size seen so far, so a drop that is later made good still counts
      // as shrinking.
      shrank = shrank || p.client->max_datagram_size() < seen_max;
      seen_max = std::max(seen_max, p.client->max_datagram_size());
    };
    ASSERT_TRUE(p.RunUntil([&] { return Established(p); }));
    // The condition is never true, so this runs the full three seconds and gives the probes time
    // to settle. The false result is expected and ignored.
    p.RunUntil([] { return false; }, 3 * kSecond);
    EXPECT_FALSE(shrank);
    EXPECT_GE(p.client->max_datagram_size(), c.min);
    EXPECT_LE(p.client->max_datagram_size(), c.max);
    // A datagram of the largest announced payload gets through the path.
    size_t max = p.client->MaxDatagramPayload();
    ASSERT_FALSE(p.client->SendDatagram(Pattern(max, 1)));
    std::optional<std::vector<uint8_t>> got;
    EXPECT_TRUE(p.RunUntil([&] { return (got = p.server->ReceiveDatagram()).has_value(); }, kSecond));
    // On the narrower paths, probes above the path's MTU are dropped. They must not count as lost
    // packets, or discovery itself would look like congestion.
    EXPECT_EQ(p.client->stats().packets_lost, 0u);
  }
}

}  // namespace
}  // namespace tarvo::quic

#include "quic/address_token.h"

namespace tarvo::quic {
namespace {

TEST(Connection, StatelessResetEndsTheClientAndLookalikesDoNot) {
  SimPath::Options o;
  o.server_config.stateless_reset_key = std::vector<uint8_t>(32, 9);
  SimPath p(o);
  p.Connect();
  ASSERT_TRUE(p.RunUntil([&] { return Established(p); }));
  // The reset token belongs to one connection id, so it is computed for an id this server handed
  // out.
  auto server_id = p.server->LocalIds().front();
  std::vector<uint8_t> reset(40);
  RandomBytes(reset);
  // Clears the top bit and sets the next one, so the datagram looks like a short-header packet:
  // 0xc5 becomes 0x45.
  reset[0] = 0x40 | (reset[0] & 0x3f);
  // Copied before the token is written, so the two datagrams differ in their last 16 bytes alone.
  auto wrong = reset;
  auto token = StatelessResetToken(o.server_config.stateless_reset_key, server_id);
  std::copy(token.begin(), token.end(), reset.end() - 16);
  Endpoint server_ep(boost::asio::ip::make_address("127.0.0.1"), 4433);
  // The lookalike goes first: the client must still be open afterwards for the real reset to prove
  // anything.
  p.client->Receive(wrong, server_ep, p.now());
  EXPECT_FALSE(p.client->closing());
  p.client->Receive(reset, server_ep, p.now());
  EXPECT_TRUE(p.client->closed());
  EXPECT_EQ(p.client->close_info().kind, CloseInfo::Kind::kStatelessReset);
}

}  // namespace
}  // namespace tarvo::quic

namespace tarvo::quic {
namespace {

TEST(Connection, TicketFromOneConnectionResumesTheNext) {
  SimPath p({});
  p.Connect();
  // The ticket arrives in a message after the handshake, so Established alone is not enough to
  // wait for.
  ASSERT_TRUE(p.RunUntil([&] { return Established(p) && !p.client->ticket().empty(); }));
  EXPECT_FALSE(p.client->resumed());
  auto ticket = p.client->ticket();
  // With the server object gone, the second handshake cannot lean on its state. Whatever makes
  // resumption work must come from the ticket and from keys that outlive the connection.
  p.server.reset();
  p.Connect(ticket);
  ASSERT_TRUE(p.RunUntil([&] { return Established(p); }));
  EXPECT_TRUE(p.client->resumed());
  EXPECT_TRUE(p.server->resumed());
}

}  // namespace
}  // namespace tarvo::quic

namespace tarvo::quic {
namespace {

// The mask keeps the long-header bit and the two type bits and skips the fixed bit: 0xd3 gives
// 0x90, while an Initial gives 0x80 and a Handshake packet 0xa0. Header protection leaves these
// bits readable. Only the first packet of a datagram is looked at.
bool IsZeroRtt(const std::vector<uint8_t>& d) { return !d.empty() && (d[0] & 0xb0) == 0x90; }

// A first connection for its ticket, then the server forgets it.
std::vector<uint8_t> TicketFrom(SimPath& p) {
  p.Connect();
  EXPECT_TRUE(p.RunUntil([&] { return Established(p) && !p.client->ticket().empty(); }));
  auto ticket = p.client->ticket();
  p.server.reset();
  return ticket;
}

TEST(Connection, EarlyDataArrivesWholeWhetherAcceptedOrRejected) {
  struct Case {
    const char* name;
    bool server_accepts;
    double loss;
    uint32_t seed;
  };
  const Case cases[] = {
      {"accepted", true, 0, 1},
      {"rejected", false, 0, 1},
      {"accepted on a lossy path", true, 0.15, 3},
      {"rejected on a lossy path", false, 0.15, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimPath::Options o;
    o.seed = c.seed;
    // Both sides allow 0-RTT in the first connection, so that its ticket permits early data; the
    // server's choice for the second is set further down.
    o.client_config.allow_0rtt = o.server_config.allow_0rtt = true;
    o.client_config.enable_datagrams = o.server_config.enable_datagrams = true;
    SimPath p(o);
    auto ticket = TicketFrom(p);
    // Changed after the ticket was issued, so in the rejected cases the client offers early data
    // in good faith and is turned down.
    p.options().server_config.allow_0rtt = c.server_accepts;
    // Loss starts only now, so fetching the ticket is not affected by it.
    p.set_loss(c.loss);
    uint64_t zero_rtt_datagrams = 0;
    p.filter = [&](bool to_server, std::vector<uint8_t>& d) {
      if (to_server && IsZeroRtt(d)) ++zero_rtt_datagrams;
      return true;
    };
    p.Connect(ticket);
    // These checks run before any simulated time passes: the client can be used at once although
    // its handshake has not completed.
    ASSERT_EQ(p.client->early_data(), EarlyData::kOffered);
    ASSERT_TRUE(p.client->usable());
    EXPECT_FALSE(p.client->handshake_complete());
    auto id = p.client->OpenStream(true);
    ASSERT_TRUE(id) << id.error().Text();
    auto data = Pattern(40000, 21);
    ASSERT_EQ(*p.client->WriteStream(*id, data, true), data.size());
    ASSERT_FALSE(p.client->SendDatagram(Pattern(100, 22)));

    std::optional<uint64_t> sid;
    std::vector<uint8_t> got, buf(65536);
    bool fin = false;
    // Empty until the first byte arrives, then fixed. It tells data read before the server's
    // handshake was complete from data that had to wait for it.
    std::optional<bool> complete_at_first_byte;
    p.on_step = [&] {
      if (!p.server) return;
      if (!sid) sid = p.server->AcceptStream(true);
      if (!sid || fin) return;
      auto r = p.server->ReadStream(*sid, buf);
      ASSERT_TRUE(r) << r.error().Text();
      if (r->bytes && !complete_at_first_byte) complete_at_first_byte = p.server->handshake_complete();
      got.insert(got.end(), buf.begin(), buf.begin() + r->bytes);
      fin = r->fin;
    };
    ASSERT_TRUE(p.RunUntil([&] { return fin && Established(p); })) << "server got " << got.size();
    EXPECT_EQ(got, data);
    EXPECT_GT(zero_rtt_datagrams, 0u);
    EXPECT_FALSE(p.client->closing());
    EXPECT_FALSE(p.server->closing());
    EXPECT_TRUE(p.client->resumed());
    if (c.server_accepts) {
      EXPECT_EQ(p.client->early_data(), EarlyData::kAccepted);
      EXPECT_EQ(p.server->early_data(), EarlyData::kAccepted);
      // Checked without loss only. A lost flight may push the first byte past the handshake, and a
      // lost datagram is not sent again.
      if (c.loss == 0) {
        EXPECT_EQ(complete_at_first_byte, false) << "early data waited for the handshake";
        std::optional<std::vector<uint8_t>> dgram;
        EXPECT_TRUE(p.RunUntil([&] { return (dgram = p.server->ReceiveDatagram()).has_value(); }, kSecond));
        EXPECT_EQ(dgram, Pattern(100, 22));
      }
    } else {
      EXPECT_EQ(p.client->early_data(), EarlyData::kRejected);
      // The client remembers that its offer was refused, while the server, which took nothing,
      // reports none.
      EXPECT_EQ(p.server->early_data(), EarlyData::kNone);
      if (c.loss == 0)
        EXPECT_EQ(p.client->stats().packets_lost, 0u) << "refused 0-RTT packets are not losses";
    }
    // The stream goes on both ways after the handshake.
    ASSERT_TRUE(p.server->WriteStream(*sid, Pattern(5000, 23), true));
    std::vector<uint8_t> back;
    bool back_fin = false;
    // Replaces the earlier hook, so from here on only the client's side of the stream is read.
    p.on_step = [&] {
      if (back_fin || !p.client->StreamExists(*id)) return;
      auto r = p.client->ReadStream(*id, buf);
      ASSERT_TRUE(r) << r.error().Text();
      back.insert(back.end(), buf.begin(), buf.begin() + r->bytes);
      back_fin = r->fin;
    };
    ASSERT_TRUE(p.RunUntil([&] { return back_fin; }));
    EXPECT_EQ(back, Pattern(5000, 23));
  }
}

TEST(Connection, EarlyDataKeepsToTheRememberedLimits) {
  SimPath::Options o;
  o.client_config.allow_0rtt = o.server_config.allow_0rtt = true;
  // Two streams of 3000 would allow 6000 bytes, so the connection window of 5000 is the tighter
  // limit. The ticket's connection sets these values and the client must keep to them from memory.
  o.server_config.stream_receive_window = 3000;
  o.server_config.connection_receive_window = 5000;
  o.server_config.max_incoming_streams = 2;
  SimPath p(o);
  auto ticket = TicketFrom(p);
  uint64_t zero_rtt_bytes = 0;
  p.filter = [&](bool to_server, std::vector<uint8_t>& d) {
    // Counts whole datagrams, headers and tags included. The bound at the end therefore adds 600
    // bytes for overhead to the 5000 of the window.
    if (to_server && IsZeroRtt(d)) zero_rtt_bytes += d.size();
    return true;
  };
  p.Connect(ticket);
  ASSERT_EQ(p.client->early_data(), EarlyData::kOffered);
  auto a = p.client->OpenStream(true);
  auto b = p.client->OpenStream(true);
  ASSERT_TRUE(a && b);
  auto c = p.client->OpenStream(true);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(StreamLimitError()));
  // Far more than the windows: the server would close on any excess.
  auto data = Pattern(20000, 31);
  // Each write is taken whole although it exceeds both windows: flow control holds back what is
  // sent, not what is buffered.
  for (uint64_t id : {*a, *b}) ASSERT_EQ(*p.client->WriteStream(id, data, true), data.size());
  std::map<uint64_t, std::vector<uint8_t>> got;
  std::set<uint64_t> done;
  std::vector<uint8_t> buf(65536);
  p.on_step = [&] {
    if (!p.server) return;
    while (auto sid = p.server->AcceptStream(true)) got[*sid];
    for (auto& [sid, v] : got) {
      // A stream whose end has been read is not read again, as it may no longer exist.
      if (done.count(sid)) continue;
      auto r = p.server->ReadStream(sid, buf);
      ASSERT_TRUE(r) << r.error().Text();
      v.insert(v.end(), buf.begin(), buf.begin() + r->bytes);
      if (r->fin) done.insert(sid);
    }
  };
  // Stopping on a close as well shows the server's reason at once, instead of letting the run time
  // out.
  ASSERT_TRUE(p.RunUntil([&] { return done.size() == 2 || (p.server && p.server->closing()); }));
  EXPECT_FALSE(p.server->closing()) << p.server->close_info().reason;
  EXPECT_EQ(got[*a], data);
  EXPECT_EQ(got[*b], data);
  // Without this the upper bound would also hold if no early data had been sent at all.
  EXPECT_GT(zero_rtt_bytes, 0u);
  // Packet overhead aside, 0-RTT carried no more than the connection window.
  EXPECT_LT(zero_rtt_bytes, 5000u + 6 * 100u);
}

TEST(Connection, ServerThatTakesEarlyDataButLowersLimitsIsAViolation) {
  SimPath::Options o;
  o.client_config.allow_0rtt = o.server_config.allow_0rtt = true;
  SimPath p(o);
  auto ticket = TicketFrom(p);
  // The server still accepts early data but now grants less than the ticket promised. QUIC forbids
  // that, since the client may already have sent up to the old limit.
  p.options().server_config.connection_receive_window = 4096;
  p.Connect(ticket);
  // Completion also ends the wait, so a client that overlooks the lowered limit fails on the next
  // line without a timeout.
  ASSERT_TRUE(p.RunUntil([&] { return p.client->closing() || p.client->handshake_complete(); }));
  ASSERT_TRUE(p.client->closing());
  EXPECT_EQ(p.client->close_info().kind, CloseInfo::Kind::kLocal);
  EXPECT_EQ(p.client->close_info().code, uint64_t(TransportCode::kProtocolViolation));
}

TEST(Connection, TicketsWithoutEarlyDataOrFromElsewhereStillConnect) {
  struct Case {
    const char* name;
    bool client_allows;
    std::function<std::vector<uint8_t>(std::vector<uint8_t>)> edit;
    // An intact ticket still resumes when the client does not ask for early data. A damaged one
    // means a full handshake, not a failed connection.
    bool resumed;
  };
  const Case cases[] = {
      {"client does not ask for 0-rtt", false, [](auto t) { return t; }, true},
      {"truncated ticket", true, [](auto t) { return std::vector<uint8_t>(t.begin(), t.begin() + 20); },
       false},
      {"garbage", true, [](auto) { return Pattern(300, 5); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimPath::Options o;
    o.client_config.allow_0rtt = c.client_allows;
    o.server_config.allow_0rtt = true;
    SimPath p(o);
    auto ticket = c.edit(TicketFrom(p));
    p.Connect(ticket);
    EXPECT_EQ(p.client->early_data(), EarlyData::kNone);
    // With no early data on offer, the client has to wait for the handshake before it can be used.
    EXPECT_FALSE(p.client->usable());
    ASSERT_TRUE(p.RunUntil([&] { return Established(p); }));
    EXPECT_EQ(p.client->resumed(), c.resumed);
  }
}

}  // namespace
}  // namespace tarvo::quic

namespace tarvo::quic {
namespace {

// Lets the handshake finish and every control frame settle.
void Settle(SimPath& p) {
  ASSERT_TRUE(p.RunUntil([&] { return Established(p); }));
  // The condition is never true, so the full half second passes; late frames would otherwise
  // disturb tests that count or redirect datagrams.
  p.RunUntil([] { return false; }, 500 * kMillisecond);
}

// Server reads whatever the client sends on any stream.
struct Drain {
  // Only the total is kept, so tests with this helper check how much arrived and not its contents.
  size_t bytes = 0;
  std::vector<uint64_t> ids;
  void Step(Connection& server) {
    std::vector<uint8_t> buf(65536);
    while (auto id = server.AcceptStream(true)) ids.push_back(*id);
    // A stream is accepted once but may be read over many steps, so its id is kept. Ids of
    // finished streams remain in the list and are skipped.
    for (uint64_t id : ids) {
      if (!server.StreamExists(id)) continue;
      auto r = server.ReadStream(id, buf);
      if (r) bytes += r->bytes;
    }
  }
};

TEST(Connection, PathProbesAreFullSizeUnlessTheAmplificationLimitForbids) {
  struct Case {
    const char* name;
    size_t write;  // what the client sends first from its new port
  };
  for (const Case& c : {Case{"full-size packets on the new path", 20000}, Case{"one small packet", 1}}) {
    SCOPED_TRACE(c.name);
    SimPath::Options o;
    // MTU probes are large datagrams too and would blur the sizes measured below.
    o.client_config.disable_path_mtu_discovery = o.server_config.disable_path_mtu_discovery = true;
    SimPath p(o);
    p.Connect();
    Settle(p);
    Drain drain;
    p.on_step = [&] { drain.Step(*p.server); };
    Endpoint moved(p.client_endpoint().address(), 41000);
    std::vector<size_t> server_to_new, client_after;
    size_t client_first = 0;
    bool validating_seen = false;
    p.on_datagram = [&](bool to_server, const Endpoint& to, size_t size) {
      if (to_server) {
        // The first datagram from the new port is kept on its own because it sets what the server
        // may send back before validation.
        if (!client_first) client_first = size;
        client_after.push_back(size);
      } else if (to == moved && p.server->validating_path()) {
        server_to_new.push_back(size);
      }
    };
    p.MoveClient(41000);
    auto id = p.client->OpenStream(true);
    ASSERT_TRUE(id);
    ASSERT_TRUE(p.client->WriteStream(*id, Pattern(c.write, 1), true));
    ASSERT_TRUE(p.RunUntil([&] {
      // Not validating is true both before the move is noticed and after it is settled. Only
      // having seen validation in between tells the two apart.
      validating_seen = validating_seen || p.server->validating_path();
      return validating_seen && !p.server->validating_path() && drain.bytes == c.write;
    }));
    EXPECT_EQ(p.server->remote(), moved);
    ASSERT_FALSE(server_to_new.empty());
    if (c.write > 1200) {
      // The challenge goes in a datagram of at least 1200 bytes.
      EXPECT_GE(server_to_new.front(), 1200u);
    } else {
      // Limited to three times what arrived from the unproven address.
      size_t sent = 0;
      for (size_t n : server_to_new) sent += n;
      EXPECT_LE(sent, 3 * client_first);
      // If the client's first datagram had 60 bytes, the server could send 180 and the challenge
      // would have to exceed 140.
      EXPECT_GT(server_to_new.front(), 3 * client_first - 40) << "the challenge uses what the limit allows";
      // The client's answer is padded: its only large datagram.
      EXPECT_GE(*std::max_element(client_after.begin(), client_after.end()), 1200u);
    }
  }
}

TEST(Connection, ServerGoesBackToTheProvenPathWhenTheNewOneNeverAnswers) {
  SimPath p({});
  p.Connect();
  Settle(p);
  const Endpoint home = p.client_endpoint();
  const Endpoint forged(home.address(), 41000);
  // The next client datagram reaches the server only from a forged address,
  // and for a while nothing else from the client gets through.
  bool redirected = false;
  // The waits below last at most 1 and 5 seconds, so the server's return falls within the blackout
  // and cannot be caused by fresh client packets.
  Time blackout_end = p.now() + 6 * kSecond;
  size_t injected = 0, sent_to_forged = 0;
  p.filter = [&](bool to_server, std::vector<uint8_t>& d) {
    if (!to_server) return true;
    if (!redirected) {
      redirected = true;
      injected = d.size();
      // The same bytes arrive under another address while the original is dropped. The packet is
      // genuine and decrypts, so the server has reason to follow it.
      p.InjectToServer(d, forged);
      return false;
    }
    return p.now() >= blackout_end;
  };
  p.on_datagram = [&](bool to_server, const Endpoint& to, size_t size) {
    if (!to_server && to == forged) sent_to_forged += size;
  };
  auto id = p.client->OpenStream(true);
  ASSERT_TRUE(id);
  ASSERT_TRUE(p.client->WriteStream(*id, Pattern(100, 2), true));
  ASSERT_TRUE(p.RunUntil([&] { return p.server->validating_path(); }, kSecond));
  EXPECT_EQ(p.server->remote(), forged);
  ASSERT_TRUE(p.RunUntil([&] { return !p.server->validating_path(); }, 5 * kSecond));
  EXPECT_LT(p.now(), blackout_end) << "reverted by its own timer, not by new packets";
  EXPECT_EQ(p.server->remote(), home);
  // An address that never answers must not draw more than three times what was sent in its name,
  // over the whole attempt.
  EXPECT_LE(sent_to_forged, 3 * injected);
  // Once the client gets through again everything carries on.
  Drain drain;
  p.on_step = [&] { drain.Step(*p.server); };
  ASSERT_TRUE(p.RunUntil([&] { return drain.bytes == 100; }, 10 * kSecond));
  EXPECT_FALSE(p.client->closing());
  EXPECT_FALSE(p.server->closing());
}

TEST(Connection, ClientTakesAFreshIdOnEveryPortChangeAndRetiredIdsAreReplaced) {
  SimPath::Options o;
  // With three ids held at a time, six moves cannot be served from the first supply, so
  // replacements have to arrive.
  o.client_config.active_connection_id_limit = 3;
  SimPath p(o);
  p.Connect();
  Settle(p);
  std::set<std::string> client_used = {p.client->peer_id().Hex()};
  std::set<std::string> server_used = {p.server->peer_id().Hex()};
  Drain drain;
  p.on_step = [&] { drain.Step(*p.server); };
  size_t expected = 0;
  // More moves than spare ids at the start: each retirement must bring a new one.
  for (uint16_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    auto old_id = p.client->peer_id();
    p.MoveClient(uint16_t(41000 + i));
    // MoveClient changes the address in the simulation; this call tells the client, which then has
    // to switch to an unused id.
    p.client->OnPathChange();
    // insert reports false for an id already in the set, so one check covers all earlier paths.
    EXPECT_TRUE(client_used.insert(p.client->peer_id().Hex()).second) << "id reused on a new path";
    auto id = p.client->OpenStream(true);
    ASSERT_TRUE(id);
    ASSERT_TRUE(p.client->WriteStream(*id, Pattern(5000, i), true));
    expected += 5000;
    ASSERT_TRUE(p.RunUntil([&] {
      return drain.bytes == expected && p.server->remote() == p.client_endpoint() &&
             !p.server->validating_path();
    }));
    // Gives the retirement and the replacement id time to cross before the server's list is read.
    p.RunUntil([] { return false; }, 300 * kMillisecond);
    auto ids = p.server->LocalIds();
    EXPECT_EQ(ids.size(), 3u) << "the server keeps the client's limit filled";
    EXPECT_EQ(std::count(ids.begin(), ids.end(), old_id), 0) << "retired id still routed";
    // The server answers the new path under a fresh client id too.
    EXPECT_TRUE(server_used.insert(p.server->peer_id().Hex()).second);
  }
  EXPECT_FALSE(p.client->closing());
  EXPECT_FALSE(p.server->closing());
}

// The server's window is full of packets sent to the port the client left,
// and its probe timeout has backed off while the client stayed silent: the
// challenge of the new port must go out at once, not wait for that timeout
// (which can outlast the validation and send the server back to the dead
// port).
TEST(Connection, ChallengeOfANewPortIsNotHeldByAWindowFullOfLostPackets) {
  SimPath p({});
  p.Connect();
  Settle(p);
  auto id = p.client->OpenStream(true);
  ASSERT_TRUE(id);
  // Ten bytes without an end make the stream known to the server, which does the sending in this
  // test, and leave the client able to speak again later.
  ASSERT_TRUE(p.client->WriteStream(*id, Pattern(10, 3), false));
  auto data = Pattern(4 << 20, 4);
  size_t written = 0;
  std::optional<uint64_t> sid;
  std::vector<uint8_t> got, buf(65536);
  Time moved_at = 0;
  bool spoke = false;
  p.on_step = [&] {
    if (!sid) sid = p.server->AcceptStream(true);
    if (sid && written < data.size()) {
      written += *p.server->WriteStream(*sid, std::span(data).subspan(written), true);
    }
    if (p.client->StreamExists(*id)) {
      auto r = p.client->ReadStream(*id, buf);
      ASSERT_TRUE(r);
      got.insert(got.end(), buf.begin(), buf.begin() + r->bytes);
    }
    // After 200000 bytes the server has a large window in flight, and all of it goes to the port
    // that is now dead.
    if (!moved_at && got.size() > 200000) {
      moved_at = p.now();
      p.MoveClient(41000);
    }
    // Five silent seconds let the server's probe timeout back off several times, so that waiting
    // for it would show clearly in the measured delay.
    if (moved_at && !spoke && p.now() >= moved_at + 5 * kSecond) {
      spoke = true;
      ASSERT_TRUE(p.client->WriteStream(*id, Pattern(10, 5), false));
    }
  };
  // Nothing from the client reaches the server until it speaks again.
  p.filter = [&](bool to_server, std::vector<uint8_t>&) { return !to_server || !moved_at || spoke; };
  ASSERT_TRUE(p.RunUntil([&] { return spoke; }));
  const Time spoke_at = p.now();
  ASSERT_TRUE(
      p.RunUntil([&] { return p.server->remote() == p.client_endpoint() && !p.server->validating_path(); },
                 5 * kSecond));
  // 200 ms is about ten round trips of this path: ample for a challenge and its answer, but short
  // beside a timeout that has backed off for seconds.
  EXPECT_LT(p.now() - spoke_at, 200 * kMillisecond) << "the challenge waited for a timeout";
  // What was lost on the old port must be sent again on the new one, so the whole 4 MiB still has
  // to arrive.
  ASSERT_TRUE(p.RunUntil([&] { return got.size() == data.size(); }, 30 * kSecond))
      << got.size() << " of " << data.size() << " bytes";
  EXPECT_EQ(got, data);
  EXPECT_FALSE(p.client->closing());
  EXPECT_FALSE(p.server->closing());
}

}  // namespace
}  // namespace tarvo::quic
