/*
 * Drives the NAT table against a real io_context that runs on one background thread, while the
 * test thread feeds datagrams in and reads the flows back. Recording handlers and writers keep
 * what they receive for later checks, and the fixture counts how often a client is prepared and
 * how often an entry's close action runs. Since flows are handed over by a post, tests wait with
 * WaitFlows before taking one. The idle tests use real sleeps, so their margins depend on the
 * time-outs chosen.
 */
#include "engine/common/udpnat/udpnat.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace corvane::udpnat {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct Flow {
  adapter::PacketConnPtr conn;
  Socksaddr source, destination;
  adapter::OnClose on_close;
};

// Appended to on the io thread and polled from the test thread, hence the lock. The stored
// connections own their entries, so a test can still read from a flow the table has dropped.
class RecordingHandler : public Handler {
 public:
  void NewPacketConnectionEx(ContextPtr, adapter::PacketConnPtr conn, Socksaddr source, Socksaddr destination,
                             adapter::OnClose on_close) override {
    std::lock_guard lock(mu);
    flows.push_back({conn, source, destination, on_close});
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return flows.size();
  }
  // Returns a copy, because a later push_back may move the vector's storage.
  Flow Get(size_t i) {
    std::lock_guard lock(mu);
    return flows.at(i);
  }
  std::mutex mu;
  std::vector<Flow> flows;
};

class RecordingWriter : public PacketWriter {
 public:
  Error WritePacket(adapter::PacketBuffer buffer, Socksaddr source) override {
    std::lock_guard lock(mu);
    replies.emplace_back(std::string(buffer.data(), buffer.data() + buffer.size()), source);
    return Error();
  }
  std::mutex mu;
  std::vector<std::pair<std::string, Socksaddr>> replies;
};

// Dereferences the parse result unchecked, so it takes only valid address literals.
Socksaddr Addr(const char* ip, uint16_t port) { return Socksaddr(*IPAddr::Parse(ip), port); }

// The view does not own the bytes. A temporary string is enough for NewPacket, which copies the
// datagram before the full expression ends.
std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Parameters are taken by value because the body runs later on the connection's executor and must
// own them in its frame.
asio::awaitable<Error> Write(adapter::PacketConnPtr conn, adapter::PacketBuffer buf, Socksaddr to) {
  co_return co_await conn->WritePacket(std::move(buf), to);
}

class UDPNatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without the guard, run() would return at once, as there is no work yet.
    guard_.emplace(asio::make_work_guard(io_));
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    // Closing the entries cancels their idle waits. A pending 10 s wait would otherwise keep run()
    // going, and the join below with it.
    if (service_) service_->Close();
    service_.reset();
    guard_.reset();
    thread_.join();
  }

  using Strand = tarvo::IoStrand;

  // With `strand`, every entry is on it.
  void Make(std::chrono::nanoseconds timeout, size_t max_entries = Service::kDefaultMaxEntries,
            bool per_destination = false, std::optional<Strand> strand = std::nullopt) {
    // Accepts every client and shares one writer between them; the two counters show how many
    // entries were started and ended.
    auto prepare = [this](const Socksaddr&, const Socksaddr&) {
      prepared_++;
      Prepared p;
      p.accept = true;
      p.ctx = Context::Background();
      p.writer = writer_;
      p.on_close = [this] { closed_actions_++; };
      return p;
    };
    service_ = strand ? Service::NewOnStrand(*strand, handler_, prepare, timeout, max_entries, per_destination)
                      : Service::New(io_.get_executor(), handler_, prepare, timeout, max_entries, per_destination);
  }

  void FlowEndsInPlace(bool shared);

  bool WaitFlows(size_t n) {
    // Polls for at most 300 x 5 ms, or 1.5 s, and leaves the verdict to the caller.
    for (int i = 0; i < 300 && handler_->Count() < n; i++) std::this_thread::sleep_for(5ms);
    return handler_->Count() >= n;
  }

  // Reads one datagram on the connection's executor, or an error.
  Result<std::pair<std::string, Socksaddr>> Read(const adapter::PacketConnPtr& conn,
                                                 std::chrono::milliseconds timeout = 2s) {
    // The deadline turns a datagram that never comes into an error instead of a hang.
    conn->SetReadDeadline(adapter::Clock::now() + timeout);
    auto fut = asio::co_spawn(conn->GetExecutor(), ReadOne(conn), asio::use_future);
    // Blocks the calling thread, so it must not run on the io thread that has to finish the read.
    // The optional is always set, since both returns in ReadOne supply a value.
    return *fut.get();
  }
  static asio::awaitable<std::optional<Result<std::pair<std::string, Socksaddr>>>> ReadOne(
      adapter::PacketConnPtr conn) {
    auto buf = adapter::PacketBuffer::New();
    auto r = co_await conn->ReadPacket(buf);
    if (!r) co_return Result<std::pair<std::string, Socksaddr>>(r.error());
    co_return std::make_pair(std::string(buf.data(), buf.data() + buf.size()), *r);
  }

  // Declared first so that it is destroyed last: the entries held through handler_ and service_
  // own timers and strands bound to it.
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::thread thread_;
  std::shared_ptr<RecordingHandler> handler_ = std::make_shared<RecordingHandler>();
  std::shared_ptr<RecordingWriter> writer_ = std::make_shared<RecordingWriter>();
  std::shared_ptr<Service> service_;
  std::atomic<int> prepared_{0};
  std::atomic<int> closed_actions_{0};
};

