#include "engine/common/dialer/syserr.h"

#include <cctype>
#include <cerrno>
#include <cstring>

#include "engine/adapter/conn.h"

namespace corvane::dialer {

std::string ErrnoNode::Text() const {
  char buf[128];
  const char* msg = strerror_r(code_, buf, sizeof(buf));
  std::string text(msg);
  // The C library capitalises its messages; the engine's texts are lower case.
  if (!text.empty() && std::isupper(static_cast<unsigned char>(text[0])) &&
      (text.size() < 2 || !std::isupper(static_cast<unsigned char>(text[1])))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

Error ErrnoError(int code) {
  if (code == 0) return {};
  return Error(std::make_shared<ErrnoNode>(code));
}

Error FromErrorCode(const std::error_code& ec) {
  if (!ec) return {};
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return ErrnoError(ec.value());
  }
  return Error::New(ec.message());
}

Error FromErrorCode(const boost::system::error_code& ec) {
  if (!ec) return {};
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category()) {
    return ErrnoError(ec.value());
  }
  return Error::New(ec.message());
}

int ErrnoOf(const Error& err) {
  const auto* node = err.As<ErrnoNode>();
  return node ? node->code() : 0;
}

Error ErrPermission() { return ErrnoError(EPERM); }
Error ErrInvalidArgument() { return ErrnoError(EINVAL); }

const Error& ErrClosed() {
  static const Error e = Error::New("use of closed network connection");
  return e;
}

// Callers test time-outs with Is(adapter::ErrDeadline()), whatever timed out.
const Error& ErrTimeout() { return adapter::ErrDeadline(); }

}  // namespace corvane::dialer
