/*
 * Runs the client end of TUIC over one shared QUIC connection. DialConn and ListenPacket ask
 * shared_ for that connection, and OfferNew builds one when shared_ calls for it: it opens the
 * socket, dials QUIC, installs the congestion controller, then starts the coroutines that
 * authenticate, send heartbeats and take in UDP packets. A relay is a bidirectional stream that
 * carries its destination in the first write; an association is a 16-bit ID registered on the
 * connection. Background failures go to the connection's CloseWithError, so one of them ends every
 * relay and association on it.
 */
#include "engine/vellquic/tuic/client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <shared_mutex>

#include "engine/vellquic/congestion/chooser.h"
#include "engine/vellquic/hysteria2/client.h"
#include "engine/vellquic/hysteria2/client_connection.h"
#include "engine/vellquic/hysteria2/sender.h"
#include "engine/vellquic/hysteria2/stream_conn.h"
#include "engine/vellquic/packet_socket.h"
#include "engine/vellquic/tuic/protocol.h"
#include "engine/vellquic/tuic/udp.h"

namespace corvane::vellquic::tuic {

using hysteria2::StreamConn;
using tarvo::quic::PacketSocket;

// A name that yields no controller leaves the connection with the one it already has.
void SetCongestion(const ContextPtr& ctx, tarvo::quic::QuicConnection& conn, const std::string& name,
                   tarvo::quic::ByteCount initial_packet_size) {
  auto cc = congestion::NewTuicCongestionControl(name, hysteria2::SenderClock(ctx), initial_packet_size);
  if (cc) conn.SetCongestionControl(std::move(*cc));
}

// One live QUIC connection and the associations on it.
class ClientConnection : public hysteria2::ClientConnectionBase {
 public:
  ClientConnection(QuicConnectionPtr quic, std::shared_ptr<PacketSocket> raw)
      : ClientConnectionBase(std::move(quic), std::move(raw), true) {}

  // Heartbeats are passed over; any command but a packet's ends the
  // connection.
  void DispatchDatagrams() {
    // A datagram under two bytes or of another version fails in DatagramCommand, and its error
    // takes the same way as an unknown command's.
    ClientConnectionBase::DispatchDatagrams(UDPWire(), [](std::span<const uint8_t> d) -> Result<bool> {
      auto command = DatagramCommand(d);
      if (!command) return command.error();
      if (*command == kCommandPacket) return true;
      if (*command == kCommandHeartbeat) return false;
      return UnknownCommand(*command);
    });
  }

  // Holds the connection weakly while asleep, so a pending beat does not keep it alive. The first
  // heartbeat goes out one full interval after the start, and a closed connection is noticed only
  // when the current wait is over.
  static asio::awaitable<void> Heartbeats(std::weak_ptr<ClientConnection> weak,
                                          std::chrono::nanoseconds every) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto beat = EncodeHeartbeat();
    for (;;) {
      timer.expires_after(every);
      boost::system::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      // The strong reference lives for one pass of the loop and is dropped before the next wait.
      // The timer's error code is not consulted; the state of the connection decides.
      auto self = weak.lock();
      if (!self || !self->Active()) co_return;
      if (Error err = co_await self->quic_conn->SendDatagram(beat)) {
        self->CloseWithError(Wrap(err, "send heartbeat"));
        co_return;
      }
    }
  }