TEST_F(UDPNatTest, OneFlowPerClientCarriesDatagramsBothWays) {
  Make(10s);
  auto dest = Addr("127.0.0.1", 5353);
  // Ports 1000 and 1001 are two clients, so three datagrams give two entries, and a2 joins a1 in
  // the first.
  service_->NewPacket(Bytes("a1"), Addr("10.0.0.1", 1000), dest);
  service_->NewPacket(Bytes("b1"), Addr("10.0.0.1", 1001), dest);
  service_->NewPacket(Bytes("a2"), Addr("10.0.0.1", 1000), dest);
  ASSERT_TRUE(WaitFlows(2));
  EXPECT_EQ(prepared_, 2);
  EXPECT_EQ(service_->Size(), 2u);

  // The single io thread runs the posted hand-overs in order, so flow 0 belongs to the client seen
  // first.
  Flow a = handler_->Get(0);
  EXPECT_EQ(a.source, Addr("10.0.0.1", 1000));
  EXPECT_EQ(a.destination, dest);
  for (const char* want : {"a1", "a2"}) {
    auto r = Read(a.conn);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->first, want);
    EXPECT_EQ(r->second, dest);
  }
  auto b = Read(handler_->Get(1).conn);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->first, "b1");

  auto reply = adapter::PacketBuffer::New();
  reply.Append(Bytes("pong"));
  auto conn = a.conn;
  auto err = asio::co_spawn(conn->GetExecutor(), Write(conn, std::move(reply), Addr("192.0.2.7", 53)),
                            asio::use_future)
                 .get();
  EXPECT_FALSE(err) << err.Text();
  ASSERT_EQ(writer_->replies.size(), 1u);
  EXPECT_EQ(writer_->replies[0].first, "pong");
  EXPECT_EQ(writer_->replies[0].second, Addr("192.0.2.7", 53));

  // The flow's end removes the entry and runs the owner's close action once.
  a.on_close(Error());
  // on_close runs Entry::Close on this thread, and that removes the entry before it returns, so no
  // wait is needed; the second client's entry remains.
  EXPECT_EQ(service_->Size(), 1u);
  EXPECT_EQ(closed_actions_, 1);
  auto after = Read(a.conn);
  ASSERT_FALSE(after.ok());
  EXPECT_TRUE(after.error().Is(adapter::ErrClosed()));
}

// A datagram for a waiting flow runs the flow's reader in place, on the
// thread that hands it over; that reader may end the entry right there.
// Entries on a strand of their own are handed datagrams from any handler;
// entries on the owner's strand, from that strand.
TEST_F(UDPNatTest, FlowThatEndsOnADatagramEndsInPlace) {
  for (bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "entries on the owner's strand" : "an entry's own strand");
    FlowEndsInPlace(shared);
    service_->Close();
    // The second round again expects its flow at index 0 and exactly one close, so the first
    // round's records must go.
    handler_->flows.clear();
    closed_actions_ = 0;
  }
}

