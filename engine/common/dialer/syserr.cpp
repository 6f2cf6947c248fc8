#include "engine/common/dialer/syserr.h"

#include <cerrno>

namespace corvane::dialer {

Error ErrPermission() { return SysError(EPERM); }
Error ErrInvalidArgument() { return SysError(EINVAL); }

const Error& ErrClosed() {
  static const Error e = Error::New("use of closed network connection");
  return e;
}

const Error& ErrTimeout() {
  static const Error e = Error::New("i/o timeout");
  return e;
}

}  // namespace corvane::dialer
