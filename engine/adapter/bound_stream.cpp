/*
 * Two thin adapters over an inner connection change the shape of datagram traffic. One fixes the
 * destination so a socket can be used as a stream, the other copies between caller memory and
 * packet buffers. They stack: a packet connection wrapped as a socket can then be bound to a peer.
 */
#include "engine/adapter/bound_stream.h"

#include <algorithm>

#include "engine/adapter/forwarding.h"

namespace corvane::adapter {

namespace {

class BoundDatagramStream final : public ForwardingConn<Stream, DatagramSocket> {
 public:
  BoundDatagramStream(DatagramSocketPtr socket, Socksaddr peer)
      : ForwardingConn(std::move(socket)), peer_(std::move(peer)) {}
  Socksaddr RemoteAddr() const override { return peer_; }
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override {
    auto r = co_await inner_->ReadFrom(buf);
    if (!r) co_return r.error();
    co_return r->n;
  }
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    // Passes on the socket's own awaitable without a coroutine here; buf must stay valid until
    // that has finished.
    return inner_->WriteTo(buf, peer_);
  }
  Error CloseWrite() override { return Error(); }

 private:
  Socksaddr peer_;
};

class PacketConnSocket final : public ForwardingConn<DatagramSocket, PacketConn> {
 public:
  using ForwardingConn::ForwardingConn;
  asio::awaitable<Result<ReadResult>> ReadFrom(std::span<uint8_t> buf) override {
    auto packet = PacketBuffer::New(PacketBuffer::kDefaultSize, 0);
    auto from = co_await inner_->ReadPacket(packet);
    if (!from) co_return from.error();
    // If the packet holds 1500 bytes and buf 512, n is 512 and the rest is dropped with the
    // packet.
    const size_t n = std::min(packet.size(), buf.size());
    std::copy_n(packet.data(), n, buf.data());
    co_return ReadResult{n, *from};
  }
  asio::awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> buf, Socksaddr to) override {
    if (buf.size() > 65535) co_return Error::New("datagram too large");
    // Leaves room for framing in place: with 1200 bytes of payload, 40 in front and 16 behind, at
    // least 16 bytes remain after Append.
    auto packet = PacketBuffer::New(buf.size() + inner_->RearHeadroom(), inner_->FrontHeadroom());
    packet.Append(buf);
    if (Error err = co_await inner_->WritePacket(std::move(packet), std::move(to))) co_return err;
    co_return buf.size();
  }
};

}  // namespace

DatagramSocketPtr NewPacketConnSocket(PacketConnPtr conn) {
  return std::make_shared<PacketConnSocket>(std::move(conn));
}

StreamPtr NewBoundDatagramStream(DatagramSocketPtr socket, Socksaddr peer) {
  return std::make_shared<BoundDatagramStream>(std::move(socket), std::move(peer));
}

}  // namespace corvane::adapter