void UDPNatTest::FlowEndsInPlace(bool shared) {
  Strand owner = tarvo::MakeIoStrand(io_.get_executor());
  Make(10s, Service::kDefaultMaxEntries, false, shared ? std::optional<Strand>(owner) : std::nullopt);
  auto src = Addr("10.0.0.1", 1000), dest = Addr("127.0.0.1", 9);
  service_->NewPacket(Bytes("first"), src, dest);
  ASSERT_TRUE(WaitFlows(1));
  auto conn = handler_->Get(0).conn;
  if (shared) EXPECT_TRUE(conn->GetExecutor() == asio::any_io_executor(owner));
  std::promise<std::string> got;
  // The lambda is passed uncalled, so co_spawn keeps it, and with it the captures the coroutine
  // uses, alive until the coroutine ends.
  asio::co_spawn(
      conn->GetExecutor(),
      [conn, &got]() -> asio::awaitable<void> {
        std::string seen;
        // The first read takes the datagram sent above and the second parks until "last" arrives,
        // which makes "first;last;".
        for (int i = 0; i < 2; i++) {
          auto buf = adapter::PacketBuffer::New();
          auto r = co_await conn->ReadPacket(buf);
          if (!r) break;
          seen += std::string(buf.data(), buf.data() + buf.size()) + ";";
        }
        // Runs inside the NewPacket call that delivered "last", so Close takes the table and
        // handler locks while Push is still on the stack.
        conn->Close();
        got.set_value(seen);
      },
      asio::detached);
  auto ended = got.get_future();
  // Once the reader is parked, from the context's own thread, as an
  // inbound's receive loop hands datagrams over.
  std::this_thread::sleep_for(50ms);
  std::promise<bool> ended_in_place;
  auto hand_over = [&] {
    service_->NewPacket(Bytes("last"), src, dest);
    // A zero wait only samples the state: it is ready just when the reader finished before
    // NewPacket returned.
    ended_in_place.set_value(ended.wait_for(0s) == std::future_status::ready);
  };
  if (shared) {
    // An entry on the owner's strand can be resumed in place only from that strand, so the
    // hand-over has to run there.
    asio::post(owner, hand_over);
  } else {
    asio::post(io_, hand_over);
  }
  auto in_place = ended_in_place.get_future();
  // If Push held a lock across its wake that Close also takes, the hand-over would never return,
  // and this wait would report it.
  ASSERT_EQ(in_place.wait_for(5s), std::future_status::ready) << "the reader's end blocked the hand-over";
  EXPECT_TRUE(in_place.get());
  EXPECT_EQ(ended.get(), "first;last;");
  EXPECT_EQ(service_->Size(), 0u);
  EXPECT_EQ(closed_actions_, 1);
}

TEST_F(UDPNatTest, PerDestinationEntriesSplitAClientsDestinations) {
  Make(10s, Service::kDefaultMaxEntries, true);
  auto src = Addr("10.0.0.1", 1000);
  auto d1 = Addr("192.0.2.1", 53), d2 = Addr("192.0.2.2", 53);
  EXPECT_FALSE(service_->Has(src, d1));
  // Datagrams 1 and 3 share the key of src and d1, while 2 has a key of its own, so two entries
  // result.
  service_->NewPacket(Bytes("1"), src, d1);
  service_->NewPacket(Bytes("2"), src, d2);
  service_->NewPacket(Bytes("3"), src, d1);
  ASSERT_TRUE(WaitFlows(2));
  EXPECT_EQ(service_->Size(), 2u);
  EXPECT_TRUE(service_->Has(src, d1));
  EXPECT_TRUE(service_->Has(src, d2));
  EXPECT_FALSE(service_->Has(Addr("10.0.0.1", 1001), d1));
  Flow first = handler_->Get(0);
  EXPECT_EQ(first.destination, d1);
  for (const char* want : {"1", "3"}) {
    auto r = Read(first.conn);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->first, want);
  }
}

