#include "engine/testing/coro.h"

namespace corvane::testing {

void Loop::Run(asio::awaitable<void> body, std::chrono::seconds limit) {
  bool done = false;
  asio::co_spawn(ioc, std::move(body), [&](std::exception_ptr e) {
    done = true;
    if (e) std::rethrow_exception(e);
  });
  ioc.run_for(limit);
  ASSERT_TRUE(done) << "test coroutine did not finish";
}

}  // namespace corvane::testing
