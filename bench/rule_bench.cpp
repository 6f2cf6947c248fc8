// Rule matching costs: a binary rule-set of 100,000 domain suffixes (made by
// the test writer) against a hash set of the same suffixes probed at every
// label boundary; the agent's rule list per flow; 100,000 ip_cidr prefixes.
// Load time and resident bytes are printed once, before the timed runs.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <new>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "bench/allocations.h"
#include "engine/adapter/service_map.h"
#include "engine/common/json.h"
#include "engine/common/srs/domain_set.h"
#include "engine/common/srs/read.h"
#include "engine/route/rule/item.h"
#include "engine/route/rule/rule.h"
#include "engine/route/rule/rule_set.h"

namespace {

using namespace corvane;

constexpr int kSuffixes = 100000;

// The index is in the first label, so all suffixes differ; the second label cycles through 211
// values. Suffix(212) is "s212.zone1.test".
std::string Suffix(int i) { return "s" + std::to_string(i) + ".zone" + std::to_string(i % 211) + ".test"; }

// Half the probes are under a suffix of the set, half under none.
std::vector<std::string> Probes() {
  std::vector<std::string> out;
  for (int i = 0; i < 4096; ++i) {
    int k = (i * 7919) % kSuffixes;
    out.push_back(i % 2 ? "cdn.www." + Suffix(k) : "cdn.www.s" + std::to_string(k) + ".other.test");
  }
  return out;
}

// Callers subtract two readings, so whatever was allocated before the first one cancels out.
size_t HeapInUse() { return mallinfo2().uordblks; }

class Router final : public adapter::Router {
 public:
  Error Start(adapter::StartStage) override { return {}; }
  Error Close() override { return {}; }
  Error Initialize(const std::vector<option::Rule>&, const std::vector<option::RuleSet>&) override {
    return {};
  }
  Error RouteConnection(ContextPtr, adapter::StreamPtr, adapter::InboundContext) override { return {}; }
  void RouteConnectionEx(ContextPtr, adapter::StreamPtr, adapter::InboundContext, adapter::OnClose) override {
  }
  Error RoutePacketConnection(ContextPtr, adapter::PacketConnPtr, adapter::InboundContext) override {
    return {};
  }
  void RoutePacketConnectionEx(ContextPtr, adapter::PacketConnPtr, adapter::InboundContext,
                               adapter::OnClose) override {}
  void AppendTracker(std::shared_ptr<adapter::ConnectionTracker>) override {}
  bool NeedFindProcess() const override { return false; }
  void ResetNetwork() override {}
  std::optional<std::shared_ptr<adapter::RuleSet>> RuleSetByTag(const std::string& tag) const override {
    auto it = sets.find(tag);
    if (it == sets.end()) return std::nullopt;
    return it->second;
  }
  std::vector<std::shared_ptr<adapter::Rule>> Rules() const override { return {}; }
  std::map<std::string, std::shared_ptr<adapter::RuleSet>> sets;
};

// Everything the benchmarks match against, built once. ctx and router have member initialisers, so
// they exist before the constructor body registers one in the other and before Build uses ctx.
struct Fixture {
  ContextPtr ctx = adapter::ContextWithServiceMap(Context::Background());
  std::shared_ptr<Router> router = std::make_shared<Router>();
  std::unordered_set<std::string> baseline;
  std::shared_ptr<adapter::RuleSet> suffix_set;
  rule::ItemPtr domain_item;
  std::shared_ptr<adapter::Rule> set_rule;
  std::vector<std::shared_ptr<adapter::Rule>> agent_rules;
  rule::ItemPtr cidr_item;
  std::vector<std::string> probes = Probes();

