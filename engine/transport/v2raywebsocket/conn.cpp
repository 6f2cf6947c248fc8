/*
 * Turns a byte stream into WebSocket frames and back, for either side. Each write becomes one
 * binary frame, and all frames leave through WriteLocked one at a time, because the reader sends
 * pongs and close replies while others write. Read hands out the payload of the current data frame
 * and calls NextFrame when it is used up; NextFrame deals with control frames itself. Its errors
 * are kept, so later reads return the same one.
 */
#include <openssl/rand.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstring>

#include "engine/transport/v2raywebsocket/websocket.h"

namespace corvane::v2raywebsocket {

namespace {

constexpr uint8_t kContinuation = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10;
constexpr std::chrono::seconds kCloseTimeout{15};

uint32_t RandomKey() {
  uint32_t key = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&key), sizeof(key));
  return key;
}

// pos carries the place in the key from one piece of a payload to the next. After a piece of 5
// bytes it is 1, so the next piece starts with key[1].
void Mask(uint8_t* p, size_t n, const uint8_t key[4], size_t& pos) {
  for (size_t i = 0; i < n; i++) p[i] ^= key[(pos + i) & 3];
  pos = (pos + n) & 3;
}

// Most significant byte first: 300 in two bytes is 01 2C.
void PutBE(uint8_t* p, uint64_t v, size_t n) {
  for (size_t i = 0; i < n; i++) p[i] = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
}

uint64_t LoadBE(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; i++) v = (v << 8) | p[i];
  return v;
}

const Error& ErrFrameTooLarge() {
  static const Error e = Error::New("frame too large");
  return e;
}

}  // namespace

WebsocketConn::WebsocketConn(adapter::StreamPtr conn, bool server, Socksaddr remote)
    : ForwardingStream(conn),
      server_(server),
      remote_(std::move(remote)),
      reader_(conn),
      write_turn_(conn->GetExecutor()) {}

// The server reports the address it was given at construction, which need not be that of the
// stream below.
Socksaddr WebsocketConn::RemoteAddr() const { return server_ ? remote_ : inner_->RemoteAddr(); }

// For 300 bytes on the client side this writes 82 FE 01 2C and the 4 key bytes, and returns 8. The
// top bit of the first byte marks the frame as a whole message.
size_t WebsocketConn::PutHeader(uint8_t* out, uint8_t opcode, uint64_t len, uint32_t* key) const {
  size_t n = 0;
  out[n++] = 0x80 | opcode;
  // RFC 6455 has clients mask each frame and servers mask none.
  const uint8_t mask = server_ ? 0 : 0x80;
  if (len <= 125) {
    out[n++] = mask | static_cast<uint8_t>(len);
  } else if (len <= 0xFFFF) {
    out[n++] = mask | 126;
    PutBE(out + n, len, 2);
    n += 2;
  } else {
    out[n++] = mask | 127;
    PutBE(out + n, len, 8);
    n += 8;
  }
  if (!server_) {
    *key = RandomKey();
    PutBE(out + n, *key, 4);
    n += 4;
  }
  return n;
}

asio::awaitable<Error> WebsocketConn::WriteLocked(std::span<const uint8_t> bytes) {
  if (co_await write_turn_.Take() != tarvo::AsyncEvent::WaitResult::kNotified) co_return adapter::ErrClosed();
  auto r = co_await inner_->Write(bytes);
  write_turn_.Give();
  co_return r ? Error() : r.error();
}

asio::awaitable<Error> WebsocketConn::WriteFrame(uint8_t opcode, std::span<const uint8_t> payload) {
  // Sized for the longest header, then cut to the length really used.
  std::vector<uint8_t> frame(kFrameHeadroom + payload.size());
  uint32_t key = 0;
  size_t n = PutHeader(frame.data(), opcode, payload.size(), &key);
  std::memcpy(frame.data() + n, payload.data(), payload.size());
  if (!server_) {
    size_t pos = 0;
    // The key is the last 4 bytes of the header, just before the payload.
    Mask(frame.data() + n, payload.size(), frame.data() + n - 4, pos);
  }
  frame.resize(n + payload.size());
  co_return co_await WriteLocked(frame);
}

asio::awaitable<Result<size_t>> WebsocketConn::Write(std::span<const uint8_t> buf) {
  // Checked here and not in WriteFrame, because Close sets the flag first and still has to send
  // its close frame.
  if (closed_) co_return adapter::ErrClosed();
  if (Error err = co_await WriteFrame(kBinary, buf)) co_return err;
  co_return buf.size();
}

asio::awaitable<Error> WebsocketConn::WriteBuffer(adapter::PacketBuffer buf) {
  if (closed_) co_return adapter::ErrClosed();
  if (buf.Headroom() < kFrameHeadroom) {
    auto r = co_await Write(buf.Bytes());
    co_return r.error();
  }
  uint8_t head[kFrameHeadroom];
  uint32_t key = 0;
  const size_t len = buf.size();
  // Built aside, as its length is known only afterwards; it must end exactly where the payload
  // begins. Masking comes before ExtendHeader, while data() still points at the payload.
  size_t n = PutHeader(head, kBinary, len, &key);
  if (!server_) {
    size_t pos = 0;
    Mask(buf.data(), len, head + n - 4, pos);
  }
  std::memcpy(buf.ExtendHeader(n).data(), head, n);
  co_return co_await WriteLocked(buf.Bytes());
}

