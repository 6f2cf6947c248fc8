/*
 * Runs the server end of the protocol: it accepts QUIC connections, authenticates them over HTTP/3
 * and hands proxied TCP streams and UDP sessions to the configured handler. Start wraps the
 * sockets, opens the listener and spawns an accept loop, which gives each connection a
 * ServerSession. Until an auth request succeeds the session serves plain HTTP; success publishes
 * the user context, installs the congestion sender and admits TCP streams and datagrams. Sessions
 * share the Service's user table and its budget of failed tries. Closing a session marks it done
 * before its UDP sessions are cancelled.
 */
#include "engine/vellquic/hysteria2/server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <shared_mutex>

#include "engine/common/bufio/handshake.h"
#include "engine/vellquic/hysteria2/protocol/protocol.h"
#include "engine/vellquic/hysteria2/salamander.h"
#include "engine/vellquic/hysteria2/sender.h"
#include "engine/vellquic/hysteria2/stream_conn.h"
#include "engine/vellquic/hysteria2/tasks.h"
#include "engine/vellquic/hysteria2/udp_session.h"

namespace corvane::vellquic::hysteria2 {

namespace h3 = tarvo::quic::h3;

namespace {

const ContextKey<int> kUserKey{"hysteria2 user"};
const ContextKey<QuicConnectionPtr> kConnectionKey{"hysteria2 connection"};

Socksaddr Unmapped(const Endpoint& ep) { return Socksaddr(FromAsio(ep.address()), ep.port()).Unwrap(); }

// Separates the ordinary ends of a connection or listener, logged at debug level, from real
// failures, logged as errors.
bool ClosedOrCanceled(const Error& err) {
  return err.Is(adapter::ErrClosed()) || err.Is(ErrCanceled()) || err.Is(ErrDeadlineExceeded()) ||
         err.Is(adapter::ErrOperationCanceled());
}

}  // namespace

// One proxied TCP connection: the response goes out with the outcome of the
// dial, or with the first data when nobody reports one.
class ServerStream final : public QuicStreamConn, public adapter::HandshakeConn {
 public:
  using QuicStreamConn::QuicStreamConn;

  asio::awaitable<Error> HandshakeSuccess(std::shared_ptr<adapter::Conn>) override {
    // The exchange lets exactly one of success, failure and first write send the response. If a
    // write got there first, success has already been reported and nothing is left to do.
    if (response_written_.exchange(true)) co_return Error();
    auto response = protocol::WriteTCPResponse(true, "", {});
    co_return co_await RawWrite(response);
  }
  asio::awaitable<Error> HandshakeFailure(Error cause) override {
    // Once a success response is out the client can no longer be told of a failure, so the caller
    // gets an error instead.
    if (response_written_.exchange(true)) co_return Error::New("invalid argument");
    auto response = protocol::WriteTCPResponse(false, cause.Text(), {});
    co_return co_await RawWrite(response);
  }
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    if (response_written_.exchange(true)) co_return co_await QuicStreamConn::Write(buf);
    // The first data travels in the same write as the response header. The result is buf.size(),
    // without the header's bytes, because the caller counts only its own data.
    auto response = protocol::WriteTCPResponse(true, "", buf);
    if (Error err = co_await RawWrite(response)) co_return WrapError(err);
    co_return buf.size();
  }
  // The request, after the frame type the HTTP/3 layer took.
  asio::awaitable<Result<std::string>> ReadRequest() {
    protocol::ReadFunc reader = Reader();
    co_return co_await protocol::ReadTCPRequest(reader);
  }

 private:
  std::atomic<bool> response_written_{false};
};

ContextPtr WithUser(ContextPtr ctx, int user) { return WithValue(std::move(ctx), kUserKey, user); }

std::optional<int> UserFromContext(const ContextPtr& ctx) {
  if (!ctx) return std::nullopt;
  const int* u = ctx->Value(kUserKey);
  return u ? std::optional<int>(*u) : std::nullopt;
}

QuicConnectionPtr ConnectionFromContext(const ContextPtr& ctx) {
  if (!ctx) return nullptr;
  const QuicConnectionPtr* c = ctx->Value(kConnectionKey);
  return c ? *c : nullptr;
}

