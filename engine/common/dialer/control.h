#pragma once
// Socket controls: functions run on every new socket after it is created and
// before it binds or connects. A chain runs its members in order and stops at
// the first error, which aborts that socket.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/error.h"
#include "engine/common/netaddr.h"

namespace corvane::dialer {

// (network such as "tcp4" or "udp6", address text "host:port", raw socket).
using Control = std::function<Error(std::string_view network, std::string_view address, int fd)>;

class ControlChain {
 public:
  void Append(Control c) {
    if (c) controls_.push_back(std::move(c));
  }
  bool empty() const { return controls_.empty(); }
  Error Run(std::string_view network, std::string_view address, int fd) const;
  // The chain as a single control (nullptr when empty).
  Control AsControl() const;

 private:
  std::vector<Control> controls_;
};

// An interface as the finder reports it.
struct Interface {
  int index = 0;
  std::string name;
  std::vector<Prefix> addresses;
};

// Looks an interface up by name; an error when there is none.
using InterfaceLookup = std::function<Result<Interface>(std::string_view name)>;

// The system's own lookup (index and addresses of a named interface).
Result<Interface> SystemInterfaceByName(std::string_view name);

// Binds the socket to the interface found by name for every socket, so a
// changed index is followed. No lookup: "invalid argument".
Control BindToInterface(InterfaceLookup lookup, std::string name);
// Binds to a known interface without a lookup.
Control BindToInterfaceIndex(std::string name, int index);
// Binds one socket to an interface index (name used where the index option is missing).
Error BindSocketToInterface(int fd, std::string_view name, int index);

// The interface index the socket is bound to (0 when unbound).
Result<uint32_t> ReadBoundInterface(int fd);

// Path-MTU discovery "do" (no fragmentation) on UDP sockets only.
Control DontFragment();
// SO_REUSEADDR.
Control ReuseAddr();
// SO_MARK with the given mark.
Control RoutingMark(uint32_t mark);

struct KeepAlive {
  bool enabled = true;
  std::chrono::seconds idle{300};
  std::chrono::seconds interval{75};
  int count = 0;  // probes; 0 leaves the system's default
};
// `fresh`: the socket was just opened, so it still has keep-alive off and the
// system's idle time and interval; settings equal to those need no call.
Error ApplyKeepAlive(int fd, const KeepAlive& ka, bool fresh = false);

// The base network without family suffix ("tcp4" -> "tcp").
std::string_view BaseNetwork(std::string_view network);

}  // namespace corvane::dialer
