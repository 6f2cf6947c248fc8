/*
 * Builds a VMess inbound in one pass: the base class gets the user names, the codec service gets
 * the uuids and alter ids, then TLS, transport and listener are set up from the options. The first
 * step to fail returns its error. The service has to exist before users can be loaded into it.
 */
#include "engine/protocol/vmess/inbound.h"

namespace corvane::vmess {

Result<std::shared_ptr<Inbound>> Inbound::New(ContextPtr ctx,
                                              std::shared_ptr<adapter::ConnectionRouterEx> router,
                                              std::shared_ptr<log::ContextLogger> logger, std::string tag,
                                              VMessInboundOptions options) {
  std::shared_ptr<Inbound> in(new Inbound());
  std::vector<std::string> names;
  for (const auto& user : options.users) names.push_back(user.name);
  in->SetUp(ctx, logger, std::move(tag), options.listen.detour, std::move(names));
  if (Error err = in->BuildRouter(std::move(router), options.multiplex)) return err;
  const bool has_transport = options.transport && !options.transport->type.empty();
  ServiceOptions service_options;
  service_options.time = tls::TimeFuncFromContext(ctx);
  // A transport delivers the request in pieces of its own framing.
  service_options.header_protection = !has_transport;
  in->service_ = std::make_unique<Service>(in->UserHandler(), std::move(service_options));
  std::vector<User> users;
  // The id given to the codec is the list index, in the same order as names: the second user gets
  // id 1 and names[1].
  for (size_t i = 0; i < options.users.size(); ++i)
    users.push_back({static_cast<int>(i), options.users[i].uuid, options.users[i].alter_id});
  if (Error err = in->service_->UpdateUsers(users)) return err;
  if (Error err = in->BuildTLS(options.tls, false)) return err;
  if (Error err = in->BuildTransport(options.transport)) return err;
  if (Error err = in->BuildListener(options.listen)) return err;
  return in;
}

}  // namespace corvane::vmess
