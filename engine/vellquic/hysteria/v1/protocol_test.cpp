/*
 * Checks the version 1 codec byte for byte: encoders against hand-laid byte strings, stream
 * readers against a scripted stream, and UDP packing, splitting and reassembly against known
 * sizes. The stream tests run a reader coroutine to its end on an io_context, then compare fields
 * or error text; where a record is whole they also count the bytes left over, since those belong
 * to the next reader. The UDP tests build messages that view a vector of the caller, so that
 * vector must outlive the message and its fragments.
 */
#include "engine/vellquic/hysteria/v1/protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "engine/adapter/conn.h"
#include "engine/testing/coro.h"
#include "quic/connection.h"

namespace corvane::vellquic::hysteria {
namespace {

using corvane::testing::RunUntilDone;

// A stream over fixed bytes that hands out at most `chunk` bytes per read,
// so a reader that asks past its record is caught by what is left.
struct FakeStream {
  std::vector<uint8_t> data;
  size_t pos = 0;
  // Smaller than the 8-byte rates and the 4-byte session ID, so those arrive over several reads
  // and a reader that takes one read for a whole field fails.
  size_t chunk = 3;

  // The lambda holds a pointer to this object, so the stream must stay in place until the reader's
  // coroutine is done.
  ReadFunc Reader() {
    return [this](std::span<uint8_t> buf) -> asio::awaitable<Result<size_t>> {
      // Once data is used up this gives 0, which is how the stream tells its end: EOF when no byte
      // of the record came before it, else unexpected EOF.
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
// Big-endian by pushing the top byte first: 12,500,000 is 0xBEBC20, so it gives five zero bytes,
// then be bc 20.
std::vector<uint8_t> U64(uint64_t v) {
  std::vector<uint8_t> out;
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(uint8_t(v >> shift));
  return out;
}

TEST(HysteriaHello, ClientHelloLayoutAndItsRefusals) {
  ClientHello hello{12500000, 100000000, "pass"};
  auto bytes = EncodeClientHello(hello);
  EXPECT_EQ(bytes, Cat({{3}, U64(12500000), U64(100000000), {0, 4}, Bytes("pass")}));
  // One version byte, two 8-byte rates and the 2-byte length make 19; an empty text still has its
  // length.
  EXPECT_EQ(EncodeClientHello({1, 1, ""}).size(), 19u);

  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    std::string error;  // empty: reads back as hello
  };
  const std::vector<Case> cases = {
      {"whole, then a request", Cat({bytes, {1, 0}}), ""},
      {"version 2", Cat({{2}, U64(1), U64(1), {0, 0}}), "unsupported client version: 2"},
      {"version 4", Cat({{4}, U64(1), U64(1), {0, 0}}), "unsupported client version: 4"},
      // The rates are checked before the text is read: none follows here.
      {"send rate 0", Cat({{3}, U64(0), U64(1)}), "invalid rate from client"},
      {"receive rate 0", Cat({{3}, U64(1), U64(0)}), "invalid rate from client"},
      {"nothing", {}, "EOF"},
      {"cut in the rates", Cat({{3}, {0, 0, 0}}), "unexpected EOF"},
      {"cut in the text", Cat({{3}, U64(1), U64(1), {0, 9}, Bytes("abc")}), "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    FakeStream s{c.bytes};
    auto got = RunUntilDone(io, ReadClientHello(s.Reader()));
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(got->SendBPS, hello.SendBPS);
      EXPECT_EQ(got->RecvBPS, hello.RecvBPS);
      EXPECT_EQ(got->Auth, hello.Auth);
      // The two bytes after the hello, {1, 0}, must still be in the stream, or the next record
      // would lose its head.
      EXPECT_EQ(s.left(), 2u);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.error);
    }
  }
}

TEST(HysteriaHello, ServerRecordsTakeOnlyOneAsYes) {
  EXPECT_EQ(EncodeServerHello({true, 5, 6, ""}), Cat({{1}, U64(5), U64(6), {0, 0}}));
  EXPECT_EQ(EncodeServerHello({false, 0, 0, "Wrong password"}),
            Cat({{0}, U64(0), U64(0), {0, 14}, Bytes("Wrong password")}));
  EXPECT_EQ(EncodeServerResponse({true, 0x01020304, ""}), (std::vector<uint8_t>{1, 1, 2, 3, 4, 0, 0}));

  // 2 and 255 are the telling values: a plain non-zero test would take them as accepted.
  for (uint8_t ok : {0, 1, 2, 255}) {
    SCOPED_TRACE(int(ok));
    asio::io_context io;
    FakeStream hello{Cat({{ok}, U64(7), U64(8), {0, 2}, Bytes("hi"), {9}})};
    auto h = RunUntilDone(io, ReadServerHello(hello.Reader()));
    ASSERT_TRUE(h) << h.error().Text();
    EXPECT_EQ(h->OK, ok == 1);
    EXPECT_EQ(h->SendBPS, 7u);
    EXPECT_EQ(h->RecvBPS, 8u);
    EXPECT_EQ(h->Message, "hi");
    EXPECT_EQ(hello.left(), 1u);

    FakeStream resp{Cat({{ok, 0, 0, 0, 42, 0, 3}, Bytes("bad"), {9, 9}})};
    auto r = RunUntilDone(io, ReadServerResponse(resp.Reader()));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->OK, ok == 1);
    EXPECT_EQ(r->UDPSessionID, 42u);
    EXPECT_EQ(r->Message, "bad");
    EXPECT_EQ(resp.left(), 2u);
  }

