/*
 * Builds the functions that set options on a raw socket, together with the kernel queries behind
 * them. Factories such as DontFragment capture their settings and return a Control, and
 * ControlChain runs a list of them until one fails. Interface binding goes by index where the
 * kernel knows that option and by name otherwise; reading the binding back takes the same two
 * routes and yields an index both times. ApplyKeepAlive works on a descriptor directly and leaves
 * out calls that would not change a fresh socket.
 */
#include "engine/common/dialer/control.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "engine/common/dialer/syserr.h"

namespace corvane::dialer {
namespace {

Error SetInt(int fd, int level, int opt, int value) {
  if (setsockopt(fd, level, opt, &value, sizeof(value)) != 0) return SysError(errno);
  return {};
}

// A socket of the other family refuses the option; that is not a failure.
bool NotSupported(const Error& err) {
  int code = SysErrorCode(err);
  return code == ENOPROTOOPT || code == EOPNOTSUPP;
}

int PrefixBits(const sockaddr* mask) {
  if (mask == nullptr) return 0;
  const unsigned char* p;
  size_t n;
  if (mask->sa_family == AF_INET) {
    p = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else {
    p = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    n = 16;
  }
  int bits = 0;
  for (size_t i = 0; i < n; ++i) bits += __builtin_popcount(p[i]);
  return bits;
}

}  // namespace

Error ControlChain::Run(std::string_view network, std::string_view address, int fd) const {
  for (const auto& c : controls_) {
    if (auto err = c(network, address, fd)) return err;
  }
  return {};
}

Control ControlChain::AsControl() const {
  // An empty chain turns into a null control, which Append drops. The lambda below holds a copy of
  // the chain, so controls appended afterwards do not reach it.
  if (controls_.empty()) return nullptr;
  return [chain = *this](std::string_view network, std::string_view address, int fd) {
    return chain.Run(network, address, fd);
  };
}

Result<Interface> SystemInterfaceByName(std::string_view name) {
  std::string n(name);
  unsigned index = if_nametoindex(n.c_str());
  if (index == 0) return Errorf("route ip+net: no such network interface: {}", n);
  Interface iface;
  iface.index = static_cast<int>(index);
  iface.name = n;
  ifaddrs* list = nullptr;
  // If the address list cannot be had, the interface is still returned with its index and name,
  // just without addresses.
  if (getifaddrs(&list) == 0) {
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
      // The list has an entry per address, so one name can turn up several times, and entries
      // without an address are possible. Packet-level entries are skipped by the family test
      // below.
      if (a->ifa_addr == nullptr || n != a->ifa_name) continue;
      IPAddr ip;
      if (a->ifa_addr->sa_family == AF_INET) {
        auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
        std::array<uint8_t, 4> b;
        std::memcpy(b.data(), &sin->sin_addr, 4);
        ip = IPAddr::From4(b);
      } else if (a->ifa_addr->sa_family == AF_INET6) {
        auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
        std::array<uint8_t, 16> b;
        std::memcpy(b.data(), &sin6->sin6_addr, 16);
        ip = IPAddr::From16(b);
      } else {
        continue;
      }
      iface.addresses.push_back(Prefix{ip, PrefixBits(a->ifa_netmask)});
    }
    freeifaddrs(list);
  }
  return iface;
}

Error BindSocketToInterface(int fd, std::string_view name, int index) {
  int idx = index;
  if (setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &idx, sizeof(idx)) == 0) return {};
  // Only "no such option" leads on to the name. Other errors, a missing permission for instance,
  // are the real answer and are returned.
  if (errno != ENOPROTOOPT) return SysError(errno);
  // Kernels before the index option take the name.
  std::string n(name);
  if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, n.c_str(), static_cast<socklen_t>(n.size())) != 0) {
    return SysError(errno);
  }
  return {};
}

Control BindToInterface(InterfaceLookup lookup, std::string name) {
  return [lookup = std::move(lookup), name = std::move(name)](std::string_view, std::string_view,
                                                              int fd) -> Error {
    if (!lookup) return ErrInvalidArgument();
    auto iface = lookup(name);
    if (!iface) return iface.error();
    // The caller's name stands in when the lookup left the name empty: on the name route, Linux
    // takes an empty name as a request to remove the binding.
    return BindSocketToInterface(fd, iface->name.empty() ? name : iface->name, iface->index);
  };
}

Control BindToInterfaceIndex(std::string name, int index) {
  return [name = std::move(name), index](std::string_view, std::string_view, int fd) {
    return BindSocketToInterface(fd, name, index);
  };
}

