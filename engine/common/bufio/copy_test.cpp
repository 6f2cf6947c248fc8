#include "engine/common/bufio/copy.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/adapter/counted.h"
#include "engine/adapter/forwarding.h"
#include "engine/adapter/framing.h"
#include "engine/adapter/socket_conn.h"
#include "engine/common/bufio/buffered.h"
#include "engine/common/bufio/pipe.h"

namespace corvane::bufio {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// A wrapper that adds nothing: it counts the reads and writes that reach it,
// so a test sees whether the relay went through it or past it.
class Counting final : public adapter::ForwardingStream {
 public:
  using ForwardingStream::ForwardingStream;
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override {
    reads++;
    co_return co_await inner_->Read(buf);
  }
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    writes++;
    written += buf.size();
    co_return co_await inner_->Write(buf);
  }

  std::atomic<int> reads{0}, writes{0};
  std::atomic<size_t> written{0};
};

// Counts the bytes read from it and written to it, as a traffic tracker does,
// and lets a relay go past it with the counters in hand.
class Metered final : public adapter::ForwardingStream, public adapter::ByteCounted {
 public:
  using ForwardingStream::ForwardingStream;
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override {
    auto r = co_await inner_->Read(buf);
    if (r) in += static_cast<int64_t>(*r);
    co_return r;
  }
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    auto r = co_await inner_->Write(buf);
    if (r) out += static_cast<int64_t>(*r);
    co_return r;
  }
  void AppendCounters(bool reading, adapter::ByteCounters& c) const override {
    c.Append(const_cast<std::atomic<int64_t>*>(reading ? &in : &out));
  }
  std::atomic<int64_t> in{0}, out{0};
};

// A stream with no socket beneath, on the test's strand: deadlines and
// addresses do not apply.
class InMemory : public adapter::Stream {
 public:
  explicit InMemory(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  asio::any_io_executor GetExecutor() override { return ex_; }
  Error Close() override { return {}; }
  Socksaddr LocalAddr() const override { return {}; }
  Socksaddr RemoteAddr() const override { return {}; }
  void SetReadDeadline(adapter::Deadline) override {}
  void SetWriteDeadline(adapter::Deadline) override {}
  Error CloseWrite() override { return {}; }

 private:
  asio::any_io_executor ex_;
};

// A stream without a socket (as the user-space TCP stack's are) whose reads
// hand out `data` in the given piece sizes, in turn, and then the end. It
// notes, for each read, where in the stream it started and whether a wait
// without a buffer came just before it.
class ScriptedSource : public InMemory {
 public:
  ScriptedSource(asio::any_io_executor ex, std::string data, std::vector<size_t> pieces)
      : InMemory(std::move(ex)), data_(std::move(data)), pieces_(std::move(pieces)) {}
  Error Close() override {
    closed_ = true;
    return {};
  }
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override {
    reads.push_back({at_, waited_});
    waited_ = false;
    if (closed_) co_return adapter::ErrClosed();
    if (at_ == data_.size()) co_return adapter::ErrEOF();
    size_t n = std::min({pieces_[next_++ % pieces_.size()], buf.size(), data_.size() - at_});
    std::memcpy(buf.data(), data_.data() + at_, n);
    at_ += n;
    co_return n;
  }
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override { co_return buf.size(); }

  struct ReadAt {
    size_t offset;
    bool waited;
  };
  std::vector<ReadAt> reads;

 protected:
  bool waited_ = false;