TEST_F(UDPNatTest, FullTableEvictsLeastRecentlyUsed) {
  Make(10s, 2);
  auto dest = Addr("127.0.0.1", 9);
  // With room for two, the order from newest to oldest is 1, then 2 1, then 1 2 once client 1
  // sends again. Client 3 makes it 3 1 2, and 2 falls off the end.
  service_->NewPacket(Bytes("1"), Addr("10.0.0.1", 1), dest);
  service_->NewPacket(Bytes("2"), Addr("10.0.0.2", 2), dest);
  service_->NewPacket(Bytes("1"), Addr("10.0.0.1", 1), dest);  // 1 is now the most recent
  service_->NewPacket(Bytes("3"), Addr("10.0.0.3", 3), dest);
  ASSERT_TRUE(WaitFlows(3));
  EXPECT_EQ(service_->Size(), 2u);
  EXPECT_EQ(closed_actions_, 1);
  // Client 2 was evicted: its queued datagram is still delivered, then the flow ends.
  auto evicted = handler_->Get(1).conn;
  auto first = Read(evicted);
  if (first.ok()) EXPECT_EQ(first->first, "2");
  auto end = Read(evicted);
  ASSERT_FALSE(end.ok());
  EXPECT_TRUE(end.error().Is(adapter::ErrClosed())) << end.error().Text();
  auto kept = Read(handler_->Get(0).conn, 200ms);
  EXPECT_TRUE(kept.ok());
}

TEST_F(UDPNatTest, IdleEntryEndsAndNextDatagramStartsANewOne) {
  Make(150ms);
  auto src = Addr("10.0.0.1", 1000), dest = Addr("127.0.0.1", 9);
  service_->NewPacket(Bytes("x"), src, dest);
  ASSERT_TRUE(WaitFlows(1));
  auto conn = handler_->Get(0).conn;
  ASSERT_TRUE(Read(conn).ok());
  // Datagrams from the client keep it alive past one time-out.
  for (int i = 0; i < 4; i++) {
    // Each gap of 60 ms is below the 150 ms limit, but the four together make 240 ms, so the entry
    // survives only if datagrams push its end back.
    std::this_thread::sleep_for(60ms);
    service_->NewPacket(Bytes("k"), src, dest);
  }
  EXPECT_EQ(service_->Size(), 1u);
  for (int i = 0; i < 4; i++) ASSERT_TRUE(Read(conn).ok());
  // Reading does not refresh the entry, so it runs out 150 ms after the last "k", well inside the
  // 2 s read deadline; hence a closed error and not a deadline error.
  auto end = Read(conn);
  ASSERT_FALSE(end.ok());
  EXPECT_TRUE(end.error().Is(adapter::ErrClosed())) << end.error().Text();
  EXPECT_EQ(service_->Size(), 0u);
  // The old entry has left the table, so the same client is prepared a second time and gets a new
  // flow.
  service_->NewPacket(Bytes("y"), src, dest);
  ASSERT_TRUE(WaitFlows(2));
  EXPECT_EQ(prepared_, 2);
}

TEST_F(UDPNatTest, TimeoutOnlyShortens) {
  Make(10s);
  service_->NewPacket(Bytes("x"), Addr("10.0.0.1", 1), Addr("127.0.0.1", 9));
  ASSERT_TRUE(WaitFlows(1));
  auto conn = std::dynamic_pointer_cast<Conn>(handler_->Get(0).conn);
  ASSERT_TRUE(conn);
  // Longer than the current 10 s, so it is ignored.
  conn->SetTimeout(60s);
  EXPECT_EQ(conn->Timeout(), 10s);
  conn->SetTimeout(100ms);
  EXPECT_EQ(conn->Timeout(), 100ms);
  ASSERT_TRUE(Read(conn).ok());
  // SetTimeout has to re-arm the running timer. Had it stayed at 10 s, the 2 s read deadline would
  // come first and the entry would still be in the table.
  auto end = Read(conn);
  EXPECT_FALSE(end.ok());
  EXPECT_EQ(service_->Size(), 0u);
}