  // Stream mode: the server's packets on unidirectional streams.
  static asio::awaitable<void> LoopUniStreams(std::shared_ptr<ClientConnection> self) {
    // The loop owns a reference to the connection and gives it up only when accepting a stream
    // fails.
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      auto st = co_await self->quic_conn->AcceptStream(false);
      if (!st) {
        self->CloseWithError(Wrap(st.error(), "handle uni stream"));
        co_return;
      }
      // Each stream gets a coroutine of its own, so a slow one does not hold up the next. Packets
      // may therefore reach their association in another order than the server sent them.
      asio::co_spawn(ex, HandleUniStream(self, std::move(*st)), asio::detached);
    }
  }

  // Reads one packet from one stream. The steps share err: the first failure skips the later ones,
  // and an error of any kind closes the whole connection, not just this stream.
  static asio::awaitable<void> HandleUniStream(std::shared_ptr<ClientConnection> self,
                                               tarvo::quic::QuicStream st) {
    auto ex = co_await asio::this_coro::executor;
    auto stream = std::make_shared<StreamConn>(ex, st);
    ReadFunc reader = stream->Reader();
    uint8_t head[2];
    Error err = co_await hysteria2::protocol::ReadFull(reader, head);
    if (!err) err = CheckVersion(head[0]);
    if (!err && head[1] != kCommandPacket) err = UnknownCommand(head[1]);
    UDPMessage msg;
    if (!err) err = co_await ReadUDPMessage(msg, reader);
    // Done on both paths: the packet is either complete or given up, and nothing more is wanted
    // from the stream.
    st.StopSending(0);
    if (err) {
      self->CloseWithError(err);
      co_return;
    }
    auto session = self->Lookup(msg.session_id);
    // A packet for an association that is unknown or already over is dropped without an error,
    // since it may have been under way when the association closed.
    if (!session || session->Done()) co_return;
    // The packet is handed over on the session's own executor, and the handler's reference keeps
    // the session alive until then.
    asio::dispatch(session->GetExecutor(),
                   [session, msg = std::move(msg)]() mutable { session->InputPacket(std::move(msg)); });
  }

  // The next free association ID, entered with the session.
  Error Register(const std::shared_ptr<UDPPacketConn>& session, uint16_t& id) {
    return ClientConnectionBase::Register(session, [this, &id]() -> Result<uint32_t> {
      // With all 65536 IDs taken the search below would never end, so this check has to come
      // first. At 65535 entries one ID is still free and is found.
      if (udp_conn_map.size() > 65535) return Error::New("too many UDP associations");
      // After a wrap, IDs still in use are skipped.
      while (udp_conn_map.count(udp_session_id)) ++udp_session_id;
      // The 16-bit counter wraps by itself: 65535 is followed by 0.
      id = udp_session_id++;
      return uint32_t(id);
    });
  }

  // Where the search for the next ID starts. The first association gets 0, the second 1.
  uint16_t udp_session_id = 0;
};

namespace {

// One relay: the connect header goes out with the first write, which a
// connection that cannot take it does not survive.
class ClientStream final : public StreamConn {
 public:
  ClientStream(asio::any_io_executor ex, tarvo::quic::QuicStream stream,
               std::weak_ptr<ClientConnection> parent, Socksaddr destination)
      : StreamConn(std::move(ex), std::move(stream)),
        parent_(std::move(parent)),
        destination_(std::move(destination)) {}

  bool NeedHandshake() const override { return !header_written_.load(); }
  Socksaddr RemoteAddr() const override { return destination_; }

  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    // The first Write must return before another starts: until the flag is set, each call puts a
    // connect header in front of its data.
    if (header_written_.load()) co_return co_await StreamConn::Write(buf);
    // Header and payload go out as one write. A destination that cannot be encoded fails only this
    // call and leaves the connection alone.
    auto request = EncodeConnect(destination_, buf);
    if (!request) co_return request.error();
    if (Error err = co_await RawWrite(*request)) {
      if (auto parent = parent_.lock()) parent->CloseWithError(Wrap(err, "create new connection"));
      co_return WrapError(err);
    }
    header_written_ = true;
    // Counts the caller's bytes, not the header's: one byte for example.test port 80 makes a
    // request of 19 bytes, and 1 is returned.
    co_return buf.size();
  }

 private:
  // Weak, so that an open relay does not keep the connection's record alive.
  std::weak_ptr<ClientConnection> parent_;
  Socksaddr destination_;
  std::atomic<bool> header_written_{false};
};

