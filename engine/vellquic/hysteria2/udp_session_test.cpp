/*
 * Drives a UDP session over a fake QUIC connection and checks both directions. Writes go through
 * the session into the fake's list of sent datagrams, which the tests decode or reassemble to
 * compare sizes, IDs and payload. Reads are fed by handing messages to the session directly or
 * through the datagram dispatcher. The fixture owns the event loop and turns it only while a
 * coroutine is being waited for, so between those waits nothing runs behind a test's back. The
 * rest covers how deadlines, Close and cancellation end reads, writes and the session itself.
 */
#include "engine/vellquic/hysteria2/udp_session.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/testing/coro.h"
#include "engine/testing/logger.h"
#include "engine/vellquic/hysteria2/udp_test_util.h"
#include "quic/connection.h"

namespace corvane::vellquic::hysteria2 {
namespace {

using namespace std::chrono_literals;
using corvane::testing::RunUntilDone;

using testing::kDest21;
using testing::Pattern;
// The 21-byte text makes the header 30 bytes: 4 for the session, 2 for the packet ID, 1 each for
// fragment number and count, 1 for the text's length, then the text. The sizes expected below rest
// on this.
const Socksaddr kDest = *Socksaddr::Parse(kDest21);

using testing::FakeDatagramConn;

// Member order matters: the session's initializer uses the loop, the fake and the logger, and the
// loop, declared first, is destroyed last. The destroy action captures this, so a Fixture must
// stay where it was made.
struct Fixture {
  asio::io_context io;
  std::shared_ptr<FakeDatagramConn> quic = std::make_shared<FakeDatagramConn>(io.get_executor());
  std::shared_ptr<corvane::testing::CaptureLogger> logger = std::make_shared<corvane::testing::CaptureLogger>();
  int destroyed = 0;
  std::shared_ptr<UDPPacketConn> conn =
      UDPPacketConn::New(io.get_executor(), Context::Background(), quic, [this] { ++destroyed; }, logger);

  template <typename T>
  T Run(asio::awaitable<T> aw) {
    // Starting on the session's own executor means the coroutine already runs on the strand where
    // the session keeps its state.
    auto ex = conn->GetExecutor();
    std::optional<T> out;
    asio::co_spawn(
        ex, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(aw)); }, asio::detached);
    // Short slices let the loop notice a finished result soon, and the time limit turns a read
    // that never wakes into a test failure.
    auto until = std::chrono::steady_clock::now() + 10s;
    while (!out && std::chrono::steady_clock::now() < until) io.run_for(10ms);
    // A context that ran out of work stays stopped, and the next Run would get nothing executed
    // without this.
    io.restart();
    EXPECT_TRUE(out) << "timed out";
    return std::move(*out);
  }
  Error Write(std::span<const uint8_t> payload, const Socksaddr& to = kDest) {
    return Run(conn->WriteTo(payload, to)).error();
  }
  // The receiving end's view of everything sent so far.
  std::vector<UDPMessage> Received() {
    std::vector<UDPMessage> out;
    // The sent list is only read, so a test can look at the messages and then reassemble the same
    // datagrams.
    for (const auto& d : quic->sent) {
      UDPMessage m;
      EXPECT_FALSE(DecodeUDPMessage(m, d));
      out.push_back(std::move(m));
    }
    return out;
  }
  std::vector<uint8_t> Reassemble() {
    UDPDefragger d;
    std::optional<UDPMessage> whole;
    for (auto& m : Received()) {
      // Feed yields a message only once its last missing fragment is in; earlier fragments give
      // nothing.
      if (auto w = d.Feed(std::move(m))) whole = std::move(w);
    }
    if (!whole) return {};
    return {whole->data.begin(), whole->data.end()};
  }
};

