#pragma once
// The engine's connection router: every flow an inbound accepts enters here,
// is matched against the route rules (with sniffing, resolving and process
// lookup on the way) and is handed to its outbound or the connection manager.

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/adapter/manager.h"
#include "engine/adapter/router.h"
#include "engine/adapter/rule.h"
#include "engine/common/dialer/dialer.h"
#include "engine/common/process/searcher.h"
#include "engine/log/factory.h"
#include "engine/option/options.h"
#include "engine/route/process_cache.h"
#include "engine/route/replay.h"

namespace corvane::route {

using Duration = std::chrono::nanoseconds;

struct RouterHooks {
  // Unset: the engine's own inline, local and remote sets.
  std::function<Result<std::shared_ptr<adapter::RuleSet>>(
      const ContextPtr&, std::shared_ptr<log::ContextLogger>, const option::RuleSet&)>
      new_rule_set;
  std::function<Result<std::unique_ptr<process::Searcher>>(const process::Config&)> new_searcher;
};

// What matching decided for one flow.
struct MatchResult {
  std::shared_ptr<adapter::Rule> rule;  // null: the default outbound
  int index = -1;
  std::vector<adapter::PacketBuffer> buffers;
  std::deque<PeekedPacket> packets;
  Error fatal;
};

class Router final : public adapter::Router, public std::enable_shared_from_this<Router> {
 public:
  Router(const ContextPtr& ctx, std::shared_ptr<log::Factory> log_factory,
         const option::RouteOptions& options, const option::DNSOptions& dns_options, RouterHooks hooks);

  Error Initialize(const std::vector<option::Rule>& rules,
                   const std::vector<option::RuleSet>& rule_sets) override;
  Error Start(adapter::StartStage stage) override;
  Error Close() override;
  void AppendTracker(std::shared_ptr<adapter::ConnectionTracker> tracker) override;
  bool NeedFindProcess() const override { return need_find_process_; }
  void ResetNetwork() override;
  std::optional<std::shared_ptr<adapter::RuleSet>> RuleSetByTag(const std::string& tag) const override;
  std::vector<std::shared_ptr<adapter::Rule>> Rules() const override { return rules_; }

  Error RouteConnection(ContextPtr ctx, adapter::StreamPtr conn, adapter::InboundContext metadata) override;
  void RouteConnectionEx(ContextPtr ctx, adapter::StreamPtr conn, adapter::InboundContext metadata,
                         adapter::OnClose on_close) override;
  Error RoutePacketConnection(ContextPtr ctx, adapter::PacketConnPtr conn,
                              adapter::InboundContext metadata) override;
  void RoutePacketConnectionEx(ContextPtr ctx, adapter::PacketConnPtr conn, adapter::InboundContext metadata,
                               adapter::OnClose on_close) override;
  asio::awaitable<Result<adapter::DirectRouteDestinationPtr>> PreMatch(
      adapter::InboundContext metadata, adapter::DirectRouteContextPtr route_context,
      std::chrono::nanoseconds timeout, bool support_bypass) override;

  // Matching on its own, for the road of a flow and pre-match.
  Result<adapter::OutboundPtr> ChooseOutbound(const ContextPtr& ctx, const MatchResult& match,
                                              const std::string& network) const;
  asio::awaitable<MatchResult> MatchRule(ContextPtr ctx, adapter::InboundContext& metadata, bool pre_match,
                                         bool support_bypass, adapter::StreamPtr input_conn,
                                         adapter::PacketConnPtr input_packet_conn);

  // Whether the address belongs to this machine.
  bool IsLocalSource(const IPAddr& address) const;

