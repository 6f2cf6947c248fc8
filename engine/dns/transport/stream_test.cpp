#include "engine/dns/transport/stream.h"

#include <gtest/gtest.h>

#include "engine/common/bufio/pipe.h"
#include "engine/testing/coro.h"
#include "engine/dns/testing/server.h"
#include "engine/testing/logger.h"
#include "engine/testing/runtime.h"
#include "engine/protocol/dns/rdata.h"

namespace corvane::dns::transport {
namespace {

using namespace corvane::testing;
using namespace corvane::dns::testing;

class FramingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [a, b] = bufio::NewPipe(rt_.io->get_executor(), Socksaddr(), Socksaddr());
    writer_ = a;
    reader_ = b;
  }
  void Raw(std::vector<uint8_t> bytes) {
    auto n = Await(rt_.io->get_executor(), writer_->Write(bytes));
    ASSERT_TRUE(n.ok());
  }
  Error Write(uint16_t id, const Message& m) {
    return Await(rt_.io->get_executor(), WriteMessage(*writer_, id, m));
  }
  Result<Message> Read() { return Await(rt_.io->get_executor(), ReadMessage(*reader_)); }

  Runtime rt_;
  adapter::StreamPtr writer_, reader_;
};

// Names repeated across records go out compressed; the prefix counts exactly
// the bytes that follow; the caller's message keeps its ID and flag.
TEST_F(FramingTest, WritesOneCompressedFrame) {
  Message m = Query("www.example.com.", kTypeA, 3);
  for (int i = 0; i < 4; ++i) {
    m.answer.push_back(AddressRecord("www.example.com.", *IPAddr::Parse("192.0.2." + std::to_string(i)), 9));
  }
  ASSERT_FALSE(Write(0x1234, m));
  EXPECT_EQ(m.id, 3);
  EXPECT_FALSE(m.compress);

  uint8_t prefix[2];
  auto n = Await(rt_.io->get_executor(), reader_->Read(prefix));
  ASSERT_TRUE(n.ok());
  ASSERT_EQ(*n, 2u);
  size_t len = (prefix[0] << 8) | prefix[1];
  Message compressed = m;
  compressed.compress = true;
  EXPECT_EQ(len, compressed.PackedLength());
  EXPECT_LT(len, m.PackedLength());
  std::vector<uint8_t> body(len);
  size_t got = 0;
  while (got < len) {
    auto r = Await(rt_.io->get_executor(), reader_->Read(std::span<uint8_t>(body).subspan(got)));
    ASSERT_TRUE(r.ok());
    got += *r;
  }
  auto back = Unpack(body);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->id, 0x1234);
  EXPECT_EQ(back->answer, m.answer);
}

TEST_F(FramingTest, ReadRefusesShortAndBrokenFrames) {
  Message good = Query("example.com.", kTypeA, 1);
  // Lengths below 10 are refused before the body: what follows the prefix
  // is still there for the next read.
  for (uint8_t len = 0; len < 10; ++len) {
    Raw({0, len});
    ASSERT_FALSE(Write(1, good));
    auto r = Read();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), "dns: short read");
    auto next = Read();
    ASSERT_TRUE(next.ok()) << int(len);
    EXPECT_EQ(next->question, good.question);
  }
  // Eleven bytes pass the bound and fail to unpack.
  Raw({0, 11, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0});
  auto unpack = Read();
  ASSERT_FALSE(unpack.ok());
  EXPECT_EQ(unpack.error().Text(), "dns: short read");
  // A stream that ends inside the body gives the read error.
  Raw({0, 40, 1, 2, 3});
  writer_->CloseWrite();
  auto cut = Read();
  ASSERT_FALSE(cut.ok());
  EXPECT_TRUE(cut.error().Is(adapter::ErrEOF())) << cut.error().Text();
}

TEST_F(FramingTest, WriteRefusesAMessageTheLengthCannotCarry) {
  Message huge = Query("big.example.", kTypeTXT);
  RR txt;
  txt.name = "big.example.";
  txt.type = kTypeTXT;
  for (int i = 0; i < 255; ++i) {
    txt.rdata.push_back(254);
    txt.rdata.insert(txt.rdata.end(), 254, 'x');
  }
  // Each record holds about 64 KB of data; two of them overflow the prefix.
  huge.answer = {txt, txt};
  huge.answer[1].rdata.resize(20000);
  Error err = Write(0, huge);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("two-byte length"), std::string::npos) << err.Text();
  // Nothing was written.
  Message good = Query("example.com.", kTypeA, 1);
  ASSERT_FALSE(Write(1, good));
  auto r = Read();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->question, good.question);
}

}  // namespace
}  // namespace corvane::dns::transport