  asio::io_context io;
  FakeStream short_hello{{1, 0, 0}};
  auto h = RunUntilDone(io, ReadServerHello(short_hello.Reader()));
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().Text(), "unexpected EOF");
}

TEST(HysteriaRequest, RequestCarriesTheFirstBytesAndAnyNonZeroIsUDP) {
  std::vector<uint8_t> payload = {0xde, 0xad};
  auto bytes = WriteClientRequest({false, "example.com", 443}, payload);
  // Port 443 is 1 * 256 + 187. The payload has no length of its own; it simply follows the port.
  EXPECT_EQ(bytes, Cat({{0, 0, 11}, Bytes("example.com"), {1, 187}, payload}));
  EXPECT_EQ(WriteClientRequest({true, "1.2.3.4", 53}, {}), Cat({{1, 0, 7}, Bytes("1.2.3.4"), {0, 53}}));

  for (uint8_t udp : {0, 1, 2}) {
    asio::io_context io;
    FakeStream s{Cat({{udp, 0, 1}, Bytes("h"), {0, 80}, payload})};
    auto r = RunUntilDone(io, ReadClientRequest(s.Reader()));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->UDP, udp != 0) << int(udp);
    EXPECT_EQ(r->Host, "h");
    EXPECT_EQ(r->Port, 80);
    EXPECT_EQ(s.left(), payload.size());
  }
  asio::io_context io;
  FakeStream cut{Cat({{0, 0, 1}, Bytes("h"), {0}})};
  auto r = RunUntilDone(io, ReadClientRequest(cut.Reader()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "unexpected EOF");
}

TEST(HysteriaHost, AddressesReducedDomainsKept) {
  struct Case {
    std::string host;
    std::string address;  // String() of the result
    std::string text;     // what a sender writes for it
  };
  const std::vector<Case> cases = {
      {"1.2.3.4", "1.2.3.4:53", "1.2.3.4"},
      {"::ffff:1.2.3.4", "1.2.3.4:53", "1.2.3.4"},
      {"2001:db8::1", "[2001:db8::1]:53", "2001:db8::1"},
      {"example.com", "example.com:53", "example.com"},
  };
  for (const auto& c : cases) {
    auto a = ParseHostPort(c.host, 53);
    EXPECT_EQ(a.String(), c.address) << c.host;
    EXPECT_EQ(HostText(a), c.text) << c.host;
  }
  EXPECT_EQ(CloseReason(kCloseCodeProtocolError), "protocol error");
  EXPECT_EQ(CloseReason(kCloseCodeAuthError), "auth error");
  EXPECT_EQ(CloseReason(kCloseCodeOK), "");
}

// The result's data views payload instead of copying it, which the pointer checks on the fragments
// rely on, so payload must outlive the message. The bytes of the two IDs all differ, so a swapped
// byte order shows.
UDPMessage Message(std::string host, uint16_t port, const std::vector<uint8_t>& payload) {
  UDPMessage m;
  m.session_id = 0x0a0b0c0d;
  m.packet_id = 0x1234;
  m.fragment_id = 0;
  m.fragment_total = 1;
  m.destination = std::move(host);
  m.port = port;
  m.data = payload;
  return m;
}

TEST(HysteriaUDPMessage, LayoutAndDecodeChecks) {
  std::vector<uint8_t> payload = {1, 2, 3};
  auto packed = PackUDPMessage(Message("h.io", 53, payload));
  EXPECT_EQ(packed,
            Cat({{0x0a, 0x0b, 0x0c, 0x0d, 0, 4}, Bytes("h.io"), {0, 53, 0x12, 0x34, 0, 1, 0, 3}, payload}));
  EXPECT_EQ(packed.size(), UDPHeaderSize(4) + payload.size());

  UDPMessage back;
  ASSERT_FALSE(DecodeUDPDatagram(back, packed));
  EXPECT_EQ(back.session_id, 0x0a0b0c0du);
  EXPECT_EQ(back.destination, "h.io");
  EXPECT_EQ(back.port, 53);
  EXPECT_EQ(back.packet_id, 0x1234);
  EXPECT_EQ(back.fragment_total, 1);
  EXPECT_EQ(std::vector<uint8_t>(back.data.begin(), back.data.end()), payload);
  // A view on the datagram the message keeps, not a copy.
  EXPECT_EQ(back.data.data(), back.datagram.data() + packed.size() - payload.size());

  auto with_length = [&](uint16_t n) {
    auto d = packed;
    // The length field starts at byte 16: session ID and host length take 6, the host 4, and port,
    // packet ID, fragment ID and total another 6.
    d[6 + 4 + 6] = uint8_t(n >> 8);
    d[6 + 4 + 7] = uint8_t(n);
    return d;
  };
  struct Case {
    std::string name;
    std::vector<uint8_t> datagram;
    std::string error;
  };
  // Of the 18 header bytes the cuts keep 8, which ends two bytes into the host, and 17, which
  // lacks only the low byte of the data length.
  const std::vector<Case> cases = {
      {"one more than follows", with_length(4), "invalid data length"},
      {"one less than follows", with_length(2), "invalid data length"},
      {"cut in the host", std::vector<uint8_t>(packed.begin(), packed.begin() + 8), "EOF"},
      {"cut in the header", std::vector<uint8_t>(packed.begin(), packed.begin() + 17), "EOF"},
      {"empty", {}, "EOF"},
  };
  for (const auto& c : cases) {
    UDPMessage m;
    auto err = DecodeUDPDatagram(m, c.datagram);
    EXPECT_EQ(err.Text(), c.error) << c.name;
  }
  UDPMessage empty;
  ASSERT_FALSE(DecodeUDPDatagram(empty, PackUDPMessage(Message("h.io", 53, {}))));
  EXPECT_TRUE(empty.data.empty());
}

TEST(HysteriaUDPMessage, FragmentsAreViewsNumberedInOrder) {
  std::vector<uint8_t> payload(3000);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i * 7);
  struct Case {
    std::string host;
    size_t payload, max_packet;
    std::vector<size_t> pieces;  // empty: the datagram-too-large error
  };
  // A 9-byte host makes a header of 23, which leaves 1197 - 23 = 1174 for payload, so 3000 splits
  // into 1174, 1174 and 652. A 1-byte host makes 15: at 26 there is room for 11, which would need
  // 273 pieces and is refused; at 27 there is room for 12, which needs 250 and passes.
  const std::vector<Case> cases = {
      {"123456789", 3000, 1197, {1174, 1174, 652}},
      {"123456789", 1174, 1197, {1174}},
      {"123456789", 1175, 1197, {1174, 1}},
      {"h", 0, 1197, {0}},
      // No room for any payload, and more pieces than a byte counts.
      {"123456789", 10, 23, {}},
      {"123456789", 10, 22, {}},
      {"h", 3000, 26, {}},
      {"h", 3000, 27, {12, 12}},  // cut short below: 250 pieces of 12
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " " + std::to_string(c.payload) + " at " + std::to_string(c.max_packet));
    std::vector<uint8_t> data(payload.begin(), payload.begin() + c.payload);
    auto msg = Message(c.host, 7, data);
    auto frags = FragmentUDPMessage(msg, c.max_packet);
    if (c.pieces.empty()) {
      ASSERT_FALSE(frags);
      EXPECT_TRUE(frags.error().As<tarvo::quic::DatagramTooLargeError>()) << frags.error().Text();
      continue;
    }
    ASSERT_TRUE(frags) << frags.error().Text();
    size_t offset = 0;
    for (size_t i = 0; i < frags->size(); ++i) {
      const auto& f = (*frags)[i];
      if (i < c.pieces.size()) EXPECT_EQ(f.data.size(), c.pieces[i]) << i;
      // Each piece must start where the one before ended, inside the caller's own buffer, which
      // proves both the order and that nothing was copied.
      EXPECT_EQ(f.data.data(), data.data() + offset) << i;
      EXPECT_EQ(f.fragment_id, frags->size() == 1 ? 0 : i);
      EXPECT_EQ(f.fragment_total, frags->size() == 1 ? 1 : frags->size());
      EXPECT_EQ(f.port, 7);
      EXPECT_EQ(f.packet_id, msg.packet_id);
      EXPECT_LE(PackUDPMessage(f).size(), c.max_packet);
      offset += f.data.size();
    }
    EXPECT_EQ(offset, data.size());
  }
  std::vector<uint8_t> too_long(kMaxUDPPayload + 1);
  // At 1182 bytes a piece this would need just 56 pieces, so it is the total, one byte over the
  // limit, that gets it refused, and the error carries that limit instead of 1197.
  auto refused = FragmentUDPMessage(Message("h", 1, too_long), 1197);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().As<tarvo::quic::DatagramTooLargeError>()->max_payload(), kMaxUDPPayload);
}