HTTPHandler NotFoundHandler() {
  return [](h3::H3Stream st) -> asio::awaitable<void> {
    h3::ResponseHead head;
    head.status = 404;
    head.headers = {{"content-type", "text/plain; charset=utf-8"}, {"x-content-type-options", "nosniff"}};
    // A failed head ends the exchange here; otherwise the stream stays open for the body, whose
    // write finishes it.
    if (co_await st.Respond(head, false)) co_return;
    static const std::string body = "404 page not found\n";
    std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(body.data()), body.size());
    co_await st.Write(bytes, true);
  };
}

// One QUIC connection: unauthenticated until a good "/auth", then the
// dispatcher of its streams and datagrams.
class ServerSession : public std::enable_shared_from_this<ServerSession> {
 public:
  ServerSession(std::shared_ptr<Service> service, QuicConnectionPtr conn)
      : service_(std::move(service)), conn_(std::move(conn)), source_(Unmapped(conn_->RemoteEndpoint())) {
    // ctx_ descends from the service's context, so cancelling the service reaches it. conn_done_
    // starts from Background instead and is closed only by CloseWithError; Watch carries a
    // cancellation from the first to the second.
    auto [ctx, cancel] = WithCancel(WithValue(service_->ctx_, kConnectionKey, conn_));
    ctx_ = std::move(ctx);
    cancel_ = std::move(cancel);
    auto [done, close_done] = WithCancel(Context::Background());
    conn_done_ = std::move(done);
    close_done_ = std::move(close_done);
  }

  // The self parameter keeps the session alive while the connection is served; the callbacks hold
  // it weakly and do nothing once it is gone.
  static asio::awaitable<void> Handle(std::shared_ptr<ServerSession> self) {
    std::weak_ptr<ServerSession> weak = self;
    h3::Server server([weak](h3::H3Stream st) -> asio::awaitable<void> {
      if (auto s = weak.lock()) co_await s->ServeHTTP(std::move(st));
    });
    server.SetTakeOver(
        [weak](uint64_t type) {
          auto s = weak.lock();
          // Before authentication the answer is no even for the TCP frame type, so such a stream
          // stays with the HTTP/3 layer. The acquire load pairs with the release store in
          // ServeHTTP, which makes user_ctx_ visible to HandleStream.
          return s && type == protocol::kFrameTypeTCPRequest && s->authenticated_.load(std::memory_order_acquire);
        },
        [weak](tarvo::quic::QuicStream st, uint64_t) -> asio::awaitable<void> {
          if (auto s = weak.lock()) co_await s->HandleStream(std::move(st));
        });
    co_await server.ServeConnection(self->conn_);
    self->conn_->Close(0);
    // Runs before cancel_, so the recorded reason is the plain close and Watch, woken by the
    // cancellation, finds the session already done.
    self->CloseWithError(adapter::ErrClosed());
    self->cancel_(Error());
  }

 private:
  const std::shared_ptr<Service>& svc() const { return service_; }

  asio::awaitable<void> Masquerade(h3::H3Stream st) { co_await svc()->masquerade_(std::move(st)); }

  asio::awaitable<void> RespondOK(h3::H3Stream& st, bool rx_auto) {
    h3::ResponseHead head;
    head.status = protocol::kStatusAuthOK;
    protocol::AuthResponseToHeader(head.headers,
                                   protocol::AuthResponse{!svc()->udp_disabled_, svc()->receive_bps_, rx_auto});
    co_await st.Respond(head, true);
  }

