/*
 * Checks address allocation, reverse lookup and query handling of the fakeip transport through
 * real instances. Most tests build options, create and start a transport, then send it one query
 * at a time and compare the answer as text. The store behind a transport keeps its state between
 * queries, so the order of calls within a test decides which address is expected.
 */
#include "engine/dns/transport/fakeip/fakeip.h"

#include <gtest/gtest.h>

#include "engine/protocol/dns/rdata.h"

namespace corvane::dns::fakeip {
namespace {

// A null argument leaves that range unset, so a test can run with one address family alone.
option::FakeIPDNSServerOptions Ranges(const char* v4, const char* v6 = nullptr) {
  option::FakeIPDNSServerOptions o;
  if (v4) o.inet4_range = Prefix::Parse(v4);
  if (v6) o.inet6_range = Prefix::Parse(v6);
  return o;
}

// The factory returns the general transport type; the cast gives the tests access to Answer and
// Store.
std::shared_ptr<Transport> Make(const option::FakeIPDNSServerOptions& o) {
  auto t = NewTransport(Context::Background(), nullptr, "fakeip", o);
  EXPECT_TRUE(t.ok()) << t.error().Text();
  auto fake = std::dynamic_pointer_cast<Transport>(*t);
  EXPECT_FALSE(fake->Start(adapter::StartStateStart));
  return fake;
}

// Folds the three outcomes (error, empty answer, address) into one string, so that a test needs a
// single comparison.
std::string Ask(Transport& t, const std::string& name, uint16_t type = kTypeA) {
  Message q;
  q.id = 5;
  q.question.push_back({name, type, kClassINET});
  auto a = t.Answer(q);
  if (!a.ok()) return "error: " + a.error().Text();
  if (a->answer.empty()) return "rcode " + std::to_string(a->rcode) + ", no records";
  EXPECT_EQ(a->answer[0].name, name);  // the question as asked
  EXPECT_EQ(a->answer[0].ttl, 600u);
  return RecordAddress(a->answer[0])->String();
}

TEST(FakeIPTest, RangesRefusedAtCreation) {
  struct Case {
    const char* v4;
    const char* v6;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {nullptr, nullptr, "at least one of inet4_range or inet6_range must be set"},
      {"10.0.0.0/31", nullptr, "inet4_range 10.0.0.0/31 is too small"},
      {"10.0.0.0/32", nullptr, "inet4_range 10.0.0.0/32 is too small"},
      {nullptr, "fd00::/127", "inet6_range fd00::/127 is too small"},
      {nullptr, "fd00::/128", "inet6_range fd00::/128 is too small"},
      {"10.0.0.0/30", "fd00::/126", ""},
  };
  // An accepted range yields an empty text, which matches the empty error of the last case.
  for (const auto& c : cases) {
    auto t = NewTransport(Context::Background(), nullptr, "f", Ranges(c.v4, c.v6));
    EXPECT_EQ(t.ok() ? "" : t.error().Text(), c.error);
  }
}

// Addresses run from the range's address plus two up to the last but one,
// then start over, taking the address from the name that held it.
TEST(FakeIPTest, AllocationSequence) {
  // Usable addresses are .2 to .254, 253 in all, so n253 takes the last one and n254 wraps to .2,
  // evicting n1. When n1 asks again it is a new name and takes the next address, .3, from n2.
  auto t = Make(Ranges("10.0.0.0/24"));
  EXPECT_EQ(Ask(*t, "n1.example."), "10.0.0.2");
  EXPECT_EQ(Ask(*t, "n2.example."), "10.0.0.3");
  EXPECT_EQ(Ask(*t, "n1.example."), "10.0.0.2");
  for (int i = 3; i <= 252; ++i) Ask(*t, "n" + std::to_string(i) + ".example.");
  EXPECT_EQ(Ask(*t, "n253.example."), "10.0.0.254");
  EXPECT_EQ(Ask(*t, "n254.example."), "10.0.0.2");
  auto store = t->Store();
  EXPECT_EQ(store->Lookup(*IPAddr::Parse("10.0.0.2")), "n254.example");
  EXPECT_EQ(Ask(*t, "n1.example."), "10.0.0.3");

  // A /30 holds .0 to .3, which leaves .2 as the sole usable address, so each new name evicts the
  // one before.
  auto tiny = Make(Ranges("10.0.0.0/30"));
  EXPECT_EQ(Ask(*tiny, "a.example."), "10.0.0.2");
  EXPECT_EQ(Ask(*tiny, "b.example."), "10.0.0.2");
  EXPECT_EQ(tiny->Store()->Lookup(*IPAddr::Parse("10.0.0.2")), "b.example");

  auto v6 = Make(Ranges(nullptr, "fd00::/120"));
  EXPECT_EQ(Ask(*v6, "a.example.", kTypeAAAA), "fd00::2");
}

TEST(FakeIPTest, NamesInAnyCaseShareAnAddress) {
  auto t = Make(Ranges("198.18.0.0/15", "fc00::/18"));
  std::string a = Ask(*t, "GameHost.example.");
  EXPECT_EQ(Ask(*t, "gamehost.example."), a);
  EXPECT_EQ(Ask(*t, "GAMEHOST.EXAMPLE."), a);
  EXPECT_EQ(t->Store()->Lookup(*IPAddr::Parse(a)), "gamehost.example");
  EXPECT_NE(Ask(*t, "GameHost.example.", kTypeAAAA), a);
}

TEST(FakeIPTest, QueryTypesAndContains) {
  auto t = Make(Ranges("10.0.0.0/24"));
  // With no IPv6 range, AAAA succeeds without records, while MX is an error.
  EXPECT_EQ(Ask(*t, "a.example.", kTypeAAAA), "rcode 0, no records");
  EXPECT_EQ(Ask(*t, "a.example.", kTypeMX), "error: only IP queries are supported by fakeip");
  auto store = t->Store();
  struct Case {
    const char* address;
    bool in;
  };
  // Contains covers the whole prefix, including .0 and .255, which allocation skips. An
  // IPv4-mapped IPv6 address does not count as IPv4.
  for (const auto& c : std::vector<Case>{{"10.0.0.0", true},
                                         {"10.0.0.255", true},
                                         {"10.0.1.0", false},
                                         {"fd00::1", false},
                                         {"::ffff:10.0.0.1", false}}) {
    EXPECT_EQ(store->Contains(*IPAddr::Parse(c.address)), c.in) << c.address;
  }
}

}  // namespace
}  // namespace corvane::dns::fakeip
