/*
 * Serves version 1 clients over QUIC: each accepted connection gets a session that reads the
 * client's hello, checks its password text, and only then takes requests and datagrams. A TCP
 * request goes to the handler as a connection that still owes the client a response; a UDP request
 * gets an ID under which its datagrams are found. A session's state is torn down in
 * CloseWithError, where the first call wins. The datagram handler, the accept timer and the
 * listener's callback hold weak pointers, so none of them keeps its owner alive.
 */
#include "engine/vellquic/hysteria/v1/server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <shared_mutex>

#include "engine/common/netaddr.h"
#include "engine/constant/misc.h"
#include "engine/vellquic/hysteria/v1/protocol.h"
#include "engine/vellquic/hysteria/v1/streams.h"
#include "engine/vellquic/hysteria/v1/xplus.h"
#include "engine/vellquic/hysteria2/sender.h"
#include "engine/vellquic/hysteria2/udp_session.h"

namespace corvane::vellquic::hysteria {

using hysteria2::UDPPacketConn;

namespace {

Socksaddr Unmapped(const tarvo::quic::Endpoint& ep) {
  return Socksaddr(FromAsio(ep.address()), ep.port()).Unwrap();
}

bool ClosedOrCanceled(const Error& err) {
  return err.Is(adapter::ErrClosed()) || err.Is(ErrCanceled()) || err.Is(ErrDeadlineExceeded()) ||
         err.Is(adapter::ErrOperationCanceled());
}

// Records built for a write are named before the co_await that writes
// them: GCC 12 frees temporaries of a co_await expression wrongly.

// A refused client is told why before the connection closes: the hello
// goes out with the stream's end, and the close waits until the client has
// it, or this long.
constexpr std::chrono::seconds kRefusalGrace{2};

// One proxied TCP connection: the response is written once, with the
// outcome of the dial, or as success before the first data.
class ServerStream final : public StreamConn, public adapter::HandshakeConn {
 public:
  using StreamConn::StreamConn;

  // The exchange lets one caller write the response; when a Write came first, that one has told of
  // success and nothing is left to do here.
  asio::awaitable<Error> HandshakeSuccess(std::shared_ptr<adapter::Conn>) override {
    if (response_written_.exchange(true)) co_return Error();
    auto response = EncodeServerResponse({true, 0, ""});
    co_return co_await RawWrite(response);
  }
  asio::awaitable<Error> HandshakeFailure(Error cause) override {
    // Another call has already claimed the response, and the client would read a second one as
    // payload.
    if (response_written_.exchange(true)) co_return Error::New("invalid argument");
    auto response = EncodeServerResponse({false, 0, cause.Text()});
    co_return co_await RawWrite(response);
  }
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    if (!response_written_.exchange(true)) {
      auto response = EncodeServerResponse({true, 0, ""});
      // If the response cannot be sent the data is not sent either, since the client takes the
      // first bytes for the response.
      if (Error err = co_await RawWrite(response)) co_return WrapError(err);
    }
    co_return co_await StreamConn::Write(buf);
  }

 private:
  std::atomic<bool> response_written_{false};
};

}  // namespace

// One accepted QUIC connection: its hello, then its streams and datagrams.
class ServerSession : public std::enable_shared_from_this<ServerSession> {
 public:
  ServerSession(std::shared_ptr<Service> service, QuicConnectionPtr conn)
      : service_(std::move(service)), conn_(std::move(conn)), source_(Unmapped(conn_->RemoteEndpoint())) {
    auto [ctx, cancel] = WithCancel(service_->ctx_);
    ctx_ = std::move(ctx);
    cancel_ = std::move(cancel);
  }

  // Static and given the pointer by value, so the coroutine frame keeps the session alive after
  // the spawner has dropped its own copy. The cancel once Serve returns ends the work that hangs
  // on ctx_, such as the idle watch of a UDP session.
  static asio::awaitable<void> Handle(std::shared_ptr<ServerSession> self) {
    co_await self->Serve();
    self->cancel_(Error());
  }

