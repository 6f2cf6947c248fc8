/*
 * Turns diverted connections and datagrams into router calls that carry the destination the client
 * meant. Both inbounds handle TCP straight from the listener's callback. A TProxy datagram goes
 * from NewPacketEx into the UDP NAT table. PreparePacketConnection supplies a flow's context and
 * reply writer, and NewPacketConnectionEx hands the flow to the router. Replies leave through
 * TProxyPacketWriter, which holds the listener only weakly.
 */
#include "engine/protocol/redirect/inbound.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "engine/log/id.h"
#include "platform/transparent.h"

namespace corvane::redirect {

namespace {

// Call this right after the failed system call, before anything else can overwrite errno.
Error Errno() { return Error::New(std::strerror(errno)); }

// The target address of a send has to match the socket's family: an IPv4 client is written as
// ::ffff:a.b.c.d on an AF_INET6 socket. The family is therefore read back from the descriptor,
// with -1 if that fails.
int SocketFamily(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return -1;
  return ss.ss_family;
}

// One entry's reply path: replies from the flow's own destination leave
// through a cached transparent socket bound to it; replies from any other
// remote end get a socket of their own for that one datagram.
class TProxyPacketWriter final : public udpnat::PacketWriter {
 public:
  TProxyPacketWriter(ContextPtr ctx, std::weak_ptr<listener::Listener> listener, Socksaddr source,
                     Socksaddr destination)
      : ctx_(std::move(ctx)),
        listener_(std::move(listener)),
        source_(std::move(source)),
        destination_(std::move(destination)) {}
  ~TProxyPacketWriter() override { CloseCached(); }

  Error WritePacket(adapter::PacketBuffer buffer, Socksaddr from) override {
    from.addr = from.addr.Unmap();
    // The writer does not keep the listener alive, and replies fail with ErrClosed once it is
    // gone. The local pointer holds it for the rest of this call.
    auto listener = listener_.lock();
    if (!listener) return adapter::ErrClosed();
    bool no_netns = listener->ListenOptions().netns.empty();
    // Held across the send, so that CloseCached on another thread cannot close the descriptor
    // while sendto uses it.
    std::lock_guard lock(mu_);
    if (no_netns && from == destination_ && conn_ >= 0) {
      Error err = Send(conn_, buffer);
      // Any send error drops the cached socket, even a full send buffer. Resetting conn_ prevents
      // a second close of the same number and makes the next reply open a fresh socket.
      if (err) {
        ::close(conn_);
        conn_ = -1;
      }
      return err;
    }
    auto fd = listener->ListenPacketSocket(from, true, true);
    if (!fd) return fd.error();
    Error err = Send(*fd, buffer);
    if (!no_netns || from != destination_ || conn_ >= 0) {
      ::close(*fd);
    } else {
      conn_ = *fd;
    }
    return err;
  }

  // Runs from the flow's on_close and again from the destructor; conn_ at -1 makes the repeat
  // harmless. A reply written in between may cache a new socket, which the destructor then closes.
  void CloseCached() {
    std::lock_guard lock(mu_);
    if (conn_ >= 0) ::close(conn_);
    conn_ = -1;
  }

 private:
  Error Send(int fd, const adapter::PacketBuffer& buffer) {
    sockaddr_storage ss;
    socklen_t len = 0;
    if (!ToSockaddr(source_, SocketFamily(fd), ss, len)) return Errorf("no route to {}", source_.String());
    // MSG_DONTWAIT keeps a slow socket from blocking the caller, at the price of losing the
    // datagram when the buffer is full.
    if (::sendto(fd, buffer.data(), buffer.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss), len) < 0)
      return Errno();
    return Error();
  }

  ContextPtr ctx_;
  std::weak_ptr<listener::Listener> listener_;
  Socksaddr source_;
  Socksaddr destination_;
  std::mutex mu_;
  int conn_ = -1;
};

}  // namespace

// Redirect.

Result<std::shared_ptr<Redirect>> Redirect::New(ContextPtr ctx,
                                                std::shared_ptr<adapter::ConnectionRouterEx> router,
                                                std::shared_ptr<log::ContextLogger> logger, std::string tag,
                                                RedirectInboundOptions options) {
  // The constructor is private, so make_shared cannot reach it. The shared pointer has to exist
  // before the inbound is set as its own connection handler below.
  std::shared_ptr<Redirect> in(new Redirect());
  in->tag_ = std::move(tag);
  in->router_ = std::move(router);
  in->logger_ = logger;
  listener::Options lo;
  lo.ctx = ctx;
  lo.logger = logger;
  lo.network = {"tcp"};
  lo.listen = options.listen;
  lo.conn_handler = in;
  Error err = in->Listen(std::move(lo));
  if (err) return err;
  return in;
}

