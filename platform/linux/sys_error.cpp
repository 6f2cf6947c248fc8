/*
 * Pairs an errno value with a context string, so that an error reads well and callers can still
 * branch on its code.
 */
#include "platform/sys_error.h"

#include <cstring>
#include <memory>

namespace tarvo::platform {

std::string SysErrorNode::Text() const {
  std::string msg = std::strerror(code_);
  return context_.empty() ? msg : context_ + ": " + msg;
}

corvane::Error SysError(std::string context, int code) {
  return corvane::Error(std::make_shared<SysErrorNode>(std::move(context), code));
}

// 0 means that err holds no such node.
int SysErrorCode(const corvane::Error& err) {
  const auto* node = err.As<SysErrorNode>();
  return node ? node->code() : 0;
}

}  // namespace tarvo::platform