  // Once, whoever ends the session first.
  void CloseWithError(uint64_t code, Error cause) {
    // Filled by the swap and closed only after the locks are released: a session's destroy
    // callback calls Remove, which takes udp_access_ and would deadlock if it ran under it.
    std::map<uint32_t, std::shared_ptr<UDPPacketConn>> sessions;
    {
      std::lock_guard lock(conn_access_);
      if (closed_) return;
      closed_ = true;
      // Taken after conn_access_. Setting closed_udp_ and emptying the map under one lock means
      // that Enter either got its session into the swapped map or returns 0, so no session is left
      // behind.
      std::unique_lock udp_lock(udp_access_);
      closed_udp_ = true;
      conn_err_ = cause;
      sessions.swap(udp_conn_map_);
    }
    const auto& logger = service_->logger_;
    if (logger) {
      if (ClosedOrCanceled(cause)) {
        logger->Debug("connection failed: ", cause.Text());
      } else {
        logger->Error("connection failed: ", cause.Text());
      }
    }
    for (auto& [id, session] : sessions) {
      session->Cancel(cause);
      session->Close();
    }
    conn_->Close(code, std::string(CloseReason(code)));
  }

 private:
  const Service& svc() const { return *service_; }

  asio::awaitable<void> Serve() {
    auto self = shared_from_this();
    auto ex = co_await asio::this_coro::executor;
    // The control stream must come within the handshake time.
    auto accepted = std::make_shared<std::atomic<bool>>(false);
    auto timer = std::make_shared<asio::steady_timer>(ex, kHandshakeTimeout);
    // Cancelling a timer does not recall a handler already queued with success, so the accepted
    // flag covers that gap. The weak pointer keeps a waiting timer from holding the session.
    timer->async_wait([weak = weak_from_this(), accepted](const boost::system::error_code& ec) {
      auto s = weak.lock();
      if (ec || !s || accepted->load()) return;
      s->CloseWithError(kCloseCodeProtocolError, Wrap(ErrDeadlineExceeded(), "accept control stream"));
    });
    auto first = co_await conn_->AcceptStream(true);
    accepted->store(true);
    timer->cancel();
    if (!first) co_return CloseWithError(kCloseCodeProtocolError, first.error());
    auto control = std::make_shared<StreamConn>(ex, std::move(*first));
    control_ = control;
    // A fresh ten seconds starts here, so waiting for the stream and reading the hello may take up
    // to twenty together.
    control->SetReadDeadline(adapter::Clock::now() + kHandshakeTimeout);
    control->SetWriteDeadline(adapter::Clock::now() + kHandshakeTimeout);
    ReadFunc reader = control->Reader();
    auto hello = co_await ReadClientHello(reader);
    if (!hello) co_return CloseWithError(kCloseCodeProtocolError, Wrap(hello.error(), "read client hello"));
    std::optional<int> user;
    // When MayTry says no, the password is not looked up at all and the client gets the same
    // refusal as for a wrong one; only a failed lookup is charged.
    if (service_->failures_.MayTry(source_.addr)) {
      user = service_->LookupUser(hello->Auth);
      if (!user) service_->failures_.Charge(source_.addr);
    }
    if (!user) co_return co_await Refuse(control);
    auto accepted_hello = EncodeServerHello({true, svc().send_bps_, svc().receive_bps_, ""});
    if (Error err = co_await control->RawWrite(accepted_hello)) {
      co_return CloseWithError(kCloseCodeOK, err);
    }
    control->SetReadDeadline({});
    control->SetWriteDeadline({});
    user_ctx_ = hysteria2::WithUser(ctx_, *user);
    // The server sends no faster than the client said it can receive: 100,000,000 here against
    // 12,500,000 in the hello gives 12,500,000. Neither value can be 0, since ReadClientHello
    // refuses such a hello and Service::New such options.
    uint64_t rate = std::min(svc().send_bps_, hello->RecvBPS);
    hysteria2::InstallSender(*conn_, hysteria2::SenderChoice{true, rate}, svc().ctx_,
                             svc().quic_config_.initial_packet_size, svc().brutal_debug_, svc().logger_);
    if (!svc().udp_disabled_) DispatchDatagrams();
    for (;;) {
      auto st = co_await conn_->AcceptStream(true);
      if (!st) break;
      // Each stream has its own coroutine, so a slow request or a long UDP session does not hold
      // up the accept loop; self keeps the session alive for it.
      asio::co_spawn(ex, HandleStream(self, std::move(*st)), asio::detached);
    }
    CloseWithError(kCloseCodeOK, adapter::ErrClosed());
  }

