#pragma once
// A loopback TCP echo server and a UDP echo server, on their own thread.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <memory>
#include <thread>

#include "engine/testing/base.h"

namespace corvane::testing {

namespace asio = boost::asio;

class EchoServers {
 public:
  EchoServers();
  ~EchoServers();
  uint16_t TcpPort() const { return tcp_.local_endpoint().port(); }
  uint16_t UdpPort() const { return udp_.local_endpoint().port(); }

 private:
  asio::awaitable<void> AcceptLoop();
  static asio::awaitable<void> Echo(std::shared_ptr<asio::ip::tcp::socket> s);
  asio::awaitable<void> UdpLoop();

  asio::io_context io_;
  asio::ip::tcp::acceptor tcp_;
  asio::ip::udp::socket udp_;
  std::thread thread_;
};

}  // namespace corvane::testing
