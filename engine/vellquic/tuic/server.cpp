/*
 * Serves TUIC connections: it checks the client's token, then hands relays and UDP associations to
 * the handler. The service builds the QUIC settings and user table, and its listener makes one
 * session for each accepted connection. A session runs separate coroutines for unidirectional
 * streams, bidirectional streams, datagrams, the authentication deadline, heartbeats and the
 * connection's end. Requests may arrive before authentication, but they wait for it before
 * anything reaches the handler. Session failures meet in CloseWithError, where the first cause
 * wins, while a bad relay request ends only its own stream.
 */
#include "engine/vellquic/tuic/server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <shared_mutex>

#include "engine/common/netaddr.h"
#include "engine/vellquic/congestion/chooser.h"
#include "engine/vellquic/hysteria2/sender.h"
#include "engine/vellquic/hysteria2/stream_conn.h"
#include "engine/vellquic/hysteria2/tasks.h"
#include "engine/vellquic/hysteria2/udp_session.h"
#include "engine/vellquic/tuic/protocol.h"
#include "engine/vellquic/tuic/udp.h"

namespace corvane::vellquic::tuic {

using hysteria2::StreamConn;
using hysteria2::UDPPacketConn;

namespace {

// The buffer of a unidirectional stream's first read.
constexpr size_t kUniStreamFirstRead = 32768;

Socksaddr Unmapped(const tarvo::quic::Endpoint& ep) {
  return Socksaddr(FromAsio(ep.address()), ep.port()).Unwrap();
}

// Ordinary ends of a connection, which CloseWithError logs at debug level instead of as errors.
bool ClosedOrCanceled(const Error& err) {
  return err.Is(adapter::ErrClosed()) || err.Is(ErrCanceled()) || err.Is(ErrDeadlineExceeded()) ||
         err.Is(adapter::ErrOperationCanceled());
}

// A relay: its local address is the destination the client asked for.
class ServerStream final : public StreamConn {
 public:
  using StreamConn::StreamConn;
  Socksaddr LocalAddr() const override { return destination_; }
  // Once the header is read, before the stream is handed on.
  void SetDestination(Socksaddr destination) { destination_ = std::move(destination); }

 private:
  Socksaddr destination_;
};

}  // namespace

class ServerSession : public std::enable_shared_from_this<ServerSession> {
 public:
  // conn has been moved from by the time source_ is set, so the endpoint is read through conn_;
  // conn_ must therefore stay declared before source_. Both contexts hang off the background one,
  // and the service's end reaches the session through the watch set in Handle.
  ServerSession(std::shared_ptr<Service> service, QuicConnectionPtr conn)
      : service_(std::move(service)), conn_(std::move(conn)), source_(Unmapped(conn_->RemoteEndpoint())) {
    auto [done, close] = WithCancel(Context::Background());
    conn_done_ = std::move(done);
    close_done_ = std::move(close);
    auto [auth, authed] = WithCancel(Context::Background());
    auth_done_ = std::move(auth);
    authed_ = std::move(authed);
  }

  // Starts the session's work on the connection's executor. The loops and WatchConnection own the
  // session and so keep it alive while the connection lives. The service watch and the two timers
  // hold it weakly, since they could otherwise keep a closed session until the service ends or the
  // timer fires.
  static void Handle(std::shared_ptr<ServerSession> self) {
    auto ex = self->conn_->executor();
    std::weak_ptr<ServerSession> weak = self;
    self->service_watch_ = self->service_->ctx_->OnDone([weak](const Error& cause) {
      if (auto s = weak.lock()) s->CloseWithError(cause);
    });
    asio::co_spawn(ex, LoopUniStreams(self), asio::detached);
    asio::co_spawn(ex, LoopStreams(self), asio::detached);
    asio::co_spawn(ex, LoopMessages(self), asio::detached);
    asio::co_spawn(ex, WatchAuthentication(weak, self->service_->auth_timeout_), asio::detached);
    asio::co_spawn(ex, Heartbeats(weak, self->service_->heartbeat_), asio::detached);
    asio::co_spawn(ex, WatchConnection(self), asio::detached);
  }

