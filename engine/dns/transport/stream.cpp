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
    done += *n;
  }
  co_return Error();
}

}  // namespace

Awaitable<Error> WriteMessage(adapter::Stream& stream, uint16_t id, const Message& message) {
  Message copy = message;
  copy.id = id;
  copy.compress = true;
  std::vector<uint8_t> out = {0, 0};
  out.reserve(514);
  if (Error err = copy.PackTo(out)) co_return err;
  size_t len = out.size() - 2;
  if (len > kMaxMessageSize) co_return Errorf("dns: message of {} bytes does not fit a two-byte length", len);
  out[0] = static_cast<uint8_t>(len >> 8);
  out[1] = static_cast<uint8_t>(len);
  auto n = co_await stream.Write(out);
  co_return n.error();
}

Awaitable<Result<Message>> ReadMessage(adapter::Stream& stream) {
  uint8_t prefix[2];
  if (Error err = co_await ReadFull(stream, prefix)) co_return err;
  size_t len = (static_cast<size_t>(prefix[0]) << 8) | prefix[1];
  if (len < kMinFramedLength) co_return ErrShortRead();
  std::vector<uint8_t> body(len);
  if (Error err = co_await ReadFull(stream, body)) co_return err;
  co_return Unpack(body);
}

ConnDeadline::ConnDeadline(const ContextPtr& ctx, adapter::StreamPtr conn) : conn_(std::move(conn)) {
  if (auto deadline = ctx->Deadline()) {
    conn_->SetDeadline(*deadline);
    had_deadline_ = true;
  }
  registration_ = ctx->OnDone([conn = conn_](const Error&) { conn->Close(); });
}

ConnDeadline::~ConnDeadline() {
  registration_.Reset();
  if (had_deadline_) conn_->SetDeadline(std::nullopt);
}

}  // namespace corvane::dns::transport
