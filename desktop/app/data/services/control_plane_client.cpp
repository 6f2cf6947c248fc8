/*
 * Sends account-service requests through a native method channel and, when that fails and fallback
 * is allowed, through the base class's plain HTTP route. Send checks the closed flag and the URL,
 * then records the request as pending; the channel's result ends that record, releases its waiters
 * and decides what the caller gets. Once a fallback has happened, later sends skip the channel.
 * Both routes derive their time limit from the request timeout stored in the client, so it has to
 * be set before Send.
 */
#include "desktop/app/data/services/control_plane_client.h"

#include <QTimer>
#include <QUrl>
#include <algorithm>

#include "desktop/app/core/settings.h"

namespace tarvo::app {

namespace {

using channel::Map;
using channel::MethodResult;
using channel::Value;

constexpr const char* kMethod = "requestControlPlaneOnPhysicalNetwork";
constexpr const char* kDenied = "CONTROL_PLANE_PHYSICAL_NETWORK_DENIED";
// 1 << 20 is 1048576 bytes, the 1 MiB that the plain route's failure text names, so the two have
// to change together.
constexpr size_t kResponseLimit = 1 << 20;

Error ClientFailure(HttpFailure::Kind kind, const char* text, const std::string& url) {
  return Error(std::make_shared<HttpFailure>(kind, text, url));
}

// Answers from the event loop, so a refused Send has returned before its callback runs.
void Later(Done<Result<HttpResponse>> done, Error error) {
  QTimer::singleShot(0, [done = std::move(done), error = std::move(error)] { done(error); });
}

int PortOf(const QUrl& url) { return url.port(443); }

// Only the account service's own API: its scheme, host and port, and the two
// path prefixes. A path that smuggles another authority in ("@host") parses
// to another host here and is refused.
bool InsideApi(const QUrl& url) {
  QUrl base(QString::fromStdString(Settings().account_base_url), QUrl::StrictMode);
  if (!url.isValid() || url.scheme() != "https" || url.host() != base.host() || PortOf(url) != PortOf(base))
    return false;
  // A path of "@" plus the base host itself passes the host check, because the real host has
  // become user info; this line refuses it.
  if (!url.userInfo().isEmpty()) return false;
  QString path = url.path();
  return path.startsWith("/api/tarvo/") || path.startsWith("/api/collections/");
}

}  // namespace

TarvoControlPlaneNetworkClient::TarvoControlPlaneNetworkClient(channel::MethodChannel* vpn,
                                                               bool allowDefaultRouteFallback)
    : vpn_(vpn), allow_fallback_(allowDefaultRouteFallback) {}

// Stops later sends only: a native request in flight still answers its caller, but a fallback
// after this point ends in the base class's "client closed" failure.
void TarvoControlPlaneNetworkClient::Close() {
  closed_ = true;
  HttpClient::Close();
}

void TarvoControlPlaneNetworkClient::markRequestTransportFailure() {
  if (!default_route_) failed_ = true;
}

void TarvoControlPlaneNetworkClient::waitForPendingPhysicalRequest(Done<Result<bool>> done) {
  if (pending_->ended) {
    QTimer::singleShot(0, [done = std::move(done)] { done(true); });
    return;
  }
  struct Wait {
    Done<Result<bool>> done;
    Deadline limit;
    // The request's end and the clock both come here. The first takes done and empties it, so the
    // second finds nothing to call.
    void Answer(Result<bool> r) {
      if (!done) return;
      limit.Cancel();
      auto cb = std::move(done);
      done = nullptr;
      cb(std::move(r));
    }
  };
  auto wait = std::make_shared<Wait>();
  wait->done = std::move(done);
  pending_->waiters.push_back([wait] { wait->Answer(true); });
  // Weakly: the request's end holds the wait, the clock only looks at it.
  wait->limit = Deadline(kPendingWaitMs, [weak = std::weak_ptr<Wait>(wait)] {
    if (auto w = weak.lock()) {
      w->Answer(
          Error(std::make_shared<HttpFailure>(HttpFailure::Kind::kTimeout, "pending physical request")));
    }
  });
}

void TarvoControlPlaneNetworkClient::Send(const HttpRequest& request, Done<Result<HttpResponse>> done) {
  const std::string url = Settings().account_base_url + request.path;
  if (closed_)
    return Later(std::move(done),
                 ClientFailure(HttpFailure::Kind::kTransport, "Control-plane client is closed", url));
  if (!InsideApi(QUrl(QString::fromStdString(url), QUrl::StrictMode))) {
    return Later(std::move(done), ClientFailure(HttpFailure::Kind::kTransport,
                                                "Request is outside the Tarvo control-plane API", url));
  }
  if (default_route_) return SendByDefaultRoute(request, url, std::move(done));

  auto pending = std::make_shared<Pending>();
  pending->ended = false;
  pending_ = pending;
  Map headers;
  for (const auto& [name, value] : request.headers) headers.emplace_back(name, value);
  // The native side gets 500 ms less than the caller's limit but at least 1000: 10000 gives 9500,
  // while 1200 gives 700 and is raised to 1000. A missing body goes out as empty text.
  Map argument{{"method", request.method},
               {"url", url},
               {"headers", std::move(headers)},
               {"body", request.body.value_or("")},
               {"timeoutMillis", static_cast<int64_t>(std::max(1000, request_timeout_ms_ - 500))}};
  // The callback keeps the client alive until the native side replies. shared_from_this needs the
  // client to be owned by a shared_ptr.
  auto self = std::static_pointer_cast<TarvoControlPlaneNetworkClient>(shared_from_this());
  auto on_result = [self, pending, request, url, done = std::move(done)](const MethodResult& r) mutable {
    // The record ends before any waiter or the caller runs, so both see no pending request. A
    // newer Send may have replaced pending_ meanwhile, and its record must stay.
    pending->ended = true;
    auto waiters = std::move(pending->waiters);
    if (self->pending_ == pending) self->pending_ = std::make_shared<Pending>();
    for (auto& w : waiters) w();

    if (r.kind == MethodResult::Kind::kSuccess) {
      const Value* status = r.value.Find("statusCode");
      const Value* body = r.value.Find("body");
      // A malformed success neither sets failed_ nor falls back; the caller gets a transport
      // failure.
      if (!status || !status->AsInteger() || !body || !body->AsText()) {
        return done(
            ClientFailure(HttpFailure::Kind::kTransport, "Invalid Tarvo control-plane response", url));
      }
      return done(HttpResponse{static_cast<int>(*status->AsInteger()), *body->AsText()});
    }
    self->failed_ = true;
    // Tested before the fallback, so a denial reaches the caller even when the plain route is
    // allowed.
    if (r.kind == MethodResult::Kind::kError && r.code == kDenied) {
      return done(Error(std::make_shared<TarvoPhysicalNetworkDenied>(r.message)));
    }
    if (self->allow_fallback_) {
      self->default_route_ = true;
      return self->SendByDefaultRoute(request, url, std::move(done));
    }
    const char* text = r.kind == MethodResult::Kind::kError
                           ? "Physical control-plane transport failed"
                           : "Physical control-plane transport is unavailable";
    done(ClientFailure(HttpFailure::Kind::kTransport, text, url));
  };
  if (vpn_ == nullptr) {
    QTimer::singleShot(0, [on_result = std::move(on_result)]() mutable { on_result(MethodResult{}); });
    return;
  }
  vpn_->Invoke(kMethod, Value(std::move(argument)), std::move(on_result));
}

void TarvoControlPlaneNetworkClient::SendByDefaultRoute(const HttpRequest& request, const std::string& url,
                                                        Done<Result<HttpResponse>> done) {
  HttpRequest copy = request;
  // One limit for the whole exchange, a little inside the caller's, so this
  // answer comes before the caller gives up on it.
  copy.head_timeout_ms = std::max(0, request_timeout_ms_ - 250);
  copy.body_timeout_ms = -1;
  copy.body_limit = kResponseLimit;
  // The qualified call bypasses the override; a plain Send would come back here without end.
  HttpClient::Send(copy, [url, done = std::move(done)](Result<HttpResponse> r) {
    if (!r.ok()) {
      auto* f = r.error().As<HttpFailure>();
      if (f && f->kind == HttpFailure::Kind::kTooLarge) {
        return done(
            ClientFailure(HttpFailure::Kind::kTooLarge, "Control-plane response exceeds 1 MiB limit", url));
      }
    }
    done(std::move(r));
  });
}

}  // namespace tarvo::app
