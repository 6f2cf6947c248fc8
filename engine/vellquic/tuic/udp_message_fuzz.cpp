// Datagrams as a TUIC association receives them, one after another (each
// behind a two-byte length), through the command check, the packet decoder
// and one defragger whose clock moves with the input. Whatever decodes must
// encode back to the same message, and no reassembled packet may be empty or
// above the largest UDP payload, nor may the defragger hold more than its
// entries.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/vellquic/tuic/protocol.h"

namespace {

using corvane::vellquic::hysteria2::UDPDefragger;
using corvane::vellquic::tuic::DatagramCommand;
using corvane::vellquic::tuic::DecodeUDPDatagram;
using corvane::vellquic::tuic::kCommandPacket;
using corvane::vellquic::tuic::PackUDPMessage;
using corvane::vellquic::tuic::UDPMessage;

constexpr size_t kMaxPayload = 65535;

bool SameMessage(const UDPMessage& a, const UDPMessage& b) {
  return a.session_id == b.session_id && a.packet_id == b.packet_id && a.fragment_id == b.fragment_id &&
         a.fragment_total == b.fragment_total && a.destination == b.destination && a.port == b.port &&
         std::vector<uint8_t>(a.data.begin(), a.data.end()) ==
             std::vector<uint8_t>(b.data.begin(), b.data.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto now = UDPDefragger::Clock::time_point() + std::chrono::hours(1);
  UDPDefragger defragger([&] { return now; }, kMaxPayload);
  size_t off = 0;
  while (off + 2 <= size) {
    size_t len = size_t(data[off]) << 8 | data[off + 1];
    off += 2;
    if (len > size - off) len = size - off;
    std::vector<uint8_t> datagram(data + off, data + off + len);
    off += len;
    if (!datagram.empty()) now += std::chrono::seconds(datagram[0] % 4);
    auto command = DatagramCommand(datagram);
    if (!command || *command != kCommandPacket) continue;
    UDPMessage msg;
    if (DecodeUDPDatagram(msg, std::vector<uint8_t>(datagram.begin() + 2, datagram.end()))) continue;
    auto packed = PackUDPMessage(msg);
    UDPMessage again;
    if (DecodeUDPDatagram(again, std::vector<uint8_t>(packed.begin() + 2, packed.end())) ||
        !SameMessage(msg, again)) {
      __builtin_trap();
    }
    auto whole = defragger.Feed(std::move(msg));
    if (whole && whole->fragment_total == 0 && (whole->data.empty() || whole->data.size() > kMaxPayload)) {
      __builtin_trap();
    }
    if (defragger.Pending() > UDPDefragger::kEntries) __builtin_trap();
  }
  return 0;
}
