#pragma once
// A reply for driving a handler alone: it records every answer the handler
// gives, from any thread, and checks that there was exactly one.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/channel/method_channel.h"

namespace tarvo::channel::testing {

class ReplyChecker {
 public:
  ReplyChecker() : sink_(std::make_shared<Sink>()) {}

  Reply MakeReply() { return Reply(sink_); }

  // Waits for the first answer, at most timeout.
  bool WaitForAnswer(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock lock(sink_->mu);
    return sink_->cv.wait_for(lock, timeout, [&] { return !sink_->results.empty(); });
  }

  // Exactly one answer so far.
  ::testing::AssertionResult AnsweredOnce() const {
    std::lock_guard lock(sink_->mu);
    if (sink_->results.size() == 1) return ::testing::AssertionSuccess();
    if (sink_->results.empty()) return ::testing::AssertionFailure() << "the call was never answered";
    return ::testing::AssertionFailure() << "the call was answered " << sink_->results.size() << " times";
  }

  // The first answer (a not-implemented one when there was none).
  MethodResult result() const {
    std::lock_guard lock(sink_->mu);
    return sink_->results.empty() ? MethodResult{} : sink_->results.front();
  }

 private:
  struct Sink : ReplySink {
    void Deliver(MethodResult r) override {
      {
        std::lock_guard lock(mu);
        results.push_back(std::move(r));
      }
      cv.notify_all();
    }
    mutable std::mutex mu;
    std::condition_variable cv;
    std::vector<MethodResult> results;
  };
  std::shared_ptr<Sink> sink_;
};

// Calls a handler (any callable taking a call and a reply) alone and returns
// its answer, checking that it gave exactly one.
template <typename Handler>
MethodResult CallOnce(Handler&& handler, const std::string& method, Value argument = {}) {
  ReplyChecker checker;
  handler(MethodCall{method, std::move(argument)}, checker.MakeReply());
  EXPECT_TRUE(checker.WaitForAnswer()) << method;
  EXPECT_TRUE(checker.AnsweredOnce()) << method;
  return checker.result();
}

}  // namespace tarvo::channel::testing