  asio::awaitable<void> Refuse(std::shared_ptr<StreamConn> control) {
    auto& stream = control->Stream();
    auto refusal = EncodeServerHello({false, 0, 0, "Wrong password"});
    (void)co_await stream.Write(refusal, true);
    // The client's sending side has to finish as well before the stream can disappear, which is
    // what the wait below looks for.
    stream.StopSending(0);
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer grace(ex, kRefusalGrace);
    // Closing the connection makes c.closing() true, so the wait below ends even if the client
    // never acknowledges the refusal.
    grace.async_wait([conn = conn_](const boost::system::error_code& ec) {
      if (!ec) conn->Close(kCloseCodeAuthError, std::string(kCloseReasonAuthError));
    });
    uint64_t id = stream.id();
    std::function<bool(tarvo::quic::Connection&, tarvo::quic::Time)> delivered =
        [id](tarvo::quic::Connection& c, tarvo::quic::Time) { return !c.StreamExists(id) || c.closing(); };
    (void)co_await conn_->Until(delivered);
    grace.cancel();
    CloseWithError(kCloseCodeAuthError, Error::New("authentication failed"));
  }

  void DispatchDatagrams() {
    std::weak_ptr<ServerSession> weak = weak_from_this();
    // The session holds the connection and the connection keeps this handler, so a strong pointer
    // here would make a cycle.
    conn_->SetDatagramHandler([weak](std::vector<uint8_t> d) {
      auto self = weak.lock();
      if (!self) return;
      // A datagram for a session that is gone (the client may still send
      // after it closed one) is dropped; only one that does not decode ends
      // the connection.
      Error err = hysteria2::HandleUDPDatagram(
          std::move(d),
          [&self](uint32_t id) -> std::shared_ptr<UDPPacketConn> {
            // The shared pointer is copied under the lock, so the session stays valid after the
            // lock is gone even if Remove drops it meanwhile.
            std::shared_lock lock(self->udp_access_);
            auto it = self->udp_conn_map_.find(id);
            return it == self->udp_conn_map_.end() ? nullptr : it->second;
          },
          UDPWire());
      if (err) self->CloseWithError(kCloseCodeOK, Wrap(err, "handle message"));
    });
  }

  // A free ID for a new session, entered with it; 0 once the session
  // closed. IDs count from 1 and skip those still in use after a wrap.
  uint32_t Enter(const std::shared_ptr<UDPPacketConn>& session) {
    std::unique_lock lock(udp_access_);
    if (closed_udp_) return 0;
    // After 4,294,967,295 the counter wraps to 0, which is passed over because 0 stands for no
    // session, and then to 1, passed over too while a session still has it.
    do {
      ++udp_session_id_;
    } while (udp_session_id_ == 0 || udp_conn_map_.count(udp_session_id_));
    session->SetSessionID(udp_session_id_);
    udp_conn_map_[udp_session_id_] = session;
    return udp_session_id_;
  }

  // An ID can be given out again after a wrap, so the entry is erased only if it still belongs to
  // this session. For the 0 of a session that Enter turned away nothing is found.
  void Remove(uint32_t id, const UDPPacketConn* session) {
    std::unique_lock lock(udp_access_);
    auto it = udp_conn_map_.find(id);
    if (it != udp_conn_map_.end() && it->second.get() == session) udp_conn_map_.erase(it);
  }

