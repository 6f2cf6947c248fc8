// Pre-match: what a packet-level inbound is told before it accepts a flow,
// and the address rewriting of directly routed ICMP echoes.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "engine/adapter/manager.h"
#include "engine/adapter/service_map.h"
#include "engine/common/dialer/dialer.h"
#include "engine/option/options.h"
#include "engine/route/direct_route.h"
#include "engine/route/router.h"
#include "engine/route/rule/action.h"
#include "engine/testing/coro.h"
#include "engine/testing/logger.h"

namespace corvane::route {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Reads two digits at a time, so "4500" becomes the bytes 0x45 and 0x00. The bound i + 1 < size
// drops a lone last digit, and text that is not hex makes std::stoi throw, which fails the test.
std::vector<uint8_t> Hex(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(uint8_t(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// Writes lowercase digits, high half first, so 0xc6 gives "c6". Packets are compared as text, so
// expected strings must be in lowercase too.
std::string ToHex(std::span<const uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t b : bytes) {
    s.push_back(digits[b >> 4]);
    s.push_back(digits[b & 15]);
  }
  return s;
}

// The parse result is dereferenced without a check, so pass only literals that are valid IPv4 or
// IPv6 addresses.
IPAddr Addr(std::string_view text) { return *IPAddr::Parse(text); }

// Echoes between 10.0.0.2 and 192.0.2.10 that the client sent to the fake
// 198.18.0.5, and their IPv6 counterparts (fd00::2, 2001:db8::10, fc00::5).
// Expected bytes were built apart from the code under test.
TEST(DirectRoute, RewriteRecomputesChecksums) {
  struct Case {
    const char* name;
    // True rewrites the source address, as for a reply on its way back; false rewrites the
    // destination, as for a request on its way out.
    bool source;
    const char* address;
    const char* in;
    const char* want;  // empty: refused, packet unchanged
  };
  // How the checksums move: in the first row the destination words c612 + 0005 = c617 become c000
  // + 020a = c20a, which is 040d less, so the IPv4 header checksum grows from 9890 to 9c9d. The
  // ICMP checksum 1927 stays, since ICMPv4 does not cover addresses. ICMPv6 does, and IPv6 has no
  // header checksum: fc05 becomes 2dc9, ce3c less, and a7d7 + ce3c = 17613 folds to 7614. The
  // hop-by-hop row needs the same change 8 bytes further on; the UDP row keeps abcd.
  const Case cases[] = {
      {"v4 request to resolved", false, "192.0.2.10",
       "4500002012340000400198900a000002c6120005080019270007000170696e67",
       "450000201234000040019c9d0a000002c000020a080019270007000170696e67"},
      {"v4 reply from fake", true, "198.18.0.5",
       "450000201234000040019c9dc000020a0a000002000021270007000170696e67",
       "450000201234000040019890c61200050a000002000021270007000170696e67"},
      {"v6 request to resolved", false, "2001:db8::10",
       "60000000000c3a40fd000000000000000000000000000002fc0000000000000000000000000000058000a7d70007000170696"
       "e67",
       "60000000000c3a40fd00000000000000000000000000000220010db8000000000000000000000010800076140007000170696"
       "e67"},
      {"v6 reply from fake", true, "fc00::5",
       "60000000000c3a4020010db8000000000000000000000010fd000000000000000000000000000002810075140007000170696"
       "e67",
       "60000000000c3a40fc000000000000000000000000000005fd0000000000000000000000000000028100a6d70007000170696"
       "e67"},
      {"v6 behind hop-by-hop options", false, "2001:db8::10",
       "6000000000140040fd000000000000000000000000000002fc0000000000000000000000000000053a000104000000008000a"
       "7d700"
       "07000170696e67",
       "6000000000140040fd00000000000000000000000000000220010db80000000000000000000000103a0001040000000080007"
       "61400"
       "07000170696e67"},
      {"v6 UDP: addresses only", false, "2001:db8::10",
       "60000000000c1140fd000000000000000000000000000002fc00000000000000000000000000000503e80035000cabcd646e7"
       "321",
       "60000000000c1140fd00000000000000000000000000000220010db800000000000000000000001003e80035000cabcd646e7"
       "321"},
      {"v4 packet, v6 address", false, "2001:db8::10",
       "450000201234000040019c9dc000020a0a000002000021270007000170696e67", ""},
      {"v6 packet, v4 address", true, "192.0.2.10",
       "60000000000c3a40fd000000000000000000000000000002fc0000000000000000000000000000058000a7d70007000170696"
       "e67",
       ""},
      {"short v4 header", false, "192.0.2.10", "4500002012340000400198900a000002c612", ""},
      {"short v6 header", false, "2001:db8::10", "60000000000c3a40fd00", ""},
      {"not IP", false, "192.0.2.10", "5500002012340000400198900a000002c6120005", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Decoded afresh for each case because the rewrite works in place on this buffer.
    auto packet = Hex(c.in);
    Error err = c.source ? RewritePacketSource(packet, Addr(c.address))
                         : RewritePacketDestination(packet, Addr(c.address));
    // A refusal must also leave the bytes alone: the short rows hold 18 and 10 bytes, under the 20
    // and 40 of their fixed headers, while the "not IP" row has a full 20 bytes and fails on its
    // version digit 5 alone.
    if (std::string_view(c.want).empty()) {
      EXPECT_TRUE(err);
      EXPECT_EQ(ToHex(packet), c.in);
    } else {
      EXPECT_FALSE(err) << err.Text();
      EXPECT_EQ(ToHex(packet), c.want);
    }
  }
}

// ---- pre-match through the router ----

// Packets the client would get back, or that went on towards the peer.
struct PacketLog : adapter::DirectRouteContext {
  // Stores hex text rather than the buffer, so a test can compare whole packets after the buffer
  // is gone.
  Error WritePacket(adapter::PacketBuffer packet) override {
    packets.push_back(ToHex(packet.Bytes()));
    return {};
  }
  std::vector<std::string> packets;
};

// The far end of a direct route. It keeps what the router handed over, so a test can check the
// metadata, read the packets that arrived in sent, and play the peer by writing replies into back.
class PacketDestination : public adapter::DirectRouteDestination {
 public:
  Error WritePacket(adapter::PacketBuffer packet) override {
    sent.push_back(ToHex(packet.Bytes()));
    return {};
  }
  Error Close() override { return {}; }
  bool IsClosed() const override { return false; }
  std::vector<std::string> sent;
  adapter::InboundContext metadata;
  // The context as it reached the outbound, which may differ from the one given to PreMatch:
  // replies written here pass through any address rewriting before the client's PacketLog sees
  // them.
  adapter::DirectRouteContextPtr back;
};

class TestOutbound : public adapter::DirectRouteOutbound {
 public:
  // The network list is what sets the two instances apart. "proxy" is of this same class and so
  // has NewDirectRouteConnection as well, yet the tests expect it to be refused for ICMP because
  // its list lacks "icmp".
  TestOutbound(std::string tag, std::vector<std::string> network) : tag_(std::move(tag)), network_(network) {}
  std::string Tag() const override { return tag_; }
  std::string Type() const override { return "test"; }
  std::vector<std::string> Dependencies() const override { return {}; }
  std::vector<std::string> Network() const override { return network_; }
  // Pre-match has to answer without opening a connection, so dialing fails here and in
  // ListenPacket with a text that no case expects.
  asio::awaitable<Result<adapter::StreamPtr>> DialContext(ContextPtr, std::string, Socksaddr) override {
    co_return Error::New("no dial here");
  }
  asio::awaitable<Result<adapter::DatagramSocketPtr>> ListenPacket(ContextPtr, Socksaddr) override {
    co_return Error::New("no dial here");
  }
  // Takes each request and ignores the timeout. Whether a flow may come here at all is decided by
  // the router beforehand.
  Result<adapter::DirectRouteDestinationPtr> NewDirectRouteConnection(const adapter::InboundContext& metadata,
                                                                      adapter::DirectRouteContextPtr back,
                                                                      std::chrono::nanoseconds) override {
    auto d = std::make_shared<PacketDestination>();
    d->metadata = metadata;
    d->back = std::move(back);
    last = d;
    return adapter::DirectRouteDestinationPtr(d);
  }
  // Kept with its concrete type so tests can reach sent, metadata and back. It holds just the
  // latest destination and stays null until one is made.
  std::shared_ptr<PacketDestination> last;

 private:
  std::string tag_;
  std::vector<std::string> network_;
};

// Answers by family, as a resolver asked for one family would.
class FamilyDNS : public dialer::DialerDNSRouter {
 public:
  asio::awaitable<Result<std::vector<IPAddr>>> Lookup(ContextPtr, std::string domain,
                                                      dialer::DNSQueryOptions options) override {
    // Noted before the name is looked up, so queries that fail are counted too.
    strategies.push_back(options.Strategy);
    auto it = names.find(domain);
    if (it == names.end()) co_return Error::New("no such name: " + domain);
    std::vector<IPAddr> out;
    // Filters by the strategy asked for and keeps the listed order; strategies other than the two
    // below return both families. A known name left with no address fails with "no records", an
    // unknown one with "no such name", so an error text tells which happened.
    for (const auto& a : it->second) {
      if (options.Strategy == option::DomainStrategy::kIPv6Only && a.Is4()) continue;
      if (options.Strategy == option::DomainStrategy::kIPv4Only && a.Is6()) continue;
      out.push_back(a);
    }
    if (out.empty()) co_return Error::New("no records: " + domain);
    co_return out;
  }
  std::map<std::string, std::vector<IPAddr>> names;
  std::vector<option::DomainStrategy> strategies;
};

class FakeStore : public adapter::FakeIPStore {
 public:
  bool Contains(const IPAddr& a) const override { return Prefix{Addr("198.18.0.0"), 15}.Contains(a); }
  // Only two addresses in the range have a name; for the others Contains is true while this gives
  // nullopt.
  std::optional<std::string> Lookup(const IPAddr& a) const override {
    if (a == Addr("198.18.0.5")) return "echo.test";
    if (a == Addr("198.18.0.6")) return "v4only.test";
    return std::nullopt;
  }
};

// Exists to hand out the fake address store through FakeIP; the other members are the least the
// interface demands.
class FakeTransports : public adapter::DNSTransportManager {
 public:
  Error Start(adapter::StartStage) override { return {}; }
  Error Close() override { return {}; }
  void Initialize(Fallback) override {}
  Error Create(const ContextPtr&, std::shared_ptr<log::ContextLogger>, const std::string&, const std::string&,
               std::shared_ptr<option::Record>) override {
    return Error::New("not here");
  }
  adapter::DNSTransportPtr Default() override { return nullptr; }
  std::optional<adapter::DNSTransportPtr> Transport(const std::string&) override { return std::nullopt; }
  std::vector<adapter::DNSTransportPtr> Transports() override { return {}; }
  std::shared_ptr<adapter::FakeIPStore> FakeIP() const override { return store; }
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
};

// A router over the given rules, with outbounds "direct" (packets too) and
// "proxy" (streams and datagrams only); `default_tag` is the default.
class PreMatchTest : public ::testing::Test {
 protected:
  // May be called again within a test: context, managers and router are made anew, while direct,
  // proxy, dns and transports persist with whatever they have recorded. The ASSERT macros return
  // only from this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop as well.
  void Build(const std::string& rules, const std::string& default_tag = "direct") {
    ctx = adapter::ContextWithServiceMap(Context::Background());
    auto registry = std::make_shared<adapter::OutboundRegistry>();
    // The factory ignores the options and returns the fixture's own objects, so the outbound the
    // router picks is the one whose last a test inspects. Any tag but "direct" yields proxy.
    registry->Register(
        "test", [] { return std::make_shared<option::StubOptions>(); },
        [this](const ContextPtr&, adapter::RouterPtr, adapter::LoggerPtr, const std::string& tag,
               adapter::OptionsPtr) -> Result<adapter::OutboundPtr> {
          return tag == "direct" ? adapter::OutboundPtr(direct) : adapter::OutboundPtr(proxy);
        });
    auto endpoints =
        std::make_shared<adapter::EndpointManager>(logger, std::make_shared<adapter::EndpointRegistry>());
    outbounds = std::make_shared<adapter::OutboundManager>(logger, registry, endpoints, default_tag);
    for (const char* tag : {"direct", "proxy"})
      ASSERT_FALSE(outbounds->Create(ctx, nullptr, logger, tag, "test", nullptr));
    for (auto stage : adapter::ListStartStages()) ASSERT_FALSE(outbounds->Start(stage));
    // NewRouter receives neither the outbounds nor the DNS parts as arguments; the context is its
    // link to them, so they are registered before it is built. The explicit template arguments
    // file the fakes under their interface types, and TearDown must name the same ones.
    adapter::RegisterService(ctx, outbounds);
    adapter::RegisterService<dialer::DialerDNSRouter>(ctx, dns);
    adapter::RegisterService<adapter::DNSTransportManager>(ctx, transports);
    // The rules are a JSON array pasted in as text, so "[]" gives {"route":{"rules":[]}}.
    auto parsed = option::ParseOptions(ctx, R"({"route":{"rules":)" + rules + "}}");
    ASSERT_TRUE(parsed) << parsed.error().Text();
    auto r = NewRouter(ctx, log::NewNOPFactory(), *parsed->route, option::DNSOptions{});
    ASSERT_TRUE(r);
    router = *r;
    ASSERT_FALSE(router->Initialize(parsed->route->rules, {}));
  }
  // Answers calls this after each case and gtest calls it once more at the end, so it runs twice
  // on the last context.
  void TearDown() override {
    if (auto map = adapter::ServiceMapFromContext(ctx)) {
      map->Unregister(outbounds);
      map->Unregister<dialer::DialerDNSRouter>(dns);
      map->Unregister<adapter::DNSTransportManager>(transports);
    }
  }
  // Drives the coroutine to its end on io, so tests stay synchronous. The metadata is taken by
  // value, which lets a caller use the same flow for a second call.
  Result<adapter::DirectRouteDestinationPtr> PreMatch(adapter::InboundContext m,
                                                      adapter::DirectRouteContextPtr back) {
    return corvane::testing::RunUntilDone(io, router->PreMatch(std::move(m), std::move(back), 30s, false));
  }
  // Port 0 is the default because ICMP has no ports; TCP and UDP cases pass their own.
  static adapter::InboundContext Flow(const std::string& network, std::string_view source,
                                      std::string_view destination, uint16_t port = 0) {
    adapter::InboundContext m;
    m.network = network;
    m.source = Socksaddr(Addr(source), 40000);
    m.destination = Socksaddr(Addr(destination), port);
    return m;
  }

  asio::io_context io;
  ContextPtr ctx;
  std::shared_ptr<corvane::testing::CaptureLogger> logger =
      std::make_shared<corvane::testing::CaptureLogger>();
  std::shared_ptr<TestOutbound> direct =
      std::make_shared<TestOutbound>("direct", std::vector<std::string>{"tcp", "udp", "icmp"});
  std::shared_ptr<TestOutbound> proxy =
      std::make_shared<TestOutbound>("proxy", std::vector<std::string>{"tcp", "udp"});
  std::shared_ptr<FamilyDNS> dns = std::make_shared<FamilyDNS>();
  std::shared_ptr<FakeTransports> transports = std::make_shared<FakeTransports>();
  std::shared_ptr<adapter::OutboundManager> outbounds;
  std::shared_ptr<adapter::Router> router;
};

// What each flow is told, by its network and the rule it meets. "accept" is
// neither a destination nor an error; "direct" a route through the direct
// outbound; else the refusal's text ("rejected" for a reject rule's).
TEST_F(PreMatchTest, Answers) {
  struct Case {
    const char* name;
    std::string rules;
    const char* network;
    const char* want;
    // Set to "proxy" where "direct" must come from the rule and not from the default, or where the
    // default itself has to refuse.
    const char* default_tag = "direct";
  };
  const std::string reject_reply = R"([{"action":"reject","method":"reply"}])";
  // The sniff rows form a pair: with the same rules, UDP is accepted before the reject rule is
  // reached, while ICMP goes past the sniff rule and is rejected.
  const Case cases[] = {
      {"tcp meets a route rule", R"([{"action":"route","outbound":"proxy"}])", "tcp", "accept"},
      {"tcp meets a reject rule", R"([{"action":"reject"}])", "tcp", "rejected"},
      {"tcp, reject by reply", reject_reply, "tcp",
       "reject method `reply` is not supported for TCP connections"},
      {"udp, reject by reply", reject_reply, "udp",
       "reject method `reply` is not supported for UDP connections"},
      {"icmp, reject by reply", reject_reply, "icmp", "accept"},
      {"udp stops at a sniff rule", R"([{"action":"sniff"},{"action":"reject"}])", "udp", "accept"},
      {"icmp passes a sniff rule", R"([{"action":"sniff"},{"action":"reject"}])", "icmp", "rejected"},
      {"icmp, no rule", "[]", "icmp", "direct"},
      {"icmp, route-options only", R"([{"action":"route-options","udp_connect":true}])", "icmp", "direct"},
      {"icmp routed to the direct outbound", R"([{"action":"route","outbound":"direct"}])", "icmp", "direct",
       "proxy"},
      {"icmp routed to an outbound without it", R"([{"action":"route","outbound":"proxy"}])", "icmp",
       "icmp is not supported by outbound: proxy"},
      {"icmp routed nowhere", R"([{"action":"route","outbound":"nope"}])", "icmp",
       "outbound not found: nope"},
      {"icmp bypassed to the direct outbound", R"([{"action":"bypass","outbound":"direct"}])", "icmp",
       "direct", "proxy"},
      {"icmp, default without it", "[]", "icmp", "icmp is not supported by default outbound: proxy", "proxy"},
      {"tcp, no rule", "[]", "tcp", "accept", "proxy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(Build(c.rules, c.default_tag));
    auto back = std::make_shared<PacketLog>();
    // direct outlives each Build, so a destination left by an earlier case is cleared before the
    // comparison below.
    direct->last = nullptr;
    bool icmp = std::string_view(c.network) == "icmp";
    // Only ICMP gets a way back for packets; TCP and UDP pass null and port 443.
    auto got = PreMatch(Flow(c.network, "10.0.0.2", "192.0.2.10", icmp ? 0 : 443), icmp ? back : nullptr);
    std::string text;
    if (!got) {
      // The order of these checks matters: the error comes first because *got is valid only on
      // success, then null, which means accept. A reject rule is told by its error type, other
      // refusals by their text.
      text = got.error().As<rule::RejectedError>() ? "rejected" : got.error().Text();
    } else if (!*got) {
      text = "accept";
    } else if (*got == direct->last) {
      text = "direct";
    } else {
      text = "another destination";
    }
    EXPECT_EQ(text, c.want);
    TearDown();
  }
}

// An echo to a fake address goes to the address its name resolves to, of
// the source's family, and the replies come back from the fake address.
TEST_F(PreMatchTest, EchoToFakeAddress) {
  // The IPv6 address is listed first on purpose: taking the first record without regard to family
  // would give the wrong peer.
  dns->names["echo.test"] = {Addr("2001:db8::10"), Addr("192.0.2.10")};
  ASSERT_NO_FATAL_FAILURE(Build("[]"));
  auto back = std::make_shared<PacketLog>();
  auto got = PreMatch(Flow("icmp", "10.0.0.2", "198.18.0.5"), back);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_TRUE(direct->last);
  EXPECT_EQ(dns->strategies, std::vector<option::DomainStrategy>{option::DomainStrategy::kIPv4Only});
  EXPECT_EQ(direct->last->metadata.destination, Socksaddr(Addr("192.0.2.10"), 0));

  // The client's request, to the fake address, leaves for the real one.
  auto request = adapter::PacketBuffer::New();
  request.Append(Hex("4500002012340000400198900a000002c6120005080019270007000170696e67"));
  // Written to the returned destination but checked at the outbound's, so the rewriting between
  // the two is under test: c6120005 turns into c000020a.
  EXPECT_FALSE((*got)->WritePacket(std::move(request)));
  EXPECT_EQ(direct->last->sent,
            std::vector<std::string>{"450000201234000040019c9d0a000002c000020a080019270007000170696e67"});
  // The real one's reply reaches the client from the fake address.
  auto reply = adapter::PacketBuffer::New();
  reply.Append(Hex("450000201234000040019c9dc000020a0a000002000021270007000170696e67"));
  EXPECT_FALSE(direct->last->back->WritePacket(std::move(reply)));
  EXPECT_EQ(back->packets,
            std::vector<std::string>{"450000201234000040019890c61200050a000002000021270007000170696e67"});
}

TEST_F(PreMatchTest, EchoToNameWithoutSourceFamily) {
  dns->names["v4only.test"] = {Addr("192.0.2.10")};
  ASSERT_NO_FATAL_FAILURE(Build("[]"));
  // An IPv6 source with an IPv4 fake address: the family needed follows the source, and
  // v4only.test has no IPv6 record.
  auto m = Flow("icmp", "fd00::2", "198.18.0.6");
  auto got = PreMatch(m, std::make_shared<PacketLog>());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "no records: v4only.test");
  // Addresses already resolved by a rule are taken as they are.
  ASSERT_NO_FATAL_FAILURE(Build(R"([{"action":"resolve"}])"));
  got = PreMatch(m, std::make_shared<PacketLog>());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "no IPv6 address found for domain: v4only.test");
}

}  // namespace
}  // namespace corvane::route
