#pragma once
// QUIC dial and listen helpers: they bind the engine's TLS configurations to
// the QUIC transport, build an HTTP/3 client transport over a given packet
// socket, prepare server configurations for HTTP/3, and wrap the transport's
// errors so that copy loops see an orderly shutdown as closed or ended.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>

#include "engine/common/context.h"
#include "engine/common/error.h"
#include "engine/vellquic/tls.h"
#include "quic/config.h"
#include "quic/h3/async.h"
#include "quic/session.h"

namespace corvane::vellquic {

namespace asio = boost::asio;
using tarvo::quic::Endpoint;
using tarvo::quic::PacketSocket;
using tarvo::quic::QuicConnection;
using QuicConnectionPtr = std::shared_ptr<QuicConnection>;
using RoundTripper = tarvo::quic::h3::Client;

// Connections and listeners made by the helpers.
class Listener {
 public:
  virtual ~Listener() = default;
  // The next connection whose handshake completed; the context's error once
  // it is done (a connection that arrives later waits for the next call).
  virtual asio::awaitable<Result<QuicConnectionPtr>> Accept(ContextPtr ctx) = 0;
  virtual Endpoint Addr() const = 0;
  virtual Error Close() = 0;
};

// A listener whose connections may carry 0-RTT data.
class EarlyListener : public Listener {};

// A client TLS configuration that does the QUIC work itself. None of the
// engine's configurations implements it; the helpers test for it so that one
// may.
class Config {
 public:
  virtual ~Config() = default;
  virtual std::unique_ptr<RoundTripper> CreateTransport(std::shared_ptr<PacketSocket> socket,
                                                        std::shared_ptr<QuicConnectionPtr> place,
                                                        Endpoint server,
                                                        tarvo::quic::Config config) const = 0;
  virtual asio::awaitable<Result<QuicConnectionPtr>> Dial(ContextPtr ctx,
                                                          std::shared_ptr<PacketSocket> socket,
                                                          Endpoint remote,
                                                          tarvo::quic::Config config) const = 0;
  virtual asio::awaitable<Result<QuicConnectionPtr>> DialEarly(ContextPtr ctx,
                                                               std::shared_ptr<PacketSocket> socket,
                                                               Endpoint remote,
                                                               tarvo::quic::Config config) const = 0;
};

// The server-side counterpart of Config.
class ServerConfig {
 public:
  virtual ~ServerConfig() = default;
  virtual Error ConfigureHTTP3() = 0;
  // May return a listener beside an error.
  virtual std::pair<std::shared_ptr<Listener>, Error> Listen(const asio::any_io_executor& ex,
                                                             std::shared_ptr<PacketSocket> socket,
                                                             tarvo::quic::Config config) = 0;
  virtual std::pair<std::shared_ptr<EarlyListener>, Error> ListenEarly(const asio::any_io_executor& ex,
                                                                       std::shared_ptr<PacketSocket> socket,
                                                                       tarvo::quic::Config config) = 0;
};

// Dials over a socket the caller owns. STDConfig errors come back as they
// are; every error of the transport comes back wrapped (WrapError). When ctx
// is done first the dial is abandoned (a connection that completes later is
// closed) and the context's error returned.
asio::awaitable<Result<QuicConnectionPtr>> Dial(ContextPtr ctx, std::shared_ptr<PacketSocket> socket,
                                                Endpoint remote, const ClientTLSConfig& tls,
                                                tarvo::quic::Config config);
// The same with 0-RTT where the transport offers it.
asio::awaitable<Result<QuicConnectionPtr>> DialEarly(ContextPtr ctx, std::shared_ptr<PacketSocket> socket,
                                                     Endpoint remote, const ClientTLSConfig& tls,
                                                     tarvo::quic::Config config);

// An HTTP/3 client transport that dials server over socket (ALPN "h3",
// resuming with the last ticket) whatever host a request names, and stores
// each connection it makes in *place. The caller owns the stored connection
// and the socket.
Result<std::unique_ptr<RoundTripper>> CreateTransport(std::shared_ptr<PacketSocket> socket,
                                                      std::shared_ptr<QuicConnectionPtr> place,
                                                      Endpoint server, const ClientTLSConfig& tls,
                                                      tarvo::quic::Config config);

// A listener on a socket it then owns.
Result<std::shared_ptr<Listener>> Listen(const asio::any_io_executor& ex,
                                         std::shared_ptr<PacketSocket> socket, ServerTLSConfig& tls,
                                         tarvo::quic::Config config);
// A listener on a socket per lane of config.lanes (see
// tarvo::quic::UdpPacketSocket::BindLanes), each read on its lane. A
// configuration with a QUIC listen of its own takes a single socket only.
Result<std::shared_ptr<Listener>> Listen(const asio::any_io_executor& ex,
                                         std::vector<std::shared_ptr<PacketSocket>> sockets,
                                         ServerTLSConfig& tls, tarvo::quic::Config config);
Result<std::shared_ptr<EarlyListener>> ListenEarly(const asio::any_io_executor& ex,
                                                   std::shared_ptr<PacketSocket> socket, ServerTLSConfig& tls,
                                                   tarvo::quic::Config config);

// An empty ALPN list becomes ["h3"]; then the record is prepared for HTTP/3.
Error ConfigureHTTP3(ServerTLSConfig& tls);

// The wrapper of the transport's errors. Its text is the wrapped error's.
class QuicError final : public ErrorNode {
 public:
  explicit QuicError(Error err);
  std::string Text() const override { return err_.Text(); }
  const ErrorNode* Cause() const override { return err_.node(); }
  // The sentinels the rules below match, so that Error::Is sees them too.
  const std::vector<Error>* Members() const override { return matches_.empty() ? nullptr : &matches_; }

  const Error& Unwrap() const { return err_; }
  // True when target is the wrapped error or in its chain; for the engine's
  // closed-connection error also when the chain holds a local stream reset
  // with code 0, a transport close with code 0, a peer's application close
  // with code 0, or an HTTP/3 error "no error" or "request cancelled"; for
  // the end-of-stream error also when it holds a local stream reset with
  // code 0.
  bool Is(const Error& target) const;

 private:
  Error err_;
  std::vector<Error> matches_;
};

// No error stays none; any other is wrapped in QuicError.
Error WrapError(const Error& err);

}  // namespace corvane::vellquic
