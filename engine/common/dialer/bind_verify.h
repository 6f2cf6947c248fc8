#pragma once
// Checking that connected UDP sockets of a dialer with a named interface are
// really bound to it: the binding is read back from the socket and compared
// with the interface's index. Each outcome goes to an observer carried by the
// context, or to the log when there is none.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "engine/common/context.h"
#include "engine/common/dialer/control.h"

namespace corvane::dialer {

struct WindowsUDPInterfaceBindingEvent {
  std::string Status;   // "verified", "bind_failed", "readback_failed", "index_mismatch"
  std::string Family;   // "ipv4", "ipv6", "unknown"
  std::string Network;  // "udp", "udp4", "udp6"
  uint32_t InterfaceIndex = 0;
  uint32_t ExpectedInterfaceIndex = 0;

  friend bool operator==(const WindowsUDPInterfaceBindingEvent&,
                         const WindowsUDPInterfaceBindingEvent&) = default;
};

// Called inside socket creation, from many threads at once: must be quick.
using WindowsUDPInterfaceBindingObserver = std::function<void(WindowsUDPInterfaceBindingEvent)>;

ContextPtr WithWindowsUDPInterfaceBindingObserver(ContextPtr ctx,
                                                  WindowsUDPInterfaceBindingObserver observer);
WindowsUDPInterfaceBindingObserver WindowsUDPInterfaceBindingObserverFromContext(const ContextPtr& ctx);

// (raw socket, network, address) -> family and the interface index read back.
struct SocketInterface {
  std::string family;
  uint32_t index = 0;
  Error err;
};
using WindowsSocketInterfaceReader =
    std::function<SocketInterface(int fd, std::string_view network, std::string_view address)>;

SocketInterface ReadWindowsSocketInterfaceIndex(int fd, std::string_view network, std::string_view address);

Control VerifyBindInterfaceControl(ContextPtr ctx, Control bind_control, InterfaceLookup finder,
                                   std::string interface_name);
Control VerifyBindInterfaceControlWithReader(ContextPtr ctx, Control bind_control, InterfaceLookup finder,
                                             std::string interface_name, WindowsSocketInterfaceReader reader);

// Family of a UDP socket from its network and "host:port" address.
Result<std::string> WindowsUDPSocketFamily(std::string_view network, std::string_view address);
std::string SafeWindowsSocketFamily(std::string_view family);
std::string SafeWindowsSocketFamilyForAddress(std::string_view network, std::string_view address);
std::string SafeWindowsUDPNetwork(std::string_view network);
std::string SafeWindowsDestinationPort(std::string_view address);

}  // namespace corvane::dialer