  // Ends the session once. Closing the connection also wakes WatchConnection, which calls this
  // again and returns at the Done check, so the first cause is the one kept and logged.
  void CloseWithError(Error cause) {
    std::map<uint16_t, std::shared_ptr<UDPPacketConn>> sessions;
    {
      std::lock_guard lock(conn_access_);
      if (conn_done_->Done()) return;
      // Set before close_done_ fires, because WaitAuthenticated reads it as soon as conn_done_ is
      // done.
      conn_err_ = cause;
      close_done_(cause);
      // Taken after conn_access_; code that needs both locks must keep this order. As conn_done_
      // is already done, a HandleUDPMessage that gets the lock after the swap adds no association
      // that would be missed here.
      std::unique_lock udp_lock(udp_access_);
      sessions.swap(udp_conn_map_);
    }
    if (const auto& logger = service_->logger_) {
      if (ClosedOrCanceled(cause)) {
        logger->Debug("connection failed: ", cause.Text());
      } else {
        logger->Error("connection failed: ", cause.Text());
      }
    }
    // Done without the locks, because an association's destroy callback takes udp_access_ itself.
    for (auto& [id, session] : sessions) {
      session->Cancel(cause);
      session->Close();
    }
    conn_->Close(0);
  }

 private:
  // Waits for authentication; the session's close cause when it closed first.
  asio::awaitable<Error> WaitAuthenticated() {
    std::vector<ContextPtr> waits{auth_done_, conn_done_};
    co_await hysteria2::WaitAnyDone(std::move(waits));
    // Checked first, so a session that was authenticated and then closed still counts as
    // authenticated here. Callers that go on to use associations check conn_done_ again.
    if (auth_done_->Done()) co_return Error();
    co_return conn_err_ ? conn_err_ : adapter::ErrClosed();
  }

  static asio::awaitable<void> WatchConnection(std::shared_ptr<ServerSession> self) {
    Error reason = co_await self->conn_->Wait();
    self->CloseWithError(reason ? reason : adapter::ErrClosed());
  }

  static asio::awaitable<void> WatchAuthentication(std::weak_ptr<ServerSession> weak,
                                                   std::chrono::nanoseconds timeout) {
    asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // The timer is not stopped by authentication or by a close; it runs out and finds nothing to
    // do.
    auto self = weak.lock();
    if (!self || self->auth_done_->Done()) co_return;
    self->CloseWithError(Error::New("authentication timeout"));
  }

  static asio::awaitable<void> Heartbeats(std::weak_ptr<ServerSession> weak, std::chrono::nanoseconds every) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto beat = EncodeHeartbeat();
    for (;;) {
      timer.expires_after(every);
      boost::system::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      // Locked anew for each beat and let go at the end of the round, so the wait between beats
      // does not hold the session.
      auto self = weak.lock();
      if (!self || self->conn_done_->Done()) co_return;
      if (Error err = co_await self->conn_->SendDatagram(beat)) {
        self->CloseWithError(Wrap(err, "send heartbeat"));
        co_return;
      }
    }
  }

