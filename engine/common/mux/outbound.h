#pragma once
// The client side for an outbound: its "multiplex" settings made into a
// dialer whose flows travel inside pooled multiplexed connections, which are
// opened through the outbound's own protocol dialer.

#include <memory>
#include <string>

#include "engine/adapter/router.h"
#include "engine/common/mux/mux.h"
#include "engine/common/mux/options.h"
#include "engine/log/logger.h"

namespace corvane::mux {

class ClientDialer final : public adapter::Dialer {
 public:
  // `dialer` makes the outbound's own connections; each underlying
  // connection is dialed to the multiplex destination with a copy of the
  // flow record, so the flow that caused it finds its record untouched.
  ClientDialer(std::shared_ptr<adapter::Dialer> dialer, std::shared_ptr<log::ContextLogger> logger,
               ClientSettings settings);

  // "tcp" gives a stream, "udp" a stream of one datagram per read and write
  // to `destination` ("tcp4", "udp6" and the like fold to these).
  asio::awaitable<Result<adapter::StreamPtr>> DialContext(ContextPtr ctx, std::string network,
                                                         Socksaddr destination) override;
  // Every datagram names its peer.
  asio::awaitable<Result<adapter::DatagramSocketPtr>> ListenPacket(ContextPtr ctx,
                                                                   Socksaddr destination) override;
  // The default interface changed: the pooled connections go, new ones are
  // made on demand.
  void Reset() { client_->Reset(); }
  Error Close() { return client_->Close(); }
  const std::shared_ptr<Client>& client() const { return client_; }

 private:
  std::shared_ptr<Client> client_;
};

// Nothing when multiplexing is off.
Result<std::shared_ptr<ClientDialer>> NewClientWithOptions(std::shared_ptr<adapter::Dialer> dialer,
                                                           std::shared_ptr<log::ContextLogger> logger,
                                                           const OutboundMultiplexOptions& options);

// What an outbound with "multiplex" settings does with each flow: through the
// multiplex client when it has one, else through its protocol dialer, with
// the log line of either road.
class OutboundDialer final : public adapter::Dialer {
 public:
  static Result<std::shared_ptr<OutboundDialer>> New(std::shared_ptr<adapter::Dialer> protocol_dialer,
                                                     std::shared_ptr<log::ContextLogger> logger,
                                                     const OutboundMultiplexOptions& options);

  asio::awaitable<Result<adapter::StreamPtr>> DialContext(ContextPtr ctx, std::string network,
                                                         Socksaddr destination) override;
  asio::awaitable<Result<adapter::DatagramSocketPtr>> ListenPacket(ContextPtr ctx,
                                                                   Socksaddr destination) override;
  bool MultiplexEnabled() const { return multiplex_ != nullptr; }
  void InterfaceUpdated();
  Error Close();

 private:
  OutboundDialer(std::shared_ptr<adapter::Dialer> protocol_dialer, std::shared_ptr<log::ContextLogger> logger,
                 std::shared_ptr<ClientDialer> multiplex)
      : dialer_(std::move(protocol_dialer)), logger_(std::move(logger)), multiplex_(std::move(multiplex)) {}

  std::shared_ptr<adapter::Dialer> dialer_;
  std::shared_ptr<log::ContextLogger> logger_;
  std::shared_ptr<ClientDialer> multiplex_;
};

}  // namespace corvane::mux
