/*
 * Builds errors that carry an errno and reads that number back from an error. The message is
 * looked up when Text() runs, not when the error is made.
 */
#include "base/sys_error.h"

#include <cstring>
#include <memory>

namespace tarvo {
namespace {

std::string SysErrorMessage(int code) {
  char buf[128];
  // This form of strerror_r returns the text's address, which need not be buf, so the result is
  // used.
  std::string text = strerror_r(code, buf, sizeof(buf));
  // Lower the capital of a sentence but not of an acronym ("RFS specific error").
  auto upper = [&](size_t i) { return text.size() > i && text[i] >= 'A' && text[i] <= 'Z'; };
  if (upper(0) && !upper(1)) text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

}  // namespace

std::string SysErrorNode::Text() const {
  std::string msg = SysErrorMessage(code_);
  return context_.empty() ? msg : context_ + ": " + msg;
}

Error SysError(int code) { return SysError(std::string(), code); }

Error SysError(std::string context, int code) {
  return Error(std::make_shared<SysErrorNode>(std::move(context), code));
}

int SysErrorCode(const Error& err) {
  const auto* node = err.As<SysErrorNode>();
  return node ? node->code() : 0;
}

}  // namespace tarvo
