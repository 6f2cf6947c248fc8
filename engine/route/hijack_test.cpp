// The router's "hijack-dns" action: a flow's DNS queries answered by the
// engine's DNS router, on streams, on UDP NAT entries and on packet
// connections that no NAT table carries.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <mutex>

#include "engine/adapter/service_map.h"
#include "engine/adapter/socket_conn.h"
#include "engine/common/udpnat/udpnat.h"
#include "engine/dns/response.h"
#include "engine/dns/testing/router.h"
#include "engine/option/options.h"
#include "engine/protocol/dns/rdata.h"
#include "engine/route/conn.h"
#include "engine/route/packet.h"
#include "engine/route/router.h"
#include "engine/testing/coro.h"
#include "engine/testing/runtime.h"
#include "engine/testing/streams.h"

namespace corvane::route {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Answers every query with one address.
Result<dns::Message> AnswerOne(const dns::Message& q) {
  dns::Message m = dns::StatusResponse(q, dns::kRcodeSuccess);
  // Reads the first question unchecked, so a query must carry one, as those from Query do.
  m.answer.push_back(dns::AddressRecord(q.question[0].name, *IPAddr::Parse("192.0.2.1"), 60));
  return m;
}

// The question is the same each time and just the ID differs, so the tests match answers to
// queries by ID.
dns::Message Query(uint16_t id) {
  dns::Message m;
  m.id = id;
  m.question.push_back({"game.test.", dns::kTypeA, dns::kClassINET});
  return m;
}

// Builds a real router whose single rule has an action and no condition, so the tests' flows all
// reach the DNS hijack. The fake DNS router is registered in the runtime's context before the
// router is made from that context.
class HijackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    adapter::RegisterService<adapter::DNSRouter>(rt_.ctx, dns_);
    auto parsed = option::ParseOptions(rt_.ctx, R"({"route":{"rules":[{"action":"hijack-dns"}]}})");
    ASSERT_TRUE(parsed) << parsed.error().Text();
    auto r = NewRouter(rt_.ctx, log::NewNOPFactory(), *parsed->route, option::DNSOptions{});
    ASSERT_TRUE(r) << r.error().Text();
    router_ = *r;
    // An Error converts to true when it holds a failure, so false is the good result here.
    ASSERT_FALSE(router_->Initialize(parsed->route->rules, {}));
  }
  void TearDown() override {
    if (auto map = adapter::ServiceMapFromContext(rt_.ctx)) map->Unregister<adapter::DNSRouter>(dns_);
  }

  // Members are destroyed in reverse order: the router goes first, then the fake DNS router, and
  // the runtime whose context both were set up with goes last.
  corvane::testing::Runtime rt_;
  std::shared_ptr<dns::testing::FakeRouter> dns_ = std::make_shared<dns::testing::FakeRouter>(AnswerOne);
  std::shared_ptr<adapter::Router> router_;
};

// Sends queries 1 and 2 in DNS stream framing, where each message follows its length as two
// big-endian bytes. Both go out in one write, so the server side has to split them itself. Returns
// the IDs in the order the answers came, or nullopt when a write, read or decode fails.
asio::awaitable<std::optional<std::vector<uint16_t>>> TwoQueries(adapter::StreamPtr client) {
  std::vector<uint8_t> out;
  for (uint16_t id : {1, 2}) {
    auto packed = *Query(id).Pack();
    out.push_back(uint8_t(packed.size() >> 8));
    out.push_back(uint8_t(packed.size()));
    out.insert(out.end(), packed.begin(), packed.end());
  }
  if (!(co_await client->Write(out)).ok()) co_return std::nullopt;
  std::vector<uint16_t> ids;
  std::vector<uint8_t> in;
  std::vector<uint8_t> buf(4096);
  while (ids.size() < 2) {
    auto n = co_await client->Read(buf);
    if (!n.ok()) co_return std::nullopt;
    in.insert(in.end(), buf.begin(), buf.begin() + *n);
    // One read may bring part of an answer or several, so bytes gather in `in` and whole messages
    // are cut from its front. With a prefix of 0x00 0x2c the message is 44 bytes, and the loop
    // waits until 46 are there.
    while (in.size() >= 2 && in.size() >= 2u + ((in[0] << 8) | in[1])) {
      size_t len = (in[0] << 8) | in[1];
      auto m = dns::Unpack(std::span(in).subspan(2, len));
      if (!m.ok()) co_return std::nullopt;
      ids.push_back(m->id);
      in.erase(in.begin(), in.begin() + 2 + len);
    }
  }
  // The close ends the flow from the client's side; the stream test then waits for the router to
  // report that end.
  client->Close();
  co_return ids;
}

