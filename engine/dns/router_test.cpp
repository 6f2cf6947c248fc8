/*
 * Runs the router against in-process fake servers, with rules decoded from JSON as in a
 * configuration. Each test calls Build first, which wires up the servers, transport manager and
 * router and starts them, then sends queries through the Exchange and Lookup helpers. What a test
 * proves comes from the addresses returned, since the servers answer differently, and from
 * captured log lines and call counts. The cases cover rule actions, retries after address limits,
 * the reverse mapping and queries that bypass the rules.
 */
#include "engine/dns/router.h"

#include <gtest/gtest.h>

#include "engine/adapter/service_map.h"
#include "engine/dns/response.h"
#include "engine/dns/testing/transport.h"
#include "engine/testing/coro.h"
#include "engine/dns/testing/server.h"
#include "engine/testing/logger.h"
#include "engine/testing/runtime.h"
#include "engine/dns/transport_manager.h"
#include "engine/protocol/dns/rdata.h"
#include "engine/route/rule/action.h"
#include "engine/testing/option_codec.h"

namespace corvane::dns {
namespace {

using namespace corvane::testing;
using namespace corvane::dns::testing;

std::vector<IPAddr> IPs(std::initializer_list<const char*> texts) {
  std::vector<IPAddr> out;
  for (const char* t : texts) out.push_back(*IPAddr::Parse(t));
  return out;
}

// A router over fake servers "a" (answers 203.0.113.1), "b" (10.0.0.2 behind
// a CNAME), "broken" (times out) and "fake" (a fake-IP server), "b" the
// default.
class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    servers_["a"] = std::make_shared<FakeTransport>("a", [](const Message& q) {
      return AnswerWith(q, {q.question[0].type == kTypeAAAA ? "2001:db8::1" : "203.0.113.1"});
    });
    servers_["b"] = std::make_shared<FakeTransport>("b", [](const Message& q) -> Result<Message> {
      // AAAA queries and the name empty.test. get a successful answer without records, which is
      // how the tests reach the empty-result path.
      if (q.question[0].type == kTypeAAAA || q.question[0].name == "empty.test.") return AnswerWith(q, {});
      Message m = AnswerWith(q, {});
      RR cname;
      cname.name = q.question[0].name;
      cname.type = kTypeCNAME;
      cname.ttl = 300;
      cname.rdata = *NameToWire("target.test.");
      m.answer.push_back(cname);
      // The address belongs to target.test. and not to the name asked for, a difference the
      // reverse mapping test depends on.
      m.answer.push_back(AddressRecord("target.test.", *IPAddr::Parse("10.0.0.2"), 300));
      return m;
    });
    servers_["broken"] = std::make_shared<FakeTransport>(
        "broken", [](const Message&) -> Result<Message> { return Error::New("i/o timeout"); });
    // The router recognises a fake-IP server by the type string, not by its tag or addresses.
    servers_["fake"] = std::make_shared<FakeTransport>(
        "fake", [](const Message& q) { return AnswerWith(q, {"198.18.0.1"}); }, 0ms, "fakeip");
  }

  // Returns the first error of any step instead of asserting, so a test can also expect a failure.
  // A rule set refused by Initialize comes back before anything is started.
  Error Build(const std::string& rules_json, bool reverse_mapping = false) {
    auto registry = std::make_shared<adapter::DNSTransportRegistry>();
    for (const auto& [tag, server] : servers_) {
      // Several servers share a type, so type and tag together form the registry key; the fake-IP
      // server, for example, is registered as "fakeipfake". The factory ignores its arguments and
      // hands out the prepared server, which lets tests read its call count afterwards.
      registry->Register(
          server->Type() + tag, [] { return std::make_shared<option::FakeIPDNSServerOptions>(); },
          [server = server](const ContextPtr&, adapter::LoggerPtr, const std::string&, adapter::OptionsPtr)
              -> Result<adapter::DNSTransportPtr> { return adapter::DNSTransportPtr(server); });
    }
    transports_ = std::make_shared<TransportManager>(log_, registry, "b");
    adapter::RegisterService<adapter::DNSTransportManager>(rt_.ctx, transports_);
    for (const auto& [tag, server] : servers_) {
      if (Error err = transports_->Create(rt_.ctx, log_, tag, server->Type() + tag, nullptr)) return err;
    }
    option::DNSOptions options;
    options.raw.reverse_mapping = reverse_mapping;
    router_ = std::make_shared<Router>(rt_.ctx, log_, transports_, options);
    std::vector<option::DNSRule> rules;
    auto json = ParseJSON(rules_json);
    if (!json) return json.error();
    for (const auto& r : *json) {
      option::DNSRule rule;
      std::string err = option::testing::DecodeText(rt_.ctx, r.dump(), rule);
      if (!err.empty()) return Error::New(err);
      rules.push_back(std::move(rule));
    }
    if (Error err = router_->Initialize(rules)) return err;
    // In every stage the transports go before the router that uses them.
    for (auto stage : adapter::ListStartStages()) {
      if (Error err = transports_->Start(stage)) return err;
      if (Error err = router_->Start(stage)) return err;
    }
    return {};
  }
  void TearDown() override {
    // Either pointer can be null when Build failed early or was not reached. The router is closed
    // before the transports it refers to.
    if (router_) router_->Close();
    if (transports_) transports_->Close();
  }

