/*
 * Turns DNS messages into length-prefixed frames and back, and ties a connection to a query's
 * context. Writing packs the whole frame in memory before the stream is touched, so a message that
 * cannot be framed leaves no partial bytes behind. Reading takes the prefix, then exactly the
 * announced body through a callback, so other byte sources can share the same checks.
 */
#include "engine/dns/transport/stream.h"

#include <vector>

namespace corvane::dns::transport {
namespace {

// The smallest length a framed message may announce; shorter ones are refused
// without reading the body.
constexpr size_t kMinFramedLength = 10;

Awaitable<Error> ReadFull(adapter::Stream& stream, std::span<uint8_t> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    auto n = co_await stream.Read(buf.subspan(done));
    if (!n.ok()) co_return n.error();
    // A read may return less than asked, so the next one continues after the bytes already held.
    done += *n;
  }
  co_return Error();
}

}  // namespace

Result<std::vector<uint8_t>> FrameMessage(uint16_t id, const Message& message) {
  Message copy = message;
  copy.id = id;
  copy.compress = true;
  std::vector<uint8_t> out = {0, 0};
  out.reserve(514);
  if (Error err = copy.PackTo(out)) return err;
  size_t len = out.size() - 2;
  // Without this check the casts below would drop high bits: 65,536 bytes would be announced as 0.
  if (len > kMaxMessageSize) return Errorf("dns: message of {} bytes does not fit a two-byte length", len);
  out[0] = static_cast<uint8_t>(len >> 8);
  out[1] = static_cast<uint8_t>(len);
  return out;
}

Awaitable<Error> WriteMessage(adapter::Stream& stream, uint16_t id, const Message& message) {
  auto framed = FrameMessage(id, message);
  if (!framed.ok()) co_return framed.error();
  auto n = co_await stream.Write(*framed);
  co_return n.error();
}

Awaitable<Result<Message>> ReadFramedMessage(const ReadFullFunc& read_full) {
  uint8_t prefix[2];
  if (Error err = co_await read_full(prefix)) co_return err;
  size_t len = (static_cast<size_t>(prefix[0]) << 8) | prefix[1];
  if (len < kMinFramedLength) co_return ErrShortRead();
  std::vector<uint8_t> body(len);
  if (Error err = co_await read_full(body)) co_return err;
  co_return Unpack(body);
}

Awaitable<Result<Message>> ReadMessage(adapter::Stream& stream) {
  co_return co_await ReadFramedMessage([&stream](std::span<uint8_t> buf) { return ReadFull(stream, buf); });
}

ConnDeadline::ConnDeadline(const ContextPtr& ctx, adapter::StreamPtr conn) : conn_(std::move(conn)) {
  if (auto deadline = ctx->Deadline()) {
    conn_->SetDeadline(*deadline);
    had_deadline_ = true;
  }
  registration_ = ctx->OnDone([conn = conn_](const Error&) { conn->Close(); });
}

ConnDeadline::~ConnDeadline() {
  // Unhook from the context first, so that its later end cannot close a connection already back in
  // use for other queries.
  registration_.Reset();
  if (had_deadline_) conn_->SetDeadline(std::nullopt);
}

}  // namespace corvane::dns::transport
