/*
 * The doubles move no traffic. Each Start and Close adds a line to a Journal that several doubles
 * can share, so a test can read back the order in which they were driven. The FakeBehaviour given
 * at construction settles which stage fails and what Close returns, while both dial methods of the
 * outbound fail at once.
 */
#pragma once
// Test doubles of components and a logger that records its lines.

#include <mutex>
#include <string>
#include <vector>

#include "engine/adapter/adapter.h"
#include "engine/adapter/registry.h"

namespace corvane::adapter::testing {

class RecordingLogger : public log::ContextLogger {
 public:
  // Says yes to any level, so a caller that asks before logging still reaches Log.
  bool Enabled(uint8_t) const override { return true; }
  void Log(const ContextPtr&, uint8_t level, std::string_view message) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(level, std::string(message));
  }
  // Copies the texts under the lock and drops the levels, so the caller can walk the result while
  // other threads go on logging.
  std::vector<std::string> Texts() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (auto& [level, text] : lines_) out.push_back(text);
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<uint8_t, std::string>> lines_;
};

// Shared journal of what the doubles did, in order ("start a", "close b").
struct Journal {
  std::mutex mu;
  std::vector<std::string> events;
  // Only Add takes the lock; a test that reads events while doubles may still be running must hold
  // mu itself.
  void Add(std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  }
};

// Left at its defaults, start and close both succeed, since an empty Error means success. A set
// start_error comes back from the one matching stage; the other stages still succeed.
struct FakeBehaviour {
  std::vector<std::string> dependencies;
  Error start_error;  // returned by Start at start_error_stage
  StartStage start_error_stage = StartStateStart;
  Error close_error;
};

class FakeOutbound : public virtual Outbound, public virtual Lifecycle {
 public:
  FakeOutbound(std::string type, std::string tag, FakeBehaviour b, std::shared_ptr<Journal> j)
      : type_(std::move(type)), tag_(std::move(tag)), b_(std::move(b)), j_(std::move(j)) {}
  std::string Tag() const override { return tag_; }
  std::string Type() const override { return type_; }
  std::vector<std::string> Dependencies() const override { return b_.dependencies; }
  std::vector<std::string> Network() const override { return {"tcp", "udp"}; }
  asio::awaitable<Result<StreamPtr>> DialContext(ContextPtr, std::string, Socksaddr) override {
    co_return Error::New("fake");
  }
  asio::awaitable<Result<DatagramSocketPtr>> ListenPacket(ContextPtr, Socksaddr) override {
    co_return Error::New("fake");
  }
  // The journal line is written before the result is chosen, so a start that fails is recorded
  // like one that succeeds.
  Error Start(StartStage stage) override {
    j_->Add(StageString(stage) + " " + tag_);
    return stage == b_.start_error_stage ? b_.start_error : Error();
  }
  Error Close() override {
    j_->Add("close " + tag_);
    return b_.close_error;
  }

 private:
  std::string type_, tag_;
  FakeBehaviour b_;
  std::shared_ptr<Journal> j_;
};

// A method written here overrides it in each base that declares it, so a call through Endpoint and
// one through FakeOutbound reach the same journal and the same configured errors.
class FakeEndpoint : public Endpoint, public FakeOutbound {
 public:
  using FakeOutbound::FakeOutbound;
  std::string Tag() const override { return FakeOutbound::Tag(); }
  std::string Type() const override { return FakeOutbound::Type(); }
  Error Start(StartStage stage) override { return FakeOutbound::Start(stage); }
  Error Close() override { return FakeOutbound::Close(); }
};

class FakeService : public Service {
 public:
  FakeService(std::string type, std::string tag, FakeBehaviour b, std::shared_ptr<Journal> j)
      : type_(std::move(type)), tag_(std::move(tag)), b_(std::move(b)), j_(std::move(j)) {}
  std::string Tag() const override { return tag_; }
  std::string Type() const override { return type_; }
  Error Start(StartStage stage) override {
    j_->Add(StageString(stage) + " " + tag_);
    return stage == b_.start_error_stage ? b_.start_error : Error();
  }
  // Recorded even when close_error is set, so a test can check that closing went on past a
  // failure.
  Error Close() override {
    j_->Add("close " + tag_);
    return b_.close_error;
  }

 private:
  std::string type_, tag_;
  FakeBehaviour b_;
  std::shared_ptr<Journal> j_;
};

}  // namespace corvane::adapter::testing
