/*
 * Carries proxied TCP connections and UDP sessions over one shared QUIC connection. DialConn and
 * ListenPacket both get the connection from shared_, which is given OfferNew as the way to make
 * one: it opens the raw socket, hopping or direct, completes the QUIC handshake and exchanges
 * hellos that settle the send rate. A TCP connection is then a stream whose request travels with
 * its first write. A UDP session first sends its request on a stream, then is registered under the
 * id the server answered with, and its datagrams travel outside that stream.
 */
#include "engine/vellquic/hysteria/v1/client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <shared_mutex>

#include "engine/constant/misc.h"
#include "engine/vellquic/hysteria/hop.h"
#include "engine/vellquic/hysteria/ports.h"
#include "engine/vellquic/hysteria/v1/protocol.h"
#include "engine/vellquic/hysteria/v1/streams.h"
#include "engine/vellquic/hysteria/v1/xplus.h"
#include "engine/vellquic/hysteria2/client.h"
#include "engine/vellquic/hysteria2/client_connection.h"
#include "engine/vellquic/hysteria2/sender.h"
#include "engine/vellquic/hysteria2/tasks.h"
#include "engine/vellquic/packet_socket.h"

namespace corvane::vellquic::hysteria {

using tarvo::quic::PacketSocket;

namespace {

// One proxied TCP connection: the request goes out with the first write, in
// the same write as the first bytes; the response is read before the first
// read.
class ClientStream final : public StreamConn {
 public:
  ClientStream(asio::any_io_executor ex, tarvo::quic::QuicStream stream, Socksaddr destination)
      : StreamConn(std::move(ex), std::move(stream)), destination_(std::move(destination)) {}

  // True until the first Write succeeds; up to then the server has not been told the destination.
  bool NeedHandshake() const override { return !request_written_.load(); }

  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    if (request_written_.load()) co_return co_await StreamConn::Write(buf);
    // The false asks for a TCP connection; ListenPacket passes true for a UDP session.
    auto request = WriteClientRequest({false, HostText(destination_), destination_.port}, buf);
    if (Error err = co_await RawWrite(request)) co_return err;
    request_written_ = true;
    // Counts the caller's bytes alone: a 100-byte buf returns 100, however long the request in
    // front of it was.
    co_return buf.size();
  }

  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override {
    // The server's answer precedes the payload on the stream, so it has to be consumed first. A
    // refused destination therefore shows up as an error of the first Read, not of DialConn.
    if (!response_read_) {
      ReadFunc reader = Reader();
      auto r = co_await ReadServerResponse(reader);
      if (!r) co_return WrapError(r.error());
      if (!r->OK) co_return Error::New("remote error: " + r->Message);
      response_read_ = true;
    }
    co_return co_await StreamConn::Read(buf);
  }

 private:
  Socksaddr destination_;
  std::atomic<bool> request_written_{false};
  bool response_read_ = false;  // the one reader's
};

}  // namespace

// One live QUIC connection and the UDP sessions on it.
class ClientConnection : public hysteria2::ClientConnectionBase {
 public:
  ClientConnection(QuicConnectionPtr quic, std::shared_ptr<PacketSocket> raw,
                   std::shared_ptr<StreamConn> control, bool udp_disabled)
      : ClientConnectionBase(std::move(quic), std::move(raw), true),
        control_(std::move(control)),
        udp_disabled(udp_disabled) {}

  void DispatchDatagrams() { ClientConnectionBase::DispatchDatagrams(UDPWire()); }

  // Enters session under the server's id; fails once the connection closed.
  Error Register(uint32_t id, const std::shared_ptr<UDPPacketConn>& session) {
    // The base class takes the id from a callback. Here the server has already chosen it, so the
    // callback just returns it.
    return ClientConnectionBase::Register(session, [id]() -> Result<uint32_t> { return id; });
  }

 private:
  // Open for the connection's life; neither end uses it after the hellos.
  const std::shared_ptr<StreamConn> control_;

 public:
  const bool udp_disabled;
};

