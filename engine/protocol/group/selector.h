#pragma once
// The "selector" outbound: stands for a list of member outbounds and sends
// everything through the selected one. The selection starts at the member the
// cache file remembers, else the configured default, else the first member,
// and changes only through SelectOutbound.

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/adapter/adapter.h"
#include "engine/adapter/manager.h"
#include "engine/adapter/router.h"
#include "engine/adapter/service_map.h"
#include "engine/protocol/group/interrupt.h"
#include "engine/protocol/group/options.h"

namespace corvane::group {

class Selector final : public adapter::OutboundGroup,
                       public adapter::Lifecycle,
                       public adapter::ConnectionHandlerEx,
                       public adapter::PacketConnectionHandlerEx,
                       public adapter::DirectRouteOutbound {
 public:
  static Result<std::shared_ptr<Selector>> New(const ContextPtr& ctx, adapter::RouterPtr router,
                                               adapter::LoggerPtr logger, const std::string& tag,
                                               const SelectorOutboundOptions& options);

  std::string Type() const override { return "selector"; }
  std::string Tag() const override { return tag_; }
  std::vector<std::string> Dependencies() const override { return tags_; }
  std::vector<std::string> All() const override { return tags_; }
  std::string Now() const override;
  std::vector<std::string> Network() const override;

  // Resolves the members and picks the first selection ("start" stage).
  Error Start(adapter::StartStage stage) override;
  Error Close() override { return {}; }

  // True when tag names a member, whether or not the selection changed.
  bool SelectOutbound(const std::string& tag);

  asio::awaitable<Result<adapter::StreamPtr>> DialContext(ContextPtr ctx, std::string network,
                                                          Socksaddr destination) override;
  asio::awaitable<Result<adapter::DatagramSocketPtr>> ListenPacket(ContextPtr ctx,
                                                                   Socksaddr destination) override;
  void NewConnectionEx(ContextPtr ctx, adapter::StreamPtr conn, adapter::InboundContext metadata,
                       adapter::OnClose on_close) override;
  void NewPacketConnectionEx(ContextPtr ctx, adapter::PacketConnPtr conn, adapter::InboundContext metadata,
                             adapter::OnClose on_close) override;

  Result<adapter::DirectRouteDestinationPtr> NewDirectRouteConnection(
      const adapter::InboundContext& metadata, adapter::DirectRouteContextPtr route_context,
      std::chrono::nanoseconds timeout) override;

  // Connections opened through the selector and still open.
  size_t TrackedCount() const { return interrupt_group_->Count(); }

 private:
  Selector() = default;
  adapter::OutboundPtr Selected() const { return std::atomic_load(&selected_); }

  // The manager owns the selector: a strong reference back would keep both
  // alive for ever, and so would the root context that holds the manager.
  std::weak_ptr<adapter::ServiceMap> services_;
  adapter::LoggerPtr logger_;
  std::weak_ptr<adapter::OutboundManager> outbound_manager_;
  std::shared_ptr<adapter::CacheFile> cache_file_;  // found at start
  std::shared_ptr<adapter::ConnectionManager> connection_manager_;
  std::string tag_;
  std::vector<std::string> tags_;
  std::string default_tag_;
  std::map<std::string, adapter::OutboundPtr> outbounds_;
  adapter::OutboundPtr selected_;  // swapped atomically
  std::shared_ptr<InterruptGroup> interrupt_group_ = std::make_shared<InterruptGroup>();
  bool interrupt_external_connections_ = false;
};

// The selected member's tag of a group (one level deep), else the tag.
std::string RealTag(const adapter::Outbound& outbound);

}  // namespace corvane::group
