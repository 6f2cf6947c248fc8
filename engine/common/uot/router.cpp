/*
 * Unwraps datagrams carried in a stream and hands them to an inner router as a packet connection.
 * Both routing entry points choose by destination name: the legacy name gets a Conn at once, while
 * the other reserved name first has its request read, which sets the Conn's mode and destination.
 * The request must be read through the BufferedStream that the Conn then receives, because bytes
 * read ahead stay in that buffer. The blocking form waits on a future, and the Ex form runs
 * coroutines on the stream's executor.
 */
#include "engine/common/uot/router.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <cstring>
#include <optional>

#include "base/async_event.h"
#include "base/strand.h"
#include "engine/common/bufio/buffered.h"
#include "engine/common/bufio/handshake.h"

namespace corvane::uot {

namespace asio = boost::asio;
using adapter::PacketBuffer;

namespace {

// A single Read may return fewer bytes than asked, so this loops until exactly n have arrived.
// With n == 0, as for an empty datagram, it succeeds without touching the stream.
asio::awaitable<Error> ReadN(adapter::Stream& s, uint8_t* p, size_t n) {
  size_t done = 0;
  while (done < n) {
    auto r = co_await s.Read({p + done, n - done});
    if (!r) co_return r.error();
    done += *r;
  }
  co_return Error();
}

Socksaddr MakeIP(const uint8_t* b, size_t n, uint16_t port) {
  if (n == 4) {
    asio::ip::address_v4::bytes_type a;
    std::memcpy(a.data(), b, 4);
    return Socksaddr(FromAsio(asio::ip::address(asio::ip::address_v4(a))), port);
  }
  asio::ip::address_v6::bytes_type a;
  std::memcpy(a.data(), b, 16);
  return Socksaddr(FromAsio(asio::ip::address(asio::ip::address_v6(a))).Unmap(), port);
}

// Address forms: the request uses the SOCKS types (1, 3, 4), datagrams their
// own (0, 2, 1).
asio::awaitable<Result<Socksaddr>> ReadAddr(adapter::Stream& s, bool socks_form) {
  uint8_t t;
  if (Error err = co_await ReadN(s, &t, 1)) co_return err;
  // Code 1 is IPv4 in a request but IPv6 in a datagram, so a wrong socks_form would take 16 bytes
  // where 4 were sent.
  uint8_t v4 = socks_form ? 1 : 0, fqdn = socks_form ? 3 : 2, v6 = socks_form ? 4 : 1;
  uint8_t buf[256];
  Socksaddr out;
  if (t == v4) {
    if (Error err = co_await ReadN(s, buf, 4)) co_return Wrap(err, "read ipv4 address");
    out = MakeIP(buf, 4, 0);
  } else if (t == v6) {
    if (Error err = co_await ReadN(s, buf, 16)) co_return Wrap(err, "read ipv6 address");
    out = MakeIP(buf, 16, 0);
  } else if (t == fqdn) {
    uint8_t n;
    if (Error err = co_await ReadN(s, &n, 1)) co_return Wrap(err, "read fqdn");
    if (Error err = co_await ReadN(s, buf, n)) co_return Wrap(err, "read fqdn");
    out = Socksaddr::FromHostPort(std::string(reinterpret_cast<char*>(buf), n), 0);
  } else {
    co_return Errorf("unknown address family: {}", t);
  }
  if (Error err = co_await ReadN(s, buf, 2)) co_return Wrap(err, "read port");
  // The port is big-endian in both forms: bytes 0x01 0xBB give 1 * 256 + 187 = 443. It replaces
  // the zero that the branches above passed in.
  out.port = static_cast<uint16_t>(buf[0] << 8 | buf[1]);
  co_return out;
}

// Writes the layout that ReadAddr parses, so the two must change together. An IPv4-mapped address
// goes out in the 4-byte form, and anything that is neither IPv4 nor IPv6 is written as a domain.
void AppendAddr(std::vector<uint8_t>& out, const Socksaddr& a, bool socks_form) {
  IPAddr ip = a.addr.Unmap();
  if (ip.Is4()) {
    out.push_back(socks_form ? 1 : 0);
    auto b = ToAsio(ip).to_v4().to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  } else if (ip.Is6()) {
    out.push_back(socks_form ? 4 : 1);
    auto b = ToAsio(ip).to_v6().to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  } else {
    out.push_back(socks_form ? 3 : 2);
    // The length has to fit one byte, so a longer name is cut to 255 bytes here. WritePacket
    // rejects such names beforehand, since a cut name would point at another host.
    size_t n = std::min<size_t>(a.fqdn.size(), 255);
    out.push_back(static_cast<uint8_t>(n));
    out.insert(out.end(), a.fqdn.begin(), a.fqdn.begin() + n);
  }
  out.push_back(static_cast<uint8_t>(a.port >> 8));
  out.push_back(static_cast<uint8_t>(a.port));
}

class Conn final : public adapter::PacketConn {
 public:
  Conn(adapter::StreamPtr stream, bool connected, Socksaddr destination)
      : stream_(std::make_shared<bufio::BufferedStream>(std::move(stream))),
        connected_(connected),
        destination_(std::move(destination)),
        turn_(stream_->GetExecutor()) {}

