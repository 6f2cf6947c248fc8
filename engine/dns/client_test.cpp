/*
 * Drives a DNS client through Exchange and Lookup against a fake transport whose lambda builds
 * each answer. The transport's call counter is the main evidence: it tells a query that was
 * refused, collapsed or served from the cache from one that reached the server. Each test calls
 * Make first, then runs queries through helpers that wait for the coroutine's result. The cache
 * lives in the client, so the order of queries within a test matters, and a new Make starts again
 * with nothing cached.
 */
#include "engine/dns/client.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "engine/dns/response.h"
#include "engine/dns/testing/transport.h"
#include "engine/testing/coro.h"
#include "engine/dns/testing/server.h"
#include "engine/testing/logger.h"
#include "engine/testing/runtime.h"
#include "engine/protocol/dns/rdata.h"

namespace corvane::dns {
namespace {

using namespace corvane::testing;
using namespace corvane::dns::testing;

class ClientTest : public ::testing::Test {
 protected:
  // Replaces the previous client, so its cache goes with it and a reference returned earlier
  // dangles. Must run before Exchange or Lookup, because client_ is null until then. Any logger in
  // the options is overwritten, so that log_ sees the output.
  Client& Make(ClientOptions options = {}) {
    options.logger = log_;
    client_ = std::make_unique<Client>(std::move(options));
    client_->Start();
    return *client_;
  }
  // Wraps the query in a fresh shared message, so the caller can't observe what happens to that
  // object. A null ctx falls back to the runtime's own, and a null checker leaves the addresses
  // unjudged.
  Result<std::shared_ptr<Message>> Exchange(std::shared_ptr<FakeTransport> t, Message query,
                                            DNSQueryOptions options = {}, ResponseChecker checker = nullptr,
                                            ContextPtr ctx = nullptr) {
    auto message = std::make_shared<Message>(std::move(query));
    return Await(rt_.io->get_executor(),
                 client_->Exchange(ctx ? ctx : rt_.ctx, std::move(t), message, options, std::move(checker)));
  }
  Result<std::vector<IPAddr>> Lookup(std::shared_ptr<FakeTransport> t, std::string name,
                                     DNSQueryOptions options = {}) {
    return Await(rt_.io->get_executor(),
                 client_->Lookup(rt_.ctx, std::move(t), std::move(name), options, nullptr));
  }

  Runtime rt_;
  std::shared_ptr<CaptureLogger> log_ = std::make_shared<CaptureLogger>();
  // Declared last so that it is destroyed first, while the runtime and the logger still exist.
  std::unique_ptr<Client> client_;
};

TEST_F(ClientTest, RefusedBeforeAnyExchange) {
  auto t = std::make_shared<FakeTransport>("s", [](const Message& q) { return AnswerWith(q, {"10.0.0.1"}); });
  Make();
  // A message without a question is answered, not failed: the result is ok and carries a format
  // error under the query's own ID 77.
  Message none;
  none.id = 77;
  auto r = Exchange(t, none);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->rcode, kRcodeFormatError);
  EXPECT_EQ((*r)->id, 77);
  EXPECT_TRUE(log_->Has("bad question size: 0"));

