// The user-space TCP against hand-made client segments: what it answers,
// what it hands over, and how it orders, bounds and resends data.
#include "engine/common/tun/tcp.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <mutex>

#include "engine/common/bufio/close.h"
#include "engine/common/tun/tcp_nat.h"

namespace corvane::tun {
namespace {

using namespace std::chrono_literals;

constexpr uint8_t kF = 0x01, kS = 0x02, kR = 0x04, kA = 0x10;

class FakeLink : public LinkEndpoint {
 public:
  uint32_t MTU() const override { return 1500; }
  asio::awaitable<Error> ReadPackets(std::span<uint8_t>, size_t, const Deliver&) override {
    co_return adapter::ErrClosed();
  }
  Error WritePacket(std::span<const uint8_t> packet) override {
    std::lock_guard lock(mu);
    out.emplace_back(packet.begin(), packet.end());
    return {};
  }
  bool Offloads() const override { return offloads; }
  // Fills the checksum in as the system would, from the pseudo-header sum
  // the field holds, so a wrong one shows where the segment is parsed.
  Error WriteOffloaded(std::span<const uint8_t> packet, const Offload& offload) override {
    std::vector<uint8_t> p(packet.begin(), packet.end());
    if (offload.checksum) {
      std::span<uint8_t> t(p.data() + offload.transport_offset, p.size() - offload.transport_offset);
      uint16_t c = ChecksumFold(ChecksumAdd(t));
      t[16] = static_cast<uint8_t>(c >> 8);
      t[17] = static_cast<uint8_t>(c);
    }
    std::lock_guard lock(mu);
    offloaded.push_back(offload);
    out.push_back(std::move(p));
    return {};
  }
  void CloseEndpoint() override {}
  bool offloads = false;
  std::vector<Offload> offloaded;
  std::vector<std::vector<uint8_t>> Take() {
    std::lock_guard lock(mu);
    return std::exchange(out, {});
  }
  std::mutex mu;
  std::vector<std::vector<uint8_t>> out;
};

// One segment the stack wrote, taken apart.
struct Sent {
  uint32_t seq = 0, ack = 0;
  uint8_t flags = 0;
  uint16_t window = 0;
  std::vector<uint8_t> options, payload;
};

Sent Parse(const std::vector<uint8_t>& packet) {
  Malformed why;
  auto p = ParseIP(packet, &why);
  EXPECT_TRUE(p);
  EXPECT_TRUE(TransportChecksumOK(*p));
  const auto& t = p->payload;
  Sent s;
  s.seq = uint32_t(t[4]) << 24 | uint32_t(t[5]) << 16 | uint32_t(t[6]) << 8 | t[7];
  s.ack = uint32_t(t[8]) << 24 | uint32_t(t[9]) << 16 | uint32_t(t[10]) << 8 | t[11];
  s.flags = t[13];
  s.window = static_cast<uint16_t>(t[14] << 8 | t[15]);
  size_t off = size_t(t[12] >> 4) * 4;
  s.options.assign(t.begin() + 20, t.begin() + off);
  s.payload.assign(t.begin() + off, t.end());
  return s;
}

class TCPTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = std::make_shared<TCPEngine>(
        strand_, link_,
        [this](Socksaddr, Socksaddr dst) -> asio::awaitable<Error> {
          if (dst.port == 81) co_return Error::New("refused");
          if (dst.port == 82) co_return ErrDrop();
          co_return Error();
        },
        [this](adapter::StreamPtr conn, Socksaddr, Socksaddr) { accepted_.push_back(conn); }, &counters_);
  }
  void TearDown() override {
    asio::post(strand_, [e = engine_] { e->Close(); });
    Poll();
  }

  void Poll() {
    io_.restart();
    io_.poll();
  }

  // A segment from the client 10.0.0.2:40000 to 192.0.2.1:port.
  void Send(uint8_t flags, uint32_t seq, uint32_t ack, std::vector<uint8_t> payload = {}, uint16_t window = 65535,
            std::vector<uint8_t> options = {}, uint16_t port = 80) {
    std::vector<uint8_t> t(20 + options.size());
    t[0] = 40000 >> 8;
    t[1] = 40000 & 0xFF;
    t[2] = static_cast<uint8_t>(port >> 8);
    t[3] = static_cast<uint8_t>(port);
    for (int i = 0; i < 4; i++) {
      t[4 + i] = static_cast<uint8_t>(seq >> (24 - 8 * i));
      t[8 + i] = static_cast<uint8_t>(ack >> (24 - 8 * i));
    }
    t[12] = static_cast<uint8_t>((t.size() / 4) << 4);
    t[13] = flags;
    t[14] = static_cast<uint8_t>(window >> 8);
    t[15] = static_cast<uint8_t>(window);
    std::copy(options.begin(), options.end(), t.begin() + 20);
    t.insert(t.end(), payload.begin(), payload.end());
    auto src = *IPAddr::Parse("10.0.0.2"), dst = *IPAddr::Parse("192.0.2.1");
    uint16_t c = ChecksumFold(ChecksumAdd(t, PseudoHeaderSum(src, dst, kProtoTCP, uint32_t(t.size()))));
    t[16] = static_cast<uint8_t>(c >> 8);
    t[17] = static_cast<uint8_t>(c);
    auto packet = std::make_shared<std::vector<uint8_t>>(BuildIP(src, dst, kProtoTCP, t, 0));
    asio::post(strand_, [this, packet] {
      Malformed why;
      engine_->Input(*ParseIP(*packet, &why));
      engine_->EndBatch();
    });
    Poll();
  }

