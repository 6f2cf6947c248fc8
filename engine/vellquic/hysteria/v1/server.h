#pragma once
// The Hysteria (v1) server: QUIC connections on a packet socket, each
// authenticated by the client's hello on its first stream, then serving its
// further streams as TCP connections and UDP sessions for the handler.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/adapter/conn.h"
#include "engine/common/context.h"
#include "engine/log/logger.h"
#include "engine/vellquic/hysteria2/server.h"
#include "engine/vellquic/quic.h"

namespace corvane::vellquic::hysteria {

namespace asio = boost::asio;
// The handler's contexts carry the user's position (UserFromContext).
using hysteria2::ServerHandler;
using hysteria2::UserFromContext;

struct ServiceOptions {
  ContextPtr Context;
  std::shared_ptr<log::Logger> Logger;
  bool BrutalDebug = false;
  uint64_t SendBPS = 0;     // bytes per second; must be set
  uint64_t ReceiveBPS = 0;  // bytes per second; must be set
  std::string XPlusPassword;
  std::shared_ptr<ServerTLSConfig> TLSConfig;
  bool UDPDisabled = false;
  std::chrono::nanoseconds UDPTimeout{std::chrono::minutes(5)};
  std::shared_ptr<ServerHandler> Handler;
  uint64_t ConnReceiveWindow = 0;    // 0: 20 MiB
  uint64_t StreamReceiveWindow = 0;  // 0: 8 MiB
  int64_t MaxIncomingStreams = 0;    // 0 or less: 2^60
  bool DisableMTUDiscovery = false;
};

class ServerSession;

class Service : public std::enable_shared_from_this<Service> {
 public:
  // "missing upload speed configuration", "missing download speed
  // configuration". A TLS configuration without protocols gets "hysteria".
  static Result<std::shared_ptr<Service>> New(asio::any_io_executor executor, ServiceOptions options);
  ~Service();

  // users and auths pair up by position; a text given twice maps to its
  // last user.
  void UpdateUsers(const std::vector<int>& users, const std::vector<std::string>& auths);
  // Serves on socket until Close; does not block.
  Error Start(std::shared_ptr<tarvo::quic::PacketSocket> socket);
  // Closes the listener; before Start, nothing to do.
  Error Close();

  const tarvo::quic::Config& QuicConfig() const { return quic_config_; }

 private:
  friend class ServerSession;
  Service(asio::any_io_executor executor, ServiceOptions options);
  // What takes each accepted connection while the service lives.
  static std::function<bool(QuicConnectionPtr)> Serving(std::weak_ptr<Service> weak);
  std::optional<int> LookupUser(const std::string& auth) const;

  asio::any_io_executor executor_;
  ContextPtr ctx_;
  std::shared_ptr<log::Logger> logger_;
  bool brutal_debug_;
  uint64_t send_bps_;
  uint64_t receive_bps_;
  std::string xplus_password_;
  std::shared_ptr<ServerTLSConfig> tls_config_;
  bool udp_disabled_;
  std::chrono::nanoseconds udp_timeout_;
  std::shared_ptr<ServerHandler> handler_;
  tarvo::quic::Config quic_config_;

  hysteria2::UsersBySecret users_;
  // A source that keeps guessing is refused unchecked for a while.
  hysteria2::FailedAuthBudget failures_;

  hysteria2::ServiceListener listener_;
};

}  // namespace corvane::vellquic::hysteria
