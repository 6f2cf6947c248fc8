#pragma once
// The HTTP proxy server side shared by the mixed and HTTP inbounds: CONNECT,
// upgrade and plain forwarding, with optional Basic proxy authentication.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/adapter/adapter.h"
#include "engine/common/bufio/buffered.h"
#include "engine/protocol/common/proxy_inbound.h"

namespace corvane::http {

struct Request {
  std::string method;
  std::string target;
  int major = 1, minor = 1;
  std::vector<std::pair<std::string, std::string>> headers;

  // The first value of a header (case-insensitive name), or empty.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Remove(std::string_view name);
  void Set(std::string name, std::string value);
};

// Reads one request head (request line and headers).
boost::asio::awaitable<Result<Request>> ReadRequest(bufio::BufferedStream& in);

// Serves requests from one client until it hands the connection on, closes,
// or fails. An error means the answer, if any, was written.
boost::asio::awaitable<Error> HandleConnection(ContextPtr ctx, std::shared_ptr<bufio::BufferedStream> conn,
                                               std::shared_ptr<common::Authenticator> auth,
                                               adapter::InboundContext metadata, adapter::OnClose on_close,
                                               const common::Handler& handler);

}  // namespace corvane::http