  // A segment from the client as Send makes it, for a batch.
  std::vector<uint8_t> Segment(uint8_t flags, uint32_t seq, uint32_t ack, std::vector<uint8_t> payload) {
    std::vector<uint8_t> t(20);
    t[0] = 40000 >> 8;
    t[1] = 40000 & 0xFF;
    t[3] = 80;
    for (int i = 0; i < 4; i++) {
      t[4 + i] = static_cast<uint8_t>(seq >> (24 - 8 * i));
      t[8 + i] = static_cast<uint8_t>(ack >> (24 - 8 * i));
    }
    t[12] = 5 << 4;
    t[13] = flags;
    t[14] = t[15] = 0xFF;
    t.insert(t.end(), payload.begin(), payload.end());
    auto src = *IPAddr::Parse("10.0.0.2"), dst = *IPAddr::Parse("192.0.2.1");
    uint16_t c = ChecksumFold(ChecksumAdd(t, PseudoHeaderSum(src, dst, kProtoTCP, uint32_t(t.size()))));
    t[16] = static_cast<uint8_t>(c >> 8);
    t[17] = static_cast<uint8_t>(c);
    return BuildIP(src, dst, kProtoTCP, t, 0);
  }

  // Several segments read from the adapter in one wake-up.
  void SendBatch(std::vector<std::vector<uint8_t>> packets) {
    auto shared = std::make_shared<std::vector<std::vector<uint8_t>>>(std::move(packets));
    asio::post(strand_, [this, shared] {
      for (const auto& packet : *shared) {
        Malformed why;
        engine_->Input(*ParseIP(packet, &why));
      }
      engine_->EndBatch();
    });
    Poll();
  }

  std::vector<Sent> Output() {
    std::vector<Sent> out;
    for (auto& p : link_->Take()) out.push_back(Parse(p));
    return out;
  }

  // Opens a connection with the client's ISN 1000; returns our ISN.
  uint32_t Open(std::vector<uint8_t> syn_options = {2, 4, 0x05, 0xB4, 1, 3, 3, 2}) {
    Send(kS, 1000, 0, {}, 65535, syn_options);
    auto out = Output();
    EXPECT_EQ(out.size(), 1u);
    if (out.empty()) return 0;
    EXPECT_EQ(out[0].flags, kS | kA);
    EXPECT_EQ(out[0].ack, 1001u);
    Send(kA, 1001, out[0].seq + 1);
    EXPECT_EQ(accepted_.size(), 1u);
    return out[0].seq;
  }

  template <typename T>
  T Run(asio::awaitable<T> aw) {
    auto fut = asio::co_spawn(strand_, std::move(aw), asio::use_future);
    for (int i = 0; i < 200 && fut.wait_for(0s) != std::future_status::ready; i++) {
      Poll();
      std::this_thread::sleep_for(1ms);
    }
    return fut.get();
  }

  asio::io_context io_;
  TCPEngine::Strand strand_{tarvo::MakeIoStrand(io_.get_executor())};
  std::shared_ptr<FakeLink> link_ = std::make_shared<FakeLink>();
  StackCounters counters_;
  std::shared_ptr<TCPEngine> engine_;
  std::vector<adapter::StreamPtr> accepted_;
};

std::vector<uint8_t> Bytes(size_t n, uint8_t start) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(start + i);
  return v;
}

// `want` bytes, or what came before an error, in reads of at most `piece`:
// never more than asked, so the window the stack then offers is exact.
asio::awaitable<std::vector<uint8_t>> ReadAll(adapter::StreamPtr s, size_t want, size_t piece = 65536) {
  std::vector<uint8_t> got;
  std::vector<uint8_t> buf(piece);
  while (got.size() < want) {
    auto n = co_await s->Read(std::span(buf).first(std::min(piece, want - got.size())));
    if (!n) break;
    got.insert(got.end(), buf.begin(), buf.begin() + *n);
  }
  co_return got;
}

// The count written, or 0 on an error.
asio::awaitable<size_t> WriteAll(adapter::StreamPtr s, std::vector<uint8_t> data) {
  auto n = co_await s->Write(data);
  co_return n ? *n : 0;
}

TEST_F(TCPTest, HandshakeAdvertisesMSSFromTheMTUAndWindowScaling) {
  Send(kS, 1000, 0, {}, 65535, {2, 4, 0x05, 0xB4, 1, 3, 3, 7});
  auto out = Output();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].flags, kS | kA);
  // MSS 1460 (1500 less the headers), then a window scale of 3; no SACK, no timestamps.
  EXPECT_EQ(out[0].options, (std::vector<uint8_t>{2, 4, 0x05, 0xB4, 1, 3, 3, 3}));
  // A repeated SYN before the ACK gets the same answer again.
  Send(kS, 1000, 0, {}, 65535, {2, 4, 0x05, 0xB4, 1, 3, 3, 7});
  auto again = Output();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].seq, out[0].seq);
  EXPECT_TRUE(accepted_.empty());
  Send(kA, 1001, out[0].seq + 1);
  ASSERT_EQ(accepted_.size(), 1u);
  EXPECT_EQ(accepted_[0]->RemoteAddr().String(), "10.0.0.2:40000");
  EXPECT_EQ(accepted_[0]->LocalAddr().String(), "192.0.2.1:80");
  EXPECT_EQ(engine_->HalfOpen(), 0u);
}

