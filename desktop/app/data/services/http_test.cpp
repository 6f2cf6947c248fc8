// The client's network access manager runs a thread of its own. Left running
// into the process's exit, that thread reads what the exit has freed, so a
// client that goes must take it along, even when nothing runs the loop again.

#include "desktop/app/data/services/http.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <chrono>
#include <thread>

#include "desktop/app/testing/account_service.h"
#include "desktop/app/testing/await.h"

namespace tarvo::app {
namespace {

using testing::Await;

int ManagerThreads() {
  int n = 0;
  for (const QString& task : QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    QFile comm("/proc/self/task/" + task + "/comm");
    if (comm.open(QIODevice::ReadOnly) && comm.readAll().startsWith("QNetworkAccess")) ++n;
  }
  return n;
}

// A thread that has been told to end leaves the task list a moment after it
// says so; the loop is never run here, so nothing else could end it.
bool ManagerThreadsFallTo(int n) {
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ManagerThreads() > n && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return ManagerThreads() == n;
}

class AccountHttpClientTest : public ::testing::Test {
 protected:
  HttpRequest Get() {
    HttpRequest req;
    req.path = "/__requests";
    return req;
  }

  testing::TestApp app_;
  testing::FakeAccountService service;
};

TEST_F(AccountHttpClientTest, TheManagersThreadGoesWithTheClient) {
  int before = ManagerThreads();
  auto client = std::make_shared<HttpClient>();
  auto r = Await<Result<HttpResponse>>([&](auto done) { client->Send(Get(), done); });
  ASSERT_TRUE(r && r->ok());
  EXPECT_EQ(ManagerThreads(), before + 1);

  client.reset();
  EXPECT_TRUE(ManagerThreadsFallTo(before));
}

TEST_F(AccountHttpClientTest, ClosedAndDroppedInsideItsOwnAnswer) {
  int before = ManagerThreads();
  auto client = std::make_shared<HttpClient>();
  auto r = Await<Result<HttpResponse>>([&](auto done) {
    client->Send(Get(), [&client, done](Result<HttpResponse> got) {
      client->Close();
      client.reset();  // the last owner, while the reply's signal is still on the stack
      done(std::move(got));
    });
  });
  ASSERT_TRUE(r && r->ok());
  EXPECT_EQ(client, nullptr);

  // Deleted by the loop once the signal has returned.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(ManagerThreadsFallTo(before));
}

TEST_F(AccountHttpClientTest, AClosedClientAnswersEveryRequestWithAFailure) {
  auto client = std::make_shared<HttpClient>();
  client->Close();
  auto r = Await<Result<HttpResponse>>([&](auto done) { client->Send(Get(), done); });
  ASSERT_TRUE(r);
  ASSERT_FALSE(r->ok());
  auto* failure = r->error().As<HttpFailure>();
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->Text(), "transport: client closed");
}

}  // namespace
}  // namespace tarvo::app
