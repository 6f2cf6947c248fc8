#pragma once
// A DNS router for tests of what sits in front of it (the hijack handler):
// it answers from a function the test gives, after an optional per-name delay,
// and keeps the flow record and options each exchange saw.

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "engine/adapter/inbound_context.h"
#include "engine/adapter/router.h"
#include "engine/protocol/dns/message.h"

namespace corvane::dns::testing {

namespace asio = boost::asio;

// Answers from a function after a per-name delay, and keeps the flow record
// and options each exchange saw.
class FakeRouter : public adapter::DNSRouter {
 public:
  using Answerer = std::function<Result<Message>(const Message&)>;
  explicit FakeRouter(Answerer answer) : answer_(std::move(answer)) {}

  Error Initialize(const std::vector<option::DNSRule>&) override { return Error(); }
  Error Start(adapter::StartStage) override { return Error(); }
  Error Close() override { return Error(); }
  void ClearCache() override {}
  void ResetNetwork() override {}
  asio::awaitable<Result<std::vector<IPAddr>>> Lookup(ContextPtr, std::string,
                                                      adapter::DNSQueryOptions) override {
    co_return Error::New("not used");
  }
  asio::awaitable<Result<std::shared_ptr<Message>>> Exchange(ContextPtr ctx, std::shared_ptr<Message> message,
                                                             adapter::DNSQueryOptions options) override {
    auto record = adapter::ContextFrom(ctx);
    {
      std::lock_guard lock(mu_);
      seen_.push_back(record ? *record : adapter::InboundContext{});
      plain_options_ = plain_options_ && !options.Transport && !options.DisableCache && !options.RewriteTTL;
    }
    // The match flags the rules write go into this query's copy only.
    if (record) record->destination = *Socksaddr::Parse("written.by.rules:1");
    if (auto it = delays_.find(message->question[0].name); it != delays_.end()) {
      asio::steady_timer timer(co_await asio::this_coro::executor, it->second);
      co_await timer.async_wait(asio::use_awaitable);
    }
    auto answer = answer_(*message);
    if (!answer.ok()) co_return answer.error();
    co_return std::make_shared<Message>(std::move(*answer));
  }

  std::vector<adapter::InboundContext> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  bool plain_options() {
    std::lock_guard lock(mu_);
    return plain_options_;
  }
  std::map<std::string, std::chrono::milliseconds> delays_;

 private:
  Answerer answer_;
  std::mutex mu_;
  std::vector<adapter::InboundContext> seen_;
  bool plain_options_ = true;
};

}  // namespace corvane::dns::testing
