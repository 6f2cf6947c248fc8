#include "desktop/app/data/services/http.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTimer>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "desktop/app/core/settings.h"

namespace tarvo::app {

std::string HttpFailure::Text() const {
  std::string text;
  switch (kind) {
    case Kind::kTimeout:
      text = "no answer in time: " + detail;
      break;
    case Kind::kTooLarge:
      text = "answer too large: " + detail;
      break;
    case Kind::kTransport:
      text = "transport: " + detail;
      break;
  }
  if (!url.empty()) text += ", uri=" + url;
  return text;
}

namespace {

Error Fail(HttpFailure::Kind kind, std::string detail) {
  return Error(std::make_shared<HttpFailure>(kind, std::move(detail)));
}

QSslConfiguration TlsConfiguration() {
  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
  const std::string& ca = Settings().extra_ca_file;
  if (!ca.empty()) {
    auto certs = QSslCertificate::fromPath(QString::fromStdString(ca), QSsl::Pem);
    auto all = tls.caCertificates();
    all.append(certs);
    tls.setCaCertificates(all);
  }
  return tls;
}

// One exchange's state; it lives as long as the reply does.
struct Exchange {
  QPointer<QNetworkReply> reply;
  Done<Result<HttpResponse>> done;
  QElapsedTimer clock;
  QTimer timer;
  std::string body;
  bool head_seen = false;
  bool finished = false;
  Error failure;  // set before an abort of our own
};

}  // namespace

HttpClient::HttpClient() : manager_(std::make_unique<QNetworkAccessManager>()) {
  manager_->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

HttpClient::~HttpClient() {
  callers_->silenced = true;
  HttpClient::Close();
}

void HttpClient::Close() {
  if (!manager_) return;
  // Taken first: an abort below may answer at once, and a Close from that
  // answer must find the client closed.
  std::unique_ptr<QNetworkAccessManager> m = std::move(manager_);
  for (QNetworkReply* r : m->findChildren<QNetworkReply*>()) r->abort();
  // The manager owns a thread of its own, which must end before the process
  // does: left running into the process's exit, it reads what the exit has
  // already freed. So it goes now, unless a caller is inside one of its
  // replies' signals, where deleting the reply would pull it from under the
  // signal: then the loop deletes it. While the application object is being
  // torn down, Qt destroys pending queued calls under its posted-event lock,
  // which both a deletion and a post would take again: the manager is then
  // left to the process's end.
  if (QCoreApplication::closingDown()) {
    (void)m.release();
  } else if (callers_->answering > 0) {
    m.release()->deleteLater();
  }
}

void HttpClient::Send(const HttpRequest& request, Done<Result<HttpResponse>> done) {
  if (!manager_) {
    QTimer::singleShot(
        0, [done = std::move(done)] { done(Fail(HttpFailure::Kind::kTransport, "client closed")); });
    return;
  }
  QNetworkRequest req(
      QUrl(QString::fromStdString(Settings().account_base_url + request.path), QUrl::StrictMode));
  req.setSslConfiguration(TlsConfiguration());
  req.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
  req.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  for (const auto& [name, value] : request.headers) {
    req.setRawHeader(QByteArray::fromStdString(name), QByteArray::fromStdString(value));
  }
  QByteArray body = request.body ? QByteArray::fromStdString(*request.body) : QByteArray();
  QNetworkReply* reply = manager_->sendCustomRequest(req, QByteArray::fromStdString(request.method),
                                                     request.body ? body : QByteArray());
  auto ex = std::make_shared<Exchange>();
  ex->reply = reply;
  ex->done = std::move(done);
  ex->clock.start();
  ex->timer.setSingleShot(true);
  ex->timer.setTimerType(Qt::PreciseTimer);

  auto finish = [ex, callers = callers_](Result<HttpResponse> r) {
    if (ex->finished) return;
    ex->finished = true;
    if (callers->silenced) return;
    ex->timer.stop();
    ++callers->answering;
    {
      // Destroyed inside the count too: it may hold the client's last owner.
      auto cb = std::move(ex->done);
      cb(std::move(r));
    }
    --callers->answering;
  };
  auto abort_with = [ex](Error e) {
    if (ex->finished || !ex->reply) return;
    ex->failure = std::move(e);
    ex->reply->abort();  // finished follows and reports the failure
  };

  QObject::connect(&ex->timer, &QTimer::timeout, reply, [abort_with, ex] {
    abort_with(Fail(HttpFailure::Kind::kTimeout, ex->head_seen ? "body" : "head"));
  });
  ex->timer.start(request.head_timeout_ms);

  int body_ms = request.body_timeout_ms;
  size_t limit = request.body_limit;
  QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [ex, body_ms, limit, abort_with] {
    if (ex->head_seen) return;
    ex->head_seen = true;
    // A declared length over the limit fails at once, before any body is read.
    QVariant length = ex->reply->header(QNetworkRequest::ContentLengthHeader);
    if (length.isValid() && length.toULongLong() > limit) {
      return abort_with(
          Fail(HttpFailure::Kind::kTooLarge, "declared over " + std::to_string(limit) + " bytes"));
    }
    if (body_ms >= 0) ex->timer.start(body_ms);
  });
  QObject::connect(reply, &QNetworkReply::readyRead, reply, [ex, limit, abort_with] {
    QByteArray chunk = ex->reply->readAll();
    if (ex->body.size() + static_cast<size_t>(chunk.size()) > limit) {
      return abort_with(Fail(HttpFailure::Kind::kTooLarge, "over " + std::to_string(limit) + " bytes"));
    }
    ex->body.append(chunk.constData(), static_cast<size_t>(chunk.size()));
  });
  QObject::connect(reply, &QNetworkReply::finished, reply, [ex, finish, limit] {
    QNetworkReply* r = ex->reply;
    if (ex->failure) {
      finish(ex->failure);
    } else {
      QByteArray rest = r->readAll();
      QVariant status = r->attribute(QNetworkRequest::HttpStatusCodeAttribute);
      bool broken = r->error() != QNetworkReply::NoError && !status.isValid();
      // An error below the protocol (reset, TLS, refused) is no answer even
      // when a status line had arrived before it.
      if (!broken && r->error() != QNetworkReply::NoError &&
          r->error() < QNetworkReply::ContentAccessDenied && r->error() != QNetworkReply::NoError)
        broken = true;
      if (broken) {
        finish(Fail(HttpFailure::Kind::kTransport, r->errorString().toStdString()));
      } else if (ex->body.size() + static_cast<size_t>(rest.size()) > limit) {
        finish(Fail(HttpFailure::Kind::kTooLarge, "over " + std::to_string(limit) + " bytes"));
      } else {
        ex->body.append(rest.constData(), static_cast<size_t>(rest.size()));
        finish(HttpResponse{status.toInt(), std::move(ex->body)});
      }
    }
    r->deleteLater();
  });
}

}  // namespace tarvo::app
