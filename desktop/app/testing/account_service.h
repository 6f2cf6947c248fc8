#pragma once
// The fake account service of tests/account_service/ run for one test: it
// starts on a free loopback port with its own CA, the app's settings point at
// it, and the test scripts answers and reads back what was sent.

#include <gtest/gtest.h>

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <nlohmann/json.hpp>
#include <string>

#include "desktop/app/core/settings.h"
#include "desktop/app/data/services/http.h"
#include "desktop/app/testing/await.h"
#include "engine/common/json.h"

namespace tarvo::app::testing {

class FakeAccountService {
 public:
  FakeAccountService() {
    process_.setProgram("python3");
    process_.setArguments({TARVO_FAKE_ACCOUNT_SERVICE, "--dir", dir_.path()});
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.start();
    if (!process_.waitForStarted(10000) || !process_.waitForReadyRead(20000)) {
      ADD_FAILURE() << "the fake account service did not start";
      return;
    }
    QString line = QString::fromUtf8(process_.readLine()).trimmed();
    QStringList parts = line.split(' ');
    if (parts.size() != 3 || parts[0] != "READY") {
      ADD_FAILURE() << "the fake account service said " << line.toStdString();
      return;
    }
    port = parts[1].toInt();
    saved_ = Settings();
    MutableSettings().account_base_url = "https://127.0.0.1:" + std::to_string(port);
    MutableSettings().extra_ca_file = parts[2].toStdString();
  }

  ~FakeAccountService() {
    MutableSettings() = saved_;
    process_.closeWriteChannel();
    if (!process_.waitForFinished(5000)) {
      process_.kill();
      process_.waitForFinished(5000);
    }
  }

  // Sends a control object; answers what the service answered.
  corvane::JsonValue Control(const corvane::JsonValue& c) { return Call("POST", "/__control", c.dump()); }
  void Reset() { Call("POST", "/__reset", "{}"); }
  // Every request so far: method, path, headers (pairs in order), body.
  corvane::JsonValue Requests() { return Call("GET", "/__requests", std::nullopt); }
  // Queues answers for "METHOD /path".
  void Script(const std::string& key, const corvane::JsonValue& answers) {
    Control(corvane::JsonValue{{"script", corvane::JsonValue{{key, answers}}}});
  }

  int port = 0;

 private:
  corvane::JsonValue Call(const std::string& method, const std::string& path,
                          std::optional<std::string> body) {
    auto client = std::make_shared<HttpClient>();
    HttpRequest req{method, path, {{"Content-Type", "application/json"}}, std::move(body), 10000};
    auto r = Await<Result<HttpResponse>>([&](auto done) { client->Send(req, done); });
    if (!r || !r->ok() || (*r)->status != 200) {
      ADD_FAILURE() << "control call " << path << " failed";
      return {};
    }
    return nlohmann::ordered_json::parse((*r)->body);
  }

  QTemporaryDir dir_;
  QProcess process_;
  AppSettings saved_;
};

}  // namespace tarvo::app::testing