// The handshake's last ACK and the stack's close in one turn of the strand:
// the flow ends with the stack and no one is asked to carry it.
TEST_F(TCPTest, AFlowEstablishedAsTheStackClosesIsNotHandedOver) {
  Send(kS, 1000, 0, {}, 65535, {2, 4, 0x05, 0xB4});
  auto out = Output();
  ASSERT_EQ(out.size(), 1u);
  auto ack = std::make_shared<std::vector<uint8_t>>(Segment(kA, 1001, out[0].seq + 1, {}));
  asio::post(strand_, [this, ack] {
    Malformed why;
    engine_->Input(*ParseIP(*ack, &why));
    engine_->Close();
    engine_->EndBatch();
  });
  Poll();
  EXPECT_TRUE(accepted_.empty());
  EXPECT_EQ(engine_->Size(), 0u);
}

TEST_F(TCPTest, RefusalsAndUnknownFlows) {
  // Refused: a reset that acknowledges the SYN; dropped: nothing.
  Send(kS, 500, 0, {}, 65535, {}, 81);
  auto out = Output();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].flags & kR, kR);
  EXPECT_EQ(out[0].ack, 501u);
  Send(kS, 500, 0, {}, 65535, {}, 82);
  EXPECT_TRUE(Output().empty());
  EXPECT_EQ(engine_->Size(), 0u);
  // An ACK for no connection: a reset at its acknowledgement number.
  Send(kA, 7, 12345);
  out = Output();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].flags, kR);
  EXPECT_EQ(out[0].seq, 12345u);
  // A reset for no connection gets nothing.
  Send(kR, 7, 0);
  EXPECT_TRUE(Output().empty());
}

// A flow the router could not carry must not look like a clean end to the
// client: closing it with a reset sends one, and the flow is gone.
TEST_F(TCPTest, CloseWithResetSendsAResetInsteadOfAFin) {
  uint32_t iss = Open();
  Output();
  bufio::CloseWithReset(accepted_[0]);
  Poll();
  auto out = Output();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].flags, kR | kA);
  EXPECT_EQ(out[0].seq, iss + 1);
  EXPECT_EQ(engine_->Size(), 0u);
  // Later segments of the flow are unknown to the stack.
  Send(kA, 1001, iss + 1, Bytes(10, 1));
  out = Output();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].flags, kR);
}

TEST_F(TCPTest, OutOfOrderDataWaitsForTheHoleAndArrivesInOrder) {
  uint32_t iss = Open();
  Output();
  auto data = Bytes(3000, 1);
  std::vector<uint8_t> a(data.begin(), data.begin() + 1000), b(data.begin() + 1000, data.begin() + 2000),
      c(data.begin() + 2000, data.end());
  Send(kA, 1001 + 2000, iss + 1, c);
  Send(kA, 1001 + 1000, iss + 1, b);
  // Each answer repeats the number of the hole.
  auto dup = Output();
  ASSERT_EQ(dup.size(), 2u);
  EXPECT_EQ(dup[0].ack, 1001u);
  EXPECT_EQ(dup[1].ack, 1001u);
  Send(kA, 1001, iss + 1, a);
  auto filled = Output();
  ASSERT_EQ(filled.size(), 1u);
  EXPECT_EQ(filled[0].ack, 1001u + 3000);
  auto got = Run(ReadAll(accepted_[0], 3000));
  EXPECT_EQ(got, data);
  // The peer's FIN ends the stream after its data.
  Send(kA | kF, 4001, iss + 1);
  EXPECT_EQ(Output().back().ack, 4002u);
  auto end = Run([](adapter::StreamPtr s) -> asio::awaitable<Error> {
    std::vector<uint8_t> buf(10);
    auto n = co_await s->Read(buf);
    co_return n ? Error::New("data after FIN") : n.error();
  }(accepted_[0]));
  EXPECT_TRUE(end.Is(adapter::ErrEOF())) << end.Text();
}

// In order, a wake-up's segments share one acknowledgement; past a hole each
// gets its own at once, or a sender without SACK never counts the three
// duplicates that bring the lost segment back before its timer.
TEST_F(TCPTest, SeveralHolesAndOverlapsFillInAnyOrder) {
  uint32_t iss = Open();
  Output();
  auto data = Bytes(6000, 5);
  auto part = [&](size_t from, size_t to) { return std::vector<uint8_t>(data.begin() + from, data.begin() + to); };
  struct Step {
    size_t from, to;
    uint32_t want_ack;  // as a stream offset
    size_t held;        // bytes past a hole, overlaps counted once
  };
  const Step steps[] = {
      {4000, 5000, 0, 1000},     {2000, 3000, 0, 2000},    {2500, 3500, 0, 2500},
      {5000, 6000, 0, 3500},     {0, 1000, 1000, 3500},    {1000, 2000, 3500, 2000},
      {3500, 4000, 6000, 0},
  };
  for (const Step& st : steps) {
    Send(kA, 1001 + uint32_t(st.from), iss + 1, part(st.from, st.to));
    auto out = Output();
    ASSERT_FALSE(out.empty()) << st.from;
    EXPECT_EQ(out.back().ack, 1001 + st.want_ack) << st.from;
    // The window (scaled by 8) leaves out what is held, in order or not.
    const size_t queued = st.want_ack;
    EXPECT_EQ(out.back().window, (TCPEngine::kBufferLimit - queued - st.held) >> 3) << st.from;
  }
  EXPECT_EQ(Run(ReadAll(accepted_[0], 6000)), data);
}

