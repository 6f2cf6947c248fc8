/*
 * Checks the Hysteria2 wire coding from both sides: the writers' output is compared with expected
 * bytes or layouts, and the readers are run over written or hand-built input. Stream readers are
 * coroutines, each driven to its end on an io_context made for that case, and they read from a
 * FakeStream whose remaining bytes show whether a reader took more than its own fields. Hand-built
 * messages supply lengths and padding sizes that the writers do not let a test choose. The header
 * tests cover how missing, malformed and oversized values are read.
 */
#include "engine/vellquic/hysteria2/protocol/protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <limits>
#include <string>
#include <vector>

#include "engine/adapter/conn.h"
#include "engine/testing/coro.h"

namespace corvane::vellquic::hysteria2::protocol {
namespace {

using corvane::testing::RunUntilDone;

// A stream over fixed bytes that hands out at most `chunk` bytes per read and
// never more than asked, so a reader that asks past its field is caught by
// where the stream stands afterwards.
struct FakeStream {
  std::vector<uint8_t> data;
  // Stays at or below data.size(), because Reader() cuts each read to what is left; left()
  // therefore cannot wrap around.
  size_t pos = 0;
  // The default of 1 MiB exceeds every input here, so a read is split only where a test sets a
  // smaller chunk.
  size_t chunk = 1 << 20;

