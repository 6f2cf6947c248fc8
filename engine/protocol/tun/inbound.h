#pragma once
// The "tun" inbound: opens a virtual adapter, runs a stack on it and hands
// every flow the stack terminates to the router, after asking the router's
// pre-match whether to take it at all.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/adapter/adapter.h"
#include "engine/adapter/router.h"
#include "engine/adapter/rule.h"
#include "engine/common/taskmonitor/monitor.h"
#include "engine/common/tun/tun.h"
#include "engine/log/logger.h"
#include "engine/option/tun.h"

namespace corvane::adapter {
class InboundRegistry;
}

namespace corvane::tun {

// A context key whose boolean true keeps the adapter off the system's DNS
// settings; any other value, or none, leaves DNS hijacking on.
inline const ContextKey<bool> windowsPreserveSystemDNSKey{"windowsPreserveSystemDNSKey"};

// The uid-range texts "start:end" appended to `ranges`; each side a 32-bit
// number in base 16 (0x), 8 (0o or a leading 0), 2 (0b) or 10.
Result<std::vector<Range>> parseRange(std::vector<Range> ranges, const std::vector<std::string>& texts);

class Inbound final : public adapter::Inbound, public Handler, public std::enable_shared_from_this<Inbound> {
 public:
  static Result<std::shared_ptr<Inbound>> New(ContextPtr ctx, adapter::RouterPtr router,
                                              std::shared_ptr<log::ContextLogger> logger, std::string tag,
                                              option::TunInboundOptions options);
  ~Inbound() override;

  std::string Type() const override { return "tun"; }
  std::string Tag() const override { return tag_; }
  Error Start(adapter::StartStage stage) override;
  Error Close() override;

  // Handler
  void NewConnectionEx(ContextPtr ctx, adapter::StreamPtr conn, Socksaddr source, Socksaddr destination,
                       adapter::OnClose on_close) override;
  void NewPacketConnectionEx(ContextPtr ctx, adapter::PacketConnPtr conn, Socksaddr source, Socksaddr destination,
                             adapter::OnClose on_close) override;
  asio::awaitable<Result<adapter::DirectRouteDestinationPtr>> PrepareConnection(
      std::string network, Socksaddr source, Socksaddr destination, adapter::DirectRouteContextPtr route_context,
      std::chrono::nanoseconds timeout) override;

  // What the device was, or will be, opened with.
  const Options& TunOptions() const { return tun_options_; }
  std::chrono::nanoseconds UDPTimeout() const { return udp_timeout_; }
  const std::string& StackName() const { return stack_; }
  std::shared_ptr<Stack> TunStack() const { return tun_stack_; }
  std::shared_ptr<Tun> TunIf() const { return tun_if_; }

  // How long a step may take before the watchdog warns.
  static constexpr std::chrono::seconds kWatchdogTimeout{10};

 private:
  Inbound() = default;
  Error StartStart();
  Error PostStart();
  // The record of a flow: this inbound, its type, the two ends.
  adapter::InboundContext FlowMetadata(const Socksaddr& source, const Socksaddr& destination) const;

  std::string tag_;
  ContextPtr ctx_;
  adapter::RouterPtr router_;
  std::shared_ptr<adapter::NetworkManager> network_manager_;
  std::shared_ptr<log::ContextLogger> logger_;
  Options tun_options_;
  std::chrono::nanoseconds udp_timeout_{0};
  std::string stack_;
  std::shared_ptr<Tun> tun_if_;
  std::shared_ptr<Stack> tun_stack_;
  std::shared_ptr<JsonValue> platform_options_;
  std::vector<std::shared_ptr<adapter::RuleSet>> route_rule_set_;
  std::vector<std::shared_ptr<adapter::RuleSet>> route_exclude_rule_set_;
  std::vector<std::shared_ptr<const srs::IPSet>> route_address_set_;
  std::vector<std::shared_ptr<const srs::IPSet>> route_exclude_address_set_;
  bool registered_interface_ = false;
  std::mutex close_mu_;
};

// The "tun" inbound type (register.cpp).
void Register(adapter::InboundRegistry& registry);

}  // namespace corvane::tun
