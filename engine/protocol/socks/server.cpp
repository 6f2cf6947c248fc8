#include "engine/protocol/socks/server.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <mutex>

#include "engine/common/bufio/handshake.h"
#include "engine/common/listener/listener.h"
#include "engine/protocol/socks/addr.h"

namespace corvane::socks {

namespace asio = boost::asio;
using adapter::Clock;
using adapter::PacketBuffer;

uint8_t ReplyCodeFor(const Error& cause) {
  switch (SysErrorCode(cause)) {
    case ENETUNREACH:
      return 3;
    case EHOSTUNREACH:
      return 4;
    case ECONNREFUSED:
      return 5;
    case EPERM:
    case EACCES:
      return 2;
    default:
      return 1;
  }
}

namespace {

std::vector<uint8_t> Socks5Reply(uint8_t code, const Socksaddr& bind) {
  std::vector<uint8_t> out{5, code, 0};
  Socksaddr b = bind;
  if (!b.IsValid()) b = Socksaddr(*IPAddr::Parse("0.0.0.0"), 0);
  AppendAddr(out, b);
  return out;
}

std::vector<uint8_t> Socks4Reply(uint8_t code, const Socksaddr& bind) {
  std::vector<uint8_t> out{0, code, 0, 0, 0, 0, 0, 0};
  IPAddr ip = bind.addr.Unmap();
  if (code == 90 && ip.Is4()) {
    out[2] = static_cast<uint8_t>(bind.port >> 8);
    out[3] = static_cast<uint8_t>(bind.port);
    auto b = ToAsio(ip).to_v4().to_bytes();
    std::copy(b.begin(), b.end(), out.begin() + 4);
  }
  return out;
}

std::vector<uint8_t> Pair(uint8_t a, uint8_t b) { return std::vector<uint8_t>{a, b}; }

asio::awaitable<Error> WriteAll(adapter::Stream& s, std::vector<uint8_t> bytes) {
  auto r = co_await s.Write(bytes);
  co_return r ? Error() : r.error();
}

// The client connection of a CONNECT flow: its reply waits for the router's
// report and goes out exactly once.
class ConnectStream final : public adapter::Stream, public bufio::HandshakeStream {
 public:
  ConnectStream(std::shared_ptr<bufio::BufferedStream> inner, int version)
      : inner_(std::move(inner)), version_(version) {}

  asio::awaitable<Error> HandshakeSuccess(adapter::StreamPtr outbound) override {
    if (replied_.exchange(true)) co_return Error();
    Socksaddr bind = outbound ? outbound->LocalAddr() : inner_->LocalAddr();
    std::vector<uint8_t> reply = version_ == 4 ? Socks4Reply(90, bind) : Socks5Reply(0, bind);
    co_return co_await WriteAll(*inner_, std::move(reply));
  }
  asio::awaitable<Error> HandshakeFailure(Error cause) override {
    if (replied_.exchange(true)) co_return Error();
    std::vector<uint8_t> reply = version_ == 4 ? Socks4Reply(91, {}) : Socks5Reply(ReplyCodeFor(cause), {});
    co_return co_await WriteAll(*inner_, std::move(reply));
  }

  asio::any_io_executor GetExecutor() override { return inner_->GetExecutor(); }
  Error Close() override { return inner_->Close(); }
  Socksaddr LocalAddr() const override { return inner_->LocalAddr(); }
  Socksaddr RemoteAddr() const override { return inner_->RemoteAddr(); }
  void SetReadDeadline(adapter::Deadline d) override { inner_->SetReadDeadline(d); }
  void SetWriteDeadline(adapter::Deadline d) override { inner_->SetWriteDeadline(d); }
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override {
    if (!replied_) {
      if (Error err = co_await HandshakeSuccess(nullptr)) co_return err;
    }
    co_return co_await inner_->Read(buf);
  }
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    if (!replied_) {
      if (Error err = co_await HandshakeSuccess(nullptr)) co_return err;
    }
    co_return co_await inner_->Write(buf);
  }
  Error CloseWrite() override { return inner_->CloseWrite(); }
  adapter::StreamPtr Upstream() const override { return inner_; }
  bool ReaderReplaceable() const override { return replied_; }
  bool WriterReplaceable() const override { return replied_; }

