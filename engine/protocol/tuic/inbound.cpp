/*
 * Builds a TUIC server from its options and runs it on a UDP socket. New sets up TLS, the
 * listening side and the service, then hands the service its users; Serve later gives the service
 * the socket to read from. A user is known to the service by position, and the same position
 * indexes the list of names.
 */
#include "engine/protocol/tuic/inbound.h"

#include "engine/common/uot/router.h"

namespace corvane::tuic {

namespace vt = vellquic::tuic;

Result<std::shared_ptr<Inbound>> Inbound::New(ContextPtr ctx,
                                              std::shared_ptr<adapter::ConnectionRouterEx> router,
                                              std::shared_ptr<log::ContextLogger> logger, std::string tag,
                                              TUICInboundOptions options) {
  // Set before the options reach Listen and FillServiceOptions, so that both see the same default.
  options.listen.udp_fragment_default = true;
  auto tls_config = NewTLS(ctx, logger, options.tls);
  if (!tls_config) return tls_config.error();
  auto executor = listener::ExecutorFromContext(ctx);
  if (!executor) return executor.error();

  std::shared_ptr<Inbound> in(new Inbound());
  // Relays to the UDP-over-TCP name become UDP flows.
  if (Error err = in->Listen(ctx, logger, std::move(tag), uot::NewRouter(std::move(router), logger),
                             options.listen, *tls_config)) {
    return err;
  }

  vt::ServiceOptions so;
  in->FillServiceOptions(so, ctx, options.listen);
  so.CongestionControl = options.congestion_control;
  so.AuthTimeout = options.auth_timeout;
  so.ZeroRTTHandshake = options.zero_rtt_handshake;
  so.Heartbeat = options.heartbeat;
  auto service = vt::Service::New(*executor, std::move(so));
  if (!service) return service.error();
  in->service_ = *service;

  std::vector<int> positions;
  std::vector<tarvo::Uuid> uuids;
  std::vector<std::string> passwords;
  for (size_t i = 0; i < options.users.size(); ++i) {
    const auto& user = options.users[i];
    // An error in the middle of the list drops the whole inbound: UpdateUsers runs only once each
    // entry has parsed.
    if (user.uuid.empty()) return Error::New("missing uuid for user " + std::to_string(i));
    auto uuid = ParseUUID(user.uuid);
    if (!uuid) return Wrap(uuid.error(), "invalid uuid for user " + std::to_string(i));
    // The four lists grow together, one entry for each user, so position 2 finds the third UUID,
    // password and name. Skipping an entry in one of them would give flows the wrong user's name.
    positions.push_back(int(i));
    uuids.push_back(*uuid);
    passwords.push_back(user.password);
    in->user_names_.push_back(user.name);
  }
  in->service_->UpdateUsers(positions, uuids, passwords);
  return in;
}

Error Inbound::Serve() {
  auto socket = ListenSocket();
  if (!socket) return socket.error();
  return service_->Start(*socket);
}

}  // namespace corvane::tuic