TEST(UDPSessionWrite, PacketIDsRunModulo65535) {
  Fixture f;
  // The closure lives until the full expression ends, so its captures stay valid while Run drives
  // the coroutine. A failed write returns a short list, which the comparison below rejects.
  auto ids = f.Run([&]() -> asio::awaitable<std::vector<uint16_t>> {
    uint8_t b = 1;
    std::vector<uint16_t> out;
    for (int i = 1; i <= 65536; ++i) {
      if (auto r = co_await f.conn->WriteTo(std::span(&b, 1), kDest); !r) co_return out;
      // Bytes 4 and 5 hold the packet ID, high byte first, behind the four-byte session ID.
      if (i == 1 || i >= 65534) out.push_back(uint16_t(f.quic->sent.back()[4] << 8 | f.quic->sent.back()[5]));
      f.quic->sent.clear();
    }
    co_return out;
  }());
  // The 65535th write gets 65535 % 65535 = 0 and the next one 1, so the ID 65535 is never sent.
  EXPECT_EQ(ids, (std::vector<uint16_t>{1, 65534, 0, 1}));
}

TEST(UDPSessionWrite, SizesAndSplitting) {
  struct Case {
    const char* name;
    size_t payload;
    std::vector<size_t> datagrams;
  };
  // With the 30-byte header a full datagram of 1197 carries 1167 bytes. 1168 therefore leaves one
  // byte for a second piece (31), and 4096 is three times 1167 plus 595, the last piece being 625.
  const std::vector<Case> cases = {
      {"one datagram", 1000, {1030}},
      {"largest unsplit", 1167, {1197}},
      {"smallest split", 1168, {1197, 31}},
      {"largest payload", 4096, {1197, 1197, 1197, 625}},
      {"empty", 0, {30}},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.conn->SetSessionID(42);
    auto payload = Pattern(c.payload);
    ASSERT_FALSE(f.Write(payload)) << c.name;
    std::vector<size_t> sizes;
    for (const auto& d : f.quic->sent) sizes.push_back(d.size());
    EXPECT_EQ(sizes, c.datagrams) << c.name;
    auto msgs = f.Received();
    for (size_t i = 0; i < msgs.size(); ++i) {
      EXPECT_EQ(msgs[i].session_id, 42u);
      EXPECT_EQ(msgs[i].destination, kDest21);
      EXPECT_EQ(msgs[i].fragment_id, i);
      EXPECT_EQ(msgs[i].fragment_total, msgs.size());
    }
    // Reassemble also returns an empty vector when nothing was completed, so comparing an empty
    // payload would prove nothing.
    if (c.payload > 0) {
      EXPECT_EQ(f.Reassemble(), payload) << c.name;
    }
  }
}

TEST(UDPSessionWrite, TooLargeForTheSession) {
  Fixture f;
  // One byte over the wire's largest payload: refused before anything reaches the connection, and
  // the error carries the 4096 limit.
  auto err = f.Write(Pattern(4097));
  ASSERT_TRUE(err);
  auto* too_large = err.As<tarvo::quic::DatagramTooLargeError>();
  ASSERT_TRUE(too_large) << err.Text();
  EXPECT_EQ(too_large->max_payload(), 4096u);
  EXPECT_TRUE(f.quic->sent.empty());
}

TEST(UDPSessionWrite, SplitsAgainForAShrunkenPath) {
  for (bool in_place : {false, true}) {
    Fixture f;
    // The unsplit datagram of 1030 bytes passes the session's own limit but not this one. The
    // retry keeps to 597, three below the reported limit, which leaves 567 payload bytes in the
    // first piece and 433 in the second.
    f.quic->limit = 600;
    auto payload = Pattern(1000);
    Error err;
    if (in_place) {
      // Room in front lets the header be written into the caller's buffer. The payload must
      // survive that refused first try, since the split is made from it.
      auto buf = adapter::PacketBuffer::New(2048, f.conn->FrontHeadroom());
      buf.Append(payload);
      err = f.Run(f.conn->WritePacket(std::move(buf), kDest));
    } else {
      err = f.Write(payload);
    }
    ASSERT_FALSE(err) << err.Text();
    ASSERT_EQ(f.quic->sent.size(), 2u);
    for (const auto& d : f.quic->sent) EXPECT_LE(d.size(), 597u);
    EXPECT_EQ(f.Reassemble(), payload) << (in_place ? "in place" : "copied");
  }
}

