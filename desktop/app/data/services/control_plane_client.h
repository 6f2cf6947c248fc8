#pragma once
// The mobile edition's account-service client: it asks the native side to
// carry each request over the physical network, outside a running tunnel,
// and falls back to the plain route when the native side cannot. The PC never
// makes one (its runner serves no such method), but the retry routine of the
// connection side knows it.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop/app/data/services/http.h"
#include "desktop/channel/method_channel.h"

namespace tarvo::app {

// The native side refused the physical network; the caller sees it as it is.
class TarvoPhysicalNetworkDenied : public ErrorNode {
 public:
  explicit TarvoPhysicalNetworkDenied(std::string message) : message(std::move(message)) {}
  std::string Text() const override { return "physical network denied: " + message; }
  std::string message;
};

class TarvoControlPlaneNetworkClient : public HttpClient {
 public:
  static constexpr int kDefaultRequestTimeoutMs = 10000;
  static constexpr int kPendingWaitMs = 45000;

  // vpn: the "tarvo/vpn" channel; none counts as nobody serving the method.
  explicit TarvoControlPlaneNetworkClient(channel::MethodChannel* vpn, bool allowDefaultRouteFallback = true);

  void Send(const HttpRequest& request, Done<Result<HttpResponse>> done) override;
  void Close() override;

  void setRequestTimeoutMs(int ms) { request_timeout_ms_ = ms; }
  int requestTimeoutMs() const { return request_timeout_ms_; }
  void markRequestTransportFailure();
  // Answers once the current physical request has ended, or a time-out
  // failure after 45 s.
  void waitForPendingPhysicalRequest(Done<Result<bool>> done);
  bool hasPendingPhysicalRequest() const { return !pending_->ended; }
  bool usesDefaultRoute() const { return default_route_; }
  bool transportFailed() const { return failed_; }

 private:
  struct Pending {
    bool ended = true;
    std::vector<std::function<void()>> waiters;
  };
  void SendByDefaultRoute(const HttpRequest& request, const std::string& url,
                          Done<Result<HttpResponse>> done);

  channel::MethodChannel* vpn_;
  bool allow_fallback_;
  int request_timeout_ms_ = kDefaultRequestTimeoutMs;
  bool closed_ = false;
  bool default_route_ = false;  // one-way: once set, the physical network is not asked again
  bool failed_ = false;
  std::shared_ptr<Pending> pending_ = std::make_shared<Pending>();
};

}  // namespace tarvo::app