  asio::awaitable<void> ServeHTTP(h3::H3Stream st) {
    const auto& req = st.request();
    // Method, host and path must all match; any other request sees the masquerade site.
    if (req.method != "POST" || req.authority != protocol::kURLHost || req.path != protocol::kURLPath) {
      co_return co_await Masquerade(std::move(st));
    }
    const auto& s = *svc();
    // A repeated request on an authenticated connection is answered OK again without a password
    // lookup, and user and sender stay as they are.
    if (authenticated_.load(std::memory_order_acquire)) {
      co_return co_await RespondOK(st, s.receive_bps_ == 0 && s.ignore_client_bandwidth_);
    }
    // Password guessing gets nothing but the web server's face once a
    // connection or its source has used up its tries.
    if (failed_auths_.load() >= kMaxFailedAuthPerConnection || !service_->failures_.MayTry(source_.addr)) {
      co_return co_await Masquerade(std::move(st));
    }
    auto auth = protocol::AuthRequestFromHeader(req.headers);
    auto user = service_->LookupUser(auth.Auth);
    if (!user) {
      // Both budgets are charged, the connection's and the source address's, so reconnecting does
      // not clear the second one. A later success resets neither.
      ++failed_auths_;
      service_->failures_.Charge(source_.addr);
      co_return co_await Masquerade(std::move(st));
    }
    uint64_t client_rx = auth.Rx;
    // With a receive limit set and client bandwidth ignored, a client that announces no rate would
    // end up on BBR. It gets the masquerade site although its password was right, and no failed
    // try is charged.
    if (s.receive_bps_ > 0 && s.ignore_client_bandwidth_ && client_rx == 0) {
      if (s.logger_) s.logger_->Debug("process connection from ", source_.String(), ": BBR disabled by server");
      co_return co_await Masquerade(std::move(st));
    }
    // Zero makes ChooseServerSender pick BBR. For example, a client announcing 50 to a server
    // without a receive limit that ignores client bandwidth is treated as 0, and the response then
    // reports automatic rate.
    if (s.receive_bps_ == 0 && s.ignore_client_bandwidth_) client_rx = 0;
    SenderChoice choice = ChooseServerSender(client_rx, s.send_bps_);
    bool first = false;
    {
      std::lock_guard lock(auth_mu_);
      // Two auth requests on separate streams can both pass the check at the top, so it is
      // repeated under the lock and only one of them becomes first. user_ctx_ must be written
      // before the release store, since readers take no lock.
      if (!authenticated_.load(std::memory_order_relaxed)) {
        user_ = *user;
        user_ctx_ = WithUser(ctx_, *user);
        authenticated_.store(true, std::memory_order_release);
        first = true;
      }
    }
    if (first) {
      // Done before the response goes out and only by the first request, so a second one cannot
      // replace a sender already in use.
      InstallSender(*conn_, choice, ctx_, s.quic_config_.initial_packet_size, s.brutal_debug_, s.logger_);
    }
    co_await RespondOK(st, !choice.brutal);
    if (!first) co_return;
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, Watch(shared_from_this()), asio::detached);
    if (!s.udp_disabled_) {
      // Datagrams are dispatched in the connection's turn that read them.
      std::weak_ptr<ServerSession> weak = weak_from_this();
      // The session owns a reference to the connection, and the connection keeps this handler; a
      // strong pointer here would tie the two into a cycle.
      conn_->SetDatagramHandler([weak](std::vector<uint8_t> d) {
        if (auto self = weak.lock()) self->HandleDatagram(std::move(d));
      });
    }
  }

  // Waits for whichever comes first. A cancelled ctx_ closes the connection; if conn_done_ fired
  // alone there is nothing to close, and returning just drops this reference to the session.
  static asio::awaitable<void> Watch(std::shared_ptr<ServerSession> self) {
    std::vector<ContextPtr> waits{self->ctx_, self->conn_done_};
    co_await WaitAnyDone(std::move(waits));
    if (self->ctx_->Done()) self->CloseWithError(self->ctx_->Err());
  }

  asio::awaitable<void> HandleStream(tarvo::quic::QuicStream st) {
    auto ex = co_await asio::this_coro::executor;
    auto conn = std::make_shared<ServerStream>(ex, st);
    auto target = co_await conn->ReadRequest();
    std::optional<Socksaddr> destination;
    if (target) destination = Socksaddr::Parse(*target);
    // Reached when the request could not be read as well as when its address does not parse.
    // Reading is stopped and an empty final write ends our side, so only this stream is affected.
    if (!destination) {
      st.StopSending(0);
      std::span<const uint8_t> none;
      co_await st.Write(none, true);
      if (svc()->logger_) svc()->logger_->Error("handle stream request: read TCP request");
      co_return;
    }
    if (!svc()->handler_) {
      conn->Close();
      co_return;
    }
    svc()->handler_->NewConnectionEx(user_ctx_, conn, source_, destination->Unwrap(), adapter::OnClose());
  }

  // On the connection's strand.
  void HandleDatagram(std::vector<uint8_t> d) {
    if (conn_done_->Done()) return;
    UDPMessage msg;
    // One undecodable datagram ends the whole connection with all its UDP sessions.
    if (Error err = DecodeUDPMessage(msg, std::move(d))) {
      CloseWithError(Wrap(Wrap(err, "decode UDP message"), "handle message"));
      return;
    }
    std::shared_ptr<UDPPacketConn> session;
    {
      // The shared lock covers just the lookup. It must be released before OpenUDPSession, which
      // takes the same mutex exclusively and would deadlock.
      std::shared_lock lock(udp_access_);
      auto it = udp_conn_map_.find(msg.session_id);
      if (it != udp_conn_map_.end()) session = it->second;
    }
    // A finished session may still be in the map; it is replaced under the same ID instead of
    // being fed.
    if (!session || session->Done()) {
      session = OpenUDPSession(msg);
      if (!session) return;
    }
    session->InputPacket(std::move(msg));
  }

  std::shared_ptr<UDPPacketConn> OpenUDPSession(const UDPMessage& msg) {
    const auto& s = *svc();
    auto destination = Socksaddr::Parse(msg.destination);
    uint32_t id = msg.session_id;
    std::weak_ptr<ServerSession> weak = weak_from_this();
    auto session =
        UDPPacketConn::New(s.executor_, user_ctx_, NewDatagramConn(conn_, Socksaddr()), nullptr, nullptr);
    session->SetSessionID(id);
    {
      std::unique_lock lock(udp_access_);
      // CloseWithError marks conn_done_ before it takes this lock to empty the map. A session
      // inserted earlier is therefore found and cancelled there, and a later one is refused here.
      if (conn_done_->Done()) return nullptr;
      auto it = udp_conn_map_.find(id);
      bool replacing = it != udp_conn_map_.end();
      // Replacing an entry does not grow the map, so it is allowed even at the limit. A new ID at
      // the limit is dropped along with its datagram, and the drop is counted.
      if (!replacing && udp_conn_map_.size() >= kMaxServerUDPSessions) {
        service_->udp_session_drops_.fetch_add(1);
        return nullptr;
      }
      udp_conn_map_[id] = session;
    }
    std::weak_ptr<UDPPacketConn> weak_session = session;
    session->SetOnDestroy([weak, id, weak_session] {
      auto self = weak.lock();
      if (!self) return;
      std::unique_lock lock(self->udp_access_);
      auto it = self->udp_conn_map_.find(id);
      // A newer session may hold the ID by now.
      if (it != self->udp_conn_map_.end() && it->second == weak_session.lock()) self->udp_conn_map_.erase(it);
    });
    // The handler receives this idle wrapper, while the map and InputPacket keep working on the
    // inner session.
    auto idle = std::make_shared<IdlePacketConn>(session, s.udp_timeout_);
    asio::co_spawn(session->GetExecutor(), IdlePacketConn::Watch(idle, ctx_), asio::detached);
    if (s.handler_ && destination) {
      s.handler_->NewPacketConnectionEx(user_ctx_, idle, source_, destination->Unwrap(), adapter::OnClose());
    } else {
      // Without a handler or a valid destination nobody would serve the session, so it is closed
      // at once.
      session->Close();
    }
    return session;
  }

  // The first caller wins: check and mark happen under conn_access_, so the error is logged and
  // the sessions are cancelled once, however many paths report the end.
  void CloseWithError(Error err) {
    {
      std::lock_guard lock(conn_access_);
      if (conn_done_->Done()) return;
      conn_err_ = err;
      close_done_(err);
    }
    if (auto logger = svc()->logger_) {
      if (ClosedOrCanceled(err)) {
        logger->Debug("connection failed: ", err.Text());
      } else {
        logger->Error("connection failed: ", err.Text());
      }
    }
    std::map<uint32_t, std::shared_ptr<UDPPacketConn>> sessions;
    {
      std::unique_lock lock(udp_access_);
      // The map is emptied under the lock, but the sessions are cancelled after it is released,
      // because their destroy callback locks udp_access_ itself.
      sessions.swap(udp_conn_map_);
    }
    for (auto& [id, session] : sessions) session->Cancel(err);
    conn_->Close(0);
  }

  std::shared_ptr<Service> service_;
  QuicConnectionPtr conn_;
  Socksaddr source_;
  ContextPtr ctx_;
  CancelFunc cancel_;
  ContextPtr user_ctx_;  // set before authenticated_ is published

  std::mutex conn_access_;
  ContextPtr conn_done_;
  CancelFunc close_done_;
  Error conn_err_;

  std::mutex auth_mu_;
  std::atomic<bool> authenticated_{false};
  int user_ = 0;
  std::atomic<int> failed_auths_{0};

  std::shared_mutex udp_access_;
  std::map<uint32_t, std::shared_ptr<UDPPacketConn>> udp_conn_map_;
};

