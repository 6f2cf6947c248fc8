/*
 * Tests the local DNS server in two layers. The first calls plain functions with fixed input: the
 * choice of servers from network adapters, the expansion of a name by the search list, and the
 * parsing of resolv.conf. The second runs a whole transport through the fixture, whose Make joins
 * a temporary hosts file, a fixed configuration and a real dialer, while scripted servers play the
 * network. Those tests look at what the servers received as well as at the result, since much of
 * the behavior lies in which packets are sent or held back.
 */
#include "engine/dns/transport/local/local.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "engine/common/dialer/dialer.h"
#include "engine/testing/coro.h"
#include "engine/dns/testing/server.h"
#include "engine/testing/logger.h"
#include "engine/testing/runtime.h"
#include "engine/protocol/dns/rdata.h"
#include "platform/net.h"

namespace corvane::dns::local {
namespace {

using namespace corvane::testing;
using namespace corvane::dns::testing;
using tarvo::platform::DnsAdapter;

IPAddr IP(const char* text) { return *IPAddr::Parse(text); }

// The defaults describe an adapter that qualifies: up, Ethernet, with a gateway. A case then
// spoils one property at a time, so a wrong result points at the rule that broke.
DnsAdapter Adapter(std::string name, std::vector<IPAddr> servers, bool up = true,
                   uint32_t if_type = tarvo::platform::kIfTypeEthernet, bool gateway = true) {
  DnsAdapter a;
  a.name = std::move(name);
  a.up = up;
  a.if_type = if_type;
  if (gateway) a.gateways.push_back(IP("192.0.2.1"));
  a.dns_servers = std::move(servers);
  return a;
}

TEST(LocalServersTest, AdapterFilter) {
  // The zone 12 is part of the address here, and the expected text "[fe80::1%12]:53" shows that it
  // must survive into the server string.
  IPAddr link_local = IPAddr::From16(IP("fe80::1").As16(), 12);
  // Servers come out in adapter order with port 53 added, and a repeated server is kept twice.
  // When nothing qualifies, as in "down" and "none at all", the result is the loopback address of
  // both families rather than an empty list.
  struct Case {
    const char* name;
    std::vector<DnsAdapter> adapters;
    std::vector<std::string> mine;
    std::vector<std::string> want;
  } cases[] = {
      {"up with gateway",
       {Adapter("eth0", {IP("10.0.0.53"), IP("2001:db8::53")})},
       {},
       {"10.0.0.53:53", "[2001:db8::53]:53"}},
      {"down", {Adapter("eth0", {IP("10.0.0.53")}, false)}, {}, {"127.0.0.1:53", "[::1]:53"}},
      {"kernel tunnel",
       {Adapter("gre0", {IP("10.0.0.1")}, true, tarvo::platform::kIfTypeTunnel),
        Adapter("eth0", {IP("10.0.0.2")})},
       {},
       {"10.0.0.2:53"}},
      {"no gateway",
       {Adapter("eth1", {IP("10.0.0.1")}, true, tarvo::platform::kIfTypeEthernet, false),
        Adapter("eth0", {IP("10.0.0.2")})},
       {},
       {"10.0.0.2:53"}},
      {"engine's own adapter",
       {Adapter("tun0", {IP("172.19.0.2")}, true, tarvo::platform::kIfTypePropVirtual),
        Adapter("eth0", {IP("10.0.0.2")})},
       {"tun0"},
       {"10.0.0.2:53"}},
      {"same server on two adapters",
       {Adapter("eth0", {IP("10.0.0.2")}), Adapter("wlan0", {IP("10.0.0.2")})},
       {},
       {"10.0.0.2:53", "10.0.0.2:53"}},
      {"site-local skipped, link-local with zone",
       {Adapter("eth0", {IP("fec0:0:0:ffff::1"), link_local})},
       {},
       {"[fe80::1%12]:53"}},
      {"none at all", {}, {}, {"127.0.0.1:53", "[::1]:53"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ServersFromAdapters(c.adapters, c.mine), c.want) << c.name;
  }
}

// The search list is empty at first, so a name yields itself with a final dot or nothing at all.
// The length limit is 253 characters without that dot: 253 plus "." passes, 254 gives an empty
// list.
TEST(LocalServersTest, NameList) {
  DNSConfig config;
  struct Case {
    std::string name;
    std::vector<std::string> want;
  } cases[] = {
      {"example.com.", {"example.com."}},
      {"example.com", {"example.com."}},
      {"localhost", {"localhost."}},
      {"hidden.onion", {}},
      {"hidden.onion.", {}},
      {std::string(254, 'a'), {}},
      {std::string(253, 'a') + ".", {std::string(253, 'a') + "."}},
  };
  for (const auto& c : cases) EXPECT_EQ(NameList(config, c.name), c.want) << c.name;

  // Both forms are tried once there is a search domain, and the dots in the name decide the order.
  // "host" has none, so "host.corp.example." goes first; "a.host" has one, so it is tried as given
  // first.
  config.search = {"corp.example"};
  EXPECT_EQ(NameList(config, "host"), (std::vector<std::string>{"host.corp.example.", "host."}));
  EXPECT_EQ(NameList(config, "a.host"), (std::vector<std::string>{"a.host.", "a.host.corp.example."}));
}

// A nameserver line whose address does not parse is dropped without failing the rest, and a
// leading space does not hide the last one. The order of the text is kept.
TEST(LocalServersTest, ResolvConfNameservers) {
  auto got = tarvo::platform::ParseResolvConf(
      "# comment\nnameserver 10.0.0.1\nsearch example\nnameserver bogus\n nameserver 2001:db8::1\n");
  EXPECT_EQ(got, (std::vector<IPAddr>{IP("10.0.0.1"), IP("2001:db8::1")}));
}

// An empty address gives a response without records, which serves for the NXDOMAIN and truncated
// answers below.
Message Answer(const Message& query, const std::string& address, int rcode = kRcodeSuccess) {
  Message m = StatusResponse(query, rcode);
  if (!address.empty()) m.answer.push_back(AddressRecord(query.question[0].name, IP(address.c_str()), 60));
  return m;
}

class LocalTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID and the test name keep tests that run at the same time from overwriting or
    // removing each other's hosts file.
    hosts_path_ = std::filesystem::temp_directory_path() /
                  ("local_test_hosts_" + std::to_string(::getpid()) + "_" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::ofstream(hosts_path_) << "192.0.2.7 GameHost.example\n";
  }
  void TearDown() override { std::filesystem::remove(hosts_path_); }

  // The timeout is the configuration's own, separate from the caller's deadline in Exchange. The
  // reader captures both values by copy because it is called after Make has returned.
  std::shared_ptr<Transport> Make(std::vector<std::string> servers,
                                  std::chrono::nanoseconds timeout = std::chrono::seconds(5)) {
    auto dialer = dialer::NewDefault(rt_.ctx, option::DialerOptions{});
    EXPECT_TRUE(dialer.ok()) << dialer.error().Text();
    auto config = std::make_shared<ResolverConfig>([servers, timeout] {
      DNSConfig c;
      c.servers = servers;
      c.timeout = timeout;
      return c;
    });
    return std::make_shared<Transport>(NewTransportAdapter("local", "local", {}), log_,
                                       std::make_shared<hosts::File>(hosts_path_.string()), *dialer, config);
  }
  Result<std::shared_ptr<Message>> Exchange(adapter::DNSTransport& t, Message query,
                                            std::optional<std::chrono::milliseconds> timeout = 3s) {
    ContextPtr ctx = rt_.ctx;
    // Starts as a no-op so that the call after the wait works whether or not a deadline was set.
    // Without a timeout the query runs on the runtime's own context.
    CancelFunc cancel = [](Error) {};
    if (timeout) std::tie(ctx, cancel) = WithTimeout(rt_.ctx, *timeout);
    auto r = Await(rt_.io->get_executor(), t.Exchange(ctx, std::make_shared<Message>(std::move(query))));
    cancel(Error());
    return r;
  }

  Runtime rt_;
  std::shared_ptr<CaptureLogger> log_ = std::make_shared<CaptureLogger>();
  std::filesystem::path hosts_path_;
};

// The hosts file answers address questions without a packet sent, with the
// question exactly as asked; other types go to the network.
TEST_F(LocalTransportTest, HostsFileFirst) {
  ScriptedServer server([](const Message& q, bool) {
    return std::vector<std::vector<uint8_t>>{Packed(StatusResponse(q, kRcodeSuccess))};
  });
  auto t = Make({server.endpoint()});

  auto a = Exchange(*t, Query("gamehost.EXAMPLE.", kTypeA, 9));
  ASSERT_TRUE(a.ok()) << a.error().Text();
  EXPECT_EQ((*a)->id, 9);
  EXPECT_EQ((*a)->question[0].name, "gamehost.EXAMPLE.");
  ASSERT_EQ((*a)->answer.size(), 1u);
  EXPECT_EQ((*a)->answer[0].ttl, 600u);
  EXPECT_EQ(RecordAddress((*a)->answer[0])->String(), "192.0.2.7");

  // The hosts file holds only an IPv4 address for this name. The AAAA question still ends there,
  // with success and no records, and the server has seen no packet by then.
  auto aaaa = Exchange(*t, Query("gamehost.example.", kTypeAAAA));
  ASSERT_TRUE(aaaa.ok()) << aaaa.error().Text();
  EXPECT_EQ((*aaaa)->rcode, kRcodeSuccess);
  EXPECT_TRUE((*aaaa)->answer.empty());
  EXPECT_TRUE(server.UDPQueries().empty());

  auto txt = Exchange(*t, Query("gamehost.example.", kTypeTXT));
  ASSERT_TRUE(txt.ok()) << txt.error().Text();
  ASSERT_EQ(server.UDPQueries().size(), 1u);
}

// Only the question goes out, under a fresh ID, with EDNS0 at 16384 bytes.
// A datagram with the right ID but another question is not the answer; an
// NXDOMAIN is, and ends the query without asking the next server.
TEST_F(LocalTransportTest, ForgedAnswerIgnoredAndNegativeAnswerFinal) {
  ScriptedServer first([](const Message& q, bool) {
    // The forged message copies the query's ID and is sent ahead of the real answer, so only the
    // comparison of questions can reject it. If it were accepted, the result would be a success
    // holding 203.0.113.66.
    Message forged = Answer(Query("forged.example.", kTypeA, q.id), "203.0.113.66");
    return std::vector<std::vector<uint8_t>>{Packed(forged), Packed(Answer(q, "", kRcodeNameError))};
  });
  ScriptedServer second([](const Message& q, bool) {
    return std::vector<std::vector<uint8_t>>{Packed(Answer(q, "198.51.100.1"))};
  });
  auto t = Make({first.endpoint(), second.endpoint()});
  Message query = Query("missing.example.", kTypeA, 4);
  // The caller's own OPT record offers 1232 bytes and carries a client subnet. The checks at the
  // end expect a single OPT with 16384 and no data, so neither value may leak into the packet.
  query.extra.push_back(NewOpt(1232));
  SetEDNSOptions(query.extra[0], {ClientSubnetOption(*Prefix::Parse("198.51.100.0/24"))});
  auto r = Exchange(*t, query);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ((*r)->rcode, kRcodeNameError);
  EXPECT_TRUE((*r)->answer.empty());
  EXPECT_TRUE(second.UDPQueries().empty());
  auto sent = first.UDPQueries();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].extra.size(), 1u);
  EXPECT_EQ(OptUDPSize(sent[0].extra[0]), 16384);
  EXPECT_TRUE(sent[0].extra[0].rdata.empty()) << "the client subnet must not reach the server";
}

