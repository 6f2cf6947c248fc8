// The "tarvo/vpn" handler alone, each call answered exactly once.

#include "desktop/runner/vpn_channel.h"

#include <gtest/gtest.h>

#include "desktop/channel/testing/reply_checker.h"

namespace tarvo::runner {
namespace {

using channel::MethodResult;
using channel::Value;
using channel::testing::ReplyChecker;

// Sends one call through the handler and hands back its result, whether it was answered at once or
// from a worker. The argument defaults to a null value.
MethodResult Call(const VpnChannelContext& context, const std::string& method, Value arg = {}) {
  return channel::testing::CallOnce(
      [&](const channel::MethodCall& call, channel::Reply reply) {
        HandleVpnCall(context, call, std::move(reply));
      },
      method, std::move(arg));
}

TEST(VpnChannel, MethodTable) {
  ControllerOptions options;
  // A directory that does not exist leaves no agent to run, so the answers below are those of an
  // idle controller.
  options.agent_dir = "/nonexistent";
  VpnChannelContext context{std::make_shared<WindowsVpnController>(std::move(options)), {}};

  // The refusal does not depend on the argument: null, a map with a config and a bare integer all
  // give the same error.
  for (Value arg : {Value(), Value(channel::Map{{"config", Value("x")}}), Value(int32_t{7})}) {
    auto r = Call(context, "startVpn", arg);
    EXPECT_EQ(r.kind, MethodResult::Kind::kError);
    EXPECT_EQ(r.code, "WINDOWS_TUN_RECIPE_REQUIRED");
    EXPECT_EQ(r.message, "Use startTunnel with a Windows profile and game targets.");
  }
  struct Row {
    const char* method;
    MethodResult::Kind kind;
    Value value;
  };
  // Stopping with nothing running still counts as success and yields true. The two latency rows
  // expect a null value, not a number.
  const Row rows[] = {
      {"stopVpn", MethodResult::Kind::kSuccess, Value(true)},
      {"isVpnRunning", MethodResult::Kind::kSuccess, Value(false)},
      {"measureLatency", MethodResult::Kind::kSuccess, Value()},
      {"measurePhysicalLatency", MethodResult::Kind::kSuccess, Value()},
      {"hasOtherVpnActive", MethodResult::Kind::kNotImplemented, Value()},  // a context without a scan
      {"requestControlPlaneOnPhysicalNetwork", MethodResult::Kind::kNotImplemented, Value()},
      {"startProxy", MethodResult::Kind::kNotImplemented, Value()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.method);
    auto r = Call(context, row.method);
    EXPECT_EQ(r.kind, row.kind);
    EXPECT_EQ(r.value, row.value);
  }

  // Adding a scan to the same context turns the method from not implemented into served, since the
  // handler tests the function on each call.
  context.other_vpn_active = [] { return true; };
  EXPECT_EQ(Call(context, "hasOtherVpnActive").value, Value(true));
}

TEST(VpnChannel, StopWorkerKeepsTheControllerAlive) {
  // Declared outside the block so that it outlives the context and can still take the worker's
  // answer.
  ReplyChecker checker;
  {
    ControllerOptions options;
    options.agent_dir = "/nonexistent";
    VpnChannelContext context{std::make_shared<WindowsVpnController>(std::move(options)), {}};
    HandleVpnCall(context, {"stopVpn", {}}, checker.MakeReply());
  }  // the window's references are gone; the worker holds its own
  ASSERT_TRUE(checker.WaitForAnswer());
  EXPECT_TRUE(checker.AnsweredOnce());
  EXPECT_EQ(checker.result().value, Value(true));
}

TEST(ReplyChecker, FailsOnAMissingOrASecondReply) {
  // The reply is destroyed unanswered, so the short wait ends with nothing received, and zero
  // answers do not count as one.
  ReplyChecker none;
  { channel::Reply dropped = none.MakeReply(); }
  EXPECT_FALSE(none.WaitForAnswer(std::chrono::milliseconds(10)));
  EXPECT_FALSE(none.AnsweredOnce());

  ReplyChecker twice;
  channel::Reply reply = twice.MakeReply();
  // The second answer on the same reply must spoil AnsweredOnce, even though the first was a valid
  // success.
  reply.Success(true);
  reply.Error("X", "second");
  EXPECT_FALSE(twice.AnsweredOnce());
}

}  // namespace
}  // namespace tarvo::runner
