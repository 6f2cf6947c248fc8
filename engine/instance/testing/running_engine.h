#pragma once
// Test support: a whole engine made from a JSON profile and started, on a
// loop of its own with two threads; closed on destruction, when nothing it
// made may still hold its context.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/adapter/service_map.h"
#include "engine/common/pause/pause.h"
#include "engine/include/registry.h"
#include "engine/instance/corvane.h"
#include "engine/option/options.h"
#include "engine/route/router.h"

namespace corvane::testing {

class RunningEngine {
 public:
  explicit RunningEngine(const std::string& profile) {
    route::RegisterCoreConstructors();
    guard_.emplace(boost::asio::make_work_guard(*io_));
    for (int i = 0; i < 2; i++) threads_.emplace_back([io = io_] { io->run(); });
    ctx_ = include::Context(Context::Background());
    adapter::RegisterService<boost::asio::io_context>(ctx_, io_);
    auto parsed = option::ParseOptions(ctx_, profile);
    if (!parsed.ok()) {
      failure_ = parsed.error().Text();
      return;
    }
    Options options;
    options.options = std::move(parsed).value();
    options.context = ctx_;
    auto box = Corvane::New(std::move(options));
    if (!box.ok()) {
      failure_ = box.error().Text();
      return;
    }
    box_ = std::move(box).value();
    if (Error started = box_->Start()) failure_ = "start: " + started.Text();
  }
  RunningEngine(const RunningEngine&) = delete;
  RunningEngine& operator=(const RunningEngine&) = delete;

  ~RunningEngine() {
    if (box_) {
      // A failed start closed the engine already.
      Error closed = box_->Close();
      if (failure_.empty()) {
        EXPECT_FALSE(closed) << closed.Text();
      }
    }
    box_.reset();
    guard_.reset();
    io_->stop();
    for (auto& t : threads_) t.join();
    if (!ctx_) return;
    if (auto map = adapter::ServiceMapFromContext(ctx_)) {
      map->Unregister<boost::asio::io_context>(io_);
      if (auto pause = map->Get<pause::Manager>()) map->Unregister(pause);
    }
    // Work still queued when the loop stopped (a refused flow's last steps)
    // holds what it works on until the loop goes.
    io_.reset();
    // A closed engine lets go of its context: nothing it made still holds it.
    EXPECT_EQ(ctx_.use_count(), 1);
  }

  // Empty once the engine runs.
  const std::string& failure() const { return failure_; }
  // The engine's root context, with its services.
  const ContextPtr& context() const { return ctx_; }

 private:
  std::shared_ptr<boost::asio::io_context> io_ = std::make_shared<boost::asio::io_context>();
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  std::vector<std::thread> threads_;
  ContextPtr ctx_;
  std::unique_ptr<Corvane> box_;
  std::string failure_;
};

}  // namespace corvane::testing
