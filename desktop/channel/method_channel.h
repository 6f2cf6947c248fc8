#pragma once
// A named method channel inside the process: the UI side calls a method with
// one argument value, the runner side's handler answers exactly once with a
// value, an error (code and message) or "not implemented". Handlers run on the
// UI thread; a handler that must block hands its reply to a worker thread, and
// the answer is carried back to the UI thread, where the caller's callback
// runs. Each side can be driven alone: the handler with a reply of the test's
// own (see testing/reply_checker.h), the caller with any handler.

#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>
#include <string>

#include "desktop/channel/value.h"

namespace tarvo::channel {

struct MethodCall {
  std::string method;
  Value argument;
};

struct MethodResult {
  enum class Kind { kSuccess, kError, kNotImplemented };
  Kind kind = Kind::kNotImplemented;
  Value value;          // success
  std::string code;     // error
  std::string message;  // error
};

// Where a reply goes. Deliver is called once per answer given, from any thread.
class ReplySink {
 public:
  virtual ~ReplySink() = default;
  virtual void Deliver(MethodResult result) = 0;
};

// The one answer to one call; movable, not copyable. A second answer is a fault
// of the handler: the sink sees it (a checker fails on it), the caller never does.
class Reply {
 public:
  explicit Reply(std::shared_ptr<ReplySink> sink) : sink_(std::move(sink)) {}
  Reply(Reply&&) = default;
  Reply& operator=(Reply&&) = default;

  void Success(Value value = {});
  void Error(std::string code, std::string message);
  void NotImplemented();

 private:
  std::shared_ptr<ReplySink> sink_;
};

using MethodHandler = std::function<void(const MethodCall& call, Reply reply)>;
using ResultCallback = std::function<void(const MethodResult& result)>;

class MethodChannel {
 public:
  // ui is the UI thread's object: handlers and callbacks run on its thread and
  // nothing is delivered once it is gone.
  MethodChannel(std::string name, QObject* ui);

  const std::string& name() const { return name_; }
  // Without a handler every call is answered "not implemented".
  void SetHandler(MethodHandler handler);

  // Queues the call to the handler; on_result runs once, later, on the UI thread.
  void Invoke(std::string method, Value argument, ResultCallback on_result);

 private:
  std::string name_;
  QPointer<QObject> ui_;
  std::shared_ptr<MethodHandler> handler_;
};

// Starts a detached thread running body; throws std::system_error when it
// cannot.
using ThreadStarter = std::function<void(std::function<void()> body)>;

// Runs work on a detached thread that owns the reply. When no thread can be
// started the reply is still answered, with an error.
void RunDetached(Reply reply, std::function<void(Reply reply)> work, const ThreadStarter& start = {});

}  // namespace tarvo::channel
