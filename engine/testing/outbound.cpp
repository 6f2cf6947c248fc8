/*
 * Plays the far side of a client outbound: fixed DNS answers, a scripted TCP server and a check on
 * cancelled dials. The server accepts on one thread and runs the script of a connection on a
 * worker thread with blocking calls. Its destructor joins them all, so a script that never returns
 * would hang the test.
 */
#include "engine/testing/outbound.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>

#include "engine/adapter/socket_conn.h"

namespace corvane::testing {

using namespace std::chrono_literals;

void ExpectCancelEndsDial(const ContextPtr& parent,
                          const std::function<Result<adapter::StreamPtr>(ContextPtr)>& dial) {
  auto [ctx, cancel] = WithCancel(parent);
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(200ms);
    cancel(Error());
  });
  auto start = std::chrono::steady_clock::now();
  auto conn = dial(ctx);
  // Joined before the checks, because a failed ASSERT_FALSE returns at once, and destroying a
  // joinable std::thread ends the program.
  canceller.join();
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().Text(), "context canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

asio::awaitable<Result<std::vector<IPAddr>>> FixedDNS::Lookup(ContextPtr, std::string domain,
                                                              dialer::DNSQueryOptions) {
  auto it = names.find(domain);
  // A name missing from the map fails, while one mapped to an empty list succeeds without
  // addresses.
  if (it == names.end()) co_return Error::New("NXDOMAIN");
  co_return it->second;
}

ScriptedServer::ScriptedServer(Script script, const char* address)
    : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address(address), 0)),
      script_(std::move(script)) {
  thread_ = std::thread([this] {
    for (;;) {
      asio::ip::tcp::socket s(io_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      // The flag is tested after accept returns, so the destructor's own connection is neither
      // counted nor given to the script.
      if (ec || stop_) break;
      accepted_++;
      workers_.emplace_back([this, s = std::move(s)]() mutable {
        script_(s);
        boost::system::error_code ignored;
        s.close(ignored);
      });
    }
  });
}

ScriptedServer::~ScriptedServer() {
  stop_ = true;
  boost::system::error_code ec;
  // Wake the blocked accept with a connection of our own.
  asio::ip::tcp::socket waker(io_);
  waker.connect(acceptor_.local_endpoint(), ec);
  thread_.join();
  // The accept thread has ended by now, so nothing can add to workers_ during this loop.
  for (auto& w : workers_) w.join();
}

Socksaddr ScriptedServer::Address() const { return adapter::FromEndpoint(acceptor_.local_endpoint()); }

std::vector<uint8_t> ScriptedServer::Read(asio::ip::tcp::socket& s, size_t n) {
  std::vector<uint8_t> out(n);
  boost::system::error_code ec;
  asio::read(s, asio::buffer(out), ec);
  // A short read gives an empty vector, so a script sees either n bytes or none.
  if (ec) out.clear();
  return out;
}

void ScriptedServer::Write(asio::ip::tcp::socket& s, const std::vector<uint8_t>& b) {
  boost::system::error_code ec;
  asio::write(s, asio::buffer(b), ec);
}

std::string ScriptedServer::ReadHead(asio::ip::tcp::socket& s) {
  std::string head;
  char c;
  boost::system::error_code ec;
  while (head.size() < 65536 && !head.ends_with("\r\n\r\n")) {
    // One byte at a time, so that nothing after the blank line is taken from the socket. A head
    // cut short by an error is returned as far as it came.
    if (asio::read(s, asio::buffer(&c, 1), ec) != 1) break;
    head.push_back(c);
  }
  return head;
}

void ScriptedServer::Drain(asio::ip::tcp::socket& s) {
  timeval tv{5, 0};
  setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  char buf[256];
  boost::system::error_code ec;
  while (!ec) s.read_some(asio::buffer(buf), ec);
}

}  // namespace corvane::testing