  static asio::awaitable<void> LoopUniStreams(std::shared_ptr<ServerSession> self) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      auto st = co_await self->conn_->AcceptStream(false);
      if (!st) co_return;
      // Each stream gets its own coroutine. A packet stream that waits for authentication would
      // otherwise block the accept of the very stream that brings it.
      asio::co_spawn(ex, HandleUniStream(self, std::move(*st)), asio::detached);
    }
  }

  static asio::awaitable<void> HandleUniStream(std::shared_ptr<ServerSession> self,
                                               tarvo::quic::QuicStream st) {
    // An error on a unidirectional stream, an unknown command or a failed authentication included,
    // closes the whole connection. In HandleStream an error costs only the stream.
    Error err = co_await self->UniStream(st);
    st.StopSending(0);
    if (err) self->CloseWithError(Wrap(err, "handle uni stream"));
  }

  asio::awaitable<Error> UniStream(tarvo::quic::QuicStream st) {
    auto ex = co_await asio::this_coro::executor;
    auto stream = std::make_shared<StreamConn>(ex, st);
    // The first read takes what has come (at least the header); the
    // commands read on from it, then from the stream.
    std::vector<uint8_t> first(kUniStreamFirstRead);
    size_t got = 0;
    // A read may bring a single byte, so this goes on until version and command are there. An end
    // before the first byte is EOF, one after it an unexpected EOF.
    while (got < 2) {
      auto n = co_await stream->RawRead(std::span(first).subspan(got));
      if (!n) co_return Wrap(n.error(), "read request");
      if (*n == 0)
        co_return Wrap(got == 0 ? adapter::ErrEOF() : hysteria2::protocol::ErrUnexpectedEOF(),
                       "read request");
      got += *n;
    }
    size_t pos = 2;
    ReadFunc stream_reader = stream->Reader();
    // Serves the rest of the first read before it turns to the stream. If all 50 bytes of an
    // authentication came at once, got is 50 and pos 2, and the 48 left come from first. first and
    // pos are held by reference, which works because the commands are awaited inside this frame.
    ReadFunc reader = [&first, &pos, got,
                       stream_reader](std::span<uint8_t> out) -> asio::awaitable<Result<size_t>> {
      if (pos == got) co_return co_await stream_reader(out);
      size_t n = std::min(out.size(), got - pos);
      std::copy_n(first.begin() + ptrdiff_t(pos), n, out.begin());
      pos += n;
      co_return n;
    };
    uint8_t head[2] = {first[0], first[1]};
    if (Error err = CheckVersion(head[0])) co_return err;
    switch (head[1]) {
      case kCommandAuthenticate:
        co_return co_await Authenticate(reader);
      case kCommandPacket: {
        if (Error err = co_await WaitAuthenticated()) co_return err;
        UDPMessage msg;
        if (Error err = co_await ReadUDPMessage(msg, reader)) co_return err;
        HandleUDPMessage(std::move(msg), true);
        co_return Error();
      }
      case kCommandDissociate: {
        if (Error err = co_await WaitAuthenticated()) co_return err;
        // A dissociate message has four bytes: version, command and a two-byte ID. A fifth byte in
        // the first read makes it invalid.
        if (got >= 5) co_return Error::New("invalid dissociate message");
        uint8_t id[2];
        if (Error err = co_await hysteria2::protocol::ReadFull(reader, id)) co_return err;
        std::shared_ptr<UDPPacketConn> session;
        {
          std::unique_lock lock(udp_access_);
          auto it = udp_conn_map_.find(uint16_t(id[0] << 8 | id[1]));
          if (it != udp_conn_map_.end()) {
            session = it->second;
            // Taken out under the lock but closed after it, as the destroy callback locks
            // udp_access_ too. An ID that is not in the map is no error.
            udp_conn_map_.erase(it);
          }
        }
        if (session) {
          session->Cancel(Error::New("remote closed"));
          session->Close();
        }
        co_return Error();
      }
      default:
        co_return UnknownCommand(head[1]);
    }
  }

  // Looks up the user by UUID, derives the token this connection should have from the stored
  // password, and compares. The token comes from this connection's TLS exporter, so one made for
  // another connection does not match.
  asio::awaitable<Error> Authenticate(const ReadFunc& reader) {
    // 48 bytes: 16 of UUID, then the 32 of the token.
    uint8_t rest[kAuthenticateLen - 2];
    if (Error err = co_await hysteria2::protocol::ReadFull(reader, rest)) {
      co_return Wrap(err, "authentication: read request");
    }
    tarvo::Uuid uuid;
    std::copy_n(rest, uuid.size(), uuid.begin());
    // The snapshot is held across the wait for the token, so the user iterator stays valid even if
    // UpdateUsers swaps the table meanwhile.
    auto users = service_->CurrentUsers();
    auto user = users->by_uuid.find(uuid);
    if (user == users->by_uuid.end()) {
      co_return Error::New("authentication: unknown user " + tarvo::FormatUuid(uuid));
    }
    auto password = users->passwords.find(user->second);
    std::string secret = password == users->passwords.end() ? std::string() : password->second;
    auto token = co_await AuthToken(*conn_, uuid, secret);
    if (!token) co_return Wrap(token.error(), "authentication: export keying material");
    if (!std::equal(token->begin(), token->end(), rest + uuid.size())) {
      co_return Error::New("authentication: token mismatch");
    }
    {
      std::lock_guard lock(conn_access_);
      // Checked under the lock, so only one request can set the user. A second one, even with a
      // valid token, is an error and closes the connection.
      if (auth_done_->Done()) co_return Error::New("authentication: multiple authentication requests");
      // Must come before authed_, since the coroutines it wakes use user_ctx_ without taking the
      // lock.
      user_ctx_ = hysteria2::WithUser(service_->ctx_, user->second);
      authed_(Error());
    }
    co_return Error();
  }

  static asio::awaitable<void> LoopStreams(std::shared_ptr<ServerSession> self) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      auto st = co_await self->conn_->AcceptStream(true);
      if (!st) co_return;
      asio::co_spawn(ex, HandleStream(self, std::move(*st)), asio::detached);
    }
  }

  static asio::awaitable<void> HandleStream(std::shared_ptr<ServerSession> self, tarvo::quic::QuicStream st) {
    auto ex = co_await asio::this_coro::executor;
    // The relay reads on from where the header ends, read-ahead included.
    auto stream = std::make_shared<ServerStream>(ex, st);
    ReadFunc reader = stream->Reader();
    std::string host;
    uint16_t port = 0;
    uint8_t head[2];
    // The header and destination are read before the wait for authentication, so a malformed
    // request is refused at once. The chain stops at the first failure and leaves its text in err.
    Error err = co_await hysteria2::protocol::ReadFull(reader, head);
    if (err) {
      err = Wrap(err, "read request");
    } else if (head[0] != kVersion) {
      err = CheckVersion(head[0]);
    } else if (head[1] != kCommandConnect) {
      err = Error::New("unsupported stream command " + std::to_string(head[1]));
    } else if (Error bad = co_await ReadAddress(reader, host, port)) {
      err = Wrap(bad, "read request destination");
    } else {
      err = co_await self->WaitAuthenticated();
    }
    if (err) {
      stream->Close();
      if (const auto& logger = self->service_->logger_) logger->Error("handle stream request: ", err.Text());
      co_return;
    }
    Socksaddr destination = AddressOf(host, port);
    // Before the handler gets the stream, as LocalAddr answers with this value.
    stream->SetDestination(destination);
    self->service_->handler_->NewConnectionEx(self->user_ctx_, stream, self->source_, destination,
                                              adapter::OnClose());
  }

  static asio::awaitable<void> LoopMessages(std::shared_ptr<ServerSession> self) {
    // Datagrams wait in the connection until then.
    if (co_await self->WaitAuthenticated()) co_return;
    std::weak_ptr<ServerSession> weak = self;
    // The connection keeps this handler and the session keeps the connection, so a strong pointer
    // here would be a cycle. Heartbeats pass without effect; a malformed datagram or another
    // command closes the connection.
    self->conn_->SetDatagramHandler([weak](std::vector<uint8_t> d) {
      auto self = weak.lock();
      if (!self || self->conn_done_->Done()) return;
      auto command = DatagramCommand(d);
      Error err;
      if (!command) {
        err = command.error();
      } else if (*command == kCommandPacket) {
        UDPMessage msg;
        if (Error bad = DecodePacketDatagram(msg, std::move(d))) {
          err = Wrap(bad, "decode UDP message");
        } else {
          self->HandleUDPMessage(std::move(msg), false);
        }
      } else if (*command != kCommandHeartbeat) {
        err = UnknownCommand(*command);
      }
      if (err) self->CloseWithError(Wrap(err, "handle message"));
    });
  }

  // On the connection's strand, where its associations run.
  void HandleUDPMessage(UDPMessage msg, bool stream_mode) {
    std::shared_ptr<UDPPacketConn> session;
    bool fresh = false;
    {
      std::unique_lock lock(udp_access_);
      if (conn_done_->Done()) return;
      uint16_t id = uint16_t(msg.session_id);
      auto it = udp_conn_map_.find(id);
      // An association that is done may still be in the map; it counts as absent and is replaced
      // below.
      if (it != udp_conn_map_.end() && !it->second->Done()) {
        session = it->second;
      } else {
        // The packet that opens an association picks its carrier, streams or datagrams. Later
        // packets of the same ID join it whichever way they come.
        auto carrier = stream_mode ? NewStreamPacketConn(conn_, Socksaddr())
                                   : hysteria2::NewDatagramConn(conn_, Socksaddr());
        session =
            UDPPacketConn::New(conn_->executor(), user_ctx_, carrier, nullptr, service_->logger_, &UDPWire());
        session->SetSessionID(id);
        std::weak_ptr<ServerSession> weak = weak_from_this();
        std::weak_ptr<UDPPacketConn> weak_session = session;
        session->SetOnDestroy([weak, weak_session, id] {
          auto self = weak.lock();
          if (!self) return;
          auto s = weak_session.lock();
          std::unique_lock lock(self->udp_access_);
          auto it = self->udp_conn_map_.find(id);
          // The ID may already belong to a newer association, so the entry goes only if it is
          // still this one.
          if (it != self->udp_conn_map_.end() && it->second.get() == s.get()) self->udp_conn_map_.erase(it);
        });
        udp_conn_map_[id] = session;
        fresh = true;
      }
    }
    if (fresh) {
      const Service& s = *service_;
      auto idle = std::make_shared<hysteria2::IdlePacketConn>(session, s.udp_timeout_);
      asio::co_spawn(session->GetExecutor(), hysteria2::IdlePacketConn::Watch(idle, conn_done_),
                     asio::detached);
      auto handler = s.handler_;
      // Posted, so on the strand the handler starts after this function returns and the first
      // packet has been fed in. The destination is worked out here, before msg is moved away
      // below.
      asio::post(conn_->executor(), [handler, ctx = user_ctx_, idle, source = source_,
                                     destination = AddressOf(msg.destination, msg.port)] {
        handler->NewPacketConnectionEx(ctx, idle, source, destination, adapter::OnClose());
      });
    }
    session->InputPacket(std::move(msg));
  }

  std::shared_ptr<Service> service_;
  QuicConnectionPtr conn_;
  Socksaddr source_;
  ContextPtr conn_done_;
  CancelFunc close_done_;
  ContextPtr auth_done_;
  CancelFunc authed_;
  // Set once by Authenticate; read only after WaitAuthenticated has succeeded.
  ContextPtr user_ctx_;
  Context::Registration service_watch_;
  std::mutex conn_access_;
  // Written once, under conn_access_, before conn_done_ is done.
  Error conn_err_;
  std::shared_mutex udp_access_;
  std::map<uint16_t, std::shared_ptr<UDPPacketConn>> udp_conn_map_;
};