// Start calls shared_from_this, so a Service has to be owned by a shared_ptr, as it is from here
// on.
Result<std::shared_ptr<Service>> Service::New(asio::any_io_executor executor, ServiceOptions options) {
  return std::shared_ptr<Service>(new Service(std::move(executor), std::move(options)));
}

Service::Service(asio::any_io_executor executor, ServiceOptions o)
    : executor_(std::move(executor)),
      ctx_(o.Context ? std::move(o.Context) : Context::Background()),
      logger_(std::move(o.Logger)),
      brutal_debug_(o.BrutalDebug),
      send_bps_(o.SendBPS),
      receive_bps_(o.ReceiveBPS),
      ignore_client_bandwidth_(o.IgnoreClientBandwidth),
      salamander_password_(std::move(o.SalamanderPassword)),
      tls_config_(std::move(o.TLSConfig)),
      udp_disabled_(o.UDPDisabled),
      udp_timeout_(o.UDPTimeout),
      handler_(std::move(o.Handler)),
      masquerade_(o.MasqueradeHandler ? std::move(o.MasqueradeHandler) : NotFoundHandler()) {
  // UDP sessions travel in datagrams, so disabling UDP also turns the extension off.
  quic_config_.enable_datagrams = !udp_disabled_;
  // 2^60 is the highest stream count QUIC allows, so in practice this sets no limit.
  quic_config_.max_incoming_streams = uint64_t{1} << 60;
  // 8 MiB per stream and 20 MiB per connection: two streams can fill their windows and leave 4 MiB
  // for the others.
  quic_config_.stream_receive_window = 8388608;
  quic_config_.connection_receive_window = 20971520;
  quic_config_.max_idle_timeout = 30 * tarvo::quic::kSecond;
  // Must stay below the idle timeout; at 10 against 30 seconds, a quiet but healthy connection is
  // not dropped.
  quic_config_.keep_alive_period = 10 * tarvo::quic::kSecond;
  quic_config_.allow_0rtt = false;
  quic_config_.lanes = std::move(o.Lanes);
  // A protocol list set by the caller is left alone.
  if (tls_config_ && tls_config_->NextProtos().empty()) tls_config_->SetNextProtos({"h3"});
}