  Fixture() {
    adapter::RegisterService<adapter::Router>(ctx, router);
    std::string json = R"({"version":3,"rules":[{"domain_suffix":[)";
    // The comma goes before each entry except the first, which keeps the array valid JSON.
    for (int i = 0; i < kSuffixes; ++i) json += (i ? ",\"" : "\"") + Suffix(i) + "\"";
    json += "]}]}";
    std::string dir = "/tmp/tarvo-rule-bench";
    std::system(("mkdir -p " + dir).c_str());
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the script reads it.
    std::ofstream(dir + "/suffixes.json") << json;
    std::string cmd = "/usr/bin/python3 " TARVO_SOURCE_DIR "/tests/srs_writer.py <" + dir +
                      "/suffixes.json >" + dir + "/suffixes.srs";
    if (std::system(cmd.c_str()) != 0) std::abort();

    // Read after the JSON text is built and the script has ended. The text stays allocated across
    // both readings, so it does not count towards the set.
    size_t before = HeapInUse();
    auto t0 = std::chrono::steady_clock::now();
    option::RuleSet o;
    o.type = option::kRuleSetTypeLocal;
    o.tag = "suffixes";
    o.format = option::kRuleSetFormatBinary;
    o.local_options.path = dir + "/suffixes.srs";
    auto set = rule::NewRuleSet(ctx, nullptr, o);
    if (!set) std::abort();
    // The clock stops before the second heap reading, so that walk is not part of the load time.
    auto t1 = std::chrono::steady_clock::now();
    size_t set_bytes = HeapInUse() - before;
    suffix_set = *set;
    // A set must be entered here under its tag before a rule naming it is built and started, or
    // RuleSetByTag has nothing to return.
    router->sets["suffixes"] = suffix_set;

    before = HeapInUse();
    for (int i = 0; i < kSuffixes; ++i) baseline.insert(Suffix(i));
    size_t baseline_bytes = HeapInUse() - before;
    std::printf("binary set of %d suffixes: load %.1f ms, %zu bytes; baseline hash set %zu bytes (%.2fx)\n",
                kSuffixes, std::chrono::duration<double, std::milli>(t1 - t0).count(), set_bytes,
                baseline_bytes, double(set_bytes) / double(baseline_bytes));

    // Reads the same file a second time to get at the bare domain matcher, so BM_DomainItem can
    // time the item without the rule around it. Taking rules[0] relies on the JSON above holding
    // exactly one rule.
    auto file = srs::Read(
        [&] {
          std::ifstream f(o.local_options.path, std::ios::binary);
          std::stringstream s;
          s << f.rdbuf();
          return s.str();
        }(),
        false);
    domain_item = rule::NewRawDomainItem(std::static_pointer_cast<const srs::DomainMatcher>(
        file->options.rules[0].default_options.domain_matcher));
    set_rule = Build(R"({"rule_set":"suffixes","outbound":"block"})");

    // The agent's kinds: inbound, network, port, private destination,
    // process path regex; a logical rule; a set of 10 rules.
    option::RuleSet ten;
    ten.tag = "ten";
    std::string ten_json = R"({"tag":"ten","rules":[)";
    for (int i = 0; i < 10; ++i)
      ten_json += (i ? "," : "") + std::string(R"({"port":)") + std::to_string(40000 + i) + "}";
    ten_json += "]}";
    auto parsed = ParseJSON(ten_json);
    // Decode returns an Error that tests true on failure, hence no negation, unlike the parsed
    // result beside it.
    if (!parsed || ten.Decode(ctx, *parsed)) std::abort();
    auto ten_set = rule::NewRuleSet(ctx, nullptr, ten);
    if (!ten_set) std::abort();
    router->sets["ten"] = *ten_set;
    // List order is match order in BM_AgentRuleList. These are raw strings, so only JSON unescapes
    // the backslashes: the path pattern becomes (?i)(^|[\\/])game\.exe$, which accepts game.exe in
    // any case after either separator.
    for (const char* r : {
             R"({"inbound":"tun-in","network":"udp","port":[27015,3478],"outbound":"race"})",
             R"({"ip_is_private":true,"outbound":"direct"})",
             R"({"process_path_regex":"(?i)(^|[\\\\/])game\\.exe$","outbound":"proxy"})",
             R"({"type":"logical","mode":"and","rules":[{"network":"tcp"},{"port":443}],"outbound":"proxy"})",
             R"({"rule_set":"ten","outbound":"proxy"})",
             R"({"network":"udp","outbound":"race"})",
         }) {
      agent_rules.push_back(Build(r));
    }

    std::vector<std::string> prefixes;
    for (int i = 0; i < kSuffixes; ++i) {
      prefixes.push_back(std::to_string(1 + (i >> 12) % 223) + "." + std::to_string((i >> 4) & 255) + "." +
                         std::to_string((i & 15) * 16) + ".0/24");
    }
    auto cidr = rule::NewIPCIDRItem(false, prefixes);
    if (!cidr) std::abort();
    cidr_item = std::move(*cidr);
  }

