/*
 * Runs the multiplexing client against the server over loopback TCP pairs within one process, and
 * checks what arrives, what is logged and what crossed the wire. A World plays the far end: its
 * dial function makes a pair, serves one half on a detached task and returns the other half
 * wrapped in a recorder. Later tests put the inbound router and the outbound dialer around the
 * same parts, with EchoRouter behind them to record each flow. World's callbacks point back at the
 * World itself, so it has to outlive the dials, and its settings count only if made before them.
 */
#include "engine/common/mux/mux.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <future>

#include "engine/adapter/forwarding.h"
#include "engine/adapter/inbound_context.h"
#include "engine/common/mux/h2mux.h"
#include "engine/common/mux/outbound.h"
#include "engine/common/mux/router.h"
#include "engine/common/mux/smux.h"
#include "engine/common/mux/yamux.h"
#include "engine/log/id.h"
#include "engine/testing/coro.h"
#include "engine/testing/logger.h"
#include "engine/testing/runtime.h"
#include "engine/testing/streams.h"

namespace corvane::mux {
namespace {

using testing::CaptureLogger;
using testing::Loop;

// Records what the client writes on its connection, and what it reads.
class TapStream final : public adapter::ForwardingStream {
 public:
  // Both logs are shared with the World, so they can be read after the stream is gone, and several
  // connections of one World append to the same pair.
  TapStream(adapter::StreamPtr s, std::shared_ptr<Bytes> log, std::shared_ptr<Bytes> read_log)
      : ForwardingStream(std::move(s)), log_(std::move(log)), read_log_(std::move(read_log)) {}
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    auto n = co_await inner_->Read(b);
    // Only the first *n bytes of b were filled by this read; the rest of the span is old buffer
    // content and must stay out of the log. A failed read adds nothing.
    if (n) read_log_->insert(read_log_->end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(*n));
    co_return n;
  }
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    // Logged when Write is called, before the inner write has run, because this method is no
    // coroutine and just hands on the inner awaitable. The log therefore holds what the client
    // meant to send, in call order, even if the write then fails.
    log_->insert(log_->end(), b.begin(), b.end());
    return inner_->Write(b);
  }
  // Bytes that went round this wrapper, straight to the inner stream, would be missing from the
  // logs, so it declares itself not replaceable in either direction.
  bool ReaderReplaceable() const override { return false; }
  bool WriterReplaceable() const override { return false; }

 private:
  std::shared_ptr<Bytes> log_;
  std::shared_ptr<Bytes> read_log_;
};

// Sends every packet back to where it came from.
asio::awaitable<void> EchoPackets(adapter::PacketConnPtr c) {
  // Ends on the first failed read or write; WritePacket returns an Error, which tests true on
  // failure. The buffer is moved into the write, so each round needs a new one.
  for (;;) {
    auto buf = adapter::PacketBuffer::New();
    auto from = co_await c->ReadPacket(buf);
    if (!from) break;
    if (co_await c->WritePacket(std::move(buf), *from)) break;
  }
  c->Close();
}

// Reports the flow's set-up failure to the client, as a router would.
asio::awaitable<void> Refuse(std::shared_ptr<adapter::Conn> c, std::string cause) {
  // Conn is the common base of stream and packet connections, so one function refuses both kinds;
  // the cast finds out whether this one can carry a refusal. The failure has to be awaited before
  // Close, or the client would see only an ended stream and not the cause.
  auto* h = dynamic_cast<adapter::HandshakeConn*>(c.get());
  Error failure = Error::New(cause);
  if (h != nullptr) co_await h->HandshakeFailure(failure);
  c->Close();
}

// A server on the far end of each dialled loopback pair.
struct World {
  // Client and server write to this one logger, so a count of messages covers both sides.
  std::shared_ptr<CaptureLogger> logger = std::make_shared<CaptureLogger>();
  std::shared_ptr<Bytes> client_wire = std::make_shared<Bytes>();
  std::shared_ptr<Bytes> server_wire = std::make_shared<Bytes>();  // as the client read it
  bool server_padding = false;
  // Gains an entry when a session ends, in the order of ending, and an entry may be an empty
  // Error. While it is empty, no server session has finished.
  std::vector<Error> served;
  // In order of arrival at the server, refused streams included.
  std::vector<Socksaddr> packet_destinations;
  BrutalHandler brutal;
  int dials = 0;

  // A client that keeps to one connection.
  std::shared_ptr<Client> OneConnectionClient(Protocol protocol, bool padding) {
    ClientSettings settings;
    settings.protocol = protocol;
    settings.padding = padding;
    settings.max_connections = 1;
    return std::make_shared<Client>(settings, Dial(), logger);
  }

  DialFunc Dial() {
    return [this](ContextPtr) -> asio::awaitable<Result<adapter::StreamPtr>> {
      // Counts attempts, before the pair exists, so tests can tell reuse of a pooled connection
      // from a new dial.
      ++dials;
      auto pair = co_await testing::MakeTcpPair();
      ServerOptions o;
      // The server's options are copied from the World at each dial; a change to server_padding or
      // brutal affects later connections only.
      o.padding = server_padding;
      o.logger = logger;
      o.brutal = brutal;
      o.handler = [](ContextPtr, adapter::StreamPtr s, Socksaddr destination) {
        // The destination name alone picks the behaviour, whatever the port: "refuse.test" fails
        // its set-up and any other name is echoed.
        if (destination.fqdn == "refuse.test") {
          asio::co_spawn(s->GetExecutor(), Refuse(s, "dial tcp 192.0.2.1:80: connection refused"),
                         asio::detached);
          return;
        }
        asio::co_spawn(s->GetExecutor(), testing::EchoUntilEnd(s), asio::detached);
      };
      o.packet_handler = [this](ContextPtr, adapter::PacketConnPtr c, Socksaddr destination) {
        // Recorded ahead of the refusal check, so a refused packet stream counts as well.
        packet_destinations.push_back(destination);
        if (destination.fqdn == "refuse.test") {
          asio::co_spawn(c->GetExecutor(), Refuse(c, "no route to udp refuse.test"), asio::detached);
          return;
        }
        asio::co_spawn(c->GetExecutor(), EchoPackets(c), asio::detached);
      };
      // Serving runs as a detached task, because the dial must return the client half before the
      // client can send the request that the server waits for. The lambda holds its own copies of
      // the connection and options for as long as the task lives.
      asio::co_spawn(
          pair.server->GetExecutor(),
          [this, conn = pair.server, o]() -> asio::awaitable<void> {
            served.push_back(co_await ServeConnection(conn, o));
          },
          asio::detached);
      // Only the client half is tapped: client_wire is what the client sent, server_wire what it
      // received, both starting with the connection's first byte.
      co_return adapter::StreamPtr(std::make_shared<TapStream>(pair.client, client_wire, server_wire));
    };
  }
};

