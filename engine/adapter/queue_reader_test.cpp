/*
 * Tests a queue reader through its two kinds of read and the ways a read can end. Each test builds
 * its own io_context and strand and runs them on the test's thread, so a read counts as parked
 * once polling leaves its done flag false. A push, an offer, a close, a deadline or a cancellation
 * then has to finish it, and the outcome record shows what came back. The last test instead
 * destroys the context while a read is still parked.
 */
#include "engine/adapter/queue_reader.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <functional>
#include <string>
#include <thread>

namespace corvane::adapter {
namespace {

using namespace std::chrono_literals;
using Reader = QueueReader<std::string>;

// What one read left behind. The result starts as an error, so a read that never finished cannot
// pass for a success.
struct Outcome {
  bool done = false;
  Result<std::string> got = Error::New("no read");
  std::thread::id on;
};

// Starts a read on the reader's strand, with `signal` as its cancellation;
// it parks once the context has run it.
void StartRead(asio::io_context& io, std::shared_ptr<Reader> reader, Reader::Strand strand, Outcome* out,
               asio::cancellation_signal* signal = nullptr) {
  // The lambda owns a share of the reader but only a bare pointer to the outcome, so the outcome
  // must stay in place until the read ends or the context is destroyed.
  auto body = [reader, out]() -> asio::awaitable<void> {
    out->got = co_await reader->Read(ErrClosed());
    out->on = std::this_thread::get_id();
    out->done = true;
  };
  if (signal) {
    asio::co_spawn(strand, body, asio::bind_cancellation_slot(signal->slot(), asio::detached));
  } else {
    asio::co_spawn(strand, body, asio::detached);
  }
  io.restart();  // an earlier poll that ran out of work stopped it
  // Runs what is ready without blocking: a read that finds an item finishes here, any other is
  // left parked.
  io.poll();
}

TEST(QueueReader, ParkedReaderTakesAPushOnThePushersThreadBeforeThePushReturns) {
  asio::io_context io;
  auto strand = tarvo::MakeIoStrand(io.get_executor());
  auto reader = Reader::New(strand, 4);
  Outcome out;
  StartRead(io, reader, strand, &out);
  ASSERT_FALSE(out.done);
  bool done_when_pushed = false;
  // From a handler of the context, as a stack's read loop pushes.
  asio::post(io, [&] {
    reader->Push("datagram")();
    // Sampled inside the handler; a check after the poll would also pass if the read were resumed
    // by a later handler.
    done_when_pushed = out.done;
  });
  io.poll();
  EXPECT_TRUE(done_when_pushed);
  ASSERT_TRUE(out.got.ok()) << out.got.error().Text();
  EXPECT_EQ(*out.got, "datagram");
  EXPECT_EQ(out.on, std::this_thread::get_id());
}

TEST(QueueReader, WaysAParkedReadEnds) {
  struct Case {
    const char* name;
    std::function<void(Reader&, asio::cancellation_signal&)> end;
    std::vector<std::string> queued;  // pushed before the end
    Error want;
  };
  const Case cases[] = {
      {"close after items", [](Reader& r, auto&) { r.Close(); }, {"a", "b"}, ErrClosed()},
      {"close", [](Reader& r, auto&) { r.Close(); }, {}, ErrClosed()},
      {"deadline", [](Reader& r, auto&) { r.SetDeadline(Clock::now() + 20ms); }, {}, ErrDeadline()},
      {"cancellation", [](Reader&, auto& s) { s.emit(asio::cancellation_type::terminal); }, {},
       ErrOperationCanceled()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto strand = tarvo::MakeIoStrand(io.get_executor());
    auto reader = Reader::New(strand, 4);
    asio::cancellation_signal signal;
    // Pushes a copy, because the loop below compares the same strings with what is read.
    for (const auto& item : c.queued) reader->Push(std::string(item))();
    for (const auto& item : c.queued) {
      Outcome out;
      StartRead(io, reader, strand, &out);
      ASSERT_TRUE(out.done && out.got.ok());
      EXPECT_EQ(*out.got, item);
    }
    Outcome out;
    StartRead(io, reader, strand, &out, &signal);
    ASSERT_FALSE(out.done);
    // Ends the read from the strand it was spawned on, so a cancellation is not emitted while the
    // coroutine runs.
    asio::post(strand, [&] { c.end(*reader, signal); });
    // The deadline case needs real time to pass, 20ms, so a poll is not enough. The 5s bound turns
    // a read that never ends into a failure, not a hang.
    for (auto until = std::chrono::steady_clock::now() + 5s; !out.done && std::chrono::steady_clock::now() < until;) {
      io.run_one_for(100ms);
    }
    ASSERT_TRUE(out.done);
    ASSERT_FALSE(out.got.ok());
    EXPECT_TRUE(out.got.error().Is(c.want)) << out.got.error().Text();
    // A closed reader takes nothing more.
    reader->Close();
    // In the two close cases the reader has now been closed twice, which must be harmless.
    reader->Push("late")();
    EXPECT_FALSE(reader->TryPop());
  }
}

TEST(QueueReader, AParkedReadThatLendsATargetTakesAnOfferInItAndQueuedItemsFirst) {
  using Lending = QueueReader<std::string, std::string>;
  asio::io_context io;
  auto strand = tarvo::MakeIoStrand(io.get_executor());
  auto reader = Lending::New(strand, 4);
  auto fill = [](std::string& lent) { lent = "filled in place"; };
  // Starts true so that the check below passes only if the offer itself writes false.
  bool filled = true;
  // Nobody waits: nothing is offered, and the producer queues instead.
  reader->Offer(fill, filled)();
  EXPECT_FALSE(filled);

  struct Got {
    bool done = false;
    std::string lent;
    Result<std::optional<std::string>> item = Error::New("no read");
  } got;
  auto read = [&] {
    // Clears the lent string too, so text from an earlier read cannot be mistaken for a new fill.
    got = Got{};
    asio::co_spawn(
        strand,
        [&]() -> asio::awaitable<void> {
          // Lives in the coroutine's frame, so it stays valid for as long as the read is parked.
          Lending::Lend lend{&got.lent};
          got.item = co_await reader->ReadLending(ErrClosed(), &lend);
          got.done = true;
        },
        asio::detached);
    io.restart();
    io.poll();
  };
  read();
  ASSERT_FALSE(got.done);
  asio::post(io, [&] { reader->Offer(fill, filled)(); });
  io.poll();
  EXPECT_TRUE(filled);
  ASSERT_TRUE(got.done && got.item.ok());
  EXPECT_FALSE(*got.item);  // nothing queued: the lent target holds it
  EXPECT_EQ(got.lent, "filled in place");
  EXPECT_FALSE(reader->TryPop());

  // An item queued before comes first; the offer is refused while it waits.
  reader->Push("queued")();
  reader->Offer(fill, filled)();
  EXPECT_FALSE(filled);
  read();
  ASSERT_TRUE(got.done && got.item.ok() && *got.item);
  EXPECT_EQ(**got.item, "queued");
  // The item came back in the result, and the lent target was left untouched.
  EXPECT_EQ(got.lent, "");
}

TEST(QueueReader, FullQueueDropsAndAContextEndingUnderAParkedReadLetsItGo) {
  // Both outlive the block: the weak pointer is examined after it, and the parked coroutine points
  // at the outcome until the context is gone.
  std::weak_ptr<Reader> weak;
  Outcome out;
  {
    // Declared first, so destroyed last: the local reader pointer goes before it, leaving the
    // coroutine's copy as the one to release.
    asio::io_context io;
    auto strand = tarvo::MakeIoStrand(io.get_executor());
    auto reader = Reader::New(strand, 2);
    weak = reader;
    // With a capacity of 2, the first two items fill the queue and the third is discarded, so the
    // pops give "1", "2" and then nothing.
    for (const char* item : {"1", "2", "dropped"}) reader->Push(item)();
    EXPECT_EQ(*reader->TryPop(), "1");
    EXPECT_EQ(*reader->TryPop(), "2");
    EXPECT_FALSE(reader->TryPop());
    StartRead(io, reader, strand, &out);
    ASSERT_FALSE(out.done);
  }
  // The parked coroutine held the reader; the context's end destroyed it.
  EXPECT_TRUE(weak.expired());
  // The coroutine was destroyed where it stood, not resumed with an error.
  EXPECT_FALSE(out.done);
}

}  // namespace
}  // namespace corvane::adapter
