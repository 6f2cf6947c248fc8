/*
 * Exercises the route lease without touching the system's routes or DNS: an in-memory route table,
 * a map used as resolver and invented adapters stand in for them. The tests follow the order of a
 * set-up: profile to hosts, hosts to addresses, addresses to owned routes, then refresh, Close and
 * the stale sweep, and last the whole chain through InstallProxyTransportRouteLease. The fake
 * table keeps its rows and a log of calls under one mutex, because the lease's refresher thread
 * and the test both reach them. Error texts and the order of the log are compared exactly, so
 * rewording a message or reordering route changes fails here.
 */
#include "agent/route_lease.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <thread>

#include "agent/testing/runner.h"
#include "base/sys_error.h"
#include "platform/net.h"

namespace tarvo::agent {
namespace {

using testing::Ip;
// Takes the address in host order, the same form that Ip yields, so text and number convert back
// and forth in the expectations.
std::string S(uint32_t a) { return platform::Ipv4ToString(a); }

// A route table in memory that records what was done to it and fails on demand.
class FakeTable : public ProxyTransportRouteTable {
 public:
  // The counter goes up before the refusal check, so fail_add_at counts from 1 and its default 0
  // matches no call. A refused call leaves neither a log entry nor a row; with drop_added the call
  // succeeds and is logged, but the row never shows up in List.
  corvane::Error Add(const ProxyTransportHostRoute& r) override {
    std::lock_guard<std::mutex> l(mu);
    ++adds;
    if (adds == fail_add_at) return corvane::Error::New("add refused");
    log.push_back("add " + S(r.destination));
    if (!drop_added) rows.push_back(r);
    return {};
  }
  // Logs the attempt before deciding its outcome, so a refused delete appears in the log just like
  // one that worked. It erases a single matching row, which means a doubled row would lose one
  // copy per call.
  corvane::Error Delete(const ProxyTransportHostRoute& r) override {
    std::lock_guard<std::mutex> l(mu);
    log.push_back("delete " + S(r.destination));
    if (fail_delete.count(r.destination)) return corvane::Error::New("delete refused");
    for (auto it = rows.begin(); it != rows.end(); ++it) {
      if (SameRouteIdentity(*it, r)) {
        rows.erase(it);
        return {};
      }
    }
    // No matching row yields ESRCH, the "no such process" code that Linux also uses for a missing
    // route.
    return SysError("delete route", ESRCH);
  }
  // Hands out a copy made under the lock, so a caller can walk the result while another thread
  // changes the table.
  corvane::Result<std::vector<ProxyTransportHostRoute>> List() override {
    std::lock_guard<std::mutex> l(mu);
    if (fail_list) return corvane::Error::New("list refused");
    return rows;
  }
  // Neither looks the row up nor changes its lifetime, so by itself it succeeds even for a row
  // that is gone. A test for a missing row therefore depends on the lease noticing that in the
  // listing.
  corvane::Error Refresh(const ProxyTransportHostRoute& r, uint32_t lifetime) override {
    std::unique_lock<std::mutex> l(mu);
    log.push_back("refresh " + S(r.destination) + " " + std::to_string(lifetime));
    ++refreshes;
    // Wakes tests that wait for a number of refreshes; it comes before the hold, so the count is
    // announced even if this call then parks.
    cv.notify_all();
    if (hold_refresh) {
      in_refresh = true;
      cv.notify_all();
      // Waiting on the condition variable gives up mu, so a test can still take the lock and read
      // the log while the lease's refresh pass is stuck inside this call.
      cv.wait(l, [&] { return !hold_refresh; });
    }
    // A default-constructed Error means success, so refreshes work until a test assigns one.
    return refresh_error;
  }

  // The default metric and protocol differ from the 5526102 and 3 that the lease puts on its own
  // routes, so a row made this way counts as someone else's unless the test passes the agent's
  // values.
  ProxyTransportHostRoute Row(const char* dst, uint32_t ifindex, const char* gw, uint32_t metric = 1,
                              uint32_t protocol = 0x104) {
    ProxyTransportHostRoute r;
    r.destination = Ip(dst);
    r.interface_index = ifindex;
    r.next_hop = Ip(gw);
    r.metric = metric;
    r.protocol = protocol;
    return r;
  }

