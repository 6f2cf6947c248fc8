#include "engine/common/dialer/syserr.h"

#include <cerrno>

#include "engine/adapter/conn.h"

namespace corvane::dialer {

Error ErrPermission() { return SysError(EPERM); }
Error ErrInvalidArgument() { return SysError(EINVAL); }

const Error& ErrClosed() {
  static const Error e = Error::New("use of closed network connection");
  return e;
}

// Callers test time-outs with Is(adapter::ErrDeadline()), whatever timed out.
const Error& ErrTimeout() { return adapter::ErrDeadline(); }

}  // namespace corvane::dialer
