/*
 * Checks the wire format byte for byte and then end to end. Requests and XUDP frames are compared
 * with hand-written bytes, while the packet connections talk to each other over a local TCP pair,
 * with and without the packet-address framing. Each test that needs I/O runs its coroutine on a
 * Loop, and the order of writes and reads inside it follows the protocol: request first, response
 * header with the first reply. The last test checks the padding bounds of Vision frames without
 * any connection.
 */
#include "engine/transport/vless/protocol.h"

#include <gtest/gtest.h>

#include "engine/testing/coro.h"
#include "engine/testing/streams.h"
#include "engine/transport/vless/vision.h"

namespace corvane::vless {
namespace {

using corvane::testing::Loop;
using Bytes = std::vector<uint8_t>;

std::string Text(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }
Bytes ToBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

const Uuid kUuid = *tarvo::ParseUuid("00112233-4455-6677-8899-aabbccddeeff");
// The explicit length is needed because the first byte is zero, which would otherwise end the
// string at once.
const std::string kUuidBytes("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff", 16);

// Encoder and decoder are tested apart: EncodeRequest against the expected bytes, then ReadRequest
// on those same expected bytes, so matching mistakes in both can't cancel out.
TEST(VLESSWire, Requests) {
  struct Case {
    const char* name;
    Request request;
    std::string wire;
  };
  // In the Vision case 0x12 is the addons' 18 bytes: tag 0x0a, length 0x10 and 16 characters. Then
  // come UDP (2), port 0x0035 = 53, type 2 and the name's length 8. In the IPv6 case 15 zeros and
  // a 1 make up ::1.
  const Case cases[] = {
      {"TCP to IPv4",
       {kUuid, "", kCommandTCP, *Socksaddr::Parse("1.2.3.4:80")},
       std::string("\x00", 1) + kUuidBytes + std::string("\x00\x01\x00\x50\x01\x01\x02\x03\x04", 9)},
      {"UDP to a domain with the Vision flow",
       {kUuid, "xtls-rprx-vision", kCommandUDP, Socksaddr::FromFqdn("dns.test", 53)},
       std::string("\x00", 1) + kUuidBytes + std::string("\x12\x0a\x10", 3) + "xtls-rprx-vision" +
           std::string("\x02\x00\x35\x02\x08", 5) + "dns.test"},
      {"TCP to IPv6",
       {kUuid, "", kCommandTCP, *Socksaddr::Parse("[::1]:443")},
       std::string("\x00", 1) + kUuidBytes + std::string("\x00\x01\x01\xbb\x03", 5) + std::string(15, '\0') +
           "\x01"},
      // The multiplex command names no destination.
      {"multiplex",
       {kUuid, "", kCommandMux, {}},
       std::string("\x00", 1) + kUuidBytes + std::string("\x00\x03", 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto wire = EncodeRequest(c.request);
    ASSERT_TRUE(wire.ok());
    EXPECT_EQ(Text(*wire), c.wire);
    Loop loop;
    loop.Run([&c]() -> asio::awaitable<void> {
      auto pair = co_await corvane::testing::MakeTcpPair();
      co_await pair.client->Write(ToBytes(c.wire));
      bufio::BufferedStream in(pair.server);
      auto read = co_await ReadRequest(in);
      // gtest's own ASSERT macros use a plain return, which a coroutine can't contain, hence the
      // CO_ form.
      CO_ASSERT_TRUE(read.ok());
      EXPECT_EQ(read->uuid, c.request.uuid);
      EXPECT_EQ(read->flow, c.request.flow);
      EXPECT_EQ(read->command, c.request.command);
      // For the multiplex case both sides are empty, which shows that no destination was read.
      EXPECT_EQ(read->destination, c.request.destination);
    }());
  }
}

// XUDP frames: the first is "new", the later ones "keep", each naming its
// destination; replies name their source.
TEST(VLESSWire, XUDPFrames) {
  Loop loop;
  loop.Run([]() -> asio::awaitable<void> {
    auto pair = co_await corvane::testing::MakeTcpPair();
    Request request{kUuid, "", kCommandMux, {}};
    auto conn = co_await XUDPConn::Client(pair.client, std::move(request));
    CO_ASSERT_TRUE(conn.ok());
    for (const char* msg : {"one", "two"}) {
      // Head room for the largest frame header lets the frame be built in place.
      auto buf = adapter::PacketBuffer::New(16, (*conn)->FrontHeadroom());
      buf.Append(ToBytes(msg));
      // An Error that converts to false means success.
      EXPECT_FALSE(co_await (*conn)->WritePacket(std::move(buf), Socksaddr::FromFqdn("a.test", 53)));
    }
    // Port 53, type 2 for a domain, length 6 and the name: 10 bytes.
    const std::string address = std::string("\x00\x35\x02\x06", 4) + "a.test";
    // The metadata length 0x0f is 4 bytes of session, status and option, one of network and the 10
    // of the address. Between the two frames the status goes from 1 to 2, and the request appears
    // once, in front.
    const std::string want =
        std::string("\x00", 1) + kUuidBytes + std::string("\x00\x03", 2) +
        std::string("\x00\x0f\x00\x00\x01\x01\x02", 7) + address + std::string("\x00\x03", 2) + "one" +
        std::string("\x00\x0f\x00\x00\x02\x01\x02", 7) + address + std::string("\x00\x03", 2) + "two";
    std::string got(want.size(), '\0');
    size_t n = 0;
    // TCP may deliver the bytes in pieces, so reading goes on until the expected count is there.
    while (n < got.size()) {
      auto r =
          co_await pair.server->Read(std::span(reinterpret_cast<uint8_t*>(got.data()) + n, got.size() - n));
      CO_ASSERT_TRUE(r.ok());
      n += *r;
    }
    EXPECT_EQ(got, want);
    // The response, then a reply from 10.0.0.1:53.
    const std::string reply =
        std::string("\x00\x00", 2) +
        std::string("\x00\x0c\x00\x00\x02\x01\x02\x00\x35\x01\x0a\x00\x00\x01\x00\x02", 16) + "ok";
    // The two leading zeros are the response header, which the first ReadPacket skips. Metadata of
    // 0x0c is 4 + 1 + 7 for an IPv4 address, followed by the data length 2.
    co_await pair.server->Write(ToBytes(reply));
    auto buf = adapter::PacketBuffer::New();
    auto from = co_await (*conn)->ReadPacket(buf);
    CO_ASSERT_TRUE(from.ok());
    EXPECT_EQ(from->String(), "10.0.0.1:53");
    EXPECT_EQ(Text(buf.Bytes()), "ok");
    // A reply that names no source comes from where the session began.
    co_await pair.server->Write(ToBytes(std::string("\x00\x04\x00\x00\x02\x01\x00\x02", 8) + "hi"));
    auto bare = adapter::PacketBuffer::New();
    // This frame has 4 bytes of metadata and so no address; ReadPacket falls back on the
    // destination of the first datagram written. No response header comes before it, as that was
    // taken off already.
    from = co_await (*conn)->ReadPacket(bare);
    CO_ASSERT_TRUE(from.ok());
    EXPECT_EQ(from->String(), "a.test:53");
    EXPECT_EQ(Text(bare.Bytes()), "hi");
  }());
}

// Datagrams framed by their length between our client and our server's side,
// the request and the response going with the first of each; and the
// packet-address framing on top.
TEST(VLESSWire, PacketConnections) {
  for (bool packet_addr : {false, true}) {
    SCOPED_TRACE(packet_addr ? "packet address" : "plain");
    Loop loop;
    loop.Run([packet_addr]() -> asio::awaitable<void> {
      auto pair = co_await corvane::testing::MakeTcpPair();
      const Socksaddr destination = *Socksaddr::Parse("10.0.0.2:53");
      // With the packet-address framing the request names the agreed domain, and the real
      // destination travels in front of each datagram.
      const Socksaddr requested =
          packet_addr ? Socksaddr::FromFqdn(std::string(kPacketAddrName), 0) : destination;
      // Nothing is sent yet; the request waits for the first WritePacket.
      adapter::PacketConnPtr client =
          PacketConn::Client(pair.client, Request{kUuid, "", kCommandUDP, requested});
      if (packet_addr) client = std::make_shared<PacketAddrConn>(client);
      auto first = adapter::PacketBuffer::New(16, client->FrontHeadroom());
      first.Append(ToBytes("query"));
      EXPECT_FALSE(co_await client->WritePacket(std::move(first), destination));
      auto in = std::make_shared<bufio::BufferedStream>(pair.server);
      auto request = co_await ReadRequest(*in);
      CO_ASSERT_TRUE(request.ok());
      EXPECT_EQ(request->destination, requested);
      // The reader that took the request is passed on, since it may already hold the datagram that
      // was sent along with it.
      adapter::PacketConnPtr server = PacketConn::Server(in, request->destination);
      if (packet_addr) server = std::make_shared<PacketAddrConn>(server);
      auto buf = adapter::PacketBuffer::New();
      auto to = co_await server->ReadPacket(buf);
      CO_ASSERT_TRUE(to.ok());
      // The plain connection takes this address from the request, the packet-address one from the
      // prefix; both must give the same result.
      EXPECT_EQ(*to, destination);
      EXPECT_EQ(Text(buf.Bytes()), "query");
      auto answer = adapter::PacketBuffer::New(16, server->FrontHeadroom());
      answer.Append(ToBytes("answer"));
      EXPECT_FALSE(co_await server->WritePacket(std::move(answer), destination));
      auto back = adapter::PacketBuffer::New();
      auto from = co_await client->ReadPacket(back);
      CO_ASSERT_TRUE(from.ok());
      // The plain client reports the destination it asked for, while the wrapped one reads the
      // address the server wrote in front of the answer.
      EXPECT_EQ(*from, destination);
      EXPECT_EQ(Text(back.Bytes()), "answer");
      if (packet_addr) {
        auto named = adapter::PacketBuffer::New(16, client->FrontHeadroom());
        named.Append(ToBytes("x"));
        // The name is refused before anything reaches the inner connection.
        EXPECT_EQ(
            (co_await client->WritePacket(std::move(named), Socksaddr::FromFqdn("dns.test", 53))).Text(),
            "packetaddr: fqdn unsupported: dns.test");
      }
    }());
  }
}

}  // namespace
}  // namespace corvane::vless

namespace corvane::vless {
namespace {

// Vision frames: the UUID in front of the first only, then the command, the
// content and padding lengths and the content; long padding brings a short
// content to at least 900 bytes, short padding stays under 256, and no
// frame outgrows 8192 bytes.
TEST(VisionWire, Frames) {
  struct Case {
    size_t content;
    bool uuid;
    bool long_padding;
    size_t min_padding, max_padding;
  };
  // The bounds for 10 bytes come from 900 - 10 = 890 and 1400 - 10 = 1390. At 1000 bytes the
  // content is past 900, so the short range applies despite long_padding. 8171 is 8192 less the
  // 5-byte head and 16 for a UUID, and gets no padding even though this frame has none.
  const Case cases[] = {
      {10, true, true, 890, 1390},
      {10, false, false, 0, 255},
      {1000, false, true, 0, 255},
      {8171, false, true, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    const std::string content(c.content, 'c');
    auto frame = VisionConn::Pad(ToBytes(content), kVisionDirect, c.uuid ? &kUuid : nullptr, c.long_padding);
    // Where the command byte sits; behind it come two bytes of content length and two of padding
    // length.
    const size_t at = c.uuid ? 16 : 0;
    if (c.uuid) EXPECT_EQ(Text(std::span(frame).first(16)), kUuidBytes);
    // Stops the test before the indexing below could run past a short frame.
    ASSERT_GE(frame.size(), at + 5 + c.content);
    EXPECT_EQ(frame[at], kVisionDirect);
    EXPECT_EQ(static_cast<size_t>(frame[at + 1] << 8 | frame[at + 2]), c.content);
    const size_t padding = static_cast<size_t>(frame[at + 3] << 8 | frame[at + 4]);
    // Padding is checked against a range, but the total below must match the announced lengths
    // exactly.
    EXPECT_GE(padding, c.min_padding);
    EXPECT_LE(padding, c.max_padding);
    EXPECT_EQ(frame.size(), at + 5 + c.content + padding);
    EXPECT_EQ(Text(std::span(frame).subspan(at + 5, c.content)), content);
    EXPECT_LE(frame.size(), 8192u);
  }
}

}  // namespace
}  // namespace corvane::vless
