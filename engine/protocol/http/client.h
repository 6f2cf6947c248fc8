#pragma once
// The HTTP CONNECT client: a tunnel to a destination through an upstream
// HTTP proxy, with optional Basic credentials and extra request headers.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/adapter/router.h"

namespace corvane::http {

struct ClientOptions {
  std::shared_ptr<adapter::Dialer> dialer;
  Socksaddr server;
  std::string username;
  std::string password;
  // Sent as "Host" in place of the destination when it names another host.
  std::string host;
  // The request target in place of the destination.
  std::string path;
  std::vector<std::pair<std::string, std::vector<std::string>>> headers;
};

class Client {
 public:
  // Refuses header names and values that would break the request's framing.
  static Result<std::shared_ptr<Client>> New(ClientOptions options);

  // Only "tcp" networks; the tunnel stream delivers any bytes the proxy sent
  // behind its answer first.
  boost::asio::awaitable<Result<adapter::StreamPtr>> DialContext(ContextPtr ctx, std::string network,
                                                                 Socksaddr destination);

  // The request head sent for a destination (tests read it).
  Result<std::string> RequestHead(const Socksaddr& destination) const;

 private:
  explicit Client(ClientOptions options) : options_(std::move(options)) {}
  ClientOptions options_;
};

}  // namespace corvane::http
