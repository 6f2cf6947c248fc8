// Connect latency on loopback: the direct outbound (dialer stack, socket
// options, stream wrapper) against a bare Boost.Asio connect.
//
// Both sides run in one coroutine on one io_context driven by the benchmark
// thread, so neither pays a thread hand-off the other does not. Each pair of
// samples alternates which side goes first, and each side only times creating
// the socket and connecting it; both then close their connection the same way
// (an explicit close, then destruction) outside the timed region. The listener
// accepts on its own thread so accepting never runs inside a timed connect.
// Flows carry a cancellable context, so the direct side pays what a routed
// connection pays for cancellation.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "engine/adapter/service_map.h"
#include "engine/log/factory.h"
#include "engine/protocol/direct/outbound.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr int kWarmupPairs = 100;

asio::awaitable<void> AcceptLoop(tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, peer] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
  }
}

struct NoDNS : corvane::dialer::DialerDNSTransportManager {
  std::shared_ptr<corvane::adapter::DNSTransport> Transport(const std::string&) const override {
    return nullptr;
  }
  std::shared_ptr<corvane::adapter::DNSTransport> Default() const override { return nullptr; }
  size_t Count() const override { return 0; }
};

// Accepts and drops connections on a thread of its own.
class Listener {
 public:
  Listener() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    acceptor_.listen(4096);
    asio::co_spawn(io_, AcceptLoop(acceptor_), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Listener() {
    asio::post(io_, [this] {
      boost::system::error_code ec;
      acceptor_.close(ec);
    });
    thread_.join();
  }
  tcp::endpoint Endpoint() const { return acceptor_.local_endpoint(); }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

double Quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  auto k = static_cast<size_t>(q * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

void BM_ConnectLoopback(benchmark::State& state) {
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  Listener listener;
  auto ep = listener.Endpoint();
  asio::io_context io(1);

  auto ctx = corvane::adapter::ContextWithServiceMap(corvane::Context::Background());
  corvane::adapter::RegisterService<corvane::dialer::DialerDNSTransportManager>(ctx,
                                                                                std::make_shared<NoDNS>());
  auto out = corvane::direct::NewOutbound(
      ctx, nullptr, corvane::log::NewNOPFactory()->NewLogger("outbound/direct"), "direct", {});
  if (!out) {
    state.SkipWithError(out.error().Text().c_str());
    return;
  }
  auto direct = *out;
  auto [flow, cancel] = corvane::WithCancel(ctx);
  corvane::Socksaddr dest(corvane::FromAsio(ep.address()), ep.port());

  auto raw_side = [&]() -> asio::awaitable<std::pair<bool, Clock::duration>> {
    auto t0 = Clock::now();
    tcp::socket s(co_await asio::this_coro::executor);
    auto [ec] = co_await s.async_connect(ep, asio::as_tuple(asio::use_awaitable));
    auto t1 = Clock::now();
    boost::system::error_code ignored;
    s.close(ignored);
    co_return std::pair{!ec, t1 - t0};
  };
  auto direct_side = [&]() -> asio::awaitable<std::pair<bool, Clock::duration>> {
    auto t0 = Clock::now();
    auto c = co_await direct->DialContext(flow, "tcp", dest);
    auto t1 = Clock::now();
    if (!c) co_return std::pair{false, t1 - t0};
    (*c)->Close();
    co_return std::pair{true, t1 - t0};
  };

  std::vector<double> raw, dir, diff;
  raw.reserve(state.max_iterations);
  dir.reserve(state.max_iterations);
  diff.reserve(state.max_iterations);
  int64_t pair = 0;
  bool failed = false;
  for (auto _ : state) {
    bool direct_first = (pair & 1) != 0;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          std::pair<bool, Clock::duration> r, d;
          if (direct_first) {
            d = co_await direct_side();
            r = co_await raw_side();
          } else {
            r = co_await raw_side();
            d = co_await direct_side();
          }
          if (!r.first || !d.first) {
            failed = true;
            co_return;
          }
          if (pair >= kWarmupPairs) {
            raw.push_back(Micros(r.second));
            dir.push_back(Micros(d.second));
            diff.push_back(Micros(d.second) - Micros(r.second));
          }
        },
        asio::detached);
    io.restart();
    io.run();  // also runs whatever the closes left behind
    if (failed) {
      state.SkipWithError("connect failed");
      break;
    }
    ++pair;
  }
  cancel(corvane::Error());
  if (!raw.empty()) {
    double raw_med = Quantile(raw, 0.5), dir_med = Quantile(dir, 0.5);
    state.counters["raw_med_us"] = raw_med;
    state.counters["raw_p90_us"] = Quantile(raw, 0.9);
    state.counters["direct_med_us"] = dir_med;
    state.counters["direct_p90_us"] = Quantile(dir, 0.9);
    state.counters["ratio_med"] = dir_med / raw_med;
    state.counters["ratio_p90"] = Quantile(dir, 0.9) / Quantile(raw, 0.9);
    // The paired difference is the steadiest figure on a busy machine.
    state.counters["overhead_med_us"] = Quantile(diff, 0.5);
    state.counters["load1"] = load[0];
  }
}

BENCHMARK(BM_ConnectLoopback)->Iterations(4000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
