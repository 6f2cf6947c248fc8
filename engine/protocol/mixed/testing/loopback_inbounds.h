#pragma once
// The two mixed inbounds that tests with real clients talk to: one open, one
// that asks for the user "alice" with the password "pa:ss".
#include <memory>
#include <string>

#include "engine/protocol/mixed/inbound.h"
#include "engine/testing/runtime.h"

namespace corvane::mixed {

struct LoopbackInbounds {
  LoopbackInbounds(testing::Runtime& rt, std::shared_ptr<adapter::ConnectionRouterEx> router,
                   std::shared_ptr<log::ContextLogger> logger)
      : open(Start(rt, router, logger, false)), locked(Start(rt, router, logger, true)) {}
  ~LoopbackInbounds() {
    if (open) open->Close();
    if (locked) locked->Close();
  }
  // The options name no port, so callers read the bound one from the running listener.
  std::string OpenPort() const { return std::to_string(open->GetListener()->TCPAddr().port); }
  std::string LockedPort() const { return std::to_string(locked->GetListener()->TCPAddr().port); }

  std::shared_ptr<Inbound> open, locked;

 private:
  static std::shared_ptr<Inbound> Start(testing::Runtime& rt,
                                        std::shared_ptr<adapter::ConnectionRouterEx> router,
                                        std::shared_ptr<log::ContextLogger> logger, bool users) {
    HTTPMixedInboundOptions o;
    o.listen.listen = *IPAddr::Parse("127.0.0.1");
    if (users) {
      common::User u;
      u.username = "alice";
      u.password = "pa:ss";
      o.users.push_back(u);
    }
    auto in = Inbound::New(rt.ctx, std::move(router), std::move(logger), "mixed-in", o);
    // EXPECT rather than ASSERT: the ASSERT macros return void and do not compile in a function
    // that returns a value.
    EXPECT_TRUE(in) << in.error().Text();
    if (!in) return nullptr;
    EXPECT_FALSE((*in)->Start(adapter::StartStateStart));
    return *in;
  }
};

}  // namespace corvane::mixed