TEST_F(TCPTest, OneAcknowledgementPerBatchInOrderOnePerSegmentPastAHole) {
  uint32_t iss = Open();
  Output();
  auto data = Bytes(5000, 7);
  auto piece = [&](size_t i) { return std::vector<uint8_t>(data.begin() + 1000 * i, data.begin() + 1000 * (i + 1)); };
  SendBatch({Segment(kA, 1001, iss + 1, piece(0)), Segment(kA, 2001, iss + 1, piece(1))});
  auto out = Output();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].ack, 3001u);
  // The segment at 3001 is lost; the two after it arrive in one wake-up.
  SendBatch({Segment(kA, 4001, iss + 1, piece(3)), Segment(kA, 5001, iss + 1, piece(4))});
  out = Output();
  ASSERT_EQ(out.size(), 2u);
  for (const auto& s : out) EXPECT_EQ(s.ack, 3001u);
  // The retransmission fills the hole: acknowledged at once, all of it.
  SendBatch({Segment(kA, 3001, iss + 1, piece(2))});
  out = Output();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back().ack, 6001u);
  EXPECT_EQ(Run(ReadAll(accepted_[0], data.size())), data);
}

// A reader already waiting takes the data straight into its buffer: the
// window the next acknowledgement offers is the whole buffer, and what did
// not fit is queued behind it in order.
TEST_F(TCPTest, AWaitingReaderTakesDataStraightIntoItsBuffer) {
  uint32_t iss = Open();
  Output();
  auto read = asio::co_spawn(
      strand_,
      [](adapter::StreamPtr s) -> asio::awaitable<std::vector<uint8_t>> {
        std::vector<uint8_t> buf(2500);
        auto n = co_await s->Read(buf);
        if (!n) co_return std::vector<uint8_t>{};
        buf.resize(*n);
        co_return buf;
      }(accepted_[0]),
      asio::use_future);
  Poll();
  ASSERT_NE(read.wait_for(0s), std::future_status::ready);
  auto data = Bytes(3000, 11);
  SendBatch({Segment(kA, 1001, iss + 1, {data.begin(), data.begin() + 1000}),
             Segment(kA, 2001, iss + 1, {data.begin() + 1000, data.begin() + 2000}),
             Segment(kA, 3001, iss + 1, {data.begin() + 2000, data.end()})});
  auto out = Output();
  ASSERT_EQ(out.size(), 2u);
  // The handshake's window field is not scaled, so the peer was offered 64
  // KiB: the reader's take announces the whole buffer at once.
  EXPECT_EQ(out[0].ack, 3001u);
  EXPECT_EQ(uint32_t(out[0].window) << 3, TCPEngine::kBufferLimit);
  EXPECT_EQ(out[1].ack, 4001u);
  // Two segments lent; the reader took them before a third would have been
  // split between its buffer and the queue, so the third is queued whole,
  // and the window is short only by it.
  EXPECT_EQ(uint32_t(out[1].window) << 3, (TCPEngine::kBufferLimit - 1000) & ~size_t(7));
  Poll();
  ASSERT_EQ(read.wait_for(0s), std::future_status::ready);
  auto first = read.get();
  EXPECT_EQ(first, std::vector<uint8_t>(data.begin(), data.begin() + 2000));
  auto rest = Run(ReadAll(accepted_[0], 1000));
  EXPECT_EQ(rest, std::vector<uint8_t>(data.begin() + 2000, data.end()));
}

// A relay waiting with nothing lent: it stays parked until bytes, the end or
// an error are there, then resumes once, after the whole batch, and a read
// takes everything the batch brought.
TEST_F(TCPTest, AReaderWaitingWithoutABufferResumesWithTheBatchAndReadsItWhole) {
  uint32_t iss = Open();
  Output();
  auto conn = accepted_[0];
  ASSERT_TRUE(conn->WaitsWithoutBuffer());
  struct Got {
    Error err;
    std::vector<uint8_t> bytes;
  };
  auto wait_then_read = [](adapter::StreamPtr s) -> asio::awaitable<Got> {
    if (Error err = co_await s->AwaitReadable()) co_return Got{err, {}};
    std::vector<uint8_t> buf(65536);
    auto n = co_await s->Read(buf);
    if (!n) co_return Got{n.error(), {}};
    buf.resize(*n);
    co_return Got{Error(), buf};
  };
  auto read = asio::co_spawn(strand_, wait_then_read(conn), asio::use_future);
  Poll();
  ASSERT_NE(read.wait_for(0s), std::future_status::ready);
  auto data = Bytes(3000, 5);
  SendBatch({Segment(kA, 1001, iss + 1, {data.begin(), data.begin() + 1000}),
             Segment(kA, 2001, iss + 1, {data.begin() + 1000, data.begin() + 2000}),
             Segment(kA, 3001, iss + 1, {data.begin() + 2000, data.end()})});
  ASSERT_EQ(read.wait_for(0s), std::future_status::ready);
  auto got = read.get();
  ASSERT_FALSE(got.err) << got.err.Text();
  EXPECT_EQ(got.bytes, data);
  // One acknowledgement for the batch.
  EXPECT_EQ(Output().size(), 1u);

  // The end of the peer's data ends the wait too: the read reports it.
  read = asio::co_spawn(strand_, wait_then_read(conn), asio::use_future);
  Poll();
  ASSERT_NE(read.wait_for(0s), std::future_status::ready);
  Send(kF | kA, 4001, iss + 1);
  ASSERT_EQ(read.wait_for(0s), std::future_status::ready);
  got = read.get();
  EXPECT_TRUE(got.err.Is(adapter::ErrEOF())) << got.err.Text();
}

