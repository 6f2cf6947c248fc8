#pragma once
// What a client and a server connection share below their handshakes: the
// records in and out, handshake messages cut from them, alerts, application
// data, key updates and close_notify.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "tls13/alert.h"
#include "tls13/crypto.h"
#include "tls13/handshake.h"
#include "tls13/record.h"

namespace tarvo::tls13 {

class Channel {
 public:
  // Called with each whole handshake message (header included).
  using MessageHandler = std::function<Error(HandshakeType, std::span<const uint8_t>)>;

  // Takes bytes from the peer and hands on what they carry. An error is
  // final: the alert it names is queued for the peer.
  Error Feed(std::span<const uint8_t> data, const MessageHandler& on_message);
  // Ends the connection with `e`, queueing its alert when it is ours.
  Error Fail(Error e);
  bool failed() const { return failed_; }
  const Error& failure() const { return failure_; }

  // Adds to the transcript (once there is one) and queues the message,
  // protected once there are write keys.
  void SendHandshake(HandshakeType type, std::span<const uint8_t> body);
  // Queues a message already framed, without touching the transcript.
  void SendFramed(std::span<const uint8_t> msg);
  // The compatibility change_cipher_spec, once per connection.
  void SendCcsOnce();
  // TLS 1.2's change_cipher_spec, before the write keys change.
  void SendChangeCipherSpec();

  void SetReadKeys(RecordCipher keys) {
    read_ = std::move(keys);
    read_changed_ = true;
  }
  void SetWriteKeys(RecordCipher keys) { write_ = std::move(keys); }
  bool has_read_keys() const { return read_.valid(); }

  // TLS 1.2: record types show outside, change_cipher_spec goes to
  // `on_change_cipher_spec`, warning alerts are dropped.
  void SetTls12() { tls12_ = true; }
  bool tls12() const { return tls12_; }
  std::function<Error()> on_change_cipher_spec;
  // Queues an alert (protected once there are write keys).
  void SendAlert(bool fatal, AlertDescription alert);

  // Records that cannot be opened (early data the server declined) are
  // dropped until `budget` bytes of them have gone or one opens.
  void SkipUndecryptable(size_t budget) { skip_budget_ = budget; }

  // Application data may flow both ways from now on.
  void SetConnected() { connected_ = true; }
  bool connected() const { return connected_; }

  // The peer's record_size_limit, as the most plaintext a record of ours carries.
  void SetMaxPlaintext(size_t n) { max_plaintext_ = n; }

  Error Write(std::span<const uint8_t> data);
  Error UpdateKeys(bool request_peer);
  // The peer's KeyUpdate message body.
  Error OnKeyUpdate(std::span<const uint8_t> body);
  Error CloseWrite();

  std::vector<uint8_t> TakeOutput() { return std::exchange(out_, {}); }
  std::vector<uint8_t> TakeApplicationData() { return std::exchange(app_, {}); }
  bool peer_closed() const { return peer_closed_; }

  std::optional<Transcript> transcript;

 private:
  Error OnRecord(const RawRecord& r, const MessageHandler& on_message);

  RecordReader reader_;
  RecordCipher read_, write_;
  std::vector<uint8_t> hs_buf_, out_, app_;
  size_t skip_budget_ = 0;
  size_t max_plaintext_ = kMaxPlaintext;
  bool tls12_ = false;
  bool read_changed_ = false;
  bool connected_ = false;
  bool sent_ccs_ = false;
  bool write_closed_ = false;
  bool peer_closed_ = false;
  bool failed_ = false;
  Error failure_;
};

}  // namespace tarvo::tls13
