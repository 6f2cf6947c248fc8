#pragma once
// The Hysteria (v1) client: one QUIC connection to the server, dialed by the
// first caller that needs it and shared by everyone who arrives meanwhile,
// carrying every proxied TCP connection as a stream and every UDP session as
// a stream held open beside its datagrams. A connection that ended is
// replaced on the next call; CloseWithError throws the current one away.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/adapter/conn.h"
#include "engine/adapter/router.h"
#include "engine/common/context.h"
#include "engine/log/logger.h"
#include "engine/vellquic/hysteria2/udp_session.h"
#include "engine/vellquic/quic.h"
#include "engine/vellquic/shared_dial.h"
#include "quic/config.h"

namespace corvane::vellquic::hysteria {

namespace asio = boost::asio;
using hysteria2::UDPPacketConn;

// The lowest rate either direction may be configured with.
inline constexpr uint64_t kMinSpeedBPS = 16384;

struct ClientOptions {
  // Parent of every connection attempt, hop dial, UDP session and datagram
  // loop; carries the engine's services (time source). None: background.
  ContextPtr Context;
  std::shared_ptr<adapter::Dialer> Dialer;
  std::shared_ptr<log::Logger> Logger;
  bool BrutalDebug = false;
  Socksaddr ServerAddress;
  std::vector<std::string> ServerPorts;  // empty: no hopping
  std::chrono::nanoseconds HopInterval{0};
  uint64_t SendBPS = 0;     // bytes per second
  uint64_t ReceiveBPS = 0;  // bytes per second
  std::string XPlusPassword;
  std::string Password;
  std::shared_ptr<ClientTLSConfig> TLSConfig;
  bool UDPDisabled = false;
  uint64_t ConnReceiveWindow = 0;    // 0: 20 MiB
  uint64_t StreamReceiveWindow = 0;  // 0: 8 MiB
  bool DisableMTUDiscovery = false;
};

class ClientConnection;

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Checks the rates ("missing upload speed", "invalid upload speed",
  // "missing download speed", "invalid download speed") and the hop ports.
  // Nothing is dialed. A TLS configuration without protocols gets
  // "hysteria".
  static Result<std::shared_ptr<Client>> New(ClientOptions options);
  ~Client();

  // A stream to destination; the request goes out with the first write.
  asio::awaitable<Result<adapter::StreamPtr>> DialConn(ContextPtr ctx, Socksaddr destination);
  // A UDP session whose request names destination.
  asio::awaitable<Result<std::shared_ptr<UDPPacketConn>>> ListenPacket(ContextPtr ctx, Socksaddr destination);
  // Throws the current connection (or the attempt under way) away with err;
  // the next call dials anew. Always no error.
  Error CloseWithError(Error err);

  QuicConnectionPtr CurrentConnection() const;
  const tarvo::quic::Config& QuicConfig() const { return quic_config_; }

 private:
  Client(ClientOptions options, std::vector<uint16_t> ports);

  asio::awaitable<Result<std::shared_ptr<ClientConnection>>> OfferNew(ContextPtr attempt_ctx);
  static asio::awaitable<Result<std::shared_ptr<tarvo::quic::PacketSocket>>> DialFor(
      std::weak_ptr<Client> weak, ContextPtr ctx, Socksaddr to);

  ContextPtr ctx_;
  std::shared_ptr<adapter::Dialer> dialer_;
  std::shared_ptr<log::Logger> logger_;
  bool brutal_debug_;
  Socksaddr server_addr_;
  std::vector<uint16_t> server_ports_;
  std::chrono::nanoseconds hop_interval_;
  uint64_t send_bps_;
  uint64_t receive_bps_;
  std::string xplus_password_;
  std::string password_;
  std::shared_ptr<ClientTLSConfig> tls_config_;
  tarvo::quic::Config quic_config_;
  bool udp_disabled_;

  std::unique_ptr<SharedDial<ClientConnection>> shared_;
};

}  // namespace corvane::vellquic::hysteria
