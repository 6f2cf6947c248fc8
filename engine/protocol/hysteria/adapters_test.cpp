// The "hysteria" inbound and outbound made from configuration text by the
// engine's registries: speeds, what construction refuses, and our outbound
// through our inbound on loopback.
#include <gtest/gtest.h>

#include "engine/protocol/hysteria/inbound.h"
#include "engine/protocol/hysteria/outbound.h"
#include "engine/protocol/hysteria2/testing/pair_fixture.h"
#include "engine/testing/echo.h"
#include "engine/testing/streams.h"

namespace corvane::hysteria {
namespace {

using asio::awaitable;

// Speeds decode to bytes per second. A rate in bits is divided by eight: "100 Mbps" is 100,000,000
// / 8 = 12,500,000, while "100MB" stays 100,000,000. Case counts for rates, so "mbps" is refused,
// but not for sizes, so "mb" and "eib" pass. A bare JSON number is taken as bytes, yet the string
// "100" is refused for its missing unit. Space is allowed between number and unit, not in front.
TEST(HysteriaSpeed, RatesWithTheirCaseThenSizesWithout) {
  struct Case {
    std::string json;
    uint64_t want;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"("100 Mbps")", 12500000, ""},
      {R"("100MB")", 100000000, ""},
      {R"("100 mb")", 100000000, ""},
      {R"("1 KiB")", 1024, ""},
      {R"("10 KBps")", 10000, ""},
      {R"("8 Kbps")", 1000, ""},
      {R"("2 Tbps")", 250000000000, ""},
      {R"("1 eib")", uint64_t{1} << 60, ""},
      {"20000", 20000, ""},
      {R"("100 mbps")", 0, "unsupported unit:  mbps"},
      {R"("100")", 0, "unsupported unit: "},
      {R"("fast")", 0, "invalid format: fast"},
      {R"(" 100 Mbps")", 0, "invalid format:  100 Mbps"},
      {R"("99999999999999999999 b")", 0,
       "parse 99999999999999999999: parse integer \"99999999999999999999\": value out of range"},
  };
  // An empty error text marks a case that must decode. For refused cases only the message is
  // compared, not the value left in s.
  for (const auto& c : cases) {
    Speed s;
    Error err = DecodeValue(Context::Background(), option::JsonValue::parse(c.json), s);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << c.json << ": " << err.Text();
      EXPECT_EQ(s.value, c.want) << c.json;
    } else {
      EXPECT_EQ(err.Text(), c.error) << c.json;
    }
  }
  // An unset speed falls back to the figure in megabits: 8 × 1,000,000 / 8 = 1,000,000 bytes per
  // second. A set speed wins over that figure.
  EXPECT_EQ(RateOf(Speed{}, 8), 1000000u);
  EXPECT_EQ(RateOf(Speed{5000}, 8), 5000u);
}

// Builds the JSON elements the tests feed to the registries. The extra text is pasted in right
// after the TLS block, so when it is not empty it must begin with a comma. The inbound listens on
// port 0, which lets the system choose; tests read the real port from the started inbound and pass
// it to OutboundElement.
class HysteriaAdapterTest : public hysteria2::QuicPairFixture<Inbound, Outbound> {
 protected:
  std::string InboundElement(const std::string& extra) const {
    return R"({"type":"hysteria","tag":"hy-in","listen":"127.0.0.1","listen_port":0,"tls":)" + ServerTLS() +
           extra + "}";
  }
  std::string OutboundElement(uint16_t port, const std::string& extra) const {
    return R"({"type":"hysteria","tag":"out","server":"127.0.0.1","server_port":)" + std::to_string(port) +
           R"(,"up_mbps":100,"down_mbps":100,"tls":)" + ClientTLS() + extra + "}";
  }
  // Parses the element as part of a whole configuration and then has the registry build it. The
  // result is the error of whichever step fails first, or an empty Error if both succeed.
  Error OutboundError(const std::string& element) {
    auto parsed = option::ParseOptions(ctx_, R"({"outbounds":[)" + element + "]}");
    if (!parsed) return parsed.error();
    const auto& e = parsed->outbounds.at(0);
    auto out = adapter::LookupService<adapter::OutboundRegistry>(ctx_)->CreateOutbound(
        ctx_, nullptr, nullptr, e.tag, e.type, e.options);
    return out ? Error() : out.error();
  }
};

