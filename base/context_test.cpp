#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tarvo {
namespace {

const ContextKey<int> kIntKey{"int"};
const ContextKey<std::string> kTextKey{"text"};

TEST(ContextTest, ValuesAreInheritedAndShadowed) {
  auto root = Context::Background();
  auto a = WithValue(root, kIntKey, 1);
  auto b = WithValue(a, kTextKey, std::string("x"));
  auto c = WithValue(b, kIntKey, 2);
  EXPECT_EQ(root->Value(kIntKey), nullptr);
  EXPECT_EQ(*b->Value(kIntKey), 1);
  EXPECT_EQ(*c->Value(kIntKey), 2);
  EXPECT_EQ(*c->Value(kTextKey), "x");
  // A value stored under a key with another type counts as absent.
  const ContextKey<long> other{"other"};
  auto d = std::make_shared<const Context>(c, &other, std::any(std::string("wrong")), nullptr);
  EXPECT_EQ(d->Value(other), nullptr);
}

TEST(ContextTest, CancelPropagatesToChildrenWithCause) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(WithValue(parent, kIntKey, 3));
  int calls = 0;
  Error seen;
  auto reg = child->OnDone([&](const Error& cause) {
    ++calls;
    seen = cause;
  });
  EXPECT_FALSE(child->Done());
  const Error why = Error::New("shutting down");
  cancel(why);
  cancel(Error::New("again"));
  EXPECT_TRUE(child->Done());
  EXPECT_EQ(child->Err(), ErrCanceled());
  EXPECT_TRUE(child->Cause().Is(why));
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(seen.Is(why));
  // Registering on a done context calls at once.
  int late = 0;
  auto reg2 = child->OnDone([&](const Error&) { ++late; });
  EXPECT_EQ(late, 1);
}

TEST(ContextTest, ChildCancelLeavesParentAndUnregisteredCallbacksStaySilent) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  cancel_child(Error());
  EXPECT_TRUE(child->Done());
  EXPECT_EQ(child->Cause(), ErrCanceled());
  EXPECT_FALSE(parent->Done());
  int calls = 0;
  {
    auto reg = parent->OnDone([&](const Error&) { ++calls; });
  }
  cancel(Error());
  EXPECT_EQ(calls, 0);
}

TEST(ContextTest, DeadlineFiresAndInheritsTheEarlier) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(20));
  auto [later, cancel_later] = WithTimeout(ctx, std::chrono::hours(1));
  EXPECT_EQ(later->Deadline(), ctx->Deadline());
  std::atomic<bool> fired{false};
  auto reg = later->OnDone([&](const Error&) { fired = true; });
  for (int i = 0; i < 500 && !fired; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(fired);
  EXPECT_EQ(later->Err(), ErrDeadlineExceeded());
  auto [past, c] = WithDeadline(Context::Background(), Context::Clock::now() - std::chrono::seconds(1));
  EXPECT_EQ(past->Err(), ErrDeadlineExceeded());
}

// Once a registration is gone its callback has ended or never runs: an owner
// that drops its registration and then its objects must not have a callback
// still using them, or letting go of them, on the cancelling thread.
TEST(ContextTest, ARemovedRegistrationsCallbackHasEndedOrNeverRuns) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<bool> entered{false}, release{false}, finished{false};
  Context::Registration running = ctx->OnDone([&](const Error&) {
    entered = true;
    while (!release) std::this_thread::yield();
    finished = true;
  });
  // Taken by the first callback before its turn, and its own, from inside.
  int later = 0;
  Context::Registration second, third;
  second = ctx->OnDone([&](const Error&) {
    third.Reset();
    second.Reset();
    ++later;
  });
  third = ctx->OnDone([&](const Error&) { ++later; });

  std::thread canceller([&cancel = cancel] { cancel(Error()); });
  while (!entered) std::this_thread::yield();
  std::atomic<bool> reset{false};
  bool finished_when_reset = false;
  std::thread remover([&] {
    running.Reset();
    finished_when_reset = finished;
    reset = true;
  });
  // However long this waits, the reset cannot come back before the callback ends.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(reset);
  release = true;
  remover.join();
  canceller.join();
  EXPECT_TRUE(finished_when_reset);
  EXPECT_EQ(later, 1);
}

TEST(ContextTest, WithoutCancelKeepsValuesDropsCancellation) {
  auto [ctx, cancel] = WithCancel(WithValue(Context::Background(), kIntKey, 9));
  auto detached = WithoutCancel(ctx);
  cancel(Error());
  EXPECT_FALSE(detached->Done());
  EXPECT_EQ(*detached->Value(kIntKey), 9);
}

}  // namespace
}  // namespace tarvo
