/*
 * Runs the UDP transport, and once the TCP one, against a scripted server whose callback gets a
 * query, learns whether it came over TCP, and returns the packets to send back. The fixture's Make
 * builds a transport pointed at that server and remembers it for TearDown. Its Exchange runs the
 * coroutine on the runtime's executor and blocks the test thread until an answer or the deadline,
 * so tests with several queries in flight call it from std::async. The last test checks server
 * addresses alone and needs no server.
 */
#include "engine/dns/transport/udp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <set>

#include "engine/adapter/conn.h"
#include "engine/common/dialer/dialer.h"
#include "engine/dns/transport/tcp.h"
#include "engine/testing/coro.h"
#include "engine/dns/testing/server.h"
#include "engine/testing/logger.h"
#include "engine/testing/runtime.h"
#include "engine/protocol/dns/rdata.h"

namespace corvane::dns::transport {
namespace {

using namespace corvane::testing;
using namespace corvane::dns::testing;

// An empty address leaves the answer section empty, as the truncated reply needs. A non-empty one
// must parse, since the result is dereferenced unchecked.
Message Answer(const Message& query, const std::string& address, bool truncated = false) {
  Message m = StatusResponse(query, kRcodeSuccess);
  m.truncated = truncated;
  if (!address.empty())
    m.answer.push_back(AddressRecord(query.question[0].name, *IPAddr::Parse(address), 60));
  return m;
}

class UDPTransportTest : public ::testing::Test {
 protected:
  std::shared_ptr<UDPTransport> Make(const ScriptedServer& server) {
    auto dialer = dialer::NewDefault(rt_.ctx, option::DialerOptions{});
    EXPECT_TRUE(dialer.ok()) << dialer.error().Text();
    auto t = std::make_shared<UDPTransport>(NewTransportAdapter("udp", "test", {}), log_, *dialer,
                                            Socksaddr(*IPAddr::Parse(server.host()), server.port()));
    made_.push_back(t);
    return t;
  }
  // Ends the receive loops so the runtime winds down at once.
  void TearDown() override {
    for (auto& t : made_) t->Close();
  }
  // The deadline turns a lost answer into an error instead of a hung test. Taking the base
  // interface lets the TCP test use the same helper.
  Result<std::shared_ptr<Message>> Exchange(adapter::DNSTransport& t, Message query,
                                            std::chrono::milliseconds timeout = 3s) {
    auto [ctx, cancel] = WithTimeout(rt_.ctx, timeout);
    auto r = Await(rt_.io->get_executor(), t.Exchange(ctx, std::make_shared<Message>(std::move(query))));
    cancel(Error());
    return r;
  }

