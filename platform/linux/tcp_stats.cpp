/*
 * Reads a TCP counter from the kernel and switches Nagle's algorithm off or on, both through
 * options of a socket the caller owns.
 */
#include "platform/tcp_stats.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

#include "base/sys_error.h"

namespace tarvo::platform {

// The count is in segments, not bytes.
Result<uint32_t> TcpUnacked(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return SysError("get tcp info", errno);
  return uint32_t(info.tcpi_unacked);
}

Error SetTcpNoDelay(int fd, bool on) {
  int v = on ? 1 : 0;
  if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, sizeof v) != 0) return SysError("set no delay", errno);
  return {};
}

}  // namespace tarvo::platform