Result<std::shared_ptr<Client>> Client::New(ClientOptions options) {
  // A protocol list that the caller set is kept. A missing TLS configuration is no error yet;
  // OfferNew reports it when a connection is needed.
  if (options.TLSConfig && options.TLSConfig->NextProtos().empty()) {
    options.TLSConfig->SetNextProtos({std::string(kALPN)});
  }
  // Both speeds are required: 0 is reported as missing, and anything else below kMinSpeedBPS as
  // invalid.
  if (options.SendBPS == 0) return Error::New("missing upload speed");
  if (options.SendBPS < kMinSpeedBPS) return Error::New("invalid upload speed");
  if (options.ReceiveBPS == 0) return Error::New("missing download speed");
  if (options.ReceiveBPS < kMinSpeedBPS) return Error::New("invalid download speed");
  std::vector<uint16_t> ports;
  if (!options.ServerPorts.empty()) {
    // Ranges that add nothing, such as "5:3", leave the list empty, and OfferNew then dials the
    // server address directly.
    auto parsed = ParsePorts(options.ServerPorts);
    if (!parsed) return parsed.error();
    ports = std::move(*parsed);
  }
  auto client = std::shared_ptr<Client>(new Client(std::move(options), std::move(ports)));
  // Set after construction, because it needs the shared_ptr that owns the client.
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
      xplus_password_(std::move(o.XPlusPassword)),
      password_(std::move(o.Password)),
      tls_config_(std::move(o.TLSConfig)),
      udp_disabled_(o.UDPDisabled) {
  quic_config_.enable_datagrams = true;
  // A window of 0 selects the default: 8 MiB for a stream here and 20 MiB for the whole connection
  // below, so one stalled stream cannot use up the connection's window.
  quic_config_.stream_receive_window = o.StreamReceiveWindow ? o.StreamReceiveWindow : 8388608;
  quic_config_.connection_receive_window = o.ConnReceiveWindow ? o.ConnReceiveWindow : 20971520;
  quic_config_.max_idle_timeout = 30 * tarvo::quic::kSecond;
  // Well below the 30-second idle timeout, so a quiet but healthy connection is not dropped.
  quic_config_.keep_alive_period = 10 * tarvo::quic::kSecond;
  quic_config_.disable_path_mtu_discovery = o.DisableMTUDiscovery;
}

Client::~Client() = default;

// Null while there is no live connection; asking does not start one.
QuicConnectionPtr Client::CurrentConnection() const {
  auto conn = shared_->Current();
  return conn ? conn->quic_conn : nullptr;
}

// A static coroutine with by-value parameters: its frame owns all it needs, even if the lambda
// that called it is destroyed during the dial.
asio::awaitable<Result<std::shared_ptr<PacketSocket>>> Client::DialFor(std::weak_ptr<Client> weak,
                                                                       ContextPtr ctx, Socksaddr to) {
  auto self = weak.lock();
  if (!self) co_return adapter::ErrClosed();
  // A null ctx marks a later hop's dial, which runs under the client's own context.
  ContextPtr dial_ctx = ctx ? ctx : self->ctx_;
  auto socket = co_await hysteria2::DialServerSocket(dial_ctx, self->dialer_, std::move(to));
  if (!socket) co_return socket.error();
  const auto& key = self->xplus_password_;
  // The first socket and those of later hops all pass through here, so they are wrapped with the
  // same key.
  co_return NewXPlusPacketConn(std::move(*socket),
                               std::span(reinterpret_cast<const uint8_t*>(key.data()), key.size()));
}

asio::awaitable<Result<std::shared_ptr<ClientConnection>>> Client::OfferNew(ContextPtr attempt_ctx) {
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  // Hop dials outlive the attempt: only the first dial runs under it.
  auto first = std::make_shared<std::atomic<bool>>(true);
  // The hopping socket keeps the dial function for as long as it lives; a strong reference in it
  // would keep the client alive too.
  std::weak_ptr<Client> weak = self;
  DialFunc dial = [weak, attempt_ctx, first](Socksaddr to) {
    ContextPtr ctx;
    // The exchange returns true exactly once, so only that call gets the attempt's context.
    if (first->exchange(false)) ctx = attempt_ctx;
    return DialFor(weak, ctx, std::move(to));
  };
  std::shared_ptr<PacketSocket> raw;
  if (!server_ports_.empty()) {
    auto hop = co_await HopPacketConn::New(ex, dial, server_addr_, hop_interval_, server_ports_);
    if (!hop) co_return hop.error();
    raw = *hop;
  } else {
    auto direct = co_await dial(server_addr_);
    if (!direct) co_return direct.error();
    raw = *direct;
  }
  // No connection uses raw yet, so the early returns from here on have to close it themselves.
  if (!tls_config_) {
    raw->Close();
    co_return constant::ErrTLSRequired();
  }
  // With hopping, server_addr_ gives QUIC one fixed peer address while the dialed sockets decide
  // which port the packets reach.
  auto quic = co_await Dial(attempt_ctx, raw, ServerEndpoint(server_addr_), *tls_config_, quic_config_);
  if (!quic) {
    raw->Close();
    co_return quic.error();
  }
  auto conn = *quic;
  auto fail = [&](Error err) -> Error {
    conn->Close(0);
    raw->Close();
    return err;
  };
  {
    // Until the hellos are done the attempt's end closes the connection.
    auto watch = attempt_ctx->OnDone([conn](const Error&) { conn->Close(0); });
    auto stream = co_await conn->OpenStreamSync(attempt_ctx, true);
    // The watch above closes the connection when the attempt ends, which makes the open fail with
    // a secondary error; the context's cause tells the real reason.
    if (!stream) co_return fail(attempt_ctx->Done() ? attempt_ctx->Cause() : stream.error());
    auto control = std::make_shared<StreamConn>(ex, std::move(*stream));
    // One point in time for both directions, so writing the hello and waiting for the answer share
    // a single kHandshakeTimeout.
    auto deadline = adapter::Clock::now() + kHandshakeTimeout;
    control->SetReadDeadline(deadline);
    control->SetWriteDeadline(deadline);
    auto hello = EncodeClientHello({send_bps_, receive_bps_, password_});
    if (Error err = co_await control->RawWrite(hello)) co_return fail(err);
    ReadFunc reader = control->Reader();
    auto answer = co_await ReadServerHello(reader);
    if (!answer) co_return fail(answer.error());
    // The stream stays open for the connection's life, so the handshake deadline must not stay on
    // it.
    control->SetReadDeadline({});
    control->SetWriteDeadline({});
    if (!answer->OK) co_return fail(Error::New("remote error: " + answer->Message));
    // The slower side sets the rate: with 10,000,000 here and 4,000,000 from the server it is
    // 4,000,000. A server value of 0 sets no limit, and the client's own speed is used.
    uint64_t rate = std::min(send_bps_, answer->RecvBPS);
    if (rate == 0) rate = send_bps_;
    hysteria2::InstallSender(*conn, hysteria2::SenderChoice{true, rate}, ctx_,
                             quic_config_.initial_packet_size, brutal_debug_, logger_);
    size_t datagram_room = 0;
    std::function<void(tarvo::quic::Connection&, tarvo::quic::Time)> measure =
        [&datagram_room](tarvo::quic::Connection& c, tarvo::quic::Time) {
          datagram_room = c.MaxDatagramPayload();
        };
    // Awaited before datagram_room is read, and the callback's reference to that local stays valid
    // meanwhile. A result of 0 means datagrams cannot be sent, and the record then marks UDP as
    // disabled.
    co_await conn->Run(measure);
    auto record = std::make_shared<ClientConnection>(conn, raw, control, datagram_room == 0);
    if (!udp_disabled_) record->DispatchDatagrams();
    asio::co_spawn(ex, ClientConnection::Watch(record), asio::detached);
    co_return record;
  }
}

// Does not wait for the server's verdict on the destination: the returned stream has sent nothing
// until its first Write.
asio::awaitable<Result<adapter::StreamPtr>> Client::DialConn(ContextPtr ctx, Socksaddr destination) {
  auto conn = co_await shared_->Get(std::move(ctx));
  if (!conn) co_return conn.error();
  auto stream = co_await (*conn)->quic_conn->OpenStream(true);
  if (!stream) co_return stream.error();
  auto ex = co_await asio::this_coro::executor;
  co_return adapter::StreamPtr(
      std::make_shared<ClientStream>(ex, std::move(*stream), std::move(destination)));
}

asio::awaitable<Result<std::shared_ptr<UDPPacketConn>>> Client::ListenPacket(ContextPtr ctx,
                                                                             Socksaddr destination) {
  // The client's own setting is checked before a connection is requested; the server's side is
  // known only from a live connection, so it is checked after Get.
  if (udp_disabled_) co_return Error::New("invalid argument");
  auto got = co_await shared_->Get(std::move(ctx));
  if (!got) co_return got.error();
  auto conn = *got;
  if (conn->udp_disabled) co_return hysteria2::ErrUDPDisabledByServer();
  auto opened = co_await conn->quic_conn->OpenStream(true);
  if (!opened) co_return opened.error();
  auto ex = co_await asio::this_coro::executor;
  auto stream = std::make_shared<StreamConn>(ex, std::move(*opened));
  // No payload goes along, and the answer is awaited here, because the session needs the id it
  // carries.
  auto request = WriteClientRequest({true, HostText(destination), destination.port}, {});
  if (Error err = co_await stream->RawWrite(request)) {
    stream->Close();
    co_return err;
  }
  ReadFunc reader = stream->Reader();
  auto response = co_await ReadServerResponse(reader);
  if (!response) {
    stream->Close();
    co_return response.error();
  }
  if (!response->OK) {
    stream->Close();
    co_return Error::New("remote error: " + response->Message);
  }
  uint32_t id = response->UDPSessionID;
  std::weak_ptr<ClientConnection> weak_conn = conn;
  auto session = UDPPacketConn::New(ex, ctx_, hysteria2::NewDatagramConn(conn->quic_conn, Socksaddr()),
                                    nullptr, logger_, &UDPWire());
  // Weak on purpose: the session stores the callback, and a strong reference to itself there would
  // keep it from ever being freed.
  std::weak_ptr<UDPPacketConn> weak_session = session;
  // Installed before Register, so a registered session already has the callback that removes its
  // entry and closes its stream.
  session->SetOnDestroy([stream, weak_conn, weak_session, id] {
    stream->Close();
    auto c = weak_conn.lock();
    auto s = weak_session.lock();
    if (c) c->Unregister(id, s.get());
  });
  // The connection may have closed during the awaits above; the session is then ended here instead
  // of being returned.
  if (Error err = conn->Register(id, session)) {
    session->Cancel(err);
    session->Close();
    co_return err;
  }
  asio::co_spawn(ex, HoldStream(stream, session), asio::detached);
  co_return session;
}

Error Client::CloseWithError(Error err) { return shared_->CloseWithError(std::move(err)); }

}  // namespace corvane::vellquic::hysteria
