#pragma once
// What the router read from a flow while matching goes back in front of the
// flow: reads return the peeked bytes (datagrams) first, in the order they
// were read, then the connection's own.

#include <deque>
#include <memory>
#include <vector>

#include "engine/adapter/conn.h"

namespace corvane::route {

namespace asio = boost::asio;

class ReplayStream final : public adapter::Stream {
 public:
  ReplayStream(adapter::StreamPtr conn, std::vector<uint8_t> cached)
      : conn_(std::move(conn)), cached_(std::move(cached)) {}

  size_t Cached() const { return cached_.size() - offset_; }
  // Hands the unread bytes over; reads then go to the connection.
  std::vector<uint8_t> TakeCached();

  asio::any_io_executor GetExecutor() override { return conn_->GetExecutor(); }
  Error Close() override { return conn_->Close(); }
  Socksaddr LocalAddr() const override { return conn_->LocalAddr(); }
  Socksaddr RemoteAddr() const override { return conn_->RemoteAddr(); }
  void SetReadDeadline(adapter::Deadline d) override { conn_->SetReadDeadline(d); }
  void SetWriteDeadline(adapter::Deadline d) override { conn_->SetWriteDeadline(d); }
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override;
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override { return conn_->Write(buf); }
  asio::awaitable<Error> WriteBuffer(adapter::PacketBuffer buf) override {
    return conn_->WriteBuffer(std::move(buf));
  }
  Error CloseWrite() override { return conn_->CloseWrite(); }
  bool NeedHandshake() const override { return conn_->NeedHandshake(); }
  size_t FrontHeadroom() const override { return conn_->FrontHeadroom(); }
  size_t RearHeadroom() const override { return conn_->RearHeadroom(); }
  adapter::StreamPtr Upstream() const override { return conn_; }
  bool ReaderReplaceable() const override { return Cached() == 0; }
  bool WriterReplaceable() const override { return true; }

 private:
  adapter::StreamPtr conn_;
  std::vector<uint8_t> cached_;
  size_t offset_ = 0;
};

// A datagram read while matching, with the destination it was sent to.
struct PeekedPacket {
  adapter::PacketBuffer buffer;
  Socksaddr destination;
};

adapter::PacketConnPtr NewReplayPacketConn(adapter::PacketConnPtr conn, std::deque<PeekedPacket> packets);

}  // namespace corvane::route
