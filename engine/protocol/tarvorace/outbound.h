#pragma once
// The "tarvo-race" outbound's record, built from its options after every check
// passes. It sends game UDP over up to four paths at once: "direct" and up to
// three relays.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/adapter/manager.h"
#include "engine/adapter/registry.h"
#include "engine/adapter/router.h"
#include "engine/protocol/tarvorace/frame.h"
#include "engine/protocol/tarvorace/options.h"

namespace corvane::tarvorace {

inline constexpr int kDefaultRacePayload = 1129;
inline constexpr size_t kRacePathCount = 4;
// Labels of the paths in every log line, by path index.
inline constexpr std::array<std::string_view, kRacePathCount> racePathLabels = {"direct", "relay1", "relay2",
                                                                                "relay3"};

// The race key in its accepted encodings: 64 hexadecimal digits, else base64
// (URL alphabet without and with padding, then the standard one without and
// with padding) of at least 32 bytes, used whole whatever its length.
std::optional<std::vector<uint8_t>> DecodeKey(std::string_view text);

class Outbound {
 public:
  std::string Tag() const { return tag_; }
  std::string Type() const { return "tarvo-race"; }
  std::vector<std::string> Network() const { return {"udp"}; }
  std::vector<std::string> Dependencies() const {
    return fallback_tag_.empty() ? std::vector<std::string>{} : std::vector<std::string>{fallback_tag_};
  }

  const std::string& PathMode() const { return path_mode_; }
  // The endpoint of each path; relay2 and relay3 have none when not configured.
  const std::array<std::optional<Socksaddr>, kRacePathCount>& Endpoints() const { return endpoints_; }
  const RaceSessionID& SessionID() const { return session_id_; }
  const std::vector<uint8_t>& Key() const { return key_; }
  const std::set<uint16_t>& AllowedPorts() const { return allowed_port_; }
  bool AllowAnyPort() const { return allow_any_port_; }
  int MaxPayloadSize() const { return max_payload_size_; }
  const std::string& FallbackTag() const { return fallback_tag_; }
  bool Diagnostics() const { return diagnostics_; }
  bool DiagnosticTargetLogging() const { return diagnostic_target_logging_; }
  // Every path dials with the same dialer.
  const std::shared_ptr<adapter::Dialer>& PathDialer(size_t path) const { return dialers_[path]; }

 private:
  friend Result<std::shared_ptr<Outbound>> NewOutbound(const ContextPtr&, adapter::RouterPtr, adapter::LoggerPtr,
                                                       const std::string&, const PacketRaceOutboundOptions&);
  std::string tag_;
  std::array<std::shared_ptr<adapter::Dialer>, kRacePathCount> dialers_;
  std::shared_ptr<adapter::DNSRouter> dns_router_;
  adapter::LoggerPtr logger_;
  std::array<std::optional<Socksaddr>, kRacePathCount> endpoints_;
  std::string path_mode_;
  RaceSessionID session_id_{};
  std::vector<uint8_t> key_;
  std::set<uint16_t> allowed_port_;
  bool allow_any_port_ = false;
  int max_payload_size_ = kDefaultRacePayload;
  std::string fallback_tag_;
  std::shared_ptr<adapter::OutboundManager> outbound_manager_;
  bool diagnostics_ = false;
  bool diagnostic_target_logging_ = false;
  std::atomic<int32_t> active_flows_{0};
  std::atomic<int64_t> diagnostic_flow_id_{0};
};

// Checks the options in a fixed order and builds the record; the router is
// not used.
Result<std::shared_ptr<Outbound>> NewOutbound(const ContextPtr& ctx, adapter::RouterPtr router,
                                              adapter::LoggerPtr logger, const std::string& tag,
                                              const PacketRaceOutboundOptions& options);

}  // namespace corvane::tarvorace
