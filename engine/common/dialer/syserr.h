#pragma once
// Socket-call failures as error values that keep the errno, printed the way
// the rest of the engine prints them ("connection refused").

#include <boost/system/error_code.hpp>
#include <system_error>

#include "engine/common/error.h"

namespace corvane::dialer {

class ErrnoNode : public ErrorNode {
 public:
  explicit ErrnoNode(int code) : code_(code) {}
  std::string Text() const override;
  int code() const { return code_; }

 private:
  int code_;
};

// The error for errno `code` (no error for 0).
Error ErrnoError(int code);
// The same for a system error code; other categories keep their message.
Error FromErrorCode(const std::error_code& ec);
Error FromErrorCode(const boost::system::error_code& ec);
// The errno carried by err or anything it wraps, or 0.
int ErrnoOf(const Error& err);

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
