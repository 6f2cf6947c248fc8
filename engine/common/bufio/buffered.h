#pragma once
// A stream with a read-ahead buffer for protocol handshakes. Once the
// handshake is parsed the same object is handed on as the flow's stream: the
// bytes read ahead come first, then the stream beneath.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/adapter/conn.h"
#include "engine/adapter/forwarding.h"

namespace corvane::bufio {

namespace asio = boost::asio;

class BufferedStream : public adapter::ForwardingStream {
 public:
  static constexpr size_t kDefaultSize = 4096;
  explicit BufferedStream(adapter::StreamPtr conn, size_t size = kDefaultSize);

  // Handshake reads.
  asio::awaitable<Result<uint8_t>> ReadByte();
  asio::awaitable<Error> ReadFull(std::span<uint8_t> out);
  // Makes at least n bytes available without consuming them.
  asio::awaitable<Result<std::span<const uint8_t>>> Peek(size_t n);
  // Bytes up to and including `delim`; fails past `limit` bytes.
  asio::awaitable<Result<std::string>> ReadUntil(uint8_t delim, size_t limit);
  size_t Buffered() const { return end_ - start_; }
  std::span<const uint8_t> BufferedBytes() const { return {buf_.get() + start_, end_ - start_}; }
  // The handshake is over: gives the read-ahead buffer back, keeping only the
  // bytes still in it, so an idle flow does not hold it. A later handshake
  // read takes a new one.
  void Compact();
  void Discard(size_t n) { start_ += std::min(n, Buffered()); }
  // Lets later reads of the stream beneath take up to `size` bytes at once
  // (never less than now): for a reader that turned out to move bulk data.
  void Grow(size_t size) { size_ = std::max(size_, size); }
  size_t Size() const { return size_; }

  // Stream.
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override;
  bool ReaderReplaceable() const override { return Buffered() == 0; }
  // The socket's descriptor shows through even while bytes are read ahead:
  // what asks for it here sets socket options, and reads nothing past them.
  int NativeHandle() const override { return inner_->NativeHandle(); }
  const adapter::StreamPtr& Inner() const { return inner_; }

 private:
  asio::awaitable<Error> Fill(size_t need);
  size_t size_;
  std::unique_ptr<uint8_t[]> buf_;  // not zeroed: only what is read in is touched
  size_t cap_ = 0;
  size_t start_ = 0, end_ = 0;
};

}  // namespace corvane::bufio