  Result<std::shared_ptr<Message>> Exchange(Message query) {
    return Await(rt_.io->get_executor(),
                 router_->Exchange(rt_.ctx, std::make_shared<Message>(std::move(query)), {}));
  }
  Result<std::vector<IPAddr>> Lookup(std::string name, DNSQueryOptions options = {}) {
    return Await(rt_.io->get_executor(), router_->Lookup(rt_.ctx, std::move(name), options));
  }

  // Members are destroyed in reverse order, so the router goes first and the runtime, whose
  // context and executor the others use, goes last.
  Runtime rt_;
  std::shared_ptr<CaptureLogger> log_ = std::make_shared<CaptureLogger>();
  std::map<std::string, std::shared_ptr<FakeTransport>> servers_;
  std::shared_ptr<TransportManager> transports_;
  std::shared_ptr<Router> router_;
};

TEST_F(RouterTest, TwoQuestionsGetFormatError) {
  ASSERT_FALSE(Build("[]"));
  Message m = Query("x.test.", kTypeA, 12);
  m.question.push_back({"y.test.", kTypeA, kClassINET});
  auto r = Exchange(m);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->id, 12);
  EXPECT_EQ((*r)->rcode, kRcodeFormatError);
  // The format error repeats both questions, while the ID still ties the reply to its query.
  EXPECT_EQ((*r)->question.size(), 2u);
  EXPECT_FALSE((*r)->recursion_available);
  EXPECT_TRUE(log_->Has("bad question size: 2"));
}

TEST_F(RouterTest, RuleActions) {
  ASSERT_FALSE(Build(R"([
    {"domain":"missing.test","server":"nowhere"},
    {"domain":"refused.test","action":"reject"},
    {"domain":"dropped.test","action":"reject","method":"drop"},
    {"domain":"fixed.test","action":"predefined","rcode":"NOERROR","answer":["fixed.test. 60 IN A 192.0.2.9"]},
    {"domain":"fake.test","server":"fake"},
    {"server":"a"}
  ])"));

  auto missing = Exchange(Query("missing.test.", kTypeA));
  ASSERT_TRUE(missing.ok()) << missing.error().Text();
  EXPECT_EQ(MessageToAddresses(**missing), IPs({"203.0.113.1"}));
  EXPECT_TRUE(log_->Has("transport not found: nowhere"));

  Message two = Query("refused.test.", kTypeA, 4);
  auto refused = Exchange(two);
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ((*refused)->rcode, kRcodeRefused);
  EXPECT_EQ((*refused)->id, 4);

  // Drop must give an error and no message, so the caller has nothing to send back.
  auto dropped = Exchange(Query("dropped.test.", kTypeA));
  ASSERT_FALSE(dropped.ok());
  EXPECT_TRUE(dropped.error().Is(rule::ErrDropCause()));

  auto fixed = Exchange(Query("fixed.test.", kTypeA, 8));
  ASSERT_TRUE(fixed.ok());
  EXPECT_EQ((*fixed)->id, 8);
  EXPECT_EQ(MessageToAddresses(**fixed), IPs({"192.0.2.9"}));
  // The same predefined rule serves lookups, which take the addresses straight from its records.
  EXPECT_EQ(Lookup("fixed.test").value(), IPs({"192.0.2.9"}));

  // The fake-IP server serves exchanges only; lookups fall through to the
  // next rule. Its answers are never cached.
  auto fake = Exchange(Query("fake.test.", kTypeA));
  ASSERT_TRUE(fake.ok());
  EXPECT_EQ(MessageToAddresses(**fake), IPs({"198.18.0.1"}));
  ASSERT_TRUE(Exchange(Query("fake.test.", kTypeA)).ok());
  // Two equal queries and two calls: the second was not answered from the cache.
  EXPECT_EQ(servers_["fake"]->calls.load(), 2);
  auto looked_up = Lookup("fake.test", [] {
    DNSQueryOptions o;
    // Server "a" also has an AAAA answer; limiting the lookup to IPv4 leaves exactly one address
    // to compare.
    o.Strategy = option::DomainStrategy::kIPv4Only;
    return o;
  }());
  ASSERT_TRUE(looked_up.ok()) << looked_up.error().Text();
  EXPECT_EQ(*looked_up, IPs({"203.0.113.1"}));

  auto rejected = Lookup("refused.test");
  ASSERT_FALSE(rejected.ok());
  EXPECT_NE(rejected.error().As<rule::RejectedError>(), nullptr);
}

