/*
 * Gives each wait its own AsyncEvent, listed under the mutex until a notification takes the whole
 * list or a cancelled wait removes its entry. Events are notified after the lock is released.
 */
#include "base/async_broadcast.h"

#include <boost/asio/this_coro.hpp>

namespace tarvo {

namespace asio = boost::asio;

AsyncBroadcast::~AsyncBroadcast() {
  for (auto& w : waiters_) w->Close();
}

void AsyncBroadcast::NotifyAll() {
  std::vector<std::shared_ptr<AsyncEvent>> woken;
  {
    std::lock_guard lock(mu_);
    ++generation_;
    woken.swap(waiters_);
  }
  for (auto& w : woken) w->Notify();
}

uint64_t AsyncBroadcast::Generation() const {
  std::lock_guard lock(mu_);
  return generation_;
}

asio::awaitable<AsyncBroadcast::WaitResult> AsyncBroadcast::Wait(uint64_t seen) {
  auto event = std::make_shared<AsyncEvent>(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(mu_);
    // Checking and listing share one lock, so a NotifyAll either shows here or finds the event.
    if (generation_ != seen) co_return WaitResult::kNotified;
    waiters_.push_back(event);
  }
  auto result = co_await event->Wait();
  if (result == WaitResult::kCanceled) {
    std::lock_guard lock(mu_);
    std::erase(waiters_, event);
  }
  co_return result;
}

asio::awaitable<AsyncBroadcast::WaitResult> AsyncBroadcast::Wait() { return Wait(Generation()); }

}  // namespace tarvo
