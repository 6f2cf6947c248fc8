#pragma once
// What the tests of DNS servers share: a runtime, a logger that keeps its
// lines, one exchange under a time limit, and a server made from the "dns"
// section of a configuration through the engine's registry (tests using that
// link corvane_include).

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "engine/adapter/lifecycle.h"
#include "engine/adapter/router.h"
#include "engine/adapter/service_map.h"
#include "engine/include/registry.h"
#include "engine/option/options.h"
#include "engine/protocol/dns/message.h"
#include "engine/protocol/dns/rdata.h"
#include "engine/dns/testing/server.h"
#include "engine/testing/coro.h"
#include "engine/testing/logger.h"
#include "engine/testing/runtime.h"

namespace corvane::dns::testing {

// The address of a one-record answer, else what came instead, as text.
inline std::string AnswerAddress(const Result<std::shared_ptr<Message>>& r) {
  if (!r.ok()) return "error: " + r.error().Text();
  if ((*r)->answer.size() != 1) return "answers: " + std::to_string((*r)->answer.size());
  auto a = RecordAddress((*r)->answer[0]);
  return a ? a->String() : "not an address";
}

class TransportTest : public ::testing::Test {
 protected:
  Result<std::shared_ptr<Message>> Exchange(adapter::DNSTransport& t, Message query,
                                            std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto [ctx, cancel] = WithTimeout(rt_.ctx, timeout);
    auto r = corvane::testing::Await(rt_.io->get_executor(),
                                     t.Exchange(ctx, std::make_shared<Message>(std::move(query))));
    cancel(Error());
    return r;
  }
  // Made and started; nullptr (with the test failed) when that fails.
  std::shared_ptr<adapter::DNSTransport> FromJSON(const std::string& server) {
    // One engine context per test: the registries it carries are made once.
    if (!engine_ctx_) engine_ctx_ = include::Context(rt_.ctx);
    auto parsed = option::ParseOptions(engine_ctx_, R"({"dns":{"servers":[)" + server + "]}}");
    EXPECT_TRUE(parsed.ok()) << parsed.error().Text();
    if (!parsed.ok()) return nullptr;
    const auto& s = parsed->dns->raw.servers.at(0);
    auto registry = adapter::LookupService<adapter::DNSTransportRegistry>(engine_ctx_);
    auto made = registry->CreateDNSTransport(engine_ctx_, log_, s.tag, s.type, s.options);
    EXPECT_TRUE(made.ok()) << made.error().Text();
    if (!made.ok()) return nullptr;
    EXPECT_FALSE((*made)->Start(adapter::StartStateStart));
    return *made;
  }

  // The answers of the names every Unbound fixture serves (unbound.h).
  void ExpectUnboundsData(adapter::DNSTransport& t) {
    EXPECT_EQ(AnswerAddress(Exchange(t, Query("relay.game.test.", kTypeA))), "192.0.2.7");
    EXPECT_EQ(AnswerAddress(Exchange(t, Query("relay.game.test.", kTypeAAAA))), "2001:db8::7");
    auto missing = Exchange(t, Query("none.game.test.", kTypeA));
    ASSERT_TRUE(missing.ok()) << missing.error().Text();
    EXPECT_EQ((*missing)->rcode, kRcodeNameError);
  }

  corvane::testing::Runtime rt_;
  ContextPtr engine_ctx_;
  std::shared_ptr<corvane::testing::CaptureLogger> log_ = std::make_shared<corvane::testing::CaptureLogger>();
};

}  // namespace corvane::dns::testing
