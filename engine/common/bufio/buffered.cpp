/*
 * Unread bytes sit in buf_ between start_ and end_. The handshake reads refill that window through
 * Fill, the one place that reads into it, and consume by advancing start_. Read drains the window
 * first and then goes straight to the inner stream.
 */
#include "engine/common/bufio/buffered.h"

#include <cstring>

namespace corvane::bufio {

BufferedStream::BufferedStream(adapter::StreamPtr conn, size_t size)
    : ForwardingStream(std::move(conn)), size_(size), buf_(new uint8_t[size]), cap_(size) {}

// Leaves cap_ below size_ when fewer than size_ bytes remain, which tells Fill to allocate again.
void BufferedStream::Compact() {
  size_t n = Buffered();
  std::unique_ptr<uint8_t[]> kept(n > 0 ? new uint8_t[n] : nullptr);
  if (n > 0) std::memcpy(kept.get(), buf_.get() + start_, n);
  buf_ = std::move(kept);
  cap_ = n;
  start_ = 0;
  end_ = n;
}

asio::awaitable<Error> BufferedStream::Fill(size_t need) {
  if (need > size_) co_return Error::New("buffer full");
  if (cap_ < size_) {  // given back by Compact
    std::unique_ptr<uint8_t[]> grown(new uint8_t[size_]);
    if (Buffered() > 0) std::memcpy(grown.get(), buf_.get() + start_, Buffered());
    buf_ = std::move(grown);
    cap_ = size_;
    end_ -= start_;
    start_ = 0;
  }
  // Slides the unread bytes to the front when the tail is too short. With cap_ 4096, start_ 4000,
  // end_ 4090 and need 200, 90 bytes move and end_ becomes 90.
  if (start_ + need > cap_) {
    std::memmove(buf_.get(), buf_.get() + start_, Buffered());
    end_ -= start_;
    start_ = 0;
  }
  while (Buffered() < need) {
    // Asks for all the free space, so more than need may arrive. On an error, bytes already read
    // stay buffered.
    auto r = co_await inner_->Read(std::span<uint8_t>(buf_.get() + end_, cap_ - end_));
    if (!r) co_return r.error();
    end_ += *r;
  }
  co_return Error();
}

asio::awaitable<Result<uint8_t>> BufferedStream::ReadByte() {
  if (Error err = co_await Fill(1)) co_return err;
  co_return buf_[start_++];
}

// Copies piece by piece, so out may be larger than the buffer.
asio::awaitable<Error> BufferedStream::ReadFull(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    if (Buffered() == 0) {
      if (Error err = co_await Fill(1)) co_return err;
    }
    size_t n = std::min(Buffered(), out.size() - done);
    std::memcpy(out.data() + done, buf_.get() + start_, n);
    start_ += n;
    done += n;
  }
  co_return Error();
}

asio::awaitable<Result<std::span<const uint8_t>>> BufferedStream::Peek(size_t n) {
  if (Error err = co_await Fill(n)) co_return err;
  // The span points into buf_, so a later Fill or Compact can invalidate it.
  co_return std::span<const uint8_t>(buf_.get() + start_, n);
}

asio::awaitable<Result<std::string>> BufferedStream::ReadUntil(uint8_t delim, size_t limit) {
  std::string out;
  for (;;) {
    if (Buffered() == 0) {
      if (Error err = co_await Fill(1)) co_return err;
    }
    uint8_t c = buf_[start_++];
    out.push_back(static_cast<char>(c));
    // Tested before the limit: with limit 4, "abc" plus the delimiter passes, while four other
    // bytes fail.
    if (c == delim) co_return out;
    if (out.size() >= limit) co_return Error::New("line too long");
  }
}

asio::awaitable<Result<size_t>> BufferedStream::Read(std::span<uint8_t> buf) {
  // Returns what is buffered, even if buf has room for more, rather than wait on the inner stream.
  if (Buffered() > 0) {
    size_t n = std::min(Buffered(), buf.size());
    std::memcpy(buf.data(), buf_.get() + start_, n);
    start_ += n;
    co_return n;
  }
  co_return co_await inner_->Read(buf);
}

}  // namespace corvane::bufio
