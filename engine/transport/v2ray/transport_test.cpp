/*
 * Checks both transport factories against the process-wide table: first the answers for types with
 * nothing registered, then a client constructor registered for the length of one test. The first
 * test needs the slots to be empty, so the second has to empty the one it fills.
 */
#include "engine/transport/v2ray/transport.h"

#include <gtest/gtest.h>

#include "engine/testing/logger.h"

namespace corvane::v2ray {
namespace {

option::V2RayTransportOptions Options(std::string type) {
  option::V2RayTransportOptions o;
  o.type = std::move(type);
  return o;
}

TEST(V2RayTransportFactory, TypesWithoutATransportInThisBuild) {
  auto ctx = Context::Background();
  auto logger = std::make_shared<testing::CaptureLogger>();
  struct Case {
    std::string type, error;
  };
  // An empty error marks the case that must succeed with a null transport. The "quic" row expects
  // the TLS error because both calls below pass a null configuration, and that is tested before
  // the empty slot.
  const Case cases[] = {
      {"", ""},
      {"http", "v2ray transport http is not included in this build"},
      {"ws", "v2ray transport ws is not included in this build"},
      {"quic", "TLS required"},
      {"grpc", "v2ray transport grpc is not included in this build"},
      {"httpupgrade", "v2ray transport httpupgrade is not included in this build"},
      {"tcp", "unknown transport type: tcp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    // Both sides run on the same input, since they must agree on the error text.
    auto server = NewServerTransport(ctx, logger, Options(c.type), nullptr, nullptr);
    auto client =
        NewClientTransport(ctx, nullptr, Socksaddr::FromFqdn("server.test", 443), Options(c.type), nullptr);
    if (c.error.empty()) {
      ASSERT_TRUE(server.ok());
      ASSERT_TRUE(client.ok());
      EXPECT_EQ(*server, nullptr);
      EXPECT_EQ(*client, nullptr);
    } else {
      EXPECT_EQ(server.error().Text(), c.error);
      EXPECT_EQ(client.error().Text(), c.error);
    }
  }
}

// Only has to exist, so that the factory can return something other than null; the test makes no
// dial through it.
class NullClient final : public adapter::V2RayClientTransport {
 public:
  Error Close() override { return {}; }
  boost::asio::awaitable<Result<adapter::StreamPtr>> DialContext(ContextPtr) override {
    co_return Error::New("no server");
  }
};

TEST(V2RayTransportFactory, ARegisteredTransportIsMadeWithItsArguments) {
  const Socksaddr server = Socksaddr::FromFqdn("server.test", 443);
  Socksaddr seen;
  std::string seen_path;
  // The null server constructor leaves that half of the slot empty. The lambda captures locals by
  // reference, so it must not stay registered beyond this test.
  RegisterTransport("ws", nullptr,
                    [&](const ContextPtr&, std::shared_ptr<adapter::Dialer>, Socksaddr addr,
                        const option::V2RayTransportOptions& options,
                        tls::ConfigPtr) -> Result<adapter::V2RayClientTransportPtr> {
                      seen = addr;
                      seen_path = options.websocket_options.path;
                      return adapter::V2RayClientTransportPtr(std::make_shared<NullClient>());
                    });
  auto options = Options("ws");
  options.websocket_options.path = "/tunnel";
  auto client = NewClientTransport(Context::Background(), nullptr, server, options, nullptr);
  auto refused = NewServerTransport(Context::Background(), nullptr, options, nullptr, nullptr);
  // Runs before the first ASSERT, which would return from the test and leave the slot filled.
  RegisterTransport("ws", nullptr, nullptr);
  ASSERT_TRUE(client.ok()) << client.error().Text();
  EXPECT_NE(*client, nullptr);
  EXPECT_EQ(seen, server);
  EXPECT_EQ(seen_path, "/tunnel");
  // Only the side that was registered exists.
  EXPECT_EQ(refused.error().Text(), "v2ray transport ws is not included in this build");
}

}  // namespace
}  // namespace corvane::v2ray
