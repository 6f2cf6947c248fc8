#pragma once
// What the HTTP client's tests (and those of its users) share: a dial
// function over plain loopback TCP, and a one-connection scripted server.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <string>
#include <vector>

#include "engine/adapter/socket_conn.h"
#include "engine/common/httpclient/client.h"
#include "engine/common/netaddr.h"
#include "engine/testing/base.h"

namespace corvane::httpclient::testing {

inline asio::awaitable<Result<adapter::StreamPtr>> DialLoopback(ContextPtr, Socksaddr destination) {
  if (!destination.IsIP()) co_return Error::New("test dialer takes addresses only");
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket s(asio::make_strand(ex));
  boost::system::error_code ec;
  co_await s.async_connect({ToAsio(destination.addr), destination.port},
                           asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return adapter::FromErrorCode(ec);
  co_return adapter::NewTcpStream(std::move(s));
}

// Serves scripted answers on loopback, one connection per answer, and keeps
// each request's head (and body) as received.
class ScriptedServer {
 public:
  struct Answer {
    std::vector<std::string> parts;  // written in order
    bool hold = false;               // keep the connection open until the client closes it
  };

  explicit ScriptedServer(asio::any_io_executor ex)
      : acceptor_(ex, {asio::ip::make_address("127.0.0.1"), 0}) {}
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port()) + path;
  }
  const std::vector<std::string>& requests() const { return requests_; }

  // Stops accepting, so a test's loop can run out of work when answers are
  // left unused. Call on the loop's thread.
  void Close() {
    boost::system::error_code ec;
    acceptor_.close(ec);
  }

  // Starts serving the answers, one per accepted connection.
  void Serve(std::vector<Answer> answers) {
    asio::co_spawn(acceptor_.get_executor(), Run(this, std::move(answers)), asio::detached);
  }

 private:
  static asio::awaitable<void> Run(ScriptedServer* self, std::vector<Answer> answers) {
    for (auto& answer : answers) {
      boost::system::error_code ec;
      auto socket = co_await self->acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      std::string in;
      size_t head = co_await asio::async_read_until(socket, asio::dynamic_buffer(in), "\r\n\r\n",
                                                    asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      std::string lower = in.substr(0, head);
      for (auto& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
      if (size_t at = lower.find("content-length: "); at != std::string::npos) {
        size_t want = head + std::stoul(lower.substr(at + 16));
        if (in.size() < want) {
          co_await asio::async_read(socket, asio::dynamic_buffer(in),
                                    asio::transfer_exactly(want - in.size()),
                                    asio::redirect_error(asio::use_awaitable, ec));
        }
      }
      self->requests_.push_back(in);
      for (const auto& part : answer.parts) {
        co_await asio::async_write(socket, asio::buffer(part), asio::redirect_error(asio::use_awaitable, ec));
      }
      if (answer.hold) {
        char c;
        co_await socket.async_read_some(asio::buffer(&c, 1), asio::redirect_error(asio::use_awaitable, ec));
      }
    }
  }

  asio::ip::tcp::acceptor acceptor_;
  std::vector<std::string> requests_;
};

// The shared helpers of the layers below, under the names these tests use.
using corvane::testing::FreePort;
using corvane::testing::TempDir;
using corvane::testing::WaitListening;
using Peer = corvane::testing::PeerProcess;

}  // namespace corvane::httpclient::testing
