#pragma once
// The "tarvo/vpn" channel's handler: the agent's run as the UI's VPN service
// sees it.

#include <functional>
#include <memory>

#include "desktop/channel/method_channel.h"
#include "desktop/runner/agent_controller.h"

namespace tarvo::runner {

inline constexpr const char* kVpnChannelName = "tarvo/vpn";

struct VpnChannelContext {
  std::shared_ptr<WindowsVpnController> controller;
  // True when another VPN's adapter is up (or the adapters cannot be read);
  // empty while the runner has no scan, and the method is then not served.
  std::function<bool()> other_vpn_active;
};

// Runs on the UI thread; "stopVpn" answers from a worker that holds its own
// reference to the controller.
void HandleVpnCall(const VpnChannelContext& context, const channel::MethodCall& call, channel::Reply reply);

}  // namespace tarvo::runner
