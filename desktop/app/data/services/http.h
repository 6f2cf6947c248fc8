#pragma once
// One HTTPS exchange with the account service through Qt Network, bounded in
// time and size: the UI never waits without a limit and never holds an
// unbounded answer. Redirects are answers of their own, never followed.

#include <QObject>
#include <cstddef>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "desktop/app/core/async.h"
#include "desktop/app/data/services/json_text.h"
#include "engine/common/json.h"

class QNetworkAccessManager;

namespace tarvo::app {

inline constexpr size_t kAnswerLimit = 1 << 20;

struct HttpRequest {
  std::string method = "GET";
  std::string path;  // appended to the account service base URL as it stands
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
  std::optional<std::string> body;
  int head_timeout_ms = 25000;
  // Further time for the body once the head has come; negative: what is left
  // of the head's limit (one limit for the whole exchange).
  int body_timeout_ms = -1;
  size_t body_limit = kAnswerLimit;
};

struct HttpResponse {
  int status = 0;
  std::string body;
};

// A failure of the exchange itself: no answer came, or it broke or overflowed.
class HttpFailure : public ErrorNode {
 public:
  enum class Kind { kTimeout, kTransport, kTooLarge };
  HttpFailure(Kind kind, std::string detail, std::string url = {})
      : kind(kind), detail(std::move(detail)), url(std::move(url)) {}
  std::string Text() const override;
  Kind kind;
  std::string detail;
  std::string url;  // the request's, when the client names it
};

// A client: one network access manager. Closing it aborts what it still has
// in flight; those exchanges answer with a transport failure. Destroying it
// aborts them without an answer: nobody is left to take one. A client that
// carries requests another way derives from it and keeps this one as its
// plain route.
class HttpClient : public std::enable_shared_from_this<HttpClient> {
 public:
  HttpClient();
  virtual ~HttpClient();
  virtual void Send(const HttpRequest& request, Done<Result<HttpResponse>> done);
  virtual void Close();

 private:
  std::unique_ptr<QNetworkAccessManager> manager_;
  struct Callers {
    bool silenced = false;  // destroyed: nobody is left to take an answer
    int answering = 0;      // answers being delivered, inside a reply's signal
  };
  std::shared_ptr<Callers> callers_ = std::make_shared<Callers>();
};

}  // namespace tarvo::app
