/*
 * Runs the DNS hijack handlers against a fake router that answers by the query's name: names
 * starting with "big" get ten TXT records, "fail.test." an error, others one A record. Stream
 * tests write framed queries into one end of a TCP pair and run the handler on the other. Packet
 * tests feed datagrams to an in-memory connection, or in one case a real UDP socket, and read back
 * what the loop writes. Answers may finish out of order, so IDs tie them to their queries. The
 * packet loop runs as a future that the test waits on.
 */
#include "engine/dns/hijack.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>

#include "engine/adapter/socket_conn.h"
#include "engine/dns/response.h"
#include "engine/dns/testing/router.h"
#include "engine/protocol/dns/rdata.h"
#include "engine/testing/coro.h"
#include "engine/testing/runtime.h"
#include "engine/testing/streams.h"

namespace corvane::dns {
namespace {

using namespace std::chrono_literals;
using corvane::testing::Await;
using corvane::testing::Runtime;
using ErrorCode = boost::system::error_code;

Message Query(const std::string& name, uint16_t type = kTypeA, uint16_t id = 7) {
  Message m;
  m.id = id;
  m.recursion_desired = true;
  m.question.push_back({name, type, kClassINET});
  return m;
}

// One A record per answer, or `txt` TXT records of 200 bytes each for names
// starting with "big".
Message Answer(const Message& q, int txt = 0) {
  Message m = StatusResponse(q, kRcodeSuccess);
  if (txt == 0) m.answer.push_back(AddressRecord(q.question[0].name, *IPAddr::Parse("192.0.2.1"), 60));
  for (int i = 0; i < txt; i++) {
    // TXT data is a length byte and then the text: 200 followed by 200 bytes of 'x', 201 in all.
    // Ten records carry 2010 bytes, which is over the 512-byte limit and under an EDNS size of
    // 4096.
    RR rr{q.question[0].name, kTypeTXT, kClassINET, 60, std::vector<uint8_t>(201, 'x')};
    rr.rdata[0] = 200;
    m.answer.push_back(rr);
  }
  return m;
}

using testing::FakeRouter;

// The destination is set on purpose: the stream handler must pass it on unchanged, the packet
// handler must clear it, and the tests check both.
adapter::InboundContext Record() {
  adapter::InboundContext m;
  m.inbound = "in";
  m.source = *Socksaddr::Parse("192.0.2.9:5353");
  m.destination = *Socksaddr::Parse("198.51.100.53:53");
  return m;
}

std::string Framed(const Message& m) {
  auto packed = *m.Pack();
  // The length prefix goes high byte first, as DNS over TCP has it: a 300-byte message starts with
  // 0x01 0x2c.
  std::string out = {static_cast<char>(packed.size() >> 8), static_cast<char>(packed.size() & 0xff)};
  out.append(packed.begin(), packed.end());
  return out;
}

// One read may return only part of what was asked, so this loops until the span is full; a stream
// that ends early comes back as the read's error.
asio::awaitable<Error> ReadFull(adapter::Stream& s, std::span<uint8_t> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    auto n = co_await s.Read(buf.subspan(done));
    if (!n.ok()) co_return n.error();
    done += *n;
  }
  co_return Error();
}

// One framed answer; its prefix must be the length of what follows.
asio::awaitable<Result<Message>> ReadFramed(adapter::StreamPtr s) {
  uint8_t prefix[2];
  if (Error err = co_await ReadFull(*s, prefix)) co_return err;
  // The body is read to exactly the announced length, so a wrong prefix shows as a read that does
  // not complete or a message that does not decode.
  std::vector<uint8_t> body((prefix[0] << 8) | prefix[1]);
  if (Error err = co_await ReadFull(*s, body)) co_return err;
  co_return Unpack(body);
}

// Holds both ends of one TCP connection: client_ plays the asker, server_ is what the handler
// reads and answers on. Both are null until Connect has run, and a second Connect replaces the
// pair.
class StreamHijackTest : public ::testing::Test {
 protected:
  asio::awaitable<void> Connect() {
    auto pair = co_await corvane::testing::MakeTcpPair();
    client_ = pair.client;
    // As the router hands it over.
    server_ = WithAnswerTurns(pair.server);
  }
  // Returns once a query is read and its answer started, not sent, so calls can follow each other
  // while earlier answers are still pending. Run it on server_'s executor, where the answers
  // write.
  asio::awaitable<Error> HandleOne() {
    co_return co_await HandleStreamDNSRequest(rt_.ctx, router_, server_, Record());
  }
  // The string is taken by value so that the coroutine owns the bytes its span points to while the
  // write is suspended.
  asio::awaitable<void> Write(std::string bytes) {
    co_await client_->Write(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  }

  Runtime rt_;
  // Names are compared exactly, so a test has to write "fail.test." with its final dot.
  std::shared_ptr<FakeRouter> router_ = std::make_shared<FakeRouter>([](const Message& q) -> Result<Message> {
    if (q.question[0].name == "fail.test.") return Error::New("no server");
    return Answer(q, q.question[0].name.starts_with("big") ? 10 : 0);
  });
  adapter::StreamPtr client_, server_;
};

TEST_F(StreamHijackTest, QueriesBackToBackAreAnsweredConcurrentlyEachFramed) {
  router_->delays_["slow.test."] = 300ms;
  Await(rt_.io->get_executor(), [&]() -> asio::awaitable<int> {
    co_await Connect();
    // Both queries go out in one write, the slow one first, so an answer order of 2 then 1 can
    // only come from the exchanges running side by side.
    co_await Write(Framed(Query("slow.test.", kTypeA, 1)) + Framed(Query("big.test.", kTypeTXT, 2)));
    auto on_server = [&]() -> asio::awaitable<void> {
      CO_ASSERT_TRUE(!(co_await HandleOne()));
      CO_ASSERT_TRUE(!(co_await HandleOne()));
    };
    co_await asio::co_spawn(server_->GetExecutor(), on_server(), asio::use_awaitable);
    // The quick answer does not wait behind the slow one.
    auto first = co_await ReadFramed(client_);
    auto second = co_await ReadFramed(client_);
    // The ASSERT_ macros expand to a plain return, which a coroutine does not allow, so the
    // failure is recorded by hand before leaving.
    if (!first.ok() || !second.ok()) {
      ADD_FAILURE() << "an answer is missing";
      co_return 0;
    }
    EXPECT_EQ(first->id, 2);
    EXPECT_EQ(first->answer.size(), 10u);
    // The stream path packs answers whole and does not cut them to a datagram size.
    EXPECT_FALSE(first->truncated);
    EXPECT_EQ(second->id, 1);
    EXPECT_EQ(second->question[0].name, "slow.test.");
    co_return 0;
  }());
  auto seen = router_->Seen();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& s : seen) {
    // The router unsets the destination before the first call; the handler
    // hands each query the record as given.
    EXPECT_EQ(s.destination.String(), "198.51.100.53:53");
    EXPECT_EQ(s.inbound, "in");
  }
  EXPECT_TRUE(router_->plain_options());
}

// A client that sends its queries back to back gets every answer: answers
// ready at the same moment wait for each other's writes rather than one
// failing as a second write on the stream.
TEST_F(StreamHijackTest, PipelinedQueriesAreAllAnswered) {
  constexpr int kQueries = 32;
  Await(rt_.io->get_executor(), [&]() -> asio::awaitable<int> {
    co_await Connect();
    std::string all;
    // IDs run from 1 to 32. With over 2000 bytes in each answer, the 32 together pass 64000 bytes,
    // which gives their writes time to overlap.
    for (int i = 0; i < kQueries; ++i) all += Framed(Query("big" + std::to_string(i) + ".test.", kTypeTXT, i + 1));
    co_await Write(all);
    auto on_server = [&]() -> asio::awaitable<void> {
      for (int i = 0; i < kQueries; ++i) CO_ASSERT_TRUE(!(co_await HandleOne()));
    };
    co_await asio::co_spawn(server_->GetExecutor(), on_server(), asio::use_awaitable);
    std::set<uint16_t> ids;
    // A lost answer then shows as a failed read after five seconds instead of hanging the test.
    client_->SetReadDeadline(adapter::Clock::now() + 5s);
    for (int i = 0; i < kQueries; ++i) {
      auto answer = co_await ReadFramed(client_);
      if (!answer.ok()) {
        ADD_FAILURE() << "answer " << i << ": " << answer.error().Text();
        co_return 0;
      }
      EXPECT_EQ(answer->answer.size(), 10u);
      ids.insert(answer->id);
    }
    // The answers come in no fixed order; a set still shows a repeated one, since 32 reads with
    // one ID twice leave only 31 entries.
    EXPECT_EQ(ids.size(), size_t(kQueries));
    co_return 0;
  }());
}

TEST_F(StreamHijackTest, ReadErrorsAreReturned) {
  // An empty want accepts whatever error comes, for the case whose text is the decoder's own.
  struct Case {
    const char* name;
    std::string bytes;
    bool end;  // the client half-closes after writing
    std::string want;
  };
  // The lengths are spelled out because the strings hold zero bytes, where a C string would end.
  // The prefix 0x00 0x40 announces 64 bytes and only three follow; the last case announces three
  // and delivers them, but a DNS header alone takes 12.
  const Case cases[] = {
      {"zero length", std::string("\0\0", 2), false, "FORMERR"},
      {"stream ends in the prefix", std::string("\0", 1), true, "EOF"},
      {"stream ends in the body", std::string("\0\x40", 2) + "abc", true, "EOF"},
      {"undecodable body", std::string("\0\x03", 2) + "abc", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = Await(rt_.io->get_executor(), [&]() -> asio::awaitable<Error> {
      co_await Connect();
      co_await Write(c.bytes);
      // The half-close turns the server's wait for more bytes into an end of stream. The other
      // cases fail on what has already arrived.
      if (c.end) client_->CloseWrite();
      co_return co_await asio::co_spawn(server_->GetExecutor(), HandleOne(), asio::use_awaitable);
    }());
    ASSERT_TRUE(err);
    if (!c.want.empty()) {
      EXPECT_EQ(err.Text(), c.want);
    }
  }
  // Each error is returned before an exchange is started, so the router sees no query at all.
  EXPECT_TRUE(router_->Seen().empty());
}

TEST_F(StreamHijackTest, FailedExchangeClosesTheStream) {
  Error next;
  Error client_end;
  Await(rt_.io->get_executor(), [&]() -> asio::awaitable<int> {
    co_await Connect();
    co_await Write(Framed(Query("fail.test.")));
    auto on_server = [&]() -> asio::awaitable<void> {
      // This call succeeds although the exchange fails: it reports only on reading and decoding
      // the query.
      CO_ASSERT_TRUE(!(co_await HandleOne()));
      // Nothing more was sent, so this read waits until the failed answer closes the stream under
      // it. That is how a serving loop learns that it should stop.
      next = co_await HandleOne();
    };
    co_await asio::co_spawn(server_->GetExecutor(), on_server(), asio::use_awaitable);
    co_await corvane::testing::ReadAll(client_, &client_end);
    co_return 0;
  }());
  EXPECT_EQ(next.Text(), adapter::ErrClosed().Text());
  EXPECT_TRUE(client_end);
}

// A packet connection fed by the test: each read takes the next datagram
// sent in, each write is kept with its head room.
class FakePacketConn : public adapter::PacketConn {
 public:
  // The size is the packed length, which is what the 512-byte limit applies to; the headroom is
  // the free space in front of it as the write received it.
  struct Written {
    Message message;
    size_t size;
    size_t headroom;
    Socksaddr from;
  };
  // Not a BatchPacketConn, so the loop reads it one datagram at a time. Each channel holds 64
  // entries and is filled with try_send, whose result is not looked at: a test must not leave more
  // than that unread.
  explicit FakePacketConn(asio::any_io_executor ex)
      : strand_(asio::make_strand(ex)), in_(strand_, 64), out_(strand_, 64) {}

  asio::any_io_executor GetExecutor() override { return strand_; }
  // Closing the channel ends a read in progress, which the loop depends on to stop. The handler
  // may close both on cancellation and on return, so tests expect at least one close, not exactly
  // one.
  Error Close() override {
    in_.close();
    closes_++;
    return Error();
  }
  Socksaddr LocalAddr() const override { return Socksaddr(); }
  // Deadlines can be ignored here because the loop keeps its idle time with a timer of its own.
  void SetReadDeadline(adapter::Deadline) override {}
  void SetWriteDeadline(adapter::Deadline) override {}
  asio::awaitable<Result<Socksaddr>> ReadPacket(PacketBuffer& buf) override {
    ErrorCode ec;
    auto [bytes, to] = co_await in_.async_receive(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return adapter::ErrClosed();
    buf.Append(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    co_return to;
  }
  asio::awaitable<Error> WritePacket(PacketBuffer buf, Socksaddr destination) override {
    if (closes_ > 0) co_return adapter::ErrClosed();
    // An answer that does not decode is returned as a write error, and the loop cancels itself on
    // that.
    auto m = Unpack(buf.Bytes());
    if (!m.ok()) co_return m.error();
    out_.try_send(ErrorCode(), Written{*m, buf.size(), buf.Headroom(), destination});
    co_return Error();
  }

  // The address is the one the client sent the datagram to. ReadPacket hands it to the loop, and
  // the answer should come back with it in Written::from.
  void Send(const std::string& bytes, const std::string& to) {
    in_.try_send(ErrorCode(), bytes, *Socksaddr::Parse(to));
  }
  void Send(const Message& m, const std::string& to) {
    auto packed = *m.Pack();
    Send(std::string(packed.begin(), packed.end()), to);
  }
  // The next answer, or none within two seconds.
  std::optional<Written> Next() {
    return Await(strand_, [this]() -> asio::awaitable<std::optional<Written>> {
      asio::steady_timer timer(strand_, 2s);
      timer.async_wait([this](ErrorCode ec) {
        // A cancelled timer calls this with an error set; only a real expiry may cancel the
        // receive, which then ends with an error and yields no answer.
        if (!ec) out_.cancel();
      });
      ErrorCode ec;
      auto w = co_await out_.async_receive(asio::redirect_error(asio::use_awaitable, ec));
      timer.cancel();
      if (ec) co_return std::nullopt;
      co_return w;
    }());
  }
  // Atomic because the test body reads it while the connection closes on its executor.
  std::atomic<int> closes_{0};

 private:
  // Declared before the channels, since members are built in this order and both channels are
  // constructed from it.
  asio::strand<asio::any_io_executor> strand_;
  asio::experimental::concurrent_channel<void(ErrorCode, std::string, Socksaddr)> in_;
  asio::experimental::concurrent_channel<void(ErrorCode, Written)> out_;
};

class PacketHijackTest : public ::testing::Test {
 protected:
  // Starts the loop and returns at once; the future holds its final error. Without a ctx the loop
  // runs under the fixture's own.
  std::future<Error> Run(std::vector<PendingPacket> pending = {}, std::chrono::nanoseconds idle = 10s,
                         ContextPtr ctx = nullptr) {
    return asio::co_spawn(
        rt_.io->get_executor(),
        NewDNSPacketConnection(ctx ? ctx : rt_.ctx, router_, conn_, std::move(pending), Record(), idle),
        asio::use_future);
  }
  // Builds a datagram as if it had been read before the handler took over the flow.
  static PendingPacket Pending(const Message& m, const std::string& to) {
    PendingPacket p{PacketBuffer::New(), *Socksaddr::Parse(to)};
    p.buffer.Append(*m.Pack());
    return p;
  }

  Runtime rt_;
  std::shared_ptr<FakeRouter> router_ = std::make_shared<FakeRouter>([](const Message& q) -> Result<Message> {
    if (q.question[0].name == "fail.test.") return Error::New("no server");
    return Answer(q, q.question[0].name.starts_with("big") ? 10 : 0);
  });
  std::shared_ptr<FakePacketConn> conn_ = std::make_shared<FakePacketConn>(rt_.io->get_executor());
};

TEST_F(PacketHijackTest, PendingFirstThenReadEachFromTheAddressAsked) {
  std::vector<PendingPacket> pending;
  pending.push_back(Pending(Query("one.test.", kTypeA, 1), "198.51.100.1:53"));
  pending.push_back(Pending(Query("two.test.", kTypeA, 2), "[2001:db8::53]:53"));
  auto done = Run(std::move(pending));
  // Keyed by ID because the two pending queries are answered concurrently and either may come
  // first.
  std::map<uint16_t, std::string> from;
  for (int i = 0; i < 2; i++) {
    auto w = conn_->Next();
    ASSERT_TRUE(w);
    from[w->message.id] = w->from.String();
    EXPECT_GE(w->headroom, kHijackHeadroom);
  }
  conn_->Send(Query("three.test.", kTypeA, 3), "203.0.113.53:5353");
  auto w = conn_->Next();
  ASSERT_TRUE(w);
  from[w->message.id] = w->from.String();
  EXPECT_EQ(from, (std::map<uint16_t, std::string>{
                      {1, "198.51.100.1:53"}, {2, "[2001:db8::53]:53"}, {3, "203.0.113.53:5353"}}));
  conn_->Close();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  // Closing the connection from outside fails the read while the loop's context is still live, so
  // the read's own error is returned.
  EXPECT_TRUE(done.get());
  for (const auto& s : router_->Seen()) {
    // Datagrams of one flow can go to different addresses, so the shared record carries none; each
    // answer gets its address separately.
    EXPECT_FALSE(s.destination.IsValid()) << s.destination.String();
    EXPECT_EQ(s.inbound, "in");
  }
  EXPECT_TRUE(router_->plain_options());
}

TEST_F(PacketHijackTest, AnswersAreCutToWhatTheAskerTakes) {
  struct Case {
    const char* name;
    std::optional<uint16_t> edns;
    bool truncated;
  };
  // The same answer of over 2000 bytes is asked for each time, and only the size the query
  // advertises changes.
  const Case cases[] = {
      {"no EDNS: 512 bytes", std::nullopt, true},
      {"EDNS 4096", 4096, false},
      {"EDNS below 512 counts as 512", 256, true},
  };
  auto done = Run();
  // Each case asks under its own ID, 11, 12 and 13, so an answer left over from an earlier case
  // would be noticed.
  uint16_t id = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Message q = Query("big.test.", kTypeTXT, ++id);
    if (c.edns) q.extra.push_back(NewOpt(*c.edns));
    conn_->Send(q, "198.51.100.1:53");
    auto w = conn_->Next();
    ASSERT_TRUE(w);
    EXPECT_EQ(w->message.id, id);
    EXPECT_EQ(w->message.truncated, c.truncated);
    if (c.truncated) {
      EXPECT_LE(w->size, 512u);
      // Cutting may drop records but must keep the question.
      EXPECT_EQ(w->message.question, q.question);
    } else {
      EXPECT_EQ(w->message.answer.size(), 10u);
    }
  }
  conn_->Close();
  done.wait();
}

TEST_F(PacketHijackTest, TheLoopEnds) {
  // An undecodable datagram ends the loop with the decoder's error.
  {
    auto done = Run();
    // Three bytes are too few for the 12-byte DNS header.
    conn_->Send(std::string("\x01\x02\x03", 3), "198.51.100.1:53");
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    Error err = done.get();
    EXPECT_TRUE(err);
    // The context is still live when decoding fails, so the caller gets the decoder's error and
    // not a cancellation.
    EXPECT_NE(err.Text(), ErrCanceled().Text());
    EXPECT_GE(conn_->closes_, 1);
  }
  // A failed exchange cancels the loop; the call returns the cancellation.
  {
    // The previous case closed its connection, so each one needs a new one.
    conn_ = std::make_shared<FakePacketConn>(rt_.io->get_executor());
    auto done = Run();
    conn_->Send(Query("fail.test."), "198.51.100.1:53");
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    // The router's error is only the cause handed to the cancel; what the call returns is the
    // context's error, so "no server" does not appear here.
    EXPECT_EQ(done.get().Text(), ErrCanceled().Text());
    EXPECT_GE(conn_->closes_, 1);
  }
  // The caller's context ending does the same.
  {
    conn_ = std::make_shared<FakePacketConn>(rt_.io->get_executor());
    // A child context is cancelled here, which leaves the fixture's own running.
    auto [ctx, cancel] = WithCancel(rt_.ctx);
    auto done = Run({}, 10s, ctx);
    cancel(Error());
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(done.get().Text(), ErrCanceled().Text());
    EXPECT_GE(conn_->closes_, 1);
  }
}

// On a real UDP socket the loop reads what waits in batches and sends the
// answers together: a burst queued before it starts, behind a pending
// datagram, gets every answer exactly once from the socket asked; a failed
// exchange still ends the loop and closes the socket.
TEST_F(PacketHijackTest, ABurstOnARealSocketIsAnsweredOnceEach) {
  asio::ip::udp::socket server_sock(asio::make_strand(*rt_.io), {asio::ip::make_address("127.0.0.1"), 0});
  uint16_t server_port = server_sock.local_endpoint().port();
  auto server = adapter::NewUdpConn(std::move(server_sock));
  int client = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(client, 0);
  // Bounds each recv to five seconds, so a missing answer fails the test instead of blocking it.
  timeval tv{5, 0};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(server_port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A connected UDP socket receives only from its peer, so an answer sent from another address or
  // port would never reach recv.
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
  sockaddr_in me{};
  socklen_t me_len = sizeof(me);
  ::getsockname(client, reinterpret_cast<sockaddr*>(&me), &me_len);
  Socksaddr client_addr = *Socksaddr::Parse("127.0.0.1:" + std::to_string(ntohs(me.sin_port)));

  // More than one batch can hold. The loop starts with one buffer and doubles after each full read
  // up to 32, so with full reads the burst is taken as 1, 2, 4, 8, 16, 32, 32, 32 and 23.
  constexpr int kBurst = 150;
  for (int i = 0; i < kBurst; i++) {
    auto packed = *Query("n" + std::to_string(i) + ".test.", kTypeA, static_cast<uint16_t>(i)).Pack();
    ASSERT_EQ(::send(client, packed.data(), packed.size(), 0), static_cast<ssize_t>(packed.size()));
  }
  std::vector<PendingPacket> pending;
  // ID 1000 lies outside the burst's 0 to 149, which tells the pending query apart from those read
  // off the socket.
  pending.push_back(Pending(Query("first.test.", kTypeA, 1000), "127.0.0.1:" + std::to_string(server_port)));
  pending.back().destination = client_addr;  // answered back to the client's own port
  auto done = asio::co_spawn(rt_.io->get_executor(),
                             NewDNSPacketConnection(rt_.ctx, router_, server, std::move(pending), Record(), 10s),
                             asio::use_future);
  std::map<uint16_t, int> answers;
  std::vector<uint8_t> buf(4096);
  for (int i = 0; i < kBurst + 1; i++) {
    ssize_t n = ::recv(client, buf.data(), buf.size(), 0);
    ASSERT_GT(n, 0) << "answer " << i << " missing";
    auto m = Unpack(std::span(buf.data(), static_cast<size_t>(n)));
    ASSERT_TRUE(m.ok());
    ASSERT_EQ(m->question.size(), 1u);
    uint16_t id = m->id;
    EXPECT_EQ(m->question[0].name, id == 1000 ? "first.test." : "n" + std::to_string(id) + ".test.");
    answers[id]++;
  }
  // Exactly 151 answers are read, so a duplicate would push another one out and leave fewer IDs in
  // the map.
  EXPECT_EQ(answers.size(), static_cast<size_t>(kBurst + 1));
  for (auto [id, count] : answers) EXPECT_EQ(count, 1) << id;

  // Sent only after all the answers are in, because the failed exchange closes the socket and
  // could cut off any still waiting.
  auto packed = *Query("fail.test.").Pack();
  ::send(client, packed.data(), packed.size(), 0);
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(done.get().Text(), ErrCanceled().Text());
  ::close(client);
}

TEST_F(PacketHijackTest, TrafficKeepsTheFlowOpenSilenceEndsIt) {
  constexpr auto kIdle = 500ms;
  auto start = std::chrono::steady_clock::now();
  auto done = Run({}, kIdle);
  // Queries every 150 ms for well past one idle period keep it open.
  for (int i = 0; i < 8; i++) {
    // Reading the query and finishing its exchange both push the deadline back. Eight rounds of at
    // least 150 ms make 1200 ms, more than twice the idle period.
    conn_->Send(Query("keep.test.", kTypeA, i), "198.51.100.1:53");
    ASSERT_TRUE(conn_->Next());
    // This wait is both the pause between queries and the check that the loop is still running.
    ASSERT_EQ(done.wait_for(150ms), std::future_status::timeout) << "ended after query " << i;
  }
  EXPECT_GT(std::chrono::steady_clock::now() - start, kIdle);
  // Then silence ends it.
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  // The idle watch cancels the loop with an empty cause, and the call still returns the
  // cancellation error.
  EXPECT_EQ(done.get().Text(), ErrCanceled().Text());
  EXPECT_GE(conn_->closes_, 1);
}

}  // namespace
}  // namespace corvane::dns