  // The returned function refers to this stream by pointer, so the stream must outlive it and stay
  // where it is.
  ReadFunc Reader() {
    return [this](std::span<uint8_t> buf) -> asio::awaitable<Result<size_t>> {
      // With 16 bytes asked for, 9 left and a chunk of 5 this gives 5. With nothing left it gives
      // 0, which is how a ReadFunc reports the end of the data.
      size_t n = std::min({buf.size(), data.size() - pos, chunk});
      std::copy_n(data.begin() + pos, n, buf.begin());
      pos += n;
      co_return n;
    };
  }
  size_t left() const { return data.size() - pos; }
};

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

std::vector<uint8_t> VString(std::string_view s) {
  std::vector<uint8_t> out;
  WriteVString(out, s);
  return out;
}

TEST(WireVarint, ShortestFormAndReadStopsAtFieldEnd) {
  struct Case {
    uint64_t value;
    std::vector<uint8_t> bytes;
  };
  // The values sit on both sides of each change in encoded size. The top two bits of the first
  // byte give the size (00, 01, 10 and 11 for 1, 2, 4 and 8 bytes), so 0x401 becomes 0x40 | 0x04
  // followed by 0x01, and 16384 (0x4000) needs four bytes.
  const std::vector<Case> cases = {
      {0, {0x00}},
      {63, {0x3f}},
      {64, {0x40, 0x40}},
      {0x401, {0x44, 0x01}},
      {16383, {0x7f, 0xff}},
      {16384, {0x80, 0x00, 0x40, 0x00}},
      {(uint64_t{1} << 30) - 1, {0xbf, 0xff, 0xff, 0xff}},
      {uint64_t{1} << 30, {0xc0, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00}},
      {tarvo::quic::kMaxVarint, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> out;
    WriteUVariant(out, c.value);
    EXPECT_EQ(out, c.bytes) << c.value;
    // A chunk of 1 makes a reader gather a varint over several reads; a chunk of 100 offers the
    // whole stream at once, so asking for too much would also take the extra byte.
    for (size_t chunk : {size_t{1}, size_t{100}}) {
      asio::io_context io;
      FakeStream s{c.bytes, 0, chunk};
      s.data.push_back(0xAA);  // the next field's first byte
      // The reader takes the ReadFunc by reference, and the temporary lives only to the end of
      // this full expression, so the coroutine has to finish within it.
      auto got = RunUntilDone(io, ReadUVariant(s.Reader()));
      ASSERT_TRUE(got.ok()) << c.value;
      EXPECT_EQ(*got, c.value);
      EXPECT_EQ(s.left(), 1u) << "read past the field of " << c.value;
    }
  }
}

// The prefix is a varint with 6 value bits in its one-byte form. Going from 63 to 64 characters
// therefore adds two bytes, from 64 to 66 in all.
TEST(WireVarint, StringPrefixGrowsAt64Bytes) {
  EXPECT_EQ(VString(std::string(63, 'a')).size(), 1u + 63);
  auto v64 = VString(std::string(64, 'a'));
  ASSERT_EQ(v64.size(), 2u + 64);
  EXPECT_EQ(v64[0], 0x40);
  EXPECT_EQ(v64[1], 0x40);
  // An empty string still costs its length byte, so a reader can tell it from a field that is
  // absent.
  EXPECT_EQ(VString("").size(), 1u);
}

TEST(WireVarint, EndedStreams) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    Error want;
  };
  // An end before the first byte falls on a field boundary and is the plain EOF. Once a byte was
  // taken the field is broken off: 0xc0 announces eight bytes and only three are there.
  const std::vector<Case> cases = {
      {"nothing", {}, adapter::ErrEOF()},
      {"inside a two-byte varint", {0x40}, ErrUnexpectedEOF()},
      {"inside an eight-byte varint", {0xc0, 0, 0}, ErrUnexpectedEOF()},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    FakeStream s{c.bytes};
    auto got = RunUntilDone(io, ReadUVariant(s.Reader()));
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_TRUE(got.error().Is(c.want)) << c.name << ": " << got.error().Text();
  }
}

TEST(WireTCPRequest, LayoutAndRoundTripLeaveThePayload) {
  const std::string addr = "192.168.100.1:80";  // 16 bytes
  ASSERT_EQ(addr.size(), 16u);
  // With the empty payload the request must end exactly where its padding does.
  for (std::string payload : {std::string(), std::string("GET / HTTP/1.1\r\n")}) {
    auto req = WriteTCPRequest(addr, Bytes(payload));
    // Two bytes of frame type, one of address length and 16 of address. Asserted, not just
    // expected, because the indexing and the subspan below need these 19 bytes to exist.
    ASSERT_GE(req.size(), 2u + 1 + 16);
    EXPECT_EQ(req[0], 0x44);
    EXPECT_EQ(req[1], 0x01);
    EXPECT_EQ(req[2], 16);
    tarvo::quic::Reader pr{std::span<const uint8_t>(req).subspan(2 + 1 + 16)};
    auto pad_len = pr.Varint();
    ASSERT_TRUE(pad_len);
    EXPECT_GE(*pad_len, 64u);
    EXPECT_LT(*pad_len, 512u);
    // The reader started at the padding length, so its position is the size of that prefix alone.
    // With 100 characters of padding and the 16-byte payload the total is 2 + 1 + 16 + 2 + 100 +
    // 16 = 137.
    size_t pad_prefix = pr.position();
    EXPECT_EQ(req.size(), 2 + 1 + 16 + pad_prefix + *pad_len + payload.size());

    for (size_t chunk : {size_t{1}, size_t{7}, size_t{4096}}) {
      asio::io_context io;
      // ReadTCPRequest starts after the frame type, so its two bytes are left out.
      FakeStream s{{req.begin() + 2, req.end()}, 0, chunk};
      auto got = RunUntilDone(io, ReadTCPRequest(s.Reader()));
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(*got, addr);
      EXPECT_EQ(s.left(), payload.size());
      EXPECT_TRUE(std::equal(s.data.begin() + s.pos, s.data.end(), payload.begin()));
    }
  }
}

// Builds the request body without a frame type, with lengths the test chooses; WriteTCPRequest
// draws its padding length at random and could not hit a limit on purpose.
std::vector<uint8_t> RawRequest(size_t addr_len, size_t pad_len) {
  std::vector<uint8_t> out;
  WriteUVariant(out, addr_len);
  out.insert(out.end(), addr_len, 'a');
  WriteUVariant(out, pad_len);
  out.insert(out.end(), pad_len, 'p');
  return out;
}

TEST(WireTCPRequest, Limits) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    Error want;  // none: accepted
  };
  // Works on its own copy of v. The number dropped must not exceed the size, or the subtraction
  // would wrap.
  auto cut = [](std::vector<uint8_t> v, size_t drop) {
    v.resize(v.size() - drop);
    return v;
  };
  // Both limits are inclusive: 2048 and 4096 pass and one more fails. RawRequest(10, 0) is 1 + 10
  // + 1 = 12 bytes, so dropping 5 ends the stream six bytes into the address, while dropping 1
  // removes just the padding length, a field that never began, hence the plain EOF.
  const std::vector<Case> cases = {
      {"address length 0", RawRequest(0, 10), ErrInvalidAddressLength()},
      {"address length 2049", RawRequest(2049, 10), ErrInvalidAddressLength()},
      {"address length 2048", RawRequest(2048, 10), {}},
      {"padding 4097", RawRequest(10, 4097), ErrInvalidPaddingLength()},
      {"padding 4096", RawRequest(10, 4096), {}},
      {"padding 0", RawRequest(10, 0), {}},
      {"empty stream", {}, adapter::ErrEOF()},
      {"ends inside the address", cut(RawRequest(10, 0), 5), ErrUnexpectedEOF()},
      {"ends before the padding length", cut(RawRequest(10, 0), 1), adapter::ErrEOF()},
      {"ends inside the padding", cut(RawRequest(10, 100), 1), ErrUnexpectedEOF()},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    FakeStream s{c.bytes};
    auto got = RunUntilDone(io, ReadTCPRequest(s.Reader()));
    // A default-constructed Error tests false, which marks the cases that must be accepted.
    if (!c.want) {
      EXPECT_TRUE(got.ok()) << c.name << ": " << got.error().Text();
      continue;
    }
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_TRUE(got.error().Is(c.want)) << c.name << ": " << got.error().Text();
  }
}

