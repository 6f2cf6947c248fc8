#pragma once
// Test doubles of components that note what is done to them in a shared
// journal.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/adapter/adapter.h"
#include "engine/adapter/registry.h"
#include "engine/testing/base.h"

namespace corvane::testing {

namespace asio = boost::asio;

// Shared journal of what the doubles did, in order ("start a", "close b").
struct Journal {
  std::mutex mu;
  std::vector<std::string> events;
  void Add(std::string e);
};

struct FakeBehaviour {
  std::vector<std::string> dependencies;
  Error start_error;  // returned by Start at start_error_stage
  adapter::StartStage start_error_stage = adapter::StartStateStart;
  Error close_error;
};

// What every double is: a type and tag, a behaviour, and the journal its
// Start and Close write to.
class FakeComponent {
 public:
  FakeComponent(std::string type, std::string tag, FakeBehaviour b, std::shared_ptr<Journal> j)
      : type_(std::move(type)), tag_(std::move(tag)), b_(std::move(b)), j_(std::move(j)) {}

 protected:
  Error Started(adapter::StartStage stage);
  Error Closed();

  std::string type_, tag_;
  FakeBehaviour b_;
  std::shared_ptr<Journal> j_;
};

class FakeOutbound : public virtual adapter::Outbound,
                     public virtual adapter::Lifecycle,
                     protected FakeComponent {
 public:
  FakeOutbound(std::string type, std::string tag, FakeBehaviour b, std::shared_ptr<Journal> j)
      : FakeComponent(std::move(type), std::move(tag), std::move(b), std::move(j)) {}
  std::string Tag() const override { return tag_; }
  std::string Type() const override { return type_; }
  std::vector<std::string> Dependencies() const override { return b_.dependencies; }
  std::vector<std::string> Network() const override { return {"tcp", "udp"}; }
  asio::awaitable<Result<adapter::StreamPtr>> DialContext(ContextPtr, std::string, Socksaddr) override;
  asio::awaitable<Result<adapter::DatagramSocketPtr>> ListenPacket(ContextPtr, Socksaddr) override;
  Error Start(adapter::StartStage stage) override { return Started(stage); }
  Error Close() override { return Closed(); }
};

class FakeEndpoint : public adapter::Endpoint, public FakeOutbound {
 public:
  using FakeOutbound::FakeOutbound;
  std::string Tag() const override { return FakeOutbound::Tag(); }
  std::string Type() const override { return FakeOutbound::Type(); }
  Error Start(adapter::StartStage stage) override { return FakeOutbound::Start(stage); }
  Error Close() override { return FakeOutbound::Close(); }
};

class FakeService : public adapter::Service, protected FakeComponent {
 public:
  using FakeComponent::FakeComponent;
  std::string Tag() const override { return tag_; }
  std::string Type() const override { return type_; }
  Error Start(adapter::StartStage stage) override { return Started(stage); }
  Error Close() override { return Closed(); }
};

}  // namespace corvane::testing
