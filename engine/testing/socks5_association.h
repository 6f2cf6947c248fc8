#pragma once
// Test support: a SOCKS5 UDP association without authentication, opened
// over a control connection the test dialed, with a client socket on
// 127.0.0.1 whose reads give up after half a second.
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <string>
#include <vector>

namespace corvane::testing {

class Socks5Association {
 public:
  using Bytes = std::vector<uint8_t>;
  using tcp = boost::asio::ip::tcp;
  using udp = boost::asio::ip::udp;

  Socks5Association(boost::asio::io_context& io, tcp::socket control)
      : control_(std::move(control)), sock_(io, udp::v4()) {
    sock_.bind(udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    timeval tv{0, 500000};
    setsockopt(sock_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  // The greeting and the UDP ASSOCIATE request in one write; the server's
  // reply to the request (empty when it closed), whose bound address the
  // datagrams go to.
  Bytes Open() {
    boost::asio::write(control_, boost::asio::buffer(Bytes{5, 1, 0, 5, 3, 0, 1, 0, 0, 0, 0, 0, 0}));
    Bytes reply(12);
    boost::system::error_code ec;
    boost::asio::read(control_, boost::asio::buffer(reply), ec);
    if (ec) return {};
    relay_ = udp::endpoint(boost::asio::ip::address_v4(boost::asio::ip::address_v4::bytes_type{
                               reply[6], reply[7], reply[8], reply[9]}),
                           static_cast<uint16_t>(reply[10] << 8 | reply[11]));
    return reply;
  }
  // A datagram with its SOCKS5 header, to 127.0.0.1:port.
  static Bytes Datagram(uint16_t port, const std::string& payload, uint8_t frag = 0) {
    Bytes d{0, 0, frag, 1, 127, 0, 0, 1, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
    d.insert(d.end(), payload.begin(), payload.end());
    return d;
  }
  void SendFrom(udp::socket& s, const Bytes& d) { s.send_to(boost::asio::buffer(d), relay_); }
  void Send(const Bytes& d) { SendFrom(sock_, d); }
  // The next datagram, or empty after timeout_ms without one.
  Bytes Receive(int timeout_ms = 500) {
    pollfd p{sock_.native_handle(), POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1) return {};
    Bytes buf(65536);
    ssize_t n = recv(sock_.native_handle(), buf.data(), buf.size(), 0);
    if (n < 0) return {};
    buf.resize(static_cast<size_t>(n));
    return buf;
  }

  tcp::socket control_;
  udp::socket sock_;
  udp::endpoint relay_;
};

}  // namespace corvane::testing
