#pragma once
// The VMess server: authenticates a request by its AEAD auth ID (or, for
// users with alter IDs, by the legacy time hash), reads the header and hands
// the flow on: a stream, a UDP flow, or the sessions of a multiplexed
// connection.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/adapter/upstream.h"
#include "engine/transport/vmess/protocol.h"

namespace corvane::vmess {

// The user a flow authenticated as (its position in the inbound's list).
std::optional<int> UserFromContext(const ContextPtr& ctx);

struct User {
  int index = 0;
  std::string uuid;  // any text: the UUID text rule applies
  int alter_id = 0;
};

struct ServiceOptions {
  TimeFunc time;  // the legacy tables' clock; empty: the system clock
  // The first read must hold a whole minimal request.
  bool header_protection = true;
};

class Service {
 public:
  Service(std::shared_ptr<adapter::UpstreamHandlerAdapterEx> handler, ServiceOptions options);
  ~Service();
  Error UpdateUsers(const std::vector<User>& users);
  // Rebuilds the legacy tables every 10 s while a user has alter IDs.
  Error Start(asio::any_io_executor executor);
  Error Close();
  // Reads and authenticates the request and hands the flow on; on an error
  // the caller closes the connection. A multiplexed connection is served
  // here until it ends, which is reported as "mux connection closed: " and
  // why.
  asio::awaitable<Error> NewConnection(ContextPtr ctx, adapter::StreamPtr conn, Socksaddr source,
                                       adapter::OnClose on_close);

  // The legacy table's window, for tests: [first, last] in Unix seconds.
  std::pair<int64_t, int64_t> LegacyWindow() const;
  // Rebuilds the legacy tables as the 10-second refresh does.
  void RefreshLegacy();

 private:
  struct AeadUser {
    int position;
    Bytes16 cmd_key;
    std::shared_ptr<AuthIDCipher> auth;
  };
  struct Legacy;

  bool SeenRecently(const Bytes16& auth_id, int64_t now);
  asio::awaitable<Result<ServerSession>> ReadAead(bufio::BufferedStream& in, const AeadUser& user,
                                                  const Bytes16& auth_id);
  asio::awaitable<Result<ServerSession>> ReadLegacy(bufio::BufferedStream& in, int position, int64_t time);

  std::shared_ptr<adapter::UpstreamHandlerAdapterEx> handler_;
  ServiceOptions options_;
  std::vector<User> users_;
  std::vector<AeadUser> aead_users_;
  // Shared with the refresh task, which may outlive a call into it.
  std::shared_ptr<Legacy> legacy_;

  std::mutex seen_mu_;
  std::unordered_map<std::string, int64_t> seen_;
  std::deque<std::pair<int64_t, std::string>> seen_order_;
  std::shared_ptr<asio::steady_timer> timer_;
};

}  // namespace corvane::vmess
