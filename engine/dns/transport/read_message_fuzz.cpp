// libFuzzer entry for the stream framing reader: the input is what a peer sent
// on a TCP connection, read frame after frame until it ends. Each read must
// take exactly its two-byte length and the body that length announces (or
// only the length when it is too short), and give the message the body
// unpacks to, whether the stream hands over everything at once or one byte a
// read. A reader that took a byte too many or too few would misread every
// pipelined query after it.
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <memory>
#include <span>

#include "engine/adapter/conn.h"
#include "engine/dns/transport/stream.h"
#include "engine/protocol/dns/message.h"

namespace {

namespace asio = boost::asio;
namespace adapter = corvane::adapter;
namespace dns = corvane::dns;
using corvane::Error;
using corvane::Result;
using corvane::Socksaddr;

void Require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "stream framing: %s\n", what);
  std::abort();
}

// A peer's bytes in memory, handed out at most `chunk` bytes a read.
class MemoryStream final : public adapter::Stream {
 public:
  MemoryStream(asio::any_io_executor executor, std::span<const uint8_t> data, size_t chunk)
      : executor_(std::move(executor)), data_(data), chunk_(chunk) {}

  size_t Position() const { return pos_; }
  bool AtEnd() const { return pos_ == data_.size(); }

  asio::any_io_executor GetExecutor() override { return executor_; }
  Error Close() override { return {}; }
  Socksaddr LocalAddr() const override { return {}; }
  Socksaddr RemoteAddr() const override { return {}; }
  void SetReadDeadline(adapter::Deadline) override {}
  void SetWriteDeadline(adapter::Deadline) override {}
  Error CloseWrite() override { return {}; }

  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override {
    if (AtEnd()) co_return adapter::ErrEOF();
    size_t n = std::min({buf.size(), chunk_, data_.size() - pos_});
    std::copy_n(data_.begin() + static_cast<ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    co_return n;
  }
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override { co_return buf.size(); }

 private:
  asio::any_io_executor executor_;
  std::span<const uint8_t> data_;
  size_t chunk_;
  size_t pos_ = 0;
};

asio::awaitable<void> ReadAll(std::shared_ptr<MemoryStream> stream, std::span<const uint8_t> input) {
  while (!stream->AtEnd()) {
    size_t start = stream->Position();
    auto read = co_await dns::transport::ReadMessage(*stream);
    size_t left = input.size() - start;
    if (left < 2) {
      Require(!read.ok() && read.error().Is(adapter::ErrEOF()), "a cut length is not the stream's end");
      Require(stream->AtEnd(), "a cut length is not read whole");
      continue;
    }
    size_t len = (static_cast<size_t>(input[start]) << 8) | input[start + 1];
    if (len < 10) {
      Require(!read.ok() && read.error().Is(dns::ErrShortRead()), "a length below 10 is not refused");
      Require(stream->Position() == start + 2, "a refused length takes more than its two bytes");
      continue;
    }
    if (left - 2 < len) {
      Require(!read.ok() && read.error().Is(adapter::ErrEOF()), "a cut body is not the stream's end");
      Require(stream->AtEnd(), "a cut body is not read whole");
      continue;
    }
    Require(stream->Position() == start + 2 + len, "a frame is not read to its announced end");
    auto want = dns::Unpack(input.subspan(start + 2, len));
    Require(read.ok() == want.ok(), "a frame reads otherwise than its body unpacks");
    if (read.ok()) {
      Require(*read == *want, "a frame gives another message than its body");
    } else {
      Require(read.error().Text() == want.error().Text(), "a frame fails otherwise than its body");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> input(data, size);
  for (size_t chunk : {std::numeric_limits<size_t>::max(), size_t{1}}) {
    asio::io_context io;
    auto stream = std::make_shared<MemoryStream>(io.get_executor(), input, chunk);
    asio::co_spawn(io, ReadAll(stream, input), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    io.run();
  }
  return 0;
}
