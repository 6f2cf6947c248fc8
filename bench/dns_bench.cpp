// DNS: Debian's dnsperf over 1,000 names against dnsmasq on loopback (host
// records) and, in the same run, against the hijack handler on a loopback UDP
// socket whose router sends misses to that dnsmasq through a "udp" server on
// one engine thread; then the cost of one in-process cache-hit Exchange.
//
//   dns_bench [--seconds=10] [--names=1000] [--only=cache-hit|hijack|latency] [--pin=S,C]
//
// Rows: queries per second with 100 queries outstanding, the server's CPU per
// query in that run, and average latency at a fixed 2,000 queries per second;
// the hijack's rows with the cache warm and with the cache off (what
// forwarding adds). --pin=S,C puts each server (dnsmasq, each engine thread)
// on core S and dnsperf on core C: a core each, so the ratio of queries per
// second is the ratio of CPU per query.
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <sstream>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/process.h"
#include "engine/adapter/lifecycle.h"
#include "engine/adapter/service_map.h"
#include "engine/adapter/socket_conn.h"
#include "engine/dns/hijack.h"
#include "engine/dns/router.h"
#include "bench/allocations.h"
#include "engine/dns/testing/server.h"
#include "engine/dns/transport_manager.h"
#include "engine/include/registry.h"
#include "engine/log/factory.h"
#include "engine/option/dns.h"
#include "engine/protocol/dns/rdata.h"

namespace corvane::dns {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct Perf {
  double qps = 0;
  double latency_ms = 0;
  double lost = 0;
  double cpu_us = 0;  // the server's CPU per query answered
  bool ok = false;
};

// User and system CPU seconds of a process or thread, from its stat file.
double CpuSeconds(const std::string& stat_path) {
  std::ifstream in(stat_path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  // Fields after the command: state is the 3rd field; utime and stime the 14th and 15th.
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i >= 14) ticks += std::atof(field.c_str());
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

void PinTo(pid_t task, int core) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(core, &set);
  if (::sched_setaffinity(task, sizeof(set), &set) != 0) std::perror("sched_setaffinity");
}

// Standard output of a shell command.
std::string Run(const std::string& command) { return tarvo::testing::Run(command).second; }

double After(const std::string& text, const std::string& label) {
  auto at = text.find(label);
  if (at == std::string::npos) return -1;
  return std::atof(text.c_str() + at + label.size());
}

// dnsperf on one thread and one socket: 100 outstanding, or a fixed rate;
// `server_stat` is the stat file of the server's process or thread, for its
// CPU; `core` >= 0 pins dnsperf.
Perf Dnsperf(uint16_t port, const std::string& names, int seconds, int rate, const std::string& server_stat,
             int core) {
  std::string cmd = "dnsperf -s 127.0.0.1 -p " + std::to_string(port) + " -d " + names + " -l " +
                    std::to_string(seconds) + " -c 1 -T 1 -q 100 -t 2";
  if (rate > 0) cmd += " -Q " + std::to_string(rate);
  if (core >= 0) cmd = "taskset -c " + std::to_string(core) + " " + cmd;
  double cpu_before = CpuSeconds(server_stat);
  std::string out = Run(cmd + " 2>&1");
  double cpu = CpuSeconds(server_stat) - cpu_before;
  Perf p;
  p.qps = After(out, "Queries per second:");
  p.latency_ms = After(out, "Average Latency (s):") * 1000;
  p.lost = After(out, "Queries lost:");
  p.ok = p.qps > 0;
  if (p.ok) p.cpu_us = cpu * 1e6 / (p.qps * seconds);
  if (!p.ok) std::fprintf(stderr, "dnsperf failed:\n%s\n", out.c_str());
  return p;
}

// One engine thread: a router over a "udp" server to dnsmasq, and the hijack
// handler on its own loopback UDP port.
class Engine {
 public:
  // `core` >= 0 pins the engine's thread.
  Engine(uint16_t dnsmasq_port, bool cache, uint32_t capacity, int core) : guard_(asio::make_work_guard(io_)) {
    auto ctx = adapter::ContextWithServiceMap(Context::Background());
    adapter::RegisterService<asio::io_context>(ctx, std::shared_ptr<asio::io_context>(&io_, [](auto*) {}));
    ctx_ = include::Context(ctx);
    auto logger = log::NewNOPFactory()->NewLogger("dns");
    auto registry = adapter::LookupService<adapter::DNSTransportRegistry>(ctx_);
    transports_ = std::make_shared<TransportManager>(logger, registry, "dnsmasq");
    adapter::RegisterService<adapter::DNSTransportManager>(ctx_, transports_);
    auto server = std::make_shared<option::RemoteDNSServerOptions>();
    server->address.server = "127.0.0.1";
    server->address.server_port = dnsmasq_port;
    if (Error err = transports_->Create(ctx_, logger, "dnsmasq", "udp", server)) Fail(err);
    option::DNSOptions options;
    options.raw.client.disable_cache = !cache;
    options.raw.client.cache_capacity = capacity;
    router_ = std::make_shared<Router>(ctx_, logger, transports_, options);
    if (Error err = router_->Initialize({})) Fail(err);
    for (auto stage : adapter::ListStartStages()) {
      if (Error err = transports_->Start(stage)) Fail(err);
      if (Error err = router_->Start(stage)) Fail(err);
    }
    asio::ip::udp::socket socket(asio::make_strand(io_), {asio::ip::make_address("127.0.0.1"), 0});
    port_ = socket.local_endpoint().port();
    auto conn = adapter::NewUdpConn(std::move(socket));
    adapter::InboundContext metadata;
    metadata.inbound = "bench";
    asio::co_spawn(io_, NewDNSPacketConnection(ctx_, router_, conn, {}, metadata, 24h), asio::detached);
    std::promise<pid_t> tid;
    thread_ = std::thread([this, &tid, core] {
      if (core >= 0) PinTo(0, core);
      tid.set_value(static_cast<pid_t>(::syscall(SYS_gettid)));
      io_.run();
    });
    tid_ = tid.get_future().get();
  }
  // The stat file of the engine's thread.
  std::string Stat() const {
    return "/proc/" + std::to_string(::getpid()) + "/task/" + std::to_string(tid_) + "/stat";
  }
  ~Engine() {
    router_->Close();
    transports_->Close();
    io_.stop();
    thread_.join();
  }
  uint16_t port() const { return port_; }