  // Guards the fields below whenever a refresher or a second thread may be running; the
  // single-threaded tests reach the fields directly.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<ProxyTransportHostRoute> rows;
  std::vector<std::string> log;
  int adds = 0;
  int fail_add_at = 0;
  bool drop_added = false;
  bool fail_list = false;
  // Destinations in host order whose Delete is refused; their rows stay in the table.
  std::set<uint32_t> fail_delete;
  corvane::Error refresh_error;
  int refreshes = 0;
  // While true, Refresh parks. Clear it under mu and then notify cv, or the parked call is not
  // woken.
  bool hold_refresh = false;
  // Set once a Refresh has parked and not reset afterwards, so it tells that a pass got that far,
  // not that one is parked now.
  bool in_refresh = false;
};

// Interface index and gateway that the tests ask routes for. FakeEnv builds its adapter and
// default route from the same pair.
constexpr uint32_t kIf = 7;
const char* kGw = "192.0.2.1";

// Keeps the order of the input, which lets a test check the order of ownership as well as its
// content.
std::vector<std::string> Dests(const std::vector<ProxyTransportHostRoute>& routes) {
  std::vector<std::string> out;
  for (const auto& r : routes) out.push_back(S(r.destination));
  return out;
}

// Pastes the outbounds in as they are: the caller supplies the commas between them, and broken
// text gives a broken profile.
std::string Profile(const std::string& outbounds) { return R"({"log":{},"outbounds":[)" + outbounds + "]}"; }
// The server is not JSON-escaped, so it must hold no quotes or backslashes. The port is a plain
// int, so that values a real port cannot have, such as 70000, can be written.
std::string Hy2(const std::string& server, int port = 443) {
  return R"({"type":"hysteria2","tag":"game-transport","server":")" + server + R"(","server_port":)" +
         std::to_string(port) + "}";
}

TEST(ExtractProxyTransportEndpointHosts, ProfileShapes) {
  struct Case {
    const char* why;
    std::string profile;
    std::vector<std::string> hosts;
    // Empty when the extraction should succeed; only then is hosts compared.
    std::string error;
  };
  // In the first case "Relay.Example.com" and "relay.example.COM " become one host, by folding
  // case and dropping the blank, and sorting puts b.example ahead of it. The race outbound's own
  // server is not read, and a path that is null or has both an empty server and port 0 is skipped;
  // an empty server with port 443 is an error instead. The nine-host case is one transport plus
  // two race outbounds of four paths, one above kMaxTransportEndpoints. A wrongly typed field
  // fails the whole profile even in an outbound that would be ignored.
  const Case cases[] = {
      {"transport and race paths, one host in two cases",
       Profile(Hy2("Relay.Example.com") +
               R"(,{"type":"tarvo-race","tag":"game-race","server":"ignored.example","server_port":1,
                    "direct":{"server":"relay.example.COM ","server_port":9339},
                    "mow":{"server":"","server_port":0},
                    "relay2":{"server":"b.example","server_port":9339},
                    "relay3":null})"),
       {"b.example", "relay.example.com"},
       ""},
      {"keys match without case",
       R"({"OUTBOUNDS":[{"Type":"hysteria2","TAG":"game-transport","Server":"a.example","Server_Port":1}]})",
       {"a.example"},
       ""},
      {"other outbounds ignored",
       Profile(R"({"type":"direct","tag":"direct","server":""},)" + Hy2("a.example") +
               R"(,{"type":"hysteria2","tag":"other","server":"x.example","server_port":1})"),
       {"a.example"},
       ""},
      {"empty race path server with a port",
       Profile(Hy2("a.example") +
               R"(,{"type":"tarvo-race","tag":"game-race","mow":{"server":"","server_port":443}})"),
       {},
       "invalid Packet Race endpoint: server host or port is empty/invalid"},
      {"race path with a slash",
       Profile(Hy2("a.example") +
               R"(,{"type":"tarvo-race","tag":"game-race","relay3":{"server":"a/b","server_port":1}})"),
       {},
       "invalid Packet Race endpoint: server host or port is empty/invalid"},
      {"transport port 0",
       Profile(Hy2("a.example", 0)),
       {},
       "invalid Hysteria2 endpoint: server host or port is empty/invalid"},
      {"transport host with a blank",
       Profile(Hy2("a example")),
       {},
       "invalid Hysteria2 endpoint: server host or port is empty/invalid"},
      {"host of 254 bytes",
       Profile(Hy2(std::string(254, 'a'))),
       {},
       "invalid Hysteria2 endpoint: server host exceeds DNS name limit"},
      {"host of 253 bytes", Profile(Hy2(std::string(253, 'a'))), {std::string(253, 'a')}, ""},
      {"no transport",
       Profile(R"({"type":"tarvo-race","tag":"game-race","direct":{"server":"a.example","server_port":1}})"),
       {},
       "proxy profile is missing the game-transport Hysteria2 endpoint"},
      {"no outbounds", R"({"outbounds":[]})", {}, "proxy profile has no outbounds"},
      {"outbounds missing", R"({})", {}, "proxy profile has no outbounds"},
      {"not JSON", "{", {}, "invalid proxy profile JSON while reading transport endpoints"},
      {"root is a list", "[]", {}, "invalid proxy profile JSON while reading transport endpoints"},
      {"port out of range",
       Profile(Hy2("a.example", 70000)),
       {},
       "invalid proxy profile JSON while reading transport endpoints"},
      {"port as text",
       R"({"outbounds":[{"type":"hysteria2","tag":"game-transport","server":"a","server_port":"443"}]})",
       {},
       "invalid proxy profile JSON while reading transport endpoints"},
      {"bad type in an ignored outbound",
       Profile(Hy2("a.example") + R"(,{"type":5})"),
       {},
       "invalid proxy profile JSON while reading transport endpoints"},
      {"nine hosts",
       Profile(
           Hy2("h0.example") +
           R"(,{"type":"tarvo-race","tag":"game-race","direct":{"server":"h1.example","server_port":1},"mow":{"server":"h2.example","server_port":1},"relay2":{"server":"h3.example","server_port":1},"relay3":{"server":"h4.example","server_port":1}},{"type":"tarvo-race","tag":"game-race","direct":{"server":"h5.example","server_port":1},"mow":{"server":"h6.example","server_port":1},"relay2":{"server":"h7.example","server_port":1},"relay3":{"server":"h8.example","server_port":1}})"),
       {},
       "proxy profile has an unsupported number of Tarvo transport endpoints: 9"},
  };
  for (const auto& c : cases) {
    auto got = ExtractProxyTransportEndpointHosts(c.profile);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.why << ": " << got.error().Text();
      EXPECT_EQ(*got, c.hosts) << c.why;
    } else {
      ASSERT_FALSE(got.ok()) << c.why;
      EXPECT_EQ(got.error().Text(), c.error) << c.why;
    }
  }
}

