/*
 * Queues method calls to a handler on the UI object's thread and queues the answers back to the
 * same thread. Invoke sends each call with a shared sink; the handler answers through a Reply, at
 * once or later from another thread, and the sink posts the caller's callback. RunDetached hands
 * such a Reply to a worker, which keeps long work off the UI thread.
 */
#include "desktop/channel/method_channel.h"

#include <QMetaObject>
#include <atomic>
#include <system_error>
#include <thread>

namespace tarvo::channel {
namespace {

// Carries the first answer to the caller's callback on the UI thread and drops
// later ones.
class UiThreadSink : public ReplySink {
 public:
  UiThreadSink(QPointer<QObject> ui, ResultCallback on_result)
      : ui_(std::move(ui)), on_result_(std::move(on_result)) {}
  ~UiThreadSink() override {
    if (!answered_.load()) qWarning("method channel: a call was never answered");
  }

  void Deliver(MethodResult result) override {
    // The atomic exchange lets a single thread pass even when two answer at once, so on_result_ is
    // moved from only once.
    if (answered_.exchange(true)) {
      qWarning("method channel: a second answer to one call was dropped");
      return;
    }
    QObject* ui = ui_.data();
    if (ui == nullptr) return;  // the window is gone; nobody waits any more
    QMetaObject::invokeMethod(
        ui, [cb = std::move(on_result_), r = std::move(result)] { cb(r); }, Qt::QueuedConnection);
  }

 private:
  QPointer<QObject> ui_;
  ResultCallback on_result_;
  std::atomic<bool> answered_{false};
};

}  // namespace

void Reply::Success(Value value) {
  MethodResult r;
  r.kind = MethodResult::Kind::kSuccess;
  r.value = std::move(value);
  sink_->Deliver(std::move(r));
}

void Reply::Error(std::string code, std::string message) {
  MethodResult r;
  r.kind = MethodResult::Kind::kError;
  r.code = std::move(code);
  r.message = std::move(message);
  sink_->Deliver(std::move(r));
}

void Reply::NotImplemented() { sink_->Deliver(MethodResult{}); }

MethodChannel::MethodChannel(std::string name, QObject* ui)
    : name_(std::move(name)), ui_(ui), handler_(std::make_shared<MethodHandler>()) {}

void MethodChannel::SetHandler(MethodHandler handler) {
  // Swaps the pointer, not the function behind it: calls already queued still run the handler they
  // captured.
  handler_ = std::make_shared<MethodHandler>(std::move(handler));
}

void MethodChannel::Invoke(std::string method, Value argument, ResultCallback on_result) {
  QObject* ui = ui_.data();
  // With the UI object gone the call is dropped and on_result never runs.
  if (ui == nullptr) return;
  auto sink = std::make_shared<UiThreadSink>(ui_, std::move(on_result));
  QMetaObject::invokeMethod(
      ui,
      [handler = handler_, call = MethodCall{std::move(method), std::move(argument)}, sink]() mutable {
        Reply reply(std::move(sink));
        // Empty until SetHandler has stored a function.
        if (*handler) {
          (*handler)(call, std::move(reply));
        } else {
          reply.NotImplemented();
        }
      },
      Qt::QueuedConnection);
}

void RunDetached(Reply reply, std::function<void(Reply reply)> work, const ThreadStarter& start) {
  // Shared because std::function needs a copyable body, and because the catch below must still
  // reach the Reply: it is moved out only when the body runs, so a failed thread start can be
  // answered.
  auto held = std::make_shared<Reply>(std::move(reply));
  std::function<void()> body = [held, work = std::move(work)]() mutable { work(std::move(*held)); };
  try {
    if (start) {
      start(std::move(body));
    } else {
      std::thread(std::move(body)).detach();
    }
  } catch (const std::system_error&) {
    held->Error("RUNNER_WORKER_FAILED", "The runner could not start a worker thread.");
  }
}

}  // namespace tarvo::channel