Result<uint32_t> ReadBoundInterface(int fd) {
  int idx = 0;
  socklen_t len = sizeof(idx);
  if (getsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &idx, &len) == 0) return static_cast<uint32_t>(idx);
  if (errno != ENOPROTOOPT) return SysError(errno);
  // The extra zero byte keeps the name terminated even if the kernel fills all IFNAMSIZ bytes.
  char name[IFNAMSIZ + 1] = {};
  len = IFNAMSIZ;
  if (getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, &len) != 0) return SysError(errno);
  // No name means unbound, reported as 0 just as the index option does.
  if (len == 0 || name[0] == 0) return uint32_t{0};
  unsigned index = if_nametoindex(name);
  // The interface can vanish between the two calls; that is an error and must not look like an
  // unbound socket.
  if (index == 0) return SysError(errno);
  return static_cast<uint32_t>(index);
}

Control DontFragment() {
  return [](std::string_view network, std::string_view, int fd) -> Error {
    // Plain "udp" tries both options because the socket's family is not known from it. An IPv4
    // socket refuses the IPv6 one, which NotSupported lets pass, while a bad descriptor is
    // returned with the option's name. TCP networks match neither test.
    if (network == "udp" || network == "udp4") {
      if (auto err = SetInt(fd, IPPROTO_IP, IP_MTU_DISCOVER, IP_PMTUDISC_DO)) {
        if (!NotSupported(err)) {
          return Wrap(err, "SETSOCKOPT IP_MTU_DISCOVER IP_PMTUDISC_DO");
        }
      }
    }
    if (network == "udp" || network == "udp6") {
      if (auto err = SetInt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, IPV6_PMTUDISC_DO)) {
        if (!NotSupported(err)) {
          return Wrap(err, "SETSOCKOPT IPV6_MTU_DISCOVER IP_PMTUDISC_DO");
        }
      }
    }
    return {};
  };
}

Control ReuseAddr() {
  return [](std::string_view, std::string_view, int fd) { return SetInt(fd, SOL_SOCKET, SO_REUSEADDR, 1); };
}

Control RoutingMark(uint32_t mark) {
  return [mark](std::string_view, std::string_view, int fd) {
    // The cast keeps all 32 bits, so marks above the int range arrive as the same bit pattern.
    return SetInt(fd, SOL_SOCKET, SO_MARK, static_cast<int>(mark));
  };
}

namespace {

// The system's keep-alive idle time and interval in seconds (-1: unknown),
// read once: each call to set an option costs a system call on every dial.
struct SystemKeepAlive {
  int idle = -1;
  int interval = -1;
};

// Yields -1 when the file is missing or does not start with a number. No sensible setting equals
// -1, so ApplyKeepAlive then sets the option explicitly.
int ReadSysctl(const char* path) {
  std::FILE* f = std::fopen(path, "re");
  if (f == nullptr) return -1;
  int value = -1;
  if (std::fscanf(f, "%d", &value) != 1) value = -1;
  std::fclose(f);
  return value;
}

const SystemKeepAlive& SystemDefaults() {
  static const SystemKeepAlive defaults{ReadSysctl("/proc/sys/net/ipv4/tcp_keepalive_time"),
                                        ReadSysctl("/proc/sys/net/ipv4/tcp_keepalive_intvl")};
  return defaults;
}

}  // namespace

Error ApplyKeepAlive(int fd, const KeepAlive& ka, bool fresh) {
  // Keep-alive is off on a new socket, so switching it off costs a call only on one that may have
  // been changed.
  if (!ka.enabled) return fresh ? Error() : SetInt(fd, SOL_SOCKET, SO_KEEPALIVE, 0);
  if (auto err = SetInt(fd, SOL_SOCKET, SO_KEEPALIVE, 1)) return err;
  const SystemKeepAlive none;
  // A socket that is not fresh is compared with the -1 defaults, so idle time and interval are
  // both set. With system values of 7200 and 75, a fresh socket with settings 300 and 75 needs the
  // idle call alone.
  const auto& sys = fresh ? SystemDefaults() : none;
  int idle = static_cast<int>(ka.idle.count());
  int interval = static_cast<int>(ka.interval.count());
  if (idle != sys.idle) {
    if (auto err = SetInt(fd, IPPROTO_TCP, TCP_KEEPIDLE, idle)) return err;
  }
  if (interval != sys.interval) {
    if (auto err = SetInt(fd, IPPROTO_TCP, TCP_KEEPINTVL, interval)) return err;
  }
  if (ka.count > 0) {
    if (auto err = SetInt(fd, IPPROTO_TCP, TCP_KEEPCNT, ka.count)) return err;
  }
  return {};
}

// Drops one trailing digit: "udp6" becomes "udp", and "udp" stays. The result points into the
// caller's text and must not outlive it.
std::string_view BaseNetwork(std::string_view network) {
  if (!network.empty() && (network.back() == '4' || network.back() == '6')) network.remove_suffix(1);
  return network;
}

}  // namespace corvane::dialer
