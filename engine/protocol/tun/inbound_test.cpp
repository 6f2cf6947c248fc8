// The "tun" inbound's creation checks, settings, range parsing and its
// answers to the stack's questions; the adapter itself is in the namespace
// tests.
#include "engine/protocol/tun/inbound.h"

#include <gtest/gtest.h>

#include "engine/adapter/service_map.h"
#include "engine/common/srs/ip_set.h"
#include "engine/route/rule/action.h"
#include "engine/route/rule/testing/fakes.h"
#include "engine/testing/coro.h"
#include "engine/testing/logger.h"
#include "engine/testing/option_codec.h"

namespace corvane::tun {
namespace {

using namespace std::chrono_literals;

// Answers every pre-match with a set result and keeps what it was asked.
class PreMatchRouter : public rule::testing::TestRouter {
 public:
  // Keeps the question before it answers, so refused flows are recorded too. The route context and
  // the timeout are ignored, so a test may pass a null context.
  asio::awaitable<Result<adapter::DirectRouteDestinationPtr>> PreMatch(adapter::InboundContext metadata,
                                                                       adapter::DirectRouteContextPtr,
                                                                       std::chrono::nanoseconds,
                                                                       bool support_bypass) override {
    asked.push_back(metadata);
    bypass_flags.push_back(support_bypass);
    // A set Error becomes a failed result; otherwise the result succeeds with a null destination,
    // which the tests below count as accepted.
    if (answer) co_return answer;
    co_return adapter::DirectRouteDestinationPtr();
  }
  Error answer;
  std::vector<adapter::InboundContext> asked;
  std::vector<bool> bypass_flags;
};

// What creating an inbound needs. A strict-route mark stays on `network` for the life of an Env,
// so inbounds made from the same one share it.
struct Env {
  ContextPtr ctx = adapter::ContextWithServiceMap(Context::Background());
  std::shared_ptr<PreMatchRouter> router = std::make_shared<PreMatchRouter>();
  std::shared_ptr<testing::CaptureLogger> logger = std::make_shared<testing::CaptureLogger>();
  std::shared_ptr<rule::testing::TestNetwork> network = std::make_shared<rule::testing::TestNetwork>();
  Env() { adapter::RegisterService<adapter::NetworkManager>(ctx, network); }