// Runs beside the relays, and OfferNew does not wait for it. Refused credentials therefore show up
// later, as a connection that ends, and not as a failed dial.
asio::awaitable<void> Authenticate(std::shared_ptr<ClientConnection> conn, tarvo::Uuid uuid,
                                   std::string password) {
  auto st = co_await conn->quic_conn->OpenStream(false);
  if (!st) {
    conn->CloseWithError(Wrap(st.error(), "open handshake stream"));
    co_return;
  }
  auto token = co_await AuthToken(*conn->quic_conn, uuid, password);
  if (!token) {
    // The stream is already open here, so it is reset rather than left without a message.
    st->Reset(0);
    conn->CloseWithError(Wrap(token.error(), "export keying material"));
    co_return;
  }
  auto message = EncodeAuthenticate(uuid, *token);
  if (Error err = co_await st->Write(message, true)) conn->CloseWithError(err);
}

}  // namespace

Result<std::shared_ptr<Client>> Client::New(ClientOptions options) {
  auto congestion = congestion::CheckTuicCongestionControl(options.CongestionControl);
  if (!congestion) return congestion.error();
  auto client = std::shared_ptr<Client>(new Client(std::move(options), std::move(*congestion)));
  // shared_ is set here and not in the constructor because For takes the client's shared_ptr,
  // which exists only once the object is built.
  client->shared_ = SharedDial<ClientConnection>::For(client->ctx_, client, &Client::OfferNew);
  return client;
}

// A heartbeat of zero or less becomes the default; otherwise Heartbeats would send without a
// pause.
Client::Client(ClientOptions o, std::string congestion)
    : ctx_(o.Context ? std::move(o.Context) : Context::Background()),
      dialer_(std::move(o.Dialer)),
      logger_(std::move(o.Logger)),
      server_addr_(std::move(o.ServerAddress)),
      tls_config_(std::move(o.TLSConfig)),
      uuid_(o.UUID),
      password_(std::move(o.Password)),
      congestion_(std::move(congestion)),
      udp_stream_(o.UDPStream),
      zero_rtt_(o.ZeroRTTHandshake),
      heartbeat_(o.Heartbeat.count() > 0 ? o.Heartbeat : std::chrono::nanoseconds(kDefaultHeartbeat)) {
  quic_config_.enable_datagrams = true;
  // The largest stream count QUIC permits. In stream mode the server spends a stream on each
  // packet, so a low limit would stall it.
  quic_config_.max_incoming_uni_streams = uint64_t{1} << 60;
  quic_config_.stream_receive_window = kStreamReceiveWindow;
  quic_config_.connection_receive_window = kConnectionReceiveWindow;
}

// Defined here because shared_ needs the complete ClientConnection to be destroyed, and the header
// only declares it.
Client::~Client() = default;

QuicConnectionPtr Client::CurrentConnection() const {
  auto conn = shared_->Current();
  return conn ? conn->quic_conn : nullptr;
}

