// TUIC associations: Hysteria2's session over TUIC's packets.
#include "engine/vellquic/hysteria2/udp_session.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "engine/vellquic/hysteria2/udp_test_util.h"
#include "engine/vellquic/tuic/protocol.h"
#include "engine/vellquic/tuic/udp.h"

namespace corvane::vellquic::tuic {
namespace {

using namespace std::chrono_literals;
using hysteria2::UDPPacketConn;
using hysteria2::testing::FakeDatagramConn;
using hysteria2::testing::Pattern;

// An IPv4 destination: a 17-byte header, room for 1,180 bytes at 1,197.
const Socksaddr kDest = *Socksaddr::Parse("1.2.3.4:53");

struct Fixture {
  asio::io_context io;
  std::shared_ptr<FakeDatagramConn> quic = std::make_shared<FakeDatagramConn>(io.get_executor());
  std::shared_ptr<UDPPacketConn> conn =
      UDPPacketConn::New(io.get_executor(), Context::Background(), quic, nullptr, nullptr, &UDPWire());

  Error Write(std::span<const uint8_t> payload, Socksaddr to = kDest) {
    std::optional<Result<size_t>> out;
    asio::co_spawn(
        conn->GetExecutor(),
        [&]() -> asio::awaitable<void> { out.emplace(co_await conn->WriteTo(payload, to)); }, asio::detached);
    while (!out) io.run_one();
    io.restart();
    return out->error();
  }
  std::vector<size_t> Sizes() {
    std::vector<size_t> sizes;
    for (const auto& d : quic->sent) sizes.push_back(d.size());
    quic->sent.clear();
    return sizes;
  }
  std::vector<UDPMessage> Received() {
    std::vector<UDPMessage> out;
    for (const auto& d : quic->sent) {
      UDPMessage m;
      EXPECT_FALSE(DecodePacketDatagram(m, d));
      out.push_back(std::move(m));
    }
    return out;
  }
};

TEST(TUICAssociation, SplitsAtTheLimitAndKeepsALoweredOne) {
  Fixture f;
  ASSERT_FALSE(f.Write(Pattern(1180)));
  EXPECT_EQ(f.Sizes(), std::vector<size_t>{1197});
  ASSERT_FALSE(f.Write(Pattern(1181)));
  auto split = f.Received();
  ASSERT_EQ(split.size(), 2u);
  EXPECT_EQ(split[1].destination, "");  // later fragments carry no address
  EXPECT_EQ(f.Sizes(), (std::vector<size_t>{1197, 12}));

  // Refused at 1,150: split at 1,147, and so is every later packet.
  f.quic->limit = 1150;
  ASSERT_FALSE(f.Write(Pattern(1180)));
  EXPECT_EQ(f.Sizes(), (std::vector<size_t>{1147, 61}));
  f.quic->limit = 1200;
  size_t attempts = f.quic->attempts;
  ASSERT_FALSE(f.Write(Pattern(1140)));
  EXPECT_EQ(f.Sizes(), (std::vector<size_t>{1147, 21}));
  EXPECT_EQ(f.quic->attempts, attempts + 2);  // no datagram was refused
}

TEST(TUICAssociation, StreamModeSendsWholePacketsAndBadDestinationsFailFirst) {
  Fixture f;
  EXPECT_EQ(f.Write(Pattern(10), Socksaddr()).Text(), "invalid destination address");
  f.quic->reliable = true;
  ASSERT_FALSE(f.Write(Pattern(60000)));
  auto got = f.Received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].fragment_total, 1);
  EXPECT_EQ(got[0].data.size(), 60000u);
  // The refused write used no packet ID.
  EXPECT_EQ(got[0].packet_id, 1);
  EXPECT_EQ(got[0].destination, "1.2.3.4");
  EXPECT_EQ(got[0].port, 53);
}

// An empty payload ends the reads: the engine's copy loop stops there.
TEST(TUICAssociation, AnEmptyPayloadEndsTheReads) {
  Fixture f;
  auto m = hysteria2::testing::MakeMessage(0, 1, 0, 1, "1.2.3.4", {});
  m.port = 53;
  asio::dispatch(f.conn->GetExecutor(), [&] { f.conn->InputPacket(std::move(m)); });
  std::optional<Result<Socksaddr>> out;
  auto buf = adapter::PacketBuffer::New(100);
  asio::co_spawn(
      f.conn->GetExecutor(),
      [&]() -> asio::awaitable<void> { out.emplace(co_await f.conn->ReadPacket(buf)); }, asio::detached);
  while (!out) f.io.run_one();
  ASSERT_FALSE(*out);
  EXPECT_TRUE(out->error().Is(adapter::ErrEOF())) << out->error().Text();
}

}  // namespace
}  // namespace corvane::vellquic::tuic
