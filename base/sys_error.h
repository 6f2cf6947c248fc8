#pragma once
// System call failures as error values that keep the errno, so that callers
// tell one failure from another (a refused connection, a missing route, a
// port in use) by its number instead of by its text.

#include <string>

#include "base/error.h"

namespace tarvo {

class SysErrorNode final : public ErrorNode {
 public:
  SysErrorNode(std::string context, int code) : context_(std::move(context)), code_(code) {}
  // "context: message", or the message alone without a context.
  std::string Text() const override;
  int code() const { return code_; }
  const std::string& context() const { return context_; }

 private:
  std::string context_;
  int code_;
};

// The error for errno `code`, with or without a context. Its text is the C
// library's message with the first letter in lower case, as the rest of our
// texts read ("connection refused").
Error SysError(int code);
Error SysError(std::string context, int code);

// The errno carried by err, anything it wraps or a member of a join along
// the way; 0 when there is none.
int SysErrorCode(const Error& err);

}  // namespace tarvo
