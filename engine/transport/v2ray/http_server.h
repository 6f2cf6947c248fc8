#pragma once
// What the transports served over the shared HTTP server (ws, httpupgrade,
// http, grpc) have alike: the server's life, TCP only, and the refusal that
// answers and logs.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "engine/adapter/v2ray.h"
#include "engine/common/httpserver/server.h"
#include "engine/log/logger.h"

namespace corvane::v2ray {

namespace asio = boost::asio;

class HTTPServerTransport : public adapter::V2RayServerTransport,
                            public std::enable_shared_from_this<HTTPServerTransport> {
 public:
  Error Close() override;
  std::vector<std::string> Network() const override { return {"tcp"}; }
  asio::awaitable<Error> Serve(int listener) override;
  asio::awaitable<Error> ServePacket(int socket) override;

  // Makes the server; call once, when a shared pointer owns the transport.
  // Requests and HTTP/2 connections (with `h2`) reach it through a weak
  // reference: one still being served when the transport is gone ends there.
  void Start(bool h2);

 protected:
  // `read_header_timeout` zero: no limit on the head's arrival.
  HTTPServerTransport(ContextPtr ctx, std::shared_ptr<log::ContextLogger> logger, tls::ServerConfigPtr tls,
                      std::chrono::nanoseconds read_header_timeout);

  // Without an override, every HTTP/1 request gets 404.
  virtual asio::awaitable<void> ServeHTTP(const httpserver::Request& req, httpserver::ResponseWriter& w);
  virtual asio::awaitable<void> ServeH2(ContextPtr ctx, adapter::StreamPtr conn);

  // Answers `status` with `fields` when it is above 0, and logs `err`.
  asio::awaitable<void> Refuse(const httpserver::Request& req, httpserver::ResponseWriter& w, int status,
                               const Error& err, const httpserver::Fields& fields = {});

  std::shared_ptr<log::ContextLogger> logger_;

 private:
  httpserver::Options options_;  // until Start
  std::shared_ptr<httpserver::Server> http_;
};

}  // namespace corvane::v2ray