TEST(ExtractProxyTransportEndpointHosts, DeepNestingIsRefusedWithoutExhaustingTheStack) {
  // A parser that recursed once per bracket would need about 50 MB at 100 bytes a frame, far above
  // the usual 8 MB main stack. Running out would kill the test process instead of failing an
  // assertion.
  const size_t depth = 500000;
  // The brackets balance, so the text is well-formed JSON and is not refused for being cut short.
  std::string deep = R"({"outbounds":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  auto got = ExtractProxyTransportEndpointHosts(deep);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), "invalid proxy profile JSON while reading transport endpoints");
}

TEST(ValidateProxyTransportAddress, OnlyPublicUnicast) {
  const char* refused[] = {"0.0.0.0",         "0.1.2.3",         "10.0.0.5",    "100.64.0.1",
                           "100.127.255.255", "127.0.0.1",       "169.254.1.1", "172.16.0.1",
                           "172.31.255.255",  "192.168.1.1",     "198.18.0.1",  "198.19.255.255",
                           "224.0.0.1",       "239.255.255.255", "240.0.0.1",   "255.255.255.255"};
  for (const char* a : refused) {
    auto err = ValidateProxyTransportAddress(Ip(a));
    // An Error converts to true when it holds an error, so EXPECT_FALSE on a call that returns one
    // means the call succeeded.
    ASSERT_TRUE(err) << a;
    EXPECT_EQ(err.Text(), "only public unicast IPv4 transport endpoints are supported");
  }
  const char* accepted[] = {"1.1.1.1",        "100.63.255.255", "100.128.0.1", "172.32.0.1",
                            "198.17.255.255", "198.20.0.1",     "203.0.113.7", "223.255.255.255"};
  for (const char* a : accepted) EXPECT_FALSE(ValidateProxyTransportAddress(Ip(a))) << a;
}

