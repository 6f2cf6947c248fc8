/*
 * Checks the wire format by comparing encoded bytes with literal ones and by reading messages back
 * both from a whole buffer and from a stream that delivers a few bytes at a time. The stream cases
 * append extra bytes and count what remains, so a reader that takes more than its message fails.
 * The last test cuts a payload into fragments, packs and decodes each one, and feeds them to the
 * defragmenter to get the payload back.
 */
#include "engine/vellquic/tuic/protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>

#include "engine/testing/coro.h"
#include "quic/connection.h"

namespace corvane::vellquic::tuic {
namespace {

using corvane::testing::RunUntilDone;

// An in-memory stream that hands out at most chunk bytes a read, so a caller that takes one read
// for a whole field fails here. The returned reader points at this object, which must outlive it.
struct FakeStream {
  std::vector<uint8_t> data;
  size_t pos = 0;
  size_t chunk = 3;
  ReadFunc Reader() {
    return [this](std::span<uint8_t> buf) -> asio::awaitable<Result<size_t>> {
      // Once data is used up this is 0, which the readers take as the end of the stream.
      size_t n = std::min({buf.size(), data.size() - pos, chunk});
      std::copy_n(data.begin() + pos, n, buf.begin());
      pos += n;
      co_return n;
    };
  }
  size_t left() const { return data.size() - pos; }
};

std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(TUICWire, CommandsHaveTheirSizes) {
  tarvo::Uuid uuid{};
  // The bytes 0 to 15 all differ, so a swapped or shifted UUID would show.
  for (size_t i = 0; i < uuid.size(); ++i) uuid[i] = uint8_t(i);
  std::vector<uint8_t> token(32, 0xaa);
  auto auth = EncodeAuthenticate(uuid, token);
  ASSERT_EQ(auth.size(), kAuthenticateLen);
  EXPECT_EQ(auth[0], 5);
  EXPECT_EQ(auth[1], 0);
  EXPECT_TRUE(std::equal(uuid.begin(), uuid.end(), auth.begin() + 2));
  // The token starts at 18: two header bytes and 16 of the UUID come before it.
  EXPECT_TRUE(std::equal(token.begin(), token.end(), auth.begin() + 18));
  EXPECT_EQ(EncodeDissociate(0x0102), (std::vector<uint8_t>{5, 3, 1, 2}));
  EXPECT_EQ(EncodeHeartbeat(), (std::vector<uint8_t>{5, 4}));
  std::vector<uint8_t> first = {9, 9};
  auto connect = EncodeConnect(Socksaddr::FromFqdn("example.com", 443), first);
  ASSERT_TRUE(connect);
  // The port is big-endian: 443 is 1 * 256 + 187. The payload follows at once with no length of
  // its own.
  EXPECT_EQ(*connect, Cat({{5, 1, 0, 11}, Bytes("example.com"), {1, 187, 9, 9}}));

  UDPMessage m;
  m.session_id = 0x0a0b;
  m.packet_id = 0x0c0d;
  m.fragment_total = 1;
  m.destination = "1.2.3.4";
  m.port = 53;
  std::vector<uint8_t> payload = {0xe1, 0xe2, 0xe3};
  m.data = payload;
  // Ten fixed bytes, seven for the address (type, four bytes, port) and three of payload. The size
  // field counts the payload alone, hence 0, 3.
  EXPECT_EQ(PackUDPMessage(m), (std::vector<uint8_t>{5, 2, 0x0a, 0x0b, 0x0c, 0x0d, 1,  0,    0,    3,
                                                     1, 1, 2,    3,    4,    0,    53, 0xe1, 0xe2, 0xe3}));
}

TEST(TUICWire, AddressesBothWays) {
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    std::string host;  // as read back
    uint16_t port;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"ipv4", {1, 10, 0, 0, 1, 0, 80}, "10.0.0.1", 80, ""},
      {"ipv6", Cat({{2}, std::vector<uint8_t>(15, 0), {1, 0, 80}}), "::1", 80, ""},
      {"mapped", Cat({{2}, std::vector<uint8_t>(10, 0), {0xff, 0xff, 10, 0, 0, 1, 0, 80}}), "10.0.0.1", 80,
       ""},
      {"name", Cat({{0, 4}, Bytes("a.io"), {0, 80}}), "a.io", 80, ""},
      {"bracketed literal", Cat({{0, 5}, Bytes("[::1]"), {0, 80}}), "::1", 80, ""},
      {"plain literal", Cat({{0, 7}, Bytes("1.2.3.4"), {0, 80}}), "1.2.3.4", 80, ""},
      {"empty", {0xff}, "", 0, ""},
      {"empty name", {0, 0, 0, 80}, "", 0, ""},
      {"unknown type", {3, 0}, "", 0, "unknown address family: 3"},
      {"short ipv4", {1, 10, 0}, "", 0, "read ipv4 address: unexpected EOF"},
      {"short ipv6", {2, 1}, "", 0, "read ipv6 address: unexpected EOF"},
      {"short name", {0, 9, 'a'}, "", 0, "read fqdn: unexpected EOF"},
      {"no port", {1, 10, 0, 0, 1}, "", 0, "read port: EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string host;
    uint16_t port = 0;
    tarvo::quic::Reader r(c.bytes);
    Error err = ReadAddress(r, host, port);
    EXPECT_EQ(err.Text(), c.error);
    asio::io_context io;
    // The extra 0x77 stands for what follows the address on a stream; it must still be unread
    // afterwards.
    FakeStream s{Cat({c.bytes, {0x77}})};
    std::string stream_host;
    uint16_t stream_port = 0;
    Error stream_err = RunUntilDone(io, ReadAddress(s.Reader(), stream_host, stream_port));
    // The stream's error text is not compared, because the extra byte changes it: in "no port" one
    // byte of the port can now be read, where the buffer ended before it.
    if (!c.error.empty()) {
      EXPECT_TRUE(stream_err);
      continue;
    }
    EXPECT_FALSE(stream_err) << stream_err.Text();
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(port, c.port);
    EXPECT_EQ(stream_host, c.host);
    EXPECT_EQ(s.left(), 1u);
  }
  // Writing: an IPv4-mapped address stays 16 bytes; a long name is refused.
  std::vector<uint8_t> out;
  ASSERT_FALSE(WriteAddress(out, "::ffff:10.0.0.1", 80));
  // One type byte, 16 of address and two of port. Reading reduces such an address to IPv4, writing
  // does not.
  EXPECT_EQ(out.size(), 19u);
  EXPECT_EQ(out[0], 2);
  out.clear();
  ASSERT_FALSE(WriteAddress(out, std::string(255, 'a'), 1));
  // Type, length, 255 bytes of name and two of port. The length is a single byte, so 255 is the
  // longest name that can be written.
  EXPECT_EQ(out.size(), 259u);
  EXPECT_EQ(WriteAddress(out, std::string(256, 'a'), 1).Text(), "fqdn too long");
  out.clear();
  ASSERT_FALSE(WriteAddress(out, Socksaddr()));
  EXPECT_EQ(out, std::vector<uint8_t>{0xff});
}

TEST(TUICWire, PacketsDecodeFromDatagramsAndStreams) {
  UDPMessage m;
  m.session_id = 7;
  m.packet_id = 9;
  m.fragment_total = 1;
  m.destination = "example.com";
  m.port = 53;
  std::vector<uint8_t> payload = {1, 2, 3, 4, 5};
  m.data = payload;
  auto packed = PackUDPMessage(m);
  std::vector<uint8_t> body(packed.begin() + 2, packed.end());

  UDPMessage back;
  ASSERT_FALSE(DecodeUDPDatagram(back, body));
  EXPECT_EQ(back.session_id, 7u);
  EXPECT_EQ(back.packet_id, 9);
  EXPECT_EQ(back.destination, "example.com");
  EXPECT_EQ(back.port, 53);
  EXPECT_EQ(std::vector<uint8_t>(back.data.begin(), back.data.end()), payload);
  // The payload is a view into the datagram the message owns, at its tail, and not a copy.
  EXPECT_EQ(back.data.data(), back.datagram.data() + body.size() - payload.size());

  auto longer = body;
  longer.push_back(0);
  auto shorter = body;
  shorter.pop_back();
  // The size field still says 5 while 6 or 4 payload bytes are there; a datagram must match
  // exactly in both directions.
  for (const auto& bad : {longer, shorter}) {
    UDPMessage x;
    EXPECT_EQ(DecodeUDPDatagram(x, bad).Text(), "unexpected EOF");
  }

  asio::io_context io;
  // On a stream the size field ends the message, so the two bytes after it stay unread.
  FakeStream s{Cat({body, {0xee, 0xee}})};
  UDPMessage streamed;
  Error err = RunUntilDone(io, ReadUDPMessage(streamed, s.Reader()));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(std::vector<uint8_t>(streamed.data.begin(), streamed.data.end()), payload);
  EXPECT_EQ(streamed.destination, "example.com");
  EXPECT_EQ(s.left(), 2u);
  FakeStream cut{std::vector<uint8_t>(body.begin(), body.end() - 1)};
  EXPECT_TRUE(RunUntilDone(io, ReadUDPMessage(streamed, cut.Reader())));

  struct Check {
    std::vector<uint8_t> datagram;
    std::string error;
    uint8_t command;
  };
  const std::vector<Check> checks = {
      {{5}, "invalid message", 0}, {{4, 2}, "unknown version 4", 0}, {{5, 4}, "", 4}, {{5, 2, 0}, "", 2}};
  // Only the two header bytes are checked here: {5, 2, 0} passes although it is far too short for
  // a packet.
  for (const auto& c : checks) {
    auto r = DatagramCommand(c.datagram);
    if (c.error.empty()) {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, c.command);
    } else {
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
  EXPECT_EQ(UnknownCommand(9).Text(), "unknown command 9");
}

// Only the first fragment keeps the address; the packet put back together
// takes it.
TEST(TUICWire, FragmentsCarryTheAddressOnlyFirst) {
  // An IPv4 destination makes the header 10 + 7 = 17 bytes, so 1197 leaves room for 1180 of
  // payload. 1180 bytes stay whole, and 1181 need a second piece.
  std::vector<uint8_t> payload(1181);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i * 3);
  UDPMessage m;
  m.session_id = 1;
  m.packet_id = 5;
  m.fragment_total = 1;
  m.destination = "1.2.3.4";
  m.port = 53;
  m.data = std::span(payload).first(1180);
  auto whole = FragmentUDPMessage(m, 1197);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->size(), 1u);
  m.data = payload;
  auto frags = FragmentUDPMessage(m, 1197);
  ASSERT_TRUE(frags);
  ASSERT_EQ(frags->size(), 2u);
  EXPECT_EQ((*frags)[0].data.size(), 1180u);
  EXPECT_EQ((*frags)[1].data.size(), 1u);
  EXPECT_EQ((*frags)[0].destination, "1.2.3.4");
  EXPECT_EQ((*frags)[1].destination, "");
  EXPECT_EQ(PackUDPMessage((*frags)[0]).size(), 1197u);
  // Ten fixed bytes, one for the empty address and one of payload.
  EXPECT_EQ(PackUDPMessage((*frags)[1]).size(), 12u);

  hysteria2::UDPDefragger defragger(&hysteria2::UDPDefragger::Clock::now, 65535);
  std::optional<UDPMessage> out;
  // Fed last to first, so the piece with the address arrives at the end and the result must still
  // take its destination from it.
  for (auto it = frags->rbegin(); it != frags->rend(); ++it) {
    auto packed = PackUDPMessage(*it);
    UDPMessage in;
    ASSERT_FALSE(DecodeUDPDatagram(in, std::vector<uint8_t>(packed.begin() + 2, packed.end())));
    out = defragger.Feed(std::move(in));
  }
  ASSERT_TRUE(out);
  EXPECT_EQ(std::vector<uint8_t>(out->data.begin(), out->data.end()), payload);
  EXPECT_EQ(out->destination, "1.2.3.4");
  EXPECT_EQ(out->port, 53);
}

}  // namespace
}  // namespace corvane::vellquic::tuic
