/*
 * Checks that the context operations keep records apart where they copy and together where they
 * share, and that the two resets clear only their own flags. FilledRecord moves the fields away
 * from their defaults and Fields flattens a record into a tuple, so one comparison covers a whole
 * record. The extend and override tests derive a child context, change the child's record and then
 * look at the parent's. A member added to InboundContext has to be added to both helpers, or a
 * copy that loses it goes unnoticed.
 */
#include "engine/adapter/inbound_context.h"

#include <gtest/gtest.h>

#include <tuple>

namespace corvane::adapter {
namespace {

using namespace std::chrono_literals;
using constant::InterfaceType;

// A record with every field set away from its zero value.
InboundContext FilledRecord() {
  // Starts from the default values, so a member left out below equals its default, and a copy that
  // dropped it would still compare equal.
  InboundContext r;
  r.inbound = "game-proxy";
  r.inbound_type = "mixed";
  r.ip_version = 4;
  r.network = "udp";
  r.source = Socksaddr(*IPAddr::Parse("127.0.0.1"), 50000);
  r.destination = Socksaddr::FromFqdn("game.example", 9339);
  r.user = "alice";
  r.outbound = "game-race";
  r.protocol = "quic";
  r.domain = "game.example";
  r.client = "chromium";
  // Held as std::string because that is the one type Fields reads back out of the any.
  r.sniff_context = std::string("fragments");
  r.sniffer_names = {"quic", "dtls"};
  r.sniff_error = Error::New("short packet");
  r.inbound_detour = "next";
  r.last_inbound = "first";
  r.origin_destination = Socksaddr(*IPAddr::Parse("198.18.0.7"), 9339);
  r.route_original_destination = Socksaddr(*IPAddr::Parse("10.0.0.1"), 53);
  r.udp_disable_domain_unmapping = true;
  r.udp_connect = true;
  r.udp_timeout = 120s;
  r.tls_fragment = true;
  r.tls_fragment_fallback_delay = 500ms;
  r.tls_record_fragment = true;
  r.network_strategy = constant::NetworkStrategyHybrid;
  r.network_type = {constant::InterfaceTypeWIFI, constant::InterfaceTypeEthernet};
  r.fallback_network_type = {constant::InterfaceTypeCellular};
  r.fallback_delay = 300ms;
  r.destination_addresses = {*IPAddr::Parse("192.0.2.1"), *IPAddr::Parse("2001:db8::1")};
  r.source_geoip_code = "fi";
  r.geoip_code = "se";
  r.process_info = std::make_shared<const ConnectionOwner>(
      ConnectionOwner{4242, 1000, "alice", "C:\\Games\\game.exe", {}});
  r.query_type = 28;
  r.fake_ip = true;
  r.ip_cidr_match_source = true;
  r.ip_cidr_accept_empty = true;
  r.source_address_match = true;
  r.source_port_match = true;
  r.destination_address_match = true;
  r.destination_port_match = true;
  r.did_match = true;
  r.ignore_destination_ip_cidr_match = true;
  return r;
}

// Every field, so that a copy that drops one shows up.
auto Fields(const InboundContext& r) {
  const std::string* sniff = std::any_cast<std::string>(&r.sniff_context);
  // make_tuple stores copies of the members. sniff_error is compared by its text, and process_info
  // as a shared_ptr, by address: a copied record must point to the same ConnectionOwner, not to an
  // equal one.
  return std::make_tuple(
      r.inbound, r.inbound_type, r.ip_version, r.network, r.source, r.destination, r.user, r.outbound,
      r.protocol, r.domain, r.client, sniff ? *sniff : std::string("<none>"), r.sniffer_names,
      r.sniff_error.Text(), r.inbound_detour, r.last_inbound, r.origin_destination,
      r.route_original_destination, r.udp_disable_domain_unmapping, r.udp_connect, r.udp_timeout,
      r.tls_fragment, r.tls_fragment_fallback_delay, r.tls_record_fragment, r.network_strategy,
      r.network_type, r.fallback_network_type, r.fallback_delay, r.destination_addresses, r.source_geoip_code,
      r.geoip_code, r.process_info, r.query_type, r.fake_ip, r.ip_cidr_match_source, r.ip_cidr_accept_empty,
      r.source_address_match, r.source_port_match, r.destination_address_match, r.destination_port_match,
      r.did_match, r.ignore_destination_ip_cidr_match);
}

TEST(InboundContextTest, ExtendWithoutRecordGivesZeroRecordStoredInChild) {
  auto root = Context::Background();
  EXPECT_EQ(ContextFrom(root), nullptr);
  // A null context has to count as one without a record.
  EXPECT_EQ(ContextFrom(nullptr), nullptr);

  auto [child, record] = ExtendContext(root);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(ContextFrom(child), record);  // the very record, not another copy
  EXPECT_EQ(ContextFrom(root), nullptr);
  EXPECT_TRUE(Fields(*record) == Fields(InboundContext{}));
  EXPECT_FALSE(record->sniff_context.has_value());
  EXPECT_FALSE(record->network_strategy.has_value());
}

TEST(InboundContextTest, ExtendCopiesEveryFieldAndLeavesCallerRecordAlone) {
  auto original = std::make_shared<InboundContext>(FilledRecord());
  // A value copy taken before the changes: original compared with itself could not show that it
  // had moved.
  const InboundContext snapshot = *original;
  auto ctx = WithContext(Context::Background(), original);
  ASSERT_EQ(ContextFrom(ctx), original);

  auto [child, copy] = ExtendContext(ctx);
  ASSERT_NE(copy, original);
  EXPECT_EQ(ContextFrom(child), copy);
  EXPECT_TRUE(Fields(*copy) == Fields(*original));

  copy->outbound = "game-transport";
  copy->destination = Socksaddr(*IPAddr::Parse("203.0.113.9"), 443);
  copy->destination_addresses.clear();
  copy->sniff_context = 7;
  copy->did_match = false;
  EXPECT_TRUE(Fields(*original) == Fields(snapshot));
  // The parent context must still lead to the original object, not to the copy.
  EXPECT_EQ(ContextFrom(ctx), original);

  // A further extension copies the child's record, not the root's.
  auto [grandchild, second] = ExtendContext(child);
  // Only the child's record says "game-transport"; the first one still says "game-race", so the
  // value tells which record was copied.
  EXPECT_EQ(second->outbound, "game-transport");
  second->outbound = "direct";
  EXPECT_EQ(copy->outbound, "game-transport");
}

TEST(InboundContextTest, WithContextSharesTheGivenRecord) {
  auto record = std::make_shared<InboundContext>();
  auto ctx = WithContext(Context::Background(), record);
  // Written through the pointer from the context and read through the test's own, so it passes
  // only if both name one object.
  ContextFrom(ctx)->domain = "seen.example";
  EXPECT_EQ(record->domain, "seen.example");
  // Values and cancellation of the parent stay visible through the child.
  auto [cancellable, cancel] = WithCancel(Context::Background());
  auto with_record = WithContext(cancellable, record);
  // The child exists before the cancel, so the cancellation has to travel down to it.
  cancel(Error());
  EXPECT_TRUE(with_record->Done());
}

TEST(InboundContextTest, OverrideCopiesOnlyWhenARecordIsPresent) {
  auto root = Context::Background();
  // Pointer equality: with no record to protect, no child is made.
  EXPECT_EQ(OverrideContext(root), root);

  auto original = std::make_shared<InboundContext>(FilledRecord());
  auto ctx = WithContext(root, original);
  auto overridden = OverrideContext(ctx);
  ASSERT_NE(overridden, ctx);
  auto copy = ContextFrom(overridden);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, original);
  EXPECT_TRUE(Fields(*copy) == Fields(*original));
  copy->query_type = 1;
  EXPECT_EQ(original->query_type, 28);
}

TEST(InboundContextTest, ResetsClearOnlyTheirFlags) {
  struct Case {
    const char* name;
    void (InboundContext::*reset)();
    bool keeps_ip_cidr_flags;
  };
  const Case cases[] = {
      {"ResetRuleCache", &InboundContext::ResetRuleCache, false},
      {"ResetRuleMatchCache", &InboundContext::ResetRuleMatchCache, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh record for each case, so the second does not start from flags the first has cleared.
    InboundContext r = FilledRecord();
    (r.*c.reset)();
    EXPECT_FALSE(r.source_address_match);
    EXPECT_FALSE(r.source_port_match);
    EXPECT_FALSE(r.destination_address_match);
    EXPECT_FALSE(r.destination_port_match);
    EXPECT_FALSE(r.did_match);
    // Both flags were true before the reset, so the expected value is the table entry itself:
    // false after ResetRuleCache, true after ResetRuleMatchCache.
    EXPECT_EQ(r.ip_cidr_match_source, c.keeps_ip_cidr_flags);
    EXPECT_EQ(r.ip_cidr_accept_empty, c.keeps_ip_cidr_flags);
    EXPECT_TRUE(r.ignore_destination_ip_cidr_match);
    // Nothing outside the match state moves.
    EXPECT_EQ(r.destination, FilledRecord().destination);
    EXPECT_EQ(r.protocol, "quic");
  }
}

}  // namespace
}  // namespace corvane::adapter