// Each outbound element is complete except for one fault, so the expected text can be tied to that
// fault. The inbound is taken through its checks in order: TLS, then upload speed, then download
// speed.
TEST_F(HysteriaAdapterTest, ConstructionRefusesWithItsTexts) {
  const std::string tls = R"(,"tls":)" + ClientTLS();
  struct Case {
    std::string element;
    std::string error;
  };
  // "10 KBps" and 16383 are well-formed speeds of 10,000 and 16,383 bytes per second, yet they are
  // refused as invalid, with a text apart from that of a missing speed.
  const std::vector<Case> outbounds = {
      {R"({"type":"hysteria","server":"127.0.0.1","server_port":1,"up_mbps":10,"down_mbps":10})",
       "TLS required"},
      {R"({"type":"hysteria","server":"127.0.0.1","server_port":1,"up_mbps":10,"down_mbps":10,"tls":{"enabled":false}})",
       "TLS required"},
      {R"({"type":"hysteria","server":"127.0.0.1","server_port":1,"down_mbps":10)" + tls + "}",
       "missing upload speed"},
      {R"({"type":"hysteria","server":"127.0.0.1","server_port":1,"up":"10 KBps","down_mbps":10)" + tls + "}",
       "invalid upload speed"},
      {R"({"type":"hysteria","server":"127.0.0.1","server_port":1,"up_mbps":10)" + tls + "}",
       "missing download speed"},
      {R"({"type":"hysteria","server":"127.0.0.1","server_port":1,"up_mbps":10,"down":16383)" + tls + "}",
       "invalid download speed"},
      {R"({"type":"hysteria","server":"127.0.0.1","server_port":1,"up_mbps":10,"down_mbps":10,"server_ports":["9"])" +
           tls + "}",
       "bad port range: 9"},
  };
  for (const auto& c : outbounds) {
    EXPECT_EQ(OutboundError(c.element).Text(), c.error) << c.element;
  }
  // Only the presence of an error is checked here; the wording for bad base64 is left open.
  auto bad_auth = OutboundError(R"({"type":"hysteria","server":"127.0.0.1","server_port":1,"up_mbps":10,)"
                                R"("down_mbps":10,"auth":"not base64!")" +
                                tls + "}");
  EXPECT_TRUE(bad_auth);

  auto no_tls = CreateInbound(R"({"type":"hysteria","listen":"127.0.0.1","up_mbps":1,"down_mbps":1})");
  ASSERT_FALSE(no_tls);
  EXPECT_EQ(no_tls.error().Text(), "TLS required");
  auto no_rates = CreateInbound(InboundElement(""));
  ASSERT_FALSE(no_rates);
  EXPECT_EQ(no_rates.error().Text(), "missing upload speed configuration");
  auto no_down = CreateInbound(InboundElement(R"(,"up":1)"));
  ASSERT_FALSE(no_down);
  EXPECT_EQ(no_down.error().Text(), "missing download speed configuration");
  // The inbound accepts rates as low as one byte per second, although the outbound above refuses
  // 16,383.
  EXPECT_TRUE(CreateInbound(InboundElement(R"(,"up":1,"down":1)")));
}

