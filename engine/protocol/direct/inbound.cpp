/*
 * Routes what the listener receives, with ApplyOverride choosing the destination. A TCP connection
 * goes through NewConnectionEx straight to the router. A datagram enters the NAT table by
 * NewPacketEx; PreparePacketConnection supplies a flow's context and reply writer, and
 * NewPacketConnectionEx routes the flow. With an override set, the flow is wrapped in
 * TranslatedConn, so the router side sees the override address while the NAT side keeps the bind
 * address.
 */
#include "engine/protocol/direct/inbound.h"

#include "engine/log/id.h"

namespace corvane::direct {

namespace asio = boost::asio;

namespace {

// Replies leave from the inbound's own socket towards the entry's client,
// whatever remote end they come from.
class DirectPacketWriter final : public udpnat::PacketWriter {
 public:
  // Held weakly, so that a flow still in the NAT table does not keep the listener alive. Once the
  // listener is gone, writes return the closed error.
  DirectPacketWriter(std::weak_ptr<listener::Listener> writer, Socksaddr source)
      : writer_(std::move(writer)), source_(std::move(source)) {}
  Error WritePacket(adapter::PacketBuffer buffer, Socksaddr) override {
    auto writer = writer_.lock();
    if (!writer) return adapter::ErrClosed();
    return writer->WritePacket(std::move(buffer), source_);
  }

 private:
  std::weak_ptr<listener::Listener> writer_;
  Socksaddr source_;
};

// Presents datagrams addressed to the bind address as addressed to the
// override destination, and replies from it as coming from the bind address.
class TranslatedConn final : public udpnat::Conn {
 public:
  TranslatedConn(adapter::PacketConnPtr conn, Socksaddr from, Socksaddr to)
      : conn_(std::move(conn)), from_(std::move(from)), to_(std::move(to)) {}

  asio::awaitable<Result<Socksaddr>> ReadPacket(adapter::PacketBuffer& buf) override {
    auto r = co_await conn_->ReadPacket(buf);
    // With bind port 5000 and an override to port 53, a datagram for :5000 is read as one for :53.
    // Errors and other destinations pass through unchanged.
    if (r.ok() && *r == from_) co_return to_;
    co_return r;
  }
  asio::awaitable<Error> WritePacket(adapter::PacketBuffer buf, Socksaddr destination) override {
    // The reverse of ReadPacket: a reply said to come from the override goes down as coming from
    // the bind address, the only address the NAT side knows.
    if (destination == to_) destination = from_;
    co_return co_await conn_->WritePacket(std::move(buf), std::move(destination));
  }
  asio::any_io_executor GetExecutor() override { return conn_->GetExecutor(); }
  Error Close() override { return conn_->Close(); }
  Socksaddr LocalAddr() const override { return conn_->LocalAddr(); }
  void SetReadDeadline(adapter::Deadline d) override { conn_->SetReadDeadline(d); }
  void SetWriteDeadline(adapter::Deadline d) override { conn_->SetWriteDeadline(d); }
  size_t FrontHeadroom() const override { return conn_->FrontHeadroom(); }
  size_t RearHeadroom() const override { return conn_->RearHeadroom(); }
  void SetTimeout(std::chrono::nanoseconds timeout) override {
    // The wrapped connection is held as a general packet connection, so the cast finds out whether
    // it has a timeout. If not, the setting is dropped and Timeout reports zero.
    if (auto* c = dynamic_cast<udpnat::Conn*>(conn_.get())) c->SetTimeout(timeout);
  }
  std::chrono::nanoseconds Timeout() const override {
    auto* c = dynamic_cast<udpnat::Conn*>(conn_.get());
    return c ? c->Timeout() : std::chrono::nanoseconds(0);
  }

