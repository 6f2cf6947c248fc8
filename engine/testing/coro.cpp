/*
 * Drives a test coroutine to its end on an io_context under a time limit, and polls a condition
 * from within a coroutine.
 */
#include "engine/testing/coro.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane::testing {

void Loop::Run(asio::awaitable<void> body, std::chrono::seconds limit) {
  bool done = false;
  asio::co_spawn(ioc, std::move(body), [&](std::exception_ptr e) {
    done = true;
    // Rethrown here, the exception leaves run_for and reaches the caller of Run.
    if (e) std::rethrow_exception(e);
  });
  ioc.run_for(limit);
  ASSERT_TRUE(done) << "test coroutine did not finish";
}

asio::awaitable<bool> WaitFor(std::function<bool()> done, std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (done()) co_return true;
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(asio::use_awaitable);
  }
  // One last look, so a condition met during the final sleep still counts.
  co_return done();
}

}  // namespace corvane::testing
