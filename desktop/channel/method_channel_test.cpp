// The channel between the UI and the runner: values by copy, one answer per
// call, handlers and answers on the UI thread whoever gives them.

#include "desktop/channel/method_channel.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <QTimer>
#include <vector>

namespace tarvo::channel {
namespace {

// app_ keeps references to argc_ and argv_, so both are declared before it and outlive it. The
// channels in the tests post to ui_, which lives on the thread that runs the test.
class ChannelTest : public ::testing::Test {
 protected:
  // Runs the UI loop until n answers arrived or a second passed.
  std::vector<MethodResult> Answers(MethodChannel& channel, const std::string& method, Value arg,
                                    size_t n = 1) {
    std::vector<MethodResult> got;
    QEventLoop loop;
    channel.Invoke(method, std::move(arg), [&](const MethodResult& r) {
      EXPECT_EQ(QThread::currentThread(), app_.thread());
      got.push_back(r);
      if (got.size() >= n) loop.quit();
    });
    // Bounds the wait, so a lost answer shows up as a short result rather than a hang. With loop
    // as the context object, the timer cannot fire into a loop that has already been destroyed.
    QTimer::singleShot(1000, &loop, &QEventLoop::quit);
    loop.exec();
    return got;
  }

  int argc_ = 1;
  char name_[8] = "test";
  char* argv_[1] = {name_};
  QCoreApplication app_{argc_, argv_};
  QObject ui_;
};

TEST_F(ChannelTest, ValuesCrossByCopy) {
  MethodChannel channel("tarvo/test", &ui_);
  Value seen;
  channel.SetHandler([&](const MethodCall& call, Reply reply) {
    EXPECT_EQ(QThread::currentThread(), app_.thread());
    seen = call.argument;
    reply.Success(call.argument);
  });
  Map map = {{"null", Value()},
             {"bool", Value(true)},
             {"i32", Value(int32_t{-5})},
             {"i64", Value(int64_t{1} << 40)},
             {"text", Value("héllo")},
             {"bytes", Value(Bytes{0, 255, 7})},
             {"list", Value(List{Value(int32_t{1}), Value("two")})}};
  Value arg(map);
  auto got = Answers(channel, "echo", arg);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, MethodResult::Kind::kSuccess);
  EXPECT_EQ(got[0].value, arg);
  EXPECT_EQ(seen, arg);

  EXPECT_EQ(arg.Find("i32")->AsInteger(), -5);
  // 1 << 40 does not fit in 32 bits, so this covers the 64-bit branch of AsInteger, as -5 covers
  // the 32-bit one.
  EXPECT_EQ(arg.Find("i64")->AsInteger(), int64_t{1} << 40);
  EXPECT_FALSE(arg.Find("text")->AsInteger());
  EXPECT_EQ(arg.Find("missing"), nullptr);
  EXPECT_EQ(Value("x").Find("x"), nullptr);  // not a map
}

TEST_F(ChannelTest, WorkerAnswersReachTheUiThreadOnce) {
  MethodChannel channel("tarvo/test", &ui_);
  channel.SetHandler([](const MethodCall&, Reply reply) {
    RunDetached(std::move(reply), [](Reply r) {
      EXPECT_NE(QThread::currentThread(), QCoreApplication::instance()->thread());
      r.Error("CODE", "message");
      r.Success(true);  // a faulty second answer never reaches the caller
    });
  });
  // Asking for two answers when only one may come keeps the loop running for the full second,
  // which gives a wrongly delivered second answer time to be counted.
  auto got = Answers(channel, "work", {}, 2);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, MethodResult::Kind::kError);
  EXPECT_EQ(got[0].code, "CODE");
  EXPECT_EQ(got[0].message, "message");
}

TEST_F(ChannelTest, WithoutHandlerEveryCallIsNotImplemented) {
  MethodChannel channel("tarvo/test", &ui_);
  auto got = Answers(channel, "anything", Value(true));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, MethodResult::Kind::kNotImplemented);
}

TEST_F(ChannelTest, AnswersAfterTheUiIsGoneAreDropped) {
  auto* ui = new QObject;
  MethodChannel channel("tarvo/test", ui);
  // Reply has no default constructor, so an empty one stands here until the handler moves the real
  // reply into it.
  Reply kept(nullptr);
  bool handled = false;
  channel.SetHandler([&](const MethodCall&, Reply reply) {
    handled = true;
    kept = std::move(reply);
  });
  bool called = false;
  channel.Invoke("later", {}, [&](const MethodResult&) { called = true; });
  // Runs the queued handler, which keeps the reply without answering, so the call is still open
  // when ui is deleted.
  QCoreApplication::processEvents();
  ASSERT_TRUE(handled);
  delete ui;
  kept.Success(true);
  // Gives a wrongly queued callback its chance to run; without this pass, called would be false
  // whatever the channel did.
  QCoreApplication::processEvents();
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace tarvo::channel
