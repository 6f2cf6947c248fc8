#pragma once
// DNS on byte streams: each message travels behind its two-byte big-endian
// length (RFC 1035 section 4.2.2), and one exchange is bound to the query's
// context for its duration.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "engine/adapter/conn.h"
#include "engine/common/context.h"
#include "engine/protocol/dns/message.h"

namespace corvane::dns::transport {

namespace asio = boost::asio;
template <typename T>
using Awaitable = asio::awaitable<T>;

// `message` behind its two-byte length, with `id` in place of its own ID and
// names compressed. The caller's message is unchanged; a message whose packed
// form does not fit the two-byte length is refused.
Result<std::vector<uint8_t>> FrameMessage(uint16_t id, const Message& message);
// Writes the framed message in one write; nothing when it cannot be framed.
Awaitable<Error> WriteMessage(adapter::Stream& stream, uint16_t id, const Message& message);

// Fills its buffer whole or fails, with ErrEOF when the data ends first.
using ReadFullFunc = std::function<Awaitable<Error>(std::span<uint8_t>)>;
// Reads one framed message from any byte source. A length below 10 is
// refused as a short read before any of the body is read; the source's
// errors come back as they are.
Awaitable<Result<Message>> ReadFramedMessage(const ReadFullFunc& read_full);
Awaitable<Result<Message>> ReadMessage(adapter::Stream& stream);

// Holds a connection to a query's context while it lives: the context's
// deadline becomes the connection's, and the context's end closes it.
class ConnDeadline {
 public:
  ConnDeadline(const ContextPtr& ctx, adapter::StreamPtr conn);
  ~ConnDeadline();
  ConnDeadline(const ConnDeadline&) = delete;
  ConnDeadline& operator=(const ConnDeadline&) = delete;

 private:
  adapter::StreamPtr conn_;
  bool had_deadline_ = false;
  Context::Registration registration_;
};

namespace internal {
template <typename T>
Awaitable<std::optional<T>> AsOptional(Awaitable<T> op) {
  co_return co_await std::move(op);
}
}  // namespace internal

// Runs op on `executor` (a connection's strand) and returns its result to the
// caller's executor.
template <typename T>
Awaitable<T> RunOn(asio::any_io_executor executor, Awaitable<T> op) {
  auto r = co_await asio::co_spawn(executor, internal::AsOptional(std::move(op)), asio::use_awaitable);
  co_return std::move(*r);
}

}  // namespace corvane::dns::transport