// Padding changes the bytes around the session and the protocol changes the bytes within, so the
// tests that use this table run every pairing.
constexpr std::pair<Protocol, bool> kEveryProtocolPaddedAndPlain[] = {
    {Protocol::kSmux, false},  {Protocol::kSmux, true},  {Protocol::kYamux, false},
    {Protocol::kYamux, true},  {Protocol::kH2mux, false}, {Protocol::kH2mux, true},
};

const char* ProtocolName(Protocol p) {
  switch (p) {
    case Protocol::kSmux: return "smux";
    case Protocol::kYamux: return "yamux";
    case Protocol::kH2mux: return "h2mux";
  }
  // Reached only by a value outside the enumerators. Without a default case the compiler can warn
  // when a new enumerator has no name here.
  return "?";
}

// Interleaves four streams on one connection and then takes the recorded bytes apart, since a
// correct echo alone would not show whether padding was applied, or for how long.
TEST(MuxClientServer, StreamsCarryBytesIntactWithAndWithoutPadding) {
  for (auto [protocol, padding] : kEveryProtocolPaddedAndPlain) {
    SCOPED_TRACE(std::string(ProtocolName(protocol)) + (padding ? " padded" : " plain"));
    Loop loop;
    World world;
    loop.Run([&]() -> asio::awaitable<void> {
      auto client = world.OneConnectionClient(protocol, padding);
      std::vector<adapter::StreamPtr> streams;
      for (int i = 0; i < 4; ++i) {
        auto s = co_await client->DialStream(Socksaddr::FromFqdn("echo.test", 7));
        CO_ASSERT_TRUE(s.ok());
        // No request has been sent yet; it travels with the first write, so the stream still asks
        // for one.
        EXPECT_TRUE((*s)->NeedHandshake());
        streams.push_back(*s);
      }
      // Twenty writes in all: more than the sixteen the padding frames.
      for (int round = 0; round < 5; ++round) {
        for (size_t i = 0; i < streams.size(); ++i) {
          // Length and letter both depend on the stream, so bytes delivered to the wrong stream or
          // cut short show up. Round 0 sends 1000 to 1003 bytes, round 4 sends 5000 to 5003, in
          // the letters a to d.
          std::string msg(1000 * (round + 1) + i, static_cast<char>('a' + i));
          auto got = co_await testing::WriteRead(streams[i], msg);
          CO_ASSERT_TRUE(got.ok());
          EXPECT_EQ(*got, msg);
        }
      }
      EXPECT_EQ(client->Connections(), 1u);
      for (auto& s : streams) s->Close();
      client->Close();
    }());
    EXPECT_EQ(world.dials, 1);
    EXPECT_TRUE(world.logger->Has("inbound multiplex connection to echo.test:7"));
    // On the wire: the connection request, then exactly sixteen padded
    // records, then plain bytes.
    const Bytes& wire = *world.client_wire;
    ConnectionRequest request;
    // The result is the number of bytes the request took. Zero is rejected too, because the padded
    // records are looked for right after that offset.
    auto used = DecodeConnectionRequest(wire, request);
    ASSERT_TRUE(used.ok() && *used > 0);
    EXPECT_EQ(request.padding, padding);
    EXPECT_EQ(request.protocol, protocol);
    if (padding) {
      PaddingReader reader;
      Bytes payload;
      // The request itself is outside the padding, so the client's records start at *used. The
      // server's bytes are fed from the very first one further down, as nothing precedes its
      // records.
      reader.Feed(std::span(wire).subspan(*used), payload);
      EXPECT_EQ(reader.records(), kPaddingWrites);
      // The server frames its first sixteen writes too (and no more: a
      // seventeenth record would have broken the streams above).
      PaddingReader server_reader;
      Bytes server_payload;
      server_reader.Feed(*world.server_wire, server_payload);
      EXPECT_EQ(server_reader.records(), kPaddingWrites);
      // What the records carried parses as the multiplexer's frames from the start.
      if (protocol == Protocol::kSmux) {
        // Opening the first stream is the first thing this client sends, so the first frame must
        // be a SYN.
        smux::Header h;
        ASSERT_TRUE(smux::DecodeHeader(payload, h).ok());
        EXPECT_EQ(h.cmd, smux::kSYN);
      } else if (protocol == Protocol::kH2mux) {
        // The fixed client preface of HTTP/2, which comes before any frame.
        const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
        ASSERT_GE(payload.size(), preface.size());
        EXPECT_EQ(std::string(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(preface.size())),
                  preface);
      } else {
        yamux::Header h;
        ASSERT_TRUE(yamux::DecodeHeader(payload, h).ok());
        // yamux opens a stream with a window update that carries the SYN flag, not with a frame
        // type of its own.
        EXPECT_EQ(h.type, yamux::kWindowUpdate);
        EXPECT_EQ(h.flags, yamux::kSYN);
      }
    }
  }
}

