// Per-datagram costs of the Hysteria2 datagram path: Salamander (and
// Hysteria v1's XPlus) both ways against a plain copy of the same datagram
// (what every datagram costs without obfuscation), and the UDP message's
// packing, splitting and reassembly.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "engine/vellquic/hysteria/v1/xplus.h"
#include "engine/vellquic/hysteria2/salamander.h"
#include "engine/vellquic/hysteria2/udp_message.h"

namespace {

using namespace corvane::vellquic::hysteria2;

// Byte i holds i * 131 + 7 modulo 256, so the payload starts 7, 138, 13. 131 is odd, so all 256
// values appear before the pattern repeats, and each run gets the same bytes.
std::vector<uint8_t> Payload(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 131 + 7);
  return v;
}

const std::vector<uint8_t> kPassword = {'s', 'e', 'c', 'r', 'e', 't', '-', 'o', 'b', 'f', 's'};

void BM_PlainCopy(benchmark::State& state) {
  auto in = Payload(size_t(state.range(0)));
  std::vector<uint8_t> out;
  for (auto _ : state) {
    // The size is the same on each round, so only the first resize can allocate; after that the
    // loop costs little more than the copy.
    out.resize(in.size());
    std::memcpy(out.data(), in.data(), in.size());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_SalamanderObfuscate(benchmark::State& state) {
  // Null stands in the first argument because the benchmark only transforms bytes in memory and
  // sends nothing through conn.
  SalamanderPacketConn conn(nullptr, kPassword);
  auto in = Payload(size_t(state.range(0)));
  std::vector<uint8_t> out;
  for (auto _ : state) {
    conn.Obfuscate(in, out);
    benchmark::DoNotOptimize(out.data());
  }
  // Counts the payload's bytes, not the longer or shorter result, so the rate can be set directly
  // against the plain copy's at the same Arg.
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_SalamanderDeobfuscate(benchmark::State& state) {
  SalamanderPacketConn conn(nullptr, kPassword);
  std::vector<uint8_t> wire;
  conn.Obfuscate(Payload(size_t(state.range(0))), wire);
  std::vector<uint8_t> work(wire.size());
  for (auto _ : state) {
    std::memcpy(work.data(), wire.data(), wire.size());  // in place needs fresh bytes each round
    benchmark::DoNotOptimize(conn.Deobfuscate(work));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_XPlusScramble(benchmark::State& state) {
  corvane::vellquic::hysteria::XPlusPacketConn conn(nullptr, kPassword);
  auto in = Payload(size_t(state.range(0)));
  std::vector<uint8_t> out;
  for (auto _ : state) {
    conn.Scramble(in, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_XPlusUnscramble(benchmark::State& state) {
  corvane::vellquic::hysteria::XPlusPacketConn conn(nullptr, kPassword);
  std::vector<uint8_t> wire;
  conn.Scramble(Payload(size_t(state.range(0))), wire);
  std::vector<uint8_t> work(wire.size());
  for (auto _ : state) {
    std::memcpy(work.data(), wire.data(), wire.size());  // in place needs fresh bytes each round
    benchmark::DoNotOptimize(conn.Unscramble(work));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

UDPMessage Message(const std::vector<uint8_t>& payload) {
  UDPMessage m;
  m.session_id = 1;
  m.packet_id = 2;
  m.fragment_total = 1;
  m.destination = "203.113.100.101:54321";
  m.data = payload;
  return m;
}

void BM_UDPPack(benchmark::State& state) {
  auto payload = Payload(size_t(state.range(0)));
  auto m = Message(payload);
  for (auto _ : state) {
    auto d = m.Pack();
    benchmark::DoNotOptimize(d.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

// One round covers the whole way of a large message: split, pack each fragment to bytes, decode
// those bytes again and feed the result to one defragger that lives across rounds.
void BM_UDPSplitAndReassemble(benchmark::State& state) {
  auto payload = Payload(4096);
  auto m = Message(payload);
  UDPDefragger defrag;
  uint16_t id = 0;
  for (auto _ : state) {
    // A new id each round keeps the fragments apart from those of the round before, which went
    // through the same defragger. The counter is 16 bits wide and wraps from 65535 to 0.
    m.packet_id = ++id;
    auto frags = FragUDPMessage(m, 1197);
    std::optional<UDPMessage> whole;
    for (auto& f : *frags) {
      UDPMessage got;
      (void)DecodeUDPMessage(got, f.Pack());
      if (auto w = defrag.Feed(std::move(got))) whole = std::move(w);
    }
    benchmark::DoNotOptimize(whole->data.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 4096);
}

// Arg is the payload size in bytes that the function reads through state.range(0), so each of
// these lines registers two runs.
BENCHMARK(BM_PlainCopy)->Arg(64)->Arg(1252);
BENCHMARK(BM_SalamanderObfuscate)->Arg(64)->Arg(1252);
BENCHMARK(BM_SalamanderDeobfuscate)->Arg(64)->Arg(1252);
BENCHMARK(BM_XPlusScramble)->Arg(64)->Arg(1252);
BENCHMARK(BM_XPlusUnscramble)->Arg(64)->Arg(1252);
BENCHMARK(BM_UDPPack)->Arg(64)->Arg(1000);
BENCHMARK(BM_UDPSplitAndReassemble);

}  // namespace

BENCHMARK_MAIN();