TEST(WireTCPResponse, RoundTripCutAndLimits) {
  struct Case {
    bool ok;
    std::string message;
    std::string want_message;
  };
  // The writer has to cut the 3000 bytes to 2048, since the reader refuses a longer message and
  // the peer would lose the whole response.
  const std::vector<Case> cases = {
      {true, "", ""},
      {false, "connection refused", "connection refused"},
      {false, std::string(3000, 'm'), std::string(2048, 'm')},
  };
  for (const auto& c : cases) {
    auto resp = WriteTCPResponse(c.ok, c.message, Bytes("tail"));
    EXPECT_EQ(resp[0], c.ok ? 0 : 1);
    asio::io_context io;
    // Reads of 5 bytes do not line up with the fields, so the status, lengths and text arrive in
    // mixed pieces.
    FakeStream s{resp, 0, 5};
    auto got = RunUntilDone(io, ReadTCPResponse(s.Reader()));
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(got->ok, c.ok);
    EXPECT_EQ(got->message, c.want_message);
    EXPECT_EQ(s.left(), 4u);
  }

  // Bypasses the writer's cut and its random padding; the leading 1 is the status byte of a
  // failure.
  auto raw = [](size_t msg_len, size_t pad_len) {
    std::vector<uint8_t> out{1};
    WriteUVariant(out, msg_len);
    out.insert(out.end(), msg_len, 'm');
    WriteUVariant(out, pad_len);
    out.insert(out.end(), pad_len, 'p');
    return out;
  };
  struct Bad {
    std::vector<uint8_t> bytes;
    Error want;
  };
  // The lone status byte ends the stream before the message length begins, so it gives the plain
  // EOF like the empty stream.
  const std::vector<Bad> bad = {
      {raw(2049, 0), ErrInvalidMessageLength()},
      {raw(0, 4097), ErrInvalidPaddingLength()},
      {{}, adapter::ErrEOF()},
      {{0}, adapter::ErrEOF()},
  };
  for (const auto& b : bad) {
    asio::io_context io;
    FakeStream s{b.bytes};
    auto got = RunUntilDone(io, ReadTCPResponse(s.Reader()));
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().Is(b.want)) << got.error().Text();
  }
  asio::io_context io;
  // Both lengths at their limits in one response must still be accepted.
  FakeStream s{raw(2048, 4096)};
  EXPECT_TRUE(RunUntilDone(io, ReadTCPResponse(s.Reader())).ok());
}

TEST(WirePadding, LengthsAndAlphabet) {
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (const Padding& p : {kAuthRequestPadding, kAuthResponsePadding, kTCPRequestPadding, kTCPResponsePadding}) {
    // Starting at the opposite ends lets the first string set both values.
    size_t shortest = p.Max, longest = 0;
    for (int i = 0; i < 300; ++i) {
      auto s = p.String();
      shortest = std::min(shortest, s.size());
      longest = std::max(longest, s.size());
      ASSERT_EQ(s.find_first_not_of(alphabet), std::string::npos) << s;
    }
    EXPECT_GE(shortest, p.Min);
    EXPECT_LT(longest, p.Max);
    // Even the narrowest range has 448 lengths (64 to 511), so 300 random draws that all agree are
    // not a realistic outcome.
    EXPECT_LT(shortest, longest) << "padding lengths do not vary";
  }
}

TEST(WireAuth, RequestHeaders) {
  // The old entries differ in case and order of arrival. Matching has to ignore case, and
  // replacing must rewrite the name as well as the value while keeping the position, which h[0]
  // and h[1] show.
  Headers h = {{"hysteria-auth", "old"}, {"Hysteria-CC-RX", "1"}};
  AuthRequestToHeader(h, {"secret", 12500000});
  ASSERT_EQ(h.size(), 3u) << "earlier values must be replaced";
  EXPECT_EQ(h[0].name, "Hysteria-Auth");
  EXPECT_EQ(h[0].value, "secret");
  EXPECT_EQ(h[1].value, "12500000");
  EXPECT_EQ(h[2].name, "Hysteria-Padding");
  EXPECT_GE(h[2].value.size(), 256u);
  auto back = AuthRequestFromHeader(h);
  EXPECT_EQ(back.Auth, "secret");
  EXPECT_EQ(back.Rx, 12500000u);

  // HTTP/3 delivers names in lower case.
  auto lower = AuthRequestFromHeader({{"hysteria-auth", "pw"}, {"hysteria-auth", "second"}});
  // Of repeated headers the first one counts.
  EXPECT_EQ(lower.Auth, "pw");
  EXPECT_EQ(AuthRequestFromHeader({}).Auth, "");
}

