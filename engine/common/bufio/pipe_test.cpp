/*
 * Drives both ends of an in-memory stream pair through coroutines and compares the bytes and error
 * texts that come out. The fixture builds the pipe on a strand of its own io_context, and its
 * tests pack their steps into a coroutine that RunOn carries to completion, so reads and writes
 * there share one strand. What happened comes back as a string or a list of strings and is
 * compared after the context has run dry. The last test does without the fixture and puts writer
 * and reader on separate strands served by four threads.
 */
#include "engine/common/bufio/pipe.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <random>
#include <thread>

namespace corvane::bufio {
namespace {

using namespace std::chrono_literals;

// The context is declared before the two ends, so it is destroyed after them and the strand they
// were given does not outlive it.
struct PipeTest : ::testing::Test {
  PipeTest() {
    auto [a, b] = NewPipe(asio::make_strand(io), Socksaddr(), Socksaddr());
    left = a;
    right = b;
  }
  // Runs `op` on the pipe's strand and the io_context until it ends.
  template <typename T>
  T RunOn(asio::awaitable<T> op) {
    // An exception thrown inside `op` is stored in the future and rethrown by get(). run() returns
    // once no work is left and leaves the context stopped, hence the restart() before another run.
    auto fut = asio::co_spawn(left->GetExecutor(), std::move(op), asio::use_future);
    io.run();
    io.restart();
    return fut.get();
  }
  asio::io_context io;
  adapter::StreamPtr left, right;
};

// EOF ends the text silently, while another error is appended in angle brackets, so a broken
// stream shows up in the caller's comparison instead of passing for a normal end.
asio::awaitable<std::string> ReadAll(adapter::StreamPtr s) {
  std::string out;
  uint8_t buf[7];  // smaller than a write, so reads split them
  for (;;) {
    auto r = co_await s->Read(buf);
    if (!r) {
      if (!r.error().Is(adapter::ErrEOF())) out += "<" + r.error().Text() + ">";
      co_return out;
    }
    out.append(reinterpret_cast<char*>(buf), *r);
  }
}

asio::awaitable<std::string> ReadErrorText(adapter::StreamPtr s) {
  uint8_t buf[4];
  auto r = co_await s->Read(buf);
  co_return r.error().Text();
}

// The text is taken by value so that its bytes sit in the coroutine frame while Write is
// suspended. On success the returned error tests false, which is what the EXPECT_FALSE checks rely
// on.
asio::awaitable<Error> WriteText(adapter::StreamPtr s, std::string text) {
  auto r = co_await s->Write({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  co_return r.error();
}

TEST_F(PipeTest, BytesArriveInOrderAndHalfCloseIsEOF) {
  auto got = RunOn([](adapter::StreamPtr l, adapter::StreamPtr r) -> asio::awaitable<std::string> {
    EXPECT_FALSE(co_await WriteText(l, "hello, "));
    EXPECT_FALSE(co_await WriteText(l, "pipe"));
    // Nobody has read yet: the same coroutine reads later, so both writes, 11 bytes together, can
    // finish only if the pipe holds them. The half-close must not discard them either.
    l->CloseWrite();
    std::string got = co_await ReadAll(r);
    // The other direction still works after the half-close.
    EXPECT_FALSE(co_await WriteText(r, "back"));
    r->CloseWrite();
    got += "|" + co_await ReadAll(l);
    co_return got;
  }(left, right));
  EXPECT_EQ(got, "hello, pipe|back");
}

TEST_F(PipeTest, CloseEndsPendingAndLaterOperations) {
  auto got =
      RunOn([](adapter::StreamPtr l, adapter::StreamPtr r) -> asio::awaitable<std::vector<std::string>> {
        asio::steady_timer later(co_await asio::this_coro::executor, 10ms);
        // The timer has to be armed before the read, because this coroutine is suspended in Read
        // when the close comes. The handler holds its own copy of the end.
        later.async_wait([l](auto) { l->Close(); });
        std::vector<std::string> out;
        uint8_t buf[4];
        auto pending = co_await l->Read(buf);  // woken by its own end's close
        out.push_back(pending.error().Text());
        out.push_back((co_await r->Read(buf)).error().Text());  // the peer reads EOF
        out.push_back((co_await WriteText(r, "x")).Text());     // and cannot write
        out.push_back((co_await WriteText(l, "x")).Text());
        co_return out;
      }(left, right));
  EXPECT_EQ(got,
            (std::vector<std::string>{"use of closed network connection", "EOF",
                                      "io: read/write on closed pipe", "use of closed network connection"}));
}

TEST_F(PipeTest, DeadlinesAndCancellationEndAWait) {
  auto got =
      RunOn([](adapter::StreamPtr l, adapter::StreamPtr r) -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> out;
        uint8_t buf[4];
        l->SetReadDeadline(adapter::Clock::now() + 20ms);
        out.push_back((co_await l->Read(buf)).error().Text());
        l->SetReadDeadline(std::nullopt);  // usable again once lifted
        EXPECT_FALSE(co_await WriteText(r, "ok"));
        out.push_back(std::to_string((co_await l->Read(buf)).value()));
        // A full window blocks the writer until its deadline.
        std::vector<uint8_t> big(1 << 20);
        // No one reads the left end meanwhile, so a write of 1 MiB cannot complete and the
        // deadline is what ends it.
        r->SetWriteDeadline(adapter::Clock::now() + 20ms);
        out.push_back((co_await r->Write(big)).error().Text());
        // Nothing waits for the right end to read: its read ends only by cancellation.
        asio::cancellation_signal cancel;
        auto ex = co_await asio::this_coro::executor;
        asio::steady_timer later(ex, 10ms);
        later.async_wait([&](auto) { cancel.emit(asio::cancellation_type::terminal); });
        // The slot is bound to the completion token of a nested coroutine, so the signal ends that
        // read alone and this coroutine goes on with the error text. `cancel` lives in the
        // suspended outer frame and is still there when the timer emits.
        auto canceled = co_await asio::co_spawn(
            ex, ReadErrorText(r), asio::bind_cancellation_slot(cancel.slot(), asio::use_awaitable));
        out.push_back(canceled);
        co_return out;
      }(left, right));
  EXPECT_EQ(got, (std::vector<std::string>{"i/o timeout", "2", "i/o timeout", "operation canceled"}));
}

// The writer runs on another strand than the reader, as when a router relays
// an answer from the stream it dialed into the pipe: every byte must arrive
// once and in order, and no wake-up may be lost.
TEST(PipeCrossThreadTest, RelayFromAnotherStrand) {
  asio::io_context io;
  auto [reader_end, writer_end] = NewPipe(asio::make_strand(io), Socksaddr(), Socksaddr());
  constexpr size_t kTotal = 8 << 20;
  std::vector<uint8_t> sent(kTotal);
  // Fixed seeds here and in the writer give the same bytes and chunk sizes on each run.
  std::mt19937 rng(7);
  for (auto& b : sent) b = static_cast<uint8_t>(rng());
  auto writer = [](adapter::StreamPtr w, const std::vector<uint8_t>& data) -> asio::awaitable<void> {
    std::mt19937 sizes(11);
    for (size_t off = 0; off < data.size();) {
      // Chunks run from 1 to 40000 bytes and the last is cut to what remains. Against reads of at
      // most 3000 bytes, one write may need many reads.
      size_t n = std::min<size_t>(data.size() - off, 1 + sizes() % 40000);
      EXPECT_TRUE(co_await w->Write({data.data() + off, n}));
      off += n;
    }
    w->CloseWrite();
  };
  auto reader = [](adapter::StreamPtr r) -> asio::awaitable<std::vector<uint8_t>> {
    std::vector<uint8_t> got;
    uint8_t buf[3000];
    for (;;) {
      auto n = co_await r->Read(buf);
      // Whatever the error, reading stops here; a stream that broke early then fails the final
      // comparison by being shorter than what was sent.
      if (!n) break;
      got.insert(got.end(), buf, buf + *n);
    }
    co_return got;
  };
  // Both coroutines are spawned before a thread calls run(), which would return at once if it
  // found no work.
  auto wrote = asio::co_spawn(asio::make_strand(io), writer(writer_end, sent), asio::use_future);
  auto read = asio::co_spawn(reader_end->GetExecutor(), reader(reader_end), asio::use_future);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; i++) threads.emplace_back([&] { io.run(); });
  ASSERT_EQ(read.wait_for(60s), std::future_status::ready) << "the reader was never woken";
  for (auto& t : threads) t.join();
  wrote.get();
  EXPECT_TRUE(read.get() == sent);
}

}  // namespace
}  // namespace corvane::bufio
