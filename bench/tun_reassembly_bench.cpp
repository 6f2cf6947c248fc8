// The IP fragment reassembler's cost per datagram: one UDP datagram of 56 KiB
// cut into 8, 64 or 1024 fragments, fed in order, reversed and shuffled. The
// datagram's size stays the same, so what grows with the count is the cost of
// each fragment itself, not of its bytes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

#include "engine/common/tun/packet.h"

namespace {

using namespace corvane;
using namespace corvane::tun;

constexpr size_t kDatagram = 57344;  // 56 bytes (a multiple of 8) per piece at 1024 pieces

enum Order { kInOrder, kReversed, kShuffled };

struct Fragments {
  std::vector<std::vector<uint8_t>> packets;
  std::vector<IPPacket> parsed;  // into `packets`, in the order they are fed
};

Fragments Cut(size_t count, Order order) {
  const size_t piece = kDatagram / count;
  std::vector<uint8_t> payload(kDatagram - 8);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i * 131 + 7);
  Fragments f;
  f.packets = BuildUDP(Socksaddr(*IPAddr::Parse("198.18.0.2"), 40000),
                       Socksaddr(*IPAddr::Parse("192.0.2.1"), 53), payload, uint32_t(20 + piece), 7);
  if (f.packets.size() != count) std::abort();
  if (order == kReversed) std::reverse(f.packets.begin(), f.packets.end());
  if (order == kShuffled) std::shuffle(f.packets.begin(), f.packets.end(), std::mt19937(1));
  for (const auto& p : f.packets) {
    Malformed why;
    auto parsed = ParseIP(p, &why);
    if (!parsed || !parsed->fragment) std::abort();
    f.parsed.push_back(*parsed);
  }
  return f;
}

void BM_Reassemble(benchmark::State& state) {
  const auto f = Cut(size_t(state.range(0)), Order(state.range(1)));
  Reassembler r;
  for (auto _ : state) {
    std::optional<std::vector<uint8_t>> whole;
    for (const auto& p : f.parsed) {
      bool dropped = false;
      whole = r.Add(p, 0, &dropped);
    }
    if (!whole || whole->size() != 20 + kDatagram) {
      state.SkipWithError("the datagram did not come out whole");
      break;
    }
    benchmark::DoNotOptimize(whole->data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
  state.SetLabel(state.range(1) == kInOrder    ? "in order"
                 : state.range(1) == kReversed ? "reversed"
                                               : "shuffled");
}

BENCHMARK(BM_Reassemble)
    ->ArgsProduct({{8, 64, 1024}, {kInOrder, kReversed, kShuffled}})
    ->ArgNames({"fragments", "order"});

}  // namespace

BENCHMARK_MAIN();