TEST(ResolveProxyTransportEndpointAddresses, FiltersSortsAndBounds) {
  std::map<std::string, std::vector<uint32_t>> dns = {
      {"mixed.example", {Ip("10.0.0.5"), Ip("203.0.113.7")}},
      {"private.example", {Ip("192.168.0.9")}},
      {"two.example", {Ip("198.51.100.2"), Ip("198.51.100.1")}},
  };
  for (int i = 0; i < 8; ++i) {
    dns["n" + std::to_string(i) + ".example"] = {Ip("203.0.113.1") + static_cast<uint32_t>(i)};
  }
  // Gives the eighth name a second address, so eight hosts, an allowed number, resolve to nine
  // addresses, which is one too many.
  dns["n7.example"].push_back(Ip("203.0.113.100"));
  // Ignores the deadline and fails for a name that is not in the map. IP literals are not in the
  // map either, so a literal that is accepted cannot have gone through this lookup.
  ProxyTransportLookup lookup = [&](auto, const std::string& name) -> corvane::Result<std::vector<uint32_t>> {
    auto it = dns.find(name);
    if (it == dns.end()) return corvane::Error::New("no such host");
    return it->second;
  };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  struct Case {
    std::vector<std::string> hosts;
    std::vector<std::string> want;
    std::string error;
  };
  std::vector<std::string> eight;
  for (int i = 0; i < 8; ++i) eight.push_back("n" + std::to_string(i) + ".example");
  const Case cases[] = {
      {{"mixed.example"}, {"203.0.113.7"}, ""},
      {{"two.example", "203.0.113.9", "mixed.example"},
       {"198.51.100.1", "198.51.100.2", "203.0.113.7", "203.0.113.9"},
       ""},
      {{"203.0.113.7", "mixed.example"}, {"203.0.113.7"}, ""},
      {{"10.0.0.5"},
       {},
       "transport endpoint \"10.0.0.5\": only public unicast IPv4 transport endpoints are supported"},
      {{"::ffff:203.0.113.7"},
       {},
       "transport endpoint \"::ffff:203.0.113.7\": only public unicast IPv4 transport endpoints are "
       "supported"},
      {{"2001:db8::1"},
       {},
       "transport endpoint \"2001:db8::1\": only public unicast IPv4 transport endpoints are supported"},
      {{"private.example"},
       {},
       "transport endpoint \"private.example\" did not resolve to a supported public IPv4 address"},
      {{"missing.example"}, {}, "resolve Tarvo transport endpoint \"missing.example\": no such host"},
      {eight, {}, "resolved Tarvo transport endpoint count is unsupported: 9"},
      {{}, {}, "transport endpoint host list is empty or too large"},
  };
  for (const auto& c : cases) {
    auto got = ResolveProxyTransportEndpointAddresses(deadline, c.hosts, lookup);
    // front() on an empty vector is undefined, and one case has no hosts.
    std::string label = c.hosts.empty() ? "<none>" : c.hosts.front();
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << label << ": " << got.error().Text();
      std::vector<std::string> text;
      for (auto a : *got) text.push_back(S(a));
      EXPECT_EQ(text, c.want) << label;
    } else {
      ASSERT_FALSE(got.ok()) << label;
      EXPECT_EQ(got.error().Text(), c.error) << label;
    }
  }
  std::vector<std::string> nine = eight;
  nine.push_back("mixed.example");
  EXPECT_EQ(ResolveProxyTransportEndpointAddresses(deadline, nine, lookup).error().Text(),
            "transport endpoint host list is empty or too large");
}

TEST(EnsureProxyTransportHostRoutes, OwnsWhatItAddsInAscendingOrder) {
  auto table = std::make_shared<FakeTable>();
  // An accepted row: same interface and gateway, any metric; not owned.
  table->rows.push_back(table->Row("198.51.100.3", kIf, kGw, 99));
  auto got = EnsureProxyTransportHostRoutes(
      table, {Ip("203.0.113.7"), Ip("198.51.100.3"), Ip("198.51.100.1"), Ip("203.0.113.7")}, kIf, Ip(kGw));
  ASSERT_FALSE(got.error) << got.error.Text();
  ASSERT_NE(got.lease, nullptr);
  EXPECT_EQ(Dests(got.lease->Owned()), (std::vector<std::string>{"198.51.100.1", "203.0.113.7"}));
  EXPECT_EQ(table->log, (std::vector<std::string>{"add 198.51.100.1", "add 203.0.113.7"}));
  for (const auto& r : got.lease->Owned()) {
    EXPECT_EQ(r.interface_index, kIf);
    EXPECT_EQ(r.next_hop, Ip(kGw));
    // These values are written as literals, not taken from the named constants, so a change to
    // what a new route carries fails here.
    EXPECT_EQ(r.metric, 5526102u);
    EXPECT_EQ(r.protocol, 3u);
    EXPECT_EQ(r.origin, 0u);
    EXPECT_EQ(r.valid_lifetime, 180u);
    EXPECT_EQ(r.preferred_lifetime, 180u);
  }

  // Runs one pass on this thread, with no refresher started. Two refreshes for two owned routes
  // show that the accepted row is left out.
  ASSERT_FALSE(got.lease->RefreshOwned());
  EXPECT_EQ(table->refreshes, 2);

  // Removal is newest first and leaves the accepted row alone.
  table->log.clear();
  ASSERT_FALSE(got.lease->Close());
  EXPECT_EQ(table->log, (std::vector<std::string>{"delete 203.0.113.7", "delete 198.51.100.1"}));
  ASSERT_EQ(table->rows.size(), 1u);
  EXPECT_EQ(S(table->rows[0].destination), "198.51.100.3");
  // A second Close has nothing left to own, so it succeeds without another delete.
  table->log.clear();
  ASSERT_FALSE(got.lease->Close());
  EXPECT_TRUE(table->log.empty());
}

