#include "engine/vellquic/hysteria2/client.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstring>
#include <deque>
#include <optional>

#include "engine/adapter/socket_conn.h"
#include "engine/constant/misc.h"
#include "engine/vellquic/hysteria/hop.h"
#include "engine/vellquic/hysteria/ports.h"
#include "engine/vellquic/hysteria2/client_connection.h"
#include "engine/vellquic/hysteria2/protocol/protocol.h"
#include "engine/vellquic/hysteria2/salamander.h"
#include "engine/vellquic/hysteria2/stream_conn.h"
#include "engine/vellquic/hysteria2/tasks.h"
#include "engine/vellquic/packet_socket.h"

namespace corvane::vellquic::hysteria2 {

namespace h3 = tarvo::quic::h3;
using tarvo::quic::PacketSocket;

const Error& ErrUDPSessionLimitReached() {
  static const Error e = Error::New("maximum active UDP sessions reached");
  return e;
}

const Error& ErrUDPDisabledByServer() {
  static const Error e = Error::New("UDP disabled by server");
  return e;
}

namespace {

// One proxied TCP connection: the request goes out with the first write,
// the response is read before the first read.
class ClientStream final : public QuicStreamConn {
 public:
  ClientStream(asio::any_io_executor ex, tarvo::quic::QuicStream stream, Socksaddr destination)
      : QuicStreamConn(std::move(ex), std::move(stream)), destination_(std::move(destination)) {}

  bool NeedHandshake() const override { return !request_written_.load(); }

  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    if (request_written_.load()) co_return co_await QuicStreamConn::Write(buf);
    auto request = protocol::WriteTCPRequest(destination_.String(), buf);
    if (Error err = co_await RawWrite(request)) co_return err;
    request_written_ = true;
    co_return buf.size();
  }

  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override {
    if (response_broken_) co_return adapter::ErrClosed();
    if (!response_read_) {
      // A deadline may stop the wait for the response; once part of it was
      // taken, what follows can no longer be told apart from the data.
      size_t consumed = 0;
      protocol::ReadFunc raw = Reader();
      protocol::ReadFunc reader = [&raw, &consumed](std::span<uint8_t> b) -> asio::awaitable<Result<size_t>> {
        auto n = co_await raw(b);
        if (n) consumed += *n;
        co_return n;
      };
      auto r = co_await protocol::ReadTCPResponse(reader);
      if (!r) {
        if (consumed > 0) {
          response_broken_ = true;
          Close();
        }
        co_return WrapError(r.error());
      }
      if (!r->ok) co_return Error::New("remote error: " + r->message);
      response_read_ = true;
    }
    co_return co_await QuicStreamConn::Read(buf);
  }

 private:
  Socksaddr destination_;
  std::atomic<bool> request_written_{false};
  bool response_read_ = false;    // the one reader's
  bool response_broken_ = false;  // the one reader's
};

// A failed authentication leaves nothing open.
Error AbandonAttempt(const CancelFunc& release, const QuicConnectionPtr& conn, PacketSocket& raw, Error err) {
  release(Error());
  if (conn) conn->Close(0);
  raw.Close();
  return err;
}

// A dialed socket taken over from the dialer: it sends to the peer it was
// dialed to, whatever the transport names, and what it receives counts as the
// server's. The transport names one server address while port hopping dials
// a new port at each hop; sending to the transport's address would put every
// hop on one port (or on port 0 when the profile names no server port).
class DialedSocket final : public PacketSocket {
 public:
  DialedSocket(std::shared_ptr<PacketSocket> inner, tarvo::quic::Endpoint peer, tarvo::quic::Endpoint server)
      : inner_(std::move(inner)), peer_(peer), server_(server) {}

