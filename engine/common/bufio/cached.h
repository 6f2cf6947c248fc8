#pragma once
// A stream that first gives back bytes already read off the stream beneath
// (what a handshake's reader took past its end), then reads on from it.
#include <string>

#include "engine/adapter/forwarding.h"

namespace corvane::bufio {

namespace asio = boost::asio;

class CachedStream final : public adapter::ForwardingStream {
 public:
  CachedStream(adapter::StreamPtr conn, std::string cached)
      : ForwardingStream(std::move(conn)), cached_(std::move(cached)) {}

  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override;
  // Past the cache a relay may read the stream beneath directly.
  bool ReaderReplaceable() const override { return pos_ >= cached_.size(); }
  size_t Cached() const { return cached_.size() - pos_; }

 private:
  std::string cached_;
  size_t pos_ = 0;
};

// conn itself when there is nothing cached.
adapter::StreamPtr NewCachedStream(adapter::StreamPtr conn, std::string cached);

}  // namespace corvane::bufio
