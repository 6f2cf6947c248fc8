#pragma once
// The Hysteria2 server: QUIC connections on a UDP socket, each served as an
// HTTP/3 server whose only real request is the client's "/auth"; every other
// request gets the masquerade answer, so the port looks like an ordinary
// web server. Once a connection has authenticated, its TCP-request streams
// and UDP sessions go to the handler.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/adapter/conn.h"
#include "engine/common/context.h"
#include "engine/log/logger.h"
#include "engine/vellquic/quic.h"
#include "quic/h3/async.h"

namespace corvane::vellquic::hysteria2 {

namespace asio = boost::asio;

// Failed "/auth" tries a connection may make; later ones get the masquerade
// answer unchecked.
inline constexpr int kMaxFailedAuthPerConnection = 8;
// Failed tries one source address may make in kFailedAuthWindow, over all
// its connections.
inline constexpr int kMaxFailedAuthPerSource = 30;
inline constexpr std::chrono::seconds kFailedAuthWindow{60};
// UDP sessions one connection may hold; datagrams that would open more are
// dropped and counted.
inline constexpr size_t kMaxServerUDPSessions = 1024;

// Users' positions by the secret they authenticate with. An update swaps
// the whole table, so a lookup never waits for one to finish.
class UsersBySecret {
 public:
  // Pairs users[i] with secrets[i], as far as both go.
  void Update(const std::vector<int>& users, const std::vector<std::string>& secrets);
  std::optional<int> Lookup(const std::string& secret) const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const std::map<std::string, int>> table_ = std::make_shared<const std::map<std::string, int>>();
};

// Accepts connections until the listener closes, logged as "listener
// closed: <cause>" (at debug level when it was closed or canceled). serve
// takes each connection; when it cannot (its owner is gone) it returns
// false, and the connection is closed and accepting ends.
asio::awaitable<void> AcceptConnections(ContextPtr ctx, std::shared_ptr<log::Logger> logger,
                                        std::shared_ptr<Listener> listener,
                                        std::function<bool(QuicConnectionPtr)> serve);

// The listener a service keeps while it serves: Close, from any thread,
// closes it once; AcceptConnections then ends.
class ServiceListener {
 public:
  void Keep(std::shared_ptr<Listener> listener);
  // Keeps listener and accepts on it under ex (AcceptConnections).
  void Serve(const asio::any_io_executor& ex, ContextPtr ctx, std::shared_ptr<log::Logger> logger,
             std::shared_ptr<Listener> listener, std::function<bool(QuicConnectionPtr)> serve);
  Error Close();

 private:
  std::mutex mu_;
  std::shared_ptr<Listener> listener_;
};

// The failed authentications of each source address over all its
// connections: a source that failed kMaxFailedAuthPerSource times within
// kFailedAuthWindow is not checked again until its window has passed.
class FailedAuthBudget {
 public:
  // Whether one more try of source may be checked.
  bool MayTry(const IPAddr& source);
  // A try of source failed.
  void Charge(const IPAddr& source);

 private:
  struct Failures {
    std::chrono::steady_clock::time_point window_start;
    int count = 0;
  };
  std::mutex mu_;
  std::map<std::string, Failures> failures_;
};

class ServerHandler {
 public:
  virtual ~ServerHandler() = default;
  // ctx carries the authenticated user (UserFromContext).
  virtual void NewConnectionEx(ContextPtr ctx, adapter::StreamPtr conn, Socksaddr source, Socksaddr destination,
                               adapter::OnClose on_close) = 0;
  virtual void NewPacketConnectionEx(ContextPtr ctx, adapter::PacketConnPtr conn, Socksaddr source,
                                     Socksaddr destination, adapter::OnClose on_close) = 0;
};

// The user index of the connection a handler's context belongs to, and a
// context that carries one.
std::optional<int> UserFromContext(const ContextPtr& ctx);
ContextPtr WithUser(ContextPtr ctx, int user);
// The QUIC connection a handler's context belongs to.
QuicConnectionPtr ConnectionFromContext(const ContextPtr& ctx);

using HTTPHandler = tarvo::quic::h3::Server::Handler;
// The plain 404 answer.
HTTPHandler NotFoundHandler();

struct ServiceOptions {
  ContextPtr Context;
  std::shared_ptr<log::Logger> Logger;
  bool BrutalDebug = false;
  uint64_t SendBPS = 0;     // bytes per second; 0: not set
  uint64_t ReceiveBPS = 0;  // bytes per second; 0: not set
  bool IgnoreClientBandwidth = false;
  std::string SalamanderPassword;
  std::shared_ptr<ServerTLSConfig> TLSConfig;
  bool UDPDisabled = false;
  std::chrono::nanoseconds UDPTimeout{std::chrono::minutes(5)};
  std::shared_ptr<ServerHandler> Handler;
  HTTPHandler MasqueradeHandler;  // empty: NotFoundHandler
  // One-thread event loops for the QUIC listener's connections (each with
  // its session's work on its loop; the socket given to Start must run on
  // the first). Empty: everything on the service's executor.
  std::vector<asio::any_io_executor> Lanes;
};

class ServerSession;

class Service : public std::enable_shared_from_this<Service> {
 public:
  static Result<std::shared_ptr<Service>> New(asio::any_io_executor executor, ServiceOptions options);
  ~Service();

  // users and passwords pair up by position; a password given twice maps
  // to its last user.
  void UpdateUsers(const std::vector<int>& users, const std::vector<std::string>& passwords);
  // Serves on socket until Close; does not block.
  Error Start(std::shared_ptr<tarvo::quic::PacketSocket> socket);
  // The same on a socket per lane (lane i's runs on it), which the kernel
  // chooses among by connection ID (tarvo::quic::SteerByConnectionId).
  Error Start(std::vector<std::shared_ptr<tarvo::quic::PacketSocket>> sockets);
  Error Close();

  const tarvo::quic::Config& QuicConfig() const { return quic_config_; }
  // Datagrams dropped because their connection held the most UDP sessions.
  uint64_t UDPSessionDrops() const { return udp_session_drops_.load(); }

 private:
  friend class ServerSession;
  Service(asio::any_io_executor executor, ServiceOptions options);

  static asio::awaitable<void> LoopConnections(std::shared_ptr<Service> self, std::shared_ptr<Listener> listener);
  std::optional<int> LookupUser(const std::string& password) const;
  // The per-source budget of failed tries: whether one more may be checked,
  // and the charge for one that failed.

  asio::any_io_executor executor_;
  ContextPtr ctx_;
  std::shared_ptr<log::Logger> logger_;
  bool brutal_debug_;
  uint64_t send_bps_;
  uint64_t receive_bps_;
  bool ignore_client_bandwidth_;
  std::string salamander_password_;
  std::shared_ptr<ServerTLSConfig> tls_config_;
  bool udp_disabled_;
  std::chrono::nanoseconds udp_timeout_;
  std::shared_ptr<ServerHandler> handler_;
  HTTPHandler masquerade_;
  tarvo::quic::Config quic_config_;

  UsersBySecret users_;

  FailedAuthBudget failures_;

  ServiceListener listener_;
  std::atomic<uint64_t> udp_session_drops_{0};
};

}  // namespace corvane::vellquic::hysteria2
