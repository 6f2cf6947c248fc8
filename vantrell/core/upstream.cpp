/*
 * Runs the client half of the proxy handshakes on a descriptor the caller has already connected,
 * and prepares the sockets they use. The three SOCKS5 CONNECT forms differ only in the request
 * bytes they build; they share one path that negotiates the method, sends the request and reads
 * the reply to its last byte. UDP ASSOCIATE shares the negotiation but reads its own reply,
 * because it needs the bound address the others discard. HTTP CONNECT stands apart, with one text
 * request and a head of unknown length. Failed SOCKS5 CONNECT replies meet in one process-wide
 * fold, the only state kept between calls.
 */
#include "vantrell/core/upstream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/base64.h"
#include "vantrell/core/packet_path.h"
#include "vantrell/core/state.h"

namespace vantrell {
namespace {

// Makes a single send call and counts a short write as failure, so a request is never resumed
// halfway. MSG_NOSIGNAL turns a proxy that has gone away into an error return instead of a SIGPIPE
// that would end the process.
bool SendWhole(int fd, const void* data, size_t n) {
  ssize_t sent = send(fd, data, n, MSG_NOSIGNAL);
  return sent >= 0 && static_cast<size_t>(sent) == n;
}

// Code 0 has no entry: a granted reply that could not be read to its end is logged as 0x00
// (unknown error).
const char* ReplyText(int code) {
  switch (code) {
    case 1:
      return "general failure";
    case 2:
      return "not allowed by ruleset";
    case 3:
      return "network unreachable";
    case 4:
      return "host unreachable";
    case 5:
      return "connection refused";
    case 6:
      return "TTL expired";
    case 7:
      return "command not supported";
    case 8:
      return "address type not supported";
    default:
      return "unknown error";
  }
}

// Method negotiation and, when the proxy asks for it, the user name and
// password sub-negotiation. Only the IPv4 CONNECT logs its steps.
int Negotiate(int fd, const ProxyConfig& c, bool log) {
  // The user name alone decides what is offered; a password without one is never sent. The offers
  // read: version 5, number of methods, then 0 for no authentication and 2 for user name and
  // password.
  const bool with_user = !c.username.empty();
  const uint8_t with[4] = {5, 2, 0, 2};
  const uint8_t without[3] = {5, 1, 0};
  if (!(with_user ? SendWhole(fd, with, 4) : SendWhole(fd, without, 3))) {
    if (log) LogMessage("SOCKS5: Failed to send auth methods");
    return -1;
  }
  uint8_t reply[2];
  if (RecvExact(fd, reply, 2) != 2 || reply[0] != 5) {
    if (log) LogMessage("SOCKS5: Invalid auth response");
    return -1;
  }
  // The proxy may pick method 0 even when both were offered; the credentials then stay unsent.
  if (reply[1] == 0) return 0;
  if (reply[1] != 2) {
    if (log) LogMessage("SOCKS5: Unsupported auth method: 0x%02X", reply[1]);
    return -1;
  }
  if (!with_user) {
    if (log) LogMessage("SOCKS5: Server requires authentication but no credentials provided");
    return -1;
  }
  // Each length travels in one byte, so 256 would go out as 0 and shift everything after it. This
  // has to come before the message is built.
  if (c.username.size() > 255 || c.password.size() > 255) {
    if (log) LogMessage("SOCKS5: Username or password too long");
    return -1;
  }
  // For "alice" and "pa:ss" the message is 1, 5, alice, 5, pa:ss: 13 bytes in one send. The
  // leading 1 is the version of the sub-negotiation, which the answer repeats in place of the 5
  // used elsewhere.
  std::string msg;
  msg.push_back(1);
  msg.push_back(static_cast<char>(c.username.size()));
  msg += c.username;
  msg.push_back(static_cast<char>(c.password.size()));
  msg += c.password;
  if (!SendWhole(fd, msg.data(), msg.size())) {
    if (log) LogMessage("SOCKS5: Failed to send credentials");
    return -1;
  }
  if (RecvExact(fd, reply, 2) != 2 || reply[0] != 1 || reply[1] != 0) {
    if (log) LogMessage("SOCKS5: Authentication failed");
    return -1;
  }
  if (log) LogMessage("SOCKS5: Authentication successful");
  return 0;
}

// A failed negotiation or send returns without the folded failure line. Once the request is out, a
// failure is logged whatever `log` says, with the code Socks5ReadReply left.
int Connect(int fd, const ProxyConfig& c, const std::string& request, bool log, const char* kind,
            const std::string& address, uint16_t port) {
  if (Negotiate(fd, c, log) != 0) return -1;
  if (!SendWhole(fd, request.data(), request.size())) {
    if (log) LogMessage("SOCKS5: Failed to send CONNECT");
    return -1;
  }
  int code = kSocks5NoAnswer;
  if (Socks5ReadReply(fd, &code) == 0) return 0;
  LogSocks5ConnectFailure(kind, address, port, code, NowMs());
  return -1;
}

// High byte first, as the protocol wants: 8080 is 0x1f90 and goes out as 1f 90.
void PutPort(std::string& s, uint16_t port) {
  s.push_back(static_cast<char>(port >> 8));
  s.push_back(static_cast<char>(port & 0xff));
}

}  // namespace

int OpenOwnSocket(int family, int type) {
  int fd = socket(family, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  uint32_t mark = kOwnSocketMark;
  // Without the privilege to mark there is no steering to avoid either (it
  // needs the same one): the proxy checks still work unprivileged.
  if (setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof(mark)) != 0 && errno != EPERM) {
    // close may overwrite errno, and the caller is promised the reason setsockopt gave.
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

void SetSocketTimeouts(int fd, int timeout_ms) {
  // 1500 ms becomes 1 s and 500,000 us. A zero timeval means waiting without limit.
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

// The plain options are capped at net.core.[rw]mem_max, 208 KiB on a stock
// kernel, which would quietly turn the sizes asked for into one small size;
// the capture runs with CAP_NET_ADMIN, which may go past the cap.
void SetBufferSizes(int fd, int bytes) {
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof(bytes)) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
  }
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &bytes, sizeof(bytes)) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof(bytes));
  }
}

