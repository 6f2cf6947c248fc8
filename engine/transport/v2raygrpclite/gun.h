#pragma once
// The gun frame of the "grpc" V2Ray transport: each write is one gRPC
// message holding one protobuf field of bytes, so the tunnel looks like a
// bidirectional gRPC call. GunConn frames a byte stream (an HTTP/2 request or
// response body) both ways.
//
// The reader trusts the frame as peers write it: it skips the flag, the
// message length and the field key unchecked and takes the field's varint
// length as the data that follows. A varint past 64 bits, or a length of
// 2^63 or more, ends the stream with an error.

#include <cstdint>
#include <memory>

#include "engine/adapter/forwarding.h"
#include "engine/common/bufio/buffered.h"

namespace corvane::v2raygrpclite {

namespace asio = boost::asio;

// The fixed 6 bytes and the longest varint.
inline constexpr size_t kFrameHeadroom = 16;

// The frame header for `n` data bytes, into out (16 bytes at least); its size.
size_t PutFrameHeader(uint8_t* out, uint64_t n);

class GunConn final : public adapter::ForwardingStream {
 public:
  explicit GunConn(adapter::StreamPtr conn);

  // Data of the frames, at least one byte: a frame without data is skipped,
  // never taken for the end of the stream.
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override;
  // One frame per write, header and data in one write to the stream.
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override;
  // The header goes into the buffer's head room.
  asio::awaitable<Error> WriteBuffer(adapter::PacketBuffer buf) override;
  size_t FrontHeadroom() const override { return kFrameHeadroom; }
  size_t RearHeadroom() const override { return 0; }
  bool ReaderReplaceable() const override { return false; }
  bool WriterReplaceable() const override { return false; }

 private:
  asio::awaitable<Error> NextFrame();

  bufio::BufferedStream reader_;
  uint64_t remaining_ = 0;
  Error read_err_;
};

}  // namespace corvane::v2raygrpclite