TEST(EnsureProxyTransportHostRoutes, RefusesAndRollsBack) {
  struct Case {
    const char* why;
    std::function<void(FakeTable&)> setup;
    std::vector<uint32_t> addresses;
    uint32_t ifindex;
    uint32_t next_hop;
    std::string error;
    std::vector<std::string> log;
    // Set for a case whose rollback leaves a route behind: the lease must come back with the error
    // so that a later Close can try again.
    bool lease_kept = false;
  };
  // Out of order on purpose: the adds run .1, .2, .3, so .3 is the one that fails when the third
  // add is refused.
  const std::vector<uint32_t> three = {Ip("203.0.113.3"), Ip("203.0.113.1"), Ip("203.0.113.2")};
  // The nine addresses are all the same, so the size limit applies before duplicates are merged. A
  // refused add is not logged, hence two adds followed by two deletes when the third fails. A
  // conflict on .2 appears only after .1 was added, so each address is checked just before its own
  // add and the earlier one is rolled back. When an added row is missing from the next listing, no
  // delete is tried for it.
  const Case cases[] = {
      {"zero interface", nullptr, three, 0, Ip(kGw), "invalid physical interface route parameters", {}},
      {"zero next hop", nullptr, three, kIf, 0, "invalid physical interface route parameters", {}},
      {"no addresses", nullptr, {}, kIf, Ip(kGw), "empty or oversized Tarvo transport endpoint set", {}},
      {"nine addresses",
       nullptr,
       std::vector<uint32_t>(9, Ip("203.0.113.1")),
       kIf,
       Ip(kGw),
       "empty or oversized Tarvo transport endpoint set",
       {}},
      {"private address before any change",
       nullptr,
       {Ip("203.0.113.1"), Ip("10.0.0.5")},
       kIf,
       Ip(kGw),
       "only public unicast IPv4 transport endpoints are supported",
       {}},
      {"third add fails: the first two go again, newest first",
       [](FakeTable& t) { t.fail_add_at = 3; },
       three,
       kIf,
       Ip(kGw),
       "add scoped /32 route for 203.0.113.3: add refused",
       {"add 203.0.113.1", "add 203.0.113.2", "delete 203.0.113.2", "delete 203.0.113.1"}},
      {"rollback that cannot remove keeps the lease",
       [](FakeTable& t) {
         t.fail_add_at = 3;
         // .1 is the oldest route and so the last to be rolled back; .2 is already gone by then,
         // which leaves the lease owning .1 alone.
         t.fail_delete.insert(Ip("203.0.113.1"));
       },
       three,
       kIf,
       Ip(kGw),
       "add scoped /32 route for 203.0.113.3: add refused\nroll back scoped Tarvo routes: remove Tarvo /32 "
       "route "
       "203.0.113.1: delete refused",
       {"add 203.0.113.1", "add 203.0.113.2", "delete 203.0.113.2", "delete 203.0.113.1"},
       true},
      {"foreign row on another interface",
       [](FakeTable& t) { t.rows.push_back(t.Row("203.0.113.2", 9, kGw)); },
       three,
       kIf,
       Ip(kGw),
       "conflicting pre-existing /32 route for 203.0.113.2",
       {"add 203.0.113.1", "delete 203.0.113.1"}},
      {"foreign row with another gateway",
       [](FakeTable& t) { t.rows.push_back(t.Row("203.0.113.1", kIf, "192.0.2.9")); },
       three,
       kIf,
       Ip(kGw),
       "conflicting pre-existing /32 route for 203.0.113.1",
       {}},
      {"two rows for the address",
       [](FakeTable& t) {
         t.rows.push_back(t.Row("203.0.113.1", kIf, kGw));
         // Either row alone would be accepted, since metric is not compared; it is having two for
         // one address that makes the set-up refuse.
         t.rows.push_back(t.Row("203.0.113.1", kIf, kGw, 5));
       },
       three,
       kIf,
       Ip(kGw),
       "conflicting pre-existing /32 route for 203.0.113.1",
       {}},
      {"added row not retained",
       [](FakeTable& t) { t.drop_added = true; },
       three,
       kIf,
       Ip(kGw),
       "Windows did not retain the exact /32 route for 203.0.113.1",
       {"add 203.0.113.1"}},
      {"table unreadable", [](FakeTable& t) { t.fail_list = true; }, three, kIf, Ip(kGw), "list refused", {}},
  };
  for (const auto& c : cases) {
    // A new table for each case, because the failure switches and the count of adds would carry
    // over.
    auto table = std::make_shared<FakeTable>();
    // Cases without a set-up hold an empty std::function, which throws when called.
    if (c.setup) c.setup(*table);
    auto got = EnsureProxyTransportHostRoutes(table, c.addresses, c.ifindex, c.next_hop);
    ASSERT_TRUE(got.error) << c.why;
    EXPECT_EQ(got.error.Text(), c.error) << c.why;
    EXPECT_EQ(table->log, c.log) << c.why;
    EXPECT_EQ(got.lease != nullptr, c.lease_kept) << c.why;
    if (got.lease) {
      EXPECT_EQ(Dests(got.lease->Owned()), (std::vector<std::string>{"203.0.113.1"})) << c.why;
    }
  }
}

