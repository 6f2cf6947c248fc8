#include "engine/adapter/bound_stream.h"

#include <algorithm>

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

class PacketConnSocket final : public DatagramSocket {
 public:
  explicit PacketConnSocket(PacketConnPtr conn) : conn_(std::move(conn)) {}
  asio::any_io_executor GetExecutor() override { return conn_->GetExecutor(); }
  Error Close() override { return conn_->Close(); }
  Socksaddr LocalAddr() const override { return conn_->LocalAddr(); }
  void SetReadDeadline(Deadline d) override { conn_->SetReadDeadline(d); }
  void SetWriteDeadline(Deadline d) override { conn_->SetWriteDeadline(d); }
  asio::awaitable<Result<ReadResult>> ReadFrom(std::span<uint8_t> buf) override {
    auto packet = PacketBuffer::New(PacketBuffer::kDefaultSize, 0);
    auto from = co_await conn_->ReadPacket(packet);
    if (!from) co_return from.error();
    const size_t n = std::min(packet.size(), buf.size());
    std::copy_n(packet.data(), n, buf.data());
    co_return ReadResult{n, *from};
  }
  asio::awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> buf, Socksaddr to) override {
    if (buf.size() > 65535) co_return Error::New("datagram too large");
    auto packet = PacketBuffer::New(buf.size() + conn_->RearHeadroom(), conn_->FrontHeadroom());
    packet.Append(buf);
    if (Error err = co_await conn_->WritePacket(std::move(packet), std::move(to))) co_return err;
    co_return buf.size();
  }

 private:
  PacketConnPtr conn_;
};

}  // namespace

DatagramSocketPtr NewPacketConnSocket(PacketConnPtr conn) {
  return std::make_shared<PacketConnSocket>(std::move(conn));
}

StreamPtr NewBoundDatagramStream(DatagramSocketPtr socket, Socksaddr peer) {
  return std::make_shared<BoundDatagramStream>(std::move(socket), std::move(peer));
}

}  // namespace corvane::adapter
