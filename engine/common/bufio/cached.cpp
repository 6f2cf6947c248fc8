#include "engine/common/bufio/cached.h"

#include <cstring>

namespace corvane::bufio {

asio::awaitable<Result<size_t>> CachedStream::Read(std::span<uint8_t> buf) {
  if (pos_ < cached_.size()) {
    size_t n = std::min(buf.size(), cached_.size() - pos_);
    std::memcpy(buf.data(), cached_.data() + pos_, n);
    pos_ += n;
    // Release the copy once served: a long flow should not hold it.
    if (pos_ == cached_.size()) {
      std::string().swap(cached_);
      pos_ = 0;
    }
    co_return n;
  }
  co_return co_await inner_->Read(buf);
}

adapter::StreamPtr NewCachedStream(adapter::StreamPtr conn, std::string cached) {
  if (cached.empty()) return conn;
  return std::make_shared<CachedStream>(std::move(conn), std::move(cached));
}

}  // namespace corvane::bufio