TEST(UDPSessionWrite, NoSplitFitsFailsWithoutLooping) {
  struct Case {
    const char* name;
    size_t limit;
    size_t payload;
  };
  // Taking 3 off the limit and then the 30-byte header leaves no payload room at 33, and 15 bytes
  // at 48. At 15 bytes a piece 4096 needs 274 pieces, more than the one-byte fragment count can
  // hold.
  const std::vector<Case> cases = {
      {"limit below the header", 20, 100},
      {"limit at the header plus 3", 33, 100},
      {"would need more than 255 pieces", 30 + 3 + 15, 4096},
      {"limit 0", 0, 10},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.quic->limit = c.limit;
    auto err = f.Write(Pattern(c.payload));
    ASSERT_TRUE(err) << c.name;
    EXPECT_TRUE(err.As<tarvo::quic::DatagramTooLargeError>()) << c.name << ": " << err.Text();
    EXPECT_TRUE(f.quic->sent.empty()) << c.name;
    EXPECT_EQ(f.quic->attempts, 1u) << c.name << ": tried again after a failed split";
  }
}

UDPMessage Incoming(uint16_t packet, std::string dest, std::vector<uint8_t> payload, uint8_t id = 0,
                    uint8_t total = 1) {
  // Session 0 is fine here because InputPacket does not look at the ID; only the dispatcher's
  // lookup does, and its test sets the ID itself.
  return testing::MakeMessage(0, packet, id, total, std::move(dest), std::move(payload));
}

TEST(UDPSessionRead, DeliversWithEachSource) {
  Fixture f;
  f.conn->InputPacket(Incoming(1, kDest21, Pattern(10)));
  f.conn->InputPacket(Incoming(2, "game.example:27015", Pattern(3)));
  // The second fragment arrives before the first, so the read must join them by fragment number,
  // not by arrival.
  f.conn->InputPacket(Incoming(3, "[2001:db8::1]:53", Pattern(5), 1, 2));
  f.conn->InputPacket(Incoming(3, "[2001:db8::1]:53", Pattern(4), 0, 2));
  f.conn->InputPacket(Incoming(4, kDest21, Pattern(1), 1, 1));  // dropped

  std::vector<uint8_t> buf(64);
  auto r1 = f.Run(f.conn->ReadFrom(buf));
  ASSERT_TRUE(r1.ok());
  EXPECT_EQ(r1->n, 10u);
  EXPECT_EQ(r1->from, kDest);

  auto pb = adapter::PacketBuffer::New(64);
  auto r2 = f.Run(f.conn->ReadPacket(pb));
  ASSERT_TRUE(r2.ok());
  EXPECT_TRUE(r2->IsFqdn());
  EXPECT_EQ(r2->String(), "game.example:27015");
  EXPECT_EQ(pb.size(), 3u);

  auto r3 = f.Run(f.conn->ReadFrom(buf));
  ASSERT_TRUE(r3.ok());
  EXPECT_EQ(r3->n, 9u);
  EXPECT_EQ(r3->from.String(), "[2001:db8::1]:53");
  // Each fragment's pattern starts again at offset 0, so the expected bytes are two patterns end
  // to end rather than Pattern(9).
  auto first = Pattern(4), second = Pattern(5);
  first.insert(first.end(), second.begin(), second.end());
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 9), first);

  // A payload larger than the caller's room is cut to fit.
  f.conn->InputPacket(Incoming(5, kDest21, Pattern(100)));
  auto r4 = f.Run(f.conn->ReadFrom(std::span(buf).first(8)));
  ASSERT_TRUE(r4.ok());
  // This also shows that packet 4 was never queued: its single byte would have been read here
  // instead.
  EXPECT_EQ(r4->n, 8u);
}