void TuneTcpSocket(int fd, int buffer_bytes, int timeout_ms) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  SetBufferSizes(fd, buffer_bytes);
  SetSocketTimeouts(fd, timeout_ms);
}

void TuneUdpSocket(int fd) {
  SetBufferSizes(fd, 262144);
  SetSocketTimeouts(fd, 30000);
}

void SetKeepAlive(int fd, int idle_ms, int interval_ms) {
  int one = 1;
  // The kernel takes whole seconds and refuses 0, so the value is rounded down but held at 1 or
  // more: 2500 ms gives 2, 500 ms gives 1.
  int idle = idle_ms / 1000 > 0 ? idle_ms / 1000 : 1;
  int interval = interval_ms / 1000 > 0 ? interval_ms / 1000 : 1;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one));
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle));
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval));
}

// Makes the connect non-blocking and waits for it with poll, because a blocking connect would
// follow the kernel's own, much longer time-out. An immediate failure skips the wait and keeps the
// errno of connect.
bool ConnectWithin(int fd, const sockaddr* to, socklen_t len, int timeout_ms) {
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  bool ok = connect(fd, to, len) == 0;
  if (!ok && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t elen = sizeof(err);
    // A descriptor also turns ready when the connect has failed, so success needs a clean set of
    // poll flags and a zero SO_ERROR besides.
    ok = poll(&p, 1, timeout_ms) == 1 && (p.revents & (POLLERR | POLLHUP)) == 0 &&
         getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) == 0 && err == 0;
    if (!ok && err != 0) errno = err;
    if (!ok && err == 0) errno = ETIMEDOUT;
  }
  // Restoring the flags may touch errno, which callers read after a false return.
  int saved = errno;
  fcntl(fd, F_SETFL, flags);
  errno = saved;
  return ok;
}

void AbortClose(int fd) {
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
  close(fd);
}