void Redirect::NewConnectionEx(ContextPtr ctx, adapter::StreamPtr conn, adapter::InboundContext metadata,
                               adapter::OnClose on_close) {
  auto destination = tarvo::platform::OriginalDestination(conn->NativeHandle());
  if (!destination) {
    Error err = Wrap(destination.error(), "get redirect destination");
    // A connection that came to the port without being redirected has no original destination. The
    // router never gets it, so this branch has to close it and call on_close itself.
    conn->Close();
    logger_->ErrorContext(ctx, "process connection from ", metadata.source, ": ", err);
    on_close(err);
    return;
  }
  metadata.inbound = tag_;
  metadata.inbound_type = "redirect";
  metadata.destination = *destination;
  logger_->InfoContext(ctx, "inbound connection to ", metadata.destination);
  router_->RouteConnectionEx(ctx, conn, std::move(metadata), std::move(on_close));
}

// TProxy.

Result<std::shared_ptr<TProxy>> TProxy::New(ContextPtr ctx,
                                            std::shared_ptr<adapter::ConnectionRouterEx> router,
                                            std::shared_ptr<log::ContextLogger> logger, std::string tag,
                                            TProxyInboundOptions options) {
  std::shared_ptr<TProxy> in(new TProxy());
  in->ctx_ = ctx;
  in->tag_ = std::move(tag);
  in->router_ = std::move(router);
  in->logger_ = logger;
  // The UDP callbacks get only a weak pointer, so they do not keep the inbound alive. Once it is
  // gone, the lambda returns an empty Prepared.
  std::weak_ptr<TProxy> weak = in;
  listener::Options lo;
  lo.ctx = ctx;
  lo.logger = logger;
  lo.network = options.network.Build();
  lo.listen = options.listen;
  lo.conn_handler = in;
  lo.oob_packet_handler = in;
  lo.tproxy = true;
  Error err = in->Listen(std::move(lo), weak, [weak](const Socksaddr& source, const Socksaddr& destination) {
    auto self = weak.lock();
    return self ? self->PreparePacketConnection(source, destination) : udpnat::Prepared{};
  });
  if (err) return err;
  return in;
}

void TProxy::NewConnectionEx(ContextPtr ctx, adapter::StreamPtr conn, adapter::InboundContext metadata,
                             adapter::OnClose on_close) {
  metadata.inbound = tag_;
  metadata.inbound_type = "tproxy";
  metadata.destination = metadata.origin_destination;
  metadata.destination.addr = metadata.destination.addr.Unmap();
  logger_->InfoContext(ctx, "inbound connection to ", metadata.destination);
  router_->RouteConnectionEx(ctx, conn, std::move(metadata), std::move(on_close));
}

// One socket receives datagrams for many destinations, so each datagram's target must come from
// its own control data. If none is found, the datagram is dropped with a warning.
void TProxy::NewPacketEx(adapter::PacketBuffer buffer, std::vector<uint8_t> oob, Socksaddr source) {
  auto destination = tarvo::platform::DestinationFromControl(oob);
  if (!destination) {
    logger_->Warn("process packet from ", source, ": ", Wrap(destination.error(), "get tproxy destination"));
    return;
  }
  udp_nat_->NewPacket(buffer.Bytes(), source, *destination);
}

udpnat::Prepared TProxy::PreparePacketConnection(const Socksaddr& source, const Socksaddr& destination) {
  udpnat::Prepared p;
  p.accept = true;
  // A fresh ID per flow lets its log lines be told apart from those of other flows.
  p.ctx = log::ContextWithNewID(ctx_);
  auto writer = std::make_shared<TProxyPacketWriter>(p.ctx, listener_, source, destination);
  p.writer = writer;
  // The closure shares ownership of the writer, so the writer still exists when the flow ends and
  // its cached socket is released then.
  p.on_close = [writer] { writer->CloseCached(); };
  return p;
}

void TProxy::NewPacketConnectionEx(ContextPtr ctx, adapter::PacketConnPtr conn, Socksaddr source,
                                   Socksaddr destination, adapter::OnClose on_close) {
  logger_->InfoContext(ctx, "inbound packet connection from ", source);
  logger_->InfoContext(ctx, "inbound packet connection to ", destination);
  adapter::InboundContext metadata;
  metadata.inbound = tag_;
  metadata.inbound_type = "tproxy";
  metadata.source = source;
  metadata.destination = destination;
  metadata.origin_destination = listener_->UDPAddr();
  router_->RoutePacketConnectionEx(ctx, std::move(conn), std::move(metadata), std::move(on_close));
}

}  // namespace corvane::redirect
