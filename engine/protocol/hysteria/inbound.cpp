/*
 * Turns decoded options into a server in two phases. New checks the TLS options and the executor,
 * sets up the base inbound, creates the service and loads the user table; Serve later takes the
 * base's socket and starts the service on it. Serve uses service_ unchecked, so it relies on New,
 * which returns an object only once that field is filled.
 */
#include "engine/protocol/hysteria/inbound.h"

namespace corvane::hysteria {

namespace vh = vellquic::hysteria;

Result<std::shared_ptr<Inbound>> Inbound::New(ContextPtr ctx,
                                              std::shared_ptr<adapter::ConnectionRouterEx> router,
                                              std::shared_ptr<log::ContextLogger> logger, std::string tag,
                                              HysteriaInboundOptions options) {
  options.listen.udp_fragment_default = true;
  auto tls_config = NewTLS(ctx, logger, options.tls);
  if (!tls_config) return tls_config.error();
  auto executor = listener::ExecutorFromContext(ctx);
  if (!executor) return executor.error();

  std::shared_ptr<Inbound> in(new Inbound());
  if (Error err = in->Listen(ctx, logger, std::move(tag), std::move(router), options.listen, *tls_config)) {
    return err;
  }

  vh::ServiceOptions so;
  in->FillServiceOptions(so, ctx, options.listen);
  so.SendBPS = RateOf(options.up, options.up_mbps);
  so.ReceiveBPS = RateOf(options.down, options.down_mbps);
  so.XPlusPassword = options.obfs;
  so.ConnReceiveWindow = options.recv_window_conn;
  so.StreamReceiveWindow = options.recv_window_client;
  so.MaxIncomingStreams = options.max_conn_client;
  so.DisableMTUDiscovery = options.disable_mtu_discovery;
  auto service = vh::Service::New(*executor, std::move(so));
  if (!service) return service.error();
  in->service_ = *service;

  std::vector<int> positions;
  std::vector<std::string> auths;
  for (size_t i = 0; i < options.users.size(); ++i) {
    const auto& user = options.users[i];
    // The position passed to the service is also the index into user_names_, so the three lists
    // grow together, one entry per user. Skipping a user in just one of them would pair later
    // users with the wrong name.
    positions.push_back(int(i));
    auths.push_back(!user.auth_str.empty() ? user.auth_str : user.auth.bytes);
    in->user_names_.push_back(user.name);
  }
  in->service_->UpdateUsers(positions, auths);
  return in;
}

Error Inbound::Serve() {
  auto socket = ListenSocket();
  if (!socket) return socket.error();
  return service_->Start(*socket);
}

}  // namespace corvane::hysteria