TEST(ProxyTransportHostRouteLease, LeaseOwningNothingNeverRefreshes) {
  auto table = std::make_shared<FakeTable>();
  table->rows.push_back(table->Row("203.0.113.1", kIf, kGw));
  auto got = EnsureProxyTransportHostRoutes(table, {Ip("203.0.113.1")}, kIf, Ip(kGw));
  ASSERT_FALSE(got.error);
  ASSERT_NE(got.lease, nullptr);
  // The existing row already does the job, so the set-up succeeds with a lease that owns nothing.
  EXPECT_TRUE(got.lease->Owned().empty());
  // With so short an interval, a refresher started by mistake could leave a refresh in the log,
  // which is checked after Close.
  got.lease->StartRefresh([](const corvane::Error&) {}, std::chrono::milliseconds(1));
  EXPECT_FALSE(got.lease->RefresherStarted());
  ASSERT_FALSE(got.lease->Close());
  EXPECT_TRUE(table->log.empty());
  EXPECT_EQ(table->rows.size(), 1u);
}

TEST(ProxyTransportHostRouteLease, ContestedRouteEndsTheRefresherOnce) {
  auto table = std::make_shared<FakeTable>();
  auto got = EnsureProxyTransportHostRoutes(table, {Ip("203.0.113.1"), Ip("203.0.113.2")}, kIf, Ip(kGw));
  ASSERT_FALSE(got.error);
  // Guards the failures list only. The callback runs on the refresher's thread, so the list needs
  // a lock of its own, apart from the table's.
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> failures;
  got.lease->StartRefresh(
      [&](const corvane::Error& err) {
        std::lock_guard<std::mutex> l(m);
        failures.push_back(err.Text());
        cv.notify_all();
      },
      std::chrono::milliseconds(10));
  EXPECT_TRUE(got.lease->RefresherStarted());
  {
    // Let a few passes succeed, then a VPN adds its own row for an owned address.
    std::unique_lock<std::mutex> l(table->mu);
    // Each pass refreshes two routes, so four calls are two passes' worth.
    table->cv.wait(l, [&] { return table->refreshes >= 4; });
    // The lease's own row is still in place; a second row for the same address through another
    // interface is enough to make the route contested.
    table->rows.push_back(table->Row("203.0.113.2", 12, "192.0.2.77"));
  }
  {
    std::unique_lock<std::mutex> l(m);
    // Bounded, so a refresher that never reports fails the test instead of hanging it.
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return !failures.empty(); }));
  }
  // Six intervals of 10 ms, time in which a refresher that kept going would report again and make
  // the list longer than one.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  {
    std::lock_guard<std::mutex> l(m);
    EXPECT_EQ(failures,
              (std::vector<std::string>{"Tarvo /32 route lease for 203.0.113.2 is missing or contested"}));
  }
  // Our row is still there exactly once, so Close removes it; the VPN's row stays.
  table->log.clear();
  ASSERT_FALSE(got.lease->Close());
  EXPECT_EQ(table->log, (std::vector<std::string>{"delete 203.0.113.2", "delete 203.0.113.1"}));
  ASSERT_EQ(table->rows.size(), 1u);
  EXPECT_EQ(table->rows[0].interface_index, 12u);
}

TEST(ProxyTransportHostRouteLease, RefreshFailureOfTheTableIsWrapped) {
  auto table = std::make_shared<FakeTable>();
  auto got = EnsureProxyTransportHostRoutes(table, {Ip("203.0.113.1")}, kIf, Ip(kGw));
  ASSERT_FALSE(got.error);
  // The error comes from the table itself, so the lease has to put the address in front of it.
  table->refresh_error = corvane::Error::New("owned Tarvo route was not found during lease refresh");
  EXPECT_EQ(
      got.lease->RefreshOwned().Text(),
      "refresh Tarvo /32 route lease for 203.0.113.1: owned Tarvo route was not found during lease refresh");
  table->refresh_error = {};
  // The table's error was cleared just before, and this fake would refresh a missing row without
  // complaint, so the message must come from the lease finding no row in the listing.
  table->rows.clear();
  EXPECT_EQ(got.lease->RefreshOwned().Text(),
            "Tarvo /32 route lease for 203.0.113.1 is missing or contested");
  // A failed listing concerns no single route, so its error is passed on without an address.
  table->fail_list = true;
  EXPECT_EQ(got.lease->RefreshOwned().Text(), "list refused");
}