  asio::awaitable<Result<size_t>> ReceiveFrom(std::span<uint8_t> buf, tarvo::quic::Endpoint& from) override {
    auto r = co_await inner_->ReceiveFrom(buf, from);
    from = server_;
    co_return r;
  }
  asio::awaitable<Result<tarvo::quic::Datagram>> Receive() override {
    auto r = co_await inner_->Receive();
    if (r) r->from = server_;
    co_return r;
  }
  std::optional<tarvo::quic::Datagram> TryReceive() override {
    auto d = inner_->TryReceive();
    if (d) d->from = server_;
    return d;
  }
  asio::awaitable<Error> SendTo(std::span<const uint8_t> data, const tarvo::quic::Endpoint&) override {
    co_return co_await inner_->SendTo(data, peer_);
  }
  asio::awaitable<Error> SendBatch(std::span<const std::vector<uint8_t>> datagrams,
                                   const tarvo::quic::Endpoint&) override {
    co_return co_await inner_->SendBatch(datagrams, peer_);
  }
  size_t TrySendBatch(std::span<const std::vector<uint8_t>> datagrams,
                      const tarvo::quic::Endpoint&) override {
    return inner_->TrySendBatch(datagrams, peer_);
  }
  tarvo::quic::Endpoint LocalEndpoint() const override { return inner_->LocalEndpoint(); }
  void Close() override { inner_->Close(); }

 private:
  std::shared_ptr<PacketSocket> inner_;
  tarvo::quic::Endpoint peer_;
  tarvo::quic::Endpoint server_;
};

// The address a connected descriptor sends to.
std::optional<tarvo::quic::Endpoint> PeerOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::nullopt;
  tarvo::quic::Endpoint ep;
  if (len > ep.capacity()) return std::nullopt;
  std::memcpy(ep.data(), &ss, len);
  ep.resize(len);
  return ep;
}

}  // namespace

// One authenticated QUIC connection and the UDP sessions on it. The
// connection's end only ends its sessions: each is closed by its holder.
class ClientConnection : public ClientConnectionBase {
 public:
  ClientConnection(QuicConnectionPtr quic, std::shared_ptr<PacketSocket> raw,
                   std::unique_ptr<RoundTripper> transport, bool udp_disabled, SenderChoice sender)
      : ClientConnectionBase(std::move(quic), std::move(raw), false),
        transport(std::move(transport)),
        udp_disabled(udp_disabled),
        sender(sender) {}

  void DispatchDatagrams() { ClientConnectionBase::DispatchDatagrams(Hysteria2Wire()); }

  Error Register(const std::shared_ptr<UDPPacketConn>& session) {
    uint32_t id = 0;
    Error err = ClientConnectionBase::Register(session, [this, &id]() -> Result<uint32_t> {
      if (udp_conn_map.size() >= kMaxClientUDPSessions) return ErrUDPSessionLimitReached();
      id = udp_session_id++;
      return id;
    });
    if (err) return err;
    std::weak_ptr<ClientConnectionBase> weak = weak_from_this();
    session->SetOnDestroy([weak, id, raw = session.get()] {
      if (auto self = weak.lock()) self->Unregister(id, raw);
    });
    return {};
  }

  // Kept for the connection's life: the HTTP/3 session it made stays bound
  // to the connection.
  const std::unique_ptr<RoundTripper> transport;
  const bool udp_disabled;
  const SenderChoice sender;
  uint32_t udp_session_id = 0;
};

Result<std::shared_ptr<Client>> Client::New(ClientOptions options) {
  std::vector<uint16_t> ports;
  if (!options.ServerPorts.empty()) {
    auto parsed = hysteria::ParsePorts(options.ServerPorts);
    if (!parsed) return parsed.error();
    ports = std::move(*parsed);
  }
  if (options.TLSConfig && options.TLSConfig->NextProtos().empty()) options.TLSConfig->SetNextProtos({"h3"});
  auto client = std::shared_ptr<Client>(new Client(std::move(options), std::move(ports)));
  client->shared_ = SharedDial<ClientConnection>::For(client->ctx_, client, &Client::OfferNew);
  return client;
}

