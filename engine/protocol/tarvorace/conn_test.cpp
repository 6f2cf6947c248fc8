#include "engine/protocol/tarvorace/conn.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/strand.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/sockets.h"
#include "engine/adapter/forwarding.h"
#include "engine/common/dialer/dialer.h"
#include "engine/protocol/tarvorace/diagnostics.h"
#include "engine/testing/coro.h"
#include "engine/testing/logger.h"
#include "engine/testing/runtime.h"

namespace corvane::tarvorace {

// Reaches the sequence counter, so that the end of the sequence space is
// tested without four billion writes.
struct RacePacketConnTestPeer {
  static void SetLastSequence(RacePacketConn& c, uint64_t v) {
    std::lock_guard lock(c.write_mu_);
    c.next_seq_ = v;
  }
  // Every receive on the flow's own sockets fails with EIO, as a socket
  // that broke for good does. On the flow's strand, where they are read.
  static void BreakReceives(RacePacketConn& c) {
    corvane::testing::Await(c.GetExecutor(), [](RacePacketConn& c) -> asio::awaitable<bool> {
      c.receive_batch_ = [](int, mmsghdr*, unsigned int, int) {
        errno = EIO;
        return -1;
      };
      co_return true;
    }(c));
  }
  // The descriptors of the sockets the flow carries its shared paths on.
  static std::vector<int> SharedSockets(RacePacketConn& c) {
    std::vector<int> fds;
    for (size_t i = 0; i < c.lane_count_; ++i) {
      if (c.lanes_[i].own) fds.push_back(c.lanes_[i].own->native_handle());
    }
    return fds;
  }
};

namespace {

using namespace std::chrono_literals;
using corvane::testing::Await;
using corvane::testing::Runtime;

const std::vector<uint8_t> kFlowKey(40, 0x5a);  // longer than 32: used whole
const RaceSessionID kFlowSession = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
constexpr uint64_t kFlowID = 0xfeedface12345678ull;
const Socksaddr kGame(*IPAddr::Parse("10.0.0.1"), 9339);

// One relay port: a plain blocking UDP socket on loopback.
class RelayPort {
 public:
  RelayPort() : RelayPort(0) {}
  explicit RelayPort(uint16_t port) {
    fd_ = tarvo::testing::Bound(SOCK_DGRAM, "127.0.0.1", port);
    timeval tv{2, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RelayPort() { Close(); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool ok() const { return fd_ >= 0; }
  uint16_t Port() const { return tarvo::testing::LocalPort(fd_); }
  Socksaddr Address() const { return Socksaddr(*IPAddr::Parse("127.0.0.1"), Port()); }

  // The next datagram, or nullopt after the time-out.
  std::optional<std::vector<uint8_t>> Receive(std::chrono::milliseconds timeout = 2s) {
    timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::vector<uint8_t> buf(2048);
    socklen_t len = sizeof peer_;
    ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&peer_), &len);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return buf;
  }
  // Sends to whoever sent the last datagram.
  void Send(const std::vector<uint8_t>& b) {
    ::sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&peer_), sizeof(sockaddr_in));
  }

 private:
  int fd_ = -1;
  sockaddr_storage peer_{};
};

FrameCodec RelayCodec(uint64_t flow = kFlowID, const RaceSessionID& session = kFlowSession) {
  return std::move(NewFrameCodecWithMaxPayload(kFlowKey, session, flow, 1309)).value();
}

std::vector<uint8_t> Answer(FrameCodec& codec, uint32_t seq, const std::vector<uint8_t>& payload,
                            Socksaddr from = kGame, FrameKind kind = ResponseFrame, uint64_t flow = kFlowID) {
  Frame f;
  f.Kind = kind;
  f.SessionID = kFlowSession;
  f.FlowID = flow;
  f.Sequence = seq;
  f.Destination = std::move(from);
  f.Payload = payload;
  return std::move(codec.EncodeFrame(f)).value();
}

std::vector<uint8_t> Bytes(size_t n, uint8_t seed = 1) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 13);
  return b;
}

struct Event {
  std::string stage;
  int path;
  std::string error;
  uint64_t delivered_before;  // ReadDelivered when the observer ran
};

// A path socket seen through a wrapper, as the engine's dialer hands sockets
// out inside its connection tracker's. `pass_through`: the wrapper adds
// nothing to reads and writes, so a relay may use the socket beneath.
class WrappedPath final : public adapter::ForwardingStream {
 public:
  WrappedPath(adapter::StreamPtr inner, bool pass_through) : ForwardingStream(std::move(inner)), pass_(pass_through) {}
  bool ReaderReplaceable() const override { return pass_; }
  bool WriterReplaceable() const override { return pass_; }

 private:
  bool pass_;
};
using PathWrap = std::function<adapter::StreamPtr(adapter::StreamPtr)>;

