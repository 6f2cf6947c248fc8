#include "engine/adapter/forwarding.h"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <string>
#include <vector>

#include "engine/testing/coro.h"

namespace corvane::adapter {
namespace {

using testing::Loop;

// The stream beneath: says which entry each write came through, asks for head
// room, still owes its request, and has a descriptor of its own.
class Inner final : public Stream {
 public:
  explicit Inner(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  std::vector<std::string> writes;  // "write:<bytes>" or "buffer:<bytes>"

  asio::any_io_executor GetExecutor() override { return ex_; }
  Error Close() override { return Error(); }
  Socksaddr LocalAddr() const override { return {}; }
  Socksaddr RemoteAddr() const override { return {}; }
  void SetReadDeadline(Deadline) override {}
  void SetWriteDeadline(Deadline) override {}
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t>) override { co_return ErrEOF(); }
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    writes.push_back("write:" + std::string(b.begin(), b.end()));
    co_return b.size();
  }
  asio::awaitable<Error> WriteBuffer(PacketBuffer buf) override {
    auto b = buf.Bytes();
    writes.push_back("buffer:" + std::string(b.begin(), b.end()));
    co_return Error();
  }
  Error CloseWrite() override { return Error(); }
  bool NeedHandshake() const override { return true; }
  size_t FrontHeadroom() const override { return 8; }
  size_t RearHeadroom() const override { return 4; }
  int NativeHandle() const override { return 42; }

 private:
  asio::any_io_executor ex_;
};

// Puts a marker in front of its first `framed` writes, and says its writes
// pass through once those are done.
class Framing final : public ForwardingStream {
 public:
  Framing(StreamPtr inner, int framed) : ForwardingStream(std::move(inner)), framed_(framed) {}
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    if (framed_ == 0) co_return co_await inner_->Write(b);
    --framed_;
    std::string out = "#" + std::string(b.begin(), b.end());
    auto n = co_await inner_->Write(std::span(reinterpret_cast<const uint8_t*>(out.data()), out.size()));
    if (!n) co_return n.error();
    co_return b.size();
  }
  bool WriterReplaceable() const override { return framed_ == 0; }

 private:
  int framed_;
};

asio::awaitable<Error> WriteBufferOf(Stream& s, std::string bytes) {
  auto buf = PacketBuffer::New(bytes.size(), s.FrontHeadroom());
  buf.Append(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  co_return co_await s.WriteBuffer(std::move(buf));
}

// A buffer written to a wrapper reaches the stream beneath through the
// wrapper's own Write while the wrapper changes its writes: handing it to the
// inner stream's WriteBuffer would skip the framing. Once writes pass
// through, the buffer and the head room it was made with go straight down.
TEST(ForwardingStream, WriteBufferGoesThroughTheWrappersWritesUntilTheyPassThrough) {
  struct Case {
    const char* name;
    int framed;  // -1: a wrapper that overrides nothing
    std::vector<std::string> want;
    size_t headroom_before, headroom_after;
  };
  const Case cases[] = {
      {"adds nothing", -1, {"buffer:a", "buffer:b"}, 8, 8},
      {"frames every write", 2, {"write:#a", "write:#b"}, 0, 0},
      {"frames the first write only", 1, {"write:#a", "buffer:b"}, 0, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loop loop;
    loop.Run([&]() -> asio::awaitable<void> {
      auto inner = std::make_shared<Inner>(co_await asio::this_coro::executor);
      StreamPtr wrapper = c.framed < 0 ? std::make_shared<ForwardingStream>(inner)
                                       : std::make_shared<Framing>(inner, c.framed);
      EXPECT_EQ(wrapper->FrontHeadroom(), c.headroom_before);
      EXPECT_FALSE(co_await WriteBufferOf(*wrapper, "a"));
      EXPECT_EQ(wrapper->FrontHeadroom(), c.headroom_after);
      EXPECT_EQ(wrapper->RearHeadroom(), c.headroom_after / 2);
      EXPECT_FALSE(co_await WriteBufferOf(*wrapper, "b"));
      EXPECT_EQ(inner->writes, c.want);
    }());
  }
}

// A wrapper hands out the stream beneath, never its descriptor: a caller
// that took the socket over (a QUIC client adopting a dialed UDP socket)
// would leave the wrapper's own close (a tracking list) behind.
TEST(ForwardingStream, ShowsTheInnerStreamButNotItsDescriptor) {
  Loop loop;
  loop.Run([&]() -> asio::awaitable<void> {
    auto inner = std::make_shared<Inner>(co_await asio::this_coro::executor);
    ForwardingStream wrapper(inner);
    EXPECT_EQ(wrapper.Upstream(), inner);
    EXPECT_EQ(wrapper.NativeHandle(), -1);
    co_return;
  }());
}

}  // namespace
}  // namespace corvane::adapter
