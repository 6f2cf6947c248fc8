#include "tls13/record.h"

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

void RecordCipher::Seal(ContentType type, std::span<const uint8_t> data, std::vector<uint8_t>& out) {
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