  // Declared first so that it is destroyed last, after the transports in made_ that run on it.
  Runtime rt_;
  std::shared_ptr<CaptureLogger> log_ = std::make_shared<CaptureLogger>();
  std::vector<std::shared_ptr<UDPTransport>> made_;
};

// Concurrent queries that all carry the same ID go out under random distinct
// IDs; each is answered with its own question and gets its ID back. An
// answer under the right ID to another question is not taken.
TEST_F(UDPTransportTest, RandomIDsAndAnswersMatchedByQuestion) {
  constexpr int kQueries = 16;
  // Nothing is answered before every query is out: an ID is only kept apart
  // from the IDs in flight, so a query answered early would free its ID for
  // a later one to draw again.
  std::vector<Message> held;
  // Returns nothing until the sixteenth query, then 32 packets at once, a forged and a genuine one
  // per held query. held is declared before the server, so it outlives the callback that refers to
  // it.
  ScriptedServer server([&held](const Message& q, bool) {
    held.push_back(q);
    std::vector<std::vector<uint8_t>> out;
    if (held.size() < kQueries) return out;
    for (const Message& h : held) {
      // Cuts the number out of the name: in "q12.example." the first dot is at 3, so substr(1, 2)
      // gives "12" and the genuine address is 10.0.0.12.
      std::string n = h.question[0].name.substr(1, h.question[0].name.find('.') - 1);
      out.push_back(Packed(Answer(Query("forged.example.", kTypeA, h.id), "203.0.113.66")));
      out.push_back(Packed(Answer(h, "10.0.0." + n)));
    }
    return out;
  });
  auto t = Make(server);
  std::vector<std::future<Result<std::shared_ptr<Message>>>> results;
  for (int i = 0; i < kQueries; ++i) {
    // Exchange blocks and the server stays silent until all 16 queries have arrived, so sending
    // them one after another from a single thread would run into the deadline.
    results.push_back(std::async(std::launch::async, [&, i] {
      return Exchange(*t, Query("q" + std::to_string(i) + ".example.", kTypeA, 7));
    }));
  }
  for (int i = 0; i < kQueries; ++i) {
    auto r = results[i].get();
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ((*r)->id, 7);
    ASSERT_EQ((*r)->answer.size(), 1u);
    EXPECT_EQ((*r)->answer[0].name, "q" + std::to_string(i) + ".example.");
    EXPECT_EQ(RecordAddress((*r)->answer[0])->String(), "10.0.0." + std::to_string(i));
  }
  std::vector<uint16_t> ids;
  for (const auto& q : server.UDPQueries()) ids.push_back(q.id);
  ASSERT_EQ(ids.size(), static_cast<size_t>(kQueries));
  EXPECT_EQ(std::set<uint16_t>(ids.begin(), ids.end()).size(), ids.size());
  std::sort(ids.begin(), ids.end());
  // Sixteen distinct IDs in a row span exactly 15, for example 100 to 115. Random draws from the
  // 16-bit range are very unlikely to lie that close.
  EXPECT_NE(ids.back() - ids.front(), kQueries - 1) << "IDs handed out in sequence";
  EXPECT_TRUE(log_->Has("discarded UDP response to another question"));
}

TEST_F(UDPTransportTest, MalformedAnswerIsSkippedAndTheQueryWaitsOn) {
  ScriptedServer server([](const Message& q, bool) {
    // The bytes carry the query's own ID, high byte first, but end after 5 where a DNS header
    // takes 12. The good answer follows in a second packet, so the exchange succeeds only if the
    // first one leaves the query waiting.
    std::vector<uint8_t> garbage = {0, 0, 1, 2, 3};
    garbage[0] = static_cast<uint8_t>(q.id >> 8);
    garbage[1] = static_cast<uint8_t>(q.id);
    return std::vector<std::vector<uint8_t>>{garbage, Packed(Answer(q, "192.0.2.1"))};
  });
  auto t = Make(server);
  auto r = Exchange(*t, Query("example.com.", kTypeA, 99));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(RecordAddress((*r)->answer[0])->String(), "192.0.2.1");
  EXPECT_TRUE(log_->Has("discarded malformed UDP response: "));
}

TEST_F(UDPTransportTest, TruncatedAnswerIsAskedAgainOverTCP) {
  ScriptedServer server([](const Message& q, bool tcp) {
    if (!tcp) return std::vector<std::vector<uint8_t>>{Packed(Answer(q, "", true))};
    return std::vector<std::vector<uint8_t>>{Packed(Answer(q, "192.0.2.9"))};
  });
  auto t = Make(server);
  auto r = Exchange(*t, Query("big.example.", kTypeA, 4242));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_FALSE((*r)->truncated);
  EXPECT_EQ(RecordAddress((*r)->answer[0])->String(), "192.0.2.9");
  auto tcp = server.TCPQueries();
  ASSERT_EQ(tcp.size(), 1u);
  // The retry carries the caller's ID, not the random one drawn for UDP.
  EXPECT_EQ(tcp[0].id, 4242);
  EXPECT_TRUE(log_->Has("response truncated, retrying with TCP"));
}

// A query announcing a larger EDNS0 size replaces the socket; the queries
// still waiting on the old one end with the closed-connection error. The
// size never shrinks, and the server sees the new socket's port.
TEST_F(UDPTransportTest, LargerEDNSSizeReplacesTheSocket) {
  ScriptedServer server([](const Message& q, bool) {
    if (q.question[0].name == "silent.example.") return std::vector<std::vector<uint8_t>>{};
    return std::vector<std::vector<uint8_t>>{Packed(Answer(q, "192.0.2.1"))};
  });
  auto t = Make(server);
  // The 10 s deadline is there so that this query ends by losing its socket and not by timing out.
  // The loop after it waits until the server has seen the query, which puts it on the old socket
  // before the larger size is announced.
  auto waiting =
      std::async(std::launch::async, [&] { return Exchange(*t, Query("silent.example.", kTypeA), 10s); });
  while (server.UDPQueries().empty()) std::this_thread::sleep_for(5ms);

  Message big = Query("example.com.", kTypeA);
  // 4096 exceeds the starting 2048 and forces the new socket; the later 1232 is below 4096 and
  // leaves the size alone.
  big.extra.push_back(NewOpt(4096));
  auto r = Exchange(*t, big);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(t->udp_size(), 4096);
  auto old = waiting.get();
  ASSERT_FALSE(old.ok());
  EXPECT_TRUE(old.error().Is(adapter::ErrClosed())) << old.error().Text();

  Message small = Query("example.com.", kTypeA);
  small.extra.push_back(NewOpt(1232));
  ASSERT_TRUE(Exchange(*t, small).ok());
  EXPECT_EQ(t->udp_size(), 4096);
}

TEST_F(UDPTransportTest, SilenceResetAndClose) {
  ScriptedServer server([](const Message& q, bool) {
    if (q.question[0].name == "silent.example.") return std::vector<std::vector<uint8_t>>{};
    return std::vector<std::vector<uint8_t>>{Packed(Answer(q, "192.0.2.1"))};
  });
  auto t = Make(server);
  auto silent = Exchange(*t, Query("silent.example.", kTypeA), 200ms);
  ASSERT_FALSE(silent.ok());
  EXPECT_TRUE(silent.error().Is(ErrDeadlineExceeded())) << silent.error().Text();

  ASSERT_TRUE(Exchange(*t, Query("a.example.", kTypeA)).ok());
  t->Reset();
  ASSERT_TRUE(Exchange(*t, Query("b.example.", kTypeA)).ok());
  // TearDown closes this transport again, so Close has to bear a second call.
  t->Close();
  auto closed = Exchange(*t, Query("c.example.", kTypeA));
  ASSERT_FALSE(closed.ok());
  EXPECT_TRUE(closed.error().Is(adapter::ErrClosed()));
}

TEST_F(UDPTransportTest, TCPTransportSendsIDZero) {
  ScriptedServer server([](const Message& q, bool) {
    return std::vector<std::vector<uint8_t>>{Packed(Answer(q, "192.0.2.3"))};
  });
  auto dialer = dialer::NewDefault(rt_.ctx, option::DialerOptions{});
  ASSERT_TRUE(dialer.ok());
  TCPTransport t(NewTransportAdapter("tcp", "tcp", {}), *dialer,
                 Socksaddr(*IPAddr::Parse(server.host()), server.port()));
  auto r = Exchange(t, Query("example.com.", kTypeA, 555));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(RecordAddress((*r)->answer[0])->String(), "192.0.2.3");
  ASSERT_EQ(server.TCPQueries().size(), 1u);
  // The caller's 555 does not go out here, unlike the TCP retry of a truncated answer, which keeps
  // the caller's ID.
  EXPECT_EQ(server.TCPQueries()[0].id, 0);
}

TEST(ServerAddressTest, DefaultPortsAndInvalidAddresses) {
  struct Case {
    std::string server;
    uint16_t port;
    uint16_t default_port;
    std::string want;  // the address, or the error
  };
  // A port of 0 selects the default, so 0 with 53 gives :53, while 5353 wins over 53. IPv6
  // addresses gain brackets, domain names pass, and an empty server is an error.
  const std::vector<Case> cases = {
      {"192.0.2.1", 0, 53, "192.0.2.1:53"},         {"192.0.2.1", 5353, 53, "192.0.2.1:5353"},
      {"2001:db8::1", 0, 853, "[2001:db8::1]:853"}, {"dns.example", 0, 853, "dns.example:853"},
      {"", 0, 53, "invalid server address: :53"},
  };
  for (const auto& c : cases) {
    option::DNSServerAddressOptions o;
    o.server = c.server;
    o.server_port = c.port;
    auto r = ServerAddress(o, c.default_port);
    EXPECT_EQ(r.ok() ? r->String() : r.error().Text(), c.want);
  }
}

}  // namespace
}  // namespace corvane::dns::transport