TEST(ProxyTransportHostRouteLease, CloseHandlesWhatHappenedToTheRoutes) {
  auto table = std::make_shared<FakeTable>();
  std::vector<uint32_t> four = {Ip("203.0.113.1"), Ip("203.0.113.2"), Ip("203.0.113.3"), Ip("203.0.113.4")};
  auto got = EnsureProxyTransportHostRoutes(table, four, kIf, Ip(kGw));
  ASSERT_FALSE(got.error);
  // Owned returns a copy, so these rows can still be put back into the table after Close has
  // changed the lease's own list.
  auto owned = got.lease->Owned();
  {
    std::lock_guard<std::mutex> l(table->mu);
    // .1 expired (gone), .2 was replaced by someone else's row, .3 is doubled, .4 cannot be deleted.
    table->rows.erase(table->rows.begin(), table->rows.begin() + 2);
    table->rows.push_back(table->Row("203.0.113.2", 12, "192.0.2.77"));
    // An exact copy of the lease's row, so the two cannot be told apart and Close refuses to
    // delete either.
    table->rows.push_back(owned[2]);
    table->fail_delete.insert(Ip("203.0.113.4"));
  }
  auto err = got.lease->Close();
  ASSERT_TRUE(err);
  // Close goes on after a failure and joins the errors with newlines, newest route first. The
  // expired .1 is in neither the errors nor the routes still owned: a route that is already gone
  // counts as removed.
  EXPECT_EQ(err.Text(),
            "remove Tarvo /32 route 203.0.113.4: delete refused\n"
            "refusing ambiguous cleanup of Tarvo /32 route 203.0.113.3\n"
            "Tarvo /32 route identity changed before cleanup for 203.0.113.2");
  EXPECT_EQ(Dests(got.lease->Owned()),
            (std::vector<std::string>{"203.0.113.4", "203.0.113.3", "203.0.113.2"}));

  // Once the obstacles are gone a later Close finishes the job.
  {
    std::lock_guard<std::mutex> l(table->mu);
    table->fail_delete.clear();
    table->rows.clear();
    // Only .4 has a row again, and deleting it now works; .2 and .3 have none, so they are simply
    // dropped from the lease.
    table->rows.push_back(owned[3]);
  }
  ASSERT_FALSE(got.lease->Close());
  EXPECT_TRUE(got.lease->Owned().empty());
  EXPECT_TRUE(table->rows.empty());
}

TEST(ProxyTransportHostRouteLease, CloseWaitsForARefreshPassInProgress) {
  auto table = std::make_shared<FakeTable>();
  auto got = EnsureProxyTransportHostRoutes(table, {Ip("203.0.113.1")}, kIf, Ip(kGw));
  ASSERT_FALSE(got.error);
  // Set before the refresher starts, so that its first refresh is sure to park.
  table->hold_refresh = true;
  got.lease->StartRefresh([](const corvane::Error&) {}, std::chrono::milliseconds(5));
  {
    std::unique_lock<std::mutex> l(table->mu);
    ASSERT_TRUE(table->cv.wait_for(l, std::chrono::seconds(10), [&] { return table->in_refresh; }));
  }
  // Written by the closer thread and read here while that thread may still run, hence atomic.
  std::atomic<bool> closed{false};
  // Close blocks until the parked pass ends, and only this thread lets it end, so calling Close
  // here directly would hang.
  std::thread closer([&] {
    EXPECT_FALSE(got.lease->Close());
    closed = true;
  });
  // Gives a Close that did not wait enough time to finish or log its delete, which the checks
  // below would catch.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  {
    std::lock_guard<std::mutex> l(table->mu);
    EXPECT_FALSE(closed.load());
    EXPECT_EQ(std::count(table->log.begin(), table->log.end(), "delete 203.0.113.1"), 0);
    // Changed under mu, so the parked call cannot miss it between testing its condition and going
    // to sleep.
    table->hold_refresh = false;
  }
  table->cv.notify_all();
  closer.join();
  EXPECT_TRUE(closed.load());
  // The delete is the last entry, so no refresh ran after the route was removed.
  EXPECT_EQ(table->log.back(), "delete 203.0.113.1");
  EXPECT_FALSE(got.lease->RefresherStarted());
}

TEST(SweepStaleProxyTransportRoutes, RemovesOnlyTheAgentsRows) {
  FakeTable table;
  // Only this row carries both the agent's metric and its protocol. The next has just the metric
  // and the third just the protocol, and both must survive: one mark alone does not prove that an
  // agent left the row.
  table.rows.push_back(
      table.Row("203.0.113.1", kIf, kGw, kProxyTransportRouteMetric, kProxyTransportRouteProtocol));
  table.rows.push_back(table.Row("203.0.113.2", kIf, kGw, kProxyTransportRouteMetric, 0x104));
  table.rows.push_back(table.Row("203.0.113.3", kIf, kGw, 100, kProxyTransportRouteProtocol));
  auto removed = SweepStaleProxyTransportRoutes(table);
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(*removed, 1);
  EXPECT_EQ(Dests(table.rows), (std::vector<std::string>{"203.0.113.2", "203.0.113.3"}));
}

// The set-up against a fake system: underlay facts, names and routes.
struct FakeEnv {
  std::shared_ptr<FakeTable> table = std::make_shared<FakeTable>();
  std::vector<platform::Adapter> adapters;
  std::vector<platform::Ipv4Route> routes;

