#pragma once
// The VLESS server: reads a request, finds its user by UUID, checks the
// flow, and hands the flow on: a stream, a UDP flow, or the UDP sessions of
// a multiplexed connection.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/adapter/upstream.h"
#include "engine/log/logger.h"
#include "engine/transport/vless/protocol.h"

namespace corvane::vless {

// The user a flow authenticated as (its position in the inbound's list).
std::optional<int> UserFromContext(const ContextPtr& ctx);

struct User {
  int index = 0;
  std::string uuid;  // any text: the UUID text rule applies
  std::string flow;
};

class Service {
 public:
  Service(std::shared_ptr<adapter::UpstreamHandlerAdapterEx> handler,
          std::shared_ptr<log::ContextLogger> logger);
  void UpdateUsers(const std::vector<User>& users);
  // Reads and checks the request and hands the flow on; on an error the
  // caller closes the connection. A multiplexed connection is served here
  // until it ends, which is reported as "mux connection closed: " and why.
  asio::awaitable<Error> NewConnection(ContextPtr ctx, adapter::StreamPtr conn, Socksaddr source,
                                       adapter::OnClose on_close);

 private:
  std::vector<std::pair<Uuid, User>> users_;
  std::shared_ptr<adapter::UpstreamHandlerAdapterEx> handler_;
  std::shared_ptr<log::ContextLogger> logger_;
};

}  // namespace corvane::vless