// A flow over real loopback path sockets, with a recording observer.
class Flow {
 public:
  Flow(Runtime& rt, std::vector<RelayPort*> relays, std::vector<bool> selected = {},
       ContextPtr parent = nullptr, std::function<void(std::string_view stage)> hook = nullptr,
       PathWrap wrap = nullptr, const option::DialerOptions& dial = {})
      : rt_(rt) {
    auto d = dialer::NewDefault(Context::Background(), dial);
    EXPECT_TRUE(d.ok()) << d.error().Text();
    std::vector<RacePath> paths;
    for (auto* r : relays) {
      if (r == nullptr) {
        paths.push_back(nullptr);
        continue;
      }
      auto conn = Await(rt.io->get_executor(), (*d)->DialContext(rt.ctx, "udp", r->Address()));
      EXPECT_TRUE(conn.ok()) << conn.error().Text();
      paths.push_back(!conn.ok() ? nullptr : wrap ? wrap(*conn) : *conn);
    }
    if (selected.empty()) {
      for (auto* r : relays) selected.push_back(r != nullptr);
    }
    auto observer = [this, hook = std::move(hook)](std::string_view stage, int path, const Error& err) {
      {
        std::lock_guard lock(mu_);
        uint64_t delivered = conn_ ? conn_->Stats().ReadDelivered : 0;
        events_.push_back({std::string(stage), path, err.Text(), delivered});
      }
      if (hook) hook(stage);
    };
    auto c = NewRacingPacketConnWithPathSelectionAndGuardAndRegionFlowMaxPayload(
        asio::make_strand(*rt.io), parent ? parent : rt.ctx, std::move(paths), std::move(selected), kFlowSession, kFlowID,
        kFlowKey, kGame, [this] { ++closes_; }, 1129, {observer});
    EXPECT_TRUE(c.ok()) << c.error().Text();
    std::lock_guard lock(mu_);
    conn_ = *c;
  }
  ~Flow() {
    if (conn_) conn_->Close();
  }

  Result<size_t> Write(const std::vector<uint8_t>& b) {
    return Await(conn_->GetExecutor(), conn_->WriteTo(b, Socksaddr()));
  }
  // One answer, waiting at most `timeout`.
  Result<std::vector<uint8_t>> Read(std::chrono::milliseconds timeout = 2s, size_t room = 2048) {
    conn_->SetReadDeadline(adapter::Clock::now() + timeout);
    std::vector<uint8_t> buf(room);
    auto r = Await(conn_->GetExecutor(), conn_->ReadFrom(buf));
    if (!r) return r.error();
    EXPECT_EQ(r->from, kGame);
    buf.resize(r->n);
    return buf;
  }
  // Waits until the condition on the flow's counters holds.
  bool WaitStats(const std::function<bool(const RacingStats&)>& cond) {
    for (int i = 0; i < 300; ++i) {
      if (cond(conn_->Stats())) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::vector<Event> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }

  std::shared_ptr<RacePacketConn> Shared() { return conn_; }
  RacePacketConn& operator*() { return *conn_; }
  RacePacketConn* operator->() { return conn_.get(); }
  std::atomic<int> closes_{0};

 private:
  Runtime& rt_;
  std::mutex mu_;
  std::shared_ptr<RacePacketConn> conn_;
  std::vector<Event> events_;
};

TEST(RaceFlow, EveryPathCarriesTheSameSealedFrameAndTheFirstAnswerWins) {
  Runtime rt;
  RelayPort r0, r1, r2, r3;
  Flow flow(rt, {&r0, &r1, &r2, &r3});
  auto relay = RelayCodec();
  uint32_t answer_seq = 100;
  uint64_t written = 0;
  for (size_t n : {size_t{1}, size_t{64}, size_t{1129}}) {
    auto payload = Bytes(n, static_cast<uint8_t>(n));
    auto wrote = flow.Write(payload);
    ASSERT_TRUE(wrote.ok()) << wrote.error().Text();
    EXPECT_EQ(*wrote, n);
    // Written on the flow's own strand, it has left on every path by the time
    // WriteTo returns.
    ++written;
    for (const auto& p : flow->Stats().Paths) EXPECT_EQ(p.Sent, written);
    std::vector<std::vector<uint8_t>> got;
    for (auto* r : {&r0, &r1, &r2, &r3}) {
      auto frame = r->Receive();
      ASSERT_TRUE(frame.has_value());
      got.push_back(*frame);
    }
    for (size_t i = 1; i < got.size(); ++i) EXPECT_EQ(got[i], got[0]) << "one seal for every path";
    auto request = relay.DecodeFrame(got[0]);
    ASSERT_TRUE(request.ok()) << request.error().Text();
    EXPECT_EQ(request->Kind, RequestFrame);
    EXPECT_EQ(request->Destination, kGame);
    EXPECT_EQ(request->Payload, payload);
    // Answers with a sequence of their own, one copy over every path.
    auto answer = Answer(relay, ++answer_seq, payload);
    for (auto* r : {&r2, &r0, &r3, &r1}) r->Send(answer);
    auto read = flow.Read();
    ASSERT_TRUE(read.ok()) << read.error().Text();
    EXPECT_EQ(*read, payload);
  }
  // Request sequences count from 1 in the order written.
  ASSERT_TRUE(flow.WaitStats([](const RacingStats& s) { return s.DuplicateResponses == 9; }));
  EXPECT_EQ(flow.Read(100ms).error(), adapter::ErrDeadline()) << "no answer is delivered twice";
  auto s = flow->Stats();
  uint64_t wins = 0, dups = 0;
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(s.Paths[i].Sent, 3u) << i;
    EXPECT_EQ(s.Paths[i].Received, 3u) << i;
    EXPECT_TRUE(s.SelectedPaths[i]);
    wins += s.Paths[i].FirstWins;
    dups += s.Paths[i].DuplicateResponses;
  }
  EXPECT_EQ(wins, 3u);
  EXPECT_EQ(dups, 9u);
  EXPECT_EQ(s.ReadDelivered, 3u);
  EXPECT_EQ(s.InvalidResponses + s.StaleResponses + s.ReceiveQueueDrops + s.DeliveryQueueDrops, 0u);
  EXPECT_EQ(flow->LocalAddr().addr, *IPAddr::Parse("127.0.0.1"));

