#include "tls13/record.h"

#include <algorithm>
#include <cstring>

#include "tls13/alert.h"

namespace tarvo::tls13 {

void RecordReader::Feed(std::span<const uint8_t> data) {
  // Drop what was handed out before growing, so the buffer holds at most one
  // partial record besides the new bytes.
  if (pos_ > 0) {
    buf_.erase(buf_.begin(), buf_.begin() + ptrdiff_t(pos_));
    pos_ = 0;
  }
  buf_.insert(buf_.end(), data.begin(), data.end());
}

Result<std::optional<RawRecord>> RecordReader::Next() {
  if (buf_.size() - pos_ < kRecordHeaderSize) return std::optional<RawRecord>();
  const uint8_t* h = buf_.data() + pos_;
  uint8_t type = h[0];
  size_t len = size_t(h[3]) << 8 | h[4];
  if (type < 20 || type > 23) {
    return LocalAlert(AlertDescription::kUnexpectedMessage, "unknown record type " + std::to_string(type));
  }
  // Any 3.x: the first hello's record may say 3.1, and servers answer an
  // older client's hello with their own version.
  if (h[1] != 3) return LocalAlert(AlertDescription::kProtocolVersion, "record is not TLS");
  if (len > kMaxPlaintext + 2048) {
    // The TLS 1.2 limit (2^14 + 2048) is the most any record may carry.
    return LocalAlert(AlertDescription::kRecordOverflow, "oversized record received");
  }
  if (buf_.size() - pos_ < kRecordHeaderSize + len) return std::optional<RawRecord>();
  RawRecord r{ContentType(type), std::span<const uint8_t, kRecordHeaderSize>(h, kRecordHeaderSize),
              std::span<uint8_t>(buf_.data() + pos_ + kRecordHeaderSize, len)};
  pos_ += kRecordHeaderSize + len;
  return std::optional<RawRecord>(r);
}

void AppendPlainRecord(ContentType type, std::span<const uint8_t> body, std::vector<uint8_t>& out) {
  out.push_back(uint8_t(type));
  out.push_back(3);
  out.push_back(3);
  out.push_back(uint8_t(body.size() >> 8));
  out.push_back(uint8_t(body.size()));
  out.insert(out.end(), body.begin(), body.end());
}

RecordCipher::RecordCipher(CipherSuite suite, std::span<const uint8_t> secret)
    : suite_(suite), secret_(secret.begin(), secret.end()) {
  auto key = HkdfExpandLabel(suite, secret, "key", {}, KeySize(suite));
  auto iv = HkdfExpandLabel(suite, secret, "iv", {}, kAeadNonceSize);
  std::memcpy(iv_.data(), iv.data(), kAeadNonceSize);
  aead_ = Aead(suite, key);
}

RecordCipher RecordCipher::Tls12(CipherSuite aead, std::span<const uint8_t> key, std::span<const uint8_t> iv) {
  RecordCipher c;
  c.suite_ = aead;
  c.tls12_ = true;
  std::memcpy(c.iv_.data(), iv.data(), std::min(iv.size(), kAeadNonceSize));
  c.aead_ = Aead(aead, key);
  return c;
}

namespace {

// The nonce of a TLS 1.2 record: GCM's salt and the explicit part (the
// sequence number), or ChaCha20's IV mixed with the sequence number.
std::array<uint8_t, kAeadNonceSize> Nonce12(CipherSuite s, const std::array<uint8_t, kAeadNonceSize>& iv,
                                            uint64_t seq) {
  if (s == CipherSuite::kChaCha20Poly1305) return RecordNonce(iv, seq);
  std::array<uint8_t, kAeadNonceSize> n{};
  std::memcpy(n.data(), iv.data(), 4);
  for (int i = 0; i < 8; ++i) n[4 + i] = uint8_t(seq >> (56 - 8 * i));
  return n;
}

std::array<uint8_t, 13> Aad12(uint64_t seq, ContentType type, size_t length) {
  std::array<uint8_t, 13> a{};
  for (int i = 0; i < 8; ++i) a[i] = uint8_t(seq >> (56 - 8 * i));
  a[8] = uint8_t(type);
  a[9] = 3;
  a[10] = 3;
  a[11] = uint8_t(length >> 8);
  a[12] = uint8_t(length);
  return a;
}

}  // namespace

void RecordCipher::Seal12(ContentType type, std::span<const uint8_t> data, std::vector<uint8_t>& out) {
  size_t explicit_size = suite_ == CipherSuite::kChaCha20Poly1305 ? 0 : 8;
  size_t at = out.size();
  size_t body = explicit_size + data.size() + kAeadTagSize;
  out.resize(at + kRecordHeaderSize + body);
  uint8_t* h = out.data() + at;
  h[0] = uint8_t(type);
  h[1] = 3;
  h[2] = 3;
  h[3] = uint8_t(body >> 8);
  h[4] = uint8_t(body);
  uint64_t seq = seq_++;
  auto nonce = Nonce12(suite_, iv_, seq);
  uint8_t* p = h + kRecordHeaderSize;
  std::memcpy(p, nonce.data() + 4, explicit_size);
  p += explicit_size;
  if (!data.empty() && data.data() != p) std::memmove(p, data.data(), data.size());
  auto aad = Aad12(seq, type, data.size());
  aead_.Seal(nonce, aad, std::span<uint8_t>(p, data.size()),
             std::span<uint8_t, kAeadTagSize>(p + data.size(), kAeadTagSize));
}

Result<RecordCipher::Opened> RecordCipher::Open12(const RawRecord& record) {
  size_t explicit_size = suite_ == CipherSuite::kChaCha20Poly1305 ? 0 : 8;
  if (record.body.size() < explicit_size + kAeadTagSize) {
    return LocalAlert(AlertDescription::kBadRecordMac, "invalid record: too short");
  }
  size_t n = record.body.size() - explicit_size - kAeadTagSize;
  if (n > kMaxPlaintext) return LocalAlert(AlertDescription::kRecordOverflow, "oversized record received");
  auto nonce = Nonce12(suite_, iv_, seq_);
  // The explicit part is the sender's choice, not necessarily our count.
  std::memcpy(nonce.data() + 4, record.body.data(), explicit_size);
  auto aad = Aad12(seq_, record.type, n);
  auto data = record.body.subspan(explicit_size, n);
  if (!aead_.Open(nonce, aad, data,
                  std::span<const uint8_t, kAeadTagSize>(record.body.data() + explicit_size + n, kAeadTagSize))) {
    return LocalAlert(AlertDescription::kBadRecordMac, "invalid record: authentication failed");
  }
  ++seq_;
  return Opened{record.type, data};
}

void RecordCipher::Seal(ContentType type, std::span<const uint8_t> data, std::vector<uint8_t>& out) {
  if (tls12_) return Seal12(type, data, out);
  size_t at = out.size();
  size_t body = data.size() + 1 + kAeadTagSize;
  out.resize(at + kRecordHeaderSize + body);
  uint8_t* h = out.data() + at;
  h[0] = uint8_t(ContentType::kApplicationData);
  h[1] = 3;
  h[2] = 3;
  h[3] = uint8_t(body >> 8);
  h[4] = uint8_t(body);
  uint8_t* p = h + kRecordHeaderSize;
  // data may already lie where it goes: sealed in place in head room the
  // caller reserved, so the resize above kept it where it was.
  if (!data.empty() && data.data() != p) std::memmove(p, data.data(), data.size());
  p[data.size()] = uint8_t(type);
  auto nonce = RecordNonce(iv_, seq_++);
  aead_.Seal(nonce, std::span<const uint8_t>(h, kRecordHeaderSize), std::span<uint8_t>(p, data.size() + 1),
             std::span<uint8_t, kAeadTagSize>(p + data.size() + 1, kAeadTagSize));
}

Result<RecordCipher::Opened> RecordCipher::Open(const RawRecord& record) {
  if (tls12_) return Open12(record);
  if (record.body.size() > kMaxCiphertext) {
    return LocalAlert(AlertDescription::kRecordOverflow, "oversized record received");
  }
  if (record.body.size() < kAeadTagSize + 1) {
    return LocalAlert(AlertDescription::kBadRecordMac, "invalid record: too short");
  }
  size_t n = record.body.size() - kAeadTagSize;
  auto nonce = RecordNonce(iv_, seq_);
  if (!aead_.Open(nonce, record.header, record.body.first(n),
                  std::span<const uint8_t, kAeadTagSize>(record.body.data() + n, kAeadTagSize))) {
    return LocalAlert(AlertDescription::kBadRecordMac, "invalid record: authentication failed");
  }
  ++seq_;
  // The content type is the last non-zero byte; zeros after it are padding.
  while (n > 0 && record.body[n - 1] == 0) --n;
  if (n == 0) return LocalAlert(AlertDescription::kUnexpectedMessage, "record with no content type");
  if (n - 1 > kMaxPlaintext) return LocalAlert(AlertDescription::kRecordOverflow, "oversized record received");
  return Opened{ContentType(record.body[n - 1]), record.body.first(n - 1)};
}

RecordCipher RecordCipher::Next() const {
  return RecordCipher(suite_, HkdfExpandLabel(suite_, secret_, "traffic upd", {}, HashSize(suite_)));
}

}  // namespace tarvo::tls13