  // Decodes the JSON and creates an inbound from it. Decoding uses this Env's own context even
  // when `with` is given, which replaces the context for New alone. The "decode: " prefix keeps a
  // bad test text from passing for a refusal by the inbound.
  Result<std::shared_ptr<Inbound>> Make(const std::string& json, ContextPtr with = nullptr) {
    option::TunInboundOptions o;
    std::string err = option::testing::DecodeText(ctx, json, o);
    if (!err.empty()) return Error::New("decode: " + err);
    return Inbound::New(with ? with : ctx, router, logger, "tun-in", o);
  }
};

// Rows with two faults pin the order of the checks: an address list beside gso gives the address
// error, and gso beside sniff gives the GSO error.
TEST(TunInboundTest, CreationRefusalsInOrder) {
  const std::string legacy_fields = option::LegacyInboundFieldsError().Text();
  struct Case {
    const char* name;
    const char* json;
    std::string want;
  };
  const Case cases[] = {
      {"legacy address before gso", R"({"inet4_address":["10.0.0.1/30"],"gso":true})",
       "legacy tun address fields are deprecated in Corvane 1.10.0 and removed in Corvane 1.12.0"},
      {"each legacy address list", R"({"inet6_route_exclude_address":["fd00::/8"]})",
       "legacy tun address fields are deprecated in Corvane 1.10.0 and removed in Corvane 1.12.0"},
      {"gso before legacy inbound fields", R"({"gso":true,"sniff":true})",
       "GSO option in tun is deprecated in Corvane 1.11.0 and removed in Corvane 1.12.0"},
      {"legacy inbound field", R"({"domain_strategy":"ipv4_only"})", legacy_fields},
      {"malformed include range", R"({"include_uid_range":["1000:"]})",
       "parse include_uid_range: missing range end: 1000:"},
      {"malformed exclude range", R"({"exclude_uid_range":["x:1"]})",
       R"(parse exclude_uid_range: parse range start: parse "x": invalid syntax)"},
      {"unknown route rule-set, even without auto_route", R"({"route_address_set":["nope"]})",
       "parse route_address_set: rule-set not found: nope"},
      {"unknown exclude rule-set", R"({"route_exclude_address_set":["gone"]})",
       "parse route_exclude_address_set: rule-set not found: gone"},
      {"auto_redirect without auto_route", R"({"auto_redirect":true})",
       "`auto_route` is required by `auto_redirect`"},
      {"auto_redirect with auto_route", R"({"auto_redirect":true,"auto_route":true})",
       "initialize auto-redirect: invalid argument"},
      {"Linux-only keys are accepted",
       R"({"iproute2_table_index":5,"include_interface":["eth0"],"include_package":["a"],"exclude_mptcp":true})", ""},
  };
  for (const auto& c : cases) {
    Env env;
    auto in = env.Make(c.json);
    // Success maps to the empty text, so a row with an empty `want` demands creation, and the
    // others fail if the inbound is created.
    EXPECT_EQ(in.ok() ? "" : in.error().Text(), c.want) << c.name;
  }
}

TEST(TunInboundTest, ParseRangeBasesAndErrors) {
  struct Case {
    std::vector<std::string> texts;
    std::vector<Range> want;
    std::string error;
  };
  // Each side picks its own base: "0b101:10" is 5 to 10, and "0o17:017" is 15 on both sides. The
  // text splits at the first colon, so "1:2:3" leaves "2:3" as the end, which is no number.
  // 4294967296 is 2 to the power of 32, one past the largest 32-bit value.
  const Case cases[] = {
      {{"2000:2999"}, {{1000, 1000}, {2000, 2999}}, ""},
      {{"0x10:0x20", "0o17:017", "0b101:10"}, {{1000, 1000}, {16, 32}, {15, 15}, {5, 10}}, ""},
      {{"5:3"}, {{1000, 1000}, {5, 3}}, ""},  // no order check
      {{"1000:"}, {}, "missing range end: 1000:"},
      {{":5"}, {}, "missing range start: :5"},
      {{"12"}, {}, "missing ':' in range: 12"},
      {{"1:2:3"}, {}, R"(parse range end: parse "2:3": invalid syntax)"},
      {{"4294967296:1"}, {}, R"(parse range start: parse "4294967296": value out of range)"},
  };
  for (const auto& c : cases) {
    // The list starts with one range to show that the parsed ones go behind it and leave it in
    // place.
    auto r = parseRange({{1000, 1000}}, c.texts);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok()) << c.texts[0];
      EXPECT_EQ(r.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(*r, c.want) << c.texts[0];
  }
}

TEST(TunInboundTest, DeviceSettingsFromTheOptions) {
  Env env;
  auto in = env.Make(
      R"({"address":["198.18.42.1/30","::ffff:10.0.0.1/126","fd00::1/126"],"mtu":0,)"
      R"("route_address":["0.0.0.0/1","2000::/3"],"route_exclude_address":["10.0.0.0/8"],)"
      R"("loopback_address":["10.7.0.1","fd00::7"],"include_uid":[1000],"include_uid_range":["2000:2999"],)"
      R"("auto_route":true,"strict_route":true,"stack":"gvisor"})");
  ASSERT_TRUE(in.ok()) << in.error().Text();
  const Options& t = (*in)->TunOptions();
  // A configured mtu of 0 is replaced by 65535; the 1190 further down is kept.
  EXPECT_EQ(t.mtu, 65535u);
  ASSERT_EQ(t.inet4_address.size(), 1u);
  EXPECT_EQ(t.inet4_address[0].String(), "198.18.42.1/30");
  // An IPv4-mapped prefix counts as IPv6.
  ASSERT_EQ(t.inet6_address.size(), 2u);
  EXPECT_EQ(t.inet4_route_address.size(), 1u);
  EXPECT_EQ(t.inet6_route_address.size(), 1u);
  EXPECT_EQ(t.inet4_route_exclude_address.size(), 1u);
  EXPECT_EQ(t.inet4_loopback_address.size(), 1u);
  EXPECT_EQ(t.inet6_loopback_address.size(), 1u);
  // The single uid 1000 becomes the range 1000 to 1000 and comes before the range read from
  // include_uid_range.
  EXPECT_EQ(t.include_uid, (std::vector<Range>{{1000, 1000}, {2000, 2999}}));
  // The JSON sets none of the values from here to the queue number, so these are the defaults.
  EXPECT_EQ(t.iproute2_table_index, 2022);
  EXPECT_EQ(t.iproute2_rule_index, 9000);
  EXPECT_EQ(t.iproute2_fallback_rule_index, 0x8000);
  EXPECT_EQ(t.auto_redirect_input_mark, 0x2023u);
  EXPECT_EQ(t.auto_redirect_output_mark, 0x2024u);
  EXPECT_EQ(t.auto_redirect_reset_mark, 0x2025u);
  EXPECT_EQ(t.auto_redirect_nfqueue, 100);
  EXPECT_TRUE(t.auto_route && t.strict_route);
  EXPECT_FALSE(t.disable_dns_hijack);
  EXPECT_EQ((*in)->UDPTimeout(), 300s);
  EXPECT_EQ((*in)->StackName(), "gvisor");

  auto other = env.Make(R"({"mtu":1190,"udp_timeout":"2m"})");
  ASSERT_TRUE(other.ok());
  EXPECT_EQ((*other)->TunOptions().mtu, 1190u);
  EXPECT_EQ((*other)->UDPTimeout(), 120s);
}

// Strict routing lets the engine's sockets out by their mark alone: the
// inbound has every later socket marked, or does not come up.
TEST(TunInboundTest, StrictRouteMarksTheEnginesSockets) {
  // One Env serves the first four creations because the mark stays on its network between them;
  // their order matters.
  Env env;
  ASSERT_TRUE(env.Make(R"({"strict_route":true})").ok());
  EXPECT_EQ(env.network->mark, 0u) << "no routes, nothing to keep strict";
  ASSERT_TRUE(env.Make(R"({"auto_route":true,"strict_route":true})").ok());
  EXPECT_EQ(env.network->mark, 0x2024u);
  // A second strict adapter with the same mark shares it; another mark cannot be.
  EXPECT_TRUE(env.Make(R"({"auto_route":true,"strict_route":true})").ok());
  // 0x99 clashes with the 0x2024 that the inbounds before it left on the network, so creation has
  // to fail.
  auto other = env.Make(R"({"auto_route":true,"strict_route":true,"auto_redirect_output_mark":"0x99"})");
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().Text(), "strict route: only one auto-redirect can be configured");