  // An AAAA query under an IPv4-only strategy gets an empty success. The counter read at the end
  // covers both queries, so neither may reach the transport.
  DNSQueryOptions v4;
  v4.Strategy = option::DomainStrategy::kIPv4Only;
  auto aaaa = Exchange(t, Query("x.test.", kTypeAAAA, 5), v4);
  ASSERT_TRUE(aaaa.ok());
  EXPECT_EQ((*aaaa)->rcode, kRcodeSuccess);
  EXPECT_TRUE((*aaaa)->answer.empty());
  EXPECT_EQ(t->calls.load(), 0);
}

// Identical queries in flight reach the server once; the later one gets the
// first one's answer from the cache under its own ID.
TEST_F(ClientTest, IdenticalQueriesCollapse) {
  auto t = std::make_shared<FakeTransport>(
      "s", [](const Message& q) { return AnswerWith(q, {"10.0.0.1"}); }, 200ms);
  Make();
  // Exchange blocks its thread, so the first query needs another one to be still in flight when
  // the second starts.
  auto first = std::async(std::launch::async, [&] { return Exchange(t, Query("x.test.", kTypeA, 1)); });
  // 50 ms falls well inside the transport's 200 ms delay. A pause longer than the delay would
  // still pass, but only as a plain cache hit, without testing the collapse.
  std::this_thread::sleep_for(50ms);
  auto second = Exchange(t, Query("x.test.", kTypeA, 2));
  auto r1 = first.get();
  ASSERT_TRUE(r1.ok()) << r1.error().Text();
  ASSERT_TRUE(second.ok()) << second.error().Text();
  EXPECT_EQ((*r1)->id, 1);
  EXPECT_EQ((*second)->id, 2);
  EXPECT_EQ(MessageToAddresses(**second), MessageToAddresses(**r1));
  EXPECT_EQ(t->calls.load(), 1);
}

// What is cached and for how long: the answer's rcode and records decide.
TEST_F(ClientTest, CachingRules) {
  Message soa_owner = Query("test.", kTypeSOA);
  // Builds the SOA data by hand: two root names of one zero byte each, four 32-bit numbers, then
  // the minimum in big-endian order, so 60 is appended as 0, 0, 0, 60.
  auto soa = [](uint32_t ttl, uint32_t minimum) {
    RR rr;
    rr.name = "test.";
    rr.type = kTypeSOA;
    rr.ttl = ttl;
    // ns ".", mbox ".", serial, refresh, retry, expire, minimum
    rr.rdata = {0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1};
    for (int shift = 24; shift >= 0; shift -= 8) rr.rdata.push_back(static_cast<uint8_t>(minimum >> shift));
    return rr;
  };
  struct Case {
    const char* name;
    std::function<Message(const Message&)> answer;
    // Empty leaves the TTLs to the answer, while 0 is a real rewrite that also keeps the answer
    // out of the cache.
    std::optional<uint32_t> rewrite_ttl;
    bool cached;
    uint32_t ttl;  // of the returned records, when there are any
  } cases[] = {
      {"plain answer", [](const Message& q) { return AnswerWith(q, {"10.0.0.1"}, 300); }, {}, true, 300},
      {"SERVFAIL",
       [](const Message& q) { return AnswerWith(q, {}, 300, kRcodeServerFailure); },
       {},
       false,
       0},
      {"NXDOMAIN with SOA",
       [&](const Message& q) {
         // The SOA has TTL 900 and minimum 60. The smaller value wins, and the returned SOA record
         // itself must show 60.
         Message m = AnswerWith(q, {}, 0, kRcodeNameError);
         m.ns.push_back(soa(900, 60));
         return m;
       },
       {},
       true,
       60},
      {"NXDOMAIN bare", [](const Message& q) { return AnswerWith(q, {}, 0, kRcodeNameError); }, {}, false, 0},
      {"all TTLs 0", [](const Message& q) { return AnswerWith(q, {"10.0.0.1"}, 0); }, {}, false, 0},
      {"rewrite_ttl 0", [](const Message& q) { return AnswerWith(q, {"10.0.0.1"}, 300); }, 0u, false, 0},
      {"rewrite_ttl 42", [](const Message& q) { return AnswerWith(q, {"10.0.0.1"}, 300); }, 42u, true, 42},
  };
  for (const auto& c : cases) {
    auto t = std::make_shared<FakeTransport>(c.name, [&](const Message& q) { return c.answer(q); });
    // Every case asks the same question, so without a new client an earlier case's cached answer
    // would be served to a later one.
    Make();
    DNSQueryOptions o;
    o.RewriteTTL = c.rewrite_ttl;
    auto r = Exchange(t, Query("x.test.", kTypeA), o);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Text();
    for (const auto* s : {&(*r)->answer, &(*r)->ns}) {
      for (const auto& rr : *s) EXPECT_EQ(rr.ttl, c.ttl) << c.name;
    }
    // The repeat shows whether the first answer was kept: one call in total if it was, two if not.
    auto again = Exchange(t, Query("x.test.", kTypeA), o);
    ASSERT_TRUE(again.ok()) << c.name;
    EXPECT_EQ(t->calls.load(), c.cached ? 1 : 2) << c.name;
  }
}

TEST_F(ClientTest, CachedTTLCountsDown) {
  auto t =
      std::make_shared<FakeTransport>("s", [](const Message& q) { return AnswerWith(q, {"10.0.0.1"}, 3); });
  Make();
  ASSERT_TRUE(Exchange(t, Query("x.test.", kTypeA)).ok());
  // Just over one second of a 3-second TTL passes, so the entry is still valid and at most 2
  // seconds remain.
  std::this_thread::sleep_for(1100ms);
  auto r = Exchange(t, Query("x.test.", kTypeA));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(t->calls.load(), 1);
  ASSERT_EQ((*r)->answer.size(), 1u);
  EXPECT_LE((*r)->answer[0].ttl, 2u);
}

// A cached answer is judged like a fresh one: failing the rule's check it is
// not returned, and the server is asked again.
TEST_F(ClientTest, CheckerJudgesCacheHits) {
  auto t =
      std::make_shared<FakeTransport>("s", [](const Message& q) { return AnswerWith(q, {"203.0.113.1"}); });
  Make();
  ASSERT_TRUE(Exchange(t, Query("x.test.", kTypeA)).ok());
  // Restricted to IPv4, the lookup asks only the A question already cached, so the count stays at
  // 1. An AAAA query would have raised it.
  ASSERT_TRUE(Lookup(t, "x.test",
                     [] {
                       DNSQueryOptions o;
                       o.Strategy = option::DomainStrategy::kIPv4Only;
                       return o;
                     }())
                  .ok());
  EXPECT_EQ(t->calls.load(), 1);
  auto only_private = [](const std::vector<IPAddr>& addresses) {
    for (const auto& a : addresses) {
      if (!Prefix::Parse("10.0.0.0/8")->Contains(a)) return false;
    }
    return true;
  };
  auto r = Exchange(t, Query("x.test.", kTypeA), {}, only_private);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrResponseRejected()));
  EXPECT_EQ(t->calls.load(), 2);
  EXPECT_TRUE(log_->Has("rejected A"));
}

