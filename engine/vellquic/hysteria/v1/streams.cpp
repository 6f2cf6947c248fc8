/*
 * Ties a UDP session's life to a stream's through one read loop.
 */
#include "engine/vellquic/hysteria/v1/streams.h"

#include <vector>

namespace corvane::vellquic::hysteria {

boost::asio::awaitable<void> HoldStream(std::shared_ptr<StreamConn> stream,
                                        std::weak_ptr<hysteria2::UDPPacketConn> session) {
  std::vector<uint8_t> sink(1024);
  for (;;) {
    auto n = co_await stream->RawRead(sink);
    if (!n || *n == 0) break;
  }
  // The task holds the session only weakly, so a session already freed is skipped.
  if (auto s = session.lock()) {
    s->Cancel(Wrap(adapter::ErrClosed(), "hold stream closed"));
    s->Close();
  }
}

}  // namespace corvane::vellquic::hysteria