  int queued = 0, writes = 0, delivered = 0, duplicates = 0;
  for (const auto& e : flow.Events()) {
    if (e.stage == "queued") {
      ++queued;
      EXPECT_EQ(e.path, -1);
    } else if (e.stage == "socket_write") {
      ++writes;
      EXPECT_EQ(e.error, "");
    } else if (e.stage == "response_delivered") {
      ++delivered;
      EXPECT_EQ(e.delivered_before, static_cast<uint64_t>(delivered)) << "counted before the observer runs";
    } else if (e.stage == "response_duplicate") {
      ++duplicates;
    }
  }
  EXPECT_EQ(queued, 3);
  EXPECT_EQ(writes, 4) << "the first write result of each path, once";
  EXPECT_EQ(delivered, 3);
  EXPECT_EQ(duplicates, 9);
}

TEST(RaceFlow, ForeignTamperedStaleAndReplayedAnswersAreCountedNotDelivered) {
  Runtime rt;
  RelayPort r0, r1;
  Flow flow(rt, {&r0, &r1});
  ASSERT_TRUE(flow.Write(Bytes(8)).ok());
  ASSERT_TRUE(r0.Receive().has_value());
  ASSERT_TRUE(r1.Receive().has_value());
  auto relay = RelayCodec();
  auto other_flow = RelayCodec(kFlowID + 1);
  RaceSessionID other_session = kFlowSession;
  other_session[0] ^= 0xff;
  auto other_session_codec = RelayCodec(kFlowID, other_session);

  // Everything on one path, so the receiver takes it in this order.
  r0.Send(Answer(relay, 5000, Bytes(10, 50)));
  auto first = flow.Read();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, Bytes(10, 50));

  auto tampered = Answer(relay, 5001, Bytes(10));
  tampered[60] ^= 1;
  const std::vector<std::vector<uint8_t>> invalid = {
      tampered,
      Answer(relay, 5002, Bytes(10), kGame, RequestFrame),                                    // kind 1
      Answer(relay, 5003, Bytes(10), Socksaddr(kGame.addr, 9340)),                            // port
      Answer(relay, 5004, Bytes(10), Socksaddr(*IPAddr::Parse("10.0.0.2"), 9339)),            // address
      Answer(other_flow, 5005, Bytes(10), kGame, ResponseFrame, kFlowID + 1),                    // flow
      Answer(other_session_codec, 5006, Bytes(10)),                                           // session key
      std::vector<uint8_t>{'T', 'R', 'V', 'P'},                                               // short
  };
  for (const auto& b : invalid) r0.Send(b);
  r0.Send(Answer(relay, 5000, Bytes(10, 50)));  // a replay
  r1.Send(Answer(relay, 5000, Bytes(10, 50)));  // the same over the other path
  r0.Send(Answer(relay, 904, Bytes(10)));       // 4096 behind
  r0.Send(Answer(relay, 905, Bytes(10, 90)));   // just inside the window
  auto inside = flow.Read();
  ASSERT_TRUE(inside.ok());
  EXPECT_EQ(*inside, Bytes(10, 90));
  ASSERT_TRUE(flow.WaitStats([](const RacingStats& s) { return s.DuplicateResponses == 2; }));
  auto s = flow->Stats();
  EXPECT_EQ(s.InvalidResponses, invalid.size());
  EXPECT_EQ(s.StaleResponses, 1u);
  EXPECT_EQ(s.Paths[0].DuplicateResponses, 1u);
  EXPECT_EQ(s.Paths[1].DuplicateResponses, 1u);
  EXPECT_EQ(s.ReadDelivered, 2u);
  EXPECT_EQ(s.Paths[0].FirstWins, 2u);
  EXPECT_EQ(flow.Read(100ms).error(), adapter::ErrDeadline());
}

TEST(RaceFlow, PayloadLimitAndSequenceExhaustion) {
  Runtime rt;
  RelayPort r0, r1;
  Flow flow(rt, {&r0, &r1});
  auto too_long = flow.Write(Bytes(1130));
  EXPECT_TRUE(!too_long.ok() && too_long.error() == ErrFrame());
  auto relay = RelayCodec();
  // The rejected write took no sequence number.
  ASSERT_TRUE(flow.Write(Bytes(1129)).ok());
  auto first = r0.Receive();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(relay.DecodeFrame(*first)->Sequence, 1u);
  ASSERT_TRUE(flow.Write(Bytes(3)).ok());
  EXPECT_EQ(relay.DecodeFrame(*r0.Receive())->Sequence, 2u);

  RacePacketConnTestPeer::SetLastSequence(*flow, 0xfffffffe);
  ASSERT_TRUE(flow.Write(Bytes(3)).ok());
  auto last = r0.Receive();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(relay.DecodeFrame(*last)->Sequence, 0xffffffffu);
  for (int i = 0; i < 3; ++i) {
    auto w = flow.Write(Bytes(3));
    EXPECT_TRUE(!w.ok() && w.error() == ErrRaceSequence()) << i;
  }
  // An exhausted flow still reads.
  r0.Send(Answer(relay, 1, Bytes(5, 7)));
  auto read = flow.Read();
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, Bytes(5, 7));
}

// Holds a flow's strand, and with it the dispatcher and the writers, until
// it goes out of scope.
class FlowStrandHold {
 public:
  explicit FlowStrandHold(RacePacketConn& flow) {
    std::promise<void> holding;
    asio::post(flow.GetExecutor(), [&holding, release = release_.get_future().share()] {
      holding.set_value();
      release.wait();
    });
    holding.get_future().wait();
  }
  ~FlowStrandHold() { release_.set_value(); }

 private:
  std::promise<void> release_;
};

