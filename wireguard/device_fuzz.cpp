// libFuzzer entry for the device's parsers. The first byte chooses: odd, the
// rest is a configuration text; even, the rest is datagrams, each after a
// two-byte length, received by a device that is up, with the second bit of
// the first byte putting it under load. The device's key and its one peer
// are fixed, so an initiation that peer made once is a seed that mutates
// into the deeper paths.
#include <cstddef>
#include <cstdint>

#include "wireguard/device.h"

namespace {

using namespace tarvo::wireguard;

Key Fixed(uint8_t b) {
  Key k;
  k.fill(b);
  k[0] &= 248;
  k[31] = (k[31] & 127) | 64;
  return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto now = TimePoint() + std::chrono::hours(1);
  Device device(Device::Options{[] { return std::chrono::system_clock::time_point(); }, 1420});
  if (data[0] & 1) {
    (void)device.IpcSet(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1), now);
    (void)device.IpcGet();
    return 0;
  }
  tarvo::Error err =
      device.IpcSet("private_key=" + HexKey(Fixed(0x11)) + "\npublic_key=" + HexKey(PublicKey(Fixed(0x22))) +
                        "\nallowed_ip=10.0.0.0/8\nallowed_ip=fd00::/8\nendpoint=192.0.2.2:51820",
                    now);
  if (err) return 0;
  device.SetUnderLoad(data[0] & 2);
  device.Up(now);
  const UdpAddr from{tarvo::IPAddr::From4({192, 0, 2, 2}), 51820};
  std::vector<uint8_t> msg;
  Device::Datagram out;
  std::vector<uint8_t> packet;
  for (size_t at = 1; at + 2 <= size;) {
    size_t len = size_t{data[at]} << 8 | data[at + 1];
    at += 2;
    len = std::min(len, size - at);
    msg.assign(data + at, data + at + len);
    at += len;
    device.ReceiveDatagram(msg, from, now);
    while (device.PollDatagram(&out)) {
    }
    while (device.PollPacket(&packet)) {
    }
  }
  device.OnTimer(now + std::chrono::seconds(30));
  return 0;
}
