/*
 * Watches the kernel's link, address and route notices, and lists the interfaces with their
 * addresses on request. A monitor owns a non-blocking rtnetlink socket and a thread that polls it
 * beside the thread's wake descriptor. Notices are drained without being parsed, and a burst ends
 * in one callback without arguments, so a client that wants details has to list the interfaces
 * again. The order is Start, then Close, which ends the thread before it closes the socket. The
 * listing shares no state with the monitor.
 */
#include "platform/net_monitor.h"

#include <ifaddrs.h>
#include <libmnl/libmnl.h>
#include <linux/if_packet.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "base/sys_error.h"
#include "platform/linux/stoppable_thread.h"

namespace tarvo::platform {
namespace {

int PrefixBits(const sockaddr* mask) {
  if (mask == nullptr) return 0;
  const unsigned char* p;
  size_t n;
  if (mask->sa_family == AF_INET) {
    p = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else if (mask->sa_family == AF_INET6) {
    p = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    n = 16;
  } else {
    return 0;
  }
  int bits = 0;
  for (size_t i = 0; i < n; ++i) bits += __builtin_popcount(p[i]);
  return bits;
}

// Kernel bits without a portable counterpart are dropped.
uint32_t PortableFlags(unsigned flags) {
  uint32_t out = 0;
  if (flags & IFF_UP) out |= kInterfaceUp;
  if (flags & IFF_BROADCAST) out |= kInterfaceBroadcast;
  if (flags & IFF_LOOPBACK) out |= kInterfaceLoopback;
  if (flags & IFF_POINTOPOINT) out |= kInterfacePointToPoint;
  if (flags & IFF_MULTICAST) out |= kInterfaceMulticast;
  if (flags & IFF_RUNNING) out |= kInterfaceRunning;
  return out;
}

std::string HardwareText(const sockaddr_ll* ll) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // The reported length may exceed what sll_addr holds, so it is clamped before the loop reads.
  size_t n = std::min<size_t>(ll->sll_halen, sizeof(ll->sll_addr));
  bool all_zero = true;
  for (size_t i = 0; i < n; ++i) {
    if (ll->sll_addr[i] != 0) all_zero = false;
    if (i > 0) out.push_back(':');
    out.push_back(kHex[ll->sll_addr[i] >> 4]);
    out.push_back(kHex[ll->sll_addr[i] & 15]);
  }
  // An address of zeros only, as loopback has, is reported as no address; so is one of length
  // zero.
  return all_zero ? std::string() : out;
}

// Returns 0 for an unknown MTU: no descriptor, a name too long for the request, or a failed ioctl.
uint32_t ReadMtu(int fd, const char* name) {
  if (fd < 0 || std::strlen(name) >= IFNAMSIZ) return 0;
  ifreq req{};
  // The zeroed request supplies the terminator; the length check above keeps one byte free for it.
  std::memcpy(req.ifr_name, name, std::strlen(name));
  if (::ioctl(fd, SIOCGIFMTU, &req) != 0) return 0;
  return static_cast<uint32_t>(req.ifr_mtu);
}

class RtnetlinkMonitor final : public NetworkUpdateMonitor {
 public:
  explicit RtnetlinkMonitor(Callback cb) : callback_(std::move(cb)) {}
  ~RtnetlinkMonitor() override { Close(); }

  Error Start() override {
    std::lock_guard lock(mu_);
    if (nl_ != nullptr || thread_.stopped()) return Error::New("network monitor already started");
    // Non-blocking because Loop reads until nothing is left; a blocking read there would hang
    // where the wake descriptor is not watched.
    mnl_socket* nl = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (nl == nullptr) return SysError("open rtnetlink", errno);
    const unsigned groups =
        RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    if (mnl_socket_bind(nl, groups, MNL_SOCKET_AUTOPID) < 0) {
      // Saved first, since closing the socket may overwrite errno.
      int err = errno;
      mnl_socket_close(nl);
      return SysError("subscribe rtnetlink", err);
    }
    // Must be set before the thread starts: Loop reads nl_ without taking the lock.
    nl_ = nl;
    if (Error err = thread_.Start([this] { Loop(); })) {
      mnl_socket_close(nl);
      nl_ = nullptr;
      return err;
    }
    return {};
  }