  Env bare;
  // Env registers its network in its own context, so an empty service map passed instead leaves
  // New without a manager to set the mark on.
  auto none = bare.Make(R"({"auto_route":true,"strict_route":true})",
                        adapter::ContextWithServiceMap(Context::Background()));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Text(), "strict route: no network manager to mark the engine's sockets");
}

TEST(TunInboundTest, OnlyABooleanTruePreservesTheSystemDNS) {
  Env env;
  struct Case {
    const char* name;
    ContextPtr ctx;
    bool disabled;
  };
  // A value of another type under the key, as a careless caller would put it.
  auto text = std::make_shared<const Context>(env.ctx, &windowsPreserveSystemDNSKey, std::any(std::string("true")),
                                              nullptr);
  const Case cases[] = {
      {"true", WithValue(env.ctx, windowsPreserveSystemDNSKey, true), true},
      {"false", WithValue(env.ctx, windowsPreserveSystemDNSKey, false), false},
      {"absent", env.ctx, false},
      {"a text", text, false},
  };
  for (const auto& c : cases) {
    auto in = env.Make("{}", c.ctx);
    ASSERT_TRUE(in.ok()) << c.name;
    EXPECT_EQ((*in)->TunOptions().disable_dns_hijack, c.disabled) << c.name;
  }
}

