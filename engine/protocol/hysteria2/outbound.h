#pragma once
// The "hysteria2" outbound: every TCP flow is a stream and every UDP flow a
// session of one shared, authenticated QUIC connection to the server. The
// protocol itself is the client's; this is the engine's face of it.
#include <memory>
#include <string>
#include <vector>

#include "engine/adapter/adapter.h"
#include "engine/adapter/registry.h"
#include "engine/protocol/hysteria2/options.h"
#include "engine/vellquic/hysteria2/client.h"

namespace corvane::hysteria2 {

namespace asio = boost::asio;

class Outbound final : public adapter::Outbound,
                       public adapter::InterfaceUpdateListener,
                       public adapter::Closable {
 public:
  std::string Tag() const override { return tag_; }
  std::string Type() const override { return "hysteria2"; }
  std::vector<std::string> Dependencies() const override { return dependencies_; }
  std::vector<std::string> Network() const override { return network_; }

  // A name destination travels to the server as the name: the server resolves it.
  asio::awaitable<Result<adapter::StreamPtr>> DialContext(ContextPtr ctx, std::string network,
                                                          Socksaddr destination) override;
  asio::awaitable<Result<adapter::DatagramSocketPtr>> ListenPacket(ContextPtr ctx,
                                                                   Socksaddr destination) override;

  // The connection was made over the old interface: flows on it fail, the
  // next dial authenticates anew.
  void InterfaceUpdated() override;
  Error Close() override;

  // The client beneath (tests look at its connection and settings).
  const std::shared_ptr<vellquic::hysteria2::Client>& client() const { return client_; }

 private:
  friend Result<std::shared_ptr<Outbound>> NewOutbound(const ContextPtr&, adapter::RouterPtr,
                                                       adapter::LoggerPtr, const std::string&,
                                                       const Hysteria2OutboundOptions&);
  Outbound() = default;
  // One UDP session; destination names the flow in the log only.
  asio::awaitable<Result<std::shared_ptr<vellquic::hysteria2::UDPPacketConn>>> OpenSession(ContextPtr ctx,
                                                                                          Socksaddr destination);

  std::string tag_;
  std::vector<std::string> network_;
  std::vector<std::string> dependencies_;
  adapter::LoggerPtr logger_;
  std::shared_ptr<vellquic::hysteria2::Client> client_;
};

Result<std::shared_ptr<Outbound>> NewOutbound(const ContextPtr& ctx, adapter::RouterPtr router,
                                              adapter::LoggerPtr logger, const std::string& tag,
                                              const Hysteria2OutboundOptions& options);

}  // namespace corvane::hysteria2
