#pragma once
// Wrappers over another connection: every call goes on to the inner one, and
// a wrapper overrides only what it changes.

#include <memory>
#include <utility>

#include "engine/adapter/conn.h"

namespace corvane::adapter {

// What every connection has, passed on: the executor, close, the local
// address and the deadlines. `Interface` is what the wrapper is (Stream,
// PacketConn, DatagramSocket), `Inner` what it wraps; they may differ, as for
// a stream carried over a datagram socket.
template <typename Interface, typename Inner = Interface>
class ForwardingConn : public Interface {
 public:
  explicit ForwardingConn(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}

  asio::any_io_executor GetExecutor() override { return inner_->GetExecutor(); }
  // A wrapper that keeps state of its own (a tracking list, a group's
  // membership) overrides this and still closes the inner connection: that
  // close is what ends the inner's pending operations.
  Error Close() override { return inner_->Close(); }
  Socksaddr LocalAddr() const override { return inner_->LocalAddr(); }
  void SetReadDeadline(Deadline d) override { inner_->SetReadDeadline(d); }
  void SetWriteDeadline(Deadline d) override { inner_->SetWriteDeadline(d); }

 protected:
  std::shared_ptr<Inner> inner_;
};

// A stream over another that adds nothing until told otherwise. Its reads and
// writes pass through, so a relay may go past it to the inner stream
// (ReaderReplaceable, WriterReplaceable): a wrapper that overrides Read or
// Write to change the bytes says so by overriding the matching one as well.
//
// WriteBuffer and the head room it asks for go to the inner stream only while
// this one's writes pass through; otherwise a buffer goes through the
// wrapper's own Write.
//
// NativeHandle and Abort keep the plain-stream answers: the wrapper is not the
// socket, and code after the descriptor (splice, a reset on close) finds it
// through Upstream(). Handing the descriptor out from a wrapper would let a
// caller take the socket over past the wrapper's own close.
class ForwardingStream : public ForwardingConn<Stream> {
 public:
  using ForwardingConn::ForwardingConn;

  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override { return inner_->Read(buf); }
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override { return inner_->Write(buf); }
  asio::awaitable<Error> WriteBuffer(PacketBuffer buf) override {
    if (WriterReplaceable()) return inner_->WriteBuffer(std::move(buf));
    return Stream::WriteBuffer(std::move(buf));
  }
  Error CloseWrite() override { return inner_->CloseWrite(); }
  Socksaddr RemoteAddr() const override { return inner_->RemoteAddr(); }

  bool NeedHandshake() const override { return inner_->NeedHandshake(); }
  size_t FrontHeadroom() const override { return WriterReplaceable() ? inner_->FrontHeadroom() : 0; }
  size_t RearHeadroom() const override { return WriterReplaceable() ? inner_->RearHeadroom() : 0; }
  StreamPtr Upstream() const override { return inner_; }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
};

// A packet connection over another that adds nothing until told otherwise.
// A wrapper that frames datagrams overrides the head room along with the
// write that uses it.
class ForwardingPacketConn : public ForwardingConn<PacketConn> {
 public:
  using ForwardingConn::ForwardingConn;

  asio::awaitable<Result<Socksaddr>> ReadPacket(PacketBuffer& buf) override { return inner_->ReadPacket(buf); }
  asio::awaitable<Error> WritePacket(PacketBuffer buf, Socksaddr destination) override {
    return inner_->WritePacket(std::move(buf), std::move(destination));
  }
  size_t FrontHeadroom() const override { return inner_->FrontHeadroom(); }
  size_t RearHeadroom() const override { return inner_->RearHeadroom(); }
  PacketConnPtr Upstream() const override { return inner_; }
};

// A datagram socket over another that adds nothing until told otherwise.
class ForwardingDatagramSocket : public ForwardingConn<DatagramSocket> {
 public:
  using ForwardingConn::ForwardingConn;

  asio::awaitable<Result<ReadResult>> ReadFrom(std::span<uint8_t> buf) override { return inner_->ReadFrom(buf); }
  asio::awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> buf, Socksaddr to) override {
    return inner_->WriteTo(buf, std::move(to));
  }
};

}  // namespace corvane::adapter