TEST(UDPSessionRead, FullQueueDropsAndWarnsAtPowersOfTwo) {
  Fixture f;
  f.conn->SetSessionID(5);
  // IDs 0 to 63 fill the queue and 64 to 72 are dropped. The 1st, 2nd, 4th and 8th drops are
  // logged, which are packets 64, 65, 67 and 71.
  for (uint16_t i = 0; i < UDPPacketConn::kQueue + 9; ++i) f.conn->InputPacket(Incoming(i, kDest21, Pattern(1)));
  EXPECT_EQ(f.conn->QueueDrops(), 9u);
  auto texts = f.logger->Texts();
  ASSERT_EQ(texts.size(), 4u) << f.logger->All();
  EXPECT_EQ(texts[0], "Hysteria2 UDP receive queue overflow: session=5 packet_id=64 dropped=1 depth=64/64");
  EXPECT_EQ(texts[1], "Hysteria2 UDP receive queue overflow: session=5 packet_id=65 dropped=2 depth=64/64");
  EXPECT_EQ(texts[2], "Hysteria2 UDP receive queue overflow: session=5 packet_id=67 dropped=4 depth=64/64");
  EXPECT_EQ(texts[3], "Hysteria2 UDP receive queue overflow: session=5 packet_id=71 dropped=8 depth=64/64");

  // Without a logger the drops are still counted.
  auto quiet = UDPPacketConn::New(f.io.get_executor(), Context::Background(), f.quic, nullptr, nullptr);
  for (uint16_t i = 0; i < UDPPacketConn::kQueue + 2; ++i) quiet->InputPacket(Incoming(i, kDest21, Pattern(1)));
  EXPECT_EQ(quiet->QueueDrops(), 2u);
}

TEST(UDPSessionRead, Deadlines) {
  Fixture f;
  std::vector<uint8_t> buf(16);
  // A deadline in the past fails the next read at once.
  f.conn->SetReadDeadline(adapter::Clock::now() - 1s);
  auto r = f.Run(f.conn->ReadFrom(buf));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(adapter::ErrDeadline())) << r.error().Text();

  // A deadline set while a read waits ends that read.
  f.conn->SetReadDeadline(std::nullopt);
  auto start = std::chrono::steady_clock::now();
  auto r2 = f.Run([&]() -> asio::awaitable<Result<adapter::DatagramSocket::ReadResult>> {
    // The timer sits in the outer coroutine's frame, which lasts until the read ends, and that is
    // after the timer has fired.
    asio::steady_timer t(co_await asio::this_coro::executor, 50ms);
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [&]() -> asio::awaitable<void> {
          co_await t.async_wait(asio::use_awaitable);
          f.conn->SetReadDeadline(adapter::Clock::now() + 50ms);
        },
        asio::detached);
    co_return co_await f.conn->ReadFrom(buf);
  }());
  ASSERT_FALSE(r2.ok());
  EXPECT_TRUE(r2.error().Is(adapter::ErrDeadline())) << r2.error().Text();
  // 50 ms pass before the deadline is set and it lies another 50 ms ahead; an earlier end would
  // mean the read did not wait for it.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);

  // Cleared, a queued message is read as usual.
  f.conn->SetReadDeadline(std::nullopt);
  f.conn->InputPacket(Incoming(1, kDest21, Pattern(2)));
  EXPECT_TRUE(f.Run(f.conn->ReadFrom(buf)).ok());
}

// A caller on another executor than the session's: its write is sent on the
// connection's strand (the fake checks), its read waits there and comes back.
TEST(UDPSessionWrite, FromAnotherExecutorGoesThroughTheStrand) {
  Fixture f;
  std::vector<uint8_t> buf(16);
  auto r = corvane::testing::RunUntilDone(f.io, [&]() -> asio::awaitable<Result<adapter::DatagramSocket::ReadResult>> {
    auto w = co_await f.conn->WriteTo(Pattern(5), kDest);
    EXPECT_TRUE(w.ok());
    // InputPacket belongs on the strand, so it is spawned there while this coroutine stays on the
    // plain loop executor.
    asio::co_spawn(
        f.conn->GetExecutor(),
        [&]() -> asio::awaitable<void> {
          f.conn->InputPacket(Incoming(1, kDest21, Pattern(7)));
          co_return;
        },
        asio::detached);
    co_return co_await f.conn->ReadFrom(buf);
  }());
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->n, 7u);
  EXPECT_EQ(r->from, kDest);
  ASSERT_EQ(f.quic->sent.size(), 1u);
  EXPECT_EQ(f.Received()[0].destination, kDest21);
}