// Takes the connection and payload by reference, and callers pass temporary strings, so it has to
// be awaited in the same expression that calls it; a task kept for later would read a dead string.
asio::awaitable<Error> SendPacket(adapter::PacketConn& c, const std::string& payload, Socksaddr to) {
  // FrontHeadroom leaves space before the payload for the headers the connection puts there, and
  // the 16 bytes are slack behind it.
  auto buf = adapter::PacketBuffer::New(payload.size() + 16, c.FrontHeadroom());
  buf.Append(std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
  co_return co_await c.WritePacket(std::move(buf), std::move(to));
}

// Holds a copy of the payload, because the packet buffer it was read into ends with ReceivePacket.
struct Received {
  std::string payload;
  Socksaddr from;
};
asio::awaitable<Result<Received>> ReceivePacket(adapter::PacketConn& c) {
  auto buf = adapter::PacketBuffer::New();
  auto from = co_await c.ReadPacket(buf);
  if (!from) co_return from.error();
  co_return Received{std::string(reinterpret_cast<const char*>(buf.data()), buf.size()), *from};
}

// A peer that accepts the Brutal exchange: the client cannot set the rate on
// this platform, says so, and uses the connection all the same.
TEST(MuxClientServer, BrutalAcceptedByThePeerIsLoggedAndTheConnectionUsed) {
  for (auto protocol : {Protocol::kSmux, Protocol::kYamux, Protocol::kH2mux}) {
    SCOPED_TRACE(ProtocolName(protocol));
    Loop loop;
    World world;
    std::vector<uint64_t> asked;
    world.brutal = [&asked](uint64_t rate) -> Result<uint64_t> {
      // Shows which of the client's two rates reaches the server, and how often it is asked.
      asked.push_back(rate);
      // The server's own receive rate; returning a value rather than an Error is what accepts the
      // exchange.
      return uint64_t{250000};
    };
    loop.Run([&]() -> asio::awaitable<void> {
      ClientSettings settings;
      settings.protocol = protocol;
      // The server does not require padding here but still takes a padded connection, so the
      // exchange also runs through the padding.
      settings.padding = true;
      settings.brutal = {true, 125000, 375000};
      auto client = std::make_shared<Client>(settings, world.Dial(), world.logger);
      for (int i = 0; i < 2; ++i) {
        auto s = co_await client->DialStream(Socksaddr::FromFqdn("echo.test", 7));
        CO_ASSERT_TRUE(s.ok());
        auto got = co_await testing::WriteRead(*s, "after the exchange");
        EXPECT_TRUE(got.ok() && *got == "after the exchange");
        (*s)->Close();
      }
      // Brutal keeps to the first connection.
      EXPECT_EQ(client->Connections(), 1u);
      client->Close();
    }());
    // One entry for two streams: the exchange belongs to the connection, not to each stream. The
    // rate sent is the client's receive rate, 375000, and not the 125000 beside it.
    EXPECT_EQ(asked, std::vector<uint64_t>{375000});
    // Also once for both streams, since the attempt to set the rate follows the single exchange.
    EXPECT_EQ(world.logger->Count("failed to enable TCP Brutal at client: TCP Brutal is only supported on Linux"), 1u);
  }
}

// UDP streams carry packets to their one destination; packet-address streams
// name each packet's peer. Sizes from empty to the largest a length holds.
TEST(MuxClientServer, UdpAndPacketAddressStreams) {
  for (auto [protocol, padding] : kEveryProtocolPaddedAndPlain) {
    SCOPED_TRACE(std::string(ProtocolName(protocol)) + (padding ? " padded" : " plain"));
    Loop loop;
    World world;
    loop.Run([&]() -> asio::awaitable<void> {
      auto client = world.OneConnectionClient(protocol, padding);
      const Socksaddr dns = Socksaddr::FromFqdn("echo.test", 53);
      auto udp = co_await client->DialPacket(corvane::Context::Background(), dns);
      CO_ASSERT_TRUE(udp.ok());
      // 65535 is the most a 16-bit length can say, and the empty packet must arrive as a packet
      // rather than as an end of stream. The fill character is the size's last digit: '0' for
      // 1400, '5' for 65535.
      for (size_t size : {size_t{0}, size_t{1}, size_t{1400}, size_t{65535}}) {
        std::string payload(size, static_cast<char>('0' + size % 10));
        // Names an address that is deliberately not the stream's destination, to show that a UDP
        // stream ignores it.
        Error sent = co_await SendPacket(**udp, payload, *Socksaddr::Parse("192.0.2.9:9"));
        CO_ASSERT_TRUE(!sent);
        auto got = co_await ReceivePacket(**udp);
        CO_ASSERT_TRUE(got.ok());
        EXPECT_EQ(got->payload, payload);
        // The request's destination, whatever the write named.
        EXPECT_EQ(got->from, dns);
      }
      auto any = co_await client->ListenPacket(corvane::Context::Background(), std::nullopt);
      CO_ASSERT_TRUE(any.ok());
      // One peer for each address form: IPv4, IPv6 and a domain name.
      const Socksaddr peers[] = {*Socksaddr::Parse("198.51.100.7:3478"), *Socksaddr::Parse("[2001:db8::1]:443"),
                                 Socksaddr::FromFqdn("game.test", 27015)};
      // All three are sent before any is read, so the answers wait on the stream together and must
      // come apart again at packet boundaries, in the order sent, each with its own peer.
      for (const auto& peer : peers) {
        Error sent = co_await SendPacket(**any, "to " + peer.String(), peer);
        CO_ASSERT_TRUE(!sent);
      }
      for (const auto& peer : peers) {
        auto got = co_await ReceivePacket(**any);
        CO_ASSERT_TRUE(got.ok());
        EXPECT_EQ(got->payload, "to " + peer.String());
        EXPECT_EQ(got->from, peer);
      }
      // A refusal of the packet stream is the client's first read.
      auto refused = co_await client->DialPacket(corvane::Context::Background(),
                                                 Socksaddr::FromFqdn("refuse.test", 53));
      // Opening succeeds even though the server will refuse: the request leaves with the first
      // packet, so the refusal cannot be known before that.
      CO_ASSERT_TRUE(refused.ok());
      Error sent = co_await SendPacket(**refused, "x", Socksaddr());
      CO_ASSERT_TRUE(!sent);
      auto failure = co_await ReceivePacket(**refused);
      CO_ASSERT_TRUE(!failure.ok());
      // The client puts "remote error: " in front of the cause that Refuse reported on the server.
      EXPECT_EQ(failure.error().Text(), "remote error: no route to udp refuse.test");
      (*udp)->Close();
      (*any)->Close();
      (*refused)->Close();
      client->Close();
    }());
    EXPECT_EQ(world.dials, 1);
    EXPECT_TRUE(world.logger->Has("inbound multiplex packet connection to echo.test:53"));
    // The plain UDP stream, the packet-address stream and the refused one; a stream is logged even
    // when its handler turns it down.
    EXPECT_EQ(world.logger->Count("inbound multiplex packet connection"), 3u);
    ASSERT_EQ(world.packet_destinations.size(), 3u);
    // Without a destination, the packet-address request names the multiplex destination.
    EXPECT_EQ(world.packet_destinations[1], Destination());
  }
}

// One placement at a time, the dial included: streams asked for together
// share the connection the first of them opens instead of each dialing one.
TEST(MuxClientServer, StreamsAskedForTogetherShareOneNewConnection) {
  for (auto protocol : {Protocol::kSmux, Protocol::kYamux, Protocol::kH2mux}) {
    Loop loop;
    World world;
    loop.Run([&]() -> asio::awaitable<void> {
      ClientSettings settings;
      settings.protocol = protocol;
      // Room for exactly the eight streams asked for below, with no limit on connections, so a
      // second dial could only come from placements that did not wait for each other.
      settings.max_streams = 8;
      auto client = std::make_shared<Client>(settings, world.Dial(), world.logger);
      // Shared pointers, because the detached tasks hold these for as long as they run, which may
      // be longer than the coroutine that started them.
      auto streams = std::make_shared<std::vector<adapter::StreamPtr>>();
      auto failures = std::make_shared<int>(0);
      auto ex = co_await asio::this_coro::executor;
      for (int i = 0; i < 8; ++i) {
        asio::co_spawn(
            ex,
            [client, streams, failures]() -> asio::awaitable<void> {
              auto s = co_await client->DialStream(Socksaddr::FromFqdn("echo.test", 7));
              if (s) {
                streams->push_back(*s);
              } else {
                ++*failures;
              }
            },
            asio::detached);
      }
      // Counts failures along with successes, so a failed dial ends the wait at once and is
      // reported by the next check instead of by a timeout.
      EXPECT_TRUE(co_await testing::WaitFor([&] { return streams->size() + *failures == 8; }));
      EXPECT_EQ(*failures, 0);
      EXPECT_EQ(client->Connections(), 1u);
      for (auto& s : *streams) {
        auto got = co_await testing::WriteRead(s, "ping");
        EXPECT_TRUE(got.ok() && *got == "ping");
        s->Close();
      }
      client->Close();
      // Closed: no placement starts again.
      auto late = co_await client->DialStream(Socksaddr::FromFqdn("echo.test", 7));
      EXPECT_FALSE(late.ok());
    }());
    EXPECT_EQ(world.dials, 1) << ProtocolName(protocol);
  }
}

// A stream past what a connection takes opens a new connection. A dialer
// that hands back the connection it gave before (a pool of its own, or a
// fixed stream as a benchmark's) must not get a second session on it: two
// sessions would read and write one socket, each taking the other's bytes.
// That stream fails instead, and the session already there goes on.
TEST(MuxClientServer, AStreamPastAConnectionsRoomNeedsANewConnection) {
  // Each case fills one connection with streams_that_fit streams and then asks for one more. With
  // dialer_reuses that one must fail; without it, it must land on a second connection.
  struct Case {
    Protocol protocol;
    int64_t max_connections;
    size_t streams_that_fit;  // on the one connection, before another is needed
    bool dialer_reuses;
  };
  // The defaults want a new connection for every busy one; with one
  // connection allowed h2mux still needs another past the server's limit.
  const Case cases[] = {
      {Protocol::kSmux, 0, 1, true},
      {Protocol::kYamux, 0, 1, true},
      {Protocol::kH2mux, 0, 1, true},
      {Protocol::kH2mux, 1, h2mux::kMaxConcurrentStreams, true},
      {Protocol::kH2mux, 1, h2mux::kMaxConcurrentStreams, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(ProtocolName(c.protocol)) + " max_connections " + std::to_string(c.max_connections) +
                 (c.dialer_reuses ? " reusing dialer" : ""));
    Loop loop;
    World world;
    loop.Run([&]() -> asio::awaitable<void> {
      DialFunc fresh = world.Dial();
      // A pointer to a pointer: DialFunc may be copied, and all copies have to see the one
      // connection that the first dial stored.
      auto only = std::make_shared<adapter::StreamPtr>();
      DialFunc same = [fresh, only](ContextPtr ctx) -> asio::awaitable<Result<adapter::StreamPtr>> {
        // Null only until the first successful dial; a failed one leaves it null, so the next call
        // would try again.
        if (!*only) {
          auto made = co_await fresh(ctx);
          if (!made) co_return made.error();
          *only = *made;
        }
        co_return *only;
      };
      ClientSettings settings;
      settings.protocol = c.protocol;
      settings.max_connections = c.max_connections;
      // min_streams does not keep a second stream on the first connection when max_connections is
      // 0: these cases expect room for one stream, not for eight.
      if (c.max_connections == 0) settings.min_streams = 8;
      auto client = std::make_shared<Client>(settings, c.dialer_reuses ? same : fresh, world.logger);
      std::vector<adapter::StreamPtr> streams;
      for (size_t i = 0; i < c.streams_that_fit; ++i) {
        auto s = co_await client->DialStream(Socksaddr::FromFqdn("echo.test", 7));
        // Reports the index and leaves, since the checks below mean nothing unless the connection
        // is filled exactly to its limit.
        if (!s) {
          ADD_FAILURE() << "stream " << i << ": " << s.error().Text();
          co_return;
        }
        streams.push_back(*s);
        // The first round trip brings the server's settings, its stream
        // limit among them.
        if (i == 0) {
          auto got = co_await testing::WriteRead(*s, "ping");
          EXPECT_TRUE(got.ok() && *got == "ping");
        }
      }
      auto over = co_await client->DialStream(Socksaddr::FromFqdn("echo.test", 7));
      if (c.dialer_reuses) {
        EXPECT_FALSE(over.ok());
        // EXPECT_FALSE does not stop the test, and a successful result has no error to read, hence
        // the second check.
        if (!over.ok()) {
          EXPECT_EQ(over.error().Text(),
                    "dial multiplex connection: the connection already carries a multiplex session");
        }
        // The refused stream neither adds a session to the pool nor removes the one already there.
        EXPECT_EQ(client->Connections(), 1u);
      } else {
        EXPECT_TRUE(over.ok());
        if (over.ok()) {
          auto got = co_await testing::WriteRead(*over, "new");
          EXPECT_TRUE(got.ok() && *got == "new");
        }
        EXPECT_EQ(client->Connections(), 2u);
      }
      // Exercises the first session after the attempt at another connection. Had a second session
      // been started on that socket, it would have taken some of these bytes.
      auto last = co_await testing::WriteRead(streams.back(), "pong");
      EXPECT_TRUE(last.ok() && *last == "pong");
      // Has to come before the closes below, which end the sessions and so fill the list.
      EXPECT_TRUE(world.served.empty()) << "a server's session ended";
      for (auto& s : streams) s->Close();
      if (over.ok()) (*over)->Close();
      client->Close();
    }());
    // The reusing dialer may well be called twice, but it reaches the World only the first time,
    // so one dial is counted.
    EXPECT_EQ(world.dials, c.dialer_reuses ? 1 : 2);
  }
}

// A session let go at once, while its connection's strand is busy (another
// session's work queued there): its loops wait in that strand's queue, and
// then run on a session nobody else holds, as when a pool drops a session
// that failed before they ran. They hold it themselves until the connection
// ends.
TEST(MuxSessions, LetGoBeforeTheirLoopsRan) {
  for (auto protocol : {Protocol::kSmux, Protocol::kYamux, Protocol::kH2mux}) {
    SCOPED_TRACE(ProtocolName(protocol));
    Loop loop;
    loop.Run([&]() -> asio::awaitable<void> {
      auto pair = co_await testing::MakeTcpPair();
      // Takes each end of the pair in turn, so both the client and the server role are covered.
      for (bool client : {true, false}) {
        adapter::StreamPtr conn = client ? pair.client : pair.server;
        asio::post(conn->GetExecutor(), [] {});
        // The only reference to the session is dropped at the end of this loop pass, before the
        // coroutine has given the session's loops a chance to run.
        auto made = NewSession(protocol, conn, client);
        EXPECT_TRUE(made.ok());
      }
      auto ex = co_await asio::this_coro::executor;
      // Gives the loops time to start with no outside owner. Nothing is asserted afterwards: a
      // session freed too early would show as a crash or in a memory checker, either here or after
      // the closes below.
      asio::steady_timer settle(ex, std::chrono::milliseconds(50));
      co_await settle.async_wait(asio::use_awaitable);
      pair.client->Close();
      pair.server->Close();
      // A second pause, so that the loops can notice the closed connections and let go of their
      // sessions while the event loop still runs.
      settle.expires_after(std::chrono::milliseconds(50));
      co_await settle.async_wait(asio::use_awaitable);
    }());
  }
}

// One flow: a stream through the client, an echo, and its close.
asio::awaitable<Error> EchoFlow(std::shared_ptr<Client> client, int i) {
  // Returns its failures instead of asserting, because it runs on the runtime's threads and the
  // caller checks the Error on the test's own thread.
  auto s = co_await client->DialStream(Socksaddr::FromFqdn("echo.test", 80));
  if (!s) co_return s.error();
  const std::string msg = "flow " + std::to_string(i);
  auto back = co_await testing::WriteRead(*s, msg);
  (*s)->Close();
  if (!back) co_return back.error();
  if (*back != msg) co_return Error::New("echoed " + *back);
  // A relay awaits both of its streams from the flow's strand.
  const auto here = co_await asio::this_coro::executor;
  // The session runs on the connection's strand, so the stream must report the flow's strand and
  // not the one it crosses to. A relay that trusted the wrong one would resume on a strand that is
  // not its own.
  if ((*s)->GetExecutor() != here) co_return Error::New("the stream names another executor than its flow's");
  co_return Error();
}

// A router runs each flow on a strand of its own, and a session runs on the
// strand of its connection: flows reach the pooled session from other
// threads than its own, one after another and many at once, while the
// session opens and closes streams for the others.
TEST(MuxClientThreads, FlowsOnStrandsOfTheirOwnShareOneSession) {
  for (auto protocol : {Protocol::kSmux, Protocol::kYamux, Protocol::kH2mux}) {
    SCOPED_TRACE(ProtocolName(protocol));
    corvane::testing::Runtime rt;
    auto logger = std::make_shared<CaptureLogger>();
    // Atomic because a dial runs on the runtime's threads while the test's thread reads the count
    // at the end.
    auto dials = std::make_shared<std::atomic<int>>(0);
    DialFunc dial = [logger, dials](ContextPtr) -> asio::awaitable<Result<adapter::StreamPtr>> {
      ++*dials;
      auto pair = co_await testing::MakeTcpPair();
      ServerOptions o;
      o.logger = logger;
      o.handler = [](ContextPtr, adapter::StreamPtr s, Socksaddr) {
        asio::co_spawn(s->GetExecutor(), testing::EchoUntilEnd(s), asio::detached);
      };
      asio::co_spawn(pair.server->GetExecutor(), ServeConnection(pair.server, o), asio::detached);
      co_return pair.client;
    };
    ClientSettings settings;
    settings.protocol = protocol;
    settings.max_connections = 1;
    auto client = std::make_shared<Client>(settings, dial, logger);
    // Every call makes a new strand, so no two flows share one and they can truly run side by
    // side.
    auto flow_strand = [&] { return asio::make_strand(rt.io->get_executor()); };

    // One flow at a time: each stream closes before the next opens, so the session is idle again
    // and again and must still be reused.
    for (int i = 0; i < 300; i++) {
      Error err = testing::Await(flow_strand(), EchoFlow(client, i));
      EXPECT_FALSE(err) << "flow " << i << ": " << err.Text();
    }
    // Ten rounds of 32 flows at once, 320 in all, so that opens, closes and writes of different
    // flows meet in the session.
    for (int round = 0; round < 10; round++) {
      std::vector<std::future<Error>> flows;
      for (int i = 0; i < 32; i++) {
        flows.push_back(asio::co_spawn(flow_strand(), EchoFlow(client, i), asio::use_future));
      }
      // get() blocks the test's thread; that works because the runtime drives the flows on other
      // threads. Waiting for the whole round keeps at most 32 flows alive.
      for (auto& f : flows) {
        Error err = f.get();
        EXPECT_FALSE(err) << err.Text();
      }
    }
    // 620 flows over a single connection.
    EXPECT_EQ(dials->load(), 1);
    client->Close();
  }
}

TEST(MuxClientServer, RefusalsReachTheClient) {
  // An empty client_error or server_error means that its text is not checked, not that there must
  // be no error.
  struct Case {
    const char* name;
    bool client_padding, server_padding;
    const char* destination;
    bool brutal;
    const char* client_error;  // of the first read, or of the dial for Brutal
    const char* server_error;
  } cases[] = {
      {"remote error", false, false, "refuse.test", false,
       "remote error: dial tcp 192.0.2.1:80: connection refused", ""},
      {"padding required", false, true, "echo.test", false, "", "non-padded connection rejected"},
      {"brutal refused", true, true, "echo.test", true,
       "brutal exchange: remote error: brutal is not enabled by the server", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loop loop;
    World world;
    world.server_padding = c.server_padding;
    loop.Run([&]() -> asio::awaitable<void> {
      ClientSettings settings;
      settings.protocol = Protocol::kSmux;
      settings.padding = c.client_padding;
      // The World has no BrutalHandler here, so a client that asks for Brutal is refused by the
      // server.
      settings.brutal.enabled = c.brutal;
      settings.brutal.receive = 125000;
      auto client = std::make_shared<Client>(settings, world.Dial(), world.logger);
      auto s = co_await client->DialStream(Socksaddr::FromFqdn(c.destination, 80));
      // The Brutal exchange is part of setting up the connection, so its refusal fails the dial
      // itself. The other two cases get a stream and learn of the refusal only from the first
      // read.
      if (c.brutal) {
        CO_ASSERT_TRUE(!s.ok());
        EXPECT_EQ(s.error().Text(), c.client_error);
        co_return;
      }
      CO_ASSERT_TRUE(s.ok());
      auto got = co_await testing::WriteRead(*s, "hello");
      CO_ASSERT_TRUE(!got.ok());
      // In the padding case the server drops the whole connection, so there is no stream response
      // to carry a message; only the failure itself is required.
      if (*c.client_error) {
        EXPECT_EQ(got.error().Text(), c.client_error);
      }
      (*s)->Close();
      client->Close();
    }());
    if (*c.server_error) {
      ASSERT_FALSE(world.served.empty());
      EXPECT_EQ(world.served[0].Text(), c.server_error);
    }
  }
}

}  // namespace
}  // namespace corvane::mux

