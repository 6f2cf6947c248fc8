// Gun frames byte for byte, both ways, and what the trusting reader makes
// of empty, cut and oversized frames.
#include "engine/transport/v2raygrpclite/gun.h"

#include <gtest/gtest.h>

#include "engine/common/bufio/memory_stream.h"
#include "engine/testing/coro.h"
#include "engine/testing/fuzz_corpus.h"
#include "engine/testing/streams.h"

namespace corvane::v2raygrpclite {
namespace {

namespace testing = corvane::testing;

// Running out of work leaves an io_context stopped, so restart() has to come before every further
// Run for one Loop to serve many cases.
void RunBody(testing::Loop& loop, asio::awaitable<void> body) {
  loop.ioc.restart();
  loop.Run(std::move(body));
}

std::string Hex(std::string_view s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

TEST(GunFrames, WrittenByteForByte) {
  struct Case {
    size_t n;
    std::string header;
  };
  // The message length counts the key byte, the varint and the data. For 5 bytes that is 1 + 1 + 5
  // = 7. For 300 the varint takes two bytes, ac 02 (0x2c plus the continuation bit, then 2 * 128),
  // so the length is 1 + 2 + 300 = 303, or 0x12f.
  const Case cases[] = {{5, "0000000007" "0a05"}, {300, "000000012f" "0aac02"}, {0, "0000000002" "0a00"}};
  testing::Loop loop;
  for (const auto& c : cases) {
    for (bool buffer : {false, true}) {
      SCOPED_TRACE(std::to_string(c.n) + (buffer ? " buffer" : " write"));
      // The closure is a temporary that lives until RunBody returns, so its reference captures
      // hold for the whole coroutine.
      RunBody(loop, [&]() -> asio::awaitable<void> {
        auto pair = co_await testing::MakeTcpPair();
        auto gun = std::make_shared<GunConn>(pair.client);
        const std::string data(c.n, 'd');
        if (buffer) {
          // WriteBuffer puts the header in front of the data, so the buffer has to be made with
          // the head room GunConn asks for.
          auto b = adapter::PacketBuffer::New(c.n + 1, gun->FrontHeadroom());
          b.Append({reinterpret_cast<const uint8_t*>(data.data()), data.size()});
          CO_ASSERT_TRUE(!co_await gun->WriteBuffer(std::move(b)));
        } else {
          auto w = co_await gun->Write({reinterpret_cast<const uint8_t*>(data.data()), data.size()});
          CO_ASSERT_TRUE(w.ok());
          EXPECT_EQ(*w, c.n);
        }
        // Ends the client's direction; without it ReadAll on the other side would never see the
        // end of the stream.
        pair.client->CloseWrite();
        Error end;
        std::string raw = co_await testing::ReadAll(pair.server, &end);
        // Two hex digits stand for one byte, so half the string's size is the header's length. All
        // that follows must equal the data, which also catches stray bytes at the end.
        EXPECT_EQ(Hex(raw.substr(0, c.header.size() / 2)), c.header);
        EXPECT_EQ(raw.substr(c.header.size() / 2), data);
        pair.server->Close();
        pair.client->Close();
      }());
    }
  }
}

std::string Frame(std::string_view data) {
  uint8_t head[kFrameHeadroom];
  size_t h = PutFrameHeader(head, data.size());
  return std::string(reinterpret_cast<char*>(head), h) + std::string(data);
}

TEST(GunFrames, Reading) {
  struct Case {
    const char* name;
    std::string input;
    size_t buffer;
    std::string data;
    std::string end;
  };
  // Inputs with zero bytes give their length, or the string would stop at the first NUL. The cut
  // frame keeps 7 header bytes and 3 of its 6 data bytes, hence "abc". Nine 0x80 bytes add nothing
  // to a varint and the 0x01 after them lands on bit 63, which makes exactly 2^63.
  const Case cases[] = {
      {"data over several reads, an empty frame skipped", Frame("hello") + Frame("") + Frame("world"), 2,
       "helloworld", "EOF"},
      // The flag, the length and the key are not looked at.
      {"trusted header", std::string("\x01\xff\xff\xff\xff\x12\x03", 7) + "abc", 64, "abc", "EOF"},
      {"cut in the data", Frame("abcdef").substr(0, 10), 64, "abc", "EOF"},
      {"cut in the varint", std::string("\x00\x00\x00\x00\x03\x0a\x80", 7), 64, "", "EOF"},
      {"cut in the fixed bytes", std::string("\x00\x00\x00", 3), 64, "", "EOF"},
      {"length of 2^63", std::string("\x00\x00\x00\x00\x0b\x0a", 6) + std::string(9, '\x80') + "\x01", 64, "",
       "gun frame too large"},
      {"varint past 64 bits", std::string("\x00\x00\x00\x00\x0b\x0a", 6) + std::string(10, '\xff') + "\x01", 64,
       "", "varint overflows a 64-bit integer"},
  };
  testing::Loop loop;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunBody(loop, [&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      // The peer hands over 3 bytes at a time, so even the 7 header bytes of a short frame are
      // spread over several reads.
      auto mem = std::make_shared<bufio::MemoryStream>(
          ex, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(c.input.data()), c.input.size()), 3);
      GunConn gun(mem);
      std::string data;
      std::vector<uint8_t> buf(c.buffer);
      for (;;) {
        auto r = co_await gun.Read(buf);
        // The end of the stream is an error like the others, so each case leaves the loop here,
        // and data read before it still counts.
        if (!r) {
          EXPECT_EQ(r.error().Text(), c.end);
          break;
        }
        EXPECT_GT(*r, 0u);
        data.append(reinterpret_cast<char*>(buf.data()), *r);
      }
      EXPECT_EQ(data, c.data);
    }());
  }
}

TEST(GunFuzzCorpus, EveryInputEnds) { corvane::testing::ReplayCorpus(GUN_FUZZ_CORPUS); }

}  // namespace
}  // namespace corvane::v2raygrpclite
