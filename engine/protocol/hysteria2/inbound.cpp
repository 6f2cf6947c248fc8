/*
 * Builds a server from its options and starts it on one or several UDP sockets. New settles TLS,
 * the Salamander password, the optional masquerade handler and the executor before setting up the
 * base inbound, then creates the service and loads the users. Serve opens the sockets, wraps them
 * for their executors, records the local address and passes the sockets to the service. It needs
 * service_, which New fills before returning.
 */
#include "engine/protocol/hysteria2/inbound.h"

#include <unistd.h>

#include "engine/common/netaddr.h"
#include "engine/protocol/hysteria2/masquerade.h"
#include "quic/socket.h"

namespace corvane::hysteria2 {

namespace vh = vellquic::hysteria2;

namespace {

constexpr uint64_t kBytesPerMbpsIn = 125000;

}  // namespace

Result<std::shared_ptr<Inbound>> Inbound::New(ContextPtr ctx,
                                              std::shared_ptr<adapter::ConnectionRouterEx> router,
                                              std::shared_ptr<log::ContextLogger> logger, std::string tag,
                                              Hysteria2InboundOptions options) {
  // Set before Listen and FillServiceOptions, which both receive this listen struct.
  options.listen.udp_fragment_default = true;
  auto tls_config = NewTLS(ctx, logger, options.tls);
  if (!tls_config) return tls_config.error();
  auto salamander = SalamanderPassword(options.obfs);
  if (!salamander) return salamander.error();
  HTTPHandler masquerade;
  if (options.masquerade) {
    auto made = NewMasquerade(ctx, *options.masquerade);
    if (!made) return made.error();
    masquerade = std::move(*made);
  }
  auto executor = listener::ExecutorFromContext(ctx);
  if (!executor) return executor.error();

  std::shared_ptr<Inbound> in(new Inbound());
  if (Error err = in->Listen(ctx, logger, std::move(tag), std::move(router), options.listen, *tls_config)) {
    return err;
  }

  vh::ServiceOptions so;
  in->FillServiceOptions(so, ctx, options.listen);
  so.BrutalDebug = options.brutal_debug;
  so.SendBPS = uint64_t(options.up_mbps) * kBytesPerMbpsIn;
  so.ReceiveBPS = uint64_t(options.down_mbps) * kBytesPerMbpsIn;
  so.IgnoreClientBandwidth = options.ignore_client_bandwidth;
  so.SalamanderPassword = std::move(*salamander);
  so.MasqueradeHandler = std::move(masquerade);
  so.Lanes = listener::LanesFromContext(ctx);
  auto service = vh::Service::New(*executor, std::move(so));
  if (!service) return service.error();
  in->service_ = *service;

  std::vector<int> positions;
  std::vector<std::string> passwords;
  for (size_t i = 0; i < options.users.size(); ++i) {
    // The position given to the service is the index of the user's name in user_names_, so both
    // lists must keep the same order.
    positions.push_back(int(i));
    passwords.push_back(options.users[i].password);
    in->user_names_.push_back(options.users[i].name);
  }
  in->service_->UpdateUsers(positions, passwords);
  return in;
}

Error Inbound::Serve() {
  // With lanes each reads a socket of its own, which the kernel hands its
  // connections' datagrams; without, one socket on the inbound's executor.
  const auto& lanes = service_->QuicConfig().lanes;
  auto fds = listener_->ListenUDPSockets(lanes.size());
  if (!fds) return fds.error();
  std::vector<std::shared_ptr<tarvo::quic::PacketSocket>> sockets;
  Error failed = tarvo::quic::SteerByConnectionId(fds->front(), fds->size());
  // The loop runs on after a failure so that later descriptors are not left open: one not yet
  // wrapped is closed here, one already wrapped is closed through its socket below. If steering
  // fails, every descriptor takes the first path and sockets stays empty.
  for (size_t i = 0; i < fds->size(); ++i) {
    if (failed) {
      ::close((*fds)[i]);
      continue;
    }
    auto socket = tarvo::quic::UdpPacketSocket::Adopt(lanes.empty() ? listener_->Executor() : lanes[i], (*fds)[i]);
    if (!socket) {
      failed = socket.error();
      continue;
    }
    sockets.push_back(*socket);
  }
  if (failed) {
    for (auto& s : sockets) s->Close();
    return failed;
  }
  // The address is read and stored before Start, because the sockets are moved away there.
  auto ep = sockets.front()->LocalEndpoint();
  local_addr_ = Socksaddr(FromAsio(ep.address()), ep.port()).Unwrap();
  // Flows name the socket's own address as their original destination.
  origin_ = local_addr_;
  return service_->Start(std::move(sockets));
}

}  // namespace corvane::hysteria2
