#pragma once
// Test support: a protocol's inbound and outbound made from configuration
// text by the engine's registries, one io_context the test runs, and a
// router carrying flows straight to their destinations.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <thread>

#include "engine/adapter/manager.h"
#include "engine/adapter/service_map.h"
#include "engine/include/registry.h"
#include "engine/option/options.h"
#include "engine/testing/coro.h"
#include "engine/testing/logger.h"
#include "engine/testing/routers.h"

namespace corvane::testing {

// `InboundT` and `OutboundT` are the protocol's adapters, registered under
// `type`.
template <typename InboundT, typename OutboundT>
class AdapterPairFixture : public ::testing::Test {
 public:
  using json = nlohmann::json;
  explicit AdapterPairFixture(std::string type) : type_(std::move(type)) {}

 protected:
  void SetUp() override {
    adapter::RegisterService<asio::io_context>(ctx_, io_);
    auto manager = std::make_shared<adapter::OutboundManager>(
        nullptr, adapter::LookupService<adapter::OutboundRegistry>(ctx_), nullptr, "");
    adapter::RegisterService<adapter::OutboundManager>(ctx_, manager);
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << "log:\n" << logger_->All();
    // A listener's close waits for its loops, which need the context run.
    io_->restart();
    auto work = asio::make_work_guard(*io_);
    std::thread runner([this] { io_->run(); });
    for (auto& out : outbounds_) out->Close();
    for (auto& in : inbounds_) in->Close();
    // Then the flows wind down: a frame left suspended would hold the
    // context (through the router it routes to) for good.
    work.reset();
    for (int i = 0; i < 500 && !io_->stopped(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    io_->stop();
    runner.join();
    if (auto map = adapter::ServiceMapFromContext(ctx_)) map->Unregister<asio::io_context>(io_);
  }

  json ServerTLS(std::vector<std::string> alpn = {}) const {
    json tls = {{"enabled", true}, {"certificate", cert_.cert_pem}, {"key", cert_.key_pem}};
    if (!alpn.empty()) tls["alpn"] = alpn;
    return tls;
  }
  json ClientTLS(std::vector<std::string> alpn = {}) const {
    json tls = {{"enabled", true}, {"server_name", "localhost"}, {"certificate", cert_.cert_pem}};
    if (!alpn.empty()) tls["alpn"] = alpn;
    return tls;
  }
  Result<std::shared_ptr<InboundT>> CreateInbound(json element) {
    element["type"] = type_;
    element["tag"] = type_ + "-in";
    element["listen"] = "127.0.0.1";
    auto parsed = option::ParseOptions(ctx_, json{{"inbounds", json::array({element})}}.dump());
    if (!parsed) return Wrap(parsed.error(), "decode");
    const auto& e = parsed->inbounds.at(0);
    auto in = adapter::LookupService<adapter::InboundRegistry>(ctx_)->Create(ctx_, router_, logger_, e.tag,
                                                                             e.type, e.options);
    if (!in) return in.error();
    auto typed = std::dynamic_pointer_cast<InboundT>(*in);
    if (!typed) return Error::New("not the " + type_ + " inbound");
    inbounds_.push_back(typed);
    return typed;
  }
  // Created and started; its port, or 0 (and a failed test).
  uint16_t StartInbound(json element) {
    // A transport serves the socket itself, past the listener's sight: the
    // port is named up front.
    uint16_t fixed = 0;
    if (element.contains("transport") && !element.contains("listen_port")) {
      fixed = FreePort();
      element["listen_port"] = fixed;
    }
    auto in = CreateInbound(std::move(element));
    EXPECT_TRUE(in) << in.error().Text();
    if (!in) return 0;
    Error err = (*in)->Start(adapter::StartStateStart);
    EXPECT_FALSE(err) << err.Text();
    if (err) return 0;
    return fixed ? fixed : (*in)->GetListener()->TCPAddr().port;
  }
  Result<std::shared_ptr<OutboundT>> CreateOutbound(json element) {
    element["type"] = type_;
    element["tag"] = type_ + "-out";
    auto parsed = option::ParseOptions(ctx_, json{{"outbounds", json::array({element})}}.dump());
    if (!parsed) return Wrap(parsed.error(), "decode");
    const auto& e = parsed->outbounds.at(0);
    auto out = adapter::LookupService<adapter::OutboundRegistry>(ctx_)->CreateOutbound(
        ctx_, nullptr, logger_, e.tag, e.type, e.options);
    if (!out) return out.error();
    auto typed = std::dynamic_pointer_cast<OutboundT>(*out);
    if (!typed) return Error::New("not the " + type_ + " outbound");
    outbounds_.push_back(typed);
    return typed;
  }

  template <typename F>
  void Run(F f) {
    // A context that ran out of work in an earlier run stays stopped.
    io_->restart();
    bool done = false;
    asio::co_spawn(
        *io_,
        [&]() -> asio::awaitable<void> {
          co_await f();
          done = true;
        },
        asio::detached);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done && std::chrono::steady_clock::now() < deadline) io_->run_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(done) << "timed out";
  }

  // Runs the context on a thread of its own while `f` blocks this one (a
  // peer program the test waits for).
  void Serving(const std::function<void()>& f) {
    io_->restart();
    auto work = asio::make_work_guard(*io_);
    std::thread runner([this] { io_->run(); });
    f();
    work.reset();
    io_->stop();
    runner.join();
  }

  std::shared_ptr<asio::io_context> io_ = std::make_shared<asio::io_context>();
  ContextPtr ctx_ = include::Context(adapter::ContextWithServiceMap(corvane::Context::Background()));
  tarvo::testing::TestCert cert_ = tarvo::testing::MakeTestCert();
  std::shared_ptr<DirectTestRouter> flows_ = std::make_shared<DirectTestRouter>(io_);
  std::shared_ptr<RouterAdapter> router_ = std::make_shared<RouterAdapter>(flows_);
  std::shared_ptr<CaptureLogger> logger_ = std::make_shared<CaptureLogger>();
  std::string type_;
  std::vector<std::shared_ptr<InboundT>> inbounds_;
  std::vector<std::shared_ptr<OutboundT>> outbounds_;
};

}  // namespace corvane::testing