 private:
  std::string data_;
  std::vector<size_t> pieces_;
  size_t at_ = 0, next_ = 0;
  std::atomic<bool> closed_{false};
};

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// The far end of one side of the relay, driven by the test thread.
class Peer {
 public:
  virtual ~Peer() = default;
  virtual void Send(const std::string& bytes) = 0;
  // Exactly n bytes, or what came before the end.
  virtual std::string Receive(size_t n) = 0;
  // Whether the next read ends (EOF, reset or close) instead of giving bytes.
  virtual bool Ended() = 0;
  virtual void ShutdownWrite() = 0;
  // Gives up abruptly: a reset for a socket, a close for a pipe end.
  virtual void Abort() = 0;
};

// Plain system calls: the time-outs apply, so a relay that loses bytes fails
// the test instead of hanging it.
class SocketPeer final : public Peer {
 public:
  explicit SocketPeer(tcp::socket s) : s_(std::move(s)) {
    timeval tv{5, 0};
    ::setsockopt(s_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ::setsockopt(s_.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  }
  void Send(const std::string& bytes) override {
    for (size_t done = 0; done < bytes.size();) {
      ssize_t n = ::send(s_.native_handle(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }
  std::string Receive(size_t n) override {
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::recv(s_.native_handle(), out.data() + got, n - got, 0);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    out.resize(got);
    return out;
  }
  bool Ended() override {
    char c;
    ssize_t r = ::recv(s_.native_handle(), &c, 1, 0);
    // A receive time-out is not an end.
    return r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }
  void ShutdownWrite() override { ::shutdown(s_.native_handle(), SHUT_WR); }
  void Abort() override {
    linger l{1, 0};
    ::setsockopt(s_.native_handle(), SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    s_.close();
  }

 private:
  tcp::socket s_;
};

class PipePeer final : public Peer {
 public:
  explicit PipePeer(adapter::StreamPtr end) : end_(std::move(end)) {}
  void Send(const std::string& bytes) override {
    Run([](adapter::StreamPtr e, std::string b) -> asio::awaitable<bool> {
      auto w = co_await e->Write({reinterpret_cast<const uint8_t*>(b.data()), b.size()});
      co_return w.ok();
    }(end_, bytes));
  }
  std::string Receive(size_t n) override {
    return Run([](adapter::StreamPtr e, size_t n) -> asio::awaitable<std::string> {
      std::string out;
      uint8_t buf[16384];
      while (out.size() < n) {
        auto r = co_await e->Read({buf, std::min(sizeof(buf), n - out.size())});
        if (!r) break;
        out.append(reinterpret_cast<char*>(buf), *r);
      }
      co_return out;
    }(end_, n));
  }
  bool Ended() override {
    return Run([](adapter::StreamPtr e) -> asio::awaitable<bool> {
      uint8_t c;
      e->SetReadDeadline(adapter::Clock::now() + 5s);
      auto r = co_await e->Read({&c, 1});
      co_return !r && !r.error().Is(adapter::ErrDeadline());
    }(end_));
  }
  void ShutdownWrite() override { end_->CloseWrite(); }
  void Abort() override { end_->Close(); }

 private:
  template <typename T>
  T Run(asio::awaitable<T> op) {
    return asio::co_spawn(end_->GetExecutor(), std::move(op), asio::use_future).get();
  }
  adapter::StreamPtr end_;
};

// One side of a relay: the stream the relay is given and the test's peer.
struct Side {
  std::shared_ptr<Counting> stream;
  std::unique_ptr<Peer> peer;
};

class RelayTest : public ::testing::Test {
 protected:
  // Two threads, as the engine runs its pool: a copy may hand work to the
  // one its strand is not on.
  RelayTest() : guard_(asio::make_work_guard(io_)), strand_(asio::make_strand(io_)) {
    for (auto& t : threads_) t = std::thread([this] { io_.run(); });
  }
  ~RelayTest() override {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  // A loopback connection: the relay side is a stream on the flow's strand.
  std::pair<adapter::StreamPtr, std::unique_ptr<Peer>> Socket() {
    tcp::acceptor acceptor(peer_io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket peer(peer_io_);
    peer.connect(acceptor.local_endpoint());
    tcp::socket side(strand_);
    acceptor.accept(side);
    return {adapter::NewTcpStream(std::move(side)), std::make_unique<SocketPeer>(std::move(peer))};
  }
  Side SocketSide() {
    auto [stream, peer] = Socket();
    return {std::make_shared<Counting>(stream), std::move(peer)};
  }
  // A socket side whose send buffer holds less than a bulk copy's buffer,
  // so that its sends stop short.
  Side SmallSendBufferSide() {
    Side side = SocketSide();
    int size = 64 * 1024;
    ::setsockopt(side.stream->Upstream()->NativeHandle(), SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    return side;
  }
  Side PipeSide() {
    auto [inner, outer] = NewPipe(strand_, Socksaddr(), Socksaddr());
    return {std::make_shared<Counting>(inner), std::make_unique<PipePeer>(outer)};
  }

  // A handshake's read ahead: the wrapper holds bytes past the five it looked at.
  bool PeekHandshake(const std::shared_ptr<BufferedStream>& s) {
    return asio::co_spawn(
               strand_,
               [](std::shared_ptr<BufferedStream> s) -> asio::awaitable<bool> {
                 auto r = co_await s->Peek(5);
                 co_return r.ok();
               }(s),
               asio::use_future)
        .get();
  }

  std::future<Error> Start(adapter::StreamPtr a, adapter::StreamPtr b, CopyMode mode) {
    return asio::co_spawn(strand_, Relay(std::move(a), std::move(b), mode), asio::use_future);
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  asio::strand<asio::io_context::executor_type> strand_;
  std::thread threads_[2];
  asio::io_context peer_io_;
};

struct PathCase {
  const char* name;
  bool pipe;  // the second side is a pipe end instead of a socket
  CopyMode mode;
  bool spliced;  // the bytes went past the wrappers
};

const PathCase kPaths[] = {
    {"sockets", false, CopyMode::kAuto, true},
    {"sockets, buffer forced", false, CopyMode::kBuffer, false},
    {"socket and pipe end", true, CopyMode::kAuto, false},
};

// Bytes cross both ways whole and in order; each half-close reaches the other
// peer while the opposite direction goes on, and the relay ends cleanly once
// both have ended. Plain sockets are spliced past the wrappers above them.
TEST_F(RelayTest, BytesAndHalfCloseEachWay) {
  for (const auto& path : kPaths) {
    for (bool first_is_a : {true, false}) {
      SCOPED_TRACE(std::string(path.name) + (first_is_a ? ", a half-closes first" : ", b half-closes first"));
      Side a = SocketSide();
      Side b = path.pipe ? PipeSide() : SocketSide();
      auto done = Start(a.stream, b.stream, path.mode);

      const std::string up = RandomBytes(300 * 1024, 1), down = RandomBytes(200 * 1024, 2);
      auto sent = std::async(std::launch::async, [&] { a.peer->Send(up); });
      EXPECT_EQ(b.peer->Receive(up.size()), up);
      sent.get();
      sent = std::async(std::launch::async, [&] { b.peer->Send(down); });
      EXPECT_EQ(a.peer->Receive(down.size()), down);
      sent.get();

      Side& first = first_is_a ? a : b;
      Side& second = first_is_a ? b : a;
      first.peer->ShutdownWrite();
      EXPECT_TRUE(second.peer->Ended());
      second.peer->Send("late");
      EXPECT_EQ(first.peer->Receive(4), "late");
      EXPECT_EQ(done.wait_for(50ms), std::future_status::timeout) << "one direction is still open";
      second.peer->ShutdownWrite();
      EXPECT_TRUE(first.peer->Ended());
      ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
      EXPECT_FALSE(done.get());

      int wrapper_ops = a.stream->reads + a.stream->writes + b.stream->reads + b.stream->writes;
      if (path.spliced) {
        EXPECT_EQ(wrapper_ops, 0);
      } else {
        EXPECT_GT(wrapper_ops, 0);
      }
    }
  }
}

// A counting wrapper sees each byte once on every path: read through it,
// spliced past it, scattered from the socket beneath it, or sent behind from
// another thread.
TEST_F(RelayTest, CountingWrappersSeeEveryByteOnceOnEveryPath) {
  for (const auto& path : kPaths) {
    SCOPED_TRACE(path.name);
    Side a = SocketSide();
    Side b = path.pipe ? PipeSide() : SocketSide();
    auto ma = std::make_shared<Metered>(a.stream), mb = std::make_shared<Metered>(b.stream);
    auto done = Start(ma, mb, path.mode);
    const std::string up = RandomBytes(3 << 20, 6), down = RandomBytes(100 * 1024 + 7, 7);
    auto sent = std::async(std::launch::async, [&] { a.peer->Send(up); });
    EXPECT_EQ(b.peer->Receive(up.size()), up);
    sent.get();
    sent = std::async(std::launch::async, [&] { b.peer->Send(down); });
    EXPECT_EQ(a.peer->Receive(down.size()), down);
    sent.get();
    a.peer->ShutdownWrite();
    b.peer->ShutdownWrite();
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(done.get());
    EXPECT_EQ(ma->in.load(), static_cast<int64_t>(up.size()));
    EXPECT_EQ(mb->out.load(), static_cast<int64_t>(up.size()));
    EXPECT_EQ(mb->in.load(), static_cast<int64_t>(down.size()));
    EXPECT_EQ(ma->out.load(), static_cast<int64_t>(down.size()));
  }
  {
    SCOPED_TRACE("bulk from a stream without a socket, sent behind");
    const std::string up = RandomBytes(8 << 20, 8);
    std::vector<size_t> pieces(12, 256 * 1024);
    pieces.insert(pieces.end(), 16, 4096);
    auto source = std::make_shared<Metered>(std::make_shared<ScriptedSource>(strand_, up, pieces));
    Side b = SocketSide();
    auto mb = std::make_shared<Metered>(b.stream);
    auto done = Start(source, mb, CopyMode::kAuto);
    EXPECT_EQ(b.peer->Receive(up.size()).size(), up.size());
    EXPECT_TRUE(b.peer->Ended());
    b.peer->ShutdownWrite();
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(source->in.load(), static_cast<int64_t>(up.size()));
    EXPECT_EQ(mb->out.load(), static_cast<int64_t>(up.size()));
  }
}

// When one side fails, the relay closes the other: its peer sees the end,
// and the relay reports the failure.
TEST_F(RelayTest, ErrorOnOneSideClosesTheOther) {
  for (const auto& path : kPaths) {
    SCOPED_TRACE(path.name);
    Side a = SocketSide();
    Side b = path.pipe ? PipeSide() : SocketSide();
    auto done = Start(a.stream, b.stream, path.mode);
    a.peer->Send("ping");
    ASSERT_EQ(b.peer->Receive(4), "ping");

    b.peer->Abort();
    // A closed pipe end reads as an end; the failure shows on the next write.
    if (path.pipe) a.peer->Send("more");
    EXPECT_TRUE(a.peer->Ended());
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(done.get());
  }
}

// A socket that can no longer be written to fails the spliced direction with
// the system's error; the broken-pipe signal that splice raises on the way
// (it has no way to ask for none) must not end the process.
TEST_F(RelayTest, SpliceIntoABrokenSocketFailsTheRelayNotTheProcess) {
  Side a = SocketSide();
  auto [b, b_peer] = Socket();
  auto done = Start(a.stream, b, CopyMode::kAuto);
  a.peer->Send("ping");
  ASSERT_EQ(b_peer->Receive(4), "ping");
  ASSERT_EQ(::shutdown(b->NativeHandle(), SHUT_WR), 0);
  a.peer->Send(RandomBytes(64 * 1024, 4));
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  Error err = done.get();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("pipe"), std::string::npos) << err.Text();
}

// Bytes a wrapper read ahead during a handshake are delivered first, through
// the wrapper; everything after them is spliced past it.
TEST_F(RelayTest, ReadAheadBytesFirstThenSplice) {
  auto [raw, client] = Socket();
  Side b = SocketSide();
  client->Send("hello");
  auto buffered = std::make_shared<BufferedStream>(raw);
  ASSERT_TRUE(PeekHandshake(buffered));
  ASSERT_EQ(buffered->Buffered(), 5u);
  auto a = std::make_shared<Counting>(buffered);
  auto done = Start(a, b.stream, CopyMode::kAuto);

  EXPECT_EQ(b.peer->Receive(5), "hello");
  const std::string rest = RandomBytes(1 << 20, 3);
  auto sent = std::async(std::launch::async, [&, &c = client] { c->Send(rest); });
  EXPECT_EQ(b.peer->Receive(rest.size()), rest);
  sent.get();
  b.peer->Send("back");
  EXPECT_EQ(client->Receive(4), "back");
  EXPECT_EQ(a->reads.load(), 1) << "only the read-ahead bytes go through the wrapper";
  EXPECT_EQ(a->writes.load(), 0);

  client->ShutdownWrite();
  b.peer->ShutdownWrite();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(done.get());
}

// A bulk copy from a stream without a socket into a socket sends from the
// pool's other thread while it reads on: the bytes still arrive whole and in
// order, through reads of every size (the copy goes back to writing small
// ones itself) and sends the socket takes only in part, and the end comes
// after the last of them.
TEST_F(RelayTest, BulkFromAStreamWithoutSocketArrivesWholeAndInOrder) {
  for (bool small_send_buffer : {false, true}) {
    SCOPED_TRACE(small_send_buffer ? "small send buffer" : "default send buffer");
    const std::string up = RandomBytes(24 << 20, 5);
    // Runs of large reads, each followed by a run of small ones.
    std::vector<size_t> pieces(12, 256 * 1024);
    pieces.insert(pieces.end(), 64, 4096);
    auto a = std::make_shared<ScriptedSource>(strand_, up, pieces);
    Side b = small_send_buffer ? SmallSendBufferSide() : SocketSide();
    auto done = Start(a, b.stream, CopyMode::kAuto);

    const std::string got = b.peer->Receive(up.size());
    EXPECT_EQ(got.size(), up.size());
    EXPECT_TRUE(got == up) << "bytes lost, repeated or out of order";
    EXPECT_TRUE(b.peer->Ended()) << "the end comes after the last byte";
    EXPECT_LT(b.stream->written.load(), up.size() / 2) << "the bulk went past the stream's writes";

    b.peer->ShutdownWrite();
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(done.get());
  }
}

// A wrapper that frames what it writes, as a proxy protocol's client does:
// a greeting before the first bytes, then each write as a frame of a 4-byte
// length and the bytes turned (so a frame sent unframed shows).
class Framer final : public adapter::ForwardingStream, public adapter::FramingWriter {
 public:
  using ForwardingStream::ForwardingStream;
  static constexpr std::string_view kGreeting = "HI!";
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    writes++;
    std::vector<uint8_t> out;
    if (!greeted_) out.assign(kGreeting.begin(), kGreeting.end());
    const size_t at = out.size();
    out.resize(at + MaxFramedAlways(buf.size()));
    Put(buf, out.data() + at);
    auto w = co_await inner_->Write(out);
    if (!w) co_return w.error();
    greeted_ = true;
    co_return buf.size();
  }
  bool WriterReplaceable() const override { return false; }
  size_t MaxFramed(size_t n) const override { return greeted_ ? MaxFramedAlways(n) : 0; }
  size_t Frame(std::span<const uint8_t> data, std::span<uint8_t> out) override {
    EXPECT_GE(out.size(), MaxFramedAlways(data.size()));
    framed += data.size();
    return Put(data, out.data());
  }

  // The greeting and the payload of every frame in `wire`; empty when the
  // framing is broken.
  static std::string Unframe(const std::string& wire) {
    if (wire.substr(0, kGreeting.size()) != kGreeting) return {};
    std::string out;
    for (size_t at = kGreeting.size(); at < wire.size();) {
      if (wire.size() - at < 4) return {};
      const auto* p = reinterpret_cast<const uint8_t*>(wire.data() + at);
      const size_t n = size_t{p[0]} << 24 | size_t{p[1]} << 16 | size_t{p[2]} << 8 | p[3];
      if (n == 0 || wire.size() - at - 4 < n) return {};
      for (size_t i = 0; i < n; ++i) out.push_back(static_cast<char>(p[4 + i] ^ 0x5a));
      at += 4 + n;
    }
    return out;
  }

  std::atomic<int> writes{0};
  std::atomic<size_t> framed{0};

 private:
  static size_t MaxFramedAlways(size_t n) { return n + 4; }
  static size_t Put(std::span<const uint8_t> data, uint8_t* out) {
    const uint32_t n = static_cast<uint32_t>(data.size());
    out[0] = static_cast<uint8_t>(n >> 24);
    out[1] = static_cast<uint8_t>(n >> 16);
    out[2] = static_cast<uint8_t>(n >> 8);
    out[3] = static_cast<uint8_t>(n);
    for (size_t i = 0; i < data.size(); ++i) out[4 + i] = data[i] ^ 0x5a;
    return data.size() + 4;
  }
  bool greeted_ = false;
};

// A bulk copy into a framing wrapper over a socket frames large reads itself
// and sends them from the pool's other thread while it reads on; small reads
// and everything before the wrapper's greeting go through its writes. Either
// way the frames arrive whole and in order, once each, the end after the
// last; a counting wrapper above the framer sees each payload byte once.
TEST_F(RelayTest, BulkIntoAFramingWrapperArrivesFramedWholeAndInOrder) {
  struct Case {
    const char* name;
    bool socket_source;  // else a stream without a socket, in large and small reads
    bool small_send_buffer;
  };
  for (const Case& c : {Case{"socket source", true, false}, Case{"scripted source", false, false},
                        Case{"scripted source, small send buffer", false, true}}) {
    SCOPED_TRACE(c.name);
    const std::string up = RandomBytes(24 << 20, 11);
    Side a;
    adapter::StreamPtr from;
    if (c.socket_source) {
      a = SocketSide();
      from = a.stream;
    } else {
      std::vector<size_t> pieces(12, 256 * 1024);
      pieces.insert(pieces.end(), 64, 4096);
      from = std::make_shared<ScriptedSource>(strand_, up, pieces);
    }
    Side b = c.small_send_buffer ? SmallSendBufferSide() : SocketSide();
    auto framer = std::make_shared<Framer>(b.stream);
    auto metered = std::make_shared<Metered>(framer);
    auto done = asio::co_spawn(strand_, Copy(from, metered), asio::use_future);
    std::future<void> sent;
    if (c.socket_source) {
      sent = std::async(std::launch::async, [&] {
        a.peer->Send(up);
        a.peer->ShutdownWrite();
      });
    }
    std::string wire;
    for (std::string piece; !(piece = b.peer->Receive(1 << 20)).empty();) wire += piece;
    if (sent.valid()) sent.get();
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(done.get());
    const std::string got = Framer::Unframe(wire);
    EXPECT_EQ(got.size(), up.size());
    EXPECT_TRUE(got == up) << "frames broken, lost, repeated or out of order";
    EXPECT_GT(framer->framed.load(), up.size() / 2) << "the bulk was framed by the copy";
    EXPECT_GT(framer->writes.load(), 0);
    EXPECT_EQ(metered->out.load(), static_cast<int64_t>(up.size()));
  }
}

// A flow that ends while a bulk send is under way (the socket's peer stops
// reading once the copy sends behind its reads, so sends stop short and the
// rest waits) ends whole: the relay returns with the error, the socket's peer
// sees the end, and nothing is left running on the buffers or the descriptor
// (the sanitizers watch).
TEST_F(RelayTest, BulkCopyEndsWhileASendIsUnderWay) {
  enum class End { kCloseSocketStream, kCancel };
  for (End end : {End::kCloseSocketStream, End::kCancel}) {
    SCOPED_TRACE(end == End::kCancel ? "cancelled" : "socket stream closed");
    const std::string up = RandomBytes(16 << 20, 7);
    auto a = std::make_shared<ScriptedSource>(strand_, up, std::vector<size_t>{256 * 1024});
    Side b = SmallSendBufferSide();
    asio::cancellation_signal cancel;
    auto done = asio::co_spawn(strand_, Relay(a, b.stream, CopyMode::kAuto),
                               asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
    const size_t head = 2 << 20;  // past the bytes a copy moves before it sends behind
    EXPECT_TRUE(b.peer->Receive(head) == up.substr(0, head));
    // Far more than the socket's buffers hold is left: the copy waits.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(done.wait_for(0s), std::future_status::timeout);
    if (end == End::kCloseSocketStream) {
      b.stream->Close();
    } else {
      asio::post(strand_, [&] { cancel.emit(asio::cancellation_type::terminal); });
    }
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(done.get());
    // What was under way, then the end: the socket did not outlive the flow.
    while (!b.peer->Receive(1 << 20).empty()) {
    }
    EXPECT_TRUE(b.peer->Ended());
  }
}

// A source that can wait for data without a reader's buffer, as the
// user-space TCP connection can.
class Waiting final : public ScriptedSource {
 public:
  Waiting(asio::any_io_executor ex, std::string data, size_t piece)
      : ScriptedSource(std::move(ex), std::move(data), {piece}) {}
  bool WaitsWithoutBuffer() const override { return true; }
  asio::awaitable<Error> AwaitReadable() override {
    waited_ = true;
    co_return Error();
  }
};

// Collects what the relay writes.
class Collecting final : public InMemory {
 public:
  explicit Collecting(asio::any_io_executor ex) : InMemory(std::move(ex)) {}
  Error CloseWrite() override {
    ended = true;
    return {};
  }
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t>) override { co_return adapter::ErrEOF(); }
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    bytes.append(reinterpret_cast<const char*>(buf.data()), buf.size());
    co_return buf.size();
  }
  std::string bytes;
  bool ended = false;
};

// A source that waits without a buffer, behind a wrapper holding bytes it
// read ahead: those come first, through the wrapper; then, up to the point
// where the direction counts as bulk, every read of the source itself follows
// a wait (the relay held no buffer while it waited); past it the direction
// reads with a buffer of its own. The bytes arrive whole and in order.
TEST_F(RelayTest, ASourceThatWaitsWithoutABufferIsReadOnlyOnceBytesAreThere) {
  const std::string data = RandomBytes(800 * 1024, 9);
  auto source = std::make_shared<Waiting>(strand_, data, 16 * 1024);
  auto buffered = std::make_shared<BufferedStream>(source);
  ASSERT_TRUE(PeekHandshake(buffered));
  const size_t ahead = buffered->Buffered();
  ASSERT_GT(ahead, 0u);
  auto from = std::make_shared<Counting>(buffered);
  auto to = std::make_shared<Collecting>(strand_);
  auto done = asio::co_spawn(strand_, Copy(from, to), asio::use_future);
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(done.get());
  EXPECT_TRUE(to->ended);
  ASSERT_EQ(to->bytes.size(), data.size());
  EXPECT_TRUE(to->bytes == data) << "bytes lost or out of order";
  size_t waited = 0;
  for (const auto& r : source->reads) {
    if (r.offset == 0) continue;  // the wrapper's read ahead
    if (r.offset < 512000) {
      EXPECT_TRUE(r.waited) << "a read at " << r.offset << " held a buffer through its wait";
    }
    waited += r.waited ? 1 : 0;
  }
  EXPECT_GT(waited, 0u);
  EXPECT_FALSE(source->reads.back().waited) << "a bulk direction reads with its own buffer";
}

}  // namespace
}  // namespace corvane::bufio
