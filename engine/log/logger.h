#pragma once
// Logger interfaces. Each operation takes values that are joined with no
// separator: texts as they are, numbers in decimal, errors by their text,
// values with a String() method or a String(value) function by it, anything
// else by its fmt form.

#include <fmt/format.h>

#include <concepts>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <type_traits>

#include "engine/common/context.h"
#include "engine/common/error.h"
#include "engine/log/level.h"

namespace corvane::log {

namespace internal {

template <typename T>
concept HasStringMethod = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string_view>;
};

// Found by argument-dependent lookup, as for enumerations.
template <typename T>
concept HasStringFunction = requires(const T& v) {
  { String(v) } -> std::convertible_to<std::string_view>;
};

template <typename T>
void AppendValue(std::string& out, const T& v) {
  if constexpr (std::is_pointer_v<T> && std::is_convertible_v<const T&, std::string_view>) {
    out.append(v == nullptr ? std::string_view("<nil>") : std::string_view(v));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    out.append(std::string_view(v));
  } else if constexpr (std::is_same_v<T, bool>) {
    out.append(v ? "true" : "false");
  } else if constexpr (std::is_same_v<T, char>) {
    out.push_back(v);
  } else if constexpr (std::is_same_v<T, ::corvane::Error>) {
    out.append(v.Text());
  } else if constexpr (HasStringMethod<T>) {
    out.append(v.String());
  } else if constexpr (HasStringFunction<T>) {
    out.append(String(v));
  } else {
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
}

}  // namespace internal

// Logging without a context.
class Logger {
 public:
  virtual ~Logger() = default;

  // False when an entry at this level would be neither written, published nor
  // forwarded, so its text need not be built.
  virtual bool Enabled(uint8_t level) const = 0;
  // Logs one entry whose values are already joined; ctx may be null.
  virtual void Log(const ContextPtr& ctx, uint8_t level, std::string_view message) = 0;

  template <typename... Args>
  void Trace(const Args&... args) {
    Emit(nullptr, LevelTrace, args...);
  }
  template <typename... Args>
  void Debug(const Args&... args) {
    Emit(nullptr, LevelDebug, args...);
  }
  template <typename... Args>
  void Info(const Args&... args) {
    Emit(nullptr, LevelInfo, args...);
  }
  template <typename... Args>
  void Warn(const Args&... args) {
    Emit(nullptr, LevelWarn, args...);
  }
  template <typename... Args>
  void Error(const Args&... args) {
    Emit(nullptr, LevelError, args...);
  }
  // Writes the entry and ends the process with exit code 1.
  template <typename... Args>
  void Fatal(const Args&... args) {
    Emit(nullptr, LevelFatal, args...);
  }
  // Aborts the process with the line as its message.
  template <typename... Args>
  void Panic(const Args&... args) {
    Emit(nullptr, LevelPanic, args...);
  }

 protected:
  template <typename... Args>
  void Emit(const ContextPtr& ctx, uint8_t level, const Args&... args) {
    if (!Enabled(level)) return;
    std::string text;
    (internal::AppendValue(text, args), ...);
    Log(ctx, level, text);
  }
};

// Logging with or without a context; the context supplies the connection ID
// and the level override.
class ContextLogger : public Logger {
 public:
  template <typename... Args>
  void TraceContext(const ContextPtr& ctx, const Args&... args) {
    Emit(ctx, LevelTrace, args...);
  }
  template <typename... Args>
  void DebugContext(const ContextPtr& ctx, const Args&... args) {
    Emit(ctx, LevelDebug, args...);
  }
  template <typename... Args>
  void InfoContext(const ContextPtr& ctx, const Args&... args) {
    Emit(ctx, LevelInfo, args...);
  }
  template <typename... Args>
  void WarnContext(const ContextPtr& ctx, const Args&... args) {
    Emit(ctx, LevelWarn, args...);
  }
  template <typename... Args>
  void ErrorContext(const ContextPtr& ctx, const Args&... args) {
    Emit(ctx, LevelError, args...);
  }
  template <typename... Args>
  void FatalContext(const ContextPtr& ctx, const Args&... args) {
    Emit(ctx, LevelFatal, args...);
  }
  template <typename... Args>
  void PanicContext(const ContextPtr& ctx, const Args&... args) {
    Emit(ctx, LevelPanic, args...);
  }
};

}  // namespace corvane::log