TEST_F(TCPTest, AWaitWithoutABufferEndsAtTheDeadlineOrTheCloseWithTheirErrors) {
  Open();
  Output();
  auto conn = accepted_[0];
  auto wait = [](adapter::StreamPtr s) -> asio::awaitable<Error> { co_return co_await s->AwaitReadable(); };
  conn->SetReadDeadline(adapter::Clock::now() + 30ms);
  Poll();
  Error err = Run(wait(conn));
  EXPECT_TRUE(err.Is(adapter::ErrDeadline())) << err.Text();

  conn->SetReadDeadline(std::nullopt);
  Poll();
  auto parked = asio::co_spawn(strand_, wait(conn), asio::use_future);
  Poll();
  ASSERT_NE(parked.wait_for(0s), std::future_status::ready);
  conn->Close();
  Poll();
  ASSERT_EQ(parked.wait_for(0s), std::future_status::ready);
  err = parked.get();
  EXPECT_TRUE(err.Is(adapter::ErrClosed())) << err.Text();
}

TEST_F(TCPTest, ReceiveWindowBoundsTheQueueAndReopensAsTheReaderConsumes) {
  uint32_t iss = Open();
  Output();
  // Scaled by 3 both ways: the window field counts 8-byte units.
  const size_t limit = TCPEngine::kBufferLimit;
  uint32_t seq = 1001;
  for (size_t sent = 0; sent < limit + 4000; sent += 1000) {
    Send(kA, seq, iss + 1, Bytes(1000, 0));
    seq += 1000;
  }
  auto acks = Output();
  ASSERT_FALSE(acks.empty());
  EXPECT_EQ(acks.back().window, 0);
  EXPECT_EQ(acks.back().ack, 1001u + limit);  // nothing past the window was taken
  auto got = Run(ReadAll(accepted_[0], 100000));
  EXPECT_GE(got.size(), 100000u);
  // Reading opened the window, and the peer was told.
  auto update = Output();
  ASSERT_FALSE(update.empty());
  EXPECT_GT(update.back().window, 0);
}

