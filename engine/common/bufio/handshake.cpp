#include "engine/common/bufio/handshake.h"

namespace corvane::bufio {

adapter::HandshakeConn* FindHandshake(const adapter::StreamPtr& conn) {
  for (auto s = conn; s; s = s->Upstream()) {
    if (auto* h = dynamic_cast<adapter::HandshakeConn*>(s.get())) return h;
  }
  return nullptr;
}

asio::awaitable<Error> ReportHandshakeSuccess(adapter::StreamPtr conn,
                                              std::shared_ptr<adapter::Conn> upstream) {
  if (auto* h = FindHandshake(conn)) co_return co_await h->HandshakeSuccess(std::move(upstream));
  co_return Error();
}

asio::awaitable<Error> ReportHandshakeFailure(adapter::StreamPtr conn, Error cause) {
  if (auto* h = FindHandshake(conn)) co_return co_await h->HandshakeFailure(std::move(cause));
  co_return Error();
}

}  // namespace corvane::bufio