// Users by position ("auth_str", else "auth" as text): a text given twice
// belongs to its later user; a user without a name leaves the flow without
// one. TCP and UDP reach their destinations, under XPlus too.
TEST_F(HysteriaAdapterTest, OutboundFlowsReachTheirDestinationsAsTheRightUser) {
  testing::EchoServers echo;
  // alice and carol share one text, so flows that log in with it must show up as carol. The second
  // user has an empty name and is known only by its "auth" value.
  auto in = StartInbound(InboundElement(
      R"(,"up_mbps":100,"down_mbps":100,"obfs":"xplus-key","users":[{"name":"alice","auth_str":"shared"},)"
      R"({"name":"","auth":"YW5vbg=="},{"name":"carol","auth_str":"shared"}])"));
  ASSERT_TRUE(in);
  uint16_t port = in->LocalAddr().port;
  auto named = CreateOutbound(OutboundElement(port, R"(,"auth_str":"shared","obfs":"xplus-key")"));
  auto anonymous = CreateOutbound(OutboundElement(port, R"(,"auth":"YW5vbg==","obfs":"xplus-key")"));
  auto tcp_only =
      CreateOutbound(OutboundElement(port, R"(,"auth_str":"shared","obfs":"xplus-key","network":"tcp")"));
  ASSERT_TRUE(named && anonymous && tcp_only);
  const Socksaddr tcp_echo(*IPAddr::Parse("127.0.0.1"), echo.TcpPort());
  const Socksaddr udp_echo(*IPAddr::Parse("127.0.0.1"), echo.UdpPort());
  Run([&]() -> awaitable<void> {
    auto ctx = corvane::Context::Background();
    for (const auto& out : {named, anonymous}) {
      auto tcp = co_await out->DialContext(ctx, "tcp", tcp_echo);
      CO_ASSERT_TRUE(tcp.ok());
      // The pattern repeats every 256 bytes, so lost, doubled or shifted data would show, which a
      // constant fill would hide.
      std::string data(200000, '\0');
      for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 13 + 1);
      auto back = co_await testing::WriteRead(*tcp, data);
      CO_ASSERT_TRUE(back.ok());
      EXPECT_TRUE(*back == data) << "got " << back->size() << " bytes";
      (*tcp)->Close();

      auto udp = co_await out->ListenPacket(ctx, udp_echo);
      CO_ASSERT_TRUE(udp.ok());
      // The sizes run from a single byte to 4096, which is more than one QUIC packet of usual size
      // can carry.
      for (size_t size : {size_t(1), size_t(1200), size_t(4096)}) {
        std::vector<uint8_t> payload(size, uint8_t(size));
        CO_ASSERT_TRUE((co_await (*udp)->WriteTo(payload, udp_echo)).ok());
        std::vector<uint8_t> rbuf(8192);
        auto r = co_await (*udp)->ReadFrom(rbuf);
        CO_ASSERT_TRUE(r.ok());
        // Cutting the buffer to the received count makes the comparison check the length as well
        // as the content.
        rbuf.resize(r->n);
        EXPECT_TRUE(rbuf == payload) << size << " bytes";
        EXPECT_EQ(r->from, udp_echo);
      }
      (*udp)->Close();
    }
    // The outbound limited to "tcp" must refuse packets outright, and "ip" as an unknown network,
    // while "tcp4" still counts as TCP.
    auto refused = co_await tcp_only->ListenPacket(ctx, udp_echo);
    EXPECT_FALSE(refused.ok());
    auto unsupported = co_await tcp_only->DialContext(ctx, "ip", tcp_echo);
    CO_ASSERT_TRUE(!unsupported.ok());
    EXPECT_EQ(unsupported.error().Text(), "unsupported network: ip");
    auto tcp = co_await tcp_only->DialContext(ctx, "tcp4", tcp_echo);
    CO_ASSERT_TRUE(tcp.ok());
    auto back = co_await testing::WriteRead(*tcp, std::string("tcp only"));
    EXPECT_TRUE(back.ok() && *back == "tcp only");
    (*tcp)->Close();
  });
  auto flows = flows_->Flows();
  // Two flows each from the named and the anonymous outbound, TCP before UDP, plus one from
  // tcp_only. The two refused calls must not reach the inbound.
  ASSERT_EQ(flows.size(), 5u);
  // Both arrays run in the order the flows were opened; the expected destination follows from the
  // first letter of the network.
  const char* users[] = {"carol", "carol", "", "", "carol"};
  const char* networks[] = {"tcp", "udp", "tcp", "udp", "tcp"};
  for (size_t i = 0; i < flows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(flows[i].inbound, "hy-in");
    EXPECT_EQ(flows[i].inbound_type, "hysteria");
    EXPECT_EQ(flows[i].user, users[i]);
    EXPECT_EQ(flows[i].network, networks[i]);
    EXPECT_EQ(flows[i].destination, networks[i][0] == 'u' ? udp_echo : tcp_echo);
    EXPECT_EQ(flows[i].source.addr, *IPAddr::Parse("127.0.0.1"));
  }
  // carol has two TCP flows, from named and from tcp_only, and one UDP flow.
  EXPECT_EQ(logger_->Count("[carol] inbound connection to " + tcp_echo.String()), 2u);
  EXPECT_EQ(logger_->Count("[carol] inbound packet connection to " + udp_echo.String()), 1u);
  // A user without a name must be left out of the log line, not shown as empty brackets.
  EXPECT_EQ(logger_->Count("[] inbound"), 0u);
  // This line carries no user, so it counts all three TCP flows, the anonymous one included.
  EXPECT_EQ(logger_->Count("inbound connection from 127.0.0.1:"), 3u);
}

// A change of the default interface drops the connection; the next dial
// makes a new one.
TEST_F(HysteriaAdapterTest, InterfaceChangeReplacesTheConnection) {
  testing::EchoServers echo;
  auto in = StartInbound(InboundElement(R"(,"up_mbps":100,"down_mbps":100,"users":[{"auth_str":"pw"}])"));
  ASSERT_TRUE(in);
  auto out = CreateOutbound(OutboundElement(in->LocalAddr().port, R"(,"auth_str":"pw")"));
  ASSERT_TRUE(out);
  const Socksaddr to(*IPAddr::Parse("127.0.0.1"), echo.TcpPort());
  Run([&]() -> awaitable<void> {
    auto first = co_await out->DialContext(corvane::Context::Background(), "tcp", to);
    CO_ASSERT_TRUE(first.ok());
    auto back = co_await testing::WriteRead(*first, std::string("before"));
    EXPECT_TRUE(back.ok() && *back == "before");
    // Kept to compare with later: a second dial that works would not by itself prove that the
    // connection was replaced.
    auto before = out->client()->CurrentConnection();
    out->InterfaceUpdated();
    std::vector<uint8_t> buf(16);
    // The stream opened earlier ran on the dropped connection, so its read has to end with an
    // error and not wait for data.
    auto dead = co_await (*first)->Read(buf);
    EXPECT_FALSE(dead.ok());
    auto second = co_await out->DialContext(corvane::Context::Background(), "tcp", to);
    CO_ASSERT_TRUE(second.ok());
    back = co_await testing::WriteRead(*second, std::string("after"));
    EXPECT_TRUE(back.ok() && *back == "after");
    EXPECT_NE(out->client()->CurrentConnection(), before);
    (*second)->Close();
  });
}

}  // namespace
}  // namespace corvane::hysteria
