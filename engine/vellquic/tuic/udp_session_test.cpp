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

// ReadPacket reads as one read of a reader: a buffer with no room left fails
// (the packet is consumed), an empty payload ends the reads (the engine's
// copy loop stops there) and a larger payload is cut to the room.
TEST(TUICAssociation, ReadPacketIntoTheBuffersFreeRoom) {
  struct Case {
    const char* name;
    size_t payload;
    size_t room;  // free bytes left behind what the buffer already holds
    std::string error;
    size_t read;
  };
  const Case cases[] = {
      {"fits", 300, 1000, "", 300},
      {"cut to the room", 300, 100, "", 100},
      {"no room", 10, 0, "short buffer", 0},
      {"no room for an empty payload either", 0, 0, "short buffer", 0},
      {"empty payload", 0, 100, "EOF", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    for (size_t payload : {c.payload, size_t{5}}) {
      auto m = hysteria2::testing::MakeMessage(0, 1, 0, 1, "1.2.3.4", Pattern(payload));
      m.port = 53;
      asio::dispatch(f.conn->GetExecutor(),
                     [conn = f.conn, m = std::move(m)]() mutable { conn->InputPacket(std::move(m)); });
    }
    auto buf = adapter::PacketBuffer::New(2000);
    buf.Extend(buf.Tailroom() - c.room);
    size_t held = buf.size();
    auto read = [&]() {
      std::optional<Result<Socksaddr>> out;
      asio::co_spawn(
          f.conn->GetExecutor(),
          [&]() -> asio::awaitable<void> { out.emplace(co_await f.conn->ReadPacket(buf)); }, asio::detached);
      while (!out) f.io.run_one();
      f.io.restart();
      return *out;
    };
    auto got = read();
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(got->String(), "1.2.3.4:53");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.error);
    }
    EXPECT_EQ(buf.size() - held, c.read);
    // The first packet is gone either way: the next read takes the second.
    buf = adapter::PacketBuffer::New(100);
    auto next = read();
    ASSERT_TRUE(next) << next.error().Text();
    EXPECT_EQ(buf.size(), 5u);
  }
}

}  // namespace
}  // namespace corvane::vellquic::tuic