  // Parses, decodes, builds and starts one rule, aborting at the first failure, so a benchmark
  // cannot run on a half-built rule.
  std::shared_ptr<adapter::Rule> Build(const char* json) {
    option::Rule options;
    auto parsed = ParseJSON(json);
    if (!parsed || options.Decode(ctx, *parsed)) std::abort();
    auto r = rule::NewRule(ctx, nullptr, options, false);
    if (!r || (*r)->Start()) std::abort();
    return *r;
  }
};

// The static is constructed on the first call and shared by all benchmark threads, which therefore
// call Match on the same objects at once.
Fixture& F() {
  static Fixture f;
  return f;
}

adapter::InboundContext HostFlow(const std::string& host) {
  adapter::InboundContext m;
  m.network = "tcp";
  m.destination = Socksaddr::FromFqdn(host, 443);
  return m;
}

void Report(benchmark::State& state, uint64_t allocations) {
  // Counters are summed over threads, so this rate is the total for all of them.
  state.counters["lookups/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  // Each thread divides its own count by its own iterations, so the sum must be averaged: four
  // threads at 2 each report 2, not 8. The max avoids dividing by zero.
  state.counters["allocs/op"] = benchmark::Counter(
      double(allocations) / double(std::max<int64_t>(1, state.iterations())), benchmark::Counter::kAvgThreads);
}

void BM_BaselineHashSet(benchmark::State& state) {
  auto& f = F();
  size_t i = 0, hits = 0;
  uint64_t a0 = bench::ThreadAllocations();
  for (auto _ : state) {
    std::string_view host = f.probes[i++ % f.probes.size()];
    bool hit = false;
    for (size_t at = 0; !hit && at != std::string_view::npos;) {
      // The set is keyed by std::string without transparent lookup, so each try needs a string
      // copy, and its allocations count in allocs/op.
      hit = f.baseline.count(std::string(host.substr(at))) != 0;
      at = host.find('.', at);
      if (at != std::string_view::npos) ++at;
    }
    hits += hit;
  }
  benchmark::DoNotOptimize(hits);
  Report(state, bench::ThreadAllocations() - a0);
}

void BM_DomainItem(benchmark::State& state) {
  auto& f = F();
  std::vector<adapter::InboundContext> flows;
  // Flows are built ahead of the loop and before the first allocation reading, so only matching is
  // measured.
  for (const auto& p : f.probes) flows.push_back(HostFlow(p));
  size_t i = 0, hits = 0;
  adapter::RuleMatchFlags flags;
  uint64_t a0 = bench::ThreadAllocations();
  for (auto _ : state) hits += f.domain_item->Match(flows[i++ % flows.size()], flags);
  benchmark::DoNotOptimize(hits);
  Report(state, bench::ThreadAllocations() - a0);
}

void BM_RouteRuleNamingTheSet(benchmark::State& state) {
  auto& f = F();
  std::vector<adapter::InboundContext> flows;
  for (const auto& p : f.probes) flows.push_back(HostFlow(p));
  size_t i = 0, hits = 0;
  uint64_t a0 = bench::ThreadAllocations();
  for (auto _ : state) {
    // Fresh flags for each lookup, so nothing one match sets carries into the next.
    adapter::RuleMatchFlags flags;
    hits += f.set_rule->Match(flows[i++ % flows.size()], flags);
  }
  benchmark::DoNotOptimize(hits);
  Report(state, bench::ThreadAllocations() - a0);
}

// The flow is picked to walk the list instead of stopping early: tcp misses the udp rules, port
// 8080 misses 443 and 40000 to 40009, and other.exe misses the path pattern.
void BM_AgentRuleList(benchmark::State& state) {
  auto& f = F();
  auto owner = std::make_shared<adapter::ConnectionOwner>();
  owner->process_path = "C:\\Program Files\\Other\\other.exe";
  adapter::InboundContext flow;
  flow.inbound = "mixed-in";
  flow.network = "tcp";
  flow.source = Socksaddr::FromHostPort("192.168.1.20", 50000);
  flow.destination = Socksaddr::FromHostPort("203.0.113.9", 8080);
  flow.process_info = owner;
  size_t matched = 0;
  uint64_t a0 = bench::ThreadAllocations();
  for (auto _ : state) {
    for (const auto& r : f.agent_rules) {
      adapter::RuleMatchFlags flags;
      if (r->Match(flow, flags)) {
        ++matched;
        // The first matching rule decides, so later ones cost nothing for that flow.
        break;
      }
    }
  }
  benchmark::DoNotOptimize(matched);
  Report(state, bench::ThreadAllocations() - a0);
}

void BM_IPCIDR100k(benchmark::State& state) {
  auto& f = F();
  std::vector<adapter::InboundContext> flows;
  for (int i = 0; i < 4096; ++i) {
    adapter::InboundContext m;
    m.destination =
        Socksaddr(*IPAddr::Parse(std::to_string(1 + (i * 31) % 250) + "." + std::to_string(i & 255) + "." +
                                 std::to_string((i * 7) & 255) + ".1"),
                  443);
    flows.push_back(m);
  }
  size_t i = 0, hits = 0;
  adapter::RuleMatchFlags flags;
  uint64_t a0 = bench::ThreadAllocations();
  for (auto _ : state) hits += f.cidr_item->Match(flows[i++ % flows.size()], flags);
  benchmark::DoNotOptimize(hits);
  Report(state, bench::ThreadAllocations() - a0);
}

BENCHMARK(BM_BaselineHashSet)->Threads(1)->Threads(4);
BENCHMARK(BM_DomainItem)->Threads(1)->Threads(4);
BENCHMARK(BM_RouteRuleNamingTheSet)->Threads(1)->Threads(4);
BENCHMARK(BM_AgentRuleList);
BENCHMARK(BM_IPCIDR100k)->Threads(1)->Threads(4);

}  // namespace

int main(int argc, char** argv) {
  F();  // load and sizes first, outside every timed run
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