  // Mean time and heap allocations of one Exchange answered from the cache.
  std::pair<double, double> CacheHit(int rounds) {
    Message query;
    query.id = 1;
    query.recursion_desired = true;
    query.question.push_back({"n1.bench.test.", kTypeA, kClassINET});
    std::vector<std::shared_ptr<Message>> queries;
    for (int i = 0; i < rounds + 1; ++i) queries.push_back(std::make_shared<Message>(query));
    auto run = [&]() -> asio::awaitable<std::pair<double, double>> {
      // The first fills the cache.
      auto first = co_await router_->Exchange(ctx_, queries[0], {});
      if (!first.ok()) Fail(first.error());
      auto start = std::chrono::steady_clock::now();
      const uint64_t allocations = bench::Allocations();
      for (int i = 1; i <= rounds; ++i) {
        auto r = co_await router_->Exchange(ctx_, queries[i], {});
        if (!r.ok()) Fail(r.error());
      }
      const uint64_t allocated = bench::Allocations() - allocations;
      double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
      co_return std::make_pair(ns / rounds, double(allocated) / rounds);
    };
    return asio::co_spawn(io_, run(), asio::use_future).get();
  }

 private:
  [[noreturn]] static void Fail(const Error& err) {
    std::fprintf(stderr, "engine: %s\n", err.Text().c_str());
    std::exit(1);
  }

  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  ContextPtr ctx_;
  std::shared_ptr<TransportManager> transports_;
  std::shared_ptr<Router> router_;
  uint16_t port_ = 0;
  std::thread thread_;
  pid_t tid_ = 0;
};

int Main(int argc, char** argv) {
  int seconds = 10;
  int names = 1000;
  bool only_cache_hit = false;
  bool only_hijack = false;
  bool only_latency = false;  // the fixed-rate rows alone, dnsmasq and the warm hijack taking turns
  int server_core = -1, client_core = -1;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.starts_with("--seconds=")) seconds = std::atoi(a.c_str() + 10);
    if (a.starts_with("--names=")) names = std::atoi(a.c_str() + 8);
    if (a == "--only=cache-hit") only_cache_hit = true;
    if (a == "--only=hijack") only_hijack = true;
    if (a == "--only=latency") only_latency = true;
    if (a.starts_with("--pin=")) {
      server_core = std::atoi(a.c_str() + 6);
      auto comma = a.find(',');
      if (comma != std::string::npos) client_core = std::atoi(a.c_str() + comma + 1);
    }
  }
  if (Run("command -v dnsperf").empty() || Run("command -v dnsmasq").empty()) {
    std::fprintf(stderr, "dnsperf and dnsmasq are needed\n");
    return 1;
  }
  std::printf("load: %s", Run("uptime").c_str());
  // dnsmasq gives its own records a TTL of 0 unless told otherwise, and an
  // answer with TTL 0 is not cached.
  std::vector<std::string> records = {"--local-ttl=300"};
  std::string names_file = "/tmp/dns_bench_names." + std::to_string(::getpid());
  {
    std::ofstream out(names_file);
    for (int i = 0; i < names; ++i) {
      std::string name = "n" + std::to_string(i) + ".bench.test";
      records.push_back("--host-record=" + name + ",10." + std::to_string(i / 65536 % 256) + "." +
                        std::to_string(i / 256 % 256) + "." + std::to_string(i % 256));
      out << name << " A\n";
    }
  }
  testing::Dnsmasq dnsmasq(records);
  if (!dnsmasq.ready()) {
    std::fprintf(stderr, "dnsmasq did not start\n");
    return 1;
  }
  if (server_core >= 0) PinTo(dnsmasq.pid(), server_core);
  std::string dnsmasq_stat = "/proc/" + std::to_string(dnsmasq.pid()) + "/stat";
  Engine cached(dnsmasq.port(), true, uint32_t(names), server_core);
  if (only_cache_hit) {
    auto [ns, allocs] = cached.CacheHit(100000);
    std::printf("in-process cache-hit Exchange: %.0f ns, %.1f heap allocations\n", ns, allocs);
    return 0;
  }
  // Every name once through the cached engine: the cache is warm.
  Dnsperf(cached.port(), names_file, 2, 0, cached.Stat(), client_core);
  if (only_hijack) {
    auto p = Dnsperf(cached.port(), names_file, seconds, 0, cached.Stat(), client_core);
    std::printf("hijack, cache warm: %.0f queries/s, %.2f us CPU per query\n", p.qps, p.cpu_us);
    return 0;
  }
  if (only_latency) {
    for (int round = 1; round <= 3; ++round) {
      auto d = Dnsperf(dnsmasq.port(), names_file, seconds, 2000, dnsmasq_stat, client_core);
      auto h = Dnsperf(cached.port(), names_file, seconds, 2000, cached.Stat(), client_core);
      std::printf("round %d: avg ms @2000/s dnsmasq %.3f, hijack %.3f (%.2f)\n", round, d.latency_ms,
                  h.latency_ms, h.latency_ms / d.latency_ms);
    }
    return 0;
  }
  // Not pinned: it forwards to dnsmasq, which has the server core.
  Engine uncached(dnsmasq.port(), false, 0, -1);

  if (server_core >= 0) std::printf("servers on core %d, dnsperf on core %d\n", server_core, client_core);
  std::printf("\n%d names\n%-34s %14s %12s %16s %8s\n", names, "server", "queries/s@100", "CPU us/query",
              "avg ms @2000/s", "lost");
  struct Row {
    const char* name;
    uint16_t port;
    std::string stat;
    Perf load, fixed;
  };
  std::vector<Row> rows = {{"dnsmasq", dnsmasq.port(), dnsmasq_stat, {}, {}},
                           {"hijack, cache warm (1 thread)", cached.port(), cached.Stat(), {}, {}},
                           {"hijack, cache off (1 thread)", uncached.port(), uncached.Stat(), {}, {}}};
  for (auto& r : rows) {
    r.load = Dnsperf(r.port, names_file, seconds, 0, r.stat, client_core);
    r.fixed = Dnsperf(r.port, names_file, seconds, 2000, r.stat, client_core);
    std::printf("%-34s %14.0f %12.2f %16.3f %8.0f\n", r.name, r.load.qps, r.load.cpu_us, r.fixed.latency_ms,
                r.load.lost + r.fixed.lost);
  }
  std::printf("\nhijack/dnsmasq queries/s: %.2f (target >= 0.80)\n", rows[1].load.qps / rows[0].load.qps);
  std::printf("hijack/dnsmasq latency at 2000/s: %.2f (target <= 1.25)\n",
              rows[1].fixed.latency_ms / rows[0].fixed.latency_ms);
  std::printf("added latency of forwarding (cache off): %.3f ms\n",
              rows[2].fixed.latency_ms - rows[0].fixed.latency_ms);
  auto [ns, allocs] = cached.CacheHit(100000);
  std::printf("in-process cache-hit Exchange: %.0f ns, %.1f heap allocations\n", ns, allocs);
  std::remove(names_file.c_str());
  return 0;
}

}  // namespace
}  // namespace corvane::dns

int main(int argc, char** argv) { return corvane::dns::Main(argc, argv); }
