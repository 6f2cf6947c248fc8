/*
 * Stands in for a real DNS transport without touching the network: an exchange is counted and
 * stored first, then delayed, then answered. The counters are atomic and the stored queries are
 * locked, so a test can read them while exchanges run on another thread. AnswerWith builds replies
 * that an answer function can return.
 */
#pragma once
// Test support for the DNS client and router: a server that answers from a
// function the test gives, after an optional delay, and counts what it saw.

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "engine/adapter/router.h"
#include "engine/dns/transport_adapter.h"
#include "engine/protocol/dns/message.h"
#include "engine/protocol/dns/rdata.h"

namespace corvane::dns::testing {

class FakeTransport final : public adapter::DNSTransport, public LegacyDNSTransport {
 public:
  using Answerer = std::function<Result<Message>(const Message&)>;
  FakeTransport(std::string tag, Answerer answerer, std::chrono::milliseconds delay = {},
                std::string type = "fake", std::vector<std::string> dependencies = {})
      : adapter_(NewTransportAdapter(std::move(type), std::move(tag), std::move(dependencies))),
        answerer_(std::move(answerer)),
        delay_(delay) {}

  CORVANE_DNS_TRANSPORT_ADAPTER(adapter_)
  Error Start(adapter::StartStage stage) override {
    // Other stages are ignored, so the callback runs once per start, and the tag tells transports
    // sharing one callback apart.
    if (stage == adapter::StartStateStart && on_start) on_start(Tag());
    return {};
  }
  Error Close() override {
    ++closes;
    return {};
  }
  void Reset() override { ++resets; }
  boost::asio::awaitable<Result<std::shared_ptr<Message>>> Exchange(
      ContextPtr, std::shared_ptr<Message> message) override {
    ++calls;
    {
      // The lock ends before the wait below: the coroutine may resume on another thread, and a
      // mutex must be unlocked by the thread that locked it.
      std::lock_guard lock(mu_);
      seen_.push_back(*message);
    }
    if (delay_.count() > 0) {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay_);
      // Only this coroutine is suspended. If the wait is cancelled it throws, so the answer
      // function is not called, though the query stays counted and stored.
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    auto r = answerer_(*message);
    if (!r.ok()) co_return r.error();
    co_return std::make_shared<Message>(std::move(r).value());
  }

  std::vector<Message> Seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

  std::atomic<int> calls{0};
  std::atomic<int> resets{0};
  std::atomic<int> closes{0};
  std::function<void(const std::string&)> on_start;

 private:
  TransportAdapter adapter_;
  Answerer answerer_;
  std::chrono::milliseconds delay_;
  mutable std::mutex mu_;
  std::vector<Message> seen_;
};

// An answer to the query with one address record per address, each with the TTL.
inline Message AnswerWith(const Message& query, std::vector<const char*> addresses, uint32_t ttl = 300,
                          int rcode = kRcodeSuccess) {
  // Each address must parse, and the query needs a question when there are addresses, as the
  // records take its name. An empty list gives a bare status, which suits a name error.
  Message m = StatusResponse(query, rcode);
  for (const char* a : addresses)
    m.answer.push_back(AddressRecord(query.question[0].name, *IPAddr::Parse(a), ttl));
  return m;
}

}  // namespace corvane::dns::testing
