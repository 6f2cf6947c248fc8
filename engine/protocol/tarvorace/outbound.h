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

#include "engine/adapter/adapter.h"
#include "engine/adapter/manager.h"
#include "engine/adapter/registry.h"
#include "engine/adapter/router.h"
#include "engine/protocol/tarvorace/association.h"
#include "engine/protocol/tarvorace/conn.h"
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

const Error& ErrRaceDisabledPort();  // "tarvo-race destination port is not allowlisted"
const Error& ErrRaceFlowLimit();     // "tarvo-race active-flow limit reached"

// Race flows one outbound keeps open at once.
inline constexpr int32_t kRaceMaxActiveFlows = 128;

class Outbound final : public adapter::Outbound,
                       public adapter::PacketConnectionHandlerEx,
                       public std::enable_shared_from_this<Outbound> {
 public:
  std::string Tag() const override { return tag_; }
  std::string Type() const override { return "tarvo-race"; }
  std::vector<std::string> Network() const override { return {"udp"}; }
  std::vector<std::string> Dependencies() const override {
    return fallback_tag_.empty() ? std::vector<std::string>{} : std::vector<std::string>{fallback_tag_};
  }

  // A race flow to one destination over every path of the path mode that
  // could be opened; a path that could not is logged and left out.
  asio::awaitable<Result<adapter::DatagramSocketPtr>> ListenPacket(ContextPtr ctx, Socksaddr destination) override;
  // "udp*" only: a race flow as a connected stream of datagrams.
  asio::awaitable<Result<adapter::StreamPtr>> DialContext(ContextPtr ctx, std::string network,
                                                          Socksaddr destination) override;
  // A routed UDP flow; everything but a SOCKS association is carried as a
  // fixed flow to the flow's one destination.
  void NewPacketConnectionEx(ContextPtr ctx, adapter::PacketConnPtr conn, adapter::InboundContext metadata,
                             adapter::OnClose on_close) override;

  // Race flows open now.
  int32_t ActiveFlows() const { return active_flows_.load(); }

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
  std::shared_ptr<adapter::OutboundManager> FallbackManager() const { return outbound_manager_.lock(); }
  const adapter::LoggerPtr& Logger() const { return logger_; }

  // How often SOCKS associations look for silent destinations and how long
  // one may stay silent; shorter only in tests.
  void SetAssociationTimings(AssociationTimings timings) { association_timings_ = timings; }

  // Warn with diagnostics on, else debug: path trouble is what diagnostics
  // are switched on to see.
  template <typename... Args>
  void RaceLog(const ContextPtr& ctx, const Args&... args) {
    if (!logger_) return;
    if (diagnostics_) {
      logger_->WarnContext(ctx, args...);
    } else {
      logger_->DebugContext(ctx, args...);
    }
  }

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
  // The manager owns this outbound: a strong reference would keep both alive.
  std::weak_ptr<adapter::OutboundManager> outbound_manager_;
  bool diagnostics_ = false;
  bool diagnostic_target_logging_ = false;
  AssociationTimings association_timings_;
  // The first event of each kind is logged once in the outbound's life.
  struct Observations {
    std::atomic<bool> queued{false}, response{false}, duplicate{false};
    std::array<std::atomic<bool>, kRacePathCount> path{};
  };
  std::shared_ptr<Observations> observations_ = std::make_shared<Observations>();
  RacePacketObserver FlowObserver(const ContextPtr& ctx);
  void ReportFlowStats(const std::shared_ptr<RacePacketConn>& flow, const ContextPtr& ctx, uint64_t ordinal);
  static asio::awaitable<void> RunFixedFlow(std::shared_ptr<Outbound> self, ContextPtr ctx,
                                            adapter::PacketConnPtr conn, adapter::InboundContext metadata,
                                            adapter::OnClose on_close);

  std::atomic<int32_t> active_flows_{0};
  std::atomic<int64_t> diagnostic_flow_id_{0};
};

// Checks the options in a fixed order and builds the record; the router is
// not used.
Result<std::shared_ptr<Outbound>> NewOutbound(const ContextPtr& ctx, adapter::RouterPtr router,
                                              adapter::LoggerPtr logger, const std::string& tag,
                                              const PacketRaceOutboundOptions& options);

}  // namespace corvane::tarvorace