  Error Close() override {
    // The thread has to be gone before Release, because Loop uses the socket without the lock. A
    // second Close finds nl_ null and closes nothing.
    thread_.Stop();
    Release();
    return {};
  }

 private:
  void Release() {
    std::lock_guard lock(mu_);
    if (nl_ != nullptr) mnl_socket_close(nl_);
    nl_ = nullptr;
  }

  void Loop() {
    std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
    const int fd = mnl_socket_get_fd(nl_);
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {thread_.wake_fd(), POLLIN, 0}};
      int rc = ::poll(fds, 2, -1);
      if (rc < 0 && errno == EINTR) continue;
      // A wake-up wins over notices that arrived with it: the loop ends without a further
      // callback.
      if (rc < 0 || (fds[1].revents & POLLIN) != 0) break;
      bool changed = false;
      // Drain what is queued so one burst of notices gives one call.
      for (;;) {
        ssize_t n = mnl_socket_recvfrom(nl_, buf.data(), buf.size());
        if (n > 0) {
          changed = true;
          continue;
        }
        if (n < 0 && errno == ENOBUFS) {
          changed = true;  // notices were lost: something changed
          continue;
        }
        break;
      }
      // Runs on the monitor's thread with mu_ not held. A stop that came during the drain
      // suppresses the call.
      if (changed && !thread_.stopped()) callback_();
    }
  }

  Callback callback_;
  std::mutex mu_;
  mnl_socket* nl_ = nullptr;
  // Last: its destructor stops the loop before the socket goes.
  StoppableThread thread_;
};

}  // namespace

Result<std::vector<NetInterface>> ListInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return SysError("list interfaces", errno);
  // Only a handle for the MTU ioctl. If it cannot be opened, the listing still succeeds and each
  // MTU is 0.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Ordered by index, so the result comes out in ascending interface index.
  std::map<uint32_t, NetInterface> by_index;
  std::map<std::string, uint32_t> index_of;
  // Link entries first: they carry the index every address entry is filed under.
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
    NetInterface& i = by_index[static_cast<uint32_t>(ll->sll_ifindex)];
    i.index = static_cast<uint32_t>(ll->sll_ifindex);
    i.name = a->ifa_name;
    i.flags = PortableFlags(a->ifa_flags);
    i.hardware_addr = HardwareText(ll);
    i.mtu = ReadMtu(fd, a->ifa_name);
    index_of[i.name] = i.index;
  }
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr) continue;
    int family = a->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    auto it = index_of.find(a->ifa_name);
    // A name without a link entry is looked up in the kernel; 0 means there is no such interface,
    // and the address is skipped.
    uint32_t index = it != index_of.end() ? it->second : ::if_nametoindex(a->ifa_name);
    if (index == 0) continue;
    NetInterface& i = by_index[index];
    // An index still 0 marks an entry the lookup above has just created, so it is filled from the
    // address entry, without a hardware address.
    if (i.index == 0) {
      i.index = index;
      i.name = a->ifa_name;
      i.flags = PortableFlags(a->ifa_flags);
      i.mtu = ReadMtu(fd, a->ifa_name);
    }
    IPAddr ip;
    if (family == AF_INET) {
      std::array<uint8_t, 4> b;
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, 4);
      ip = IPAddr::From4(b);
    } else {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      std::array<uint8_t, 16> b;
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      // The scope id tells on which interface a link-local address is valid.
      ip = IPAddr::From16(b, sin6->sin6_scope_id);
    }
    i.addresses.push_back(Prefix{ip, PrefixBits(a->ifa_netmask)});
  }
  if (fd >= 0) ::close(fd);
  ::freeifaddrs(list);
  std::vector<NetInterface> out;
  out.reserve(by_index.size());
  for (auto& [index, i] : by_index) out.push_back(std::move(i));
  return out;
}

std::unique_ptr<NetworkUpdateMonitor> NewNetworkUpdateMonitor(NetworkUpdateMonitor::Callback callback) {
  return std::make_unique<RtnetlinkMonitor>(std::move(callback));
}

}  // namespace tarvo::platform
