#pragma once
// Plain sockets for tests that need a socket as the kernel sees it (no
// close-on-exec, so a child keeps it across exec) or a loopback port.

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace tarvo::testing {

sockaddr_storage MakeAddr(const std::string& ip, uint16_t port, socklen_t* len);
uint16_t LocalPort(int fd);
// A bound socket (port 0: any), or -1.
int Bound(int type, const std::string& ip, uint16_t port = 0);
// A connected TCP client to a listener on listen_ip; fds receive client,
// accepted and listener. False on failure.
bool TcpConnection(const std::string& listen_ip, const std::string& connect_ip, int fds[3]);

// A loopback port free for TCP and UDP a moment ago, outside the kernel's
// ephemeral range and handed to no other test process while this one runs.
uint16_t FreePort();
uint16_t FreeUdpPort();
// Waits until something accepts TCP connections on the loopback port.
bool WaitListening(uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(5));
// Whether something accepts TCP connections on 127.0.0.1:`port` now.
bool Listening(uint16_t port);

}  // namespace tarvo::testing