  static asio::awaitable<void> HandleStream(std::shared_ptr<ServerSession> self, tarvo::quic::QuicStream st) {
    auto ex = co_await asio::this_coro::executor;
    const Service& s = self->svc();
    auto request = co_await ReadClientRequestFrom(ex, st);
    if (!request.first) {
      request.second->Close();
      if (s.logger_) s.logger_->Error("handle stream request: read TCP request");
      co_return;
    }
    const ClientRequest& req = *request.first;
    ContextPtr ctx = self->user_ctx_;
    Socksaddr destination = ParseHostPort(req.Host, req.Port);
    if (!req.UDP) {
      // The cast holds since ReadClientRequestFrom builds a ServerStream each time. No response is
      // written here: that is left to HandshakeSuccess, HandshakeFailure or the first Write.
      auto conn = std::static_pointer_cast<ServerStream>(request.second);
      s.handler_->NewConnectionEx(ctx, conn, self->source_, destination, adapter::OnClose());
      co_return;
    }
    auto stream = request.second;
    if (s.udp_disabled_) {
      auto refusal = EncodeServerResponse({false, 0, "UDP disabled by server"});
      (void)co_await stream->RawWrite(refusal);
      co_return;
    }
    auto session = UDPPacketConn::New(ex, ctx, hysteria2::NewDatagramConn(self->conn_, Socksaddr()), nullptr,
                                      s.logger_, &UDPWire());
    std::weak_ptr<ServerSession> weak_self = self;
    // The session stores the callback below, so a strong pointer to itself in there would keep it
    // alive. The stream is held strongly and lasts as long as the callback.
    std::weak_ptr<UDPPacketConn> weak_session = session;
    uint32_t id = self->Enter(session);
    session->SetOnDestroy([stream, weak_self, weak_session, id] {
      stream->Close();
      auto me = weak_self.lock();
      auto ss = weak_session.lock();
      if (me) me->Remove(id, ss.get());
    });
    if (id == 0) {
      session->Close();
      co_return;
    }
    auto response = EncodeServerResponse({true, id, ""});
    if (Error err = co_await stream->RawWrite(response)) {
      session->Cancel(Wrap(err, "write server response"));
      session->Close();
      if (s.logger_) s.logger_->Error("handle stream request: ", err.Text());
      co_return;
    }
    auto idle = std::make_shared<hysteria2::IdlePacketConn>(session, s.udp_timeout_);
    asio::co_spawn(session->GetExecutor(), hysteria2::IdlePacketConn::Watch(idle, self->ctx_),
                   asio::detached);
    auto handler = s.handler_;
    // Posted so that the handler runs outside this coroutine, which goes on to HoldStream. The
    // handler gets the idle wrapper, the same one that Watch was given.
    asio::post(ex, [handler, ctx, idle, source = self->source_, destination] {
      handler->NewPacketConnectionEx(ctx, idle, source, destination, adapter::OnClose());
    });
    co_await HoldStream(stream, session);
  }

  // The request at the head of a stream, and the stream as the connection
  // that carries what follows.
  static asio::awaitable<std::pair<std::optional<ClientRequest>, std::shared_ptr<StreamConn>>>
  ReadClientRequestFrom(asio::any_io_executor ex, tarvo::quic::QuicStream st) {
    auto conn = std::make_shared<ServerStream>(ex, std::move(st));
    ReadFunc reader = conn->Reader();
    auto r = co_await ReadClientRequest(reader);
    if (!r) co_return std::make_pair(std::optional<ClientRequest>(), std::shared_ptr<StreamConn>(conn));
    co_return std::make_pair(std::optional<ClientRequest>(std::move(*r)), std::shared_ptr<StreamConn>(conn));
  }

  std::shared_ptr<Service> service_;
  // Must stay declared before source_: the constructor builds source_ from this member, as the
  // parameter has been moved from by then.
  QuicConnectionPtr conn_;
  Socksaddr source_;
  ContextPtr ctx_;
  CancelFunc cancel_;
  ContextPtr user_ctx_;
  std::shared_ptr<StreamConn> control_;

