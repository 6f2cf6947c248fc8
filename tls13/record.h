#pragma once
// The record layer: framing of the byte stream into records, and the
// protection of one direction's records under one traffic secret.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "tls13/crypto.h"

namespace tarvo::tls13 {

enum class ContentType : uint8_t {
  kChangeCipherSpec = 20,
  kAlert = 21,
  kHandshake = 22,
  kApplicationData = 23,
};

inline constexpr size_t kRecordHeaderSize = 5;
inline constexpr size_t kMaxPlaintext = 16384;
// A protected record's body: the plaintext, its content type, padding and tag.
inline constexpr size_t kMaxCiphertext = kMaxPlaintext + 256;

// One record as it arrived; `body` points into the reader's buffer and stays
// valid until the next Feed or Next.
struct RawRecord {
  ContentType type;
  std::span<const uint8_t, kRecordHeaderSize> header;
  std::span<uint8_t> body;
};

// Cuts records out of the bytes read from the peer.
class RecordReader {
 public:
  void Feed(std::span<const uint8_t> data);
  // The next whole record, nullopt until one has arrived; an error for a
  // header no TLS peer sends (an unknown type, a body over the limit).
  Result<std::optional<RawRecord>> Next();
  // Bytes received and not yet returned as records.
  size_t buffered() const { return buf_.size() - pos_; }

 private:
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;
};

// Appends a record with a plaintext body.
void AppendPlainRecord(ContentType type, std::span<const uint8_t> body, std::vector<uint8_t>& out);

// The keys of one direction. TLS 1.3 records carry the real content type
// inside and show application_data outside; TLS 1.2 records show their type
// and put it, with the sequence number, in the additional data.
class RecordCipher {
 public:
  RecordCipher() = default;
  RecordCipher(CipherSuite suite, std::span<const uint8_t> secret);
  // TLS 1.2 keys from the key block: AES-GCM's 4-byte salt with an explicit
  // 8-byte nonce per record, or ChaCha20-Poly1305's 12-byte IV.
  static RecordCipher Tls12(CipherSuite aead, std::span<const uint8_t> key, std::span<const uint8_t> iv);

  bool valid() const { return aead_.valid(); }
  bool tls12() const { return tls12_; }
  CipherSuite suite() const { return suite_; }
  const std::vector<uint8_t>& secret() const { return secret_; }
  uint64_t sequence() const { return seq_; }

  // Appends one protected record of `data` (at most kMaxPlaintext bytes),
  // sealed in place at the end of `out`.
  void Seal(ContentType type, std::span<const uint8_t> data, std::vector<uint8_t>& out);
  // Decrypts the body of `record` in place: its content type and plaintext,
  // or bad_record_mac.
  struct Opened {
    ContentType type;
    std::span<const uint8_t> data;
  };
  Result<Opened> Open(const RawRecord& record);

  // The keys after a KeyUpdate.
  RecordCipher Next() const;

 private:
  void Seal12(ContentType type, std::span<const uint8_t> data, std::vector<uint8_t>& out);
  Result<Opened> Open12(const RawRecord& record);

  CipherSuite suite_ = CipherSuite::kAes128Gcm;
  bool tls12_ = false;
  std::vector<uint8_t> secret_;
  std::array<uint8_t, kAeadNonceSize> iv_{};
  Aead aead_;
  uint64_t seq_ = 0;
};

}  // namespace tarvo::tls13