TEST_F(ClientTest, LoopCheck) {
  auto t =
      std::make_shared<FakeTransport>("self", [](const Message& q) { return AnswerWith(q, {"10.0.0.1"}); });
  Make();
  // The context is tagged as if the query arose inside an exchange of "self", so sending it to
  // that transport again would loop.
  auto r = Exchange(t, Query("x.test.", kTypeA), {}, nullptr, ContextWithTransportTag(rt_.ctx, "self"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "DNS query loopback in transport[self]");
}

// A client subnet travels in a copy: the caller's message keeps its form, the
// server sees an OPT record of size 0 with the option, nothing is cached.
TEST_F(ClientTest, ClientSubnetInACopy) {
  auto t = std::make_shared<FakeTransport>("s", [](const Message& q) { return AnswerWith(q, {"10.0.0.1"}); });
  Make();
  DNSQueryOptions o;
  o.ClientSubnet = *Prefix::Parse("198.51.100.0/24");
  // Calls the client directly instead of through the helper, which would copy the message and
  // leave nothing to check for changes afterwards.
  auto query = std::make_shared<Message>(Query("x.test.", kTypeA, 3));
  auto r = Await(rt_.io->get_executor(), client_->Exchange(rt_.ctx, t, query, o, nullptr));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(query->extra.empty());
  EXPECT_TRUE((*r)->extra.empty()) << "no OPT in the answer to a query that had none";
  auto seen = t->Seen();
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_EQ(seen[0].extra.size(), 1u);
  EXPECT_EQ(OptUDPSize(seen[0].extra[0]), 0);
  auto options = ParseEDNSOptions(seen[0].extra[0].rdata);
  ASSERT_TRUE(options.ok());
  ASSERT_EQ(options->size(), 1u);
  EXPECT_EQ(*ParseClientSubnet((*options)[0]), *Prefix::Parse("198.51.100.0/24"));
  // The same query with the same subnet reaches the server again, which shows that the first
  // answer was not cached.
  ASSERT_TRUE(Await(rt_.io->get_executor(), client_->Exchange(rt_.ctx, t, query, o, nullptr)).ok());
  EXPECT_EQ(t->calls.load(), 2);
}

TEST_F(ClientTest, LookupMergesFamilies) {
  // The return type is spelled out because the branches return different types: an rcode error, a
  // plain error and a message.
  auto t = std::make_shared<FakeTransport>("s", [](const Message& q) -> Result<Message> {
    if (q.question[0].name == "v4.test." && q.question[0].type == kTypeAAAA)
      return NewRcodeError(kRcodeRefused);
    if (q.question[0].name == "none.test.") return Error::New("unreachable");
    if (q.question[0].type == kTypeA) return AnswerWith(q, {"10.0.0.1"});
    return AnswerWith(q, {"2001:db8::1"});
  });
  Make();
  DNSQueryOptions v6;
  v6.Strategy = option::DomainStrategy::kPreferIPv6;
  auto both = Lookup(t, "both.test", v6);
  ASSERT_TRUE(both.ok()) << both.error().Text();
  // The comparison is ordered: with IPv6 preferred, the AAAA address must come before the A
  // address.
  EXPECT_EQ(*both, (std::vector<IPAddr>{*IPAddr::Parse("2001:db8::1"), *IPAddr::Parse("10.0.0.1")}));
  // AAAA is refused here but A succeeds, so one failed family doesn't fail the lookup.
  auto v4 = Lookup(t, "v4.test.", v6);
  ASSERT_TRUE(v4.ok()) << v4.error().Text();
  EXPECT_EQ(*v4, (std::vector<IPAddr>{*IPAddr::Parse("10.0.0.1")}));
  // Only when both families fail is there an error, and it joins both causes with IPv4 first. The
  // name is given without its final dot, yet the transport matches "none.test.".
  auto none = Lookup(t, "none.test");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Text(), "(exchange4: unreachable | exchange6: unreachable)");
}

}  // namespace
}  // namespace corvane::dns
