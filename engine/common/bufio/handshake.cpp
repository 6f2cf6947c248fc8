/*
 * Walks a connection's chain of wrappers to find the handshake hook, then passes the flow's
 * outcome to it. The report coroutines take `conn` by value, so their frames keep the chain
 * referenced while the raw hook pointer is in use across the co_await.
 */
#include "engine/common/bufio/handshake.h"

namespace corvane::bufio {

namespace {

template <typename Ptr>
adapter::HandshakeConn* Find(Ptr conn) {
  // The outermost hook wins: if a wrapper and the connection beneath it both offer one, the
  // wrapper's is returned. A null `conn` skips the loop and gives null.
  for (; conn; conn = conn->Upstream()) {
    if (auto* h = dynamic_cast<adapter::HandshakeConn*>(conn.get())) return h;
  }
  return nullptr;
}

}  // namespace

adapter::HandshakeConn* FindHandshake(const adapter::StreamPtr& conn) { return Find(conn); }
adapter::HandshakeConn* FindHandshake(const adapter::PacketConnPtr& conn) { return Find(conn); }

asio::awaitable<Error> ReportHandshakeSuccess(adapter::StreamPtr conn,
                                              std::shared_ptr<adapter::Conn> upstream) {
  if (auto* h = FindHandshake(conn)) co_return co_await h->HandshakeSuccess(std::move(upstream));
  co_return Error();
}

asio::awaitable<Error> ReportHandshakeSuccess(adapter::PacketConnPtr conn,
                                              std::shared_ptr<adapter::Conn> upstream) {
  if (auto* h = FindHandshake(conn)) co_return co_await h->HandshakeSuccess(std::move(upstream));
  co_return Error();
}

asio::awaitable<Error> ReportHandshakeFailure(adapter::StreamPtr conn, Error cause) {
  if (auto* h = FindHandshake(conn)) co_return co_await h->HandshakeFailure(std::move(cause));
  co_return Error();
}

asio::awaitable<Error> ReportHandshakeFailure(adapter::PacketConnPtr conn, Error cause) {
  if (auto* h = FindHandshake(conn)) co_return co_await h->HandshakeFailure(std::move(cause));
  co_return Error();
}

}  // namespace corvane::bufio
