#pragma once
// The TUIC (version 5) server: QUIC connections on a packet socket, each
// authenticated by a token on a unidirectional stream; connect streams go to
// the handler as TCP connections, associations as packet connections,
// answered in the mode in which they arrived.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/uuid.h"
#include "engine/common/context.h"
#include "engine/log/logger.h"
#include "engine/vellquic/hysteria2/server.h"
#include "engine/vellquic/quic.h"

namespace corvane::vellquic::tuic {

namespace asio = boost::asio;
using hysteria2::ServerHandler;
using hysteria2::UserFromContext;

inline constexpr std::chrono::seconds kDefaultAuthTimeout{3};

struct ServiceOptions {
  ContextPtr Context;
  std::shared_ptr<log::Logger> Logger;
  std::shared_ptr<ServerTLSConfig> TLSConfig;
  std::string CongestionControl;
  std::chrono::nanoseconds AuthTimeout{0};  // 0: 3 s
  bool ZeroRTTHandshake = false;
  std::chrono::nanoseconds Heartbeat{0};  // 0: 10 s
  std::chrono::nanoseconds UDPTimeout{std::chrono::minutes(5)};
  std::shared_ptr<ServerHandler> Handler;
};

class ServerSession;

class Service : public std::enable_shared_from_this<Service> {
 public:
  static Result<std::shared_ptr<Service>> New(asio::any_io_executor executor, ServiceOptions options);
  ~Service();

  // Three lists matched by position; a UUID given twice keeps its last user.
  void UpdateUsers(const std::vector<int>& users, const std::vector<tarvo::Uuid>& uuids,
                   const std::vector<std::string>& passwords);
  Error Start(std::shared_ptr<tarvo::quic::PacketSocket> socket);
  Error Close();

  const tarvo::quic::Config& QuicConfig() const { return quic_config_; }

 private:
  friend class ServerSession;
  Service(asio::any_io_executor executor, ServiceOptions options, std::string congestion);
  // What takes each accepted connection while the service lives.
  static std::function<bool(QuicConnectionPtr)> Serving(std::weak_ptr<Service> weak);

  struct Users {
    std::map<tarvo::Uuid, int> by_uuid;
    std::map<int, std::string> passwords;
  };
  std::shared_ptr<const Users> CurrentUsers() const;

  asio::any_io_executor executor_;
  ContextPtr ctx_;
  std::shared_ptr<log::Logger> logger_;
  std::shared_ptr<ServerTLSConfig> tls_config_;
  std::string congestion_;
  std::chrono::nanoseconds auth_timeout_;
  bool zero_rtt_;
  std::chrono::nanoseconds heartbeat_;
  std::chrono::nanoseconds udp_timeout_;
  std::shared_ptr<ServerHandler> handler_;
  tarvo::quic::Config quic_config_;

  mutable std::mutex users_mu_;
  std::shared_ptr<const Users> users_;
  hysteria2::ServiceListener listener_;
};

}  // namespace corvane::vellquic::tuic
