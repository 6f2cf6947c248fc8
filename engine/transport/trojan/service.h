#pragma once
// The Trojan server: reads a client's request, checks its key, and hands the
// flow on as a stream, a UDP flow or a multiplexed connection; a stream that
// does not begin with a known key goes to the fallback with its first bytes
// replayed.

#include <boost/asio/awaitable.hpp>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/adapter/upstream.h"
#include "engine/log/logger.h"
#include "engine/transport/trojan/protocol.h"

namespace corvane::trojan {

// "user already exists"
const Error& ErrUserExists();

// The user a flow authenticated as (its position in the inbound's list), or
// nullopt.
std::optional<int> UserFromContext(const ContextPtr& ctx);
ContextPtr ContextWithUser(const ContextPtr& ctx, int user);

class Service {
 public:
  // `fallback` takes streams that are not Trojan; none refuses them.
  Service(std::shared_ptr<adapter::UpstreamHandlerAdapterEx> handler,
          std::shared_ptr<adapter::UpstreamHandlerAdapterEx> fallback,
          std::shared_ptr<log::ContextLogger> logger);

  // Pairs users[i] with passwords[i]; the old tables stay on an error.
  Error UpdateUsers(const std::vector<int>& users, const std::vector<std::string>& passwords);

  // Reads the request and hands the flow on; the stream then belongs to the
  // handler. On an error the caller closes the stream (after a multiplexed
  // connection it is closed already).
  asio::awaitable<Error> NewConnection(ContextPtr ctx, adapter::StreamPtr conn, Socksaddr source,
                                       adapter::OnClose on_close);

 private:
  asio::awaitable<Error> Fallback(ContextPtr ctx, adapter::StreamPtr conn, std::vector<uint8_t> head,
                                  Socksaddr source, Error cause, adapter::OnClose on_close);

  std::map<int, HexKey> users_;
  std::map<HexKey, int> keys_;
  std::shared_ptr<adapter::UpstreamHandlerAdapterEx> handler_;
  std::shared_ptr<adapter::UpstreamHandlerAdapterEx> fallback_;
  std::shared_ptr<log::ContextLogger> logger_;
};

// Serves a multiplexed connection (smux, version 1, as a server) whose
// streams each begin with a command and a destination, until it ends; the
// error that ended it. on_close hears the closed-connection error once the
// connection is gone.
asio::awaitable<Error> HandleMuxConnection(ContextPtr ctx, adapter::StreamPtr conn, Socksaddr source,
                                           std::shared_ptr<adapter::UpstreamHandlerAdapterEx> handler,
                                           std::shared_ptr<log::ContextLogger> logger,
                                           adapter::OnClose on_close);

}  // namespace corvane::trojan