TEST(WireAuth, RateValues) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    std::optional<std::string> value;
    uint64_t rx;
    bool rx_auto;
  };
  // Digits beyond 2^64 - 1 saturate at the maximum instead of wrapping. A sign, a blank or
  // trailing text makes the whole value 0, and "auto" counts just in this exact spelling.
  const std::vector<Case> cases = {
      {std::nullopt, 0, false},
      {"", 0, false},
      {"0", 0, false},
      {"1250000", 1250000, false},
      {"18446744073709551615", kMax, false},
      {"18446744073709551616", kMax, false},
      {"999999999999999999999999999999", kMax, false},
      {"-1", 0, false},
      {"+5", 0, false},
      {" 5", 0, false},
      {"5x", 0, false},
      {"abc", 0, false},
      {"auto", 0, true},
      {"Auto", 0, false},
  };
  for (const auto& c : cases) {
    Headers h;
    if (c.value) h.push_back({"hysteria-cc-rx", *c.value});
    // A request has no automatic form, so "auto" reads as 0, an unknown rate.
    EXPECT_EQ(AuthRequestFromHeader(h).Rx, c.value == "auto" ? 0 : c.rx) << c.value.value_or("<absent>");
    auto resp = AuthResponseFromHeader(h);
    EXPECT_EQ(resp.Rx, c.rx) << c.value.value_or("<absent>");
    EXPECT_EQ(resp.RxAuto, c.rx_auto) << c.value.value_or("<absent>");
  }
}

TEST(WireAuth, UDPFlagValues) {
  struct Case {
    std::optional<std::string> value;
    bool enabled;
  };
  // Only the listed spellings switch UDP on; mixed case such as "tRUE", other words and a missing
  // header leave it off.
  const std::vector<Case> cases = {
      {"1", true},      {"t", true},       {"T", true},      {"TRUE", true},   {"true", true},
      {"True", true},   {"0", false},      {"f", false},     {"F", false},     {"FALSE", false},
      {"false", false}, {"False", false},  {"yes", false},   {"on", false},    {"tRUE", false},
      {"", false},      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    Headers h;
    if (c.value) h.push_back({"hysteria-udp", *c.value});
    EXPECT_EQ(AuthResponseFromHeader(h).UDPEnabled, c.enabled) << c.value.value_or("<absent>");
  }
}

TEST(WireAuth, ResponseHeadersRoundTrip) {
  // The automatic case carries Rx 0 because "auto" takes the place of the number in the header, so
  // a rate could not survive the round trip.
  for (const AuthResponse& r : {AuthResponse{true, 5000000, false}, AuthResponse{false, 0, true}}) {
    Headers h;
    AuthResponseToHeader(h, r);
    EXPECT_EQ(tarvo::quic::h3::FindHeader(h, "hysteria-cc-rx"), r.RxAuto ? "auto" : std::to_string(r.Rx));
    auto back = AuthResponseFromHeader(h);
    EXPECT_EQ(back.UDPEnabled, r.UDPEnabled);
    EXPECT_EQ(back.Rx, r.Rx);
    EXPECT_EQ(back.RxAuto, r.RxAuto);
  }
}

TEST(WireVString, FromMemory) {
  struct Case {
    std::vector<uint8_t> bytes;
    Error want;
    std::string text;
  };
  std::vector<uint8_t> long_len;
  WriteUVariant(long_len, 2049);
  // The bare length of 2049 has no text behind it and still fails as too long, so the limit is
  // checked before the bytes are looked for. Unlike the stream readers, a buffer ending inside a
  // field gives the plain EOF here.
  const std::vector<Case> cases = {
      {VString("example.com:443"), {}, "example.com:443"},
      {VString(""), {}, ""},
      {long_len, ErrInvalidAddressLength(), ""},
      {{0x05, 'a'}, adapter::ErrEOF(), ""},
      {{0x40}, adapter::ErrEOF(), ""},
  };
  for (const auto& c : cases) {
    tarvo::quic::Reader r(c.bytes);
    auto got = ReadVString(r);
    if (c.want) {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(got.error().Is(c.want)) << got.error().Text();
    } else {
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(*got, c.text);
      EXPECT_TRUE(r.empty());
    }
  }
}

}  // namespace
}  // namespace corvane::vellquic::hysteria2::protocol