Service::~Service() = default;

void Service::UpdateUsers(const std::vector<int>& users, const std::vector<std::string>& passwords) {
  users_.Update(users, passwords);
}

std::optional<int> Service::LookupUser(const std::string& password) const { return users_.Lookup(password); }

// Builds the new table outside the lock and swaps it in whole, so a lookup sees either the old
// users or the new ones. Entries pair up to the shorter list, and the last duplicate wins: users
// 1, 2, 3 with secrets a, a leave just a for user 2.
void UsersBySecret::Update(const std::vector<int>& users, const std::vector<std::string>& secrets) {
  auto next = std::make_shared<std::map<std::string, int>>();
  for (size_t i = 0; i < users.size() && i < secrets.size(); ++i) (*next)[secrets[i]] = users[i];
  std::lock_guard lock(mu_);
  table_ = std::move(next);
}

std::optional<int> UsersBySecret::Lookup(const std::string& secret) const {
  std::shared_ptr<const std::map<std::string, int>> table;
  {
    std::lock_guard lock(mu_);
    // Copying the pointer keeps this table alive during the search, even if Update swaps in
    // another meanwhile.
    table = table_;
  }
  auto it = table->find(secret);
  if (it == table->end()) return std::nullopt;
  return it->second;
}

// Passes connections to serve until accepting fails or serve returns false, which closes that
// connection and ends the loop.
asio::awaitable<void> AcceptConnections(ContextPtr ctx, std::shared_ptr<log::Logger> logger,
                                        std::shared_ptr<Listener> listener,
                                        std::function<bool(QuicConnectionPtr)> serve) {
  for (;;) {
    auto conn = co_await listener->Accept(ctx);
    if (!conn) {
      Error err = Wrap(conn.error(), "listener closed");
      if (logger) {
        if (ClosedOrCanceled(conn.error())) {
          logger->Debug(err.Text());
        } else {
          logger->Error(err.Text());
        }
      }
      co_return;
    }
    if (!serve(*conn)) {
      (*conn)->Close(0);
      co_return;
    }
  }
}

void ServiceListener::Keep(std::shared_ptr<Listener> listener) {
  std::lock_guard lock(mu_);
  listener_ = std::move(listener);
}

void ServiceListener::Serve(const asio::any_io_executor& ex, ContextPtr ctx,
                            std::shared_ptr<log::Logger> logger, std::shared_ptr<Listener> listener,
                            std::function<bool(QuicConnectionPtr)> serve) {
  // Stored before the loop is spawned, so that Close can reach the listener from the start.
  Keep(listener);
  asio::co_spawn(ex,
                 AcceptConnections(std::move(ctx), std::move(logger), std::move(listener), std::move(serve)),
                 asio::detached);
}

