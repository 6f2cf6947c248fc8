#pragma once
// Request-scoped context: a chain of immutable nodes carrying typed values, a
// cancellation with a cause and an optional deadline. Children see their
// parents' values and are cancelled with them. Long operations register a
// callback with OnDone to be woken (for Asio, by emitting a cancellation).

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"

namespace tarvo {

class Context;
using ContextPtr = std::shared_ptr<const Context>;

// The errors a done context reports from Err().
const Error& ErrCanceled();          // "context canceled"
const Error& ErrDeadlineExceeded();  // "context deadline exceeded"

// A key is the address of a ContextKey object; the type parameter only documents
// (and checks) the stored type. A value of another type counts as absent.
template <typename T>
struct ContextKey {
  const char* name;
};

class CancelState;

class Context : public std::enable_shared_from_this<Context> {
 public:
  using Clock = std::chrono::steady_clock;

  // The empty root: never done, no values.
  static ContextPtr Background();

  // Typed lookup through the chain; nullptr when absent or of another type.
  template <typename T>
  const T* Value(const ContextKey<T>& key) const {
    const std::any* v = FindValue(&key);
    return v ? std::any_cast<T>(v) : nullptr;
  }
  const std::any* FindValue(const void* key) const;

  bool Done() const;
  // ErrCanceled or ErrDeadlineExceeded once done, else no error.
  Error Err() const;
  // The cause given to the cancel, or Err() when none was given.
  Error Cause() const;
  std::optional<Clock::time_point> Deadline() const;

  // Registration of a done callback; destroying it unregisters.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    ~Registration();
    void Reset();

   private:
    friend class Context;
    std::weak_ptr<CancelState> state_;
    uint64_t id_ = 0;
  };
  // Calls fn(cause) once when the context is done: at once, on this thread, when
  // it already is; else on the thread that cancels. fn must not block.
  [[nodiscard]] Registration OnDone(std::function<void(const Error&)> fn) const;

  // Implementation detail; use the With* functions.
  Context(ContextPtr parent, const void* key, std::any value, std::shared_ptr<CancelState> cancel);
  ~Context();

 private:
  ContextPtr parent_;
  const void* key_ = nullptr;
  std::any value_;
  std::shared_ptr<CancelState> cancel_;  // nearest cancel scope (own or inherited)
};

template <typename T>
ContextPtr WithValue(ContextPtr parent, const ContextKey<T>& key, T value) {
  return std::make_shared<const Context>(parent, &key, std::any(std::move(value)), nullptr);
}

// Cancels the context with an optional cause; later calls do nothing.
using CancelFunc = std::function<void(Error cause)>;

std::pair<ContextPtr, CancelFunc> WithCancel(ContextPtr parent);
std::pair<ContextPtr, CancelFunc> WithDeadline(ContextPtr parent, Context::Clock::time_point deadline);
std::pair<ContextPtr, CancelFunc> WithTimeout(ContextPtr parent, Context::Clock::duration timeout);
// A child that keeps the parent's values but not its cancellation or deadline.
ContextPtr WithoutCancel(ContextPtr parent);

}  // namespace tarvo
