#include "engine/common/mux/flow_stream.h"

#include "engine/adapter/forwarding.h"

namespace corvane::mux {

namespace {

// Each a coroutine of its own, so the call itself, not only what it
// awaits, runs where it is awaited.
asio::awaitable<Result<size_t>> ReadFrom(adapter::StreamPtr s, std::span<uint8_t> buf) {
  co_return co_await s->Read(buf);
}
asio::awaitable<Result<size_t>> WriteTo(adapter::StreamPtr s, std::span<const uint8_t> buf) {
  co_return co_await s->Write(buf);
}

// Its reads and writes carry the session's own bytes, so a relay never goes
// past it.
class FlowStream final : public adapter::ForwardingStream {
 public:
  FlowStream(adapter::StreamPtr stream, asio::any_io_executor flow)
      : ForwardingStream(std::move(stream)), flow_(std::move(flow)) {}
  bool ReaderReplaceable() const override { return false; }
  bool WriterReplaceable() const override { return false; }
  asio::any_io_executor GetExecutor() override { return flow_; }
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override {
    return OnExecutor(inner_->GetExecutor(), ReadFrom(inner_, buf));
  }
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    return OnExecutor(inner_->GetExecutor(), WriteTo(inner_, buf));
  }

 private:
  asio::any_io_executor flow_;
};

}  // namespace

adapter::StreamPtr ForFlow(adapter::StreamPtr stream, const asio::any_io_executor& flow) {
  if (stream->GetExecutor() == flow) return stream;
  return std::make_shared<FlowStream>(std::move(stream), flow);
}

}  // namespace corvane::mux