 private:
  asio::awaitable<Error> RouteStream(ContextPtr ctx, adapter::StreamPtr conn,
                                     adapter::InboundContext metadata, adapter::OnClose on_close);
  asio::awaitable<Error> RoutePacket(ContextPtr ctx, adapter::PacketConnPtr conn,
                                     adapter::InboundContext metadata, adapter::OnClose on_close);
  // `self` keeps the router alive for the flow's whole road: its owner may let
  // go of it once the flow's on-close has run, while the road still logs.
  asio::awaitable<void> RouteStreamEx(std::shared_ptr<Router> self, ContextPtr ctx, adapter::StreamPtr conn,
                                      adapter::InboundContext metadata, adapter::OnClose on_close);
  asio::awaitable<void> RoutePacketEx(std::shared_ptr<Router> self, ContextPtr ctx,
                                      adapter::PacketConnPtr conn, adapter::InboundContext metadata,
                                      adapter::OnClose on_close);
  void LogRouteFailure(const ContextPtr& ctx, const Error& err);
  // A "hijack-dns" flow: its queries are answered through the DNS router.
  asio::awaitable<Error> HijackDNSStream(ContextPtr ctx, adapter::StreamPtr conn,
                                         adapter::InboundContext metadata);
  asio::awaitable<Error> HijackDNSPacket(ContextPtr ctx, adapter::PacketConnPtr conn,
                                         std::deque<PeekedPacket> packets, adapter::InboundContext metadata,
                                         adapter::OnClose on_close);
  void SearchProcessInfo(const ContextPtr& ctx, adapter::InboundContext& metadata);

  asio::awaitable<Error> ActionResolve(ContextPtr ctx, adapter::InboundContext& metadata,
                                       const adapter::RuleAction& action);
  asio::awaitable<Error> ActionSniff(ContextPtr ctx, adapter::InboundContext& metadata,
                                     const adapter::RuleAction& action, adapter::StreamPtr input_conn,
                                     adapter::PacketConnPtr input_packet_conn, MatchResult& result);
  Error StartRuleSets();

  // The managers' components hold the router (inbounds as their handler,
  // groups for their members), so it only looks the managers up: owning them
  // would keep the whole engine alive after it closed.
  std::optional<adapter::InboundPtr> InboundByTag(const std::string& tag) const;
  std::optional<adapter::OutboundPtr> OutboundByTag(const std::string& tag) const;
  adapter::OutboundPtr DefaultOutbound() const;

  ContextPtr ctx_;
  std::shared_ptr<log::ContextLogger> logger_;
  std::weak_ptr<adapter::InboundManager> inbound_;
  std::weak_ptr<adapter::OutboundManager> outbound_;
  std::shared_ptr<adapter::DNSRouter> dns_;
  std::shared_ptr<adapter::DNSTransportManager> dns_transport_;
  std::shared_ptr<adapter::ConnectionManager> connection_;
  std::shared_ptr<adapter::NetworkManager> network_;
  std::vector<std::shared_ptr<adapter::Rule>> rules_;
  bool need_find_process_ = false;
  // What the process searcher is told the rules select.
  std::function<bool(const std::string&)> process_selects_;
  std::vector<std::shared_ptr<adapter::RuleSet>> rule_sets_;
  std::map<std::string, std::shared_ptr<adapter::RuleSet>> rule_set_map_;
  std::unique_ptr<process::Searcher> process_searcher_;
  std::unique_ptr<ProcessCache> process_cache_;
  std::vector<std::shared_ptr<adapter::ConnectionTracker>> trackers_;
  RouterHooks hooks_;
};

Result<std::shared_ptr<adapter::Router>> NewRouter(const ContextPtr& ctx,
                                                   std::shared_ptr<log::Factory> log_factory,
                                                   const option::RouteOptions& options,
                                                   const option::DNSOptions& dns_options,
                                                   RouterHooks hooks = {});

// Rule predicates over option records: whether any rule (a logical rule
// through its members) satisfies cond.
bool HasRule(const std::vector<option::Rule>& rules,
             const std::function<bool(const option::DefaultRule&)>& cond);
bool HasDNSRule(const std::vector<option::DNSRule>& rules,
                const std::function<bool(const option::DefaultDNSRule&)>& cond);
bool IsProcessRule(const option::DefaultRule& rule);
bool IsProcessDNSRule(const option::DefaultDNSRule& rule);
bool IsWIFIRule(const option::DefaultRule& rule);
bool IsWIFIDNSRule(const option::DefaultDNSRule& rule);

// Installs the router and the connection manager among the engine's core
// constructors.
void RegisterCoreConstructors();

}  // namespace corvane::route
