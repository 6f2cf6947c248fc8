#include "engine/dns/transport/conn_pool.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/testing/coro.h"

namespace corvane::dns::transport {
namespace {

using namespace corvane::testing;

struct Fake {
  int n = 0;
  bool alive = true;
  int closes = 0;
  Error cause;
};
using FakePtr = std::shared_ptr<Fake>;
using Pool = ConnPool<FakePtr>;

// A dial the test controls: each call makes a numbered connection, after the
// gate opens (or at once when it is open); a dial whose context ends first
// fails with the context's cause, unless it ignores its context.
struct Dials {
  ContextPtr gate;
  CancelFunc open;
  bool ignore_ctx = false;
  int started = 0;
  int running = 0;
  int peak = 0;
  std::vector<FakePtr> made;

  explicit Dials(bool opened = true) {
    std::tie(gate, open) = WithCancel(Context::Background());
    if (opened) open(Error());
  }
  Pool::DialFunc Func() {
    return [this](ContextPtr ctx) -> Awaitable<Result<FakePtr>> {
      ++started;
      peak = std::max(peak, ++running);
      std::vector<ContextPtr> waits = {gate};
      if (!ignore_ctx) waits.push_back(ctx);
      co_await internal::WaitAnyDone(waits);
      --running;
      if (!gate->Done()) co_return ctx->Cause();
      auto c = std::make_shared<Fake>();
      c->n = static_cast<int>(made.size()) + 1;
      made.push_back(c);
      co_return c;
    };
  }
};

std::shared_ptr<Pool> MakePool(ConnPoolMode mode, int max_inflight = 0) {
  ConnPoolOptions<FakePtr> o;
  o.mode = mode;
  o.max_inflight = max_inflight;
  o.is_alive = [](const FakePtr& c) { return c->alive; };
  o.close = [](const FakePtr& c, const Error& cause) {
    ++c->closes;
    c->cause = cause;
  };
  return NewConnPool(std::move(o));
}

// Lets every task that can run on the one-threaded loop run.
Awaitable<void> Settle() {
  for (int i = 0; i < 50; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Runs an acquisition as a task of its own; its outcome lands in `out`.
template <typename R>
void Spawn(asio::io_context& ioc, Awaitable<R> op, std::optional<R>& out) {
  asio::co_spawn(
      ioc, [&out, op = std::move(op)]() mutable -> Awaitable<void> { out.emplace(co_await std::move(op)); },
      asio::detached);
}

TEST(ConnPool, OrderedHandsOutOldestIdleAndDropsDeadOnes) {
  Loop loop;
  loop.Run([]() -> Awaitable<void> {
    auto pool = MakePool(ConnPoolMode::kOrdered);
    Dials dials;
    auto ctx = Context::Background();
    auto a = co_await pool->Acquire(ctx, dials.Func());
    auto b = co_await pool->Acquire(ctx, dials.Func());
    auto c = co_await pool->Acquire(ctx, dials.Func());
    CO_ASSERT_TRUE(a.ok() && b.ok() && c.ok());
    EXPECT_TRUE(a->created && b->created && c->created);
    // Released in the order b, a, c: handed out again in that order.
    pool->Release(b->conn, true);
    pool->Release(a->conn, true);
    pool->Release(c->conn, true);
    b->conn->alive = false;  // died while idle
    auto first = co_await pool->Acquire(ctx, dials.Func());
    CO_ASSERT_TRUE(first.ok());
    EXPECT_EQ(first->conn, a->conn);
    EXPECT_FALSE(first->created);
    EXPECT_EQ(b->conn->closes, 1);
    auto second = co_await pool->Acquire(ctx, dials.Func());
    EXPECT_EQ(second->conn, c->conn);
    // The idle list is empty now: a new dial.
    auto third = co_await pool->Acquire(ctx, dials.Func());
    EXPECT_TRUE(third->created);
    EXPECT_EQ(dials.started, 4);
    // A connection released without reuse, or dead at release, is closed
    // and never handed out again; releasing it once more closes nothing.
    pool->Release(first->conn, false);
    second->conn->alive = false;
    pool->Release(second->conn, true);
    pool->Release(first->conn, true);
    EXPECT_EQ(first->conn->closes, 1);
    EXPECT_EQ(second->conn->closes, 1);
    auto fourth = co_await pool->Acquire(ctx, dials.Func());
    EXPECT_TRUE(fourth->created);
    pool->Close();
    for (auto& made : dials.made) EXPECT_EQ(made->closes, 1) << made->n;
  }());
}

TEST(ConnPool, OrderedBoundsDialsInProgressNotConnections) {
  Loop loop;
  Dials dials(false);
  auto pool = MakePool(ConnPoolMode::kOrdered, 2);
  std::vector<std::optional<Result<Pool::Acquired>>> out(5);
  for (auto& o : out) Spawn(loop.ioc, pool->Acquire(Context::Background(), dials.Func()), o);
  loop.Run([&]() -> Awaitable<void> {
    co_await Settle();
    EXPECT_EQ(dials.started, 2);
    dials.open(Error());
    co_await Settle();
    EXPECT_EQ(dials.started, 5);
    EXPECT_EQ(dials.peak, 2);
    for (auto& o : out) {
      CO_ASSERT_TRUE(o && o->ok());
      EXPECT_TRUE((*o)->created);
    }
    pool->Close();
  }());
}

TEST(ConnPool, SharedCallersShareOneDialAndOneIsFirst) {
  Loop loop;
  Dials dials(false);
  auto pool = MakePool(ConnPoolMode::kShared);
  std::vector<std::optional<Result<Pool::AcquiredShared>>> out(4);
  for (auto& o : out) Spawn(loop.ioc, pool->AcquireShared(Context::Background(), dials.Func()), o);
  loop.Run([&]() -> Awaitable<void> {
    co_await Settle();
    dials.open(Error());
    co_await Settle();
    EXPECT_EQ(dials.started, 1);
    int created = 0;
    for (auto& o : out) {
      CO_ASSERT_TRUE(o && o->ok());
      EXPECT_EQ((*o)->conn, dials.made[0]);
      created += (*o)->created;
    }
    EXPECT_EQ(created, 1);
    // A failed connection leaves: its context ends with the cause, it is
    // closed once, and the next caller dials anew.
    ContextPtr conn_ctx = (*out[0])->conn_ctx;
    Error cause = Error::New("receive loop failed");
    pool->Invalidate(dials.made[0], cause);
    pool->Invalidate(dials.made[0], cause);
    EXPECT_TRUE(conn_ctx->Done());
    EXPECT_EQ(conn_ctx->Cause().Text(), "receive loop failed");
    EXPECT_EQ(dials.made[0]->closes, 1);
    auto next = co_await pool->AcquireShared(Context::Background(), dials.Func());
    CO_ASSERT_TRUE(next.ok());
    EXPECT_EQ(next->conn, dials.made[1]);
    EXPECT_TRUE(next->created);
    // Not alive: removed at the next acquisition.
    dials.made[1]->alive = false;
    auto after = co_await pool->AcquireShared(Context::Background(), dials.Func());
    CO_ASSERT_TRUE(after.ok());
    EXPECT_EQ(after->conn, dials.made[2]);
    EXPECT_TRUE(next->conn_ctx->Done());
    EXPECT_EQ(dials.made[1]->closes, 1);
    pool->Close();
    EXPECT_TRUE(after->conn_ctx->Done());
    EXPECT_EQ(dials.made[2]->closes, 1);
  }());
}

TEST(ConnPool, SharedWaiterThatGivesUpLeavesTheDialToOthers) {
  Loop loop;
  Dials dials(false);
  auto pool = MakePool(ConnPoolMode::kShared);
  auto [impatient, give_up] = WithCancel(Context::Background());
  std::optional<Result<Pool::AcquiredShared>> starter, waiter;
  Spawn(loop.ioc, pool->AcquireShared(Context::Background(), dials.Func()), starter);
  Spawn(loop.ioc, pool->AcquireShared(impatient, dials.Func()), waiter);
  loop.Run([&, give_up = give_up]() -> Awaitable<void> {
    co_await Settle();
    give_up(Error());
    co_await Settle();
    CO_ASSERT_TRUE(waiter.has_value());
    EXPECT_EQ(waiter->error().Text(), "context canceled");
    dials.open(Error());
    co_await Settle();
    CO_ASSERT_TRUE(starter && starter->ok());
    EXPECT_EQ(dials.started, 1);
    pool->Close();
  }());
}

// Every wait ends with its generation, and a connection retired under its
// user is closed once, however it is handed back.
TEST(ConnPool, RetiredGenerationsEndWaitsAndCloseOnce) {
  struct Case {
    const char* name;
    ConnPoolMode mode;
    bool close;  // Close, else Reset
  };
  for (const Case& tc : {Case{"ordered reset", ConnPoolMode::kOrdered, false},
                         Case{"ordered close", ConnPoolMode::kOrdered, true},
                         Case{"shared reset", ConnPoolMode::kShared, false},
                         Case{"shared close", ConnPoolMode::kShared, true}}) {
    SCOPED_TRACE(tc.name);
    Loop loop;
    auto pool = MakePool(tc.mode, 1);
    Dials open;
    Dials stuck(false);
    std::optional<Result<Pool::Acquired>> held, waiting, queued;
    Spawn(loop.ioc, pool->Acquire(Context::Background(), open.Func()), held);
    loop.Run([&]() -> Awaitable<void> {
      co_await Settle();
      CO_ASSERT_TRUE(held && held->ok());
      if (tc.mode == ConnPoolMode::kShared) pool->Invalidate((*held)->conn, adapter::ErrClosed());
      // One caller dials (and never finishes on its own); in ordered mode
      // the next one waits for the only permit.
      Spawn(loop.ioc, pool->Acquire(Context::Background(), stuck.Func()), waiting);
      Spawn(loop.ioc, pool->Acquire(Context::Background(), stuck.Func()), queued);
      co_await Settle();
      EXPECT_FALSE(waiting.has_value());
      EXPECT_FALSE(queued.has_value());
      if (tc.close)
        pool->Close();
      else
        pool->Reset();
      co_await Settle();
      if (tc.close) {
        CO_ASSERT_TRUE(waiting && queued);
        EXPECT_EQ(waiting->error().Text(), adapter::ErrClosed().Text());
        EXPECT_EQ(queued->error().Text(), adapter::ErrClosed().Text());
        auto later = co_await pool->Acquire(Context::Background(), open.Func());
        EXPECT_EQ(later.error().Text(), adapter::ErrClosed().Text());
      } else if (tc.mode == ConnPoolMode::kOrdered) {
        // The dial and the permit wait of the old generation end.
        CO_ASSERT_TRUE(waiting && queued);
        EXPECT_FALSE(waiting->ok());
        EXPECT_FALSE(queued->ok());
      } else {
        // Waiters go on in the new generation and dial there; the caller
        // whose dial the reset aborted may instead get the closed error.
        EXPECT_EQ(stuck.started, 2);
        stuck.open(Error());
        co_await Settle();
        CO_ASSERT_TRUE(waiting && queued);
        EXPECT_TRUE(queued->ok()) << queued->error().Text();
        if (!waiting->ok()) {
          EXPECT_EQ(waiting->error().Text(), adapter::ErrClosed().Text());
        }
        CO_ASSERT_TRUE(queued->ok());
        EXPECT_EQ((*queued)->conn, stuck.made.back());
      }
      pool->Release((*held)->conn, true);
      EXPECT_EQ((*held)->conn->closes, 1);
      pool->Close();
    }());
  }
}

TEST(ConnPool, DialThatOutlivesItsGenerationIsClosed) {
  Loop loop;
  auto pool = MakePool(ConnPoolMode::kOrdered, 8);
  Dials late(false);
  late.ignore_ctx = true;  // returns a connection even after the reset
  std::optional<Result<Pool::Acquired>> out;
  Spawn(loop.ioc, pool->Acquire(Context::Background(), late.Func()), out);
  loop.Run([&]() -> Awaitable<void> {
    co_await Settle();
    pool->Reset();
    late.open(Error());
    co_await Settle();
    CO_ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->error().Text(), adapter::ErrClosed().Text());
    CO_ASSERT_EQ(late.made.size(), 1u);
    EXPECT_EQ(late.made[0]->closes, 1);
    pool->Close();
  }());
}

}  // namespace
}  // namespace corvane::dns::transport
