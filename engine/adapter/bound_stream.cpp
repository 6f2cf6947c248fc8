#include "engine/adapter/bound_stream.h"

namespace corvane::adapter {

namespace {

class BoundDatagramStream final : public Stream {
 public:
  BoundDatagramStream(DatagramSocketPtr socket, Socksaddr peer)
      : socket_(std::move(socket)), peer_(std::move(peer)) {}
  asio::any_io_executor GetExecutor() override { return socket_->GetExecutor(); }
  Error Close() override { return socket_->Close(); }
  Socksaddr LocalAddr() const override { return socket_->LocalAddr(); }
  Socksaddr RemoteAddr() const override { return peer_; }
  void SetReadDeadline(Deadline d) override { socket_->SetReadDeadline(d); }
  void SetWriteDeadline(Deadline d) override { socket_->SetWriteDeadline(d); }
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override {
    auto r = co_await socket_->ReadFrom(buf);
    if (!r) co_return r.error();
    co_return r->n;
  }
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    return socket_->WriteTo(buf, peer_);
  }
  Error CloseWrite() override { return Error(); }

 private:
  DatagramSocketPtr socket_;
  Socksaddr peer_;
};

}  // namespace

StreamPtr NewBoundDatagramStream(DatagramSocketPtr socket, Socksaddr peer) {
  return std::make_shared<BoundDatagramStream>(std::move(socket), std::move(peer));
}

}  // namespace corvane::adapter
