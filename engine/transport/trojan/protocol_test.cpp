/*
 * Checks the Trojan encoding byte for byte against literal wire strings, and the connections by
 * what they write and read over loopback TCP pairs. RecordingStream sits between the connection
 * under test and the socket, so both the contents of the writes and their number can be compared.
 * Request builds the opening bytes expected from a client, and the table tests name the running
 * case through SCOPED_TRACE.
 */
#include "engine/transport/trojan/protocol.h"

#include <gtest/gtest.h>

#include "engine/testing/coro.h"
#include "engine/testing/streams.h"

namespace corvane::trojan {
namespace {

using testing::Loop;
using Bytes = std::vector<uint8_t>;

std::string Text(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }
Bytes ToBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Notes every write the connection is given, as it leaves; a write may be
// set to fail.
class RecordingStream final : public adapter::ForwardingStream {
 public:
  using ForwardingStream::ForwardingStream;
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    // Noted before the failure is decided, so a write that fails is listed too; the "failed first
    // write" case depends on that.
    writes.push_back(Text(buf));
    if (fail_next) {
      // The failure is used up by one write; the next one passes through again.
      fail_next = false;
      co_return Error::New("broken pipe");
    }
    co_return co_await inner_->Write(buf);
  }
  std::vector<std::string> writes;
  bool fail_next = false;
};

// Written out instead of calling Key, so the expected requests do not depend on the function under
// test.
const std::string kPasswordKey = "d6e16bfcb4fdf471f371c4b67e6f83078a9b59461cefd1ca072852f6";

std::string Request(uint8_t command, const std::string& address) {
  return kPasswordKey + "\r\n" + std::string(1, static_cast<char>(command)) + address + "\r\n";
}

TEST(TrojanWire, KeyIsTheLowerHexOfSHA224) {
  EXPECT_EQ(Text(Key("password")), kPasswordKey);
  EXPECT_EQ(Text(Key("")), "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f");
}

TEST(TrojanWire, AddressForms) {
  struct Case {
    const char* name;
    Socksaddr address;
    std::string wire;  // empty: cannot be written
  };
  // The explicit lengths keep the zero bytes. Without the 7, the IPv4 string would end at the
  // first zero and lose its port, 0x0050.
  const Case cases[] = {
      {"IPv4", *Socksaddr::Parse("1.2.3.4:80"), std::string("\x01\x01\x02\x03\x04\x00\x50", 7)},
      {"IPv6", *Socksaddr::Parse("[2001:db8::1]:443"),
       std::string("\x04\x20\x01\x0d\xb8", 5) + std::string(11, '\0') + std::string("\x01\x01\xbb", 3)},
      // Mapped addresses keep their IPv6 form on the wire.
      {"IPv4-mapped", Socksaddr(IPAddr::Parse("::ffff:1.2.3.4").value(), 53),
       std::string("\x04", 1) + std::string(10, '\0') + std::string("\xff\xff\x01\x02\x03\x04\x00\x35", 8)},
      {"domain", Socksaddr::FromFqdn("example.com", 443),
       std::string("\x03\x0b"
                   "example.com\x01\xbb",
                   15)},
      {"255-byte domain", Socksaddr::FromFqdn(std::string(255, 'd'), 1),
       std::string("\x03\xff", 2) + std::string(255, 'd') + std::string("\x00\x01", 2)},
      {"256-byte domain", Socksaddr::FromFqdn(std::string(256, 'd'), 1), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto length = AddressLength(c.address);
    // There is no length to size a buffer with in this case, so PutAddress is not called.
    if (c.wire.empty()) {
      EXPECT_EQ(length.error().Text(), "domain name too long: 256 bytes");
      continue;
    }
    ASSERT_TRUE(length.ok());
    // The buffer has exactly the computed size, so the comparison below also catches a wrong
    // AddressLength.
    Bytes out(*length);
    PutAddress(out, c.address);
    EXPECT_EQ(Text(out), c.wire);
  }
}

// What a reader makes of the address forms a peer may send.
TEST(TrojanWire, ReadingAddresses) {
  struct Case {
    const char* name;
    std::string wire;
    std::string want;  // the address, or the error
  };
  // Literals are split after some length bytes because a hex escape takes in every hex digit that
  // follows: "\x09127" would be read as a single escape. Port 256 in the domain case shows the
  // byte order, as 0x01 0x00 read the wrong way round would be 1.
  const Case cases[] = {
      {"IP literal as a domain",
       std::string("\x03\x09"
                   "127.0.0.1\x00\x35",
                   13),
       "127.0.0.1:53"},
      {"bracketed IPv6 literal", std::string("\x03\x05[::1]\x00\x35", 9), "[::1]:53"},
      {"IPv4-mapped",
       std::string("\x04", 1) + std::string(10, '\0') + std::string("\xff\xff\x0a\x00\x00\x01\x00\x35", 8),
       "10.0.0.1:53"},
      {"domain", std::string("\x03\x04test\x01\x00", 8), "test:256"},
      {"unknown type", std::string("\x09", 1), "unknown socksaddr family 9"},
      {"cut short", std::string("\x01\x01\x02", 3), "EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loop loop;
    // The closure that holds the reference to c is a temporary which lasts until Run returns, so
    // the coroutine must not outlive that call.
    loop.Run([&c]() -> asio::awaitable<void> {
      auto pair = co_await testing::MakeTcpPair();
      // The temporary bytes live until the whole co_await expression ends, so the span given to
      // Write stays valid across the suspension.
      co_await pair.client->Write(ToBytes(c.wire));
      // Ending the sending side is what lets the "cut short" case see EOF instead of waiting for
      // the rest of the address.
      pair.client->CloseWrite();
      bufio::BufferedStream in(pair.server);
      auto got = co_await ReadAddress(in);
      EXPECT_EQ(got ? got->String() : got.error().Text(), c.want);
    }());
  }
}

// The stream request leaves with the first payload in one write; a write of
// nothing sends it alone; a destination that cannot be written sends nothing
// and leaves the request for the next write.
TEST(TrojanClientConn, RequestGoesWithTheFirstWrite) {
  struct Case {
    const char* name;
    Socksaddr destination;
    std::string first;
    std::vector<std::string> writes;
    std::string error;
  };
  const std::string v4 = std::string("\x01\x7f\x00\x00\x01\x1f\x90", 7);
  const Case cases[] = {
      {"with payload", *Socksaddr::Parse("127.0.0.1:8080"), "GET /", {Request(1, v4) + "GET /", "more"}, ""},
      {"empty first write", *Socksaddr::Parse("127.0.0.1:8080"), "", {Request(1, v4), "more"}, ""},
      {"unwritable destination",
       Socksaddr::FromFqdn(std::string(256, 'x'), 80),
       "GET /",
       {},
       "domain name too long: 256 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loop loop;
    loop.Run([&c]() -> asio::awaitable<void> {
      auto pair = co_await testing::MakeTcpPair();
      auto recording = std::make_shared<RecordingStream>(pair.client);
      ClientConn conn(recording, Key("password"), c.destination);
      EXPECT_TRUE(conn.NeedHandshake());
      // 56 + 2 + 1 + 259 + 2 = 320: the room is for the longest address, whatever the destination
      // is.
      EXPECT_EQ(conn.FrontHeadroom(), 320u);
      auto first = co_await conn.Write(ToBytes(c.first));
      if (!c.error.empty()) {
        EXPECT_EQ(first.error().Text(), c.error);
        EXPECT_TRUE(recording->writes.empty());
        EXPECT_TRUE(conn.NeedHandshake());
        co_return;
      }
      CO_ASSERT_TRUE(first.ok());
      // The result counts the caller's bytes alone: 5 for "GET /", not the 68 bytes of request in
      // front of them.
      EXPECT_EQ(*first, c.first.size());
      EXPECT_FALSE(conn.NeedHandshake());
      // With the request gone, the answer comes from the inner stream, which needs no room here.
      EXPECT_EQ(conn.FrontHeadroom(), 0u);
      EXPECT_TRUE(conn.WriterReplaceable());
      co_await conn.Write(ToBytes("more"));
      EXPECT_EQ(recording->writes, c.writes);
    }());
  }
}

TEST(TrojanClientConn, FirstBufferCarriesTheRequestInItsHeadRoom) {
  Loop loop;
  loop.Run([]() -> asio::awaitable<void> {
    auto pair = co_await testing::MakeTcpPair();
    auto recording = std::make_shared<RecordingStream>(pair.client);
    // The longest name that can be written: its address takes 1 + 1 + 255 + 2 = 259 bytes, which
    // makes the request exactly the 320 bytes of head room asked for.
    const Socksaddr destination = Socksaddr::FromFqdn(std::string(255, 'h'), 443);
    ClientConn conn(recording, Key("password"), destination);
    auto buf = adapter::PacketBuffer::New(100, conn.FrontHeadroom());
    buf.Append(ToBytes("payload"));
    // An Error converts to true when it holds a failure, hence the negation.
    CO_ASSERT_TRUE(!(co_await conn.WriteBuffer(std::move(buf))));
    const std::string address = std::string("\x03\xff", 2) + std::string(255, 'h') + "\x01\xbb";
    CO_ASSERT_EQ(recording->writes.size(), 1u);
    EXPECT_EQ(recording->writes[0], Request(1, address) + "payload");
    EXPECT_EQ(recording->writes[0].size(), 320u + 7);
  }());
}

// The first datagram carries the request and names its destination twice:
// in one write when the buffer has room in front, else header then payload.
// A failed first write still counts as the request sent.
TEST(TrojanClientPacketConn, FirstDatagramCarriesTheRequest) {
  const Socksaddr destination = *Socksaddr::Parse("10.0.0.2:53");
  const std::string address = std::string("\x01\x0a\x00\x00\x02\x00\x35", 7);
  // "query" and "again" are both 5 bytes long, so the same frame header, length 0x0005, serves
  // both datagrams.
  const std::string frame_header = address + std::string("\x00\x05\r\n", 4);
  struct Case {
    const char* name;
    size_t headroom;
    bool fail_first;
    std::vector<std::string> writes;
  };
  // 583 bytes take the request and the frame header in place, while 0 forces the two-write path.
  // The failed write is recorded as well, so its list equals the first one; the bare frame at its
  // end shows that the request was not sent again.
  const Case cases[] = {
      {"room in front", 583, false, {Request(3, address) + frame_header + "query", frame_header + "again"}},
      {"no room in front", 0, false, {Request(3, address) + frame_header, "query", frame_header + "again"}},
      {"failed first write",
       583,
       true,
       {Request(3, address) + frame_header + "query", frame_header + "again"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loop loop;
    loop.Run([&]() -> asio::awaitable<void> {
      auto pair = co_await testing::MakeTcpPair();
      auto recording = std::make_shared<RecordingStream>(pair.client);
      recording->fail_next = c.fail_first;
      ClientPacketConn conn(recording, Key("password"));
      EXPECT_EQ(conn.FrontHeadroom(), 583u);
      auto first = adapter::PacketBuffer::New(100, c.headroom);
      first.Append(ToBytes("query"));
      Error err = co_await conn.WritePacket(std::move(first), destination);
      // The joined write reports its failure as "write payload"; "write request" is kept for a
      // header that is sent by itself.
      EXPECT_EQ(err.Text(), c.fail_first ? "write payload: broken pipe" : "");
      // The smaller figure holds after the failed write too, because the flag is set before
      // anything is sent.
      EXPECT_EQ(conn.FrontHeadroom(), 263u);
      auto second = adapter::PacketBuffer::New(100, conn.FrontHeadroom());
      second.Append(ToBytes("again"));
      EXPECT_FALSE(co_await conn.WritePacket(std::move(second), destination));
      EXPECT_EQ(recording->writes, c.writes);
    }());
  }
}

// Frames from the server: CR LF bytes are not checked, and a payload longer
// than the reader's room is cut to fit, the stream staying in step for the
// next frame.
TEST(TrojanClientPacketConn, ReadsFramesCuttingWhatDoesNotFit) {
  Loop loop;
  loop.Run([]() -> asio::awaitable<void> {
    auto pair = co_await testing::MakeTcpPair();
    ClientPacketConn conn(pair.client, Key("password"));
    // The length 0x00c8 announces 200 bytes, and "xx" stands where CR LF belongs. The two halves
    // use different letters so that the cut shows which one was kept.
    std::string wire = std::string(
                           "\x03\x09"
                           "127.0.0.1\x00\x35",
                           13) +
                       std::string("\x00\xc8xx", 4) + std::string(100, 'a') + std::string(100, 'b');
    wire += std::string("\x04", 1) + std::string(10, '\0') +
            std::string("\xff\xff\x01\x02\x03\x04\x01\xbb", 8) + std::string("\x00\x02\r\n", 4) + "ok";
    co_await pair.server->Write(ToBytes(wire));
    // A buffer with exactly 100 bytes of room left.
    auto buf = adapter::PacketBuffer::New(100, 0);
    // The buffer may have more tail room than the 100 asked for, so the surplus is filled first to
    // make the cut fall at exactly 100 bytes.
    const size_t filled = buf.Tailroom() - 100;
    buf.Extend(filled);
    auto from = co_await conn.ReadPacket(buf);
    CO_ASSERT_TRUE(from.ok());
    EXPECT_EQ(from->String(), "127.0.0.1:53");
    // The filler comes first in the buffer, so the payload is looked for after it.
    EXPECT_EQ(Text(buf.Bytes().subspan(filled)), std::string(100, 'a'));
    auto next = adapter::PacketBuffer::New(100, 0);
    from = co_await conn.ReadPacket(next);
    CO_ASSERT_TRUE(from.ok());
    EXPECT_EQ(from->String(), "1.2.3.4:443");
    EXPECT_EQ(Text(next.Bytes()), "ok");
    // A frame cut short names the field it stopped in.
    co_await pair.server->Write(ToBytes(std::string("\x01\x01\x02\x03\x04\x00\x35\x00", 8)));
    // The eight bytes sent are a whole IPv4 address with its port and one of the two length bytes,
    // so the stream ends inside the length field.
    pair.server->CloseWrite();
    auto cut = adapter::PacketBuffer::New(100, 0);
    from = co_await conn.ReadPacket(cut);
    EXPECT_EQ(from.error().Text(), "read chunk length: EOF");
  }());
}

// The server's side answers with frames that name the datagram's source.
TEST(TrojanPacketConn, WritesFramesWithTheSource) {
  Loop loop;
  loop.Run([]() -> asio::awaitable<void> {
    auto pair = co_await testing::MakeTcpPair();
    auto recording = std::make_shared<RecordingStream>(pair.server);
    PacketConn conn(std::make_shared<bufio::BufferedStream>(recording));
    // 263 bytes let the header go in place; 0 makes WritePacket copy the packet first. Both have
    // to give the same single write.
    for (size_t headroom : {size_t{263}, size_t{0}}) {
      auto buf = adapter::PacketBuffer::New(100, headroom);
      buf.Append(ToBytes("answer"));
      EXPECT_FALSE(co_await conn.WritePacket(std::move(buf), Socksaddr::FromFqdn("dns.test", 53)));
    }
    // 0x08 is the length of the name, 0x0035 is port 53 and 0x0006 the length of "answer": 2 + 8 +
    // 2 + 2 + 2 = 16 bytes of header.
    const std::string frame = std::string(
                                  "\x03\x08"
                                  "dns.test\x00\x35\x00\x06\r\n",
                                  16) +
                              "answer";
    EXPECT_EQ(recording->writes, (std::vector<std::string>{frame, frame}));
  }());
}

}  // namespace
}  // namespace corvane::trojan