// These two stages must return no error and open no device, so the test runs without the rights an
// adapter needs.
TEST(TunInboundTest, StagesWithoutWorkDoNothing) {
  Env env;
  auto in = env.Make(R"({"interface_name":"unused0"})");
  ASSERT_TRUE(in.ok());
  EXPECT_FALSE((*in)->Start(adapter::StartStateInitialize));
  EXPECT_FALSE((*in)->Start(adapter::StartStateStarted));
  // Still null, so the Close below runs on an inbound that has no adapter and must succeed all the
  // same.
  EXPECT_EQ((*in)->TunIf(), nullptr);
  EXPECT_FALSE((*in)->Close());
}

TEST(TunInboundTest, PrepareConnectionAnswersAndLogs) {
  struct Case {
    const char* name;
    std::string network;
    Socksaddr destination;
    Error answer;
    bool refused;
    const char* line;  // expected log text, or "" for none
  };
  auto v4 = Socksaddr(*IPAddr::Parse("192.0.2.7"), 443);
  auto v6 = Socksaddr(*IPAddr::Parse("2001:db8::7"), 443);
  // Carries a name and no IP address, so the Is6 check further down is false and the expected
  // version is 4.
  auto domain = Socksaddr::FromFqdn("example.com", 443);
  Error rejected(std::make_shared<rule::RejectedError>(rule::ErrResetCause()));
  Error bypassed(std::make_shared<rule::BypassedError>(rule::ErrBypassCause()));
  // Rejections are logged for udp and icmp here; a plain error is logged for icmp and stays silent
  // for tcp. The texts leave out the source port 5000. The loop checks the text and the number of
  // lines, not the log level.
  const Case cases[] = {
      {"accepted", "tcp", v4, Error(), false, ""},
      {"accepted IPv6", "udp", v6, Error(), false, ""},
      {"domain reports IPv4", "tcp", domain, Error(), false, ""},
      {"rejected", "udp", v4, rejected, true, "reject udp connection from 198.18.42.2 to 192.0.2.7"},
      {"rejected icmp only traces", "icmp", v4, rejected, true,
       "reject icmp connection from 198.18.42.2 to 192.0.2.7"},
      {"bypassed is no error", "tcp", v4, bypassed, false, ""},
      {"other icmp errors warn", "icmp", domain, Error::New("no route"), true,
       "link icmp connection from 198.18.42.2 to example.com: no route"},
      {"other errors are silent", "tcp", v4, Error::New("no route"), true, ""},
  };
  for (const auto& c : cases) {
    Env env;
    env.router->answer = c.answer;
    auto in = env.Make("{}");
    ASSERT_TRUE(in.ok());
    testing::Loop loop;
    // Starts as an error, so a coroutine that did not run cannot pass for an accepted flow.
    Result<adapter::DirectRouteDestinationPtr> r = Error::New("not run");
    auto source = Socksaddr(*IPAddr::Parse("198.18.42.2"), 5000);
    // The lambda captures by reference and its closure is a temporary that lives until this
    // statement ends, so Run has to finish the coroutine before it returns.
    loop.Run([&]() -> asio::awaitable<void> {
      r = co_await (*in)->PrepareConnection(c.network, source, c.destination, nullptr, 1s);
    }());
    EXPECT_EQ(!r.ok(), c.refused) << c.name;
    ASSERT_EQ(env.router->asked.size(), 1u) << c.name;
    const auto& m = env.router->asked[0];
    EXPECT_EQ(m.inbound, "tun-in");
    EXPECT_EQ(m.inbound_type, "tun");
    EXPECT_EQ(m.network, c.network);
    EXPECT_EQ(m.ip_version, c.destination.addr.Is6() ? 6 : 4) << c.name;
    EXPECT_EQ(m.destination, c.destination);
    EXPECT_FALSE(env.router->bypass_flags[0]);
    if (*c.line) {
      EXPECT_TRUE(env.logger->Has(c.line)) << c.name << "\n" << env.logger->All();
      // Exactly one line also means that creating the inbound logged nothing, as it was given the
      // same logger.
      EXPECT_EQ(env.logger->Lines().size(), 1u) << c.name << "\n" << env.logger->All();
    } else {
      EXPECT_TRUE(env.logger->Lines().empty()) << c.name << "\n" << env.logger->All();
    }
  }
}

}  // namespace
}  // namespace corvane::tun
