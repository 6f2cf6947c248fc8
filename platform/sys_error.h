#pragma once
// System call failures as error values that keep the errno for callers that
// must tell one failure from another (a missing route, a port in use...).

#include <string>

#include "engine/common/error.h"

namespace tarvo::platform {

class SysErrorNode : public corvane::ErrorNode {
 public:
  SysErrorNode(std::string context, int code) : context_(std::move(context)), code_(code) {}
  std::string Text() const override;
  int code() const { return code_; }

 private:
  std::string context_;
  int code_;
};

// "context: strerror(code)", or just strerror(code) when context is empty.
corvane::Error SysError(std::string context, int code);

// The errno carried by err (or anything it wraps), or 0.
int SysErrorCode(const corvane::Error& err);

}  // namespace tarvo::platform
