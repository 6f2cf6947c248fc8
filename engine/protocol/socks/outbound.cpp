/*
 * Turns configured options into an outbound and picks the way each destination travels.
 * NewOutbound checks the options and builds one Client that later calls share. TCP goes through
 * that client, with names resolved first for plain SOCKS4. UDP goes through OpenUoT when UDP over
 * TCP is enabled, otherwise through a SOCKS5 association. Both dial methods record the outbound's
 * tag and the destination in the extended context before they connect.
 */
#include "engine/protocol/socks/outbound.h"

#include "engine/adapter/bound_stream.h"
#include "engine/adapter/inbound_context.h"
#include "engine/adapter/service_map.h"
#include "engine/common/dialer/dialer.h"
#include "engine/common/uot/router.h"
#include "engine/protocol/socks/addr.h"

namespace corvane::socks {

namespace asio = boost::asio;
using adapter::DatagramSocketPtr;
using adapter::PacketConnPtr;
using adapter::StreamPtr;

Result<std::shared_ptr<Outbound>> NewOutbound(const ContextPtr& ctx, adapter::RouterPtr,
                                              adapter::LoggerPtr logger, const std::string& tag,
                                              const SOCKSOutboundOptions& options) {
  auto version = ParseVersion(options.version);
  if (!version) return version.error();
  Socksaddr server = options.server.Build();
  // The last argument tells the dialer whether the server itself is given by name.
  auto d = dialer::New(ctx, options.dialer, server.IsFqdn());
  if (!d) return d.error();
  std::shared_ptr<Outbound> out(new Outbound());
  out->tag_ = tag;
  out->network_ = options.network.Build();
  if (!options.dialer.detour.empty()) out->dependencies_ = {options.dialer.detour};
  // A missing router does not fail construction; Resolve reports it when a lookup is needed.
  out->dns_router_ = adapter::LookupService<dialer::DialerDNSRouter>(ctx);
  out->logger_ = std::move(logger);
  out->client_ = std::make_shared<Client>(*d, server, *version, options.username, options.password);
  // Plain SOCKS4 requests carry an IPv4 address and no name, so names are looked up on this side;
  // SOCKS4a and SOCKS5 leave that to the server.
  out->resolve_ = *version == Version::kSocks4;
  if (options.udp_over_tcp && options.udp_over_tcp->enabled) {
    // Version 0 stands for unset and becomes 2; apart from that only 1 and 2 are accepted.
    uint8_t v = options.udp_over_tcp->version == 0 ? 2 : options.udp_over_tcp->version;
    if (v != 1 && v != 2) return Errorf("unknown UDP-over-TCP protocol version: {}", v);
    out->uot_version_ = v;
  }
  return out;
}

asio::awaitable<Result<std::vector<IPAddr>>> Outbound::Resolve(const ContextPtr& ctx,
                                                               const std::string& domain) {
  if (!dns_router_) co_return Error::New("missing DNS router");
  dialer::DNSQueryOptions defaults;
  co_return co_await dns_router_->Lookup(ctx, domain, defaults);
}

// Requires uot_version_ to be set. It calls the client directly and so bypasses the lookup in
// DialContext: the reserved name has to reach the server as a name, even with SOCKS4.
asio::awaitable<Result<PacketConnPtr>> Outbound::OpenUoT(ContextPtr ctx, bool connect,
                                                         Socksaddr destination) {
  bool legacy = *uot_version_ == 1;
  auto name = legacy ? uot::kLegacyMagicAddress : uot::kMagicAddress;
  auto stream = co_await client_->DialContext(ctx, "tcp", Socksaddr::FromFqdn(std::string(name), 443));
  if (!stream) co_return stream.error();
  // The legacy form has no request and no connect mode: every datagram names its peer.
  if (legacy) co_return uot::NewConn(*stream, false, {});
  auto request = uot::EncodeRequest(uot::Request{connect, destination});
  if (Error err = co_await WriteAll(**stream, std::move(request))) {
    (*stream)->Close();
    // The stream has no other owner yet, so it is closed before the error is returned.
    co_return err;
  }
  co_return uot::NewConn(*stream, connect, destination);
}

asio::awaitable<Result<StreamPtr>> Outbound::DialContext(ContextPtr ctx, std::string network,
                                                         Socksaddr destination) {
  auto [ectx, metadata] = adapter::ExtendContext(ctx);
  metadata->outbound = tag_;
  metadata->destination = destination;
  auto base = BaseNetwork(network);
  if (!base) co_return base.error();
  if (*base == "tcp") {
    logger_->InfoContext(ectx, "outbound connection to ", destination);
  } else if (uot_version_) {
    logger_->InfoContext(ectx, "outbound UoT connect packet connection to ", destination);
    auto conn = co_await OpenUoT(ectx, true, destination);
    if (!conn) co_return conn.error();
    co_return adapter::NewBoundDatagramStream(adapter::NewPacketConnSocket(*conn), destination);
  } else {
    logger_->InfoContext(ectx, "outbound packet connection to ", destination);
    if (client_->version() != Version::kSocks5) co_return Error::New("socks4: udp unsupported");
  }
  // Only TCP gets here with resolve_ set, because SOCKS4 UDP was refused above.
  if (resolve_ && destination.IsFqdn()) {
    auto addresses = co_await Resolve(ectx, destination.fqdn);
    if (!addresses) co_return addresses.error();
    Error last = Error::New("no address for " + destination.fqdn);
    // Addresses are tried one after another in the router's order and the first success wins. If
    // each fails, the last error is returned; an empty answer gives "no address for" and the name.
    for (const auto& address : *addresses) {
      auto conn = co_await client_->DialContext(ectx, *base, Socksaddr(address, destination.port));
      if (conn) co_return conn;
      last = conn.error();
    }
    co_return last;
  }
  co_return co_await client_->DialContext(ectx, *base, destination);
}

asio::awaitable<Result<DatagramSocketPtr>> Outbound::ListenPacket(ContextPtr ctx, Socksaddr destination) {
  auto [ectx, metadata] = adapter::ExtendContext(ctx);
  metadata->outbound = tag_;
  metadata->destination = destination;
  if (uot_version_) {
    logger_->InfoContext(ectx, "outbound UoT packet connection to ", destination);
    // Not in connect mode, so one socket can exchange datagrams with several peers.
    auto conn = co_await OpenUoT(ectx, false, destination);
    if (!conn) co_return conn.error();
    co_return adapter::NewPacketConnSocket(*conn);
  }
  // Only SOCKS4 resolves names itself, and SOCKS4 carries no UDP.
  if (!(resolve_ && destination.IsFqdn())) {
    logger_->InfoContext(ectx, "outbound packet connection to ", destination);
  }
  // With SOCKS4 this fails in the client with "udp unsupported".
  co_return co_await client_->ListenPacket(ectx, destination);
}

}  // namespace corvane::socks
