#pragma once
// QUIC connections on Boost.Asio: a client dial, a listener, and the
// connection and stream handles the protocols use. Each connection's state
// lives on a strand; every operation hops onto it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "quic/config.h"
#include "quic/connection.h"
#include "quic/socket.h"
#include "quic/tls.h"

namespace tarvo::quic {

class Session;

// A bidirectional or unidirectional stream of a connection.
class QuicStream {
 public:
  QuicStream(std::shared_ptr<Session> s, uint64_t id) : s_(std::move(s)), id_(id) {}
  uint64_t id() const { return id_; }

  struct ReadResult {
    size_t bytes = 0;
    bool fin = false;      // the peer finished; no more data follows
    bool stopped = false;  // stop() held while waiting: nothing was read
  };
  // Waits for data (or the end) and reads what is there. A wait also ends,
  // reading nothing, when stop() holds as it starts or after a Wake();
  // stop runs on the connection's strand, so a read either takes data or
  // stops, never both.
  boost::asio::awaitable<Result<ReadResult>> Read(std::span<uint8_t> out, std::function<bool()> stop = {});
  // Has pending reads look at their stop conditions again. Any thread.
  void Wake();
  // Writes everything, waiting while the send buffer is full; fin ends the stream.
  boost::asio::awaitable<Error> Write(std::span<const uint8_t> data, bool fin = false);
  void Reset(uint64_t code);
  void StopSending(uint64_t code);

 private:
  std::shared_ptr<Session> s_;
  uint64_t id_;
};

class QuicConnection {
 public:
  explicit QuicConnection(std::shared_ptr<Session> s) : s_(std::move(s)) {}
  ~QuicConnection();

  // Fails at once with StreamLimitError when the peer allows no more streams.
  boost::asio::awaitable<Result<QuicStream>> OpenStream(bool bidi = true);
  // Waits for the peer's credit for another stream; fails with ctx's error
  // once ctx is done, or with the close reason once the connection ended.
  boost::asio::awaitable<Result<QuicStream>> OpenStreamSync(ContextPtr ctx, bool bidi = true);
  boost::asio::awaitable<Result<QuicStream>> AcceptStream(bool bidi = true);
  boost::asio::awaitable<Error> SendDatagram(std::span<const uint8_t> payload);
  // SendDatagram for a caller already on executor(): no coroutine, and the
  // datagram goes out in this turn when the socket takes it.
  Error SendDatagramNow(std::span<const uint8_t> payload);
  boost::asio::awaitable<Result<std::vector<uint8_t>>> ReceiveDatagram();
  // From now on received datagrams go to handler on executor(), in the turn
  // that read them, rather than to ReceiveDatagram: a protocol that only
  // dispatches them spends no wake-up of a waiting coroutine per datagram.
  // Datagrams queued before go to it first. Any thread.
  void SetDatagramHandler(std::function<void(std::vector<uint8_t>)> handler);
  // Closes with an application code; returns at once, the close goes out
  // in the background.
  void Close(uint64_t app_code = 0, std::string reason = {});
  // Replaces the congestion sender; it gets the RTT statistics first.
  void SetCongestionControl(std::unique_ptr<CongestionControl> cc);
  // Waits until the connection has closed; its reason.
  boost::asio::awaitable<Error> Wait();

  // Runs fn on the connection's strand, then sends what it queued and wakes
  // every waiter of the connection.
  boost::asio::awaitable<void> Run(std::function<void(Connection&, Time now)> fn);
  // Runs ready on the strand until it returns true, waiting for progress of
  // the connection between tries. Fails with the close reason once the
  // connection ended.
  boost::asio::awaitable<Error> Until(std::function<bool(Connection&, Time now)> ready);
  // Called on the strand after every receive or timer, before stream waiters
  // wake and before the connection sends; protocols layered on the
  // connection (HTTP/3) move their bytes here.
  void SetProgressHook(std::function<void(Connection&, Time now)> hook);
  // Where the connection's own work runs: work of the connection's users
  // started here goes on without a hop to another thread per operation.
  boost::asio::any_io_executor executor() const;
  // A handle to a stream known by id, e.g. one claimed from a protocol.
  QuicStream Stream(uint64_t id) const { return QuicStream(s_, id); }

  Endpoint RemoteEndpoint() const;
  std::string Alpn() const;
  std::vector<uint8_t> Ticket() const;
  // Waits for the handshake to complete (connections from DialEarly or an
  // early listener are handed out before); true when the server took the
  // 0-RTT data. Refused early data has been sent again by then.
  boost::asio::awaitable<Result<bool>> HandshakeComplete();
  // The TLS exporter's keying material (RFC 8446 7.5); waits for the
  // handshake to complete first, so a 0-RTT connection's material comes
  // once the server confirmed the handshake.
  boost::asio::awaitable<Result<std::vector<uint8_t>>> ExportKeyingMaterial(std::vector<uint8_t> label,
                                                                            std::vector<uint8_t> context,
                                                                            size_t length);
  const std::shared_ptr<Session>& session() const { return s_; }

 private:
  std::shared_ptr<Session> s_;
};

// Dials over a socket the caller owns; returns once the handshake completed.
boost::asio::awaitable<Result<std::shared_ptr<QuicConnection>>> Dial(std::shared_ptr<PacketSocket> socket,
                                                                     Endpoint remote,
                                                                     std::shared_ptr<TlsContext> tls,
                                                                     Config config,
                                                                     std::vector<uint8_t> ticket = {});
// Like Dial, with 0-RTT: when the ticket allows early data the connection is
// returned at once and streams and datagrams go out before the handshake
// completes; otherwise once the handshake completed.
boost::asio::awaitable<Result<std::shared_ptr<QuicConnection>>> DialEarly(
    std::shared_ptr<PacketSocket> socket, Endpoint remote, std::shared_ptr<TlsContext> tls, Config config,
    std::vector<uint8_t> ticket = {});

// Accepts connections on a socket it owns until closed. With
// config.allow_0rtt it takes 0-RTT data and hands out a connection as soon as
// its early data was accepted, before the handshake completes.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  // The server context a new connection handshakes with, asked once per
  // connection: a server whose certificate is replaced while it listens
  // serves the new one from the next handshake on, while connections
  // already open keep theirs. An error or a client context drops the
  // client's Initial (the client tries again).
  using TlsSource = std::function<Result<std::shared_ptr<TlsContext>>()>;

  static Result<std::shared_ptr<Listener>> Create(const boost::asio::any_io_executor& ex,
                                                  std::shared_ptr<PacketSocket> socket,
                                                  std::shared_ptr<TlsContext> tls, Config config);
  static Result<std::shared_ptr<Listener>> Create(const boost::asio::any_io_executor& ex,
                                                  std::shared_ptr<PacketSocket> socket, TlsSource tls,
                                                  Config config);
  // A socket per lane of config.lanes (see UdpPacketSocket::BindLanes),
  // each read on its lane; a connection sends on its lane's socket.
  static Result<std::shared_ptr<Listener>> Create(const boost::asio::any_io_executor& ex,
                                                  std::vector<std::shared_ptr<PacketSocket>> sockets,
                                                  TlsSource tls, Config config);
  ~Listener();
  // The next connection whose handshake completed.
  boost::asio::awaitable<Result<std::shared_ptr<QuicConnection>>> Accept();
  Endpoint Addr() const;
  void Close();
  // Datagrams read on another lane's socket than their connection's, and
  // handed over to it: with a socket per lane, only what a client sends
  // before it learned the connection's ids.
  uint64_t HandedOver() const;

  struct Impl;

 private:
  explicit Listener(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace tarvo::quic
