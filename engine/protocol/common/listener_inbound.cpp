/*
 * Sets up, starts and closes a listener with an optional UDP NAT table. Listen must succeed before
 * Start or Close, since both use listener_ unchecked.
 */
#include "engine/protocol/common/listener_inbound.h"

#include "engine/constant/timeout.h"

namespace corvane::common {

Error ListenerInbound::Listen(listener::Options options, std::weak_ptr<udpnat::Handler> handler,
                              udpnat::PrepareFunc prepare) {
  if (prepare) {
    // Read here because the options, context included, are moved away below.
    auto executor = listener::ExecutorFromContext(options.ctx);
    if (!executor) return executor.error();
    const auto& configured = options.listen.udp_timeout.value;
    // A configured time-out of zero or less selects the default.
    std::chrono::nanoseconds timeout = configured.count() > 0
                                           ? std::chrono::nanoseconds(configured)
                                           : std::chrono::nanoseconds(constant::UDPTimeout);
    udp_nat_ = udpnat::Service::New(*executor, std::move(handler), std::move(prepare), timeout);
  }
  auto l = listener::Listener::New(std::move(options));
  if (!l) return l.error();
  listener_ = *l;
  return Error();
}

Error ListenerInbound::Start(adapter::StartStage stage) {
  if (stage != adapter::StartStateStart) return Error();
  return listener_->Start();
}

Error ListenerInbound::Close() {
  Error err = listener_->Close();
  // Runs even when closing the listener failed; that error is still returned.
  if (udp_nat_) udp_nat_->Close();
  return err;
}

}  // namespace corvane::common
