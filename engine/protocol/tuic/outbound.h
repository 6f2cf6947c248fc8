#pragma once
// The "tuic" outbound: every TCP flow is a stream and every UDP flow a
// session of one shared Hysteria (v1) connection to the server.

#include <memory>
#include <string>
#include <vector>

#include "engine/adapter/adapter.h"
#include "engine/adapter/registry.h"
#include "engine/protocol/tuic/options.h"
#include "engine/vellquic/tuic/client.h"

namespace corvane::tuic {

namespace asio = boost::asio;

class Outbound final : public adapter::Outbound,
                       public adapter::InterfaceUpdateListener,
                       public adapter::Closable {
 public:
  std::string Tag() const override { return tag_; }
  std::string Type() const override { return "tuic"; }
  std::vector<std::string> Dependencies() const override { return dependencies_; }
  std::vector<std::string> Network() const override { return network_; }

  asio::awaitable<Result<adapter::StreamPtr>> DialContext(ContextPtr ctx, std::string network,
                                                          Socksaddr destination) override;
  asio::awaitable<Result<adapter::DatagramSocketPtr>> ListenPacket(ContextPtr ctx,
                                                                   Socksaddr destination) override;

  // The connection was made over the old interface: it goes ("network
  // changed"), the next dial makes a new one.
  void InterfaceUpdated() override;
  Error Close() override;

  const std::shared_ptr<vellquic::tuic::Client>& client() const { return client_; }

 private:
  friend Result<std::shared_ptr<Outbound>> NewOutbound(const ContextPtr&, adapter::RouterPtr,
                                                       adapter::LoggerPtr, const std::string&,
                                                       const TUICOutboundOptions&);
  Outbound() = default;
  // A relay to the UDP-over-TCP name carrying the flow's datagrams.
  asio::awaitable<Result<adapter::PacketConnPtr>> OpenStreamPackets(ContextPtr ctx, Socksaddr destination,
                                                                    bool connected);

  std::string tag_;
  std::vector<std::string> network_;
  std::vector<std::string> dependencies_;
  adapter::LoggerPtr logger_;
  std::shared_ptr<vellquic::tuic::Client> client_;
  bool udp_over_stream_ = false;
};

Result<std::shared_ptr<Outbound>> NewOutbound(const ContextPtr& ctx, adapter::RouterPtr router,
                                              adapter::LoggerPtr logger, const std::string& tag,
                                              const TUICOutboundOptions& options);

}  // namespace corvane::tuic
