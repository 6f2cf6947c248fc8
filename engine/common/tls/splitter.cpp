/*
 * Finds the server name in the first ClientHello written to a stream and cuts the bytes inside it.
 * IndexTLSServerName walks the record, handshake and extensions, each layer adding its own offset;
 * SplitPoints picks random cuts in the name, and SplitWrite turns them into records, separate
 * socket writes, or both. If no name is found or a label to be cut is empty, the bytes go out
 * unchanged. Between separate writes it waits for the peer's acknowledgement where the socket
 * allows that, and otherwise for a fixed delay.
 */
#include "engine/common/tls/splitter.h"

#include <libpsl.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <random>
#include <vector>

#include "base/sys_error.h"
#include "engine/adapter/socket_conn.h"
#include "platform/tcp_stats.h"

namespace corvane::tls {

namespace {

// The caller must have checked that at + 1 lies inside b.
uint16_t Be16(std::span<const uint8_t> b, size_t at) { return uint16_t(b[at] << 8 | b[at + 1]); }

std::optional<ServerNameIndex> FromExtensions(std::span<const uint8_t> b) {
  if (b.size() < 2) return std::nullopt;
  size_t total = Be16(b, 0);
  if (total > b.size() - 2) return std::nullopt;
  size_t at = 2;
  // The length check below keeps at from passing b.size(), so this unsigned subtraction cannot
  // wrap.
  while (b.size() - at >= 4) {
    uint16_t type = Be16(b, at);
    size_t len = Be16(b, at + 2);
    if (b.size() - at < len + 4) return std::nullopt;
    if (type == 0) {
      // Five bytes precede the name: list length (2), entry type (1) and name length (2). With the
      // extension's own 4-byte header the name starts at at + 9; for "a.com" len is 10, and 10 - 5
      // gives the name's 5 bytes.
      if (len < 5) return std::nullopt;
      if (b[at + 6] != 0) return std::nullopt;  // only a host name entry counts
      ServerNameIndex r;
      r.index = at + 9;
      r.length = Be16(b, at + 7);
      r.server_name.assign(reinterpret_cast<const char*>(b.data() + at + 9), len - 5);
      return r;
    }
    at += len + 4;
  }
  return std::nullopt;
}

std::optional<ServerNameIndex> FromHandshake(std::span<const uint8_t> m) {
  // 39 bytes reach through the session id length: type (1), length (3), version (2), random (32)
  // and that length byte at m[38].
  if (m.size() < 39 || m[0] != 1) return std::nullopt;
  size_t length = size_t(m[1]) << 16 | size_t(m[2]) << 8 | m[3];
  // Demands an exact fit, so a hello continued in another record, or followed by more data, is not
  // indexed.
  if (length != m.size() - 4) return std::nullopt;
  uint16_t version = Be16(m, 4);
  if (version < 0x0300 || version > 0x0304) return std::nullopt;
  size_t sid = m[38];
  if (m.size() < 39 + sid) return std::nullopt;
  auto rest = m.subspan(39 + sid);
  if (rest.size() < 2) return std::nullopt;
  size_t c = Be16(rest, 0);
  if (rest.size() < c + 3) return std::nullopt;
  size_t comp = rest[c + 2];
  // 42 is the 39 bytes up to the session id, plus 2 for the cipher suites length and 1 for the
  // compression length. With sid 32, c 32 and comp 1 the extensions start at 107.
  size_t ext_at = 42 + sid + c + comp;
  if (ext_at > m.size()) return std::nullopt;
  auto r = FromExtensions(m.subspan(ext_at));
  if (r) r->index += ext_at;
  return r;
}

// Not for secrets: only where in the name the cut falls. Kept out of the
// coroutines, whose frames may resume on another thread.
size_t RandomBelow(size_t n) {
  static thread_local std::minstd_rand rng{std::random_device{}()};
  return std::uniform_int_distribution<size_t>(0, n - 1)(rng);
}

// The system's list, newest of the packaged file and the library's own copy;
// nullptr when neither loads.
const psl_ctx_t* SuffixList() {
  // Loaded once, by the first caller, and kept until the process ends, so a list updated on disk
  // later is not picked up.
  static const psl_ctx_t* const list = [] {
    const psl_ctx_t* latest = psl_latest(nullptr);
    return latest ? latest : psl_builtin();
  }();
  return list;
}

}  // namespace

std::string_view PublicSuffix(std::string_view name) {
  std::string text(name);
  if (const psl_ctx_t* list = SuffixList()) {
    const char* suffix = psl_unregistrable_domain(list, text.c_str());
    // The library returns a pointer into text, which dies with this call. Its offset is used to
    // return a view into the caller's name instead.
    if (suffix) return name.substr(size_t(suffix - text.c_str()));
    return {};
  }
  // Without a list every name is its own rule: the last label.
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? name : name.substr(dot + 1);
}

std::optional<std::vector<size_t>> SplitPoints(std::string_view name, size_t index) {
  std::vector<std::string_view> labels;
  for (size_t at = 0;;) {
    size_t dot = name.find('.', at);
    labels.push_back(name.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at));
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  // Under a public suffix the first label alone is enough to hide the name.
  if (!PublicSuffix(name).empty()) labels.resize(1);
  std::vector<size_t> points;
  size_t p = index;
  for (auto label : labels) {
    if (label.empty()) return std::nullopt;
    points.push_back(p + RandomBelow(label.size()));
    p += label.size() + 1;
  }
  return points;
}

std::optional<ServerNameIndex> IndexTLSServerName(std::span<const uint8_t> payload) {
  if (payload.size() < 5 || payload[0] != 22) return std::nullopt;
  if (payload.size() < 5 + size_t(Be16(payload, 3))) return std::nullopt;
  auto r = FromHandshake(payload.subspan(5));
  // Makes the index relative to the whole payload by adding the 5-byte record header.
  if (r) r->index += 5;
  return r;
}

// The caller must keep the bytes behind piece alive until the coroutine finishes, as the span does
// not own them.
asio::awaitable<Error> WriteAndWaitAck(ContextPtr ctx, int fd, std::span<const uint8_t> piece) {
  // Readable statistics come first: without them nothing may be written here.
  auto probe = tarvo::platform::TcpUnacked(fd);
  if (!probe) co_return probe.error();
  size_t done = 0;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (done < piece.size()) {
    // MSG_DONTWAIT keeps a full send buffer from blocking the executor's thread; it counts as zero
    // bytes sent and is tried again after 10 ms. MSG_NOSIGNAL turns a closed peer into an error
    // instead of SIGPIPE.
    ssize_t n = ::send(fd, piece.data() + done, piece.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        co_return tarvo::SysError("write", errno);
      n = 0;
    }
    done += size_t(n);
    if (done < piece.size()) {
      timer.expires_after(std::chrono::milliseconds(10));
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
  for (;;) {
    if (ctx && ctx->Done()) co_return ctx->Err();
    auto unacked = tarvo::platform::TcpUnacked(fd);
    if (!unacked) co_return unacked.error();
    if (*unacked == 0) co_return Error();
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// A delay of zero selects the default of 500 ms.
SplitterConn::SplitterConn(adapter::StreamPtr conn, ContextPtr ctx, bool split_packet, bool split_record,
                           std::chrono::nanoseconds fallback_delay)
    : ForwardingStream(std::move(conn)),
      ctx_(std::move(ctx)),
      split_packet_(split_packet),
      split_record_(split_record),
      fallback_delay_(fallback_delay.count() == 0 ? kDefaultFallbackDelay : fallback_delay),
      ack_writer_(WriteAndWaitAck) {
  // Down to the plain socket through the wrappers whose reads add nothing.
  adapter::StreamPtr s = inner_;
  while (s && s->NativeHandle() < 0 && s->ReaderReplaceable()) s = s->Upstream();
  if (s && s->NativeHandle() >= 0) tcp_ = s;
}

asio::awaitable<void> SplitterConn::Pause() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(fallback_delay_);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<Result<size_t>> SplitterConn::Write(std::span<const uint8_t> b) {
  if (first_written_) co_return co_await inner_->Write(b);
  // Holds the object through the suspensions below, so it must be owned by a shared_ptr.
  auto self = shared_from_this();
  auto r = co_await SplitWrite(b);
  // Set whether or not the write succeeded: only one attempt is ever split, and from then on
  // WriterReplaceable lets the wrapper be bypassed.
  first_written_ = true;
  co_return r;
}

asio::awaitable<Result<size_t>> SplitterConn::SplitWrite(std::span<const uint8_t> b) {
  auto found = IndexTLSServerName(b);
  if (!found) co_return co_await inner_->Write(b);
  // A label in use that is empty has no byte to cut before: the hello goes
  // out whole rather than cut at a place that tells nothing.
  auto points = SplitPoints(found->server_name, found->index);
  if (!points) co_return co_await inner_->Write(b);
  // With Nagle's algorithm on, the kernel could hold back a small piece and join it with the next.
  if (split_packet_ && tcp_) {
    if (Error err = tarvo::platform::SetTcpNoDelay(tcp_->NativeHandle(), true)) co_return err;
  }

  std::vector<std::span<const uint8_t>> spans;
  // When records are split, the original 5-byte header is left out and each piece gets its own. A
  // 200-byte record cut at 101 gives bodies of 96 and 99 bytes, written as 101 and 104.
  size_t from = split_record_ ? 5 : 0;
  for (size_t point : *points) {
    spans.push_back(b.subspan(from, point - from));
    from = point;
  }
  spans.push_back(b.subspan(from));
  std::vector<std::vector<uint8_t>> pieces;
  for (auto piece : spans) {
    std::vector<uint8_t> out;
    if (split_record_) {
      // The hello's own content type and record version on every record.
      out.assign(b.begin(), b.begin() + 3);
      out.push_back(uint8_t(piece.size() >> 8));
      out.push_back(uint8_t(piece.size()));
    }
    out.insert(out.end(), piece.begin(), piece.end());
    pieces.push_back(std::move(out));
  }

  if (split_packet_) {
    for (size_t i = 0; i < pieces.size(); ++i) {
      bool last = i + 1 == pieces.size();
      if (!last && tcp_) {
        auto start = std::chrono::steady_clock::now();
        Error err = co_await ack_writer_(ctx_, tcp_->NativeHandle(), pieces[i]);
        // The writer's first probe reports this before any byte is sent, so writing the whole
        // piece again repeats nothing.
        if (err && tarvo::SysErrorCode(err) == EACCES) {
          auto w = co_await tcp_->Write(pieces[i]);
          if (!w) co_return w.error();
          co_await Pause();
        } else if (err) {
          co_return err;
        } else if (std::chrono::steady_clock::now() - start <= std::chrono::milliseconds(20)) {
          // An answer that quick may have come from a box on the way: give
          // the real path time as well.
          co_await Pause();
        }
        continue;
      }
      auto w = co_await inner_->Write(pieces[i]);
      if (!w) co_return w.error();
      if (!last) co_await Pause();
    }
  } else {
    // Without packet splitting the new records are joined and handed over in a single write.
    std::vector<uint8_t> all;
    for (const auto& p : pieces) all.insert(all.end(), p.begin(), p.end());
    auto w = co_await inner_->Write(all);
    if (!w) co_return w.error();
  }
  if (tcp_) {
    if (Error err = tarvo::platform::SetTcpNoDelay(tcp_->NativeHandle(), false)) co_return err;
  }
  // Reports the caller's own byte count; the added record headers are not included.
  co_return b.size();
}

adapter::StreamPtr WrapClientHelloSplitter(ContextPtr ctx, adapter::StreamPtr conn, bool split_packet,
                                           std::chrono::nanoseconds fallback_delay) {
  return std::make_shared<SplitterConn>(std::move(conn), std::move(ctx), split_packet, true, fallback_delay);
}

}  // namespace corvane::tls
