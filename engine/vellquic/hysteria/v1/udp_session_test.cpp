// Hysteria (v1) UDP sessions: Hysteria2's session over this wire.
#include "engine/vellquic/hysteria2/udp_session.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "engine/vellquic/hysteria/v1/protocol.h"
#include "engine/vellquic/hysteria2/udp_test_util.h"

namespace corvane::vellquic::hysteria {
namespace {

using namespace std::chrono_literals;
using hysteria2::UDPPacketConn;
using hysteria2::testing::FakeDatagramConn;
using hysteria2::testing::Pattern;

// 15 bytes of host: a 29-byte header.
const Socksaddr kDest = *Socksaddr::Parse("203.113.100.101:54321");

// One session over a fake connection that records what it sends, with the io_context run only from
// Run. Members initialise in declaration order, so io and quic must stay above conn, which is
// built from both.
struct Fixture {
  asio::io_context io;
  std::shared_ptr<FakeDatagramConn> quic = std::make_shared<FakeDatagramConn>(io.get_executor());
  std::shared_ptr<UDPPacketConn> conn =
      UDPPacketConn::New(io.get_executor(), Context::Background(), quic, nullptr, nullptr, &UDPWire());

  // Spawns the awaitable on the session's executor and turns the io_context in 10 ms slices until
  // the result is in or 10 seconds have gone by. The optional spares T a default constructor.
  template <typename T>
  T Run(asio::awaitable<T> aw) {
    std::optional<T> out;
    asio::co_spawn(
        conn->GetExecutor(), [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(aw)); },
        asio::detached);
    auto until = std::chrono::steady_clock::now() + 10s;
    while (!out && std::chrono::steady_clock::now() < until) io.run_for(10ms);
    // run_for leaves the io_context stopped when it runs out of work, and a stopped one would run
    // nothing for the next Run.
    io.restart();
    EXPECT_TRUE(out) << "timed out";
    return std::move(*out);
  }
  Error Write(std::span<const uint8_t> payload) { return Run(conn->WriteTo(payload, kDest)).error(); }
  // Decodes the datagrams in the order they were sent; a decode error is true in a boolean test,
  // hence EXPECT_FALSE.
  std::vector<UDPMessage> Received() {
    std::vector<UDPMessage> out;
    for (const auto& d : quic->sent) {
      UDPMessage m;
      EXPECT_FALSE(DecodeUDPDatagram(m, d));
      out.push_back(std::move(m));
    }
    return out;
  }
};

TEST(HysteriaUDPSession, SizesSplittingAndTheShrunkenPath) {
  struct Case {
    const char* name;
    size_t payload;
    size_t limit;  // the transport's datagram limit
    std::vector<size_t> datagrams;
  };
  // The header leaves 1197 - 29 = 1168 payload bytes per datagram. One byte more goes out in a
  // second datagram of 1 + 29 = 30. At 1097 the first carries 1068, and the other 100 make 129.
  const std::vector<Case> cases = {
      {"largest unsplit", 1168, 1200, {1197}},
      {"smallest split", 1169, 1200, {1197, 30}},
      // Refused at 1,100: split again at 1,097 for the whole packet.
      {"shrunken path", 1168, 1100, {1097, 129}},
      {"largest payload", 65535, 1200, std::vector<size_t>(56, 1197)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.quic->limit = c.limit;
    auto payload = Pattern(c.payload, 3);
    ASSERT_FALSE(f.Write(payload));
    auto got = f.Received();
    std::vector<size_t> sizes;
    for (const auto& d : f.quic->sent) sizes.push_back(d.size());
    // 65535 bytes fill 56 datagrams of 1168, 65408 in all, and the last 127 go in a 57th. Its size
    // is dropped here unchecked; the reassembly below covers its content.
    if (c.payload == 65535) {
      ASSERT_EQ(sizes.size(), 57u);
      sizes.pop_back();
    }
    EXPECT_EQ(sizes, c.datagrams);
    hysteria2::UDPDefragger defragger(&hysteria2::UDPDefragger::Clock::now, kMaxUDPPayload);
    std::optional<UDPMessage> whole;
    for (auto& m : got) {
      // A new session per case makes this its first packet, and the attempt refused on the
      // shrunken path does not move the id on.
      EXPECT_EQ(m.packet_id, 1);
      EXPECT_EQ(m.destination, "203.113.100.101");
      EXPECT_EQ(m.port, 54321);
      if (auto w = defragger.Feed(std::move(m))) whole = std::move(w);
    }
    ASSERT_TRUE(whole);
    EXPECT_EQ(std::vector<uint8_t>(whole->data.begin(), whole->data.end()), payload);
  }
  Fixture f;
  // One byte past the largest payload is refused with an error that names the limit, 65535.
  auto refused = f.Write(Pattern(65536));
  ASSERT_TRUE(refused.As<tarvo::quic::DatagramTooLargeError>());
  EXPECT_EQ(refused.As<tarvo::quic::DatagramTooLargeError>()->max_payload(), 65535u);
}

// Received messages come out with their source: host and port, mapped
// addresses reduced.
TEST(HysteriaUDPSession, ReadsCarryTheirSource) {
  Fixture f;
  const std::vector<std::pair<std::string, std::string>> sources = {{"::ffff:10.1.2.3", "10.1.2.3:53"},
                                                                    {"example.com", "example.com:53"},
                                                                    {"2001:db8::5", "[2001:db8::5]:53"}};
  for (const auto& [host, want] : sources) {
    UDPMessage m;
    m.session_id = 1;
    m.fragment_total = 1;
    m.destination = host;
    m.port = 53;
    auto payload = Pattern(10);
    m.data = payload;
    auto d = PackUDPMessage(m);
    UDPMessage in;
    ASSERT_FALSE(DecodeUDPDatagram(in, d));
    // Queued until Run turns the io_context, so the reference to in is used before this iteration
    // ends.
    asio::dispatch(f.conn->GetExecutor(), [&] { f.conn->InputPacket(std::move(in)); });
    std::vector<uint8_t> buf(100);
    auto r = f.Run(f.conn->ReadFrom(buf));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->from.String(), want);
    EXPECT_EQ(r->n, 10u);
  }
}

// An empty payload ends a Hysteria session's reads (the engine's copy loop
// stops there); Hysteria2's session reads it as an empty packet.
TEST(HysteriaUDPSession, AnEmptyPayloadEndsTheReadsOfThisWireOnly) {
  struct Case {
    const char* name;
    const hysteria2::UDPWire* wire;
    bool ends;
  };
  const std::vector<Case> cases = {{"Hysteria", &UDPWire(), true},
                                   {"Hysteria2", &hysteria2::Hysteria2Wire(), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.conn = UDPPacketConn::New(f.io.get_executor(), Context::Background(), f.quic, nullptr, nullptr, c.wire);
    // The empty packet comes first, so the 5-byte one shows that the end it reports holds for one
    // read only: the next read on the same session succeeds.
    for (size_t size : {size_t{0}, size_t{5}}) {
      auto m = hysteria2::testing::MakeMessage(1, 1, 0, 1, "10.1.2.3", Pattern(size));
      m.port = 53;
      asio::dispatch(f.conn->GetExecutor(), [&] { f.conn->InputPacket(std::move(m)); });
      auto buf = adapter::PacketBuffer::New(100);
      auto r = f.Run(f.conn->ReadPacket(buf));
      if (size == 0 && c.ends) {
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().Is(adapter::ErrEOF())) << r.error().Text();
      } else {
        ASSERT_TRUE(r) << r.error().Text();
        EXPECT_EQ(buf.size(), size);
      }
    }
  }
}

}  // namespace
}  // namespace corvane::vellquic::hysteria
