/*
 * Routes each call by its method name: a stop runs on a detached worker, while the other branches
 * answer before HandleVpnCall returns.
 */
#include "desktop/runner/vpn_channel.h"

namespace tarvo::runner {

void HandleVpnCall(const VpnChannelContext& context, const channel::MethodCall& call, channel::Reply reply) {
  const std::string& m = call.method;
  if (m == "startVpn") {
    reply.Error("WINDOWS_TUN_RECIPE_REQUIRED", "Use startTunnel with a Windows profile and game targets.");
  } else if (m == "stopVpn") {
    channel::RunDetached(std::move(reply), [controller = context.controller](channel::Reply r) {
      r.Success(controller->StopAgent());
    });
  } else if (m == "isVpnRunning") {
    reply.Success(context.controller->IsTunnelRunning());
  } else if (m == "measureLatency" || m == "measurePhysicalLatency") {
    // Succeeds with no value, so the caller gets neither a figure nor an error.
    reply.Success();
  } else if (m == "hasOtherVpnActive" && context.other_vpn_active) {
    // An empty scan function fails the condition above, so the call ends in NotImplemented.
    reply.Success(context.other_vpn_active());
  } else {
    reply.NotImplemented();
  }
}

}  // namespace tarvo::runner