Client::Client(ClientOptions o, std::vector<uint16_t> ports)
    : ctx_(o.Context ? std::move(o.Context) : Context::Background()),
      dialer_(std::move(o.Dialer)),
      logger_(std::move(o.Logger)),
      brutal_debug_(o.BrutalDebug),
      server_addr_(std::move(o.ServerAddress)),
      server_ports_(std::move(ports)),
      hop_interval_(o.HopInterval),
      send_bps_(o.SendBPS),
      receive_bps_(o.ReceiveBPS),
      salamander_password_(std::move(o.SalamanderPassword)),
      password_(std::move(o.Password)),
      tls_config_(std::move(o.TLSConfig)),
      udp_disabled_(o.UDPDisabled) {
  quic_config_.enable_datagrams = !udp_disabled_;
  quic_config_.stream_receive_window = 8388608;
  quic_config_.connection_receive_window = 20971520;
  quic_config_.max_idle_timeout = 30 * tarvo::quic::kSecond;
  auto keep_alive = o.KeepAlivePeriod.count() > 0 ? o.KeepAlivePeriod : std::chrono::seconds(10);
  quic_config_.keep_alive_period = std::chrono::duration_cast<std::chrono::nanoseconds>(keep_alive).count();
}

// The shared dial closes the connection as it goes: nobody can use it any
// more, and the peer should not wait for its idle time-out.
Client::~Client() = default;

QuicConnectionPtr Client::CurrentConnection() const {
  auto conn = shared_->Current();
  return conn ? conn->quic_conn : nullptr;
}

asio::awaitable<Result<std::shared_ptr<PacketSocket>>> Client::DialFor(std::weak_ptr<Client> weak,
                                                                       ContextPtr ctx, Socksaddr to) {
  auto self = weak.lock();
  if (!self) co_return adapter::ErrClosed();
  ContextPtr dial_ctx = ctx ? ctx : self->ctx_;
  co_return co_await self->DialSocket(dial_ctx, std::move(to));
}

asio::awaitable<Result<std::shared_ptr<PacketSocket>>> DialServerSocket(
    ContextPtr ctx, std::shared_ptr<adapter::Dialer> dialer, Socksaddr to) {
  if (!dialer) co_return Error::New("missing dialer");
  auto conn = co_await dialer->DialContext(std::move(ctx), "udp", to);
  if (!conn) co_return conn.error();
  // A plain socket is read and written by the transport's own socket, which
  // sends in segmented batches and receives many datagrams per call; the
  // dialer's connection keeps nothing that the descriptor does not.
  if (int fd = (*conn)->NativeHandle(); fd >= 0) {
    auto peer = PeerOf(fd);
    int own = peer ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
    if (own >= 0) {
      auto adopted = tarvo::quic::UdpPacketSocket::Adopt(co_await asio::this_coro::executor, own);
      if (adopted) {
        (void)(*conn)->Close();
        co_return std::shared_ptr<PacketSocket>(
            std::make_shared<DialedSocket>(*adopted, *peer, ServerEndpoint(to)));
      }
    }
  }
  co_return NewConnectedPacketSocket(*conn, ServerEndpoint(to));
}

asio::awaitable<Result<std::shared_ptr<PacketSocket>>> Client::DialSocket(ContextPtr ctx, Socksaddr to) {
  auto dialed = co_await DialServerSocket(std::move(ctx), dialer_, std::move(to));
  if (!dialed) co_return dialed.error();
  std::shared_ptr<PacketSocket> socket = std::move(*dialed);
  if (!salamander_password_.empty()) {
    std::span<const uint8_t> password(reinterpret_cast<const uint8_t*>(salamander_password_.data()),
                                      salamander_password_.size());
    socket = NewSalamanderConn(std::move(socket), password);
  }
  co_return socket;
}