TEST(RaceFlow, FullFanOutQueueRefusesWithoutWaiting) {
  Runtime rt;
  RelayPort r0, r1;
  Flow flow(rt, {&r0, &r1});
  // Writes from off the flow's strand queue for the dispatcher, which cannot
  // take any of them while the strand is held.
  std::optional<FlowStrandHold> hold(std::in_place, *flow);
  auto burst = [](RacePacketConn* c) -> asio::awaitable<std::vector<Error>> {
    std::vector<Error> errors;
    auto payload = Bytes(20);
    for (int i = 0; i < 66; ++i) {
      auto w = co_await c->WriteTo(payload, Socksaddr());
      errors.push_back(w.ok() ? Error() : w.error());
    }
    co_return errors;
  };
  auto errors = Await(asio::make_strand(*rt.io), burst(&*flow));
  hold.reset();
  for (int i = 0; i < 64; ++i) EXPECT_FALSE(errors[i]) << i;
  EXPECT_EQ(errors[64], ErrRaceQueueFull());
  EXPECT_EQ(errors[65], ErrRaceQueueFull());
  for (const auto& p : flow->Stats().Paths) EXPECT_EQ(p.QueueDrop, 2u);
  // What was accepted goes out on both paths.
  for (auto* r : {&r0, &r1}) {
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(r->Receive().has_value()) << i;
    EXPECT_FALSE(r->Receive(100ms).has_value());
  }
}

TEST(RaceFlow, DatagramWhoseWriteDeadlinePassedInTheQueueIsNotSent) {
  Runtime rt;
  RelayPort r0, r1;
  Flow flow(rt, {&r0, &r1});
  auto late = [](RacePacketConn* c) -> asio::awaitable<Result<size_t>> {
    c->SetWriteDeadline(adapter::Clock::now() + 20ms);
    auto payload = Bytes(4);
    co_return co_await c->WriteTo(payload, Socksaddr());
  };
  {
    // The dispatcher waits on the held strand past the deadline.
    FlowStrandHold hold(*flow);
    ASSERT_TRUE(Await(asio::make_strand(*rt.io), late(&*flow)).ok());
    std::this_thread::sleep_for(60ms);
  }
  ASSERT_TRUE(flow.WaitStats([](const RacingStats& s) { return s.Paths[0].WriteError == 1 && s.Paths[1].WriteError == 1; }));
  EXPECT_FALSE(r0.Receive(100ms).has_value());
  flow->SetWriteDeadline(std::nullopt);
  ASSERT_TRUE(flow.Write(Bytes(4)).ok());
  EXPECT_TRUE(r0.Receive().has_value());
  ASSERT_TRUE(flow.WaitStats([](const RacingStats& s) { return s.Paths[0].Sent == 1 && s.Paths[1].Sent == 1; }));
  int reported = 0;
  for (const auto& e : flow.Events()) {
    if (e.stage != "socket_write") continue;
    ++reported;
    EXPECT_EQ(e.error, adapter::ErrDeadline().Text()) << "only the first result of a path is reported";
  }
  EXPECT_EQ(reported, 2);
}

TEST(RaceFlow, ReadDeadlinesAndShortBuffers) {
  Runtime rt;
  RelayPort r0, r1;
  Flow flow(rt, {&r0, &r1});
  // A deadline already passed fails at once.
  flow->SetReadDeadline(adapter::Clock::now() - 1ms);
  std::vector<uint8_t> buf(16);
  auto start = std::chrono::steady_clock::now();
  auto r = Await(flow->GetExecutor(), flow->ReadFrom(buf));
  EXPECT_EQ(r.error(), adapter::ErrDeadline());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);

  // A deadline set while a read waits applies to it.
  flow->SetReadDeadline(std::nullopt);
  auto pending = asio::co_spawn(flow->GetExecutor(), corvane::testing::AsOptional(flow->ReadFrom(buf)), asio::use_future);
  std::this_thread::sleep_for(50ms);
  flow->SetReadDeadline(adapter::Clock::now() + 30ms);
  ASSERT_EQ(pending.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(pending.get()->error(), adapter::ErrDeadline());

  // A longer answer is cut to the buffer, without error.
  ASSERT_TRUE(flow.Write(Bytes(1)).ok());
  ASSERT_TRUE(r0.Receive().has_value());
  auto relay = RelayCodec();
  r0.Send(Answer(relay, 1, Bytes(100, 3)));
  auto cut = flow.Read(2s, 10);
  ASSERT_TRUE(cut.ok()) << cut.error().Text();
  auto head = Bytes(100, 3);
  head.resize(10);
  EXPECT_EQ(*cut, head);
}

// A path socket whose reads fail at once.
class BrokenPath final : public adapter::Stream {
 public:
  explicit BrokenPath(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  asio::any_io_executor GetExecutor() override { return ex_; }
  Error Close() override { return {}; }
  Socksaddr LocalAddr() const override { return {}; }
  void SetReadDeadline(adapter::Deadline) override {}
  void SetWriteDeadline(adapter::Deadline) override {}
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t>) override { co_return tarvo::SysError(EBADF); }
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override { co_return b.size(); }
  Error CloseWrite() override { return {}; }
  Socksaddr RemoteAddr() const override { return {}; }

 private:
  asio::any_io_executor ex_;
};