  // Starts from a set-up that works: one hardware Ethernet adapter that is up, with one default
  // route through a gateway. Each case then spoils one thing.
  FakeEnv() {
    platform::Adapter eth;
    eth.name = "eth0";
    eth.index = kIf;
    eth.if_type = platform::kIfTypeEthernet;
    eth.hardware = true;
    eth.up = true;
    adapters.push_back(eth);
    Default(kIf, Ip(kGw));
  }
  // Appends and does not replace, so a second call for the same interface gives it two gateways.
  void Default(uint32_t index, uint32_t gw) {
    platform::Ipv4Route r;
    r.interface_index = index;
    r.has_gateway = true;
    r.gateway = gw;
    routes.push_back(r);
  }
  // The underlay functions hold a pointer to this object, so it must outlive the environment. They
  // read the lists when called, while the table is shared with the lease.
  LeaseEnvironment Env() {
    LeaseEnvironment env;
    env.lookup = [](auto, const std::string& name) -> corvane::Result<std::vector<uint32_t>> {
      if (name == "relay.example") return std::vector<uint32_t>{Ip("203.0.113.7")};
      return corvane::Error::New("no such host");
    };
    // Three sources in order: the adapter list, the row of one interface, and the IPv4 routes. The
    // interface row is built from the same adapter entry, so clearing hardware there changes both
    // answers alike.
    env.underlay = {[this]() -> corvane::Result<std::vector<platform::Adapter>> { return adapters; },
                    [this](uint32_t i) -> corvane::Result<platform::InterfaceRow> {
                      for (const auto& a : adapters) {
                        if (a.index == i) return platform::InterfaceRow{i, a.if_type, true, a.hardware};
                      }
                      return corvane::Error::New("no row");
                    },
                    [this]() -> corvane::Result<std::vector<platform::Ipv4Route>> { return routes; }};
    env.table = table;
    // An empty path turns off the stale-route sweep, so the test does not depend on the default
    // path under /run.
    env.lock_path.clear();
    return env;
  }
};

TEST(InstallProxyTransportRouteLease, ChecksTheUnderlayBeforeAnyChange) {
  const std::string profile = Profile(Hy2("relay.example"));
  {
    FakeEnv f;
    // An underlay of blanks only means there is nothing to pin: the result has neither a lease nor
    // an error, so callers must be ready for a null lease on success.
    auto got = InstallProxyTransportRouteLease(profile, " \t", f.Env());
    EXPECT_FALSE(got.error);
    EXPECT_EQ(got.lease, nullptr);
  }
  {
    FakeEnv f;
    // The adapter is called eth0, so this also shows that the name matches whatever its case.
    auto got = InstallProxyTransportRouteLease(profile, "ETH0", f.Env());
    ASSERT_FALSE(got.error) << got.error.Text();
    ASSERT_NE(got.lease, nullptr);
    EXPECT_EQ(Dests(got.lease->Owned()), (std::vector<std::string>{"203.0.113.7"}));
    ASSERT_FALSE(got.lease->Close());
  }
  struct Case {
    const char* why;
    std::function<void(FakeEnv&)> change;
    std::string underlay;
    std::string profile;
    std::string error;
  };
  const Case cases[] = {
      {"underlay changed", nullptr, "wlan0", profile,
       "selected physical Tarvo underlay changed before endpoint route setup"},
      {"no physical adapter left", [](FakeEnv& f) { f.adapters[0].hardware = false; }, "eth0", profile,
       "selected physical Tarvo underlay changed before endpoint route setup"},
      {"two gateways", [](FakeEnv& f) { f.Default(kIf, Ip("192.0.2.2")); }, "eth0", profile,
       "selected physical Tarvo underlay has no unique IPv4 default gateway"},
      {"on-link default route", [](FakeEnv& f) { f.routes[0].has_gateway = false; }, "eth0", profile,
       "selected physical Tarvo underlay has no unique IPv4 default gateway"},
      {"endpoint does not resolve", nullptr, "eth0", Profile(Hy2("unknown.example")),
       "resolve Tarvo transport endpoint \"unknown.example\": no such host"},
      {"profile without transport", nullptr, "eth0", R"({"outbounds":[{"type":"direct"}]})",
       "proxy profile is missing the game-transport Hysteria2 endpoint"},
  };
  for (const auto& c : cases) {
    FakeEnv f;
    if (c.change) c.change(f);
    auto got = InstallProxyTransportRouteLease(c.profile, c.underlay, f.Env());
    ASSERT_TRUE(got.error) << c.why;
    EXPECT_EQ(got.error.Text(), c.error) << c.why;
    EXPECT_EQ(got.lease, nullptr) << c.why;
    // The table logs adds, deletes and refreshes, so an empty log shows that the set-up failed
    // before it changed a route and had nothing to roll back.
    EXPECT_TRUE(f.table->log.empty()) << c.why;
  }
}

}  // namespace
}  // namespace tarvo::agent