namespace corvane::mux {
namespace {

// Records each routed stream with its log ID and echoes it.
class EchoRouter final : public adapter::ConnectionRouterEx {
 public:
  Error RouteConnection(ContextPtr, adapter::StreamPtr, adapter::InboundContext m) override {
    // Records the flow and leaves the stream untouched, so a test may pass a null one. An entry
    // here means the flow came through without being unpacked.
    legacy.push_back(m);
    return Error();
  }
  void RouteConnectionEx(ContextPtr ctx, adapter::StreamPtr conn, adapter::InboundContext m,
                         adapter::OnClose on_close) override {
    flows.push_back(m);
    auto id = log::IDFromContext(ctx);
    // 0 stands for a context without a log ID; two flows without one would therefore compare equal
    // and fail the check that IDs differ.
    ids.push_back(id ? id->id : 0);
    // on_close runs when the echo is over, and the exception, if there was one, is dropped: every
    // flow is reported as ended without error.
    asio::co_spawn(conn->GetExecutor(), testing::EchoUntilEnd(conn), [on_close](std::exception_ptr) { on_close(Error()); });
  }
  Error RoutePacketConnection(ContextPtr, adapter::PacketConnPtr, adapter::InboundContext) override {
    return {};
  }
  void RoutePacketConnectionEx(ContextPtr, adapter::PacketConnPtr conn, adapter::InboundContext m,
                               adapter::OnClose on_close) override {
    packet_flows.push_back(m);
    asio::co_spawn(conn->GetExecutor(), EchoPackets(conn), [on_close](std::exception_ptr) { on_close(Error()); });
  }
  std::vector<adapter::InboundContext> flows, legacy, packet_flows;
  std::vector<uint32_t> ids;
};

// Wraps a recording router, feeds it one multiplexed connection and checks that the inner router
// sees the streams inside it and not the connection itself.
TEST(MuxRouter, StreamsInsideAMultiplexedConnectionAreRoutedOneByOne) {
  auto inner = std::make_shared<EchoRouter>();
  auto logger = std::make_shared<CaptureLogger>();
  InboundMultiplexOptions options;
  options.enabled = true;
  auto wrapped = NewRouterWithOptions(inner, logger, options);
  ASSERT_TRUE(wrapped);
  // With multiplexing enabled the result must be a wrapper; the inner router itself would mean
  // that nothing is unpacked.
  ASSERT_NE(wrapped->get(), inner.get());
  Loop loop;
  // A marker text, because a connection may end with an empty Error, which could not be told from
  // one that has not ended.
  Error outer_end = Error::New("not ended");
  int outer_ends = 0;
  loop.Run([&]() -> asio::awaitable<void> {
    auto pair = co_await testing::MakeTcpPair();
    adapter::InboundContext record;
    record.inbound = "in";
    record.source = *Socksaddr::Parse("[::ffff:10.1.2.3]:5555");
    // This destination is what tells the router that the connection carries a multiplex session.
    record.destination = Destination();
    (*wrapped)->RouteConnectionEx(corvane::Context::Background(), pair.server, record,
                                  adapter::OnClose([&](Error e) {
                                    outer_end = e;
                                    ++outer_ends;
                                  }));
    ClientSettings settings;
    settings.protocol = Protocol::kSmux;
    settings.max_connections = 1;
    adapter::StreamPtr raw = pair.client;
    // The dialer hands out the prepared client half, which is enough for one dial; with
    // max_connections at 1 the flows below all share it.
    auto client = std::make_shared<Client>(
        settings, [raw](ContextPtr) -> asio::awaitable<Result<adapter::StreamPtr>> { co_return raw; }, logger);
    for (int i = 0; i < 3; ++i) {
      // Ports 7, 8 and 9 make the three flows distinguishable in the records and in the log.
      auto s = co_await client->DialStream(Socksaddr::FromFqdn("echo.test", static_cast<uint16_t>(7 + i)));
      CO_ASSERT_TRUE(s.ok());
      auto got = co_await testing::WriteRead(*s, "ping " + std::to_string(i));
      CO_ASSERT_TRUE(got.ok());
      EXPECT_EQ(*got, "ping " + std::to_string(i));
      (*s)->Close();
    }
    auto packets = co_await client->DialPacket(corvane::Context::Background(), Socksaddr::FromFqdn("dns.test", 53));
    CO_ASSERT_TRUE(packets.ok());
    Error sent = co_await SendPacket(**packets, "query", Socksaddr());
    CO_ASSERT_TRUE(!sent);
    auto answer = co_await ReceivePacket(**packets);
    CO_ASSERT_TRUE(answer.ok());
    EXPECT_EQ(answer->payload, "query");
    (*packets)->Close();
    client->Close();
    // Until the server has seen the connection end.
    asio::steady_timer t(co_await asio::this_coro::executor);
    // At most 400 waits of 5 ms, about two seconds, so a connection that never ends fails the
    // check below instead of hanging the test.
    for (int i = 0; i < 400 && outer_end.Text() == "not ended"; ++i) {
      t.expires_after(std::chrono::milliseconds(5));
      co_await t.async_wait(asio::use_awaitable);
    }
  }());
  ASSERT_EQ(inner->flows.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(inner->flows[i].destination, Socksaddr::FromFqdn("echo.test", static_cast<uint16_t>(7 + i)));
    // Streams inherit source and inbound from the outer record; only the destination comes from
    // their own request.
    EXPECT_EQ(inner->flows[i].source, *Socksaddr::Parse("10.1.2.3:5555"));
    EXPECT_EQ(inner->flows[i].inbound, "in");
  }
  EXPECT_NE(inner->ids[0], inner->ids[1]);
  EXPECT_NE(inner->ids[1], inner->ids[2]);
  // Each stream's line carries the ID its route goes on with.
  for (size_t i = 0; i < 3; ++i) {
    // Looks the line up by port, so each stream's log ID is compared with that same stream's route
    // and not just with one of the three.
    auto id = logger->IDOf("inbound multiplex connection to echo.test:" + std::to_string(7 + i));
    ASSERT_TRUE(id) << i;
    EXPECT_EQ(*id, inner->ids[i]) << i;
  }
  ASSERT_EQ(inner->packet_flows.size(), 1u);
  EXPECT_EQ(inner->packet_flows[0].destination, Socksaddr::FromFqdn("dns.test", 53));
  EXPECT_EQ(inner->packet_flows[0].source, *Socksaddr::Parse("10.1.2.3:5555"));
  EXPECT_NE(outer_end.Text(), "not ended");
  // The callback must fire once for the outer connection, however many streams it carried.
  EXPECT_EQ(outer_ends, 1);
}

// The blocking entry point holds its caller until the multiplexed connection
// ends, and answers with how it ended.
TEST(MuxRouter, BlockingRouteReturnsTheServersResult) {
  struct Case {
    const char* name;
    Bytes request;  // the client's only bytes before it closes
    const char* result;
  } cases[] = {
      {"bad version", {2, 0}, "unsupported version: 2"},
      {"ended by the client", {0, 0}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // RouteConnection blocks this thread, so the session needs a runtime that runs on threads of
    // its own.
    corvane::testing::Runtime rt;
    InboundMultiplexOptions on;
    on.enabled = true;
    auto wrapped =
        *NewRouterWithOptions(std::make_shared<EchoRouter>(), std::make_shared<CaptureLogger>(), on);
    auto pair = testing::Await(rt.io->get_executor(), testing::MakeTcpPair());
    // Sent before anything reads the other end: the two bytes wait in the socket's buffer, so the
    // write finishes without a server.
    auto sent = testing::Await(pair.client->GetExecutor(), pair.client->Write(c.request));
    ASSERT_TRUE(sent.ok());
    // Closes only the sending direction, so the server reads the two bytes and then the end of the
    // stream.
    pair.client->CloseWrite();
    adapter::InboundContext record;
    record.destination = Destination();
    EXPECT_EQ(wrapped->RouteConnection(rt.ctx, pair.server, record).Text(), c.result);
    pair.client->Close();
  }
}

TEST(MuxRouter, OtherFlowsAndDisabledMultiplexPassThrough) {
  auto inner = std::make_shared<EchoRouter>();
  auto logger = std::make_shared<CaptureLogger>();
  InboundMultiplexOptions off;
  // Disabled means no wrapper at all: the caller gets back the very router it passed in.
  EXPECT_EQ(NewRouterWithOptions(inner, logger, off)->get(), inner.get());
  InboundMultiplexOptions on;
  on.enabled = true;
  auto wrapped = *NewRouterWithOptions(inner, logger, on);
  adapter::InboundContext other;
  // The name alone does not mark a multiplexed connection; with port 443 this is an ordinary flow.
  other.destination = Socksaddr::FromFqdn(std::string(kDestinationName), 443);
  // A null stream is enough, since a flow that passes through goes to EchoRouter::RouteConnection,
  // which only records it.
  EXPECT_FALSE(wrapped->RouteConnection(corvane::Context::Background(), nullptr, other));
  ASSERT_EQ(inner->legacy.size(), 1u);
  EXPECT_EQ(inner->legacy[0].destination.port, 443);
}

// An outbound's own dialer: each connection is a loopback pair whose far
// end goes to an inbound's router, as a proxy server would hand it on.
class LoopbackDialer final : public adapter::Dialer {
 public:
  struct Dial {
    std::string network;
    Socksaddr destination;
    std::shared_ptr<adapter::InboundContext> record;
  };
  // The server may be null as long as nothing is dialled, as in the test of creation failures.
  explicit LoopbackDialer(std::shared_ptr<adapter::ConnectionRouterEx> server) : server_(std::move(server)) {}
  asio::awaitable<Result<adapter::StreamPtr>> DialContext(ContextPtr ctx, std::string network,
                                                         Socksaddr destination) override {
    // Keeps the flow record found in the context, so a test can compare it with the caller's own.
    dials.push_back({network, destination, adapter::ContextFrom(ctx)});
    auto pair = co_await testing::MakeTcpPair();
    adapter::InboundContext record;
    record.inbound = "mux-in";
    record.source = *Socksaddr::Parse("127.0.0.1:40000");
    record.destination = destination;
    // The multiplexed connection is handed to the router as an inbound would do it, with an empty
    // callback because nobody here waits for its end.
    server_->RouteConnectionEx(corvane::Context::Background(), pair.server, record, adapter::OnClose());
    co_return adapter::StreamPtr(pair.client);
  }
  asio::awaitable<Result<adapter::DatagramSocketPtr>> ListenPacket(ContextPtr, Socksaddr) override {
    // Packet flows can therefore succeed only by travelling inside a multiplexed stream
    // connection.
    co_return Error::New("no packets through this dialer");
  }
  std::vector<Dial> dials;

 private:
  std::shared_ptr<adapter::ConnectionRouterEx> server_;
};

TEST(MuxOutbound, FlowsGoThroughTheMultiplexClientWhenEnabled) {
  // The same outbound set-up runs with and without multiplexing. The server router is wrapped both
  // times, so the plain run also shows that ordinary flows pass through it.
  for (bool enabled : {false, true}) {
    SCOPED_TRACE(enabled ? "multiplex" : "plain");
    Loop loop;  // outlives the client, whose placement lock lives on it
    auto inner = std::make_shared<EchoRouter>();
    auto logger = std::make_shared<CaptureLogger>();
    InboundMultiplexOptions inbound;
    inbound.enabled = true;
    auto server = *NewRouterWithOptions(inner, logger, inbound);
    auto protocol_dialer = std::make_shared<LoopbackDialer>(server);
    OutboundMultiplexOptions options;
    options.enabled = enabled;
    options.protocol = "yamux";
    options.max_streams = 8;
    auto outbound = OutboundDialer::New(protocol_dialer, logger, options);
    ASSERT_TRUE(outbound.ok());
    EXPECT_EQ((*outbound)->MultiplexEnabled(), enabled);
    auto caller_record = std::make_shared<adapter::InboundContext>();
    caller_record->inbound = "mixed-in";
    ContextPtr ctx = adapter::WithContext(corvane::Context::Background(), caller_record);
    loop.Run([&]() -> asio::awaitable<void> {
      // Asks for "tcp4", while the multiplex connection underneath is expected to be dialled as
      // "tcp": the caller's network does not carry over to the shared connection.
      auto tcp = co_await (*outbound)->DialContext(ctx, "tcp4", Socksaddr::FromFqdn("echo.test", 7));
      CO_ASSERT_TRUE(tcp.ok());
      auto got = co_await testing::WriteRead(*tcp, "over tcp");
      CO_ASSERT_TRUE(got.ok());
      EXPECT_EQ(*got, "over tcp");
      (*tcp)->Close();
      // The rest needs packets, which the plain dialer refuses, and a pool, which only the
      // multiplex client has.
      if (!enabled) co_return;
      // A "udp" dial returns a stream whose writes travel as packets, so one write and its echo
      // make one datagram each way.
      auto udp = co_await (*outbound)->DialContext(ctx, "udp", Socksaddr::FromFqdn("dns.test", 53));
      CO_ASSERT_TRUE(udp.ok());
      auto answer = co_await testing::WriteRead(*udp, "one datagram");
      CO_ASSERT_TRUE(answer.ok());
      EXPECT_EQ(*answer, "one datagram");
      (*udp)->Close();
      auto socket = co_await (*outbound)->ListenPacket(ctx, Socksaddr::FromFqdn("game.test", 27015));
      CO_ASSERT_TRUE(socket.ok());
      const Socksaddr peer = *Socksaddr::Parse("198.51.100.20:3478");
      const std::string hello = "hello";
      auto sent = co_await (*socket)->WriteTo(std::span(reinterpret_cast<const uint8_t*>(hello.data()), 5), peer);
      CO_ASSERT_TRUE(sent.ok());
      std::vector<uint8_t> buf(64);
      auto back = co_await (*socket)->ReadFrom(buf);
      CO_ASSERT_TRUE(back.ok());
      // The echo goes back to the peer named by the packet, so the socket must report that peer
      // and not game.test, the destination it was opened for.
      EXPECT_EQ(back->from, peer);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), back->n), "hello");
      (*socket)->Close();
      // A changed default interface drops the pool; the next flow dials anew.
      (*outbound)->InterfaceUpdated();
      auto again = co_await (*outbound)->DialContext(ctx, "tcp", Socksaddr::FromFqdn("echo.test", 7));
      CO_ASSERT_TRUE(again.ok());
      auto echoed = co_await testing::WriteRead(*again, "again");
      EXPECT_TRUE(echoed.ok() && *echoed == "again");
      (*again)->Close();
      (*outbound)->Close();
    }());
    if (!enabled) {
      ASSERT_EQ(protocol_dialer->dials.size(), 1u);
      EXPECT_EQ(protocol_dialer->dials[0].destination, Socksaddr::FromFqdn("echo.test", 7));
      EXPECT_TRUE(logger->Has("outbound connection to echo.test:7"));
      continue;
    }
    // One connection until the reset, one after it, each to the multiplex
    // destination with its own copy of the flow record.
    ASSERT_EQ(protocol_dialer->dials.size(), 2u);
    for (const auto& dial : protocol_dialer->dials) {
      EXPECT_EQ(dial.network, "tcp");
      EXPECT_EQ(dial.destination, Destination());
      ASSERT_NE(dial.record, nullptr);
      // Different object, same content: a shared record would let the multiplex dial alter the
      // caller's flow, or the other way round.
      EXPECT_NE(dial.record.get(), caller_record.get());
      EXPECT_EQ(dial.record->inbound, "mixed-in");
    }
    EXPECT_TRUE(logger->Has("outbound multiplex connection to echo.test:7"));
    EXPECT_TRUE(logger->Has("outbound multiplex packet connection to dns.test:53"));
    EXPECT_TRUE(logger->Has("outbound multiplex packet connection to game.test:27015"));
    // The TCP flow before the reset and the one after it; the two packet flows are counted apart.
    EXPECT_EQ(inner->flows.size(), 2u);
    ASSERT_EQ(inner->packet_flows.size(), 2u);
    EXPECT_EQ(inner->packet_flows[0].destination, Socksaddr::FromFqdn("dns.test", 53));
  }
}

