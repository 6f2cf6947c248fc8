// GET /connections with many live flows: the snapshot of the tracker's table
// encoded as the control API answers it, time and bytes per answer.
//
// Usage: clashapi_bench [--benchmark_filter=...]

#include <benchmark/benchmark.h>

#include "engine/adapter/conn.h"
#include "engine/experimental/clashapi/http.h"
#include "engine/experimental/clashapi/trafficontrol/tracker.h"

namespace {

namespace asio = boost::asio;
using namespace corvane;

// A flow's stream; nothing moves through it here.
class IdleStream final : public adapter::Stream {
 public:
  asio::any_io_executor GetExecutor() override { return {}; }
  Error Close() override { return {}; }
  Socksaddr LocalAddr() const override { return {}; }
  Socksaddr RemoteAddr() const override { return {}; }
  void SetReadDeadline(adapter::Deadline) override {}
  void SetWriteDeadline(adapter::Deadline) override {}
  Error CloseWrite() override { return {}; }
  // Read ends at once and Write claims the whole buffer, so code that did use the stream would
  // finish instead of waiting.
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t>) override { co_return adapter::ErrEOF(); }
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override { co_return buf.size(); }
};

// Registers one tracker per flow before the loop starts, so only answering the request is timed,
// not building the table.
void BM_Connections(benchmark::State& state) {
  auto manager = std::make_shared<clashapi::trafficontrol::Manager>();
  // Holds a reference to each tracker until the function returns, so none is destroyed while
  // snapshots are being taken.
  std::vector<std::shared_ptr<clashapi::trafficontrol::TCPConn>> flows;
  for (int64_t i = 0; i < state.range(0); i++) {
    adapter::InboundContext m;
    m.inbound = "mixed-in";
    m.inbound_type = "mixed";
    m.network = "tcp";
    // The modulo keeps the port between 10000 and 59999, inside 16 bits whatever the flow count;
    // flow 9999 gets 19999.
    m.source = Socksaddr(*IPAddr::Parse("127.0.0.1"), static_cast<uint16_t>(10000 + i % 50000));
    m.destination = Socksaddr::FromHostPort("host" + std::to_string(i) + ".example.com", 443);
    m.domain = "host" + std::to_string(i) + ".example.com";
    auto t = clashapi::trafficontrol::NewTCPTracker(std::make_shared<IdleStream>(), manager, nullptr, nullptr,
                                                    nullptr, m);
    // No traffic passes through the idle streams, so the counters are set by hand, with values
    // that differ from flow to flow.
    t->mutable_metadata().Upload = 123456 + i;
    t->mutable_metadata().Download = 7654321 + i;
    flows.push_back(std::move(t));
  }
  clashapi::Request req(clashapi::http::verb::get, "/connections", 11);
  size_t bytes = 0;
  for (auto _ : state) {
    // The snapshot is taken anew in each iteration, so the time covers collecting the flows,
    // encoding the text and building the response, as well as freeing it.
    auto res =
        clashapi::JSONResponse(req, clashapi::http::status::ok, manager->GetSnapshot().MarshalText());
    bytes = res.body().size();
    benchmark::DoNotOptimize(res);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["flows"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_Connections)->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