// A truncated answer is asked again over TCP at the same server with ID 0.
TEST_F(LocalTransportTest, TruncatedRetriedOverTCP) {
  ScriptedServer server([](const Message& q, bool tcp) {
    // Only the TCP answer holds a record, so finding one in the result proves that it came from
    // the second round.
    Message m = Answer(q, tcp ? "198.51.100.9" : "");
    m.truncated = !tcp;
    return std::vector<std::vector<uint8_t>>{Packed(m)};
  });
  auto t = Make({server.endpoint()});
  auto r = Exchange(*t, Query("big.example.", kTypeTXT));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  ASSERT_EQ((*r)->answer.size(), 1u);
  ASSERT_EQ(server.TCPQueries().size(), 1u);
  EXPECT_EQ(server.TCPQueries()[0].id, 0);
}

// A server that never answers costs one deadline per attempt even when the
// caller set none: two passes, then the name and the cause.
TEST_F(LocalTransportTest, SilentServerGivesUpWithoutCallerDeadline) {
  ScriptedServer server([](const Message&, bool) { return std::vector<std::vector<uint8_t>>{}; });
  auto t = Make({server.endpoint()}, std::chrono::milliseconds(300));
  auto r = Exchange(*t, Query("silent.example.", kTypeA), std::nullopt);
  ASSERT_FALSE(r.ok());
  // Finding the prefix at position 0 means that the text starts with the queried name.
  EXPECT_EQ(r.error().Text().rfind("silent.example.: ", 0), 0u) << r.error().Text();
  EXPECT_EQ(server.UDPQueries().size(), 2u);
}

// A name the transport will not send fails an address query only when the
// caller gives up; any other type fails at once.
TEST_F(LocalTransportTest, OnionNamesAreNeverSent) {
  ScriptedServer server([](const Message& q, bool) {
    return std::vector<std::vector<uint8_t>>{Packed(Answer(q, "198.51.100.1"))};
  });
  auto t = Make({server.endpoint()});
  // The short deadline is what ends this query, so the error must be the deadline's and not one
  // about the name.
  auto a = Exchange(*t, Query("hidden.onion.", kTypeA), 200ms);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error(), ErrDeadlineExceeded());
  auto txt = Exchange(*t, Query("hidden.onion.", kTypeTXT));
  EXPECT_FALSE(txt.ok());
  EXPECT_TRUE(server.UDPQueries().empty());
}

}  // namespace
}  // namespace corvane::dns::local