Error ServiceListener::Close() {
  std::shared_ptr<Listener> listener;
  {
    std::lock_guard lock(mu_);
    // Moving the pointer out makes a second Close a harmless success, and the listener is closed
    // without holding mu_.
    listener = std::move(listener_);
  }
  return listener ? listener->Close() : Error();
}

// Counts by address without the port, so new connections from one source share a budget. An
// expired entry is erased on the way and the source starts afresh.
bool FailedAuthBudget::MayTry(const IPAddr& source) {
  std::lock_guard lock(mu_);
  auto it = failures_.find(source.String());
  if (it == failures_.end()) return true;
  if (std::chrono::steady_clock::now() - it->second.window_start >= kFailedAuthWindow) {
    failures_.erase(it);
    return true;
  }
  return it->second.count < kMaxFailedAuthPerSource;
}

void FailedAuthBudget::Charge(const IPAddr& source) {
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  // Many sources at once: forget those whose window has passed.
  if (failures_.size() >= 4096) {
    std::erase_if(failures_, [now](const auto& e) { return now - e.second.window_start >= kFailedAuthWindow; });
  }
  auto& f = failures_[source.String()];
  // The window is fixed from its first failure, and later failures do not extend it. A new entry
  // has count 0 and so opens its window here.
  if (f.count == 0 || now - f.window_start >= kFailedAuthWindow) {
    f.window_start = now;
    f.count = 0;
  }
  ++f.count;
}

Error Service::Start(std::shared_ptr<tarvo::quic::PacketSocket> socket) {
  std::vector<std::shared_ptr<tarvo::quic::PacketSocket>> one{std::move(socket)};
  return Start(std::move(one));
}

Error Service::Start(std::vector<std::shared_ptr<tarvo::quic::PacketSocket>> sockets) {
  if (!tls_config_) return Error::New("missing TLS configuration");
  if (sockets.empty()) return Error::New("missing socket");
  if (!salamander_password_.empty()) {
    std::span<const uint8_t> password(reinterpret_cast<const uint8_t*>(salamander_password_.data()),
                                      salamander_password_.size());
    // Each socket is wrapped before Listen sees it, so the listener works on the wrapped ones
    // alone.
    for (auto& socket : sockets) socket = NewSalamanderConn(std::move(socket), password);
  }
  if (Error err = ConfigureHTTP3(*tls_config_)) return err;
  // On lanes the listener reads on the first, where the socket runs, and
  // that loop's connections read their datagrams with no hand-off.
  auto listen_ex = quic_config_.lanes.empty() ? executor_ : quic_config_.lanes.front();
  auto listener = Listen(listen_ex, std::move(sockets), *tls_config_, quic_config_);
  if (!listener) return listener.error();
  listener_.Keep(*listener);
  asio::co_spawn(listen_ex, LoopConnections(shared_from_this(), *listener), asio::detached);
  return {};
}

Error Service::Close() { return listener_.Close(); }

// Holds the service weakly while waiting, so an idle accept loop does not keep it alive. The
// context and logger are copied out first because they are needed after self is released.
asio::awaitable<void> Service::LoopConnections(std::shared_ptr<Service> self, std::shared_ptr<Listener> listener) {
  std::weak_ptr<Service> weak = self;
  ContextPtr ctx = self->ctx_;
  auto logger = self->logger_;
  self.reset();
  for (;;) {
    auto conn = co_await listener->Accept(ctx);
    if (!conn) {
      if (logger) {
        // A cancelled context makes whatever error Accept returns an expected end.
        if (ClosedOrCanceled(conn.error()) || ctx->Done()) {
          logger->Debug("listener closed: ", conn.error().Text());
        } else {
          logger->Error("listener closed: ", conn.error().Text());
        }
      }
      co_return;
    }
    auto service = weak.lock();
    if (!service) {
      (*conn)->Close(0);
      co_return;
    }
    // The session holds the service strongly, so the service lives at least as long as its open
    // sessions.
    auto session = std::make_shared<ServerSession>(service, *conn);
    // On lanes the session's work stays on its connection's loop.
    auto ex = service->quic_config_.lanes.empty() ? service->executor_ : (*conn)->executor();
    asio::co_spawn(ex, ServerSession::Handle(session), asio::detached);
  }
}

}  // namespace corvane::vellquic::hysteria2