TEST(RaceFlow, NoPathLeftToReadEndsReads) {
  Runtime rt;
  std::vector<RacePath> paths = {std::make_shared<BrokenPath>(asio::make_strand(*rt.io)), nullptr,
                                 std::make_shared<BrokenPath>(asio::make_strand(*rt.io))};
  auto c = NewRacingPacketConnWithPathSelectionAndGuardAndRegionFlowMaxPayload(
      asio::make_strand(*rt.io), rt.ctx, paths, {true, false, true}, kFlowSession, kFlowID, kFlowKey, kGame, nullptr, 1129, {});
  ASSERT_TRUE(c.ok());
  std::vector<uint8_t> buf(16);
  (*c)->SetReadDeadline(adapter::Clock::now() + 2s);
  for (int i = 0; i < 2; ++i) {
    auto r = Await((*c)->GetExecutor(), (*c)->ReadFrom(buf));
    EXPECT_EQ(r.error(), adapter::ErrClosed()) << "read " << i;
  }
  auto s = (*c)->Stats();
  EXPECT_EQ(s.Paths[0].ReadError, 1u);
  EXPECT_EQ(s.Paths[0].ReadErrno, EBADF);
  EXPECT_EQ(s.Paths[2].ReadError, 1u);
  EXPECT_EQ(s.Paths[1].ReadError, 0u);
  (*c)->Close();
}

// A shared socket whose receives keep failing, with no ICMP error to explain
// them, can carry no answer any more: its paths stop reading, and with no
// path left the reader hears the closed error instead of waiting out its
// deadline.
TEST(RaceFlow, ASharedSocketThatKeepsFailingToReceiveEndsReads) {
  Runtime rt;
  RelayPort r0, r1;
  Flow flow(rt, {&r0, &r1});
  ASSERT_EQ(RacePacketConnTestPeer::SharedSockets(*flow).size(), 1u);
  RacePacketConnTestPeer::BreakReceives(*flow);
  ASSERT_TRUE(flow.Write(Bytes(5)).ok());
  for (auto* r : {&r0, &r1}) ASSERT_TRUE(r->Receive().has_value());
  auto relay = RelayCodec();
  r0.Send(Answer(relay, 1, Bytes(5)));  // the socket has something to read
  EXPECT_EQ(flow.Read().error(), adapter::ErrClosed());
  auto s = flow->Stats();
  for (int p = 0; p < 2; ++p) {
    EXPECT_GE(s.Paths[p].ReadError, 1u) << p;
    EXPECT_EQ(s.Paths[p].ReadErrno, EIO) << p;
  }
  EXPECT_EQ(s.ReadDelivered, 0u);
}