// An answer outside the rule's address limit moves on to the next rule in
// Exchange; in Lookup any failure of such a rule does, a timeout included.
TEST_F(RouterTest, AddressLimitsRetryWithLaterRules) {
  ASSERT_FALSE(Build(R"([
    {"type":"logical","mode":"and","rules":[{"domain":"limited.test"},{"ip_cidr":"10.0.0.0/8"}],"server":"a"},
    {"type":"logical","mode":"and","rules":[{"domain":"timeout.test"},{"ip_cidr":"10.0.0.0/8"}],
     "server":"broken"},
    {"query_type":"TXT","ip_cidr":"10.0.0.0/8","server":"a"}
  ])"));
  auto limited = Exchange(Query("limited.test.", kTypeA));
  ASSERT_TRUE(limited.ok()) << limited.error().Text();
  EXPECT_EQ(MessageToAddresses(**limited), IPs({"10.0.0.2"}));
  EXPECT_TRUE(log_->Has("response rejected for limited.test."));

  // A TXT query skips the rule with address limits and goes to the default.
  ASSERT_TRUE(Exchange(Query("txt.test.", kTypeTXT)).ok());
  // The single call is the one made for limited.test; the TXT query has not added another,
  // although rule 2 names both its type and this server.
  EXPECT_EQ(servers_["a"]->calls.load(), 1);

  auto broken_exchange = Exchange(Query("timeout.test.", kTypeA));
  EXPECT_FALSE(broken_exchange.ok()) << "Exchange moves on only after a rejection";
  // The same name and rule as in the failed exchange before, but here the timeout is logged and
  // the walk continues to the default server.
  auto slow = Lookup("timeout.test", [] {
    DNSQueryOptions o;
    o.Strategy = option::DomainStrategy::kIPv4Only;
    return o;
  }());
  ASSERT_TRUE(slow.ok()) << slow.error().Text();
  EXPECT_TRUE(log_->Has("lookup failed for timeout.test: i/o timeout"));
  EXPECT_EQ(*slow, IPs({"10.0.0.2"}));
}

TEST_F(RouterTest, LookupErrorsAndReverseMapping) {
  ASSERT_FALSE(Build("[]", true));
  // The query itself succeeds without addresses; the router has to turn that into an error and
  // prefix it with the domain.
  auto empty = Lookup("empty.test");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Text(), "lookup empty.test: empty result");
  EXPECT_TRUE(log_->Has("lookup failed for empty.test: empty result"));

  auto r = Exchange(Query("alias.test.", kTypeA));
  ASSERT_TRUE(r.ok());
  auto name = router_->LookupReverseMapping(*IPAddr::Parse("10.0.0.2"));
  ASSERT_TRUE(name);
  // The mapping holds the owner of the A record, without its final dot, and not alias.test, which
  // was asked for.
  EXPECT_EQ(*name, "target.test");
}

// A query naming its server asks no rule.
TEST_F(RouterTest, ExplicitServerSkipsRules) {
  // The only rule rejects everything, so getting an answer from "a" proves that it was not
  // consulted.
  ASSERT_FALSE(Build(R"([{"action":"reject"}])"));
  DNSQueryOptions o;
  o.Transport = servers_["a"];
  auto r = Await(rt_.io->get_executor(),
                 router_->Exchange(rt_.ctx, std::make_shared<Message>(Query("x.test.", kTypeA)), o));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(MessageToAddresses(**r), IPs({"203.0.113.1"}));
}

TEST_F(RouterTest, RejectReplyRefusedAtInitialize) {
  // The valid rule in front makes the expected index 1, showing that the error names the offending
  // rule and counts from zero.
  Error err = Build(R"([{"domain":"x.test","server":"a"},{"action":"reject","method":"reply"}])");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("parse dns rule[1]: ", 0), 0u) << err.Text();
}

}  // namespace
}  // namespace corvane::dns
