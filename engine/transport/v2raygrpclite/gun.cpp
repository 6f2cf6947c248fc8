/*
 * Frames a byte stream as gRPC messages with a single protobuf bytes field, and unframes it again.
 * Writes put a header before each buffer; reads parse a header, then hand out the payload in
 * pieces while counting down what remains. Only the read side keeps state between calls.
 */
#include "engine/transport/v2raygrpclite/gun.h"

#include <cstring>
#include <vector>

namespace corvane::v2raygrpclite {

namespace {

size_t PutVarint(uint8_t* out, uint64_t v) {
  size_t n = 0;
  while (v >= 0x80) {
    out[n++] = static_cast<uint8_t>(v | 0x80);
    v >>= 7;
  }
  out[n++] = static_cast<uint8_t>(v);
  return n;
}

}  // namespace

// Writes five bytes of gRPC prefix (flag 0, big-endian message length), the field tag and the
// payload length as a varint. For n = 300 the varint is AC 02, the message length 1 + 2 + 300 =
// 303, and the result 8. `out` needs room for up to 16 bytes.
size_t PutFrameHeader(uint8_t* out, uint64_t n) {
  uint8_t varint[10];
  const size_t l = PutVarint(varint, n);
  const uint64_t message = 1 + l + n;
  out[0] = 0;
  out[1] = static_cast<uint8_t>(message >> 24);
  out[2] = static_cast<uint8_t>(message >> 16);
  out[3] = static_cast<uint8_t>(message >> 8);
  out[4] = static_cast<uint8_t>(message);
  out[5] = 0x0A;
  std::memcpy(out + 6, varint, l);
  return 6 + l;
}

GunConn::GunConn(adapter::StreamPtr conn) : ForwardingStream(conn), reader_(conn) {}

asio::awaitable<Result<size_t>> GunConn::Write(std::span<const uint8_t> buf) {
  std::vector<uint8_t> frame(kFrameHeadroom + buf.size());
  const size_t h = PutFrameHeader(frame.data(), buf.size());
  if (!buf.empty()) std::memcpy(frame.data() + h, buf.data(), buf.size());
  frame.resize(h + buf.size());
  auto r = co_await inner_->Write(frame);
  if (!r) co_return r.error();
  // Counts payload only; callers must not see the header's bytes.
  co_return buf.size();
}

asio::awaitable<Error> GunConn::WriteBuffer(adapter::PacketBuffer buf) {
  // Without room in front of the payload, Write copies it into a new frame.
  if (buf.Headroom() < kFrameHeadroom) {
    auto r = co_await Write(buf.Bytes());
    co_return r.error();
  }
  uint8_t head[kFrameHeadroom];
  const size_t h = PutFrameHeader(head, buf.size());
  // The header's length varies, so it is built aside and the buffer extended by exactly that much,
  // leaving no gap before the payload.
  std::memcpy(buf.ExtendHeader(h).data(), head, h);
  auto r = co_await inner_->Write(buf.Bytes());
  co_return r.error();
}

asio::awaitable<Error> GunConn::NextFrame() {
  // Prefix and tag are skipped; the varint alone sets the payload length.
  uint8_t skip[6];
  if (Error err = co_await reader_.ReadFull(skip)) co_return err;
  uint64_t n = 0;
  for (int shift = 0;; shift += 7) {
    auto b = co_await reader_.ReadByte();
    if (!b) co_return b.error();
    // The tenth byte starts at bit 63, where only one bit still fits.
    if (shift == 63 && *b > 1) co_return Error::New("varint overflows a 64-bit integer");
    n |= static_cast<uint64_t>(*b & 0x7F) << shift;
    if (!(*b & 0x80)) break;
    if (shift == 63) co_return Error::New("varint overflows a 64-bit integer");
  }
  if (n >= (uint64_t{1} << 63)) co_return Error::New("gun frame too large");
  remaining_ = n;
  co_return Error();
}

asio::awaitable<Result<size_t>> GunConn::Read(std::span<uint8_t> buf) {
  // Returns before touching the stream, so an empty buffer does not wait for a frame.
  if (buf.empty()) co_return size_t{0};
  for (;;) {
    if (read_err_) co_return read_err_;
    if (remaining_ > 0) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(remaining_, buf.size()));
      auto r = co_await reader_.Read(buf.first(want));
      if (!r) co_return r.error();
      remaining_ -= *r;
      co_return *r;
    }
    // A frame with no payload leaves `remaining_` at zero, so the loop goes on to the next header
    // instead of returning zero bytes.
    if (Error err = co_await NextFrame()) {
      // A stream cut inside a frame has ended all the same.
      read_err_ = err;
      co_return err;
    }
  }
}

}  // namespace corvane::v2raygrpclite