// Called only with the current payload used up, so the mask state can be overwritten. A control
// frame leaves remaining_ at 0 and Read asks again.
asio::awaitable<Error> WebsocketConn::NextFrame() {
  uint8_t h[2];
  if (Error err = co_await reader_.ReadFull(h)) co_return err;
  const uint8_t opcode = h[0] & 0x0F;
  const bool fin = h[0] & 0x80;
  masked_ = h[1] & 0x80;
  uint64_t len = h[1] & 0x7F;
  if (len == 126) {
    uint8_t b[2];
    if (Error err = co_await reader_.ReadFull(b)) co_return err;
    len = LoadBE(b, 2);
  } else if (len == 127) {
    uint8_t b[8];
    if (Error err = co_await reader_.ReadFull(b)) co_return err;
    len = LoadBE(b, 8);
  }
  if (masked_) {
    if (Error err = co_await reader_.ReadFull(key_)) co_return err;
  }
  key_pos_ = 0;
  // Control frames may come between the fragments of a message, so this branch leaves skipping_
  // alone.
  if (opcode & 0x8) {
    // Must come before the read, as the length is the peer's and the buffer is fixed.
    if (len > kMaxControlPayload) co_return ErrFrameTooLarge();
    uint8_t payload[kMaxControlPayload];
    std::span<uint8_t> p(payload, static_cast<size_t>(len));
    if (Error err = co_await reader_.ReadFull(p)) co_return err;
    if (masked_) Mask(p.data(), p.size(), key_, key_pos_);
    if (opcode == kPing) {
      if (Error err = co_await WriteFrame(kPong, p)) co_return err;
    } else if (opcode == kClose) {
      // 1005 stands for "no code given" and is not sent in a frame.
      uint16_t code = p.size() >= 2 ? static_cast<uint16_t>(LoadBE(p.data(), 2)) : 1005;
      // Echo the peer's code; a close without one is answered without one.
      if (p.size() >= 2) {
        uint8_t echo[2];
        PutBE(echo, code, 2);
        co_await WriteFrame(kClose, echo);
      } else {
        co_await WriteFrame(kClose, {});
      }
      if (code == 1000 || code == 1005) co_return adapter::ErrEOF();
      std::string reason(reinterpret_cast<const char*>(p.data()) + std::min<size_t>(2, p.size()),
                         p.size() - std::min<size_t>(2, p.size()));
      co_return Error::New("websocket: close " + std::to_string(code) + (reason.empty() ? "" : " " + reason));
    }
    co_return Error();
  }
  if (opcode == kContinuation) {
    // Part of the message in course: binary goes on, text stays skipped.
  } else {
    // Text (1) lacks the bit of kBinary (2) and is skipped.
    skipping_ = !(opcode & kBinary);
  }
  in_message_ = !fin;
  remaining_ = len;
  co_return Error();
}

asio::awaitable<Result<size_t>> WebsocketConn::Read(std::span<uint8_t> buf) {
  if (buf.empty()) co_return size_t{0};
  for (;;) {
    if (read_err_) co_return read_err_;
    if (remaining_ > 0) {
      if (skipping_) {
        // Text still has to be read off the stream to reach the next header.
        uint8_t sink[4096];
        size_t want = static_cast<size_t>(std::min<uint64_t>(remaining_, sizeof(sink)));
        auto r = co_await reader_.Read({sink, want});
        if (!r) co_return r.error();
        remaining_ -= *r;
        continue;
      }
      size_t want = static_cast<size_t>(std::min<uint64_t>(remaining_, buf.size()));
      auto r = co_await reader_.Read(buf.first(want));
      if (!r) co_return r.error();
      if (masked_) Mask(buf.data(), *r, key_, key_pos_);
      remaining_ -= *r;
      co_return *r;
    }
    if (Error err = co_await NextFrame()) {
      // Past a close or a bad frame the stream has nothing more to give.
      read_err_ = err;
      co_return err;
    }
  }
}

Error WebsocketConn::Close() {
  // Only the first call sends a close frame.
  if (closed_.exchange(true)) return Error();
  inner_->SetWriteDeadline(adapter::Clock::now() + kCloseTimeout);
  auto self = weak_from_this().lock();
  auto inner = inner_;
  // Without a shared owner nothing could keep this object alive during the write, so the stream is
  // closed directly.
  if (!self) {
    inner->Close();
    return Error();
  }
  asio::co_spawn(
      inner->GetExecutor(),
      [self, inner]() -> asio::awaitable<void> {
        // 1000 in big-endian order. The stream is closed whether or not this frame gets out.
        const uint8_t normal[2] = {0x03, 0xE8};
        co_await self->WriteFrame(kClose, normal);
        inner->Close();
      },
      asio::detached);
  return Error();
}

}  // namespace corvane::v2raywebsocket