TEST_F(HijackTest, StreamQueriesAnsweredAndTheEndReportedOnce) {
  auto pair = corvane::testing::Await(rt_.io->get_executor(), corvane::testing::MakeTcpPair());
  std::promise<Error> ended;
  std::atomic<int> calls{0};
  adapter::InboundContext m;
  m.inbound = "in";
  m.source = *Socksaddr::Parse("127.0.0.1:40000");
  m.destination = *Socksaddr::Parse("127.0.0.1:53");
  router_->RouteConnectionEx(rt_.ctx, pair.server, m, adapter::OnClose([&](Error err) {
                               // A promise can be set once only and throws on a second try, so
                               // later calls are just counted and show up in the check of `calls`.
                               if (calls++ == 0) ended.set_value(err);
                             }));
  auto ids = corvane::testing::Await(pair.client->GetExecutor(), TwoQueries(pair.client));
  ASSERT_TRUE(ids);
  // The two answers may come in either order, so the test compares sorted IDs.
  std::sort(ids->begin(), ids->end());
  EXPECT_EQ(*ids, (std::vector<uint16_t>{1, 2}));
  auto f = ended.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  // The client hanging up after its answers is a normal end, reported without an error.
  EXPECT_FALSE(f.get());
  EXPECT_EQ(calls, 1);
}

// Stands in for the way back to the client: keeps the ID and source address of each reply that
// decodes. Replies are written while the test polls for them, hence the mutex. A reply that
// doesn't decode is dropped and shows up as a missing one.
class RecordingWriter : public udpnat::PacketWriter {
 public:
  Error WritePacket(adapter::PacketBuffer buffer, Socksaddr source) override {
    std::lock_guard lock(mu);
    auto m = dns::Unpack(buffer.Bytes());
    if (m.ok()) replies.emplace_back(m->id, source);
    return Error();
  }
  // Returns a copy, so the caller can sort and read it without the lock.
  std::vector<std::pair<uint16_t, Socksaddr>> Replies() {
    std::lock_guard lock(mu);
    return replies;
  }
  std::mutex mu;
  std::vector<std::pair<uint16_t, Socksaddr>> replies;
};

// Joins the NAT service to the router: a new packet connection from the NAT becomes a routed flow
// with matching metadata. The close callback is counted and then passed on to the NAT's own. It
// captures `this`, so the handler must outlive its flows; the test holds it to the end.
class ToRouter : public udpnat::Handler {
 public:
  explicit ToRouter(std::shared_ptr<adapter::Router> router) : router_(std::move(router)) {}
  void NewPacketConnectionEx(ContextPtr ctx, adapter::PacketConnPtr conn, Socksaddr source,
                             Socksaddr destination, adapter::OnClose on_close) override {
    adapter::InboundContext m;
    m.inbound = "in";
    m.source = source;
    m.destination = destination;
    router_->RoutePacketConnectionEx(ctx, conn, m, adapter::OnClose([this, on_close](Error err) {
                                       closes++;
                                       on_close(err);
                                     }));
  }
  std::atomic<int> closes{0};

 private:
  std::shared_ptr<adapter::Router> router_;
};

