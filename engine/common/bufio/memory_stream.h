#pragma once
// A peer's bytes in memory as a stream, handed out at most `chunk` bytes a
// read, with writes taken and dropped: how the fuzz targets feed a
// protocol reader what a peer sent, all at once or in small pieces.
#include <algorithm>
#include <cstddef>
#include <span>

#include "engine/adapter/conn.h"

namespace corvane::bufio {

namespace asio = boost::asio;

class MemoryStream final : public adapter::Stream {
 public:
  MemoryStream(asio::any_io_executor executor, std::span<const uint8_t> data, size_t chunk)
      : executor_(std::move(executor)), data_(data), chunk_(std::max<size_t>(chunk, 1)) {}

  asio::any_io_executor GetExecutor() override { return executor_; }
  Error Close() override {
    closed_ = true;
    return {};
  }
  Socksaddr LocalAddr() const override { return {}; }
  Socksaddr RemoteAddr() const override { return {}; }
  void SetReadDeadline(adapter::Deadline) override {}
  void SetWriteDeadline(adapter::Deadline) override {}
  Error CloseWrite() override { return {}; }

  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override {
    if (closed_) co_return adapter::ErrClosed();
    if (pos_ == data_.size()) co_return adapter::ErrEOF();
    const size_t n = std::min({buf.size(), chunk_, data_.size() - pos_});
    std::copy_n(data_.begin() + static_cast<ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    co_return n;
  }
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    if (closed_) co_return adapter::ErrClosed();
    co_return buf.size();
  }

 private:
  asio::any_io_executor executor_;
  std::span<const uint8_t> data_;
  size_t chunk_;
  size_t pos_ = 0;
  bool closed_ = false;
};

}  // namespace corvane::bufio
