#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "engine/adapter/service_map.h"
#include "engine/include/registry.h"
#include "engine/log/factory.h"
#include "engine/option/options.h"

namespace corvane::include {
namespace {

// The local proxy inbounds decode from a configuration and are made by the
// built-in registry; what cannot be served here is refused at creation.
TEST(ProxyInbounds, DecodeAndCreateThroughTheRegistry) {
  auto ctx = Context(corvane::Context::Background());
  // Creation only: the listeners need an io_context to exist, not to run.
  adapter::RegisterService<boost::asio::io_context>(ctx, std::make_shared<boost::asio::io_context>());
  auto registry = adapter::LookupService<adapter::InboundRegistry>(ctx);
  ASSERT_TRUE(registry);
  auto logger = log::NewNOPFactory()->NewLogger("inbound");
  struct Case {
    const char* json;
    const char* error;  // empty: created
  } cases[] = {
      {R"({"type":"mixed","tag":"m","listen":"127.0.0.1","listen_port":2080})", ""},
      {R"({"type":"socks","tag":"s","listen":"127.0.0.1","listen_port":1080,
           "users":[{"username":"u","password":"p"}]})",
       ""},
      {R"({"type":"http","tag":"h","listen":"127.0.0.1","listen_port":3128})", ""},
      {R"({"type":"mixed","tag":"m","listen":"127.0.0.1","listen_port":2080,"tls":{"enabled":true}})",
       "create TLS config: missing certificate"},
      {R"({"type":"http","tag":"h","listen":"127.0.0.1","listen_port":3128,"tls":{"enabled":true,"insecure":true}})",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto parsed = option::ParseOptions(ctx, std::string(R"({"inbounds":[)") + c.json + "]}");
    ASSERT_TRUE(parsed) << parsed.error().Text();
    ASSERT_EQ(parsed->inbounds.size(), 1u);
    const auto& element = parsed->inbounds[0];
    auto in = registry->Create(ctx, nullptr, logger, element.tag, element.type, element.options);
    if (*c.error) {
      ASSERT_FALSE(in);
      EXPECT_EQ(in.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(in) << in.error().Text();
    EXPECT_EQ((*in)->Type(), element.type);
    EXPECT_EQ((*in)->Tag(), element.tag);
  }
}

}  // namespace
}  // namespace corvane::include