// Reassembly up to the largest payload; a packet that would grow past it
// goes with its fragments.
TEST(HysteriaUDPMessage, ReassemblyIsBoundedByTheLargestPayload) {
  hysteria2::UDPDefragger defragger(&hysteria2::UDPDefragger::Clock::now, kMaxUDPPayload);
  std::vector<uint8_t> payload(kMaxUDPPayload);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i * 13);
  // The 25-byte header leaves 1172 a piece, so the 65,535 bytes make 56 pieces.
  auto frags = FragmentUDPMessage(Message("example.com", 443, payload), 1197);
  ASSERT_TRUE(frags);
  std::optional<UDPMessage> whole;
  // Fed last to first, so the packet must be put together by fragment ID and not by arrival;
  // nothing may come out until the last missing piece, number 0, is in.
  for (auto it = frags->rbegin(); it != frags->rend(); ++it) {
    EXPECT_FALSE(whole);
    whole = defragger.Feed(*it);
  }
  ASSERT_TRUE(whole);
  EXPECT_EQ(std::vector<uint8_t>(whole->data.begin(), whole->data.end()), payload);
  EXPECT_EQ(whole->destination, "example.com");
  EXPECT_EQ(whole->port, 443);

  // 60 pieces of 1,100 bytes: 66,000 in all.
  std::vector<uint8_t> piece(1100);
  // 59 pieces hold 64,900 bytes, still within the bound; the sixtieth takes the sum past 65,535,
  // so the packet is refused just when it would be complete.
  for (uint8_t i = 0; i < 60; ++i) {
    auto m = Message("h", 1, piece);
    m.packet_id = 9;
    m.fragment_id = i;
    m.fragment_total = 60;
    EXPECT_FALSE(defragger.Feed(m)) << int(i);
  }
  // No fragment of the refused packet may stay behind, or such packets would pile up in memory.
  EXPECT_EQ(defragger.Pending(), 0u);
}

}  // namespace
}  // namespace corvane::vellquic::hysteria
