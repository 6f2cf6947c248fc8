/*
 * Sends back what clients send over loopback TCP and UDP, from one thread that runs the coroutines
 * of both. The constructor binds the sockets and queues the accept and datagram loops; an accepted
 * stream then gets a coroutine of its own. The destructor stops the loop and joins the thread
 * before the sockets and the io_context are destroyed.
 */
#include "engine/testing/echo.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace corvane::testing {

EchoServers::EchoServers()
    : tcp_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
      udp_(io_, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
  // Queued before the thread starts, so run() finds work and does not return at once.
  asio::co_spawn(io_, AcceptLoop(), asio::detached);
  asio::co_spawn(io_, UdpLoop(), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

EchoServers::~EchoServers() {
  io_.stop();
  thread_.join();
}

asio::awaitable<void> EchoServers::AcceptLoop() {
  for (;;) {
    auto s = std::make_shared<asio::ip::tcp::socket>(co_await tcp_.async_accept(asio::use_awaitable));
    asio::co_spawn(io_, Echo(std::move(s)), asio::detached);
  }
}

asio::awaitable<void> EchoServers::Echo(std::shared_ptr<asio::ip::tcp::socket> s) {
  char buf[32768];
  for (;;) {
    boost::system::error_code ec;
    size_t n = co_await s->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    // End of file arrives as an error too, and leaving the loop frees the last reference to the
    // socket.
    if (ec) break;
    co_await asio::async_write(*s, asio::buffer(buf, n), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
}

asio::awaitable<void> EchoServers::UdpLoop() {
  char buf[65536];
  for (;;) {
    asio::ip::udp::endpoint from;
    size_t n = co_await udp_.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
    co_await udp_.async_send_to(asio::buffer(buf, n), from, asio::use_awaitable);
  }
}

}  // namespace corvane::testing