  // In connected mode frames carry no address, so the fixed destination is reported as the sender.
  // A frame is read in several awaits, so calls must not overlap: each would take pieces of the
  // other's frame.
  asio::awaitable<Result<Socksaddr>> ReadPacket(PacketBuffer& buf) override {
    Socksaddr from = destination_;
    if (!connected_) {
      auto a = co_await ReadAddr(*stream_, false);
      if (!a) co_return a.error();
      from = *a;
    }
    uint8_t lb[2];
    if (Error err = co_await ReadN(*stream_, lb, 2)) co_return Wrap(err, "UoT read");
    size_t n = static_cast<size_t>(lb[0] << 8 | lb[1]);
    // A payload larger than the buffer's free space is truncated, not refused. With n = 1500 and
    // 1000 bytes of tailroom, 1000 are kept and the loop below discards 500.
    size_t keep = std::min(n, buf.Tailroom());
    auto tail = buf.FreeTail();
    if (Error err = co_await ReadN(*stream_, tail.data(), keep)) co_return Wrap(err, "UoT read");
    buf.Extend(keep);
    // Drop what does not fit: the stream must stay in frame.
    for (size_t rest = n - keep; rest > 0;) {
      uint8_t sink[512];
      size_t k = std::min(rest, sizeof(sink));
      if (Error err = co_await ReadN(*stream_, sink, k)) co_return Wrap(err, "UoT read");
      rest -= k;
    }
    co_return from;
  }

  asio::awaitable<Error> WritePacket(PacketBuffer buf, Socksaddr destination) override {
    if (buf.size() > 0xffff) co_return Errorf("UoT write: payload of {} bytes is too large", buf.size());
    if (!connected_ && destination.IsFqdn() && destination.fqdn.size() > 255)
      co_return Error::New("UoT write: domain name too long");
    std::vector<uint8_t> out;
    out.reserve(buf.size() + 24);
    if (!connected_) AppendAddr(out, destination, false);
    out.push_back(static_cast<uint8_t>(buf.size() >> 8));
    out.push_back(static_cast<uint8_t>(buf.size()));
    out.insert(out.end(), buf.Bytes().begin(), buf.Bytes().end());
    // One frame per write, and one writer at a time: replies of a flow may
    // come from several tasks.
    if (co_await turn_.Take() != tarvo::AsyncEvent::WaitResult::kNotified) co_return adapter::ErrOperationCanceled();
    // The turn is held across the await so that another task cannot start its frame in the middle
    // of this one, and it is given back whether or not the write reports an error.
    auto r = co_await stream_->Write(out);
    turn_.Give();
    co_return r ? Error() : r.error();
  }

  asio::any_io_executor GetExecutor() override { return stream_->GetExecutor(); }
  Error Close() override { return stream_->Close(); }
  Socksaddr LocalAddr() const override { return stream_->LocalAddr(); }
  void SetReadDeadline(adapter::Deadline d) override { stream_->SetReadDeadline(d); }
  void SetWriteDeadline(adapter::Deadline d) override { stream_->SetWriteDeadline(d); }

