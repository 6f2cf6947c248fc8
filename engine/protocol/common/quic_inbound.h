#pragma once
// What the QUIC proxy inbounds (Hysteria, Hysteria2, TUIC) share: a TLS
// server config and a UDP listener, the server's flows announced and handed
// to the router, and the three closed together.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "engine/adapter/adapter.h"
#include "engine/adapter/handler.h"
#include "engine/common/listener/listener.h"
#include "engine/log/logger.h"
#include "engine/option/dial.h"
#include "engine/option/tls.h"
#include "engine/vellquic/hysteria2/server.h"
#include "engine/vellquic/tls.h"
#include "quic/socket.h"

namespace corvane::common {

class QuicInbound : public adapter::Inbound,
                    public vellquic::hysteria2::ServerHandler,
                    public std::enable_shared_from_this<QuicInbound> {
 public:
  std::string Tag() const override { return tag_; }
  std::string Type() const override { return type_; }
  Error Start(adapter::StartStage stage) override;
  Error Close() override;

  void NewConnectionEx(ContextPtr ctx, adapter::StreamPtr conn, Socksaddr source, Socksaddr destination,
                       adapter::OnClose on_close) override;
  void NewPacketConnectionEx(ContextPtr ctx, adapter::PacketConnPtr conn, Socksaddr source,
                             Socksaddr destination, adapter::OnClose on_close) override;

  // The UDP socket's address once started.
  Socksaddr LocalAddr() const { return local_addr_; }

 protected:
  explicit QuicInbound(std::string type) : type_(std::move(type)) {}

  // The TLS server config a QUIC inbound cannot go without.
  static Result<std::shared_ptr<vellquic::ServerTLSConfig>> NewTLS(
      const ContextPtr& ctx, const std::shared_ptr<log::ContextLogger>& logger,
      const option::InboundTLSOptionsContainer& tls);
  // Takes the inbound's identity and makes its UDP listener; the flows'
  // original destination is the listener's address unless a subclass sets
  // origin_ otherwise.
  Error Listen(const ContextPtr& ctx, std::shared_ptr<log::ContextLogger> logger, std::string tag,
               std::shared_ptr<adapter::ConnectionRouterEx> router, const option::ListenOptions& listen,
               std::shared_ptr<vellquic::ServerTLSConfig> tls_config);
  // The fields every server's options take alike: its context and logger,
  // the TLS config, the UDP idle time-out and a weak handler back here (the
  // service holds its handler for its whole life; the inbound holds the
  // service). The inbound must be owned by a shared_ptr by then.
  template <class ServiceOptions>
  void FillServiceOptions(ServiceOptions& so, const ContextPtr& ctx, const option::ListenOptions& listen) {
    so.Context = ctx;
    so.Logger = logger_;
    so.TLSConfig = tls_config_;
    so.UDPTimeout = UDPTimeout(listen);
    so.Handler = WeakHandler();
  }
  // One UDP socket on the listener's executor; sets local_addr_.
  Result<std::shared_ptr<tarvo::quic::UdpPacketSocket>> ListenSocket();

  // Serves once the TLS config has started.
  virtual Error Serve() = 0;
  virtual Error CloseService() = 0;

  std::string tag_;
  std::shared_ptr<adapter::ConnectionRouterEx> router_;
  std::shared_ptr<log::ContextLogger> logger_;
  std::shared_ptr<listener::Listener> listener_;
  std::shared_ptr<vellquic::ServerTLSConfig> tls_config_;
  std::vector<std::string> user_names_;
  std::string detour_;
  Socksaddr origin_;
  Socksaddr local_addr_;

 private:
  static std::chrono::nanoseconds UDPTimeout(const option::ListenOptions& listen);
  std::shared_ptr<vellquic::hysteria2::ServerHandler> WeakHandler();
  // The flow's record, its user by the context's position, and its two
  // log lines; kind is "connection" or "packet connection".
  adapter::InboundContext Announce(const ContextPtr& ctx, const char* network, const char* kind,
                                   const Socksaddr& source, const Socksaddr& destination) const;

  std::string type_;
};

}  // namespace corvane::common
