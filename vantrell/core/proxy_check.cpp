/*
 * Tries a stored proxy out by connecting to it and asking it for a tunnel to a target. Both checks
 * take a copy of the configuration, resolve names to IPv4, and do the handshake on the caller's
 * thread, blocking until it ends. The short check stops at the first failure and leaves one line
 * of text. The detailed one reports its steps through a callback, requests a page through the
 * tunnel and, for SOCKS5, tries UDP ASSOCIATE on a second connection. Zero means success in both,
 * and each socket opened is closed before they return.
 */
#include "vantrell/core/proxy_check.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "vantrell/core/upstream.h"

namespace vantrell {
namespace {

constexpr int kCheckTimeoutMs = 10000;

// Returns the result unchanged so that callers can report and leave in one statement. A null or
// zero-sized buffer loses only the text; longer text is cut to size - 1 characters and still
// terminated.
int32_t Answer(char* message, size_t size, int32_t result, const char* text) {
  if (message != nullptr && size > 0) std::snprintf(message, size, "%s", text);
  return result;
}

// The tunnel to target:port as the relays would open it, by address only.
int Handshake(int fd, const ProxyConfig& c, uint32_t target, uint16_t port) {
  if (c.type == ProxyType::kSocks5) return Socks5ConnectIpv4(fd, target, port, c);
  return HttpConnect(fd, Address::V4(target), port, {}, c, nullptr);
}

// Takes the address in network order, as ResolveIpv4 gives it, and the port in host order. A
// signal during connect leads to another try; other errors end the attempt.
bool ConnectTo(int fd, uint32_t ip, uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = ip;
  for (;;) {
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0) return true;
    if (errno != EINTR) return false;
  }
}

// The steady clock keeps a change of the system time out of the measured latencies.
uint64_t Ms() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

class Progress {
 public:
  Progress(Vantrell_ProgressCallback cb, void* context) : cb_(cb), context_(context) {}
  // The format attribute counts the hidden object pointer as argument 1, so the format is 2 and
  // its values start at 3. Lines are cut at 299 characters, and the callback's pointer is into
  // this stack buffer, valid only during the call.
  void operator()(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    if (cb_ == nullptr) return;
    char line[300];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    cb_(line, context_);
  }

 private:
  Vantrell_ProgressCallback cb_;
  void* context_;
};

int OpenCheckSocket() {
  int fd = OpenOwnSocket(AF_INET, SOCK_STREAM);
  if (fd >= 0) SetSocketTimeouts(fd, kCheckTimeoutMs);
  return fd;
}

}  // namespace

int32_t TestProxyConfig(const Core& core, uint32_t id, const char* target_host, uint16_t target_port,
                        char* message, size_t message_size) {
  // Find falls back to the first entry for an unknown id, so this failure means that the table is
  // empty.
  auto c = core.proxies.Find(id);
  if (!c) return Answer(message, message_size, -1, "No proxy config found");
  uint32_t target = ResolveIpv4(target_host);
  if (target == 0) return Answer(message, message_size, -1, "Failed to resolve target host");
  int fd = OpenCheckSocket();
  if (fd < 0) return Answer(message, message_size, -1, "Failed to create socket");
  uint32_t proxy = ResolveIpv4(c->host.c_str());
  if (proxy == 0) {
    close(fd);
    return Answer(message, message_size, -1, "Failed to resolve proxy host");
  }
  if (!ConnectTo(fd, proxy, c->port)) {
    close(fd);
    return Answer(message, message_size, -1, "Failed to connect to proxy");
  }
  // The handshake's code goes to the caller as it is, in the result and in the text: -1 gives
  // "Connection failed (code -1)".
  int result = Handshake(fd, *c, target, target_port);
  close(fd);
  if (result != 0) {
    char text[64];
    std::snprintf(text, sizeof(text), "Connection failed (code %d)", result);
    return Answer(message, message_size, result, text);
  }
  return Answer(message, message_size, 0, "Connection successful");
}

