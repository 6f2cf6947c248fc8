#pragma once
// The packet race's round trip per exit: for each exit in turn a probe-only
// profile, a proxy run without target executables on a free loopback port,
// three SOCKS5 UDP echoes through it, and the run stopped again before the
// next exit. Nothing here fails: every failure ends up in a sample.

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/app/core/async.h"
#include "desktop/app/domain/vpn_plugin/vpn_service_plugin.h"
#include "desktop/app/domain/vpn_plugin/windows_connection_profile.h"

namespace tarvo::app {

enum class WindowsPacketRaceProbeStatus { measured, noReply, profileUnavailable, failed };

struct WindowsPacketRaceLatencySample {
  WindowsPacketRaceProbeStatus status = WindowsPacketRaceProbeStatus::failed;
  std::optional<int> milliseconds;
  std::optional<int> httpStatus;
  std::optional<std::string> code;
  bool operator==(const WindowsPacketRaceLatencySample&) const = default;
};

struct WindowsPacketRaceLatencyResult {
  // One sample per exit, in the exits' order.
  std::vector<std::pair<WindowsRelay, WindowsPacketRaceLatencySample>> samples;
  std::optional<std::string> message;
};

class WindowsPacketRaceLatencyProbe {
 public:
  using Fetcher = std::function<void(WindowsRelay, Done<Result<std::string>>)>;
  using Starter = std::function<void(const std::string& config, Done<Result<bool>>)>;

  explicit WindowsPacketRaceLatencyProbe(const VpnServicePlugin& plugin) : plugin_(plugin) {}
  void measureAll(Fetcher fetch, Starter start, Done<WindowsPacketRaceLatencyResult> done) const;

 private:
  const VpnServicePlugin& plugin_;
};

// The lower median of up to three echo round trips through the SOCKS5 inbound
// on the port, in milliseconds; none when no echo came back.
void _measureSocks5UdpEcho(int port, Done<std::optional<int>> done);

// "TARVO-PR3-", the time in microseconds (6 bytes, most significant first),
// the attempt number's low byte and 16 secure random bytes.
std::string _makeNonce(int attempt);
inline constexpr unsigned char kEchoEnvelope[10] = {0x00, 0x00, 0x00, 0x01, 0x0A,
                                                    0xFA, 0x00, 0x01, 0x24, 0x7B};

}  // namespace tarvo::app
