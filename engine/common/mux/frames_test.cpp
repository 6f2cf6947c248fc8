/*
 * Pins the wire bytes of both header formats, then decodes the same bytes and compares the fields,
 * so an encoder and a decoder that agreed on a wrong layout would still be caught. Error texts are
 * compared whole, so rewording a message means changing a test with it.
 */
#include "engine/common/mux/frames.h"

#include <gtest/gtest.h>

namespace corvane::mux {
namespace {

Bytes FrameBytes(std::initializer_list<int> v) {
  Bytes out;
  for (int x : v) out.push_back(static_cast<uint8_t>(x));
  return out;
}

TEST(MuxFrames, SmuxHeaderLayoutAndBounds) {
  Bytes out;
  smux::AppendHeader(out, {smux::kPSH, 0x1234, 0x01020305});
  // The four bytes of the stream ID all differ, so a swap of any two would show.
  EXPECT_EQ(out, FrameBytes({1, 2, 0x34, 0x12, 0x05, 0x03, 0x02, 0x01}));
  struct Case {
    const char* name;
    Bytes in;
    size_t used;
    const char* error;
  } cases[] = {
      {"a data frame", FrameBytes({1, 2, 0x00, 0x80, 3, 0, 0, 0}), 8, ""},
      {"short", FrameBytes({1, 2, 0, 0}), 0, ""},
      {"over the maximum frame", FrameBytes({1, 2, 0x01, 0x80, 3, 0, 0, 0}), 0,
       "smux: frame of 32769 bytes exceeds the maximum frame size"},
      {"version 2", FrameBytes({2, 0, 0, 0, 1, 0, 0, 0}), 0, "smux: invalid protocol version 2"},
      {"command 4", FrameBytes({1, 4, 0, 0, 1, 0, 0, 0}), 0, "smux: invalid command 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    smux::Header h;
    auto used = smux::DecodeHeader(c.in, h);
    // Cases with an error text end here, so their `used` value is not compared.
    if (*c.error) {
      ASSERT_FALSE(used);
      EXPECT_EQ(used.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(used);
    EXPECT_EQ(*used, c.used);
  }
  smux::Header h;
  ASSERT_EQ(*smux::DecodeHeader(out, h), 8u);
  EXPECT_EQ(h.cmd, smux::kPSH);
  EXPECT_EQ(h.length, 0x1234);
  EXPECT_EQ(h.stream, 0x01020305u);
}

TEST(MuxFrames, YamuxHeaderLayoutAndWindow) {
  Bytes out;
  yamux::AppendHeader(out, {yamux::kWindowUpdate, yamux::kSYN | yamux::kACK, 7, 0x40000});
  // SYN and ACK, 1 and 2, share the low flag byte as 3, and 0x40000 goes out high byte first as 0
  // 4 0 0.
  EXPECT_EQ(out, FrameBytes({0, 1, 0, 3, 0, 0, 0, 7, 0, 4, 0, 0}));
  yamux::Header h;
  ASSERT_EQ(*yamux::DecodeHeader(out, h), 12u);
  EXPECT_EQ(h.type, yamux::kWindowUpdate);
  EXPECT_EQ(h.flags, 3);
  EXPECT_EQ(h.stream, 7u);
  EXPECT_EQ(h.length, 0x40000u);
  // Eleven bytes are one short of a header: that reads as nothing used yet, not as an error.
  EXPECT_EQ(*yamux::DecodeHeader(std::span(out).first(11), h), 0u);
  EXPECT_EQ(yamux::DecodeHeader(FrameBytes({1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}), h).error().Text(),
            "yamux: invalid protocol version 1");
  EXPECT_EQ(yamux::DecodeHeader(FrameBytes({0, 4, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}), h).error().Text(),
            "yamux: invalid message type 4");
  // Data is held to the window granted, whatever length the peer announces.
  yamux::Header data{yamux::kData, 0, 1, 0xffffffff};
  EXPECT_EQ(yamux::CheckData(data, yamux::kInitialWindow).Text(),
            "yamux: data of 4294967295 bytes exceeds the receive window of 262144");
  // Exactly the window is the largest length that passes.
  data.length = yamux::kInitialWindow;
  EXPECT_FALSE(yamux::CheckData(data, yamux::kInitialWindow));
  yamux::Header update{yamux::kWindowUpdate, 0, 1, 0xffffffff};
  // The same huge length passes in a window update, even against a window of zero, because it
  // announces no data.
  EXPECT_FALSE(yamux::CheckData(update, 0));
}

}  // namespace
}  // namespace corvane::mux