TEST(UDPSessionClose, WakesReadersAndRefusesWrites) {
  Fixture f;
  std::vector<uint8_t> buf(16);
  auto r = f.Run([&]() -> asio::awaitable<Result<adapter::DatagramSocket::ReadResult>> {
    asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [&]() -> asio::awaitable<void> {
          co_await t.async_wait(asio::use_awaitable);
          f.conn->Close();
        },
        asio::detached);
    co_return co_await f.conn->ReadFrom(buf);
  }());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrClosedPipe())) << r.error().Text();
  EXPECT_EQ(f.destroyed, 1);
  // A second Close succeeds but must not run the destroy action again.
  EXPECT_FALSE(f.conn->Close());
  EXPECT_EQ(f.destroyed, 1);

  // After Close, writes and reads fail with different errors: closed connection here, closed pipe
  // for the reads.
  auto err = f.Write(Pattern(4));
  EXPECT_TRUE(err.Is(adapter::ErrClosed())) << err.Text();
  EXPECT_EQ(err.Text(), "use of closed network connection");
  EXPECT_TRUE(f.quic->sent.empty());
  // Messages for an ended session go nowhere.
  f.conn->InputPacket(Incoming(1, kDest21, Pattern(2)));
  auto r2 = f.Run(f.conn->ReadFrom(buf));
  EXPECT_TRUE(r2.error().Is(ErrClosedPipe()));
}

TEST(UDPSessionClose, TheConnectionsEndReachesTheSession) {
  asio::io_context io;
  auto [parent, cancel] = WithCancel(Context::Background());
  auto quic = std::make_shared<FakeDatagramConn>(io.get_executor());
  auto conn = UDPPacketConn::New(io.get_executor(), parent, quic, nullptr, nullptr);
  conn->Cancel(Error::New("connection lost"));
  // The loop has not run since Cancel, so the end must be visible as soon as that call returns.
  // The same holds for the child below.
  EXPECT_TRUE(conn->Done());
  auto err = RunUntilDone(io, conn->WriteTo(Pattern(1), kDest));
  EXPECT_TRUE(err.error().Is(adapter::ErrClosed()));

  auto child = UDPPacketConn::New(io.get_executor(), parent, quic, nullptr, nullptr);
  cancel(Error::New("client closed"));
  EXPECT_TRUE(child->Done());
}

TEST(UDPDispatch, DatagramsFindTheirSession) {
  Fixture f;
  f.conn->SetSessionID(3);
  auto lookup = [&](uint32_t id) { return id == 3 ? f.conn : nullptr; };
  auto msg = Incoming(1, kDest21, Pattern(6));
  msg.session_id = 3;
  EXPECT_FALSE(HandleUDPDatagram(msg.Pack(), lookup));
  msg.session_id = 4;  // nobody's: dropped without a word
  EXPECT_FALSE(HandleUDPDatagram(msg.Pack(), lookup));
  // The bytes stop in the middle of the packet ID, so decoding fails even though session 3 exists.
  auto err = HandleUDPDatagram({0, 0, 0, 3, 0}, lookup);
  EXPECT_EQ(err.Text(), "decode UDP message: EOF");

  std::vector<uint8_t> buf(16);
  auto r = f.Run(f.conn->ReadFrom(buf));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->n, 6u);
  // An ended session takes nothing more.
  f.conn->Close();
  msg.session_id = 3;
  // The lookup still finds the closed session; its message is dropped without an error, as an
  // error would make the caller end the whole connection.
  EXPECT_FALSE(HandleUDPDatagram(msg.Pack(), lookup));
  EXPECT_TRUE(f.Run(f.conn->ReadFrom(buf)).error().Is(ErrClosedPipe()));
}

}  // namespace
}  // namespace corvane::vellquic::hysteria2
