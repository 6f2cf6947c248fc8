#pragma once
// The socket layer under every dialer: TCP connects (plain or with Fast Open),
// connected UDP sockets and unconnected UDP listeners, each set up by a dial
// record and cancelled with the caller's context.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/context.h"
#include "engine/common/dialer/control.h"
#include "engine/common/error.h"
#include "engine/common/netaddr.h"

namespace corvane::dialer {

using Duration = std::chrono::nanoseconds;
using TcpSocket = boost::asio::ip::tcp::socket;
using UdpSocket = boost::asio::ip::udp::socket;
template <typename T>
using Awaitable = boost::asio::awaitable<T>;

inline constexpr Duration kDefaultConnectTimeout = std::chrono::seconds(5);

// Settings shared by every socket a dialer opens toward one address family.
// Hand records to the dial coroutines as named objects: GCC 12 moves a braced
// temporary into the coroutine frame byte for byte, so its string would still
// point into the dead temporary.
struct DialRecord {
  Duration timeout = kDefaultConnectTimeout;
  IPAddr local;  // bind address, port 0; none when invalid
  KeepAlive keep_alive;
  ControlChain controls;
  bool multipath = false;
  bool disable_tfo = true;
  std::string netns;  // network namespace the socket is made in; none when empty
  // The engine's own adapters, when it has any: a socket the system would
  // route into one of them is refused before it sends anything.
  std::function<std::vector<std::string>()> own_interfaces;
};

// Refuses (constant::ErrLoopback) the socket `fd` when the system would send
// what it sends to `dest` out through one of `own`: the engine would take it
// in again as a new flow and send it on the same way. A failed route lookup
// refuses nothing; the send reports what is wrong.
Error RefuseRouteIntoOwnAdapters(int fd, const IPAddr& dest, const std::vector<std::string>& own,
                                 const std::string& netns);

// "tcp4"/"tcp6" (or "udp4"/"udp6") for the destination's family.
std::string FamilyNetwork(std::string_view base, const IPAddr& addr);

// Connects a TCP socket to an IP destination. The socket uses `ex` when given
// (the stream's strand), else the calling coroutine's executor.
Awaitable<Result<TcpSocket>> DialTCP(ContextPtr ctx, DialRecord rec, Socksaddr dest,
                                     boost::asio::any_io_executor ex = {});

// Connects a TCP socket sending `data` with the connection request (Fast Open);
// a peer or kernel without Fast Open gets a normal connect followed by the data.
// The socket is returned once all of `data` is written.
Awaitable<Result<TcpSocket>> DialTCPFastOpen(ContextPtr ctx, DialRecord rec, Socksaddr dest,
                                             boost::asio::const_buffer data);

// A UDP socket connected to an IP destination.
Awaitable<Result<UdpSocket>> DialUDP(ContextPtr ctx, DialRecord rec, Socksaddr dest);

// An unconnected UDP socket. network: "udp" (dual stack), "udp4" or "udp6";
// local: the bind address (none: all addresses); the port is ephemeral; netns:
// the namespace the socket is made in (none when empty).
Result<UdpSocket> ListenUDP(const boost::asio::any_io_executor& ex, const ControlChain& controls,
                            std::string_view network, const IPAddr& local, std::string_view address,
                            const std::string& netns = {});

}  // namespace corvane::dialer
