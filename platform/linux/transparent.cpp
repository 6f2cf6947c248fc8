/*
 * Finds out where intercepted traffic was originally headed, and opens sockets that answer from
 * that address. For a redirected connection, OriginalDestination asks netfilter. For datagrams,
 * SetTransparent makes the kernel attach the destination to each one, DestinationFromControl reads
 * it from the control data, and OpenTransparentUdp binds a reply socket to such an address. IPv4
 * addresses in IPv6 form are unmapped along the way, so both kinds of socket yield the same
 * result.
 */
#include "platform/transparent.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/sys_error.h"

namespace tarvo::platform {
namespace {

// Netfilter's original-destination query, the same number for IPv4 and IPv6.
constexpr int kSoOriginalDst = 80;

// Any family other than AF_INET is read as IPv6, so callers check the family first.
Socksaddr FromStorage(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    const auto* s4 = reinterpret_cast<const sockaddr_in*>(&ss);
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &s4->sin_addr, 4);
    return Socksaddr(IPAddr::From4(b), ntohs(s4->sin_port));
  }
  const auto* s6 = reinterpret_cast<const sockaddr_in6*>(&ss);
  std::array<uint8_t, 16> b;
  std::memcpy(b.data(), &s6->sin6_addr, 16);
  return Socksaddr(IPAddr::From16(b, s6->sin6_scope_id).Unmap(), ntohs(s6->sin6_port));
}

}  // namespace

Result<Socksaddr> OriginalDestination(int fd) {
  if (fd < 0) return SysError("original destination", EINVAL);
  sockaddr_storage local{};
  socklen_t len = sizeof(local);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return SysError("getsockname", errno);
  // A mapped local address means that the connection runs over IPv4, although the socket is IPv6.
  // The query must then go to the IPv4 level.
  bool v6 = local.ss_family == AF_INET6 &&
            !IN6_IS_ADDR_V4MAPPED(&reinterpret_cast<const sockaddr_in6*>(&local)->sin6_addr);
  sockaddr_storage dst{};
  len = sizeof(dst);
  if (::getsockopt(fd, v6 ? SOL_IPV6 : SOL_IP, kSoOriginalDst, &dst, &len) != 0)
    return SysError("original destination", errno);
  // Guards FromStorage, which would take an unknown family for IPv6.
  if (dst.ss_family != AF_INET && dst.ss_family != AF_INET6) return SysError("original destination", EINVAL);
  return FromStorage(dst);
}

Result<Socksaddr> DestinationFromControl(std::span<const uint8_t> control) {
  // Control data of one datagram is a few hundred bytes at most.
  if (control.empty() || control.size() > 4096) return Error::New("missing original destination in control data");
  // The control buffer must be aligned for the header walk: copy it.
  std::vector<cmsghdr> aligned((control.size() + sizeof(cmsghdr) - 1) / sizeof(cmsghdr) + 1);
  std::memcpy(aligned.data(), control.data(), control.size());
  msghdr msg{};
  msg.msg_control = aligned.data();
  // The real length, not that of the rounded-up copy, bounds the walk over the headers.
  msg.msg_controllen = control.size();
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    // cmsg_len counts the header too; what is left is the payload. It must hold a full address
    // before one is copied out below.
    size_t data_len = c->cmsg_len - CMSG_LEN(0);
    sockaddr_storage ss{};
    if (c->cmsg_level == SOL_IP && c->cmsg_type == IP_ORIGDSTADDR && data_len >= sizeof(sockaddr_in)) {
      std::memcpy(&ss, CMSG_DATA(c), sizeof(sockaddr_in));
      if (ss.ss_family == AF_INET) return FromStorage(ss);
    }
    if (c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_ORIGDSTADDR && data_len >= sizeof(sockaddr_in6)) {
      std::memcpy(&ss, CMSG_DATA(c), sizeof(sockaddr_in6));
      if (ss.ss_family == AF_INET6) return FromStorage(ss);
    }
  }
  return Error::New("missing original destination in control data");
}

// An IPv6 socket that also takes IPv4 traffic needs the options at both levels, hence two flags.
// The first failure returns, and options set before it stay set.
Error SetTransparent(int fd, bool v4, bool v6, bool recv_orig_dst) {
  int one = 1;
  if (v4 && ::setsockopt(fd, SOL_IP, IP_TRANSPARENT, &one, sizeof(one)) != 0)
    return SysError("set transparent", errno);
  if (v6 && ::setsockopt(fd, SOL_IPV6, IPV6_TRANSPARENT, &one, sizeof(one)) != 0)
    return SysError("set transparent", errno);
  // Needed for receiving alone; OpenTransparentUdp leaves it off.
  if (recv_orig_dst) {
    if (v4 && ::setsockopt(fd, SOL_IP, IP_RECVORIGDSTADDR, &one, sizeof(one)) != 0)
      return SysError("set recv orig dst", errno);
    if (v6 && ::setsockopt(fd, SOL_IPV6, IPV6_RECVORIGDSTADDR, &one, sizeof(one)) != 0)
      return SysError("set recv orig dst", errno);
  }
  return Error();
}

// The caller owns the returned descriptor. A mark of 0 leaves the socket unmarked.
Result<int> OpenTransparentUdp(const Socksaddr& from, uint32_t mark) {
  // Unmapping comes first, so that a mapped address gets an IPv4 socket.
  IPAddr ip = from.addr.Unmap();
  if (!ip.IsValid()) return SysError("transparent reply socket", EINVAL);
  const bool v4 = ip.Is4();
  int fd = ::socket(v4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return SysError("socket", errno);
  int one = 1;
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (v4) {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(from.port);
    std::memcpy(&s4->sin_addr, ip.As4().data(), 4);
    len = sizeof(sockaddr_in);
  } else {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(from.port);
    std::memcpy(&s6->sin6_addr, ip.As16().data(), 16);
    // A link-local address is ambiguous without its interface.
    s6->sin6_scope_id = ip.zone();
    len = sizeof(sockaddr_in6);
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
  }
  // Must come before bind: the address usually belongs to another host, and the kernel refuses to
  // bind it on a socket that is not transparent.
  Error err = SetTransparent(fd, v4, !v4, false);
  // A reply socket of an earlier run may still hold the address.
  if (!err && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0)
    err = SysError("reuse addr", errno);
  if (!err && mark != 0 && ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof(mark)) != 0)
    err = SysError("set mark", errno);
  // Each step runs only while err is unset, so the first failure is the one reported and the
  // descriptor is closed in one place.
  if (!err && ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) err = SysError("bind", errno);
  if (err) {
    ::close(fd);
    return err;
  }
  return fd;
}

}  // namespace tarvo::platform
