#pragma once
// The SOCKS client: CONNECT and UDP ASSOCIATE through an upstream SOCKS4,
// SOCKS4a or SOCKS5 server (RFC 1928, RFC 1929).
#include <memory>
#include <string>
#include <string_view>

#include "engine/adapter/router.h"

namespace corvane::socks {

enum class Version { kSocks4, kSocks4A, kSocks5 };

// "4", "4a" or "5"; empty means "5".
Result<Version> ParseVersion(std::string_view text);

// Reduces "tcp4", "udp6" ... to "tcp" or "udp"; others fail with "unknown network: ".
Result<std::string> BaseNetwork(std::string_view network);

class Client final : public adapter::Dialer {
 public:
  Client(std::shared_ptr<adapter::Dialer> dialer, Socksaddr server, Version version, std::string username,
         std::string password);

  // "tcp": a CONNECT stream to the destination. "udp" (SOCKS5 only): a UDP
  // association seen as a stream of datagrams exchanged with the destination.
  boost::asio::awaitable<Result<adapter::StreamPtr>> DialContext(ContextPtr ctx, std::string network,
                                                                 Socksaddr destination) override;
  // A UDP association (SOCKS5 only); every datagram names its peer.
  boost::asio::awaitable<Result<adapter::DatagramSocketPtr>> ListenPacket(ContextPtr ctx,
                                                                          Socksaddr destination) override;

  Version version() const { return version_; }
  const Socksaddr& server() const { return server_; }

 private:
  struct Associated;
  boost::asio::awaitable<Result<Associated>> Associate(ContextPtr ctx);

  std::shared_ptr<adapter::Dialer> dialer_;
  Socksaddr server_;
  Version version_;
  std::string username_;
  std::string password_;
};

}  // namespace corvane::socks