asio::awaitable<Result<std::shared_ptr<ClientConnection>>> Client::OfferNew(ContextPtr attempt_ctx) {
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  // Re-dials of port hopping outlive the attempt, so only the first dial
  // runs under the attempt's context.
  auto first = std::make_shared<std::atomic<bool>>(true);
  // The hopping socket belongs to the connection the client holds: it
  // refers back weakly.
  std::weak_ptr<Client> weak = self;
  hysteria::DialFunc dial = [weak, attempt_ctx, first](Socksaddr to) {
    ContextPtr ctx;
    if (first->exchange(false)) ctx = attempt_ctx;
    return DialFor(weak, ctx, std::move(to));
  };
  std::shared_ptr<PacketSocket> raw;
  if (!server_ports_.empty()) {
    auto hop = co_await hysteria::HopPacketConn::New(ex, dial, server_addr_, hop_interval_, server_ports_);
    if (!hop) co_return hop.error();
    raw = *hop;
  } else {
    auto direct = co_await dial(server_addr_);
    if (!direct) co_return direct.error();
    raw = *direct;
  }
  if (!tls_config_) {
    raw->Close();
    co_return constant::ErrTLSRequired();
  }
  Endpoint server = ServerEndpoint(server_addr_);
  auto place = std::make_shared<QuicConnectionPtr>();
  auto transport = CreateTransport(raw, place, server, *tls_config_, quic_config_);
  if (!transport) {
    raw->Close();
    co_return transport.error();
  }
  h3::Request request;
  request.head.method = "POST";
  request.head.scheme = "https";
  request.head.authority = std::string(protocol::kURLHost);
  request.head.path = std::string(protocol::kURLPath);
  protocol::AuthRequestToHeader(request.head.headers, protocol::AuthRequest{password_, receive_bps_});

  auto [auth_ctx, release] = WithTimeout(attempt_ctx, kAuthTimeout);
  auto response = co_await adapter::RunWithContext(auth_ctx, (*transport)->RoundTrip(std::move(request)));
  if (!response) {
    Error err = auth_ctx->Done() ? auth_ctx->Err() : response.error();
    if (attempt_ctx->Done()) err = attempt_ctx->Cause();
    co_return AbandonAttempt(release, *place, *raw, err);
  }
  if (response->head.status != protocol::kStatusAuthOK) {
    co_return AbandonAttempt(
        release, *place, *raw,
        Error::New("authentication failed, status code: " + std::to_string(response->head.status)));
  }
  if (!*place)
    co_return AbandonAttempt(release, *place, *raw, Error::New("no QUIC connection after authentication"));
  auto answer = protocol::AuthResponseFromHeader(response->head.headers);
  SenderChoice choice = ChooseClientSender(answer.RxAuto, answer.Rx, send_bps_);
  InstallSender(**place, choice, ctx_, quic_config_.initial_packet_size, brutal_debug_, logger_);
  auto record =
      std::make_shared<ClientConnection>(*place, raw, std::move(*transport), !answer.UDPEnabled, choice);
  if (!udp_disabled_) record->DispatchDatagrams();
  asio::co_spawn(ex, ClientConnection::Watch(record), asio::detached);
  release(Error());
  co_return record;
}

asio::awaitable<Result<adapter::StreamPtr>> Client::DialConn(ContextPtr ctx, Socksaddr destination) {
  auto conn = co_await shared_->Get(std::move(ctx));
  if (!conn) co_return conn.error();
  auto stream = co_await (*conn)->quic_conn->OpenStream(true);
  if (!stream) co_return stream.error();
  auto ex = co_await asio::this_coro::executor;
  co_return adapter::StreamPtr(
      std::make_shared<ClientStream>(ex, std::move(*stream), std::move(destination)));
}

asio::awaitable<Result<std::shared_ptr<UDPPacketConn>>> Client::ListenPacket(ContextPtr ctx) {
  if (udp_disabled_) co_return Error::New("invalid argument");
  auto conn = co_await shared_->Get(std::move(ctx));
  if (!conn) co_return conn.error();
  if ((*conn)->udp_disabled) co_return ErrUDPDisabledByServer();
  auto ex = co_await asio::this_coro::executor;
  auto session =
      UDPPacketConn::New(ex, ctx_, NewDatagramConn((*conn)->quic_conn, Socksaddr()), nullptr, logger_);
  if (Error err = (*conn)->Register(session)) {
    session->Cancel(err);
    co_return err;
  }
  co_return session;
}

// The attempt stays pending until it has wound down: callers arriving
// meanwhile wait for it and hear the cause, rather than starting a second
// handshake beside one that is still being torn down.
Error Client::CloseWithError(Error err) { return shared_->CloseWithError(std::move(err)); }

}  // namespace corvane::vellquic::hysteria2