 private:
  std::shared_ptr<bufio::BufferedStream> inner_;
  int version_;
  std::atomic<bool> replied_{false};
};

// One SOCKS5 UDP association: datagrams from the client's address carry the
// RFC 1928 header; replies go back to the client's latest sending port.
class AssociateConn final : public adapter::PacketConn, public std::enable_shared_from_this<AssociateConn> {
 public:
  AssociateConn(std::shared_ptr<adapter::UdpConn> udp, adapter::StreamPtr control, IPAddr client_ip,
                std::chrono::nanoseconds idle)
      : udp_(std::move(udp)), control_(std::move(control)), client_ip_(client_ip.Unmap()), idle_(idle) {}

  // Reads the first datagram and keeps it for the first ReadPacket.
  asio::awaitable<Error> ReadFirst() {
    first_ = PacketBuffer::New(listener::Listener::kReceiveBufferSize);
    auto r = co_await Receive(first_);
    if (!r) co_return r.error();
    first_dest_ = *r;
    has_first_ = true;
    co_return Error();
  }

  const Socksaddr& FirstDestination() const { return first_dest_; }

  // Idle time-out: the read deadline, moved forward by every datagram either way.
  void StartIdleTimer() {
    idle_on_ = idle_.count() > 0;
    Touch();
  }

  asio::awaitable<Result<Socksaddr>> ReadPacket(PacketBuffer& buf) override {
    if (has_first_) {
      has_first_ = false;
      if (!buf.Append(first_.Bytes()))
        buf.Append(first_.Bytes().first(std::min(first_.size(), buf.Tailroom())));
      first_ = PacketBuffer();
      co_return first_dest_;
    }
    co_return co_await Receive(buf);
  }

  asio::awaitable<Error> WritePacket(PacketBuffer buf, Socksaddr destination) override {
    size_t hl = 3 + AddrLen(destination);
    std::vector<uint8_t> header{0, 0, 0};
    AppendAddr(header, destination);
    if (buf.Headroom() < hl) {
      PacketBuffer copy = PacketBuffer::New(buf.size(), hl);
      copy.Append(buf.Bytes());
      buf = std::move(copy);
    }
    auto h = buf.ExtendHeader(hl);
    std::copy(header.begin(), header.end(), h.begin());
    Socksaddr to;
    {
      std::lock_guard lock(mu_);
      to = client_addr_;
    }
    Error err = co_await udp_->WritePacket(std::move(buf), to);
    if (!err) Touch();
    co_return err;
  }

  size_t FrontHeadroom() const override { return 3 + 1 + 16 + 2; }
  asio::any_io_executor GetExecutor() override { return udp_->GetExecutor(); }
  Error Close() override {
    closed_ = true;
    Error err = udp_->Close();
    control_->Close();
    return err;
  }
  Socksaddr LocalAddr() const override { return udp_->LocalAddr(); }
  void SetReadDeadline(adapter::Deadline d) override { udp_->SetReadDeadline(d); }
  void SetWriteDeadline(adapter::Deadline d) override { udp_->SetWriteDeadline(d); }

 private:
  void Touch() {
    if (idle_on_) udp_->SetReadDeadline(Clock::now() + idle_);
  }

  asio::awaitable<Result<Socksaddr>> Receive(PacketBuffer& buf) {
    size_t head = buf.Headroom();
    for (;;) {
      buf.Reset(head);
      auto r = co_await udp_->ReadPacket(buf);
      if (!r) co_return r.error();
      // Only the client that holds the control connection may use the association.
      if (r->addr.Unmap() != client_ip_) continue;
      if (buf.size() < 3) co_return Error::New("socks5: invalid packet");
      // Reassembly is not supported: a fragment is dropped (RFC 1928).
      if (buf.data()[2] != 0) continue;
      Socksaddr dest;
      auto used = ParseAddr(buf.Bytes().subspan(3), dest);
      if (!used) co_return used.error();
      buf.Advance(3 + *used);
      {
        std::lock_guard lock(mu_);
        client_addr_ = Socksaddr(r->addr.Unmap(), r->port);
      }
      Touch();
      co_return dest;
    }
  }

 public:
  std::atomic<bool> closed_{false};

