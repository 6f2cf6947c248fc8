#pragma once
// The dialer's sentinels. A failed socket call keeps its errno in a SysError
// node (base/sys_error.h), printed the way the rest of the engine prints
// errors ("connection refused").

#include "engine/common/error.h"

namespace corvane::dialer {

// "operation not permitted" (EPERM).
Error ErrPermission();
// "invalid argument" (EINVAL).
Error ErrInvalidArgument();
// "use of closed network connection".
const Error& ErrClosed();
// "i/o timeout": the connection's own ErrDeadline, so a dial time-out
// satisfies Is(adapter::ErrDeadline()).
const Error& ErrTimeout();

}  // namespace corvane::dialer