 private:
  // Declared before turn_, whose initializer asks this member for its executor.
  std::shared_ptr<bufio::BufferedStream> stream_;
  bool connected_;
  Socksaddr destination_;
  // Its state lives on the stream's executor, where every operation of this
  // connection runs.
  tarvo::AsyncTurn turn_;
};

}  // namespace

asio::awaitable<Result<Request>> ReadRequest(adapter::Stream& conn) {
  uint8_t mode;
  if (Error err = co_await ReadN(conn, &mode, 1)) co_return err;
  auto dest = co_await ReadAddr(conn, true);
  if (!dest) co_return dest.error();
  // Only the value 1 selects connected mode; every other mode byte is accepted as unconnected.
  co_return Request{mode == 1, *dest};
}

std::vector<uint8_t> EncodeRequest(const Request& request) {
  std::vector<uint8_t> out{static_cast<uint8_t>(request.is_connect ? 1 : 0)};
  AppendAddr(out, request.destination, true);
  return out;
}

adapter::PacketConnPtr NewConn(adapter::StreamPtr stream, bool connected, Socksaddr destination) {
  return std::make_shared<Conn>(std::move(stream), connected, std::move(destination));
}

namespace {

void MarkLegacy(adapter::InboundContext& metadata) {
  metadata.domain = std::string(kLegacyMagicAddress);
  metadata.destination = Socksaddr(*IPAddr::Parse("0.0.0.0"), 0);
}

// Taking the pointer by value keeps the stream alive in the coroutine frame, as ReadRequest holds
// only a reference. The optional gives co_spawn a default-constructible result to complete with if
// the coroutine throws.
asio::awaitable<std::optional<Result<Request>>> ReadRequestOptional(adapter::StreamPtr conn) {
  co_return co_await ReadRequest(*conn);
}

asio::awaitable<void> ServeLegacy(std::shared_ptr<adapter::ConnectionRouterEx> router, ContextPtr ctx,
                                  adapter::StreamPtr conn, adapter::InboundContext metadata,
                                  adapter::OnClose on_close) {
  co_await bufio::ReportHandshakeSuccess(conn, nullptr);
  router->RoutePacketConnectionEx(ctx, NewConn(conn, false, {}), std::move(metadata), std::move(on_close));
}

asio::awaitable<void> ServeV2(std::shared_ptr<adapter::ConnectionRouterEx> router,
                              std::shared_ptr<log::ContextLogger> logger, ContextPtr ctx,
                              adapter::StreamPtr conn, adapter::InboundContext metadata,
                              adapter::OnClose on_close) {
  // The request sits behind the proxy handshake: the client expects its
  // answer before it sends anything.
  co_await bufio::ReportHandshakeSuccess(conn, nullptr);
  auto buffered = std::make_shared<bufio::BufferedStream>(conn);
  auto req = co_await ReadRequest(*buffered);
  if (!req) {
    Error err = Wrap(req.error(), "UoT read request");
    logger->ErrorContext(ctx, "process connection from ", metadata.source, ": ", err);
    // The inner router never sees this flow, so this branch must itself close the stream and call
    // on_close. On success the callback moves into the router call instead.
    co_await bufio::ReportHandshakeFailure(conn, err);
    conn->Close();
    on_close(err);
    co_return;
  }
  logger->InfoContext(ctx,
                      req->is_connect ? "inbound UoT connect connection to " : "inbound UoT connection to ",
                      req->destination);
  metadata.domain = std::string(kMagicAddress);
  metadata.destination = req->destination;
  router->RoutePacketConnectionEx(ctx, NewConn(buffered, req->is_connect, req->destination),
                                  std::move(metadata), std::move(on_close));
}

}  // namespace

Error Router::RouteConnection(ContextPtr ctx, adapter::StreamPtr conn, adapter::InboundContext metadata) {
  if (metadata.destination.fqdn == kLegacyMagicAddress) {
    logger_->InfoContext(ctx, "inbound legacy UoT connection");
    MarkLegacy(metadata);
    return router_->RoutePacketConnection(ctx, NewConn(conn, false, {}), std::move(metadata));
  }
  if (metadata.destination.fqdn != kMagicAddress)
    return router_->RouteConnection(ctx, conn, std::move(metadata));

  // The blocking form waits for the request here; the read itself runs on the
  // stream's executor, which must not be the caller's own.
  auto executor = conn->GetExecutor();
  if (tarvo::RunningInStrandOf(executor))
    return Wrap(Error::New("blocking read on the connection's own executor"), "read UoT request");
  auto buffered = std::make_shared<bufio::BufferedStream>(conn);
  auto fut = asio::co_spawn(executor, ReadRequestOptional(buffered), asio::use_future);
  std::optional<Result<Request>> req;
  try {
    // Two kinds of failure arrive separately: get() rethrows what the coroutine threw, while read
    // and parse errors come as values in the Result.
    req = fut.get();
  } catch (const std::exception& e) {
    return Wrap(Error::New(e.what()), "read UoT request");
  }
  if (!*req) return Wrap(req->error(), "read UoT request");
  const Request& r = **req;
  logger_->InfoContext(
      ctx, r.is_connect ? "inbound UoT connect connection to " : "inbound UoT connection to ", r.destination);
  metadata.domain = std::string(kMagicAddress);
  metadata.destination = r.destination;
  return router_->RoutePacketConnection(ctx, NewConn(buffered, r.is_connect, r.destination),
                                        std::move(metadata));
}

// Returns without waiting for the client: both reserved names are served by detached coroutines.
// Their by-value parameters hold the inner router, stream and callback, so they do not depend on
// this Router object staying alive.
void Router::RouteConnectionEx(ContextPtr ctx, adapter::StreamPtr conn, adapter::InboundContext metadata,
                               adapter::OnClose on_close) {
  if (metadata.destination.fqdn == kLegacyMagicAddress) {
    logger_->InfoContext(ctx, "inbound legacy UoT connection");
    MarkLegacy(metadata);
    asio::co_spawn(conn->GetExecutor(),
                   ServeLegacy(router_, ctx, conn, std::move(metadata), std::move(on_close)), asio::detached);
    return;
  }
  if (metadata.destination.fqdn != kMagicAddress) {
    router_->RouteConnectionEx(ctx, conn, std::move(metadata), std::move(on_close));
    return;
  }
  asio::co_spawn(conn->GetExecutor(),
                 ServeV2(router_, logger_, ctx, conn, std::move(metadata), std::move(on_close)),
                 asio::detached);
}

std::shared_ptr<adapter::ConnectionRouterEx> NewRouter(std::shared_ptr<adapter::ConnectionRouterEx> router,
                                                       std::shared_ptr<log::ContextLogger> logger) {
  return std::make_shared<Router>(std::move(router), std::move(logger));
}

}  // namespace corvane::uot