// Checks the congestion name first, so an unsupported one fails here and not when a connection
// arrives.
Result<std::shared_ptr<Service>> Service::New(asio::any_io_executor executor, ServiceOptions options) {
  auto congestion = congestion::CheckTuicCongestionControl(options.CongestionControl);
  if (!congestion) return congestion.error();
  return std::shared_ptr<Service>(
      new Service(std::move(executor), std::move(options), std::move(*congestion)));
}

Service::Service(asio::any_io_executor executor, ServiceOptions o, std::string congestion)
    : executor_(std::move(executor)),
      ctx_(o.Context ? std::move(o.Context) : Context::Background()),
      logger_(std::move(o.Logger)),
      tls_config_(std::move(o.TLSConfig)),
      congestion_(std::move(congestion)),
      auth_timeout_(o.AuthTimeout.count() > 0 ? o.AuthTimeout
                                              : std::chrono::nanoseconds(kDefaultAuthTimeout)),
      zero_rtt_(o.ZeroRTTHandshake),
      heartbeat_(o.Heartbeat.count() > 0 ? o.Heartbeat : std::chrono::nanoseconds(std::chrono::seconds(10))),
      udp_timeout_(o.UDPTimeout),
      handler_(std::move(o.Handler)),
      users_(std::make_shared<const Users>()) {
  // Datagrams carry heartbeats and the UDP packets that do not use streams.
  quic_config_.enable_datagrams = true;
  quic_config_.allow_0rtt = zero_rtt_;
  // 2^60 is the highest stream count QUIC allows, so in effect the number of streams is not
  // limited. Each relay takes a stream, and so does each packet sent in stream mode.
  quic_config_.max_incoming_streams = uint64_t{1} << 60;
  quic_config_.max_incoming_uni_streams = uint64_t{1} << 60;
  quic_config_.stream_receive_window = kStreamReceiveWindow;
  quic_config_.connection_receive_window = kConnectionReceiveWindow;
}

