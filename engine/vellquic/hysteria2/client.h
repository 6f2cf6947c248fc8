#pragma once
// The Hysteria2 client: at most one authenticated QUIC connection to the
// server, made by the first caller that needs it and shared by everyone who
// arrives meanwhile, carrying every proxied TCP connection as a stream and
// every UDP session as datagrams. A dead connection is replaced on the next
// call; CloseWithError throws the current one away.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "engine/adapter/conn.h"
#include "engine/adapter/router.h"
#include "engine/common/context.h"
#include "engine/log/logger.h"
#include "engine/vellquic/hysteria2/sender.h"
#include "engine/vellquic/hysteria2/udp_session.h"
#include "engine/vellquic/quic.h"
#include "engine/vellquic/shared_dial.h"
#include "quic/config.h"

namespace corvane::vellquic::hysteria2 {

namespace asio = boost::asio;

struct ClientOptions {
  // Lifetime of the client and parent of every connection attempt; carries
  // the engine's services (time source). None: the background context.
  ContextPtr Context;
  std::shared_ptr<adapter::Dialer> Dialer;
  std::shared_ptr<log::Logger> Logger;
  bool BrutalDebug = false;
  Socksaddr ServerAddress;
  std::vector<std::string> ServerPorts;  // empty: no hopping
  std::chrono::nanoseconds HopInterval{0};
  uint64_t SendBPS = 0;     // bytes per second; 0: unknown
  uint64_t ReceiveBPS = 0;  // told to the server; 0: unknown
  std::string SalamanderPassword;
  std::string Password;
  std::shared_ptr<ClientTLSConfig> TLSConfig;
  bool UDPDisabled = false;
  std::chrono::nanoseconds KeepAlivePeriod{0};  // 0 or less: 10 s
};

inline constexpr size_t kMaxClientUDPSessions = 32;
inline constexpr std::chrono::seconds kAuthTimeout{15};

const Error& ErrUDPSessionLimitReached();  // "maximum active UDP sessions reached"
const Error& ErrUDPDisabledByServer();     // "UDP disabled by server"

// A UDP socket to a server through dialer, as the QUIC transport reads and
// writes it: it sends to the peer it was dialed to, whatever the transport
// names, and what it receives counts as from `to`.
asio::awaitable<Result<std::shared_ptr<tarvo::quic::PacketSocket>>> DialServerSocket(
    ContextPtr ctx, std::shared_ptr<adapter::Dialer> dialer, Socksaddr to);

class ClientConnection;

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Fails only on an unparsable port list. Nothing is dialed.
  static Result<std::shared_ptr<Client>> New(ClientOptions options);
  ~Client();

  asio::awaitable<Result<adapter::StreamPtr>> DialConn(ContextPtr ctx, Socksaddr destination);
  asio::awaitable<Result<std::shared_ptr<UDPPacketConn>>> ListenPacket(ContextPtr ctx);
  // Throws the current connection (or the attempt under way) away; the
  // next call makes a new one. Always no error.
  Error CloseWithError(Error err);

  // The QUIC connection in use, if any (diagnostics and tests).
  QuicConnectionPtr CurrentConnection() const;
  const tarvo::quic::Config& QuicConfig() const { return quic_config_; }

 private:
  explicit Client(ClientOptions options, std::vector<uint16_t> ports);

  asio::awaitable<Result<std::shared_ptr<ClientConnection>>> OfferNew(ContextPtr attempt_ctx);
  asio::awaitable<Result<std::shared_ptr<tarvo::quic::PacketSocket>>> DialSocket(ContextPtr ctx, Socksaddr to);
  // ctx none: the client's own.
  static asio::awaitable<Result<std::shared_ptr<tarvo::quic::PacketSocket>>> DialFor(std::weak_ptr<Client> weak,
                                                                                 ContextPtr ctx, Socksaddr to);

  ContextPtr ctx_;
  std::shared_ptr<adapter::Dialer> dialer_;
  std::shared_ptr<log::Logger> logger_;
  bool brutal_debug_;
  Socksaddr server_addr_;
  std::vector<uint16_t> server_ports_;
  std::chrono::nanoseconds hop_interval_;
  uint64_t send_bps_;
  uint64_t receive_bps_;
  std::string salamander_password_;
  std::string password_;
  std::shared_ptr<ClientTLSConfig> tls_config_;
  tarvo::quic::Config quic_config_;
  bool udp_disabled_;

  std::unique_ptr<SharedDial<ClientConnection>> shared_;
};

}  // namespace corvane::vellquic::hysteria2
