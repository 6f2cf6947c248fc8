#pragma once
// The client side of the two upstream proxy protocols on a socket already
// connected to the proxy: SOCKS5 (with user name and password) for CONNECT and
// UDP ASSOCIATE, and HTTP CONNECT with Basic authentication. Each exchange
// returns 0 or -1 and leaves closing the socket to its caller. Also the socket
// tuning every socket of the library gets.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "vantrell/core/address.h"
#include "vantrell/core/proxy_config.h"

namespace vantrell {

// A new socket of the library: close-on-exec and carrying the library's own
// mark, so that the steering never takes it. -1 with errno on failure.
int OpenOwnSocket(int family, int type);
// Socket buffers of `bytes` each way (the kernel counts twice that, with its
// bookkeeping), past the system's cap when the process may.
void SetBufferSizes(int fd, int bytes);
// TCP_NODELAY, send and receive buffers of `buffer_bytes`, send and receive
// time-outs of `timeout_ms` (0: none).
void TuneTcpSocket(int fd, int buffer_bytes, int timeout_ms);
// 256 KiB buffers and 30 s time-outs.
void TuneUdpSocket(int fd);
void SetSocketTimeouts(int fd, int timeout_ms);
void SetKeepAlive(int fd, int idle_ms, int interval_ms);
// Connects within timeout_ms; the socket's blocking mode is kept.
bool ConnectWithin(int fd, const sockaddr* to, socklen_t len, int timeout_ms);
// Closes with a zero linger time, so that the peer sees a reset.
void AbortClose(int fd);
// Receives until n bytes are in: n, or -1 when the peer ended or failed first.
int RecvExact(int fd, void* buf, size_t n);

// "Basic" credentials: base64 of at most the first 2,048 characters of the
// text, at most 1,020 characters out.
std::string Base64Credentials(std::string_view text);

// What socks5_read_reply found: the reply byte, or kNoAnswer when the four
// head bytes did not all arrive.
inline constexpr int kSocks5NoAnswer = -1;
int Socks5ReadReply(int fd, int* code);

int Socks5ConnectIpv4(int fd, uint32_t addr, uint16_t port, const ProxyConfig& config);
int Socks5ConnectIpv6(int fd, const uint8_t addr[16], uint16_t port, const ProxyConfig& config);
int Socks5ConnectDomain(int fd, std::string_view name, uint16_t port, const ProxyConfig& config);
// UDP ASSOCIATE; *relay gets the granted IPv4 relay exactly as sent.
int Socks5UdpAssociate(int fd, const ProxyConfig& config, sockaddr_in* relay);

// HTTP CONNECT to dest:port, by `name` when it is not empty. The reply head is
// read to its blank line; bytes of the tunnel that came with it go to
// *early, for the client before anything else. The IPv4 form logs its
// failures, the IPv6 form is silent.
int HttpConnect(int fd, const Address& dest, uint16_t port, std::string_view name, const ProxyConfig& config,
                std::string* early);

// A name the DNS snoop learned may go into a request only when it is a plain
// host name (the snoop stores nothing else; this holds the line).
bool PlainHostName(std::string_view name);

// The SOCKS5 CONNECT failure line, folded: the same line within 5 s is only
// counted, and the count is logged before the next line that is logged.
class FailureFold {
 public:
  void Log(const std::string& line, uint64_t now);
  void Reset();

 private:
  std::mutex mu_;
  std::string last_;
  uint64_t last_tick_ = 0;
  int held_ = 0;
};
void LogSocks5ConnectFailure(const char* kind, const std::string& address, uint16_t port, int code,
                             uint64_t now);
// The fold of the library (tests reset it).
FailureFold& Socks5FailureFold();

}  // namespace vantrell