Service::~Service() { Close(); }

// Builds a new table and swaps it in whole, so a reader sees the old users or the new ones, not a
// mix. Entries beyond the shortest list are ignored, and a repeated UUID goes to its last user.
// Sessions already authenticated keep the user they have.
void Service::UpdateUsers(const std::vector<int>& users, const std::vector<tarvo::Uuid>& uuids,
                          const std::vector<std::string>& passwords) {
  auto table = std::make_shared<Users>();
  for (size_t i = 0; i < users.size() && i < uuids.size() && i < passwords.size(); ++i) {
    table->by_uuid[uuids[i]] = users[i];
    table->passwords[users[i]] = passwords[i];
  }
  std::lock_guard lock(users_mu_);
  users_ = std::move(table);
}

// Hands out a shared snapshot, so the lock is held only for the copy of the pointer.
std::shared_ptr<const Service::Users> Service::CurrentUsers() const {
  std::lock_guard lock(users_mu_);
  return users_;
}

// Needs a TLS configuration. The service must be owned by a shared_ptr, since with an empty weak
// pointer Serving would turn down each connection.
Error Service::Start(std::shared_ptr<tarvo::quic::PacketSocket> socket) {
  if (!tls_config_) return Error::New("TLS required");
  std::shared_ptr<Listener> listener;
  if (zero_rtt_) {
    auto made = ListenEarly(executor_, std::move(socket), *tls_config_, quic_config_);
    if (!made) return made.error();
    listener = *made;
  } else {
    auto made = Listen(executor_, std::move(socket), *tls_config_, quic_config_);
    if (!made) return made.error();
    listener = *made;
  }
  listener_.Serve(executor_, ctx_, logger_, listener, Serving(weak_from_this()));
  return {};
}

Error Service::Close() { return listener_.Close(); }

// The callback holds the service weakly, as the listener belongs to the service; once the service
// is gone it returns false. Congestion control is set before the session starts, so it is in place
// for the first bytes the session sends. Each session owns the service in turn, which therefore
// outlives it.
std::function<bool(QuicConnectionPtr)> Service::Serving(std::weak_ptr<Service> weak) {
  return [weak](QuicConnectionPtr conn) {
    auto service = weak.lock();
    if (!service) return false;
    SetCongestion(service->ctx_, *conn, service->congestion_, service->quic_config_.initial_packet_size);
    ServerSession::Handle(std::make_shared<ServerSession>(service, conn));
    return true;
  };
}

}  // namespace corvane::vellquic::tuic
