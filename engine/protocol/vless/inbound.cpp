/*
 * Assembles a VLESS inbound in one factory: shared state and router first, then the protocol
 * service with its user table, then TLS, transport and listener. The first step to fail returns
 * its error, and the partly built object is not handed out.
 */
#include "engine/protocol/vless/inbound.h"

namespace corvane::vless {

Result<std::shared_ptr<Inbound>> Inbound::New(ContextPtr ctx,
                                              std::shared_ptr<adapter::ConnectionRouterEx> router,
                                              std::shared_ptr<log::ContextLogger> logger, std::string tag,
                                              VLESSInboundOptions options) {
  // Plain new, since std::make_shared cannot reach the private constructor.
  std::shared_ptr<Inbound> in(new Inbound());
  std::vector<std::string> names;
  for (const auto& user : options.users) names.push_back(user.name);
  in->SetUp(std::move(ctx), logger, std::move(tag), options.listen.detour, std::move(names));
  if (Error err = in->BuildRouter(std::move(router), options.multiplex)) return err;
  in->service_ = std::make_unique<Service>(in->UserHandler(), logger);
  std::vector<User> users;
  bool any_flow = false;
  for (size_t i = 0; i < options.users.size(); ++i) {
    // The id is the user's position in options.users, matching the order of names passed to SetUp:
    // the second user gets id 1.
    users.push_back({static_cast<int>(i), options.users[i].uuid, options.users[i].flow});
    any_flow = any_flow || !options.users[i].flow.empty();
  }
  in->service_->UpdateUsers(users);
  const bool has_transport = options.transport && !options.transport->type.empty();
  const bool multiplex = options.multiplex && options.multiplex->enabled;
  // One user with a flow makes this argument false for the whole inbound; a transport with an
  // empty type counts as none.
  if (Error err = in->BuildTLS(options.tls, !has_transport && !multiplex && !any_flow)) return err;
  if (Error err = in->BuildTransport(options.transport)) return err;
  if (Error err = in->BuildListener(options.listen)) return err;
  return in;
}

}  // namespace corvane::vless
