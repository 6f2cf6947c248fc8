/*
 * Runs an io_context on two threads and, on destruction, gives it a bounded time to drain before
 * stopping it and joining them.
 */
#include "engine/testing/runtime.h"

#include "engine/adapter/service_map.h"

namespace corvane::testing {

using namespace std::chrono_literals;

Runtime::Runtime() : io(std::make_shared<asio::io_context>()), guard(asio::make_work_guard(*io)) {
  ctx = adapter::ContextWithServiceMap(Context::Background());
  adapter::RegisterService<asio::io_context>(ctx, io);
  for (int i = 0; i < 2; i++) threads.emplace_back([this] { io->run(); });
}

Runtime::~Runtime() {
  guard.reset();
  // 300 sleeps of 10 ms bound the wait at about three seconds.
  for (int i = 0; i < 300 && !io->stopped(); i++) std::this_thread::sleep_for(10ms);
  io->stop();
  for (auto& t : threads) t.join();
}

}  // namespace corvane::testing
