#include "engine/common/bufio/handshake.h"

namespace corvane::bufio {

asio::awaitable<Error> ReportHandshakeSuccess(adapter::StreamPtr conn, adapter::StreamPtr outbound) {
  for (auto s = conn; s; s = s->Upstream()) {
    if (auto* h = dynamic_cast<HandshakeStream*>(s.get())) co_return co_await h->HandshakeSuccess(outbound);
  }
  co_return Error();
}

asio::awaitable<Error> ReportHandshakeFailure(adapter::StreamPtr conn, Error cause) {
  for (auto s = conn; s; s = s->Upstream()) {
    if (auto* h = dynamic_cast<HandshakeStream*>(s.get())) co_return co_await h->HandshakeFailure(cause);
  }
  co_return Error();
}

}  // namespace corvane::bufio