// End of stream, an error and a receive time-out all give -1, and bytes already taken are gone
// from the socket, so the exchange cannot be picked up again. The time-out applies to each recv,
// not to the whole read.
int RecvExact(int fd, void* buf, size_t n) {
  auto* p = static_cast<uint8_t*>(buf);
  size_t got = 0;
  while (got < n) {
    ssize_t r = recv(fd, p + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return -1;
    got += static_cast<size_t>(r);
  }
  return static_cast<int>(n);
}

std::string Base64Credentials(std::string_view text) {
  std::string out = tarvo::Base64Encode(text.substr(0, 2048));
  // 1,020 is a multiple of four, so the cut falls between base64 groups and covers the first 765
  // input bytes. HttpConnect refuses credentials of that length, since they overflow its request
  // buffer.
  if (out.size() > 1020) out.resize(1020);
  return out;
}

// The code is stored before it is judged, so a caller can log a refusal. The bound address is read
// and thrown away: left in the socket, it would reach the client as the first bytes of the tunnel.
int Socks5ReadReply(int fd, int* code) {
  uint8_t head[4];
  if (RecvExact(fd, head, 4) != 4) {
    *code = kSocks5NoAnswer;
    return -1;
  }
  *code = head[1];
  if (head[0] != 5 || head[1] != 0) return -1;
  uint8_t skip[262];
  size_t n = 0;
  switch (head[3]) {
    case 1:
      // Address plus two port bytes: 4 + 2 for IPv4, 16 + 2 for IPv6, and for a name its length
      // byte + 2, at most 257, which fits `skip`.
      n = 6;
      break;
    case 4:
      n = 18;
      break;
    case 3: {
      uint8_t len;
      if (RecvExact(fd, &len, 1) != 1) return -1;
      n = static_cast<size_t>(len) + 2;
      break;
    }
    default:
      return -1;
  }
  return RecvExact(fd, skip, n) == static_cast<int>(n) ? 0 : -1;
}

int Socks5ConnectIpv4(int fd, uint32_t addr, uint16_t port, const ProxyConfig& config) {
  std::string req = {5, 1, 0, 1};
  req.append(reinterpret_cast<const char*>(&addr), 4);
  PutPort(req, port);
  const auto* b = reinterpret_cast<const uint8_t*>(&addr);
  char text[16];
  std::snprintf(text, sizeof(text), "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return Connect(fd, config, req, true, "IPv4", text, port);
}

int Socks5ConnectIpv6(int fd, const uint8_t addr[16], uint16_t port, const ProxyConfig& config) {
  std::string req = {5, 1, 0, 4};
  req.append(reinterpret_cast<const char*>(addr), 16);
  PutPort(req, port);
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, addr, text, sizeof(text));
  return Connect(fd, config, req, false, "IPv6", std::string("[") + text + "]", port);
}

int Socks5ConnectDomain(int fd, std::string_view name, uint16_t port, const ProxyConfig& config) {
  // The length field is one byte, hence the cut at 255. An empty name fails before the proxy has
  // been sent anything.
  name = name.substr(0, 255);
  if (name.empty()) return -1;
  std::string req = {5, 1, 0, 3, static_cast<char>(name.size())};
  req.append(name);
  PutPort(req, port);
  return Connect(fd, config, req, false, "domain", std::string(name), port);
}

// The request leaves the client address and port zero, that is, unspecified. SOCKS5 ties the
// association to this TCP connection, so the caller must keep `fd` open for as long as it uses the
// relay.
int Socks5UdpAssociate(int fd, const ProxyConfig& config, sockaddr_in* relay) {
  if (Negotiate(fd, config, false) != 0) return -1;
  const uint8_t req[10] = {5, 3, 0, 1, 0, 0, 0, 0, 0, 0};
  if (!SendWhole(fd, req, sizeof(req))) return -1;
  uint8_t head[4];
  // An IPv6 or name relay is refused here with its address still unread, and *relay is not
  // touched.
  if (RecvExact(fd, head, 4) != 4 || head[0] != 5 || head[1] != 0 || head[3] != 1) return -1;
  uint8_t bound[6];
  if (RecvExact(fd, bound, 6) != 6) return -1;
  std::memset(relay, 0, sizeof(*relay));
  relay->sin_family = AF_INET;
  // Both the reply and sockaddr_in hold network byte order, so the bytes are copied without
  // conversion.
  std::memcpy(&relay->sin_addr, bound, 4);
  std::memcpy(&relay->sin_port, bound + 4, 2);
  return 0;
}

bool PlainHostName(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  for (char ch : name) {
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                    ch == '-' || ch == '_' || ch == '.';
    if (!ok) return false;
  }
  return true;
}

int HttpConnect(int fd, const Address& dest, uint16_t port, std::string_view name, const ProxyConfig& config,
                std::string* early) {
  const bool log = !dest.v6;
  std::string authority;
  // An unfit name is no error: the request falls back to the numeric address. Spaces, colons and
  // line ends fail the check, so a name cannot add lines to the request.
  if (!name.empty() && PlainHostName(name)) {
    authority = std::string(name.substr(0, 255));
  } else if (dest.v6) {
    authority = "[" + dest.Text() + "]";
  } else {
    authority = dest.Text();
  }
  char request[1024];
  int n;
  if (!config.username.empty()) {
    std::string credentials = Base64Credentials(config.username + ":" + config.password);
    n = std::snprintf(request, sizeof(request),
                      "CONNECT %s:%d HTTP/1.1\r\nHost: %s:%d\r\nProxy-Authorization: Basic %s\r\n"
                      "Proxy-Connection: keep-alive\r\n\r\n",
                      authority.c_str(), port, authority.c_str(), port, credentials.c_str());
  } else {
    n = std::snprintf(request, sizeof(request),
                      "CONNECT %s:%d HTTP/1.1\r\nHost: %s:%d\r\nProxy-Connection: keep-alive\r\n\r\n",
                      authority.c_str(), port, authority.c_str(), port);
  }
  // snprintf returns the length it wanted, so a value above 1023 means the text was cut; nothing
  // is sent then.
  if (n < 0 || n > 1023) {
    if (log) LogMessage("HTTP: CONNECT request too long for the buffer (credentials or host name too long)");
    return -1;
  }
  if (!SendWhole(fd, request, static_cast<size_t>(n))) {
    if (log) LogMessage("HTTP: Failed to send CONNECT request");
    return -1;
  }
  // The head may come in pieces, and the tunnel's first bytes with its end:
  // read to the blank line, keeping what follows it for the client.
  std::string reply;
  size_t head_end = std::string::npos;
  char buf[4096];
  while (head_end == std::string::npos) {
    // Each recv asks only for the room left below 4,095 bytes. A head ending exactly there still
    // passes, because the loop condition is tested first.
    if (reply.size() >= 4095) {
      if (log) LogMessage("HTTP: Invalid response format");
      return -1;
    }
    ssize_t r = recv(fd, buf, 4095 - reply.size(), 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      if (log) LogMessage("HTTP: Failed to receive response");
      return -1;
    }
    reply.append(buf, static_cast<size_t>(r));
    // The search covers the whole reply again, so a blank line split between two reads is found.
    head_end = reply.find("\r\n\r\n");
  }
  if (log && reply.compare(0, 7, "HTTP/1.") != 0) {
    LogMessage("HTTP: Invalid response format");
    return -1;
  }
  int status = 0;
  size_t space = reply.find(' ');
  // Takes the number after the first space, so "HTTP/1.1 200 OK" gives 200. Without a space in the
  // head the status stays 0 and fails like any other that is not 200.
  if (space != std::string::npos && space < head_end) status = std::atoi(reply.c_str() + space + 1);
  if (status != 200) {
    if (log) LogMessage("HTTP: CONNECT failed with status %d", status);
    return -1;
  }
  if (early != nullptr) early->assign(reply, head_end + 4, std::string::npos);
  return 0;
}

void FailureFold::Log(const std::string& line, uint64_t now) {
  int held;
  {
    std::lock_guard lock(mu_);
    // Repeats do not move last_tick_, so the 5 s run from the last line written: a failure that
    // keeps recurring still shows up about every 5 s.
    if (line == last_ && now - last_tick_ < 5000) {
      ++held_;
      return;
    }
    held = held_;
    held_ = 0;
    last_ = line.substr(0, 511);
    last_tick_ = now;
  }
  // Logging waits until the lock is released, so a slow log callback does not hold up other
  // threads in the fold. The line goes through "%s" because a host name or other text in it may
  // hold a percent sign.
  if (held > 0) LogMessage("(previous SOCKS5 failure repeated %d more times)", held);
  LogMessage("%s", line.c_str());
}

void FailureFold::Reset() {
  std::lock_guard lock(mu_);
  last_.clear();
  last_tick_ = 0;
  held_ = 0;
}

// One fold serves every kind of CONNECT, so a failure of another destination in between ends a run
// of repeats.
FailureFold& Socks5FailureFold() {
  static FailureFold fold;
  return fold;
}

void LogSocks5ConnectFailure(const char* kind, const std::string& address, uint16_t port, int code,
                             uint64_t now) {
  char reason[160];
  if (code == kSocks5NoAnswer) {
    std::snprintf(reason, sizeof(reason),
                  "the proxy closed the connection or did not answer (it may be unable to reach this "
                  "destination)");
  } else {
    std::snprintf(reason, sizeof(reason), "proxy replied 0x%02X (%s)", code, ReplyText(code));
  }
  char line[512];
  std::snprintf(line, sizeof(line), "SOCKS5 %s: CONNECT to %s:%u failed - %s", kind, address.c_str(), port,
                reason);
  Socks5FailureFold().Log(line, now);
}

}  // namespace vantrell