 private:
  std::shared_ptr<adapter::UdpConn> udp_;
  adapter::StreamPtr control_;
  IPAddr client_ip_;
  std::chrono::nanoseconds idle_;
  std::atomic<bool> idle_on_{false};
  std::mutex mu_;
  Socksaddr client_addr_;
  PacketBuffer first_;
  Socksaddr first_dest_;
  bool has_first_ = false;
};

asio::awaitable<void> WatchControl(std::shared_ptr<bufio::BufferedStream> control,
                                   std::shared_ptr<AssociateConn> assoc) {
  uint8_t b[1];
  co_await control->Read(b);
  assoc->closed_ = true;
  assoc->Close();
}

void ClearDeadlines(adapter::Stream& s) { s.SetDeadline(std::nullopt); }

asio::awaitable<Error> HandleSocks4(ContextPtr ctx, std::shared_ptr<bufio::BufferedStream> conn,
                                    const ServerConfig& config, adapter::InboundContext metadata,
                                    adapter::OnClose on_close, const Handler& handler) {
  uint8_t head[8];
  if (Error err = co_await conn->ReadFull({head, 8})) co_return err;
  uint8_t command = head[1];
  uint16_t port = static_cast<uint16_t>(head[2] << 8 | head[3]);
  auto user = co_await conn->ReadUntil(0, 256);
  if (!user) {
    co_return user.error().Text() == "line too long" ? Error::New("string too long")
                                                     : Wrap(user.error(), "reading username");
  }
  std::string user_id = user->substr(0, user->size() - 1);
  Socksaddr destination;
  if (head[4] == 0 && head[5] == 0 && head[6] == 0 && head[7] != 0) {
    auto host = co_await conn->ReadUntil(0, 256);
    if (!host) {
      co_return host.error().Text() == "line too long" ? Error::New("string too long")
                                                       : Wrap(host.error(), "reading hostname");
    }
    destination = Socksaddr::FromHostPort(host->substr(0, host->size() - 1), port);
  } else {
    boost::asio::ip::address_v4::bytes_type b{head[4], head[5], head[6], head[7]};
    destination = Socksaddr(FromAsio(boost::asio::ip::address(boost::asio::ip::address_v4(b))), port);
  }
  if (command != 1) {
    co_await WriteAll(*conn, Socks4Reply(91, {}));
    co_return Errorf("socks4: unsupported command {}", command);
  }
  if (config.auth) {
    if (!config.auth->Verify(user_id, "")) {
      co_await WriteAll(*conn, Socks4Reply(91, {}));
      co_return Error::New("socks4: authentication failed, username=" + user_id);
    }
    // The user ID names the flow's user only when it is one of ours.
    metadata.user = user_id;
  }
  metadata.destination = destination;
  ClearDeadlines(*conn);
  conn->Compact();  // an idle flow keeps no handshake buffer
  handler.connection(ctx, std::make_shared<ConnectStream>(conn, 4), std::move(metadata), std::move(on_close));
  co_return Error();
}

asio::awaitable<void> FinishAssociate(ContextPtr ctx, std::shared_ptr<AssociateConn> assoc, Handler handler,
                                      adapter::InboundContext metadata, adapter::OnClose on_close,
                                      std::shared_ptr<log::ContextLogger> logger) {
  Error err = co_await assoc->ReadFirst();
  if (err) {
    assoc->Close();
    err = Wrap(err, "socks5: read first packet");
    on_close(err);
    if (logger) logger->ErrorContext(ctx, Wrap(err, "process connection from " + metadata.source.String()));
    co_return;
  }
  assoc->SetReadDeadline(std::nullopt);
  assoc->StartIdleTimer();
  // The first datagram's destination is the flow's.
  metadata.destination = assoc->FirstDestination();
  handler.packet(ctx, assoc, std::move(metadata), std::move(on_close));
}

asio::awaitable<Error> HandleAssociate(ContextPtr ctx, std::shared_ptr<bufio::BufferedStream> conn,
                                       const ServerConfig& config, adapter::InboundContext metadata,
                                       adapter::OnClose on_close, const Handler& handler) {
  Socksaddr local = conn->LocalAddr();
  auto udp = config.listener->ListenPacket(Socksaddr(local.addr.Unmap(), 0));
  if (!udp) co_return Wrap(udp.error(), "socks5: listen udp");
  Socksaddr bound = (*udp)->LocalAddr();
  bound.addr = bound.addr.Unmap();
  if (Error err = co_await WriteAll(*conn, Socks5Reply(0, bound))) {
    (*udp)->Close();
    co_return Wrap(err, "socks5: write response");
  }
  ClearDeadlines(*conn);
  conn->Compact();
  auto assoc = std::make_shared<AssociateConn>(*udp, conn, metadata.source.addr, config.udp_timeout);
  asio::co_spawn(conn->GetExecutor(), WatchControl(conn, assoc), asio::detached);
  if (config.udp_timeout.count() > 0) assoc->SetReadDeadline(Clock::now() + config.udp_timeout);
  // The wait for the first datagram runs on the association's executor; the
  // handshake is over for the control connection.
  asio::co_spawn(
      assoc->GetExecutor(),
      FinishAssociate(ctx, assoc, handler, std::move(metadata), std::move(on_close), config.logger),
      asio::detached);
  co_return Error();
}

asio::awaitable<Error> HandleSocks5(ContextPtr ctx, std::shared_ptr<bufio::BufferedStream> conn,
                                    const ServerConfig& config, adapter::InboundContext metadata,
                                    adapter::OnClose on_close, const Handler& handler) {
  uint8_t hdr[2];
  if (Error err = co_await conn->ReadFull({hdr, 2})) co_return err;
  std::vector<uint8_t> methods(hdr[1]);
  if (Error err = co_await conn->ReadFull(methods)) co_return err;
  auto offered = [&](uint8_t m) { return std::find(methods.begin(), methods.end(), m) != methods.end(); };
  uint8_t wanted = config.auth ? 2 : 0;
  if (!offered(wanted)) {
    co_await WriteAll(*conn, Pair(5, 0xFF));
    co_return Error::New("socks5: no acceptable authentication method");
  }
  if (Error err = co_await WriteAll(*conn, Pair(5, wanted))) co_return err;
  if (config.auth) {
    auto ver = co_await conn->ReadByte();
    if (!ver) co_return ver.error();
    if (*ver != 1) co_return Errorf("excepted password request version 1, got {}", *ver);
    auto ulen = co_await conn->ReadByte();
    if (!ulen) co_return ulen.error();
    std::string user(*ulen, '\0');
    if (Error err = co_await conn->ReadFull({reinterpret_cast<uint8_t*>(user.data()), user.size()}))
      co_return err;
    auto plen = co_await conn->ReadByte();
    if (!plen) co_return plen.error();
    std::string pass(*plen, '\0');
    if (Error err = co_await conn->ReadFull({reinterpret_cast<uint8_t*>(pass.data()), pass.size()}))
      co_return err;
    if (!config.auth->Verify(user, pass)) {
      co_await WriteAll(*conn, Pair(1, 1));
      co_return Error::New("socks5: authentication failed, username=" + user);
    }
    if (Error err = co_await WriteAll(*conn, Pair(1, 0))) co_return err;
    metadata.user = user;
  }
  uint8_t req[3];
  if (Error err = co_await conn->ReadFull({req, 1})) co_return err;
  if (req[0] != 5) co_return Errorf("expected socks version 5, got {}", req[0]);
  if (Error err = co_await conn->ReadFull({req + 1, 2})) co_return err;
  auto dest = co_await ReadAddr(*conn);
  if (!dest) co_return dest.error();
  switch (req[1]) {
    case 1:
      metadata.destination = *dest;
      ClearDeadlines(*conn);
      conn->Compact();  // an idle flow keeps no handshake buffer
      handler.connection(ctx, std::make_shared<ConnectStream>(conn, 5), std::move(metadata),
                         std::move(on_close));
      co_return Error();
    case 3:
      co_return co_await HandleAssociate(ctx, conn, config, std::move(metadata), std::move(on_close),
                                         handler);
    default:
      co_await WriteAll(*conn, Socks5Reply(7, {}));
      co_return Errorf("socks5: unsupported command {}", req[1]);
  }
}

}  // namespace

asio::awaitable<Error> HandleConnection(ContextPtr ctx, std::shared_ptr<bufio::BufferedStream> conn,
                                        const ServerConfig& config, adapter::InboundContext metadata,
                                        adapter::OnClose on_close, const Handler& handler) {
  conn->SetDeadline(Clock::now() + kHandshakeTimeout);
  auto first = co_await conn->Peek(1);
  if (!first) co_return first.error();
  switch ((*first)[0]) {
    case 4:
      co_return co_await HandleSocks4(ctx, conn, config, std::move(metadata), std::move(on_close), handler);
    case 5:
      co_return co_await HandleSocks5(ctx, conn, config, std::move(metadata), std::move(on_close), handler);
    default:
      co_return Error::New("invalid argument");
  }
}

}  // namespace corvane::socks