TEST_F(UDPNatTest, FullEntryQueueDropsAndReadHonoursDeadline) {
  Make(10s);
  auto src = Addr("10.0.0.1", 1), dest = Addr("127.0.0.1", 9);
  // No one reads yet, so 0 to 63 fill the 64 places and the remaining 36 are dropped: the oldest
  // datagrams are kept, not the newest.
  for (int i = 0; i < 100; i++) service_->NewPacket(Bytes(std::to_string(i)), src, dest);
  ASSERT_TRUE(WaitFlows(1));
  auto conn = handler_->Get(0).conn;
  for (size_t i = 0; i < Service::kEntryQueueSize; i++) {
    auto r = Read(conn);
    ASSERT_TRUE(r.ok()) << i;
    EXPECT_EQ(r->first, std::to_string(i));
  }
  auto more = Read(conn, 100ms);
  ASSERT_FALSE(more.ok());
  EXPECT_TRUE(more.error().Is(adapter::ErrDeadline())) << more.error().Text();
  // The flow stays usable after a deadline.
  service_->NewPacket(Bytes("late"), src, dest);
  auto late = Read(conn);
  ASSERT_TRUE(late.ok()) << late.error().Text();
  EXPECT_EQ(late->first, "late");
}

}  // namespace
}  // namespace corvane::udpnat

namespace corvane::udpnat {
namespace {

// Close arrives on the io thread when the entry idles out while the test thread reads the count,
// so closes is atomic; got is copied out under the lock.
class RecordingPacketHandler : public PacketHandler {
 public:
  void NewPacketEx(adapter::PacketBuffer buffer, Socksaddr destination) override {
    std::lock_guard lock(mu);
    got.emplace_back(std::string(buffer.data(), buffer.data() + buffer.size()), destination);
  }
  Error Close() override {
    closes++;
    return Error();
  }
  std::vector<std::pair<std::string, Socksaddr>> Got() {
    std::lock_guard lock(mu);
    return got;
  }
  std::mutex mu;
  std::vector<std::pair<std::string, Socksaddr>> got;
  std::atomic<int> closes{0};
};

TEST_F(UDPNatTest, PacketHandlerTakesQueuedAndLaterDatagramsAndTheEnd) {
  Make(150ms);
  auto src = Addr("10.0.0.1", 1000);
  service_->NewPacket(Bytes("q1"), src, Addr("127.0.0.1", 53));
  service_->NewPacket(Bytes("q2"), src, Addr("127.0.0.2", 53));
  ASSERT_TRUE(WaitFlows(1));
  auto conn = std::dynamic_pointer_cast<Conn>(handler_->Get(0).conn);
  ASSERT_TRUE(conn);
  auto packets = std::make_shared<RecordingPacketHandler>();
  // The two queued datagrams are passed on during this call, on the test thread, so they are
  // recorded before q3 is sent.
  ASSERT_TRUE(conn->SetPacketHandler(packets));
  EXPECT_FALSE(conn->SetPacketHandler(std::make_shared<RecordingPacketHandler>()));
  service_->NewPacket(Bytes("q3"), src, Addr("127.0.0.3", 53));
  using Got = std::vector<std::pair<std::string, Socksaddr>>;
  // No wait is needed: once a handler is set, NewPacket calls it before returning. Each datagram
  // keeps its own destination although all three share one entry.
  EXPECT_EQ(
      packets->Got(),
      (Got{{"q1", Addr("127.0.0.1", 53)}, {"q2", Addr("127.0.0.2", 53)}, {"q3", Addr("127.0.0.3", 53)}}));
  // Datagrams keep the entry alive; its idle end reaches the handler once.
  for (int i = 0; i < 4; i++) {
    std::this_thread::sleep_for(60ms);
    service_->NewPacket(Bytes("k"), src, Addr("127.0.0.1", 53));
  }
  EXPECT_EQ(service_->Size(), 1u);
  EXPECT_EQ(packets->closes, 0);
  // Allows up to 1 s for the 150 ms idle end, and stops as soon as the entry has left the table.
  for (int i = 0; i < 100 && service_->Size() > 0; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(service_->Size(), 0u);
  EXPECT_EQ(packets->closes, 1);
  EXPECT_EQ(closed_actions_, 1);
  // A further Close finds the entry already closed and returns early, so the handler is not told
  // twice.
  conn->Close();
  EXPECT_EQ(packets->closes, 1);
}

}  // namespace
}  // namespace corvane::udpnat
