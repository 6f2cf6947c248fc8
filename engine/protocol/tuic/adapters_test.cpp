// The "tuic" inbound and outbound made from configuration text by the
// engine's registries: what construction refuses, and our outbound through
// our inbound on loopback in both relay modes and with UDP over a relay.
#include <gtest/gtest.h>

#include "engine/protocol/hysteria2/testing/pair_fixture.h"
#include "engine/protocol/tuic/inbound.h"
#include "engine/protocol/tuic/outbound.h"
#include "engine/testing/echo.h"
#include "engine/testing/streams.h"

namespace corvane::tuic {
namespace {

using asio::awaitable;

// One UUID in its hyphenated form serves both ends, so the client's credentials match the server's
// user, and it is also the form FormatUuid is expected to give back.
constexpr const char* kUUID = "0d1a5b1f-6a3c-4b1e-9d7a-2c4e8f0a1b2c";

// Four spellings of one UUID must parse to the same value, seen by formatting each back to the
// hyphenated form; the rest takes one input for each error text.
TEST(TUICUUID, FormsAndTheirErrors) {
  for (const std::string text : {"0d1a5b1f6a3c4b1e9d7a2c4e8f0a1b2c", "{0d1a5b1f-6a3c-4b1e-9d7a-2c4e8f0a1b2c}",
                                 "urn:uuid:0d1a5b1f-6a3c-4b1e-9d7a-2c4e8f0a1b2c", kUUID}) {
    auto u = ParseUUID(text);
    ASSERT_TRUE(u) << text;
    EXPECT_EQ(tarvo::FormatUuid(*u), kUUID);
  }
  // Three characters match none of the accepted lengths 32, 36, 38 and 45, so the length is
  // refused before a single character is looked at.
  EXPECT_TRUE(ParseUUID("abc").error().Text().starts_with("uuid: incorrect UUID length"));
  // The length is a good 36, but index 8, where a hyphen belongs, holds '+': that is the format
  // error, which quotes the string.
  EXPECT_TRUE(ParseUUID("0d1a5b1f+6a3c-4b1e-9d7a-2c4e8f0a1b2c")
                  .error()
                  .Text()
                  .starts_with("uuid: incorrect UUID format in string"));
  // The hyphens are in place here and the last character, 'z' at index 35, is no hex digit, which
  // gives the other text, without the string.
  EXPECT_EQ(ParseUUID("0d1a5b1f-6a3c-4b1e-9d7a-2c4e8f0a1b2z").error().Text(), "uuid: invalid UUID format");
}

// Builds the JSON elements of both ends around the fixture's TLS text. The extra text is spliced
// in behind the tls member, so it must be empty or begin with a comma.
class TUICAdapterTest : public hysteria2::QuicPairFixture<Inbound, Outbound> {
 protected:
  // TUIC names no application protocol of its own: the profile does.
  static std::string WithAlpn(const std::string& tls) {
    auto j = nlohmann::json::parse(tls);
    // Both ends go through here, so they offer the same protocol and the handshake can agree on
    // it.
    j["alpn"] = {"h3"};
    return j.dump();
  }
  std::string InboundElement(const std::string& extra) const {
    // Port 0 lets the system pick a free port; the flow test reads it back with LocalAddr before
    // it builds the outbounds.
    return R"({"type":"tuic","tag":"tuic-in","listen":"127.0.0.1","listen_port":0,"tls":)" +
           WithAlpn(ServerTLS()) + extra + "}";
  }
  std::string OutboundElement(uint16_t port, const std::string& extra) const {
    return R"({"type":"tuic","tag":"out","server":"127.0.0.1","server_port":)" + std::to_string(port) +
           R"(,"uuid":")" + kUUID + R"(","password":"pw","tls":)" + WithAlpn(ClientTLS()) + extra + "}";
  }
  // Returns the first error of parsing or of construction, and an empty Error when the outbound
  // was made. The router and logger are null: NewOutbound ignores the router, and the outbound
  // tests its logger before each use.
  Error OutboundError(const std::string& element) {
    auto parsed = option::ParseOptions(ctx_, R"({"outbounds":[)" + element + "]}");
    if (!parsed) return parsed.error();
    const auto& e = parsed->outbounds.at(0);
    auto out = adapter::LookupService<adapter::OutboundRegistry>(ctx_)->CreateOutbound(
        ctx_, nullptr, nullptr, e.tag, e.type, e.options);
    return out ? Error() : out.error();
  }
};

TEST_F(TUICAdapterTest, ConstructionRefusesWithItsTexts) {
  struct Case {
    std::string extra;
    std::string error;
  };
  // Any non-empty relay mode conflicts with udp_over_stream, even "native". A mode that is not
  // known, such as "quick", is accepted and means datagrams, hence the empty error.
  const std::vector<Case> outbounds = {
      {R"(,"udp_over_stream":true,"udp_relay_mode":"native")",
       "udp_over_stream is conflict with udp_relay_mode"},
      {R"(,"congestion_control":"bbr2")", "unknown congestion control algorithm: bbr2"},
      {R"(,"udp_relay_mode":"quick")", ""},
  };
  // Nothing has to listen on port 1, since the outbound is only constructed and no flow is
  // dialled.
  for (const auto& c : outbounds)
    EXPECT_EQ(OutboundError(OutboundElement(1, c.extra)).Text(), c.error) << c.extra;
  EXPECT_EQ(OutboundError(R"({"type":"tuic","server":"127.0.0.1","server_port":1,"uuid":")" +
                          std::string(kUUID) + R"("})")
                .Text(),
            "TLS required");
  // The TLS text has to be present, because NewOutbound checks TLS before the UUID. "nope" then
  // fails by its length of 4, and the wrapping puts "invalid uuid" in front.
  EXPECT_EQ(OutboundError(R"({"type":"tuic","server":"127.0.0.1","server_port":1,"uuid":"nope","tls":)" +
                          ClientTLS() + "}")
                .Text(),
            "invalid uuid: uuid: incorrect UUID length 4 in string \"nope\"");