// What the client sent waits unread; then the reader takes some. The client
// hears of the room on its own only where it needs to: from a window below
// one segment (it would not send into less), or when half the buffer opened.
TEST_F(TCPTest, AWindowUpdateOnlyWhenTheReadReopensTheWindowOrOpensHalfTheBuffer) {
  const size_t limit = TCPEngine::kBufferLimit;
  struct Case {
    const char* name;
    size_t queued, read;
    bool update;
  };
  const Case cases[] = {
      {"4 KiB read from a wide window", 8192, 4096, false},
      {"almost half the buffer", limit / 2 + 8192, limit / 2 - 8, false},
      {"half the buffer", limit / 2 + 8192, limit / 2, true},
      {"less than a segment from a closed window", limit, 1000, false},
      {"a segment from a closed window", limit, 1460, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    accepted_.clear();
    uint32_t iss = Open();
    ASSERT_EQ(accepted_.size(), 1u);
    uint32_t seq = 1001;
    for (size_t sent = 0; sent < c.queued;) {
      const size_t n = std::min<size_t>(16384, c.queued - sent);
      Send(kA, seq, iss + 1, Bytes(n, 3));
      seq += uint32_t(n);
      sent += n;
    }
    auto acks = Output();
    ASSERT_FALSE(acks.empty());
    EXPECT_EQ(acks.back().ack, seq);
    const uint32_t offered = uint32_t(acks.back().window) << 3;
    ASSERT_EQ(Run(ReadAll(accepted_[0], c.read)).size(), c.read);
    auto update = Output();
    if (!c.update) {
      EXPECT_TRUE(update.empty());
    } else {
      ASSERT_EQ(update.size(), 1u);
      EXPECT_EQ(update[0].flags, kA);
      EXPECT_EQ(update[0].ack, seq);
      EXPECT_GE(uint32_t(update[0].window) << 3, offered + c.read - 7);
    }
    accepted_[0]->Abort();
    Poll();
    Output();
  }
}

TEST_F(TCPTest, QueuedDataStaysWholeAndInOrderAcrossPartialReadsAndTheWindowReopensFully) {
  uint32_t iss = Open();
  Output();
  const size_t limit = TCPEngine::kBufferLimit;
  uint32_t seq = 1001;
  // Rounds, so the chunks the first gave back are taken again by the next.
  for (int round = 0; round < 3; round++) {
    std::vector<uint8_t> sent;
    while (sent.size() < limit) {
      auto data = Bytes(std::min<size_t>(1460, limit - sent.size()), static_cast<uint8_t>(seq));
      Send(kA, seq, iss + 1, data);
      seq += static_cast<uint32_t>(data.size());
      sent.insert(sent.end(), data.begin(), data.end());
    }
    auto acks = Output();
    ASSERT_FALSE(acks.empty());
    EXPECT_EQ(acks.back().window, 0) << "round " << round;
    // Pieces that line up with neither the segments nor the queue's chunks.
    EXPECT_EQ(Run(ReadAll(accepted_[0], limit, 7001)), sent) << "round " << round;
    // The update goes once half the buffer is open; that the next round's
    // full window is taken whole shows the rest reopened too.
    auto update = Output();
    ASSERT_FALSE(update.empty());
    EXPECT_GE(uint32_t(update.back().window) << 3, limit / 2) << "round " << round;
  }
}

TEST_F(TCPTest, AParkedReaderEndsAtItsDeadlineOrWhenCancelledAndTheConnectionGoesOn) {
  uint32_t iss = Open();
  Output();
  auto conn = accepted_[0];
  auto read = [](adapter::StreamPtr s) -> asio::awaitable<Error> {
    std::vector<uint8_t> buf(100);
    auto n = co_await s->Read(buf);
    co_return n ? Error() : n.error();
  };
  conn->SetReadDeadline(adapter::Clock::now() + 30ms);
  Poll();
  Error err = Run(read(conn));
  EXPECT_TRUE(err.Is(adapter::ErrDeadline())) << err.Text();

  conn->SetReadDeadline(std::nullopt);
  asio::cancellation_signal cancel;
  auto cancelled = asio::co_spawn(strand_, read(conn), asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  Poll();
  ASSERT_NE(cancelled.wait_for(0s), std::future_status::ready);
  cancel.emit(asio::cancellation_type::terminal);
  Poll();
  ASSERT_EQ(cancelled.wait_for(0s), std::future_status::ready);
  err = cancelled.get();
  EXPECT_TRUE(err.Is(adapter::ErrOperationCanceled())) << err.Text();

  // Neither wait left anything behind: the next reader gets the data.
  Send(kA, 1001, iss + 1, Bytes(500, 3));
  EXPECT_EQ(Run(ReadAll(conn, 500)), Bytes(500, 3));
}

TEST_F(TCPTest, AReaderParkedWhenItsContextEndsGoesWithIt) {
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  {
    asio::io_context io;
    auto strand = tarvo::MakeIoStrand(io.get_executor());
    std::vector<adapter::StreamPtr> accepted;
    auto engine = std::make_shared<TCPEngine>(
        strand, link_, [](Socksaddr, Socksaddr) -> asio::awaitable<Error> { co_return Error(); },
        [&accepted](adapter::StreamPtr conn, Socksaddr, Socksaddr) { accepted.push_back(conn); }, &counters_);
    auto input = [&](std::vector<uint8_t> packet) {
      asio::post(strand, [engine, packet] {
        Malformed why;
        engine->Input(*ParseIP(packet, &why));
        engine->EndBatch();
      });
      io.restart();
      io.poll();
    };
    input(Segment(kS, 1000, 0, {}));
    auto out = Output();
    ASSERT_EQ(out.size(), 1u);
    input(Segment(kA, 1001, out[0].seq + 1, {}));
    ASSERT_EQ(accepted.size(), 1u);
    asio::co_spawn(
        strand,
        [](adapter::StreamPtr s, std::shared_ptr<int>) -> asio::awaitable<void> {
          std::vector<uint8_t> buf(100);
          co_await s->Read(buf);
        }(accepted[0], std::move(held)),
        asio::detached);
    io.restart();
    io.poll();
    EXPECT_FALSE(watch.expired());  // parked, holding what it was given
    // Only the parked reader holds the connection now, and the connection
    // holds the reader.
    accepted.clear();
    engine.reset();
  }
  EXPECT_TRUE(watch.expired());
}

TEST_F(TCPTest, SendsWithinTheWindowsAndResendsOnThreeDuplicates) {
  uint32_t iss = Open();
  Output();
  auto data = Bytes(100000, 9);
  ASSERT_EQ(Run(WriteAll(accepted_[0], data)), data.size());
  auto out = Output();
  // The initial window: ten segments of at most the peer's MSS.
  ASSERT_EQ(out.size(), 10u);
  for (const auto& s : out) EXPECT_LE(s.payload.size(), 1460u);
  EXPECT_EQ(out[0].seq, iss + 1);
  // The first segment is lost: three duplicates bring it back at once.
  for (int i = 0; i < 3; i++) Send(kA, 1001, iss + 1);
  auto again = Output();
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(again[0].seq, iss + 1);
  EXPECT_EQ(again[0].payload, out[0].payload);
  // Everything acknowledged: more goes out, and the sent bytes are the written ones.
  uint32_t acked = iss + 1 + 14600;
  Send(kA, 1001, acked);
  auto more = Output();
  ASSERT_FALSE(more.empty());
  EXPECT_EQ(more[0].seq, acked);
  EXPECT_EQ(more[0].payload, std::vector<uint8_t>(data.begin() + 14600, data.begin() + 14600 + 1460));
}

TEST_F(TCPTest, ALinkThatSegmentsTakesTheWindowInOneWriteWithTheChecksumLeftToIt) {
  link_->offloads = true;
  uint32_t iss = Open();
  Output();
  link_->offloaded.clear();
  auto data = Bytes(100000, 9);
  ASSERT_EQ(Run(WriteAll(accepted_[0], data)), data.size());
  // The initial window, ten segments of the peer's MSS, as one write for the
  // link to cut (checked against its checksum as the link fills it in).
  auto out = Output();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].seq, iss + 1);
  EXPECT_EQ(out[0].payload, std::vector<uint8_t>(data.begin(), data.begin() + 14600));
  ASSERT_EQ(link_->offloaded.size(), 1u);
  const Offload o = link_->offloaded[0];
  EXPECT_TRUE(o.checksum);
  EXPECT_EQ(o.transport_offset, 20);
  EXPECT_EQ(o.segment_size, 1460);
  EXPECT_EQ(o.header_length, 40);
  // One acknowledgement for all of it opens the window by all of it: the
  // next write is twice as long.
  link_->offloaded.clear();
  Send(kA, 1001, iss + 1 + 14600);
  out = Output();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].seq, iss + 1 + 14600);
  EXPECT_EQ(out[0].payload, std::vector<uint8_t>(data.begin() + 14600, data.begin() + 3 * 14600));
  // A loss is resent as one segment, which needs no cutting.
  link_->offloaded.clear();
  for (int i = 0; i < 3; i++) Send(kA, 1001, iss + 1 + 14600);
  out = Output();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out[0].seq, iss + 1 + 14600);
  EXPECT_EQ(out[0].payload.size(), 1460u);
  ASSERT_FALSE(link_->offloaded.empty());
  EXPECT_TRUE(link_->offloaded[0].checksum);
  EXPECT_EQ(link_->offloaded[0].segment_size, 0);
}

