// Connect latency on loopback: the direct outbound (dialer stack, socket
// options, stream wrapper) against a bare Boost.Asio connect, measured
// alternately in the same run so both see the same machine state.

#include <benchmark/benchmark.h>

#include <boost/asio.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "engine/adapter/service_map.h"
#include "engine/log/factory.h"
#include "engine/protocol/direct/outbound.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

asio::awaitable<void> AcceptLoop(tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, peer] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

struct NoDNS : corvane::dialer::DialerDNSTransportManager {
  std::shared_ptr<corvane::adapter::DNSTransport> Transport(const std::string&) const override {
    return nullptr;
  }
  std::shared_ptr<corvane::adapter::DNSTransport> Default() const override { return nullptr; }
  size_t Count() const override { return 0; }
};

void BM_ConnectLoopback(benchmark::State& state) {
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  acceptor.listen(4096);
  auto ep = acceptor.local_endpoint();
  asio::co_spawn(io, AcceptLoop(acceptor), asio::detached);
  std::thread runner([&] { io.run(); });

  auto ctx = corvane::adapter::ContextWithServiceMap(corvane::Context::Background());
  corvane::adapter::RegisterService<corvane::dialer::DialerDNSTransportManager>(ctx,
                                                                                std::make_shared<NoDNS>());
  auto out = corvane::direct::NewOutbound(
      ctx, nullptr, corvane::log::NewNOPFactory()->NewLogger("outbound/direct"), "direct", {});
  if (!out) {
    state.SkipWithError(out.error().Text().c_str());
    guard.reset();
    io.stop();
    runner.join();
    return;
  }
  auto direct = *out;
  corvane::Socksaddr dest(corvane::IPAddr(ep.address()), ep.port());

  double raw_ns = 0, direct_ns = 0;
  int64_t n = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto raw_ok = asio::co_spawn(
                      io,
                      [&]() -> asio::awaitable<bool> {
                        tcp::socket s(co_await asio::this_coro::executor);
                        auto [ec] = co_await s.async_connect(ep, asio::as_tuple(asio::use_awaitable));
                        co_return !ec;
                      },
                      asio::use_future)
                      .get();
    auto t1 = Clock::now();
    auto direct_ok = asio::co_spawn(
                         io,
                         [&]() -> asio::awaitable<bool> {
                           auto c = co_await direct->DialContext(ctx, "tcp", dest);
                           if (!c) co_return false;
                           (*c)->Close();
                           co_return true;
                         },
                         asio::use_future)
                         .get();
    auto t2 = Clock::now();
    if (!raw_ok || !direct_ok) {
      state.SkipWithError("connect failed");
      break;
    }
    raw_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
    direct_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
    ++n;
  }
  if (n > 0) {
    state.counters["raw_us"] = raw_ns / n / 1000;
    state.counters["direct_us"] = direct_ns / n / 1000;
    state.counters["ratio"] = direct_ns / raw_ns;
  }
  boost::system::error_code ec;
  asio::post(io, [&] { acceptor.close(ec); });
  guard.reset();
  io.stop();
  runner.join();
}

BENCHMARK(BM_ConnectLoopback)->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
