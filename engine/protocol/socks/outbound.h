/*
 * Declares the outbound that the router dials through and the function that builds it. An instance
 * keeps its settings from construction on and opens new connections through one shared Client. The
 * DNS router and the UDP-over-TCP version are optional parts that change how DialContext and
 * ListenPacket reach a destination.
 */
#pragma once
// The "socks" outbound: destinations reached through an upstream SOCKS4,
// SOCKS4a or SOCKS5 server, UDP by association or over one TCP stream.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/adapter/registry.h"
#include "engine/protocol/socks/client.h"
#include "engine/protocol/socks/options.h"

namespace corvane::dialer {
// A forward declaration suffices, as the class is only held by shared_ptr here.
class DialerDNSRouter;
}

namespace corvane::socks {

// Instances come from NewOutbound alone, which fills the private members directly.
class Outbound final : public adapter::Outbound {
 public:
  std::string Tag() const override { return tag_; }
  std::string Type() const override { return "socks"; }
  std::vector<std::string> Dependencies() const override { return dependencies_; }
  std::vector<std::string> Network() const override { return network_; }

  // Accepts networks that start with "tcp" or "udp". For "udp" the returned stream carries
  // datagrams to and from the one destination.
  boost::asio::awaitable<Result<adapter::StreamPtr>> DialContext(ContextPtr ctx, std::string network,
                                                                 Socksaddr destination) override;
  boost::asio::awaitable<Result<adapter::DatagramSocketPtr>> ListenPacket(ContextPtr ctx,
                                                                          Socksaddr destination) override;

 private:
  // A friend because the constructor is private and the members have no setters.
  friend Result<std::shared_ptr<Outbound>> NewOutbound(const ContextPtr&, adapter::RouterPtr,
                                                       adapter::LoggerPtr, const std::string&,
                                                       const SOCKSOutboundOptions&);
  Outbound() = default;
  // Looks a name up with default query options; fails when no DNS router was found at
  // construction.
  boost::asio::awaitable<Result<std::vector<IPAddr>>> Resolve(const ContextPtr& ctx,
                                                              const std::string& domain);
  // A stream to the reserved name, carrying datagrams (UDP over TCP).
  boost::asio::awaitable<Result<adapter::PacketConnPtr>> OpenUoT(ContextPtr ctx, bool connect,
                                                                 Socksaddr destination);

  std::string tag_;
  std::vector<std::string> network_;
  // Holds the tag of the detour outbound when one is configured, otherwise empty.
  std::vector<std::string> dependencies_;
  // May be null, so Resolve checks it before use.
  std::shared_ptr<dialer::DialerDNSRouter> dns_router_;
  adapter::LoggerPtr logger_;
  std::shared_ptr<Client> client_;
  // True only for plain SOCKS4, where names must become addresses before the request is sent.
  bool resolve_ = false;
  std::optional<uint8_t> uot_version_;  // set when UDP travels over TCP
};

// Fails on an unknown SOCKS version, a dialer that cannot be built or an unknown UDP-over-TCP
// version. It does not contact the server.
Result<std::shared_ptr<Outbound>> NewOutbound(const ContextPtr& ctx, adapter::RouterPtr router,
                                              adapter::LoggerPtr logger, const std::string& tag,
                                              const SOCKSOutboundOptions& options);

}  // namespace corvane::socks
