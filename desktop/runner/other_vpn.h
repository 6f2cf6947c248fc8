#pragma once
// Whether another VPN or tunnel holds the network: asked before a tunnel-mode
// start and by the UI. The agent runs its own scan once it has started.

#include "platform/net.h"

namespace tarvo::runner {

// True when any adapter counts as another VPN, or when the adapters cannot be
// read (a tunnel start is then refused rather than risked). No lock, no state.
bool ScanForOtherVpn();

bool IsOtherVpnAdapter(const platform::Adapter& adapter);

}  // namespace tarvo::runner
