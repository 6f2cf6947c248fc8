/*
 * Pads the start of a proxied stream and takes it off the outer TLS once TLS 1.3 is seen inside.
 * VisionConn::New finds the TLS layer and the socket beneath it; Read strips frames, Write builds
 * them through Pad, and both feed Filter, whose packet budget and TLS flags they share. The two
 * directions switch separately: Write after sending its closing command, Read after consuming the
 * peer's. Reading direct also needs Drained to hold, since bytes kept in a layer above the socket
 * would be lost.
 */
#include "engine/transport/vless/vision.h"

#include <openssl/rand.h>

#include <cstring>

namespace corvane::vless {

namespace {

// A frame's whole size stays within this, as the receivers' buffers expect.
constexpr size_t kFrameLimit = 8192;
// 16 bytes of UUID, then 5 of command and lengths. Write reserves this much for later frames too,
// though they carry no UUID, so a frame's content is at most 8192 - 21 = 8171 bytes.
constexpr size_t kFrameHeader = 16 + 5;

uint32_t RandomBelow(uint32_t n) {
  uint32_t r = 0;
  RAND_bytes(reinterpret_cast<uint8_t*>(&r), sizeof(r));
  return r % n;
}

bool StartsWith(std::span<const uint8_t> data, std::initializer_list<uint8_t> prefix) {
  if (data.size() < prefix.size()) return false;
  return std::equal(prefix.begin(), prefix.end(), data.begin());
}

}  // namespace

// Walks down from conn to the first layer that is a RecordConn. Exact records are turned on before
// any padded read, because the peer may leave TLS right after a record. The VisionConn keeps a
// plain pointer to that layer, so the layer must outlive it.
Result<std::shared_ptr<VisionConn>> VisionConn::New(adapter::StreamPtr conn, const tarvo::Uuid& uuid) {
  for (adapter::StreamPtr s = conn; s; s = s->Upstream()) {
    if (auto* tls = dynamic_cast<tls::RecordConn*>(s.get())) {
      tls->SetExactRecords(true);
      return std::shared_ptr<VisionConn>(new VisionConn(std::move(conn), tls, tls->RawConn(), uuid));
    }
  }
  return Error::New("no TLS connection beneath that can hand over its stream");
}

std::vector<uint8_t> VisionConn::Pad(std::span<const uint8_t> content, uint8_t command,
                                     const tarvo::Uuid* uuid, bool long_padding) {
  // With long padding, 100 bytes of content get 800 to 1299 bytes of padding, so the two together
  // come to 900 to 1399. Otherwise padding is 0 to 255 bytes. The cap below then trims it: 8100
  // bytes of content leave room for 71.
  size_t padding =
      long_padding && content.size() < 900 ? RandomBelow(500) + 900 - content.size() : RandomBelow(256);
  if (content.size() + padding > kFrameLimit - kFrameHeader)
    padding = content.size() < kFrameLimit - kFrameHeader ? kFrameLimit - kFrameHeader - content.size() : 0;
  std::vector<uint8_t> out;
  out.reserve(kFrameHeader + content.size() + padding);
  if (uuid) out.insert(out.end(), uuid->begin(), uuid->end());
  out.push_back(command);
  out.push_back(static_cast<uint8_t>(content.size() >> 8));
  out.push_back(static_cast<uint8_t>(content.size()));
  out.push_back(static_cast<uint8_t>(padding >> 8));
  out.push_back(static_cast<uint8_t>(padding));
  out.insert(out.end(), content.begin(), content.end());
  out.resize(out.size() + padding);
  if (padding > 0) RAND_bytes(out.data() + out.size() - padding, static_cast<int>(padding));
  return out;
}

// One call counts as one packet whichever way it travels, so reads and writes use up the same
// budget of 8. Data too short to hold a record header and a handshake type still costs a packet.
void VisionConn::Filter(std::span<const uint8_t> data) {
  if (packets_to_filter_ <= 0) return;
  --packets_to_filter_;
  if (data.size() < 6) return;
  if (StartsWith(data, {0x16, 0x03}) && data[5] == 0x01) {
    is_tls_ = true;  // a ClientHello
  } else if (StartsWith(data, {0x16, 0x03, 0x03}) && data[5] == 0x02) {
    // A ServerHello: TLS 1.3 names itself in supported_versions.
    is_tls_ = is_tls12_or_above_ = true;
    const size_t record = std::min(data.size(), 5 + static_cast<size_t>(data[3] << 8 | data[4]));
    static constexpr uint8_t kTLS13[] = {0x00, 0x2b, 0x00, 0x02, 0x03, 0x04};
    const auto hello = data.first(record);
    const bool tls13 =
        std::search(hello.begin(), hello.end(), std::begin(kTLS13), std::end(kTLS13)) != hello.end();
    // The cipher suite follows the random and the session ID; CCM_8's
    // short tags are not worth copying raw.
    bool ccm8 = false;
    // Record header 5, handshake header 4, version 2 and random 32 put the session ID's length at
    // byte 43. With a 32-byte ID the suite is at bytes 76 and 77, and the size check covers both.
    if (hello.size() > 43 && hello.size() > 44 + hello[43] + 1) {
      const size_t at = 44 + hello[43];
      ccm8 = hello[at] == 0x13 && hello[at + 1] == 0x05;
    }
    enable_direct_ = tls13 && !ccm8;
  }
}

asio::awaitable<Error> VisionConn::ReadExact(std::span<uint8_t> out) {
  while (!out.empty()) {
    auto n = co_await inner_->Read(out);
    if (!n) co_return n.error();
    out = out.subspan(*n);
  }
  co_return Error();
}

// Each layer between this one and TLS must declare its reader replaceable, and TLS itself must
// hold no decrypted bytes. Not meeting the TLS layer on the way counts as not drained.
bool VisionConn::Drained() const {
  for (adapter::StreamPtr s = inner_; s; s = s->Upstream()) {
    if (dynamic_cast<tls::RecordConn*>(s.get()) == tls_) return tls_->Buffered() == 0;
    if (!s->ReaderReplaceable()) return false;
  }
  return false;
}

asio::awaitable<Result<size_t>> VisionConn::Read(std::span<uint8_t> buf) {
  if (direct_read_) co_return co_await raw_->Read(buf);
  if (!unpadded_.empty()) {
    const size_t n = std::min(buf.size(), unpadded_.size());
    std::memcpy(buf.data(), unpadded_.data(), n);
    unpadded_.erase(unpadded_.begin(), unpadded_.begin() + static_cast<ptrdiff_t>(n));
    co_return n;
  }
  if (!read_padding_) {
    auto n = co_await inner_->Read(buf);
    if (n) Filter(buf.first(*n));
    co_return n;
  }
  for (;;) {
    if (!uuid_checked_) {
      tarvo::Uuid head;
      if (Error err = co_await ReadExact(head)) co_return err;
      uuid_checked_ = true;
      if (head != uuid_) {
        // Not padded: the peer's bytes as they came, all in TLS.
        read_padding_ = false;
        tls_->SetExactRecords(false);
        unpadded_.assign(head.begin(), head.end());
        Filter(unpadded_);
        co_return co_await Read(buf);
      }
    }
    // Content, then padding, then the command: the frame's command takes effect after its last
    // padding byte, which still arrives through the outer TLS. A frame without content returns
    // nothing to the caller and the loop goes on to the next.
    if (content_left_ > 0) {
      auto n = co_await inner_->Read(buf.first(std::min(buf.size(), content_left_)));
      if (!n) co_return n.error();
      content_left_ -= *n;
      Filter(buf.first(*n));
      co_return *n;
    }
    if (padding_left_ > 0) {
      uint8_t skip[512];
      const size_t n = std::min(padding_left_, sizeof(skip));
      if (Error err = co_await ReadExact({skip, n})) co_return err;
      padding_left_ -= n;
      continue;
    }
    if (command_ == kVisionEnd) {
      // The peer stays in TLS: reads may take whole runs of records again.
      read_padding_ = false;
      tls_->SetExactRecords(false);
      co_return co_await Read(buf);
    }
    if (command_ == kVisionDirect) {
      if (!Drained()) co_return Error::New("vision: bytes left above the socket when the peer went direct");
      direct_read_ = true;
      co_return co_await raw_->Read(buf);
    }
    uint8_t header[5];
    if (Error err = co_await ReadExact(header)) co_return err;
    command_ = header[0];
    if (command_ > kVisionDirect) co_return Errorf("vision: unknown command: {}", command_);
    // Header bytes 00 00 64 03 20 mean more padding follows, 100 bytes of content and 800 of
    // padding.
    content_left_ = static_cast<size_t>(header[1] << 8 | header[2]);
    padding_left_ = static_cast<size_t>(header[3] << 8 | header[4]);
  }
}

asio::awaitable<Result<size_t>> VisionConn::Write(std::span<const uint8_t> buf) {
  if (direct_write_) co_return co_await raw_->Write(buf);
  Filter(buf);
  if (!write_padding_) co_return co_await inner_->Write(buf);
  // Filter has already counted this packet, so when no TLS 1.2 hello was seen, the eighth packet
  // itself carries the end command.
  uint8_t last = kVisionContinue;
  const bool application_data = is_tls_ && buf.size() >= 6 && StartsWith(buf, {0x17, 0x03, 0x03});
  if (application_data) {
    // The inner handshake is over: TLS 1.3 goes on without the outer TLS.
    last = enable_direct_ ? kVisionDirect : kVisionEnd;
  } else if (!is_tls12_or_above_ && packets_to_filter_ <= 0) {
    last = kVisionEnd;  // no TLS 1.2 or later inside: padding stops here
  }
  std::vector<uint8_t> out;
  constexpr size_t kMaxContent = kFrameLimit - kFrameHeader;
  std::span<const uint8_t> rest = buf;
  // Runs once even for an empty buf, which then goes out as a frame of padding. 10000 bytes become
  // pieces of 8171 and 1829, and just the final piece carries the closing command.
  do {
    const auto piece = rest.first(std::min(rest.size(), kMaxContent));
    rest = rest.subspan(piece.size());
    auto frame = Pad(piece, rest.empty() ? last : kVisionContinue, uuid_sent_ ? nullptr : &uuid_,
                     is_tls_ && !application_data);
    uuid_sent_ = true;
    out.insert(out.end(), frame.begin(), frame.end());
  } while (!rest.empty());
  auto n = co_await inner_->Write(out);
  if (!n) co_return n.error();
  // The flags change after the write succeeds, because the frame announcing the switch must itself
  // travel inside the outer TLS.
  if (last != kVisionContinue) write_padding_ = false;
  // The frame is on the socket once the write returns; what follows goes
  // beside the outer TLS.
  if (last == kVisionDirect) direct_write_ = true;
  co_return buf.size();
}

Error VisionConn::CloseWrite() { return direct_write_ ? raw_->CloseWrite() : inner_->CloseWrite(); }

}  // namespace corvane::vless