 private:
  adapter::PacketConnPtr conn_;
  Socksaddr from_, to_;
};

}  // namespace

Result<std::shared_ptr<Inbound>> Inbound::New(ContextPtr ctx,
                                              std::shared_ptr<adapter::ConnectionRouterEx> router,
                                              std::shared_ptr<log::ContextLogger> logger, std::string tag,
                                              DirectInboundOptions options) {
  // The constructor is private, so std::make_shared cannot reach it.
  std::shared_ptr<Inbound> in(new Inbound());
  in->ctx_ = ctx;
  in->tag_ = std::move(tag);
  in->router_ = std::move(router);
  in->logger_ = logger;
  in->detour_ = options.listen.detour;
  // Has to precede the copy of options.listen into the listener's options below, or the default
  // would not reach the listener.
  options.listen.udp_fragment_default = true;
  // An empty address or a zero port counts as not given. An address with port 0 therefore falls to
  // the second branch and keeps the arriving port.
  if (!options.override_address.empty() && options.override_port != 0) {
    in->override_option_ = kOverrideAddressPort;
    in->override_destination_ = Socksaddr::FromHostPort(options.override_address, options.override_port);
  } else if (!options.override_address.empty()) {
    in->override_option_ = kOverrideAddress;
    in->override_destination_ = Socksaddr::FromHostPort(options.override_address, 0);
  } else if (options.override_port != 0) {
    in->override_option_ = kOverridePort;
    in->override_destination_.port = options.override_port;
  }

  // The callback holds the inbound weakly and so does not prolong its life; after its end a
  // default Prepared is returned.
  std::weak_ptr<Inbound> weak = in;
  listener::Options lo;
  lo.ctx = ctx;
  lo.logger = logger;
  lo.network = options.network.Build();
  lo.listen = options.listen;
  lo.conn_handler = in;
  lo.packet_handler = in;
  Error err = in->Listen(std::move(lo), weak, [weak](const Socksaddr& source, const Socksaddr&) {
    auto self = weak.lock();
    return self ? self->PreparePacketConnection(source) : udpnat::Prepared{};
  });
  if (err) return err;
  return in;
}

Socksaddr Inbound::ApplyOverride(Socksaddr local) const {
  switch (override_option_) {
    case kOverrideAddressPort:
      return override_destination_;
    case kOverrideAddress:
      // A name given without a port takes the place of the address; the port stays.
      if (override_destination_.IsIP()) return Socksaddr(override_destination_.addr, local.port);
      return Socksaddr::FromFqdn(override_destination_.fqdn, local.port);
    case kOverridePort:
      local.port = override_destination_.port;
      return local;
    case kOverrideNone:
      break;
  }
  return local;
}

void Inbound::NewConnectionEx(ContextPtr ctx, adapter::StreamPtr conn, adapter::InboundContext metadata,
                              adapter::OnClose on_close) {
  metadata.inbound = tag_;
  metadata.inbound_type = "direct";
  // Starts from the address the connection arrived at, so the override replaces only the parts
  // that were configured.
  metadata.destination = ApplyOverride(metadata.origin_destination);
  if (override_option_ != kOverrideNone)
    logger_->InfoContext(ctx, "inbound connection to ", metadata.destination);
  router_->RouteConnectionEx(ctx, conn, std::move(metadata), std::move(on_close));
}

void Inbound::NewPacketEx(adapter::PacketBuffer buffer, Socksaddr source) {
  // Every datagram is entered under the bind address as its destination, which is the same value
  // TranslatedConn later looks for.
  udp_nat_->NewPacket(buffer.Bytes(), source, listener_->UDPAddr());
}

udpnat::Prepared Inbound::PreparePacketConnection(const Socksaddr& source) {
  udpnat::Prepared p;
  p.accept = true;
  p.ctx = log::ContextWithNewID(ctx_);
  // The writer is tied to this client's source, so each flow needs its own.
  p.writer = std::make_shared<DirectPacketWriter>(listener_, source);
  return p;
}

void Inbound::NewPacketConnectionEx(ContextPtr ctx, adapter::PacketConnPtr conn, Socksaddr source, Socksaddr,
                                    adapter::OnClose on_close) {
  logger_->InfoContext(ctx, "inbound packet connection from ", source);
  adapter::InboundContext metadata;
  metadata.inbound = tag_;
  metadata.inbound_type = "direct";
  metadata.inbound_detour = detour_;
  metadata.source = source;
  // Read from the listener, not from the destination argument, so that it equals the address
  // NewPacketEx gave the datagrams.
  Socksaddr bind = listener_->UDPAddr();
  metadata.destination = ApplyOverride(bind);
  logger_->InfoContext(ctx, "inbound packet connection to ", metadata.destination);
  // Setting metadata.destination alone is not enough, because each datagram carries its own
  // destination. Unwrapped, they would still name this inbound's bind address.
  if (override_option_ != kOverrideNone)
    conn = std::make_shared<TranslatedConn>(std::move(conn), bind, metadata.destination);
  router_->RoutePacketConnectionEx(ctx, std::move(conn), std::move(metadata), std::move(on_close));
}

}  // namespace corvane::direct
