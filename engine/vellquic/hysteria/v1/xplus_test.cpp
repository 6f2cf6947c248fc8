#include "engine/vellquic/hysteria/v1/xplus.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <boost/asio/io_context.hpp>

#include "engine/testing/coro.h"
#include "engine/vellquic/hysteria/test_sockets.h"
#include "engine/vellquic/hysteria2/udp_test_util.h"

namespace corvane::vellquic::hysteria {
namespace {

using corvane::testing::RunUntilDone;
using hysteria2::testing::Pattern;
using testing::FakeSocket;

std::vector<uint8_t> Text(std::string_view s) { return {s.begin(), s.end()}; }

// What the peer computes: SHA-256 over the key and the salt, repeated.
std::vector<uint8_t> Reference(const std::vector<uint8_t>& key, std::span<const uint8_t> salt,
                               std::span<const uint8_t> payload) {
  std::vector<uint8_t> in = key;
  in.insert(in.end(), salt.begin(), salt.end());
  uint8_t pad[32];
  SHA256(in.data(), in.size(), pad);
  std::vector<uint8_t> out(payload.begin(), payload.end());
  for (size_t i = 0; i < out.size(); ++i) out[i] ^= pad[i % 32];
  return out;
}

TEST(XPlus, WireIsSaltThenPayloadUnderTheKeysPad) {
  asio::io_context io;
  auto raw = std::make_shared<FakeSocket>();
  auto key = Text("obfs-key");
  auto conn = NewXPlusPacketConn(raw, key);
  auto payload = Pattern(1000);
  ASSERT_FALSE(RunUntilDone(io, conn->SendTo(payload, {})));
  ASSERT_FALSE(RunUntilDone(io, conn->SendTo(payload, {})));
  ASSERT_EQ(raw->sent.size(), 2u);
  for (const auto& wire : raw->sent) {
    ASSERT_EQ(wire.size(), 1016u);
    auto salt = std::span(wire).first(16);
    EXPECT_EQ(std::vector<uint8_t>(wire.begin() + 16, wire.end()), Reference(key, salt, payload));
  }
  EXPECT_NE(raw->sent[0], raw->sent[1]);  // salts differ

  // Read back: each as the payload; short ones as nothing; another key's as
  // noise of the right length.
  auto other = NewXPlusPacketConn(std::make_shared<FakeSocket>(), Text("other"));
  std::vector<uint8_t> foreign;
  static_cast<XPlusPacketConn&>(*other).Scramble(payload, foreign);
  struct Case {
    std::vector<uint8_t> wire;
    size_t length;
    bool is_payload;
  };
  const std::vector<Case> cases = {
      {raw->sent[0], 1000, true}, {raw->sent[1], 1000, true}, {Pattern(15), 0, false},
      {Pattern(16), 0, false},    {foreign, 1000, false},
  };
  for (const auto& c : cases) {
    raw->Queue(c.wire);
    std::vector<uint8_t> buf(2048);
    tarvo::quic::Endpoint from;
    auto n = RunUntilDone(io, conn->ReceiveFrom(buf, from));
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, c.length);
    if (c.length > 0)
      EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 1000) == payload, c.is_payload);
  }
}

// The running position goes on from one piece into the next.
TEST(XPlus, ScrambleRunsAcrossPieces) {
  auto pad = XPlusDerivePad(Text("k"), Pattern(16));
  auto whole = Pattern(40, 3);
  auto want = whole;
  for (size_t i = 0; i < want.size(); ++i) want[i] ^= pad[i % 32];
  for (size_t cut : {size_t(0), size_t(10), size_t(32), size_t(33)}) {
    auto bytes = whole;
    std::vector<std::span<uint8_t>> pieces = {std::span(bytes).first(cut), std::span(bytes).subspan(cut)};
    XPlusScramble(pad, pieces);
    EXPECT_EQ(bytes, want) << cut;
  }
}

// A batch stays a batch beneath, and a coalesced run of received datagrams
// stays a run of equal pieces without their salts.
TEST(XPlus, BatchesAndCoalescedRunsKeepTheirShape) {
  asio::io_context io;
  auto raw = std::make_shared<FakeSocket>();
  auto conn = NewXPlusPacketConn(raw, Text("k"));
  std::vector<std::vector<uint8_t>> batch = {Pattern(100, 1), Pattern(100, 2), Pattern(40, 3)};
  ASSERT_FALSE(RunUntilDone(io, conn->SendBatch(batch, {})));
  EXPECT_EQ(raw->batches, 1);
  ASSERT_EQ(raw->sent.size(), 3u);

  std::vector<uint8_t> run;
  for (const auto& w : raw->sent) run.insert(run.end(), w.begin(), w.end());
  raw->Queue(run, 116);
  auto d = RunUntilDone(io, conn->Receive());
  ASSERT_TRUE(d);
  EXPECT_EQ(d->segment, 100u);
  std::vector<std::vector<uint8_t>> back;
  d->ForEach([&](std::span<uint8_t> one) { back.emplace_back(one.begin(), one.end()); });
  EXPECT_EQ(back, batch);
}

// A coalesced run whose pieces are all too short to carry a payload comes
// up empty (Salamander hands such a run up as it is).
TEST(XPlus, RunOfSaltOnlyPiecesComesUpEmpty) {
  asio::io_context io;
  auto raw = std::make_shared<FakeSocket>();
  auto conn = NewXPlusPacketConn(raw, Text("k"));
  raw->Queue(Pattern(48), 16);
  auto d = RunUntilDone(io, conn->Receive());
  ASSERT_TRUE(d);
  EXPECT_EQ(d->bytes.size(), 0u);
  EXPECT_EQ(d->segment, 0u);
}

}  // namespace
}  // namespace corvane::vellquic::hysteria
