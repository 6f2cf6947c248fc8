#pragma once
// Runs a test's coroutine on an io_context the test also uses for its
// sockets, until the coroutine ends or a time limit passes.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>

namespace tarvo::quic::testing {

// True when `f()` ran to its end in time; an exception it throws goes on.
template <typename F>
bool RunFor(boost::asio::io_context& io, F f, std::chrono::milliseconds limit) {
  bool done = false;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        co_await f();
        done = true;
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done && std::chrono::steady_clock::now() < deadline) io.run_for(std::chrono::milliseconds(20));
  return done;
}

}  // namespace tarvo::quic::testing