TEST_F(TCPTest, UnacknowledgedDataIsResentAfterTheTimeout) {
  uint32_t iss = Open();
  Output();
  ASSERT_EQ(Run(WriteAll(accepted_[0], Bytes(500, 3))), 500u);
  ASSERT_EQ(Output().size(), 1u);
  // The first time-out is a second (no sample yet).
  std::vector<Sent> resent;
  for (int i = 0; i < 200 && resent.empty(); i++) {
    std::this_thread::sleep_for(10ms);
    Poll();
    resent = Output();
  }
  ASSERT_EQ(resent.size(), 1u);
  EXPECT_EQ(resent[0].seq, iss + 1);
  EXPECT_EQ(resent[0].payload.size(), 500u);
}

TEST(TCPNatTest, NatAddressIsAnotherHostOfTheAdaptersPrefix) {
  struct Case {
    const char* adapter;
    const char* want;  // "" for none
  };
  const Case cases[] = {
      {"198.18.42.1/30", "198.18.42.2"}, {"198.18.42.2/30", "198.18.42.1"}, {"172.19.0.1/24", "172.19.0.2"},
      {"10.0.0.1/31", ""},               {"10.0.0.5/32", ""},               {"fd00::1/126", "fd00::2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TCPNat::NatAddress(*Prefix::Parse(c.adapter)).String(), c.want) << c.adapter;
  }
}

// Kernel TCP behind the NAT, with the listener on 127.0.0.1 and the NAT
// address 127.0.0.2: the rewritten segments go to a fake link, and the test
// plays the kernel's side of them with sockets it binds to the NAT address.
class TCPNatListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    nat_ = std::make_shared<TCPNat>(
        strand_, io_.get_executor(), link_,
        std::vector<TCPNat::Family>{{*IPAddr::Parse("127.0.0.1"), *IPAddr::Parse("127.0.0.2")}},
        [this](Socksaddr, Socksaddr) -> asio::awaitable<Error> {
          admitted_++;
          co_return Error();
        },
        [this](adapter::StreamPtr conn, Socksaddr source, Socksaddr destination) {
          accepted_.push_back({conn, source.String() + " > " + destination.String()});
        },
        &counters_);
    ASSERT_FALSE(nat_->Start());
  }
  void TearDown() override {
    asio::post(strand_, [n = nat_] { n->Close(); });
    io_.restart();
    io_.poll();
  }

  // A segment from a TUN client, as the NAT reads it from the adapter.
  void Input(const char* from, uint16_t sport, const char* to, uint16_t dport, uint8_t flags) {
    std::vector<uint8_t> t(20);
    StoreU16(&t[0], sport);
    StoreU16(&t[2], dport);
    StoreU32(&t[4], 1000);
    t[12] = 5 << 4;
    t[13] = flags;
    StoreU16(&t[14], 65535);
    auto src = *IPAddr::Parse(from), dst = *IPAddr::Parse(to);
    StoreU16(&t[16], ChecksumFold(ChecksumAdd(t, PseudoHeaderSum(src, dst, kProtoTCP, 20))));
    auto packet = std::make_shared<std::vector<uint8_t>>(BuildIP(src, dst, kProtoTCP, t, 0));
    asio::post(strand_, [this, packet] {
      Malformed why;
      nat_->Input(*packet, *ParseIP(*packet, &why));
    });
    io_.restart();
    io_.poll();
  }

  // The NAT's source ports of the segments it sent the kernel since the last
  // call; the listener's port in `listen_port_`.
  std::vector<uint16_t> RewrittenPorts() {
    std::vector<uint16_t> ports;
    for (const auto& packet : link_->Take()) {
      Malformed why;
      auto p = ParseIP(packet, &why);
      if (!p || p->destination.String() != "127.0.0.1") continue;
      ports.push_back(LoadU16(&p->payload[0]));
      listen_port_ = LoadU16(&p->payload[2]);
    }
    return ports;
  }

  // A kernel connection to the listener from `from`:`port`; whether the NAT
  // handed it over (else it closed it). `linger0`: the connection is later
  // closed with a reset, which leaves no TIME_WAIT behind to block the same
  // ports' next connection.
  bool Connect(const char* from, uint16_t port) {
    asio::ip::tcp::socket client(io_);
    client.open(asio::ip::tcp::v4());
    client.set_option(asio::socket_base::reuse_address(true));
    client.set_option(asio::socket_base::linger(true, 0));
    client.bind({asio::ip::make_address(from), port});
    client.connect({asio::ip::make_address("127.0.0.1"), listen_port_});
    client.non_blocking(true);
    const size_t before = accepted_.size();
    // Until the NAT takes the connection or the client sees it closed.
    std::optional<bool> taken;
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         !taken && std::chrono::steady_clock::now() < deadline;) {
      io_.restart();
      io_.run_for(5ms);
      uint8_t byte;
      boost::system::error_code ec;
      if (accepted_.size() > before) {
        taken = true;
      } else if (client.receive(asio::buffer(&byte, 1), 0, ec), ec != asio::error::would_block) {
        taken = false;
      }
    }
    // Closed, not destroyed: the socket's destructor would drop the linger
    // option, and a FIN would leave the ports held.
    client.close();
    if (!taken)
      ADD_FAILURE() << "the connection from " << from << ":" << port << " was neither taken nor closed";
    return taken.value_or(false);
  }

  asio::io_context io_;
  TCPNat::Strand strand_{tarvo::MakeIoStrand(io_.get_executor())};
  std::shared_ptr<FakeLink> link_ = std::make_shared<FakeLink>();
  StackCounters counters_;
  std::shared_ptr<TCPNat> nat_;
  int admitted_ = 0;
  std::vector<std::pair<adapter::StreamPtr, std::string>> accepted_;
  uint16_t listen_port_ = 0;
};