asio::awaitable<Result<std::shared_ptr<ClientConnection>>> Client::OfferNew(ContextPtr attempt_ctx) {
  auto ex = co_await asio::this_coro::executor;
  // Until the record is made, each failing path below has to close this socket itself.
  auto raw = co_await hysteria2::DialServerSocket(attempt_ctx, dialer_, server_addr_);
  if (!raw) co_return raw.error();
  if (!tls_config_) {
    (*raw)->Close();
    co_return Error::New("TLS required");
  }
  auto endpoint = ServerEndpoint(server_addr_);
  Result<QuicConnectionPtr> quic = Error::New("not dialed");
  // DialEarly lets the first relay go out in 0-RTT when there is an earlier TLS session to resume.
  // A client's first connection has none and completes a normal handshake.
  if (zero_rtt_) {
    quic = co_await DialEarly(attempt_ctx, *raw, endpoint, *tls_config_, quic_config_);
  } else {
    quic = co_await Dial(attempt_ctx, *raw, endpoint, *tls_config_, quic_config_);
  }
  if (!quic) {
    (*raw)->Close();
    co_return Wrap(quic.error(), "open connection");
  }
  // The clock hangs on the client's own context, not on the one of this dial attempt.
  SetCongestion(ctx_, **quic, congestion_, quic_config_.initial_packet_size);
  auto record = std::make_shared<ClientConnection>(*quic, *raw);
  asio::co_spawn(ex, Authenticate(record, uuid_, password_), asio::detached);
  // Started only in stream mode; otherwise the packets come in through DispatchDatagrams.
  if (udp_stream_) asio::co_spawn(ex, ClientConnection::LoopUniStreams(record), asio::detached);
  record->DispatchDatagrams();
  asio::co_spawn(ex, ClientConnection::Heartbeats(record, heartbeat_), asio::detached);
  asio::co_spawn(ex, ClientConnection::Watch(record, "receive message"), asio::detached);
  co_return record;
}

// Success means a stream was opened, not that the destination can be reached, as the server has
// not been told of it yet. A stream that fails to open leaves the connection up.
asio::awaitable<Result<adapter::StreamPtr>> Client::DialConn(ContextPtr ctx, Socksaddr destination) {
  auto conn = co_await shared_->Get(std::move(ctx));
  if (!conn) co_return conn.error();
  auto stream = co_await (*conn)->quic_conn->OpenStream(true);
  if (!stream) co_return stream.error();
  auto ex = co_await asio::this_coro::executor;
  co_return adapter::StreamPtr(
      std::make_shared<ClientStream>(ex, std::move(*stream), *conn, std::move(destination)));
}

asio::awaitable<Result<std::shared_ptr<UDPPacketConn>>> Client::ListenPacket(ContextPtr ctx) {
  auto got = co_await shared_->Get(std::move(ctx));
  if (!got) co_return got.error();
  auto conn = *got;
  auto ex = co_await asio::this_coro::executor;
  auto carrier = udp_stream_ ? NewStreamPacketConn(conn->quic_conn, Socksaddr())
                             : hysteria2::NewDatagramConn(conn->quic_conn, Socksaddr());
  auto session = UDPPacketConn::New(ex, ctx_, carrier, nullptr, logger_, &UDPWire());
  uint16_t id = 0;
  // On failure id is still 0, which may be another association's. The destroy hook is set only
  // after this check, so cancelling here cannot unregister or dissociate that one.
  if (Error err = conn->Register(session, id)) {
    session->Cancel(err);
    co_return err;
  }
  // The session stores the hook, so a strong reference to the session inside it would form a cycle
  // and neither would be freed.
  std::weak_ptr<ClientConnection> weak_conn = conn;
  std::weak_ptr<UDPPacketConn> weak_session = session;
  // The server learns of the end from a dissociate on a stream of its own.
  session->SetOnDestroy([weak_conn, weak_session, id] {
    auto c = weak_conn.lock();
    if (!c) return;
    auto s = weak_session.lock();
    c->Unregister(id, s.get());
    auto quic = c->quic_conn;
    // The hook is a plain function and cannot await, so the dissociate is sent by a coroutine that
    // holds the QUIC connection. It is a best effort: a failure to open or write is dropped.
    asio::co_spawn(
        quic->executor(),
        [quic, id]() -> asio::awaitable<void> {
          auto st = co_await quic->OpenStream(false);
          if (!st) co_return;
          auto message = EncodeDissociate(id);
          (void)co_await st->Write(message, true);
        },
        asio::detached);
  });
  co_return session;
}

// Ends the current connection but not the client: the next DialConn dials again.
Error Client::CloseWithError(Error err) { return shared_->CloseWithError(std::move(err)); }

}  // namespace corvane::vellquic::tuic
