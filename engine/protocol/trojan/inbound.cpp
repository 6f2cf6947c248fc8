/*
 * Builds a Trojan inbound from its options and forwards the streams its service gives up on. New
 * fills the shared state in a fixed order and returns the first error it meets, so a caller gets
 * either a complete inbound or none. The service is handed a fallback callback that leads to
 * FallbackConnection, which reads the addresses New stored, picks one and passes the stream to the
 * router.
 */
#include "engine/protocol/trojan/inbound.h"

#include "engine/common/tls/conn.h"

namespace corvane::trojan {

namespace {

Error InvalidArgument() { return Error::New("invalid argument"); }

// The TLS connection under a stream and the wrappers around it, or null.
const tls::Conn* FindTLS(const adapter::StreamPtr& conn) {
  // Starts at the stream itself and goes inwards, so with nested TLS the outermost layer wins. The
  // result is a borrowed pointer, good only while conn keeps the chain alive.
  for (adapter::StreamPtr s = conn; s; s = s->Upstream()) {
    if (auto* t = dynamic_cast<const tls::Conn*>(s.get())) return t;
  }
  return nullptr;
}

}  // namespace

Result<std::shared_ptr<Inbound>> Inbound::New(ContextPtr ctx,
                                              std::shared_ptr<adapter::ConnectionRouterEx> router,
                                              std::shared_ptr<log::ContextLogger> logger, std::string tag,
                                              TrojanInboundOptions options) {
  std::shared_ptr<Inbound> in(new Inbound());
  std::vector<std::string> names;
  for (const auto& user : options.users) names.push_back(user.name);
  in->SetUp(std::move(ctx), logger, std::move(tag), options.listen.detour, std::move(names));
  // A transport with an empty type counts as no transport, and a disabled multiplex block as no
  // multiplex.
  const bool has_transport = options.transport && !options.transport->type.empty();
  const bool multiplex = options.multiplex && options.multiplex->enabled;
  if (Error err = in->BuildTLS(options.tls, !has_transport && !multiplex)) return err;
  std::shared_ptr<adapter::UpstreamHandlerAdapterEx> fallback;
  const bool default_fallback = options.fallback && !options.fallback->server.empty();
  if (default_fallback || !options.fallback_for_alpn.empty()) {
    if (default_fallback) in->fallback_addr_ = options.fallback->Build();
    if (!options.fallback_for_alpn.empty()) {
      // The map is looked up by the protocol negotiated in the TLS handshake, so without TLS no
      // entry could ever match.
      if (!in->tls_) return Error::New("fallback for ALPN is not supported without TLS");
      for (const auto& [alpn, server] : options.fallback_for_alpn) {
        if (server.null) return Error::New("invalid fallback address for ALPN " + alpn + ": null");
        const Socksaddr address = server.Build();
        if (!address.IsValid())
          return Error::New("invalid fallback address for ALPN " + alpn + ": " + address.String());
        in->fallback_addr_for_alpn_[alpn] = address;
      }
    }
    // The inbound owns the service that receives this callback; capturing a strong pointer could
    // form a cycle that keeps both alive.
    std::weak_ptr<Inbound> weak = in;
    fallback = adapter::NewUpstreamContextHandlerEx(
        [weak](ContextPtr c, adapter::StreamPtr s, adapter::InboundContext m, adapter::OnClose oc) {
          if (auto self = weak.lock())
            self->FallbackConnection(std::move(c), std::move(s), std::move(m), std::move(oc));
        },
        nullptr);
  }
  // fallback is still null here when neither a default server nor an ALPN entry is configured.
  in->service_ = std::make_unique<Service>(in->UserHandler(), fallback, logger);
  std::vector<int> positions;
  std::vector<std::string> passwords;
  for (size_t i = 0; i < options.users.size(); ++i) {
    // The position is the user's id and matches the order of names above: the second user gets 1,
    // and names[1] is its name.
    positions.push_back(static_cast<int>(i));
    passwords.push_back(options.users[i].password);
  }
  if (Error err = in->service_->UpdateUsers(positions, passwords)) return err;
  if (Error err = in->BuildTransport(options.transport)) return err;
  if (Error err = in->BuildRouter(std::move(router), options.multiplex)) return err;
  // Listening comes last, once the service, its users and the router that a connection needs are
  // in place.
  if (Error err = in->BuildListener(options.listen)) return err;
  return in;
}

void Inbound::FallbackConnection(ContextPtr ctx, adapter::StreamPtr conn, adapter::InboundContext metadata,
                                 adapter::OnClose on_close) {
  Socksaddr address;
  if (!fallback_addr_for_alpn_.empty()) {
    if (const tls::Conn* t = FindTLS(conn)) {
      const std::string alpn = t->ConnectionState().negotiated_protocol;
      if (!alpn.empty()) {
        auto it = fallback_addr_for_alpn_.find(alpn);
        // A negotiated protocol without an entry is refused even if a default exists. With an
        // entry for "h2" and a default server, "h2" goes to its entry, "http/1.1" is closed, and a
        // client that negotiated nothing gets the default.
        if (it == fallback_addr_for_alpn_.end()) {
          logger_->DebugContext(ctx, "process connection from ", metadata.source,
                                ": fallback disabled for ALPN: ", alpn);
          CloseFailed(conn, on_close, InvalidArgument());
          return;
        }
        address = it->second;
      }
    }
  }
  // Reached without an address when the map is empty, the stream has no TLS layer or no protocol
  // was negotiated.
  if (!address.IsValid()) address = fallback_addr_;
  if (!address.IsValid()) {
    logger_->DebugContext(ctx, "process connection from ", metadata.source, ": fallback disabled by default");
    CloseFailed(conn, on_close, InvalidArgument());
    return;
  }
  metadata.inbound = tag_;
  metadata.inbound_type = "trojan";
  // Replaces the destination, so the router sees the fallback server as the target.
  metadata.destination = address;
  logger_->InfoContext(ctx, "fallback connection to ", address);
  router_->RouteConnectionEx(std::move(ctx), std::move(conn), std::move(metadata), std::move(on_close));
}

}  // namespace corvane::trojan
