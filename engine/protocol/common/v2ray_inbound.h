#pragma once
// What the Trojan, VLESS and VMess inbounds share: a TCP listener or a V2Ray
// transport, optional TLS, the multiplex and UDP-over-TCP router wrappers,
// and the hand-over of each authenticated flow to the router under its
// user's name. Each inbound adds its codec (ServeProtocol) and where its
// construction steps differ, their order.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/adapter/adapter.h"
#include "engine/adapter/handler.h"
#include "engine/adapter/upstream.h"
#include "engine/adapter/v2ray.h"
#include "engine/common/listener/listener.h"
#include "engine/common/mux/options.h"
#include "engine/common/tls/config.h"
#include "engine/log/logger.h"
#include "engine/option/tls.h"
#include "engine/option/dial.h"
#include "engine/option/types.h"

namespace corvane::common {

class V2RayInbound : public adapter::TCPInjectableInbound, public std::enable_shared_from_this<V2RayInbound> {
 public:
  std::string Tag() const override { return tag_; }
  std::string Type() const override { return behaviour_.type; }
  // Only the "start" stage acts: the codec's own start, the TLS
  // configuration, then the listener or the transport's serving tasks.
  Error Start(adapter::StartStage stage) override;
  Error Close() override;
  void NewConnectionEx(ContextPtr ctx, adapter::StreamPtr conn, adapter::InboundContext metadata,
                       adapter::OnClose on_close) override;

  const std::shared_ptr<listener::Listener>& GetListener() const { return listener_; }

 protected:
  struct Behaviour {
    std::string type;
    // Trojan joins every close error and names its TLS start's failure;
    // VLESS and VMess return the last close error and the TLS one as is.
    bool join_close_errors = false;
    std::string tls_start_failure;  // prefix of a failed TLS start, or none
  };
  V2RayInbound(Behaviour behaviour) : behaviour_(std::move(behaviour)) {}

  // Construction steps, called by each inbound's constructor function in its
  // own order once the object is owned by a shared pointer.
  void SetUp(ContextPtr ctx, std::shared_ptr<log::ContextLogger> logger, std::string tag, std::string detour,
             std::vector<std::string> user_names);
  Error BuildRouter(std::shared_ptr<adapter::ConnectionRouterEx> router,
                    const std::optional<mux::InboundMultiplexOptions>& multiplex);
  Error BuildTLS(const option::InboundTLSOptionsContainer& tls, bool ktls_allowed);
  Error BuildTransport(const std::optional<option::V2RayTransportOptions>& transport);
  Error BuildListener(const option::ListenOptions& listen);
  // The hand-off pair a codec calls with each authenticated flow.
  std::shared_ptr<adapter::UpstreamHandlerAdapterEx> UserHandler();

  // The codec: reads and authenticates one connection's request and hands
  // its flows over; an error when the request is refused.
  virtual boost::asio::awaitable<Error> ServeProtocol(ContextPtr ctx, adapter::StreamPtr conn, Socksaddr source,
                                                      adapter::OnClose on_close) = 0;
  // The flow's user, by position, as the codec put it in the context.
  virtual std::optional<int> UserOf(const ContextPtr& ctx) const = 0;
  virtual Error StartCodec(const boost::asio::any_io_executor&) { return {}; }
  virtual Error CloseCodec() { return {}; }
  // A packet flow to the packet-address name: the rewritten connection with
  // the destination cleared, or null for any other flow.
  virtual adapter::PacketConnPtr TakePacketAddress(const adapter::PacketConnPtr&, adapter::InboundContext&) const {
    return nullptr;
  }

  // Closes a refused connection with a reset and reports it.
  static void CloseFailed(const adapter::StreamPtr& conn, const adapter::OnClose& on_close, const Error& err);

  ContextPtr ctx_;
  std::string tag_;
  std::string detour_;
  std::shared_ptr<adapter::ConnectionRouterEx> router_;
  std::shared_ptr<log::ContextLogger> logger_;
  std::shared_ptr<listener::Listener> listener_;
  tls::ServerConfigPtr tls_;
  adapter::V2RayServerTransportPtr transport_;

 private:
  class TransportHandler;
  static boost::asio::awaitable<void> Serve(std::shared_ptr<V2RayInbound> self, ContextPtr ctx,
                                            adapter::StreamPtr conn, adapter::InboundContext metadata,
                                            adapter::OnClose on_close);
  static boost::asio::awaitable<void> RunTransport(std::shared_ptr<V2RayInbound> self, bool packet, int fd);
  void NewUserConnection(ContextPtr ctx, adapter::StreamPtr conn, adapter::InboundContext metadata,
                         adapter::OnClose on_close);
  void NewUserPacketConnection(ContextPtr ctx, adapter::PacketConnPtr conn, adapter::InboundContext metadata,
                               adapter::OnClose on_close);
  // The flow's user: its name, or its position when the name is empty;
  // false without one.
  bool TakeUser(const ContextPtr& ctx, adapter::InboundContext& metadata, std::string& label) const;

  Behaviour behaviour_;
  std::vector<std::string> user_names_;
};

}  // namespace corvane::common
