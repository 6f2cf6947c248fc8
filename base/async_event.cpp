#include "base/async_event.h"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarvo {

namespace asio = boost::asio;

// A one-slot channel is the set flag: a send into a full slot is a notification
// already pending, and a receive consumes it.
struct AsyncEvent::Impl {
  explicit Impl(const asio::any_io_executor& ex) : channel(ex, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
};

AsyncEvent::AsyncEvent(const asio::any_io_executor& executor) : impl_(std::make_unique<Impl>(executor)) {}
AsyncEvent::~AsyncEvent() = default;

void AsyncEvent::Notify() { impl_->channel.try_send(boost::system::error_code()); }

void AsyncEvent::Close() { impl_->channel.close(); }

asio::awaitable<AsyncEvent::WaitResult> AsyncEvent::Wait() {
  boost::system::error_code ec;
  co_await impl_->channel.async_receive(asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) co_return WaitResult::kNotified;
  if (ec == asio::experimental::channel_errc::channel_closed) co_return WaitResult::kClosed;
  co_return WaitResult::kCanceled;
}

asio::awaitable<AsyncEvent::WaitResult> AsyncTurn::Take() {
  while (taken_) {
    // A wake-up may find the turn taken again by a caller that came in
    // between; it waits for the next hand-over.
    auto woken = co_await free_.Wait();
    if (woken != AsyncEvent::WaitResult::kNotified) co_return woken;
  }
  taken_ = true;
  co_return AsyncEvent::WaitResult::kNotified;
}

}  // namespace tarvo