int32_t TestProxyConfigEx(const Core& core, uint32_t id, const char* target_host, uint16_t target_port,
                          Vantrell_ProgressCallback progress, void* context) {
  Progress say(progress, context);
  auto c = core.proxies.Find(id);
  if (!c) {
    say("[FAIL] No proxy config found");
    return -1;
  }
  // A null or empty host and a zero port get defaults here; the short check has none and fails to
  // resolve such a host.
  const std::string target = target_host != nullptr && *target_host != '\0' ? target_host : kProxyTestTargetHost;
  const uint16_t port = target_port != 0 ? target_port : 80;
  const bool socks5 = c->type == ProxyType::kSocks5;
  const bool auth = !c->username.empty();
  say("Proxy:    %s:%u", c->host.c_str(), c->port);
  say("Protocol: %s", socks5 ? "SOCKS5" : "HTTP");
  say("Auth:     %s", auth ? "yes" : "no");
  say("Target:   %s:%u", target.c_str(), port);
  uint32_t proxy = ResolveIpv4(c->host.c_str());
  if (proxy == 0) {
    say("%s", "");
    say("[FAIL] Could not resolve proxy host '%s'", c->host.c_str());
    return -1;
  }
  say("Proxy IP: %s", Address::V4(proxy).Text().c_str());
  say("%s", "");
  say("Test 1: Connection to the proxy server");
  int fd = OpenCheckSocket();
  if (fd < 0) {
    say("  [FAIL] Failed to create socket");
    return -1;
  }
  // The clock starts after name resolution, so the latency is that of the TCP connect alone; Test
  // 3 reports this same number.
  uint64_t start = Ms();
  if (!ConnectTo(fd, proxy, c->port)) {
    close(fd);
    say("  [FAIL] Could not connect to the proxy server");
    say("%s", "");
    say("Testing finished: proxy is NOT reachable.");
    return -1;
  }
  const unsigned long long latency = Ms() - start;
  say("  Connection established (%llu ms)", latency);
  say("  Test 1 passed");
  say("%s", "");
  say("Test 2: Connection through the proxy server");
  bool failed = false;
  // From here a failure is only remembered, so that the latency and UDP tests still run and
  // report.
  uint32_t target_ip = ResolveIpv4(target.c_str());
  if (target_ip == 0) {
    say("  [FAIL] Could not resolve target host '%s'", target.c_str());
    failed = true;
  } else {
    start = Ms();
    int result = Handshake(fd, *c, target_ip, port);
    const unsigned long long took = Ms() - start;
    if (result != 0) {
      say("  [FAIL] Could not establish a tunnel through the proxy (code %d)", result);
      if (auth) say("  Hint: verify the proxy credentials");
      failed = true;
    } else {
      if (auth) say("  Authentication was successful");
      say("  Connection to %s:%u established through the proxy (%llu ms)", target.c_str(), port, took);
      char request[256];
      int n = std::snprintf(request, sizeof(request),
                            "GET / HTTP/1.0\r\nHost: %s\r\nUser-Agent: Vantrell-Check\r\nConnection: close\r\n\r\n",
                            target.c_str());
      // The tunnel alone decides Test 2. A host name too long for the request buffer, a short send
      // or a missing reply leaves it passed.
      if (n > 0 && static_cast<size_t>(n) < sizeof(request) &&
          send(fd, request, static_cast<size_t>(n), MSG_NOSIGNAL) == n) {
        char reply[512];
        ssize_t got = recv(fd, reply, 511, 0);
        if (got > 0) {
          reply[got] = '\0';
          if (std::strncmp(reply, "HTTP/", 5) == 0) {
            const char* cr = std::strchr(reply, '\r');
            // Only a status line of 1 to 63 characters is quoted, such as the 15 of "HTTP/1.0 200
            // OK"; without a carriage return the length is 0 and the general text is used.
            size_t len = cr != nullptr ? static_cast<size_t>(cr - reply) : 0;
            if (len >= 1 && len <= 63) {
              say("  Default web page loaded: %.*s", static_cast<int>(len), reply);
            } else {
              say("  Default web page loaded: %s", "HTTP response received");
            }
          } else {
            say("  Received %d bytes (non-HTTP target)", static_cast<int>(got));
          }
        } else {
          say("  Note: no page data returned (target may not run a web server)");
        }
      }
      say("  Test 2 passed");
    }
  }
  close(fd);
  say("%s", "");
  say("Test 3: Proxy server latency");
  say("  Latency = %llu ms", latency);
  say("  Test 3 passed");
  if (socks5) {
    say("%s", "");
    say("Test 4: SOCKS5 UDP ASSOCIATE support");
    // The first connection was used for the CONNECT, so the association needs one of its own. A
    // refusal is reported but does not change the result.
    int control = OpenCheckSocket();
    if (control >= 0) {
      sockaddr_in relay{};
      if (!ConnectTo(control, proxy, c->port)) {
        say("  Could not open a control connection for the UDP test");
      } else if (Socks5UdpAssociate(control, *c, &relay) != 0) {
        say("  UDP ASSOCIATE refused - this proxy does not support UDP");
      } else {
        say("  UDP ASSOCIATE granted; relay = %s:%u", Address::V4(relay.sin_addr.s_addr).Text().c_str(),
            ntohs(relay.sin_port));
        say("  UDP is supported by this proxy");
      }
      close(control);
    }
  }
  say("%s", "");
  if (failed) {
    say("Testing finished with errors.");
    return -1;
  }
  say("Testing finished: proxy is ready to work.");
  return 0;
}

}  // namespace vantrell
