// Our WireGuard device without I/O: a packet's way from one device to the
// other (encryption, the wire message, decryption, the replay window and
// the source check), a handshake, and the allowed-IPs lookup among 10,000
// prefixes. The per-packet figure bounds what the tunnel can carry on one
// core; the namespace figures against wireguard-go are on the issue.
#include <benchmark/benchmark.h>

#include <string>

#include "wireguard/device.h"

namespace {

using namespace tarvo::wireguard;

struct Pair {
  Pair() {
    Key ka = GeneratePrivateKey();
    Key kb = GeneratePrivateKey();
    a.IpcSet("private_key=" + HexKey(ka) + "\npublic_key=" + HexKey(PublicKey(kb)) +
                 "\nendpoint=192.0.2.2:2\nallowed_ip=10.0.0.2/32",
             now);
    b.IpcSet("private_key=" + HexKey(kb) + "\npublic_key=" + HexKey(PublicKey(ka)) +
                 "\nendpoint=192.0.2.1:1\nallowed_ip=10.0.0.1/32",
             now);
    a.Up(now);
    b.Up(now);
  }
  // Moves every pending datagram across; the packets out of the tunnel are
  // counted and dropped.
  size_t Pump() {
    size_t delivered = 0;
    for (bool moved = true; moved;) {
      moved = false;
      Device::Datagram d;
      while (a.PollDatagram(&d)) {
        moved = true;
        b.ReceiveDatagram(d.data, from_a, now);
      }
      while (b.PollDatagram(&d)) {
        moved = true;
        a.ReceiveDatagram(d.data, from_b, now);
      }
      std::vector<uint8_t> p;
      while (b.PollPacket(&p)) ++delivered;
      while (a.PollPacket(&p)) ++delivered;
    }
    return delivered;
  }
  TimePoint now = TimePoint() + std::chrono::hours(1);
  UdpAddr from_a{tarvo::IPAddr::From4({192, 0, 2, 1}), 1};
  UdpAddr from_b{tarvo::IPAddr::From4({192, 0, 2, 2}), 2};
  Device a;
  Device b;
};

std::vector<uint8_t> Packet(size_t size) {
  std::vector<uint8_t> p(size, 0x5a);
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(size >> 8);
  p[3] = static_cast<uint8_t>(size);
  p[12] = 10, p[13] = 0, p[14] = 0, p[15] = 1;
  p[16] = 10, p[17] = 0, p[18] = 0, p[19] = 2;
  return p;
}

void BM_PacketThroughTwoDevices(benchmark::State& state) {
  Pair pair;
  auto packet = Packet(static_cast<size_t>(state.range(0)));
  pair.a.SendPacket(packet, pair.now);
  pair.Pump();
  size_t delivered = 0;
  for (auto _ : state) {
    pair.a.SendPacket(packet, pair.now);
    delivered += pair.Pump();
  }
  if (delivered != static_cast<size_t>(state.iterations())) state.SkipWithError("packets lost");
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PacketThroughTwoDevices)->Arg(64)->Arg(1400);

void BM_Handshake(benchmark::State& state) {
  for (auto _ : state) {
    Pair pair;
    pair.a.SendPacket(Packet(64), pair.now);
    if (pair.Pump() != 1) state.SkipWithError("no session");
  }
}
BENCHMARK(BM_Handshake);

void BM_AllowedIpsLookup10k(benchmark::State& state) {
  Device d;
  std::string conf = "private_key=" + HexKey(GeneratePrivateKey());
  for (int peer = 0; peer < 100; ++peer) {
    conf += "\npublic_key=" + HexKey(PublicKey(GeneratePrivateKey()));
    for (int i = 0; i < 100; ++i) {
      int n = peer * 100 + i;
      conf += "\nallowed_ip=10." + std::to_string(n >> 8) + "." + std::to_string(n & 255) + ".0/24";
    }
  }
  d.IpcSet(conf, TimePoint());
  uint32_t x = 1;
  for (auto _ : state) {
    x = x * 1664525 + 1013904223;
    auto ip =
        tarvo::IPAddr::From4({10, static_cast<uint8_t>((x >> 8) % 40), static_cast<uint8_t>(x >> 16), 9});
    benchmark::DoNotOptimize(d.Lookup(ip));
  }
}
BENCHMARK(BM_AllowedIpsLookup10k);

}  // namespace

BENCHMARK_MAIN();