TEST(RaceFlow, CreatorsContextEndingClosesTheFlowOnce) {
  Runtime rt;
  RelayPort r0, r1;
  auto [parent, cancel] = WithCancel(rt.ctx);
  Flow flow(rt, {&r0, &r1}, {}, parent);
  // A reader waiting without a deadline is released.
  std::vector<uint8_t> buf(16);
  auto pending = asio::co_spawn(flow->GetExecutor(), corvane::testing::AsOptional(flow->ReadFrom(buf)), asio::use_future);
  cancel(Error());
  ASSERT_EQ(pending.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(pending.get()->error(), adapter::ErrClosed());
  for (int i = 0; i < 200 && flow.closes_ == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(flow.closes_, 1);
  EXPECT_FALSE(flow->Close()) << "a second close reports nothing";
  EXPECT_EQ(flow.closes_, 1) << "and runs nothing";
  EXPECT_EQ(flow.Write(Bytes(4)).error(), adapter::ErrClosed());
  EXPECT_EQ(flow.Read(100ms).error(), adapter::ErrClosed());
}

size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// The count once closed flows' descriptors are gone (their sockets close on
// their strands), when it holds still.
size_t SettledDescriptors() {
  size_t n = OpenDescriptors();
  for (int steady = 0, i = 0; steady < 20 && i < 400; ++i) {
    std::this_thread::sleep_for(5ms);
    size_t now = OpenDescriptors();
    steady = now == n ? steady + 1 : 0;
    n = now;
  }
  return n;
}

// The flow reads and writes its paths through descriptors of its own: a
// closed flow, whether it carried traffic or not, keeps none of them open.
TEST(RaceFlow, ClosedFlowsKeepNoDescriptor) {
  Runtime rt;
  RelayPort r0, r1;
  auto cycle = [&](bool traffic) {
    Flow flow(rt, {&r0, &r1});
    if (traffic) {
      ASSERT_TRUE(flow.Write(Bytes(8)).ok());
      for (auto* r : {&r0, &r1}) ASSERT_TRUE(r->Receive().has_value());
    }
    flow->Close();
  };
  // What the process opens once, on first use, is not the flow's.
  cycle(true);
  size_t before = SettledDescriptors();
  for (bool traffic : {false, true}) {
    SCOPED_TRACE(traffic ? "after traffic" : "idle");
    cycle(traffic);
    size_t now = OpenDescriptors();
    for (int i = 0; i < 200 && now > before; ++i) {
      std::this_thread::sleep_for(5ms);
      now = OpenDescriptors();
    }
    EXPECT_EQ(now, before);
  }
}

// Near the process's descriptor limit a flow takes no copies of its path
// descriptors, so it never costs an accept or a dial its descriptor; it
// carries its datagrams all the same, on the paths' own strands.
TEST(RaceFlow, NearTheDescriptorLimitAFlowCopiesNoDescriptor) {
  Runtime rt;
  RelayPort r0, r1;
  {
    // What the process opens once, on first use, is not the flow's.
    Flow first(rt, {&r0, &r1});
    first->Close();
  }
  size_t open = SettledDescriptors();
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(open * 2 + 16);  // a quarter of it is already in use
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  struct Restore {
    rlimit limit;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
  } restore{saved};
  {
    Flow flow(rt, {&r0, &r1});
    EXPECT_EQ(OpenDescriptors(), open + 2) << "the two path sockets and nothing more";
    auto relay = RelayCodec();
    auto payload = Bytes(300);
    ASSERT_TRUE(flow.Write(payload).ok());
    for (auto* r : {&r0, &r1}) ASSERT_TRUE(r->Receive().has_value());
    for (auto* r : {&r1, &r0}) r->Send(Answer(relay, 7, payload));
    auto read = flow.Read();
    ASSERT_TRUE(read.ok()) << read.error().Text();
    EXPECT_EQ(*read, payload);
    ASSERT_TRUE(flow.WaitStats([](const RacingStats& s) { return s.DuplicateResponses == 1; }));
  }
}

// A path socket inside wrappers that add nothing to its reads and writes (the
// engine's connection tracker, twice here) is copied onto the flow's strand
// like a bare one, and the copy carries both paths: the other path's socket
// is closed. Inside a wrapper with a protocol of its own it is not, and each
// path carries its datagrams on its own socket and strand. All carry them
// alike.
TEST(RaceFlow, PathSocketsAreFoundThroughPassThroughWrappers) {
  struct Case {
    const char* name;
    PathWrap wrap;
    size_t shared;  // sockets the flow carries its paths on itself
  };
  const Case cases[] = {
      {"bare", nullptr, 1},
      {"pass-through wrappers",
       [](adapter::StreamPtr s) {
         return std::make_shared<WrappedPath>(std::make_shared<WrappedPath>(std::move(s), true), true);
       },
       1},
      {"a wrapper with a protocol of its own",
       [](adapter::StreamPtr s) { return std::make_shared<WrappedPath>(std::move(s), false); }, 0},
  };
  Runtime rt;
  RelayPort r0, r1;
  {
    // What the process opens once, on first use, is not the flow's.
    Flow first(rt, {&r0, &r1});
    first->Close();
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t open = SettledDescriptors();
    Flow flow(rt, {&r0, &r1}, {}, nullptr, nullptr, c.wrap);
    EXPECT_EQ(RacePacketConnTestPeer::SharedSockets(*flow).size(), c.shared);
    // Two path sockets, or the first and its copy.
    EXPECT_EQ(SettledDescriptors(), open + 2);
    auto relay = RelayCodec();
    auto payload = Bytes(64);
    ASSERT_TRUE(flow.Write(payload).ok());
    for (auto* r : {&r0, &r1}) ASSERT_TRUE(r->Receive().has_value());
    r1.Send(Answer(relay, 1, payload));
    auto read = flow.Read();
    ASSERT_TRUE(read.ok()) << read.error().Text();
    EXPECT_EQ(*read, payload);
    EXPECT_EQ(flow->Stats().Paths[1].FirstWins, 1u);
    flow->Close();
  }
}

// The paths share a socket that is not connected, so anyone may send to it:
// a frame the flow would take, from an address that is none of its paths, is
// dropped and counted, never opened. Neither a stranger on the relays' host
// nor one beside a path's port is heard.
TEST(RaceFlow, AnswersFromAnAddressThatIsNoPathAreDroppedAndCounted) {
  Runtime rt;
  RelayPort r0, r1;
  Flow flow(rt, {&r0, &r1});
  ASSERT_EQ(RacePacketConnTestPeer::SharedSockets(*flow).size(), 1u);
  ASSERT_TRUE(flow.Write(Bytes(12)).ok());
  ASSERT_TRUE(r0.Receive().has_value());
  ASSERT_TRUE(r1.Receive().has_value());
  auto relay = RelayCodec();
  // The stranger learns the flow's address as a relay would.
  int fd = tarvo::testing::Bound(SOCK_DGRAM, "127.0.0.1", 0);
  ASSERT_GE(fd, 0);
  Socksaddr local = flow->LocalAddr();
  ASSERT_EQ(local.addr, *IPAddr::Parse("127.0.0.1"));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(local.port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (uint32_t seq : {1u, 2u}) {
    auto forged = Answer(relay, seq, Bytes(12, 99));
    ASSERT_EQ(::sendto(fd, forged.data(), forged.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(forged.size()));
  }
  ::close(fd);
  ASSERT_TRUE(flow.WaitStats([](const RacingStats& s) { return s.ForeignSourceDrops == 2; }));
  EXPECT_EQ(flow.Read(100ms).error(), adapter::ErrDeadline()) << "nothing the stranger sent is delivered";
  // The same sequence from a path is new to the flow: the stranger's copy
  // never reached the replay window.
  r1.Send(Answer(relay, 1, Bytes(12, 5)));
  auto read = flow.Read();
  ASSERT_TRUE(read.ok()) << read.error().Text();
  EXPECT_EQ(*read, Bytes(12, 5));
  auto s = flow->Stats();
  EXPECT_EQ(s.ForeignSourceDrops, 2u);
  EXPECT_EQ(s.InvalidResponses + s.DuplicateResponses + s.StaleResponses, 0u);
  EXPECT_EQ(s.Paths[0].Received + s.Paths[1].Received, 1u);
}

// The shared socket keeps what the dialer gave the path sockets: the
// interface and the address they are bound to; and it takes the receive
// buffers of all of them, where the copies of every path's answers queue.
TEST(RaceFlow, TheSharedSocketKeepsTheDialersBindingAndEveryPathsBuffer) {
  Runtime rt;
  RelayPort r0, r1;
  option::DialerOptions dial;
  dial.bind_interface = "lo";
  dial.inet4_bind_address = *IPAddr::Parse("127.0.0.1");
  {
    // Binding to an interface may need privileges a test does not have.
    int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
    bool allowed = ::setsockopt(probe, SOL_SOCKET, SO_BINDTODEVICE, "lo", 3) == 0;
    ::close(probe);
    if (!allowed) GTEST_SKIP() << "binding a socket to an interface is not allowed here";
  }
  Flow flow(rt, {&r0, &r1}, {}, nullptr, nullptr, nullptr, dial);
  auto shared = RacePacketConnTestPeer::SharedSockets(*flow);
  ASSERT_EQ(shared.size(), 1u);
  int index = 0;
  socklen_t len = sizeof index;
  ASSERT_EQ(::getsockopt(shared[0], SOL_SOCKET, SO_BINDTOIFINDEX, &index, &len), 0);
  EXPECT_EQ(index, static_cast<int>(::if_nametoindex("lo")));
  sockaddr_in local{};
  len = sizeof local;
  ASSERT_EQ(::getsockname(shared[0], reinterpret_cast<sockaddr*>(&local), &len), 0);
  EXPECT_EQ(ntohl(local.sin_addr.s_addr), INADDR_LOOPBACK);
  int plain = ::socket(AF_INET, SOCK_DGRAM, 0), one_path = 0, shared_buffer = 0;
  len = sizeof one_path;
  ::getsockopt(plain, SOL_SOCKET, SO_RCVBUF, &one_path, &len);
  ::close(plain);
  len = sizeof shared_buffer;
  ASSERT_EQ(::getsockopt(shared[0], SOL_SOCKET, SO_RCVBUF, &shared_buffer, &len), 0);
  EXPECT_GE(shared_buffer, 2 * one_path) << "two paths' buffers";
  ASSERT_TRUE(flow.Write(Bytes(9)).ok());
  auto relay = RelayCodec();
  for (auto* r : {&r0, &r1}) ASSERT_TRUE(r->Receive().has_value());
  r0.Send(Answer(relay, 1, Bytes(9, 9)));
  auto read = flow.Read();
  ASSERT_TRUE(read.ok()) << read.error().Text();
  EXPECT_EQ(*read, Bytes(9, 9));
}

// The observer's owner may free what it captures once Close returns.
TEST(RaceFlow, NoObserverCallOutlivesClose) {
  Runtime rt;
  RelayPort r0, r1;
  std::atomic<bool> in_call{false}, call_done{false}, closed{false};
  std::atomic<int> calls_after_close{0};
  Flow flow(rt, {&r0, &r1}, {}, nullptr, [&](std::string_view stage) {
    if (closed) ++calls_after_close;
    if (stage != "socket_write" || in_call.exchange(true)) return;
    std::this_thread::sleep_for(200ms);  // the test closes meanwhile
    call_done = true;
  });
  ASSERT_TRUE(flow.Write(Bytes(1)).ok());
  while (!in_call) std::this_thread::sleep_for(1ms);
  flow->Close();
  EXPECT_TRUE(call_done) << "Close returned while the observer ran";
  closed = true;
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(calls_after_close, 0);

  // A Close from inside the observer does not wait for itself.
  RelayPort r2, r3;
  Flow* inner = nullptr;
  Flow closing(rt, {&r2, &r3}, {}, nullptr, [&](std::string_view stage) {
    if (stage == "queued") (*inner)->Close();
  });
  inner = &closing;
  EXPECT_TRUE(closing.Write(Bytes(1)).ok());
  EXPECT_EQ(closing.closes_, 1);
}

TEST(RaceFlow, UndialedPathCountsADialErrorAndTheOthersCarry) {
  Runtime rt;
  RelayPort r1;
  Flow flow(rt, {nullptr, &r1}, {true, true});
  auto s = flow->Stats();
  EXPECT_EQ(s.Paths[0].DialError, 1u);
  EXPECT_EQ(s.Paths[1].DialError, 0u);
  EXPECT_TRUE(s.SelectedPaths[0] && s.SelectedPaths[1]);
  EXPECT_EQ(flow->LocalAddr().addr, *IPAddr::Parse("127.0.0.1"));
  ASSERT_TRUE(flow.Write(Bytes(30)).ok());
  ASSERT_TRUE(r1.Receive().has_value());
  auto relay = RelayCodec();
  r1.Send(Answer(relay, 1, Bytes(30, 4)));
  auto read = flow.Read();
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, Bytes(30, 4));
  EXPECT_EQ(flow->Stats().Paths[1].FirstWins, 1u);
}

// A port-unreachable for one path reaches the socket all paths share: it is
// counted on that path alone, from the error queue, and ends nothing. The
// other path goes on sending and answering, and the refused one carries
// again once its relay is back.
TEST(RaceFlow, RefusedPathIsCountedOnItselfAndKeepsReadingUntilItsRelayReturns) {
  Runtime rt;
  RelayPort r0, r1;
  const uint16_t port0 = r0.Port();
  Flow flow(rt, {&r0, &r1});
  ASSERT_EQ(RacePacketConnTestPeer::SharedSockets(*flow).size(), 1u);
  r0.Close();  // the relay behind path 0 goes away
  auto relay = RelayCodec();
  uint32_t answer = 0;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(flow.Write(Bytes(6)).ok());
    ASSERT_TRUE(r1.Receive().has_value()) << i;
    r1.Send(Answer(relay, ++answer, Bytes(6, static_cast<uint8_t>(i))));
    auto read = flow.Read();
    ASSERT_TRUE(read.ok()) << i << ": " << read.error().Text();
    EXPECT_EQ(*read, Bytes(6, static_cast<uint8_t>(i)));
  }
  bool counted = flow.WaitStats([](const RacingStats& s) { return s.Paths[0].ReadError >= 1; });
  auto s = flow->Stats();
  ASSERT_TRUE(counted) << "read " << s.Paths[0].ReadError << "/" << s.Paths[0].ReadErrno << " write "
                       << s.Paths[0].WriteError << "/" << s.Paths[0].WriteErrno << " sent " << s.Paths[0].Sent
                       << " other " << s.Paths[1].ReadError << "/" << s.Paths[1].WriteError;
  EXPECT_EQ(s.Paths[0].ReadErrno, ECONNREFUSED);
  EXPECT_EQ(s.Paths[1].ReadError, 0u);
  EXPECT_EQ(s.Paths[1].WriteError, 0u);
  EXPECT_EQ(s.Paths[1].Sent, 3u) << "every copy for the other path left";
  EXPECT_EQ(s.Paths[1].FirstWins, 3u);

  RelayPort back(port0);  // the relay restarts on the same port
  ASSERT_TRUE(back.ok());
  ASSERT_TRUE(flow.Write(Bytes(6)).ok());
  ASSERT_TRUE(back.Receive().has_value()) << "path 0 still sends";
  ASSERT_TRUE(r1.Receive().has_value());
  back.Send(Answer(relay, ++answer, Bytes(6, 6)));
  auto read = flow.Read();
  ASSERT_TRUE(read.ok()) << read.error().Text();
  EXPECT_EQ(*read, Bytes(6, 6));
  EXPECT_EQ(flow->Stats().Paths[0].FirstWins, 1u) << "path 0 still receives";
}

// The sampler stops when a tick finds no open flow. A flow that registers
// just then, after the sampler let go of its lock but before its task ended,
// must still get its lines: it finds the sampler stopped and starts another.
TEST(RaceStatsSampler, AFlowRegisteringAsTheSamplerStopsGetsItsLines) {
  Runtime rt;
  RelayPort r0, r1, r2, r3;
  auto logger = std::make_shared<corvane::testing::CaptureLogger>();
  Flow first(rt, {&r0, &r1}), later(rt, {&r2, &r3});
  std::promise<void> registered;
  std::atomic<bool> once{false};
  SetRaceStatsSamplerStopHookForTesting([&] {
    if (once.exchange(true)) return;
    RegisterRaceStatsFlow(later.Shared(), rt.ctx, logger, 2, "later", {});
    registered.set_value();
  });
  struct Unhook {
    ~Unhook() { SetRaceStatsSamplerStopHookForTesting(nullptr); }
  } unhook;
  RegisterRaceStatsFlow(first.Shared(), rt.ctx, logger, 1, "first", {});
  ASSERT_TRUE(RaceStatsSamplerRunning());
  first->Close();  // the next tick finds nothing open
  ASSERT_EQ(registered.get_future().wait_for(3s), std::future_status::ready);
  EXPECT_TRUE(logger->WaitFor("tarvo-race stats flow_ordinal=2 ", 3s)) << logger->All();
}

TEST(RaceFlow, ConstructionChecks) {
  Runtime rt;
  auto ex = asio::make_strand(*rt.io);
  auto path = [&] { return std::make_shared<BrokenPath>(asio::make_strand(*rt.io)); };
  const std::vector<uint8_t> short_key(31, 1);
  struct Case {
    const char* why;
    std::vector<RacePath> paths;
    std::vector<bool> selected;
    uint64_t flow;
    const std::vector<uint8_t>* key;
    Socksaddr remote;
    int limit;
    const Error* want;
  };
  const Case cases[] = {
      {"one path", {path()}, {true}, kFlowID, &kFlowKey, kGame, 1129, &ErrFrame()},
      {"five paths", {path(), path(), path(), path(), path()}, {true, true, true, true, true}, kFlowID, &kFlowKey, kGame,
       1129, &ErrFrame()},
      {"flow 0", {path(), path()}, {true, true}, 0, &kFlowKey, kGame, 1129, &ErrFrame()},
      {"short key", {path(), path()}, {true, true}, kFlowID, &short_key, kGame, 1129, &ErrFrame()},
      {"no remote", {path(), path()}, {true, true}, kFlowID, &kFlowKey, Socksaddr(), 1129, &ErrFrame()},
      {"limit 0", {path(), path()}, {true, true}, kFlowID, &kFlowKey, kGame, 0, &ErrFrame()},
      {"limit 1310", {path(), path()}, {true, true}, kFlowID, &kFlowKey, kGame, 1310, &ErrFrame()},
      {"socket on an unselected path", {path(), path()}, {true, false}, kFlowID, &kFlowKey, kGame, 1129, &ErrFrame()},
      {"selected path beyond the list", {path(), path()}, {true, true, true}, kFlowID, &kFlowKey, kGame, 1129,
       &ErrFrame()},
      {"no socket", {nullptr, nullptr}, {true, true}, kFlowID, &kFlowKey, kGame, 1129, &ErrRaceNoAvailablePaths()},
      {"remote port 0", {path(), path()}, {true, true}, kFlowID, &kFlowKey, Socksaddr(kGame.addr, 0), 1129,
       &ErrFrameTarget()},
      {"remote a name", {path(), path()}, {true, true}, kFlowID, &kFlowKey, Socksaddr::FromFqdn("game.example", 9339),
       1129, &ErrFrameTarget()},
  };
  for (const auto& c : cases) {
    auto got = NewRacingPacketConnWithPathSelectionAndGuardAndRegionFlowMaxPayload(
        ex, rt.ctx, c.paths, c.selected, kFlowSession, c.flow, *c.key, c.remote, nullptr, c.limit, {});
    EXPECT_TRUE(!got.ok() && got.error() == *c.want) << c.why << ": " << (got.ok() ? "built" : got.error().Text());
    if (got.ok()) (*got)->Close();
  }
}

}  // namespace
}  // namespace corvane::tarvorace
