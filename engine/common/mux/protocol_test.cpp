/*
 * Pins the multiplex wire format, the option checks, stream placement and the smux and yamux frame
 * headers to literal values. Most tests walk a table of named cases, with SCOPED_TRACE putting the
 * case name into a failure. Encoders are compared with bytes written out by hand, so an encoder
 * and decoder that share a mistake cannot agree their way past the test. No sockets are opened,
 * and padding lengths come from fixed or counting generators, which keeps the expected sizes
 * exact.
 */
#include "engine/common/mux/protocol.h"

#include <gtest/gtest.h>

#include "engine/common/mux/frames.h"
#include "engine/common/mux/options.h"

namespace corvane::mux {
namespace {

// Takes ints so the tables can hold plain literals without a cast on each; values are cut to one
// byte.
Bytes B(std::initializer_list<int> v) {
  Bytes out;
  for (int x : v) out.push_back(static_cast<uint8_t>(x));
  return out;
}

Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes Str(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(MuxWire, ConnectionRequestLayouts) {
  EXPECT_EQ(EncodeConnectionRequest(Protocol::kSmux, false), B({0, 0}));
  EXPECT_EQ(EncodeConnectionRequest(Protocol::kYamux, false), B({0, 1}));
  // The fixed draw of 300 makes the length bytes predictable, 01 2c, and the whole request 5 + 300
  // bytes long.
  Bytes padded = EncodeConnectionRequest(Protocol::kH2mux, true, [] { return uint16_t{300}; });
  ASSERT_EQ(padded.size(), 5u + 300u);
  EXPECT_EQ(Bytes(padded.begin(), padded.begin() + 5), B({1, 2, 1, 0x01, 0x2c}));

  struct Case {
    const char* name;
    Bytes in;
    size_t used;  // 0: needs more
    const char* error;
    ConnectionRequest want;
  } cases[] = {
      {"version 0 has no padding flag", B({0, 1, 0xff}), 2, "", {0, Protocol::kYamux, false}},
      {"version 1, flag 0", B({1, 0, 0, 0xff}), 3, "", {1, Protocol::kSmux, false}},
      {"version 1, padded", Cat(B({1, 2, 1, 0, 3}), B({9, 9, 9})), 8, "", {1, Protocol::kH2mux, true}},
      {"padding not all here", B({1, 2, 1, 0, 3, 9}), 0, "", {}},
      {"one byte", B({1}), 0, "", {}},
      {"version 2", B({2, 0}), 0, "unsupported version: 2", {}},
      {"protocol 3", B({0, 3}), 0, "unexpected protocol 3", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionRequest got;
    auto used = DecodeConnectionRequest(c.in, got);
    // A non-empty text marks a case that must fail, and the text must match exactly.
    if (*c.error) {
      ASSERT_FALSE(used);
      EXPECT_EQ(used.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(used) << used.error().Text();
    EXPECT_EQ(*used, c.used);
    // On "need more" the decoder has not filled the result, so there are no fields to compare.
    if (c.used == 0) continue;
    EXPECT_EQ(got.version, c.want.version);
    EXPECT_EQ(got.protocol, c.want.protocol);
    EXPECT_EQ(got.padding, c.want.padding);
  }
}

TEST(MuxWire, StreamRequestLayoutsRoundTrip) {
  struct Case {
    const char* name;
    StreamRequest request;
    Bytes wire;
  } cases[] = {
      {"TCP to IPv4", {false, false, *Socksaddr::Parse("1.2.3.4:80")}, B({0, 0, 1, 1, 2, 3, 4, 0, 80})},
      {"UDP to a name",
       {true, false, Socksaddr::FromFqdn("a.io", 53)},
       Cat(Cat(B({0, 1, 3, 4}), Str("a.io")), B({0, 53}))},
      {"packet addresses, no destination",
       {true, true, Socksaddr()},
       Cat(Cat(B({0, 3, 3, 20}), Str("mux.corvane.internal")), B({0x01, 0xbc}))},
      {"TCP to IPv6",
       {false, false, *Socksaddr::Parse("[2001:db8::1]:443")},
       B({0, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x01, 0xbb})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto wire = EncodeStreamRequest(c.request);
    ASSERT_TRUE(wire);
    EXPECT_EQ(*wire, c.wire);
    StreamRequest back;
    // Decodes the literal bytes and not the encoder's output, so each direction is tested on its
    // own.
    auto used = DecodeStreamRequest(c.wire, back);
    ASSERT_TRUE(used);
    EXPECT_EQ(*used, c.wire.size());
    EXPECT_EQ(back.udp, c.request.udp);
    EXPECT_EQ(back.packet_addr, c.request.packet_addr);
    // Every prefix asks for more rather than failing or reading past it.
    for (size_t n = 0; n < c.wire.size(); ++n) {
      auto part = DecodeStreamRequest(std::span(c.wire).first(n), back);
      ASSERT_TRUE(part);
      EXPECT_EQ(*part, 0u) << n;
    }
  }
  // The packet-address bit counts only with the UDP bit; a name that is an
  // IP literal reads as the address.
  StreamRequest r;
  // Flags of 2 carry the packet-address bit alone, so both booleans must come out false.
  ASSERT_TRUE(DecodeStreamRequest(Cat(Cat(B({0, 2, 3, 7}), Str("1.2.3.4")), B({0, 80})), r));
  EXPECT_FALSE(r.udp);
  EXPECT_FALSE(r.packet_addr);
  EXPECT_TRUE(r.destination.IsIP());
  EXPECT_EQ(DecodeStreamRequest(B({0, 0, 9, 1}), r).error().Text(), "unknown address type 9");
}

TEST(MuxWire, StreamResponseAndBrutalExchange) {
  EXPECT_EQ(EncodeStreamResponse(Error()), B({0}));
  // The text is 17 bytes long, so its length fits one byte after the failure status.
  EXPECT_EQ(EncodeStreamResponse(Error::New("dial tcp: refused")), Cat(B({1, 17}), Str("dial tcp: refused")));
  Error remote;
  Bytes failure = EncodeStreamResponse(Error::New(std::string(200, 'x')));
  EXPECT_EQ(Bytes(failure.begin(), failure.begin() + 3), B({1, 0xc8, 0x01}));  // LEB128 of 200
  // The whole message is 203 bytes: the status, two length bytes and the 200 of text.
  ASSERT_EQ(*DecodeStreamResponse(failure, remote), failure.size());
  EXPECT_EQ(remote.Text(), "remote error: " + std::string(200, 'x'));
  // The trailing 7 belongs to whatever follows and must not be counted. The error left by the
  // decode above must also be cleared by this success.
  ASSERT_EQ(*DecodeStreamResponse(B({0, 7}), remote), 1u);
  EXPECT_FALSE(remote);
  EXPECT_EQ(*DecodeStreamResponse(std::span(failure).first(100), remote), 0u);
  // A peer cannot make us hold an announced text of any size.
  Bytes huge{1};
  AppendUvarint(huge, 1ull << 40);
  // An announced 2^40 bytes must be an error; a result of 0 would ask the caller to go on
  // buffering.
  EXPECT_FALSE(DecodeStreamResponse(huge, remote));

  // 12,500,000 bytes per second is 100 Mbps, or be bc 20 in hexadecimal, filled up to eight bytes.
  EXPECT_EQ(EncodeBrutalRequest(12500000), B({0, 0, 0, 0, 0, 0xbe, 0xbc, 0x20}));
  uint64_t rate = 0;
  ASSERT_EQ(*DecodeBrutalRequest(B({0, 0, 0, 0, 0, 0xbe, 0xbc, 0x20}), rate), 8u);
  EXPECT_EQ(rate, 12500000u);
  Bytes refused = EncodeBrutalResponse(0, Error::New("brutal is not enabled by the server"));
  // A leading 0 is the refusal here, unlike the stream response above, where 0 is success; 35 is
  // the length of the text.
  EXPECT_EQ(refused, Cat(B({0, 35}), Str("brutal is not enabled by the server")));
  ASSERT_EQ(*DecodeBrutalResponse(refused, rate, remote), refused.size());
  EXPECT_EQ(remote.Text(), "remote error: brutal is not enabled by the server");
  Bytes accepted = EncodeBrutalResponse(1000000, Error());
  EXPECT_EQ(accepted, B({1, 0, 0, 0, 0, 0, 0x0f, 0x42, 0x40}));
  ASSERT_EQ(*DecodeBrutalResponse(accepted, rate, remote), 9u);
  // The refusal decoded just before was still in this variable, so acceptance has to reset it.
  EXPECT_FALSE(remote);
  EXPECT_EQ(rate, 1000000u);
}

// Covers the step from one byte to two at 128, an unfinished number, and the 64-bit edge. Nine ff
// bytes and a final 01 give the largest value, while a final 02 would need bit 64. Ten
// continuation bytes fail even though an ending follows.
TEST(MuxWire, UvarintBounds) {
  struct Case {
    Bytes in;
    // 0 stands for an unfinished number, for which the value is not compared.
    size_t used;
    uint64_t value;
    bool ok;
  } cases[] = {
      {B({0}), 1, 0, true},
      {B({0x7f}), 1, 127, true},
      {B({0x80, 0x01}), 2, 128, true},
      {B({0x80}), 0, 0, true},
      {B({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}), 10, UINT64_MAX, true},
      {B({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02}), 0, 0, false},
      {B({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}), 0, 0, false},
  };
  for (const auto& c : cases) {
    uint64_t v = 0;
    auto used = DecodeUvarint(c.in, v);
    ASSERT_EQ(used.ok(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(*used, c.used);
    if (c.used) {
      EXPECT_EQ(v, c.value);
    }
  }
}

TEST(MuxWire, UdpFramingWithAndWithoutAddresses) {
  const Bytes payload = Str("ping");
  auto plain = EncodePacket(payload);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, Cat(B({0, 4}), payload));
  const Socksaddr peer = *Socksaddr::Parse("9.9.9.9:53");
  auto addressed = EncodePacket(payload, &peer);
  ASSERT_TRUE(addressed);
  // The address comes first in 7 bytes, then the payload length in 2, so the header is 9 bytes
  // ahead of "ping".
  EXPECT_EQ(*addressed, Cat(B({1, 9, 9, 9, 9, 0, 53, 0, 4}), payload));
  Bytes got;
  Socksaddr from;
  ASSERT_EQ(*DecodePacket(*addressed, true, got, &from), addressed->size());
  EXPECT_EQ(got, payload);
  EXPECT_EQ(from, peer);
  ASSERT_EQ(*DecodePacket(*plain, false, got, nullptr), plain->size());
  // The plain frame is 6 bytes, so 5 of them hold the length and all but the last payload byte.
  EXPECT_EQ(*DecodePacket(std::span(*plain).first(5), false, got, nullptr), 0u);
  // 70,000 does not fit the 16-bit length, and a datagram is refused where a padded stream write
  // would be split.
  EXPECT_FALSE(EncodePacket(Bytes(70000)));
}

TEST(MuxPadding, ExactlySixteenWritesAreFramed) {
  uint16_t next_pad = 256;
  // The padding grows by one with each record, so a record's size shows which draw it used: write
  // 3 has 13 payload bytes and 259 of padding, 276 with its header.
  PaddingWriter writer([&] { return next_pad++; });
  PaddingReader reader;
  Bytes wire, delivered, sent;
  for (int i = 0; i < 20; ++i) {
    Bytes payload(10 + i, static_cast<uint8_t>(i));
    Bytes framed = writer.Frame(payload);
    if (i < 16) {
      ASSERT_EQ(framed.size(), 4 + payload.size() + 256 + i) << i;
      EXPECT_EQ(framed[0] << 8 | framed[1], static_cast<int>(payload.size()));
      EXPECT_EQ(framed[2] << 8 | framed[3], 256 + i);
    } else {
      // From the seventeenth write on, the bytes pass through with no header or padding.
      EXPECT_EQ(framed, payload) << i;
    }
    sent.insert(sent.end(), payload.begin(), payload.end());
    wire.insert(wire.end(), framed.begin(), framed.end());
  }
  EXPECT_EQ(writer.framed(), 16);
  // Delivered in awkward pieces: headers and padding split across reads.
  for (size_t at = 0; at < wire.size(); at += 3) {
    // Pieces of 3 never line up with a 4-byte header, and the minimum keeps the last piece inside
    // the buffer.
    reader.Feed(std::span(wire).subspan(at, std::min<size_t>(3, wire.size() - at)), delivered);
  }
  EXPECT_EQ(reader.records(), 16);
  // The last four writes went unframed, so equality also proves that the reader stopped looking
  // for headers at the right byte.
  EXPECT_EQ(delivered, sent);

  // One write longer than a record takes several of the sixteen.
  PaddingWriter big([] { return uint16_t{256}; });
  Bytes framed = big.Frame(Bytes(70000, 1));
  // 70,000 bytes exceed the 65,535 a record can hold, so 65,535 and 4,465 go out as two records.
  EXPECT_EQ(big.framed(), 2);
  PaddingReader r2;
  Bytes out;
  r2.Feed(framed, out);
  EXPECT_EQ(out, Bytes(70000, 1));
}

// Feeds the same Brutal settings to both sides. The protocol is given to the client only, so
// "SMUX" fails there and leaves the server unaffected. The last case has two faults at once and
// fixes which one the client reports.
TEST(MuxOptions, CreationChecks) {
  struct Case {
    const char* name;
    std::optional<BrutalOptions> brutal;
    const char* protocol;
    const char* client_error;
    const char* server_error;
  };
  auto brutal = [](bool enabled, int64_t up, int64_t down) {
    BrutalOptions b;
    b.enabled = enabled;
    b.up_mbps = up;
    b.down_mbps = down;
    return std::optional<BrutalOptions>(b);
  };
  const Case cases[] = {
      {"no brutal, h2mux by default", std::nullopt, "", "", ""},
      {"smux", std::nullopt, "smux", "", ""},
      {"yamux", std::nullopt, "yamux", "", ""},
      {"h2mux", std::nullopt, "h2mux", "", ""},
      {"capitals", std::nullopt, "SMUX", "unknown protocol: SMUX", ""},
      {"brutal present, off", brutal(false, 0, 0), "smux", "", ""},
      {"both rates 0", brutal(true, 0, 0), "smux", "brutal: invalid upload speed",
       "brutal: invalid upload speed"},
      {"no download", brutal(true, 1, 0), "smux", "brutal: invalid download speed",
       "brutal: invalid download speed"},
      {"valid rates", brutal(true, 1, 1), "smux", "", "TCP Brutal is only supported on Linux"},
      {"brutal before the protocol", brutal(true, 0, 1), "SMUX", "brutal: invalid upload speed",
       "brutal: invalid upload speed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OutboundMultiplexOptions out;
    out.enabled = true;
    out.protocol = c.protocol;
    out.brutal = c.brutal;
    auto client = ClientSettingsFrom(out);
    if (*c.client_error) {
      ASSERT_FALSE(client);
      EXPECT_EQ(client.error().Text(), c.client_error);
    } else {
      // An enabled section must yield settings and not merely the absence of an error.
      ASSERT_TRUE(client) << client.error().Text();
      ASSERT_TRUE(client->has_value());
    }
    InboundMultiplexOptions in;
    in.enabled = true;
    in.brutal = c.brutal;
    auto server = ServerSettingsFrom(in);
    // Valid rates are still an error on this side, because the server refuses enabled Brutal after
    // the rate checks pass.
    if (*c.server_error) {
      ASSERT_FALSE(server);
      EXPECT_EQ(server.error().Text(), c.server_error);
    } else {
      ASSERT_TRUE(server) << server.error().Text();
    }
  }
  OutboundMultiplexOptions off;
  off.protocol = "nonsense";
  // The unknown protocol goes unnoticed because a disabled section is not examined.
  EXPECT_FALSE(ClientSettingsFrom(off)->has_value());
  InboundMultiplexOptions off_in;
  off_in.brutal = brutal(true, 1, 1);
  // The same holds for the server, where these Brutal settings would fail if the section were
  // enabled.
  EXPECT_FALSE(ServerSettingsFrom(off_in)->has_value());
  OutboundMultiplexOptions defaults;
  defaults.enabled = true;
  EXPECT_EQ((*ClientSettingsFrom(defaults))->min_streams, 8);
  defaults.max_streams = 4;
  // One non-zero limit is enough to switch the default off, so min_streams stays at its zero.
  EXPECT_EQ((*ClientSettingsFrom(defaults))->min_streams, 0);
}

// Each pool entry is a stream count, optionally followed by whether the connection can take
// another stream. The expected value is an index, and nullopt asks for a new connection.
TEST(MuxOptions, PlacementTable) {
  auto settings = [](int64_t max_connections, int64_t min_streams, int64_t max_streams) {
    ClientSettings s;
    s.max_connections = max_connections;
    s.min_streams = min_streams;
    s.max_streams = max_streams;
    return s;
  };
  using Pool = std::vector<PooledConnection>;
  struct Case {
    const char* name;
    ClientSettings s;
    Pool pool;
    std::optional<size_t> want;
  } cases[] = {
      {"empty pool", settings(0, 8, 0), {}, std::nullopt},
      {"defaults: an idle connection is used", settings(0, 8, 0), {{1}, {0}}, 1},
      {"defaults: every connection busy", settings(0, 8, 0), {{1}, {2}}, std::nullopt},
      {"max_streams not reached", settings(0, 0, 4), {{3}, {2}}, 1},
      {"max_streams reached", settings(0, 0, 2), {{2}, {3}}, std::nullopt},
      {"fewest streams, earliest on a tie", settings(0, 0, 9), {{5}, {2}, {2}}, 1},
      {"max_connections reached: share", settings(2, 1, 0), {{7}, {9}}, 0},
      {"below max_connections, under min_streams", settings(4, 8, 0), {{3}}, 0},
      {"below max_connections, at min_streams", settings(4, 3, 0), {{3}}, std::nullopt},
      {"a full HTTP/2 connection is passed over", settings(0, 0, 9), {{1, false}, {4}}, 1},
      {"none can take a stream", settings(2, 8, 0), {{0, false}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Place(c.s, c.pool), c.want);
  }
  ClientSettings b = settings(0, 0, 1);
  b.brutal.enabled = true;
  // Five streams against a max_streams of 1, with an idle connection next to it, would normally
  // give index 1. Brutal takes the first regardless.
  EXPECT_EQ(Place(b, {{5}, {0}}), size_t{0});
  EXPECT_EQ(Place(b, {}), std::nullopt);
}

TEST(MuxOptions, TheMultiplexDestinationIsNamePortAndNoAddress) {
  // The stream request table above spells this length out as the byte 20, so renaming the
  // destination means changing both.
  EXPECT_EQ(kDestinationName.size(), 20u);
  EXPECT_TRUE(IsDestination(Destination()));
  // Right name with a wrong port here, and right port with an address below: neither half is
  // enough alone.
  EXPECT_FALSE(IsDestination(Socksaddr::FromFqdn(std::string(kDestinationName), 443)));
  EXPECT_FALSE(IsDestination(*Socksaddr::Parse("127.0.0.1:444")));
}

TEST(MuxFrames, SmuxHeaderLayoutAndBounds) {
  Bytes out;
  smux::AppendHeader(out, {smux::kPSH, 0x1234, 0x01020305});
  // The length and stream number are little-endian, so 0x1234 is sent as 34 12, unlike the
  // big-endian multiplex and yamux fields.
  EXPECT_EQ(out, B({1, 2, 0x34, 0x12, 0x05, 0x03, 0x02, 0x01}));
  struct Case {
    const char* name;
    Bytes in;
    size_t used;
    const char* error;
  } cases[] = {
      {"a data frame", B({1, 2, 0x00, 0x80, 3, 0, 0, 0}), 8, ""},
      {"short", B({1, 2, 0, 0}), 0, ""},
      // What a peer sends may be longer than what we send.
      {"the longest frame", B({1, 2, 0xff, 0xff, 3, 0, 0, 0}), 8, ""},
      {"version 2", B({2, 0, 0, 0, 1, 0, 0, 0}), 0, "smux: invalid protocol version 2"},
      {"a window update", B({1, 4, 8, 0, 1, 0, 0, 0}), 8, ""},
      {"command 5", B({1, 5, 0, 0, 1, 0, 0, 0}), 0, "smux: invalid command 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    smux::Header h;
    auto used = smux::DecodeHeader(c.in, h);
    if (*c.error) {
      ASSERT_FALSE(used);
      EXPECT_EQ(used.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(used);
    EXPECT_EQ(*used, c.used);
  }
  // Reads back the header written at the top, which proves the byte order in the decoding
  // direction too.
  smux::Header h;
  ASSERT_EQ(*smux::DecodeHeader(out, h), 8u);
  EXPECT_EQ(h.cmd, smux::kPSH);
  EXPECT_EQ(h.length, 0x1234);
  EXPECT_EQ(h.stream, 0x01020305u);
}

TEST(MuxFrames, YamuxHeaderLayoutAndWindow) {
  Bytes out;
  yamux::AppendHeader(out, {yamux::kWindowUpdate, yamux::kSYN | yamux::kACK, 7, 0x40000});
  // All fields are big-endian: the two flags combine to 3 and the window of 262,144 is 00 04 00
  // 00.
  EXPECT_EQ(out, B({0, 1, 0, 3, 0, 0, 0, 7, 0, 4, 0, 0}));
  yamux::Header h;
  ASSERT_EQ(*yamux::DecodeHeader(out, h), 12u);
  EXPECT_EQ(h.type, yamux::kWindowUpdate);
  EXPECT_EQ(h.flags, 3);
  EXPECT_EQ(h.stream, 7u);
  EXPECT_EQ(h.length, 0x40000u);
  // One byte short of the 12-byte header must ask for more.
  EXPECT_EQ(*yamux::DecodeHeader(std::span(out).first(11), h), 0u);
  EXPECT_EQ(yamux::DecodeHeader(B({1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}), h).error().Text(),
            "yamux: invalid protocol version 1");
  EXPECT_EQ(yamux::DecodeHeader(B({0, 4, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}), h).error().Text(),
            "yamux: invalid message type 4");
  // Data is held to the window granted, whatever length the peer announces.
  yamux::Header data{yamux::kData, 0, 1, 0xffffffff};
  EXPECT_EQ(yamux::CheckData(data, yamux::kInitialWindow).Text(),
            "yamux: data of 4294967295 bytes exceeds the receive window of 262144");
  data.length = yamux::kInitialWindow;
  // The bound is inclusive: data that exactly fills the window is accepted.
  EXPECT_FALSE(yamux::CheckData(data, yamux::kInitialWindow));
  yamux::Header update{yamux::kWindowUpdate, 0, 1, 0xffffffff};
  // The length of a window update is an amount of credit and not of data, so even a window of 0
  // does not reject it.
  EXPECT_FALSE(yamux::CheckData(update, 0));
}

}  // namespace
}  // namespace corvane::mux
