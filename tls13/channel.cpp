/*
 * Moves TLS records between the peer's bytes and the handshake code above. Feed cuts records from
 * the input and OnRecord decrypts them, then passes whole handshake messages to the handler,
 * collects application data in app_ or acts on alerts. Everything sent is appended to out_ as
 * finished records, so the order of calls is the order on the wire and each record keeps the keys
 * in force when it was queued. The first failure is kept and ends reading and writing.
 */
#include "tls13/channel.h"

#include <algorithm>

namespace tarvo::tls13 {
namespace {

// No handshake message of ours or a sane peer's comes near this; a
// certificate chain of a few dozen certificates does not.
constexpr size_t kMaxHandshakeMessage = 256 * 1024;

}  // namespace

// Only the first error counts: later calls return it and queue no second alert. Errors that are
// not an AlertError end the connection without telling the peer.
Error Channel::Fail(Error e) {
  if (failed_) return failure_;
  failed_ = true;
  failure_ = e;
  auto* a = e.As<AlertError>();
  if (a != nullptr && !a->remote()) SendAlert(true, a->alert());
  return e;
}

void Channel::SendAlert(bool fatal, AlertDescription desc) {
  uint8_t alert[2] = {uint8_t(fatal ? 2 : 1), uint8_t(desc)};
  if (write_.valid()) {
    write_.Seal(ContentType::kAlert, alert, out_);
  } else {
    AppendPlainRecord(ContentType::kAlert, alert, out_);
  }
}

Error Channel::Feed(std::span<const uint8_t> data, const MessageHandler& on_message) {
  if (failed_) return failure_;
  reader_.Feed(data);
  // Stops at a close_notify, so records behind it are not looked at. An empty result from Next
  // means more bytes are needed.
  while (!peer_closed_ && !failed_) {
    auto next = reader_.Next();
    if (!next) return Fail(next.error());
    if (!*next) break;
    if (auto e = OnRecord(**next, on_message)) return Fail(e);
  }
  // The handler may have called Fail itself and returned no error; the stored failure is still
  // reported.
  return failed_ ? failure_ : Error();
}

Error Channel::OnRecord(const RawRecord& r, const MessageHandler& on_message) {
  if (r.type == ContentType::kChangeCipherSpec && tls12_) {
    if (r.body.size() != 1 || r.body[0] != 1) return Unexpected("change cipher spec");
    if (!hs_buf_.empty()) return Unexpected("change cipher spec inside a handshake message");
    // The switch to protected reading happens once, so a change_cipher_spec with read keys already
    // set is refused.
    if (!on_change_cipher_spec || read_.valid()) return Unexpected("change cipher spec");
    return on_change_cipher_spec();
  }
  if (r.type == ContentType::kChangeCipherSpec) {
    // Only the compatibility record, only during the handshake.
    if (connected_ || r.body.size() != 1 || r.body[0] != 1) return Unexpected("change cipher spec");
    return {};
  }
  ContentType type = r.type;
  std::span<const uint8_t> data = r.body;
  // Trial decryption: a record that does not open is taken for declined early data and charged by
  // its body size. With a budget of 100, a 60-byte record leaves 40 and a second one of 60 fails.
  if (skip_budget_ > 0 && r.type == ContentType::kApplicationData) {
    auto opened = read_.valid() ? read_.Open(r) : Result<RecordCipher::Opened>(Error::New("no keys"));
    if (!opened) {
      if (r.body.size() > skip_budget_) return LocalAlert(AlertDescription::kBadRecordMac, "too much early data");
      skip_budget_ -= r.body.size();
      return {};
    }
    // The first record that opens ends the skipping; from then on a record that fails to open is
    // an error.
    skip_budget_ = 0;
    type = opened->type;
    data = opened->data;
  } else if (read_.valid()) {
    // TLS 1.3 shows every protected record as application data, so another outer type means it was
    // not encrypted. The real type comes from inside, through Open.
    if (r.type != ContentType::kApplicationData && !read_.tls12()) return Unexpected("plaintext record");
    auto opened = read_.Open(r);
    if (!opened) return opened.error();
    type = opened->type;
    data = opened->data;
  } else if (r.type == ContentType::kApplicationData) {
    return Unexpected("application data before keys");
  }
  // A handshake message may span records, but nothing else may come between its parts.
  if (type != ContentType::kHandshake && !hs_buf_.empty()) return Unexpected("record inside a handshake message");
  switch (type) {
    case ContentType::kAlert: {
      if (data.size() != 2) return LocalAlert(AlertDescription::kDecodeError, "invalid alert");
      auto desc = AlertDescription(data[1]);
      if (desc == AlertDescription::kCloseNotify) {
        peer_closed_ = true;
        return {};
      }
      if (desc == AlertDescription::kUserCanceled) return {};
      // Under TLS 1.3 the level byte is ignored: {1, 40} is dropped in TLS 1.2 but is a fatal
      // remote error here.
      if (tls12_ && data[0] == 1) return {};  // a warning (no_renegotiation and the like)
      return RemoteAlert(desc);
    }
    case ContentType::kHandshake: {
      if (data.empty()) return LocalAlert(AlertDescription::kDecodeError, "empty handshake record");
      hs_buf_.insert(hs_buf_.end(), data.begin(), data.end());
      size_t at = 0;
      while (hs_buf_.size() - at >= 4) {
        // The header is one type byte and a 24-bit length: 01 00 02 00 announces 512 bytes, so 516
        // must be buffered. The limit is tested before the body arrives, which keeps hs_buf_ from
        // growing on a large claim.
        size_t len = size_t(hs_buf_[at + 1]) << 16 | size_t(hs_buf_[at + 2]) << 8 | hs_buf_[at + 3];
        if (len > kMaxHandshakeMessage) {
          return LocalAlert(AlertDescription::kIllegalParameter, "handshake message too large");
        }
        if (hs_buf_.size() - at < 4 + len) break;
        std::vector<uint8_t> msg(hs_buf_.begin() + ptrdiff_t(at), hs_buf_.begin() + ptrdiff_t(at + 4 + len));
        at += 4 + len;
        // Cleared right before the handler, so that a SetReadKeys made during this very message is
        // noticed afterwards.
        read_changed_ = false;
        if (auto e = on_message(HandshakeType(msg[0]), msg)) return e;
        // Keys changed on that message: what follows must come under them.
        if (read_changed_ && at < hs_buf_.size()) return Unexpected("handshake data across a key change");
      }
      // Drops the messages handled and keeps an incomplete tail for the next record.
      hs_buf_.erase(hs_buf_.begin(), hs_buf_.begin() + ptrdiff_t(at));
      return {};
    }
    case ContentType::kApplicationData:
      if (!connected_) return Unexpected("application data during the handshake");
      app_.insert(app_.end(), data.begin(), data.end());
      return {};
    default:
      return Unexpected("record type");
  }
}

void Channel::SendHandshake(HandshakeType type, std::span<const uint8_t> body) {
  std::vector<uint8_t> msg;
  AppendHandshake(type, body, msg);
  // The transcript takes the message whole, header included, before it is split into records.
  if (transcript) transcript->Add(msg);
  SendFramed(msg);
}

void Channel::SendFramed(std::span<const uint8_t> msg) {
  // With a limit of 1000, a message of 2500 bytes goes out as records of 1000, 1000 and 500.
  for (size_t at = 0; at < msg.size(); at += max_plaintext_) {
    auto part = msg.subspan(at, std::min(max_plaintext_, msg.size() - at));
    if (write_.valid()) {
      write_.Seal(ContentType::kHandshake, part, out_);
    } else {
      AppendPlainRecord(ContentType::kHandshake, part, out_);
    }
  }
}

void Channel::SendCcsOnce() {
  // Middleboxes that took the hello for a resumption expect one.
  if (sent_ccs_) return;
  sent_ccs_ = true;
  const uint8_t one = 1;
  AppendPlainRecord(ContentType::kChangeCipherSpec, std::span<const uint8_t>(&one, 1), out_);
}

void Channel::SendChangeCipherSpec() {
  const uint8_t one = 1;
  AppendPlainRecord(ContentType::kChangeCipherSpec, std::span<const uint8_t>(&one, 1), out_);
}

Error Channel::Write(std::span<const uint8_t> data) {
  if (failed_) return failure_;
  if (!connected_) return Errorf("tls: write before handshake complete");
  if (write_closed_) return Errorf("tls: write after close");
  // Empty data queues no record.
  for (size_t at = 0; at < data.size(); at += max_plaintext_) {
    write_.Seal(ContentType::kApplicationData, data.subspan(at, std::min(max_plaintext_, data.size() - at)), out_);
  }
  return {};
}

Error Channel::UpdateKeys(bool request_peer) {
  if (failed_) return failure_;
  if (!connected_ || write_closed_ || tls12_) return Errorf("tls: key update outside a TLS 1.3 connection");
  const uint8_t req = request_peer ? 1 : 0;
  SendHandshake(HandshakeType::kKeyUpdate, std::span<const uint8_t>(&req, 1));
  // The KeyUpdate itself must be sealed with the old keys, as the peer changes over only after
  // reading it.
  write_ = write_.Next();
  return {};
}

Error Channel::OnKeyUpdate(std::span<const uint8_t> body) {
  if (body.size() != 1 || body[0] > 1) return LocalAlert(AlertDescription::kDecodeError, "invalid key update");
  // The peer's next record already uses the new keys. SetReadKeys also raises read_changed_, so
  // OnRecord refuses handshake bytes left over behind this message.
  SetReadKeys(read_.Next());
  // The answer carries 0, otherwise both ends would keep asking each other for updates. After our
  // close_notify nothing more may be sent, so the request goes unanswered.
  if (body[0] == 1 && !write_closed_) {
    const uint8_t not_requested = 0;
    SendHandshake(HandshakeType::kKeyUpdate, std::span<const uint8_t>(&not_requested, 1));
    write_ = write_.Next();
  }
  return {};
}

// Closes our direction only: Feed still accepts the peer's data. A repeated call, or one after a
// failure, does nothing and reports no error.
Error Channel::CloseWrite() {
  if (!connected_) return Errorf("tls: CloseWrite called before handshake complete");
  if (write_closed_ || failed_) return {};
  write_closed_ = true;
  const uint8_t alert[2] = {1, 0};
  write_.Seal(ContentType::kAlert, alert, out_);
  return {};
}

}  // namespace tarvo::tls13
