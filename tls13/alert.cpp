/*
 * Turns alert codes into text and builds the errors that carry them. Every error here is an
 * AlertError wrapped in an Error, and its remote flag records which side raised the alert.
 * Channel::Fail reads that flag to decide whether an alert is still owed to the peer. Unexpected
 * and Decode are shorthands that go through LocalAlert, while RemoteAlert takes its wording from
 * AlertName.
 */
#include "tls13/alert.h"

#include <fmt/format.h>

namespace tarvo::tls13 {

std::string AlertName(AlertDescription a) {
  switch (a) {
    case AlertDescription::kCloseNotify:
      return "close notify";
    case AlertDescription::kUnexpectedMessage:
      return "unexpected message";
    case AlertDescription::kBadRecordMac:
      return "bad record MAC";
    case AlertDescription::kRecordOverflow:
      return "record overflow";
    case AlertDescription::kHandshakeFailure:
      return "handshake failure";
    case AlertDescription::kBadCertificate:
      return "bad certificate";
    case AlertDescription::kUnsupportedCertificate:
      return "unsupported certificate";
    case AlertDescription::kCertificateRevoked:
      return "revoked certificate";
    case AlertDescription::kCertificateExpired:
      return "expired certificate";
    case AlertDescription::kCertificateUnknown:
      return "unknown certificate";
    case AlertDescription::kIllegalParameter:
      return "illegal parameter";
    case AlertDescription::kUnknownCa:
      return "unknown certificate authority";
    case AlertDescription::kAccessDenied:
      return "access denied";
    case AlertDescription::kDecodeError:
      return "error decoding message";
    case AlertDescription::kDecryptError:
      return "error decrypting message";
    case AlertDescription::kProtocolVersion:
      return "protocol version not supported";
    case AlertDescription::kInsufficientSecurity:
      return "insufficient security level";
    case AlertDescription::kInternalError:
      return "internal error";
    case AlertDescription::kInappropriateFallback:
      return "inappropriate fallback";
    case AlertDescription::kUserCanceled:
      return "user canceled";
    case AlertDescription::kMissingExtension:
      return "missing extension";
    case AlertDescription::kUnsupportedExtension:
      return "unsupported extension";
    case AlertDescription::kUnrecognizedName:
      return "unrecognized name";
    case AlertDescription::kBadCertificateStatusResponse:
      return "bad certificate status response";
    case AlertDescription::kUnknownPskIdentity:
      return "unknown PSK identity";
    case AlertDescription::kCertificateRequired:
      return "certificate required";
    case AlertDescription::kNoApplicationProtocol:
      return "no application protocol";
    case AlertDescription::kEchRequired:
      return "encrypted client hello required";
  }
  // There is no default case because Channel::OnRecord casts the peer's byte to the enum
  // unchecked, so values without an enumerator do arrive here. A byte of 200 becomes "alert(200)".
  return fmt::format("alert({})", int(a));
}

// The false marks the failure as ours, which is what makes Channel::Fail queue `alert` for the
// peer.
Error LocalAlert(AlertDescription alert, const std::string& text) {
  return Error(std::make_shared<AlertError>(alert, false, "tls: " + text));
}

Error Unexpected(const std::string& what) {
  return LocalAlert(AlertDescription::kUnexpectedMessage, "unexpected " + what);
}

// Decode("key share") gives "tls: invalid key share".
Error Decode(const std::string& what) { return LocalAlert(AlertDescription::kDecodeError, "invalid " + what); }

// With the remote flag true, Channel::Fail records the error but sends nothing back, so an alert
// is not answered with another. Code 40 reads "remote error: tls: handshake failure".
Error RemoteAlert(AlertDescription alert) {
  return Error(std::make_shared<AlertError>(alert, true, "remote error: tls: " + AlertName(alert)));
}

}  // namespace tarvo::tls13