TEST(MuxOutbound, CreationFailuresAndDisabledMultiplex) {
  auto logger = std::make_shared<CaptureLogger>();
  // No server is needed, since every case here ends before a dial.
  auto dialer = std::make_shared<LoopbackDialer>(nullptr);
  struct Case {
    const char* protocol;
    bool brutal;
    const char* error;
  } cases[] = {
      {"SMUX", false, "unknown protocol: SMUX"},
      {"smux", true, "brutal: invalid upload speed"},
  };
  for (const auto& c : cases) {
    OutboundMultiplexOptions options;
    options.enabled = true;
    options.protocol = c.protocol;
    // Brutal is an optional member, so it is created first and then enabled; with no speeds given,
    // the upload speed is the one reported.
    if (c.brutal) options.brutal.emplace().enabled = true;
    auto made = NewClientWithOptions(dialer, logger, options);
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error().Text(), c.error);
    // The outbound must pass the client's failure on instead of falling back to plain dialling.
    EXPECT_FALSE(OutboundDialer::New(dialer, logger, options).ok());
  }
  OutboundMultiplexOptions off;
  // While multiplexing is off the other options are not checked, so even this name is accepted;
  // the result is a null client rather than an error, and callers have to test for it.
  off.protocol = "no such protocol";
  auto none = NewClientWithOptions(dialer, logger, off);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, nullptr);
}

}  // namespace
}  // namespace corvane::mux