// One client address sends to three destinations. A single close at the end shows that they shared
// one NAT entry, and the reply sources show that the entry still kept the destinations apart.
TEST_F(HijackTest, NatEntryAnswersEachDatagramFromTheAddressAsked) {
  auto writer = std::make_shared<RecordingWriter>();
  auto handler = std::make_shared<ToRouter>(router_);
  std::atomic<int> entry_closes{0};
  auto nat = udpnat::Service::New(
      rt_.io->get_executor(), handler,
      [&](const Socksaddr&, const Socksaddr&) {
        udpnat::Prepared p;
        p.accept = true;
        p.ctx = rt_.ctx;
        p.writer = writer;
        p.on_close = [&] { entry_closes++; };
        return p;
      },
      300ms);
  auto client = *Socksaddr::Parse("127.0.0.1:40000");
  auto send = [&](uint16_t id, const char* to) {
    auto packed = *Query(id).Pack();
    nat->NewPacket(packed, client, *Socksaddr::Parse(to));
  };
  send(1, "127.0.0.1:53");
  send(2, "127.0.0.2:53");
  // Waits at most 200 times 10 ms, two seconds. The third query leaves after this wait, so it
  // normally meets an entry that has already answered, and asks on another port.
  for (int i = 0; i < 200 && writer->Replies().size() < 2; i++) std::this_thread::sleep_for(10ms);
  send(3, "127.0.0.3:5353");
  for (int i = 0; i < 200 && writer->Replies().size() < 3; i++) std::this_thread::sleep_for(10ms);
  auto replies = writer->Replies();
  // Sorted by ID, so replies[0] belongs to query 1 whatever the order of arrival.
  std::sort(replies.begin(), replies.end(), [](auto& a, auto& b) { return a.first < b.first; });
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0].second.String(), "127.0.0.1:53");
  EXPECT_EQ(replies[1].second.String(), "127.0.0.2:53");
  EXPECT_EQ(replies[2].second.String(), "127.0.0.3:5353");
  // The entry's idle end is the flow's one on-close call.
  for (int i = 0; i < 300 && handler->closes == 0; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(handler->closes, 1);
  EXPECT_EQ(entry_closes, 1);
  EXPECT_EQ(nat->Size(), 0u);
  nat->Close();
}

// A packet flow that no NAT table carries: the router runs the DNS loop on
// the connection itself, the answers reach the client, and the flow's end is
// reported once when the connection closes.
TEST_F(HijackTest, PacketLoopWithoutNatTableEndsOnce) {
  asio::ip::udp::socket sock(asio::make_strand(*rt_.io),
                             asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // Read before the socket is moved into the connection. Port 0 above lets the system choose a
  // free port, and the client needs to know which.
  const auto server = sock.local_endpoint();
  auto conn = NewDatagramPacketConn(adapter::NewUdpConn(std::move(sock)));
  std::promise<Error> ended;
  std::atomic<int> calls{0};
  adapter::InboundContext m;
  m.inbound = "in";
  m.source = *Socksaddr::Parse("127.0.0.1:40000");
  m.destination = *Socksaddr::Parse("127.0.0.1:53");
  router_->RoutePacketConnectionEx(rt_.ctx, conn, m, adapter::OnClose([&](Error err) {
                                     if (calls++ == 0) ended.set_value(err);
                                   }));
  // This context is never run: the client makes blocking calls only, apart from the runtime that
  // drives the router.
  asio::io_context plain;
  asio::ip::udp::socket client(plain, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // Five seconds, so a lost answer fails the test rather than hanging it.
  timeval limit{5, 0};
  ASSERT_EQ(setsockopt(client.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
  // The second round shows that the loop goes on after its first answer.
  for (uint16_t id : {7, 8}) {
    auto packed = *Query(id).Pack();
    client.send_to(asio::buffer(packed), server);
    std::vector<uint8_t> answer(4096);
    sockaddr_in from{};
    socklen_t len = sizeof from;
    // Plain recvfrom: its time limit holds, where a blocking socket of the
    // library would wait on.
    ssize_t n = ::recvfrom(client.native_handle(), answer.data(), answer.size(), 0,
                           reinterpret_cast<sockaddr*>(&from), &len);
    ASSERT_GT(n, 0) << "no answer to query " << id;
    auto decoded = dns::Unpack(std::span(answer).first(size_t(n)));
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(decoded->id, id);
    // The answer must come from the port that was asked; sin_port is in network byte order.
    EXPECT_EQ(ntohs(from.sin_port), server.port());
  }
  conn->Close();
  auto f = ended.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  // Here the flow ends because its own connection is closed under it, so the end carries a closed
  // or canceled error, unlike the stream test's clean one.
  EXPECT_TRUE(IsClosedOrCanceled(f.get()));
  // Leaves time for a mistaken second report to arrive before the count is checked.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace corvane::route