TEST_F(TCPNatListenerTest, TheListenerTakesEachFlowOnceAndOnlyFromItsNatAddressAndPort) {
  Input("198.18.0.2", 40000, "192.0.2.1", 80, kS);
  Input("198.18.0.3", 40001, "192.0.2.9", 443, kS);
  const auto ports = RewrittenPorts();
  ASSERT_EQ(ports.size(), 2u);
  ASSERT_NE(listen_port_, 0);
  struct Case {
    const char* name;
    const char* from;
    uint16_t port;
    const char* flow;  // the flow handed over, "" for none
  };
  const Case cases[] = {
      {"the first flow's port from another address", "127.0.0.3", ports[0], ""},
      {"the first flow's port from the NAT address", "127.0.0.2", ports[0],
       "198.18.0.2:40000 > 192.0.2.1:80"},
      {"the same again, after its hand-over", "127.0.0.2", ports[0], ""},
      {"a port no flow has", "127.0.0.2", 9, ""},
      {"the second flow's port from the NAT address", "127.0.0.2", ports[1],
       "198.18.0.3:40001 > 192.0.2.9:443"},
  };
  for (const auto& c : cases) {
    const bool taken = Connect(c.from, c.port);
    EXPECT_EQ(taken, *c.flow != 0) << c.name;
    if (taken) {
      EXPECT_EQ(accepted_.back().second, c.flow) << c.name;
    }
  }
  EXPECT_EQ(nat_->Size(), 2u);  // both still rewrite their segments
}

TEST_F(TCPNatListenerTest, ANewConnectionOnTheEndedFlowsPortsIsAskedAboutAfresh) {
  Input("198.18.0.2", 40000, "192.0.2.1", 80, kS);
  const auto first = RewrittenPorts();
  ASSERT_EQ(first.size(), 1u);
  ASSERT_TRUE(Connect("127.0.0.2", first[0]));
  // A repeated SYN while the connection runs is the kernel's to answer.
  Input("198.18.0.2", 40000, "192.0.2.1", 80, kS);
  EXPECT_EQ(RewrittenPorts(), first);
  Input("198.18.0.2", 40000, "192.0.2.1", 80, kF | kA);
  EXPECT_EQ(RewrittenPorts(), first);
  // The client's next connection from the same port.
  Input("198.18.0.2", 40000, "192.0.2.1", 80, kS);
  EXPECT_EQ(admitted_, 2);
  const auto second = RewrittenPorts();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second[0], first[0]);
  EXPECT_TRUE(Connect("127.0.0.2", second[0]));
  EXPECT_EQ(accepted_.size(), 2u);
  EXPECT_EQ(nat_->Size(), 1u);
}

}  // namespace
}  // namespace corvane::tun
