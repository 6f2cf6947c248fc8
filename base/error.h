#pragma once
// Errors are values. An Error is empty (no error) or points at an immutable node
// that holds its text, an optional wrapped cause and, for joined errors, the
// members. Identity (Is) compares nodes, so a sentinel made once with New and
// returned or wrapped anywhere is recognised by callers.

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace tarvo {

class Error;

// Base of every error node. Subclass it to carry typed details that callers
// recover with Error::As<T>().
class ErrorNode {
 public:
  virtual ~ErrorNode() = default;
  // The node's full text, cause included.
  virtual std::string Text() const = 0;
  // The wrapped cause, or nullptr.
  virtual const ErrorNode* Cause() const { return nullptr; }
  // Members of a joined error (empty for others).
  virtual const std::vector<Error>* Members() const { return nullptr; }
};

class Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorNode> node) : node_(std::move(node)) {}

  // A plain error with a fixed text; also the way to make sentinels.
  static Error New(std::string text);

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }
  std::string Text() const { return node_ ? node_->Text() : std::string(); }
  const ErrorNode* node() const { return node_.get(); }
  const std::shared_ptr<const ErrorNode>& shared() const { return node_; }

  // True when target is this error, anything it wraps, or a member of a join
  // along the way.
  bool Is(const Error& target) const;
  bool Is(const ErrorNode* target) const;

  // The first node along the cause chain (and through joins) of type T.
  template <typename T>
  const T* As() const {
    return FindAs<T>(node_.get());
  }

 private:
  template <typename T>
  static const T* FindAs(const ErrorNode* n) {
    for (; n != nullptr; n = n->Cause()) {
      if (auto* t = dynamic_cast<const T*>(n)) return t;
      if (auto* members = n->Members()) {
        for (const auto& m : *members) {
          if (auto* t = FindAs<T>(m.node())) return t;
        }
      }
    }
    return nullptr;
  }

  std::shared_ptr<const ErrorNode> node_;
};

inline bool operator==(const Error& a, const Error& b) { return a.node() == b.node(); }

// "context: cause". A null cause gives no error.
Error Wrap(const Error& cause, std::string context);

template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error::New(fmt::format(f, std::forward<Args>(args)...));
}

template <typename... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Wrap(cause, fmt::format(f, std::forward<Args>(args)...));
}

// Engine-side join: empty members and repeated texts are dropped, nested joins
// flattened; none gives no error, one gives that error, several print as
// "(a | b | c)".
Error Join(const std::vector<Error>& errors);

// Agent-side join: members printed on separate lines in the order given.
Error JoinLines(const std::vector<Error>& errors);

// A value or an error.
template <typename T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT(google-explicit-constructor)
  Result(Error error) : v_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  const Error& error() const {
    static const Error kNone;
    return ok() ? kNone : std::get<1>(v_);
  }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace tarvo

template <>
struct fmt::formatter<tarvo::Error> : fmt::formatter<std::string_view> {
  auto format(const tarvo::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};
