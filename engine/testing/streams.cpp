/*
 * Builds loopback TCP pairs and runs short conversations over streams and datagram sockets. The
 * coroutines do the I/O; the two blocking Exchange overloads spawn them on the connection's own
 * executor and wait on a future. Another thread has to be running that executor, because the
 * calling thread is blocked until the coroutine finishes.
 */
#include "engine/testing/streams.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <vector>

#include "engine/adapter/socket_conn.h"
#include "engine/testing/coro.h"

namespace corvane::testing {

using namespace std::chrono_literals;

asio::awaitable<TcpPair> MakeTcpPair() {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket client(asio::make_strand(ex));
  asio::ip::tcp::socket server(asio::make_strand(ex));
  // The kernel completes the connection from the listen backlog, so the connect can be awaited
  // before the accept without a deadlock.
  co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  co_await acceptor.async_accept(server, asio::use_awaitable);
  co_return TcpPair{adapter::NewTcpStream(std::move(client)), adapter::NewTcpStream(std::move(server))};
}

asio::awaitable<std::string> ReadAll(adapter::StreamPtr s, Error* end, size_t chunk) {
  std::string out;
  std::vector<uint8_t> buf(chunk);
  for (;;) {
    auto r = co_await s->Read(buf);
    if (!r) {
      *end = r.error();
      co_return out;
    }
    out.append(reinterpret_cast<char*>(buf.data()), *r);
  }
}

asio::awaitable<void> EchoUntilEnd(adapter::StreamPtr s) {
  std::vector<uint8_t> buf(8192);
  for (;;) {
    auto n = co_await s->Read(buf);
    if (!n) break;
    auto w = co_await s->Write(std::span(buf).first(*n));
    if (!w) break;
  }
  s->Close();
}

asio::awaitable<Result<std::string>> WriteRead(adapter::StreamPtr s, std::string msg) {
  auto w = co_await s->Write(Bytes(msg));
  if (!w) co_return w.error();
  std::string got;
  uint8_t buf[4096];
  // TCP may deliver the answer in pieces, so reads are gathered until msg.size() bytes are in. An
  // empty msg returns without a read.
  while (got.size() < msg.size()) {
    auto r = co_await s->Read(buf);
    if (!r) co_return r.error();
    got.append(reinterpret_cast<char*>(buf), *r);
  }
  co_return got;
}

Result<std::string> Exchange(const adapter::StreamPtr& s, const std::string& msg) {
  auto f = asio::co_spawn(s->GetExecutor(), AsOptional(WriteRead(s, msg)), asio::use_future);
  if (f.wait_for(5s) != std::future_status::ready) {
    s->Close();
    // After the close, this second wait has no limit: it holds the caller until the coroutine has
    // finished with the stream.
    f.wait();
    return Error::New("no answer");
  }
  return std::move(*f.get());
}

asio::awaitable<Result<Datagram>> SendReceive(adapter::DatagramSocketPtr s, std::string msg, Socksaddr to) {
  auto w = co_await s->WriteTo(Bytes(msg), to);
  if (!w) co_return w.error();
  // A UDP length field has 16 bits, so 65536 bytes hold any datagram uncut.
  std::vector<uint8_t> buf(65536);
  auto r = co_await s->ReadFrom(buf);
  if (!r) co_return r.error();
  co_return Datagram{std::string(reinterpret_cast<char*>(buf.data()), r->n), r->from};
}

Result<Datagram> Exchange(const adapter::DatagramSocketPtr& s, const std::string& msg, const Socksaddr& to) {
  auto f = asio::co_spawn(s->GetExecutor(), AsOptional(SendReceive(s, msg, to)), asio::use_future);
  if (f.wait_for(5s) != std::future_status::ready) {
    s->Close();
    f.wait();
    return Error::New("no answer");
  }
  return std::move(*f.get());
}

}  // namespace corvane::testing
