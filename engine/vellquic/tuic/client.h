#pragma once
// The TUIC (version 5) client: one QUIC connection to the server at a time,
// shared by every TCP relay and UDP association; each new connection
// authenticates on a unidirectional stream of its own, sends heartbeats and
// receives the associations' packets.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "base/uuid.h"
#include "engine/adapter/conn.h"
#include "engine/adapter/router.h"
#include "engine/common/context.h"
#include "engine/log/logger.h"
#include "engine/vellquic/hysteria2/udp_session.h"
#include "engine/vellquic/quic.h"
#include "engine/vellquic/shared_dial.h"
#include "quic/config.h"

namespace corvane::vellquic::tuic {

namespace asio = boost::asio;
using hysteria2::UDPPacketConn;

inline constexpr std::chrono::seconds kDefaultHeartbeat{10};

struct ClientOptions {
  ContextPtr Context;
  std::shared_ptr<adapter::Dialer> Dialer;
  std::shared_ptr<log::Logger> Logger;
  Socksaddr ServerAddress;
  std::shared_ptr<ClientTLSConfig> TLSConfig;
  tarvo::Uuid UUID{};
  std::string Password;
  std::string CongestionControl;  // "bbr", "cubic" (also empty), "new_reno"
  bool UDPStream = false;         // every association in stream mode
  bool ZeroRTTHandshake = false;
  std::chrono::nanoseconds Heartbeat{0};  // 0: 10 s
};

class ClientConnection;

class Client : public std::enable_shared_from_this<Client> {
 public:
  // "unknown congestion control algorithm: NAME"; nothing is dialed.
  static Result<std::shared_ptr<Client>> New(ClientOptions options);
  ~Client();

  // A relay to destination; the connect header goes out with the first
  // write.
  asio::awaitable<Result<adapter::StreamPtr>> DialConn(ContextPtr ctx, Socksaddr destination);
  asio::awaitable<Result<std::shared_ptr<UDPPacketConn>>> ListenPacket(ContextPtr ctx);
  Error CloseWithError(Error err);

  QuicConnectionPtr CurrentConnection() const;
  const tarvo::quic::Config& QuicConfig() const { return quic_config_; }

 private:
  explicit Client(ClientOptions options, std::string congestion);
  asio::awaitable<Result<std::shared_ptr<ClientConnection>>> OfferNew(ContextPtr attempt_ctx);

  ContextPtr ctx_;
  std::shared_ptr<adapter::Dialer> dialer_;
  std::shared_ptr<log::Logger> logger_;
  Socksaddr server_addr_;
  std::shared_ptr<ClientTLSConfig> tls_config_;
  tarvo::quic::Config quic_config_;
  tarvo::Uuid uuid_;
  std::string password_;
  std::string congestion_;
  bool udp_stream_;
  bool zero_rtt_;
  std::chrono::nanoseconds heartbeat_;
  std::unique_ptr<SharedDial<ClientConnection>> shared_;
};

}  // namespace corvane::vellquic::tuic
