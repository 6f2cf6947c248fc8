#pragma once
// Routers for inbound tests: one that only records the flows it is given, and
// one that also carries them straight to their destination.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/adapter/router.h"
#include "engine/testing/base.h"

namespace corvane::testing {

namespace asio = boost::asio;

// Serves only the Ex entry points and keeps every flow's metadata for the
// test to look at.
class FlowRecorder : public adapter::ConnectionRouterEx {
 public:
  Error RouteConnection(ContextPtr, adapter::StreamPtr, adapter::InboundContext) override;
  Error RoutePacketConnection(ContextPtr, adapter::PacketConnPtr, adapter::InboundContext) override;
  std::vector<adapter::InboundContext> Flows() const;
  // Waits up to two seconds for `n` flows to have been routed.
  bool WaitFlows(size_t n) const;

 protected:
  void Record(const adapter::InboundContext& m);

 private:
  mutable std::mutex mu_;
  std::vector<adapter::InboundContext> flows_;
};

// Routes every flow straight to its destination, as the router will. A TCP
// flow runs on its connection's strand, the dialed socket included: streams
// are only used from their own executor.
class DirectTestRouter : public FlowRecorder {
 public:
  explicit DirectTestRouter(std::shared_ptr<asio::io_context> io) : io_(std::move(io)) {}

  void RouteConnectionEx(ContextPtr, adapter::StreamPtr conn, adapter::InboundContext metadata,
                         adapter::OnClose on_close) override;
  void RoutePacketConnectionEx(ContextPtr, adapter::PacketConnPtr conn, adapter::InboundContext metadata,
                               adapter::OnClose on_close) override;

  // As a route rule with "udp_timeout" would; zero leaves the flow's own.
  std::chrono::nanoseconds udp_timeout{0};
  // When set, every socket is bound to this interface, as "default_interface"
  // binds the engine's own: traffic then leaves by it even where routes
  // would send it elsewhere (into a TUN adapter, say).
  std::string bind_interface;

 private:
  // Holds nothing of the io_context: a frame left suspended when a test stops
  // the context would otherwise keep the context, and with it every flow,
  // alive for good.
  static asio::awaitable<void> Connect(adapter::StreamPtr conn, adapter::InboundContext metadata,
                                       adapter::OnClose on_close, std::string bind_interface);
  static asio::awaitable<void> Uplink(adapter::PacketConnPtr conn,
                                      std::shared_ptr<asio::ip::udp::socket> sock, adapter::OnClose on_close);
  static asio::awaitable<void> WriteBack(adapter::PacketConnPtr conn, adapter::PacketBuffer buf,
                                         Socksaddr from);
  static asio::awaitable<void> Downlink(adapter::PacketConnPtr conn,
                                        std::shared_ptr<asio::ip::udp::socket> sock);

  std::shared_ptr<asio::io_context> io_;
};

// Any of the routers above behind the full router interface, as a registry
// hands it to the inbounds it creates; nothing but routing is done.
class RouterAdapter final : public adapter::Router {
 public:
  explicit RouterAdapter(std::shared_ptr<adapter::ConnectionRouterEx> inner) : inner_(std::move(inner)) {}
  Error Initialize(const std::vector<option::Rule>&, const std::vector<option::RuleSet>&) override {
    return {};
  }
  void AppendTracker(std::shared_ptr<adapter::ConnectionTracker>) override {}
  bool NeedFindProcess() const override { return false; }
  void ResetNetwork() override {}
  std::optional<std::shared_ptr<adapter::RuleSet>> RuleSetByTag(const std::string&) const override {
    return std::nullopt;
  }
  std::vector<std::shared_ptr<adapter::Rule>> Rules() const override { return {}; }
  Error Start(adapter::StartStage) override { return {}; }
  Error Close() override { return {}; }
  Error RouteConnection(ContextPtr ctx, adapter::StreamPtr conn, adapter::InboundContext m) override {
    return inner_->RouteConnection(std::move(ctx), std::move(conn), std::move(m));
  }
  void RouteConnectionEx(ContextPtr ctx, adapter::StreamPtr conn, adapter::InboundContext m,
                         adapter::OnClose on_close) override {
    inner_->RouteConnectionEx(std::move(ctx), std::move(conn), std::move(m), std::move(on_close));
  }
  Error RoutePacketConnection(ContextPtr ctx, adapter::PacketConnPtr conn,
                              adapter::InboundContext m) override {
    return inner_->RoutePacketConnection(std::move(ctx), std::move(conn), std::move(m));
  }
  void RoutePacketConnectionEx(ContextPtr ctx, adapter::PacketConnPtr conn, adapter::InboundContext m,
                               adapter::OnClose on_close) override {
    inner_->RoutePacketConnectionEx(std::move(ctx), std::move(conn), std::move(m), std::move(on_close));
  }

 private:
  std::shared_ptr<adapter::ConnectionRouterEx> inner_;
};

}  // namespace corvane::testing