  std::mutex conn_access_;
  bool closed_ = false;
  Error conn_err_;
  std::shared_mutex udp_access_;
  bool closed_udp_ = false;
  std::map<uint32_t, std::shared_ptr<UDPPacketConn>> udp_conn_map_;
  uint32_t udp_session_id_ = 0;
};

// Checks the rates but not TLS: without a TLS configuration a service is still made, and Start
// refuses it. A configuration that already names protocols keeps them; otherwise kALPN is set, as
// both ends must agree on a protocol name.
Result<std::shared_ptr<Service>> Service::New(asio::any_io_executor executor, ServiceOptions options) {
  if (options.TLSConfig && options.TLSConfig->NextProtos().empty()) {
    options.TLSConfig->SetNextProtos({std::string(kALPN)});
  }
  if (options.SendBPS == 0) return Error::New("missing upload speed configuration");
  if (options.ReceiveBPS == 0) return Error::New("missing download speed configuration");
  return std::shared_ptr<Service>(new Service(std::move(executor), std::move(options)));
}

Service::Service(asio::any_io_executor executor, ServiceOptions o)
    : executor_(std::move(executor)),
      ctx_(o.Context ? std::move(o.Context) : Context::Background()),
      logger_(std::move(o.Logger)),
      brutal_debug_(o.BrutalDebug),
      send_bps_(o.SendBPS),
      receive_bps_(o.ReceiveBPS),
      xplus_password_(std::move(o.XPlusPassword)),
      tls_config_(std::move(o.TLSConfig)),
      udp_disabled_(o.UDPDisabled),
      udp_timeout_(o.UDPTimeout),
      handler_(std::move(o.Handler)) {
  quic_config_.enable_datagrams = !udp_disabled_;
  // Zero or a negative number sets no limit of its own: 2^60 is the largest stream count QUIC
  // allows.
  quic_config_.max_incoming_streams =
      o.MaxIncomingStreams > 0 ? uint64_t(o.MaxIncomingStreams) : uint64_t{1} << 60;
  quic_config_.stream_receive_window = o.StreamReceiveWindow ? o.StreamReceiveWindow : 8388608;
  quic_config_.connection_receive_window = o.ConnReceiveWindow ? o.ConnReceiveWindow : 20971520;
  quic_config_.max_idle_timeout = 30 * tarvo::quic::kSecond;
  quic_config_.keep_alive_period = 10 * tarvo::quic::kSecond;
  quic_config_.disable_path_mtu_discovery = o.DisableMTUDiscovery;
}

Service::~Service() { Close(); }

void Service::UpdateUsers(const std::vector<int>& users, const std::vector<std::string>& auths) {
  users_.Update(users, auths);
}

std::optional<int> Service::LookupUser(const std::string& auth) const { return users_.Lookup(auth); }

Error Service::Start(std::shared_ptr<tarvo::quic::PacketSocket> socket) {
  if (!tls_config_) return constant::ErrTLSRequired();
  socket = NewXPlusPacketConn(
      std::move(socket),
      std::span(reinterpret_cast<const uint8_t*>(xplus_password_.data()), xplus_password_.size()));
  auto listener = Listen(executor_, std::move(socket), *tls_config_, quic_config_);
  if (!listener) return listener.error();
  // weak_from_this needs the service to be owned by a shared pointer, as New returns it. With a
  // strong pointer the listener, a member, would keep its own service alive.
  listener_.Serve(executor_, ctx_, logger_, *listener, Serving(weak_from_this()));
  return {};
}

Error Service::Close() { return listener_.Close(); }

std::function<bool(QuicConnectionPtr)> Service::Serving(std::weak_ptr<Service> weak) {
  return [weak](QuicConnectionPtr conn) {
    auto service = weak.lock();
    if (!service) return false;
    auto session = std::make_shared<ServerSession>(service, conn);
    asio::co_spawn(conn->executor(), ServerSession::Handle(session), asio::detached);
    return true;
  };
}

}  // namespace corvane::vellquic::hysteria