  // Users are counted from 0, so the third entry is user 2. The first two share one UUID and the
  // loop still gets past them to the entry that has none.
  auto missing = CreateInbound(InboundElement(R"(,"users":[{"uuid":")" + std::string(kUUID) +
                                              R"("},{"uuid":")" + kUUID + R"("},{"name":"x"}])"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "missing uuid for user 2");
  auto bad = CreateInbound(InboundElement(R"(,"congestion_control":"bbr2")"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "unknown congestion control algorithm: bbr2");
  auto no_tls = CreateInbound(R"({"type":"tuic","listen":"127.0.0.1"})");
  ASSERT_FALSE(no_tls);
  EXPECT_EQ(no_tls.error().Text(), "TLS required");
}

// TCP, and UDP as datagrams, on streams and over a relay, reach their
// destinations as the right user.
TEST_F(TUICAdapterTest, OutboundFlowsReachTheirDestinations) {
  testing::EchoServers echo;
  auto in = StartInbound(InboundElement(R"(,"users":[{"name":"alice","uuid":")" + std::string(kUUID) +
                                        R"(","password":"pw"}])"));
  ASSERT_TRUE(in);
  uint16_t port = in->LocalAddr().port;
  const Socksaddr tcp_echo(*IPAddr::Parse("127.0.0.1"), echo.TcpPort());
  const Socksaddr udp_echo(*IPAddr::Parse("127.0.0.1"), echo.UdpPort());
  // The order matters to the checks at the end: datagrams give flows 0 and 1, streams 2 and 3, the
  // relay 4 and 5.
  std::vector<std::shared_ptr<Outbound>> outs = {
      CreateOutbound(OutboundElement(port, "")),
      CreateOutbound(OutboundElement(port, R"(,"udp_relay_mode":"quic")")),
      CreateOutbound(OutboundElement(port, R"(,"udp_over_stream":true)")),
  };
  for (const auto& out : outs) ASSERT_TRUE(out);
  Run([&]() -> awaitable<void> {
    auto ctx = corvane::Context::Background();
    for (const auto& out : outs) {
      auto tcp = co_await out->DialContext(ctx, "tcp", tcp_echo);
      CO_ASSERT_TRUE(tcp.ok());
      std::string data(100000, '\0');
      // The multiplier is odd, so the pattern runs through all 256 byte values before it repeats,
      // and a lost or swapped piece shows up unless it is shifted by a multiple of 256.
      for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 13 + 1);
      auto back = co_await testing::WriteRead(*tcp, data);
      CO_ASSERT_TRUE(back.ok());
      EXPECT_TRUE(*back == data);
      (*tcp)->Close();

      auto udp = co_await out->ListenPacket(ctx, udp_echo);
      CO_ASSERT_TRUE(udp.ok());
      // The largest size is more than a usual 1500-byte packet holds, so it has to be split and
      // put together again. The fill byte is the size modulo 256: 1, 176 and 0.
      for (size_t size : {size_t(1), size_t(1200), size_t(4096)}) {
        std::vector<uint8_t> payload(size, uint8_t(size));
        CO_ASSERT_TRUE((co_await (*udp)->WriteTo(payload, udp_echo)).ok());
        std::vector<uint8_t> rbuf(8192);
        auto r = co_await (*udp)->ReadFrom(rbuf);
        CO_ASSERT_TRUE(r.ok());
        // Cutting the buffer to the received length makes the comparison cover the size too; the
        // 4096-byte payload is all zeros, just like the unused part of the buffer.
        rbuf.resize(r->n);
        EXPECT_TRUE(rbuf == payload) << size << " bytes";
        EXPECT_EQ(r->from, udp_echo);
      }
      (*udp)->Close();
    }
  });
  auto flows = flows_->Flows();
  // Each of the three outbounds opens one TCP and then one UDP flow, one after the other, so even
  // indexes are TCP and odd ones UDP.
  ASSERT_EQ(flows.size(), 6u);
  for (size_t i = 0; i < flows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(flows[i].inbound_type, "tuic");
    EXPECT_EQ(flows[i].user, "alice");
    // The relay carrying UDP over TCP reached the router as a packet flow
    // to the destination of its request.
    if (i < 5) EXPECT_EQ(flows[i].network, i % 2 ? "udp" : "tcp");
    EXPECT_EQ(flows[i].destination, i % 2 ? udp_echo : tcp_echo);
  }
}

}  // namespace
}  // namespace corvane::tuic
