#pragma once
// TLS alerts and the errors that carry them: a failure of ours names the
// alert sent to the peer, a peer's alert is reported as a remote error.

#include <cstdint>
#include <string>

#include "base/error.h"

namespace tarvo::tls13 {

enum class AlertDescription : uint8_t {
  kCloseNotify = 0,
  kUnexpectedMessage = 10,
  kBadRecordMac = 20,
  kRecordOverflow = 22,
  kHandshakeFailure = 40,
  kBadCertificate = 42,
  kUnsupportedCertificate = 43,
  kCertificateRevoked = 44,
  kCertificateExpired = 45,
  kCertificateUnknown = 46,
  kIllegalParameter = 47,
  kUnknownCa = 48,
  kAccessDenied = 49,
  kDecodeError = 50,
  kDecryptError = 51,
  kProtocolVersion = 70,
  kInsufficientSecurity = 71,
  kInternalError = 80,
  kInappropriateFallback = 86,
  kUserCanceled = 90,
  kMissingExtension = 109,
  kUnsupportedExtension = 110,
  kUnrecognizedName = 112,
  kBadCertificateStatusResponse = 113,
  kUnknownPskIdentity = 115,
  kCertificateRequired = 116,
  kNoApplicationProtocol = 120,
  kEchRequired = 121,
};

// The alert's name as the registry spells it ("handshake failure").
std::string AlertName(AlertDescription a);

// A handshake or record failure: the text, the alert it ends with and whether
// the peer sent it.
class AlertError : public ErrorNode {
 public:
  AlertError(AlertDescription alert, bool remote, std::string text)
      : alert_(alert), remote_(remote), text_(std::move(text)) {}
  std::string Text() const override { return text_; }
  AlertDescription alert() const { return alert_; }
  bool remote() const { return remote_; }

 private:
  AlertDescription alert_;
  bool remote_;
  std::string text_;
};

// A failure of ours: "tls: <text>", ending the connection with `alert`.
Error LocalAlert(AlertDescription alert, const std::string& text);
// "tls: unexpected <what>" with unexpected_message.
Error Unexpected(const std::string& what);
// "tls: invalid <what>" with decode_error.
Error Decode(const std::string& what);
// The peer's fatal alert: "remote error: tls: <name>".
Error RemoteAlert(AlertDescription alert);

}  // namespace tarvo::tls13
