/*
 * Joins a client connection to an outbound and moves data between them until the flow ends.
 * NewConnection and NewPacketConnection start a detached coroutine on the client connection's
 * executor; it dials or opens a packet socket, reports the result to the client side and spawns
 * one copy for each direction. The two copies share a done flag, which makes the close callback
 * run once. Separately, TrackConn and TrackPacketConn wrap connections and enter them in a list
 * under a mutex, which CloseAll empties.
 */
#include "engine/route/conn.h"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cerrno>
#include <functional>

#include "engine/adapter/forwarding.h"
#include "engine/adapter/socket_conn.h"
#include "engine/common/bufio/buffered.h"
#include "engine/common/bufio/close.h"
#include "engine/common/bufio/copy.h"
#include "engine/common/bufio/handshake.h"
#include "engine/common/tls/splitter.h"
#include "engine/constant/protocol.h"
#include "engine/route/packet.h"
#include "engine/route/replay.h"

namespace corvane::route {

namespace {

using adapter::DatagramSocketPtr;
using adapter::InboundContext;
using adapter::OnClose;
using adapter::PacketConnPtr;
using adapter::StreamPtr;
using Done = std::shared_ptr<std::atomic<bool>>;

// Bounds the empty write in KickWriteHandshake, so a peer that answers only after real data holds
// the flow up for 300 ms at most.
constexpr auto kServerFirstKickDeadline = std::chrono::milliseconds(300);

// A wrapper's place on the tracked list: closing the wrapper, or CloseAll,
// takes it off once.
class TrackEntry {
 public:
  TrackEntry(std::shared_ptr<ConnectionManager::Tracked> list,
             std::list<std::shared_ptr<adapter::Conn>>::iterator element,
             std::shared_ptr<adapter::Conn> inner)
      : list_(std::move(list)), element_(element), inner_(std::move(inner)) {}

 protected:
  // Reached from Close and again from the destructor, possibly after CloseAll. The flag, read
  // under the lock, tells whether element_ still points into the list; erasing without it would
  // use an invalidated iterator.
  void Untrack() {
    std::lock_guard lock(list_->mu);
    if (tracked_) {
      list_->conns.erase(element_);
      tracked_ = false;
    }
  }

 private:
  friend class corvane::route::ConnectionManager;
  // Shared with the manager, so a wrapper that outlives it still finds the mutex and the list.
  std::shared_ptr<ConnectionManager::Tracked> list_;
  // Stays valid while other entries come and go, as std::list keeps iterators to its remaining
  // elements.
  std::list<std::shared_ptr<adapter::Conn>>::iterator element_;
  std::shared_ptr<adapter::Conn> inner_;
  bool tracked_ = true;  // guarded by list_->mu
};

// The stream wrapper the dialers get back. Relays look through it to the socket.
class TrackedStream final : public adapter::ForwardingStream, public TrackEntry {
 public:
  // The forwarding base is initialised first and copies conn; only then does TrackEntry move from
  // it. With the bases declared the other way round, the forwarding base would get an empty
  // pointer.
  TrackedStream(StreamPtr conn, std::shared_ptr<ConnectionManager::Tracked> list,
                std::list<std::shared_ptr<adapter::Conn>>::iterator element)
      : ForwardingStream(conn), TrackEntry(std::move(list), element, std::move(conn)) {}
  // Done here and not in TrackEntry's destructor: the list points at the whole wrapper, which must
  // be off it before any part is torn down, or CloseAll could cast a half-destroyed object.
  ~TrackedStream() override { Untrack(); }

  Error Close() override {
    // Comes first and releases the lock before the close, so the list isn't blocked while the
    // connection shuts down.
    Untrack();
    return ForwardingStream::Close();
  }
};

// The datagram counterpart of TrackedStream; the same rules hold for the order of the bases and
// for leaving the list in the destructor.
class TrackedDatagramSocket final : public adapter::ForwardingDatagramSocket, public TrackEntry {
 public:
  TrackedDatagramSocket(DatagramSocketPtr conn, std::shared_ptr<ConnectionManager::Tracked> list,
                        std::list<std::shared_ptr<adapter::Conn>>::iterator element)
      : ForwardingDatagramSocket(conn), TrackEntry(std::move(list), element, std::move(conn)) {}
  ~TrackedDatagramSocket() override { Untrack(); }

  Error Close() override {
    Untrack();
    return ForwardingDatagramSocket::Close();
  }
  // Both bases have a member called inner_, so the name must be qualified. This one keeps the
  // datagram socket type, while TrackEntry's is a plain adapter::Conn.
  const DatagramSocketPtr& Upstream() const { return ForwardingDatagramSocket::inner_; }
};

// The dialers' enums mirror the record's by value.
std::optional<dialer::NetworkStrategy> ToDialer(const std::optional<constant::NetworkStrategy>& s) {
  if (!s) return std::nullopt;
  // The cast goes by number, so an enumerator inserted in one enum alone would silently select
  // another strategy.
  return static_cast<dialer::NetworkStrategy>(static_cast<uint8_t>(*s));
}
std::vector<dialer::InterfaceType> ToDialer(const std::vector<constant::InterfaceType>& types) {
  std::vector<dialer::InterfaceType> out;
  for (auto t : types) out.push_back(static_cast<dialer::InterfaceType>(static_cast<uint8_t>(t)));
  return out;
}

// Looks through the layers one by one, since a pending handshake may sit beneath wrappers that
// report none. A null stream gives false.
bool NeedsHandshake(StreamPtr s) {
  for (; s; s = s->Upstream())
    if (s->NeedHandshake()) return true;
  return false;
}

// The bytes the source already read from the client (peeked while sniffing,
// or read ahead by a handshake), in place, and how to let go of them once
// they went out another way; looks through wrappers that add nothing to reads.
struct Cached {
  // Points into the buffer of the stream that drop holds, so it must not be read after drop has
  // run.
  std::span<const uint8_t> bytes;
  std::function<void()> drop;
};
// Goes from the outermost layer inwards and returns the first cache that isn't empty. A layer
// whose reads can't be bypassed ends the search, because bytes below it may differ from what a
// read through it would give. If nothing is found, drop is unset, so callers must test bytes
// first.
Cached FindCached(StreamPtr s) {
  for (; s; s = s->Upstream()) {
    if (auto replay = std::dynamic_pointer_cast<ReplayStream>(s); replay && replay->Cached() > 0)
      return {replay->CachedBytes(), [replay] { replay->DropCached(); }};
    if (auto buffered = std::dynamic_pointer_cast<bufio::BufferedStream>(s);
        buffered && buffered->Buffered() > 0) {
      auto bytes = buffered->BufferedBytes();
      // The count is fixed now, so bytes buffered later aren't discarded along with those that
      // were sent.
      return {bytes, [buffered, n = bytes.size()] { buffered->Discard(n); }};
    }
    if (!s->ReaderReplaceable()) break;
  }
  return {};
}

// A deadline can show up as the adapter's error, as the general deadline error or as ETIMEDOUT
// from the system.
bool IsTimeout(const Error& err) {
  return err.Is(adapter::ErrDeadline()) || err.Is(ErrDeadlineExceeded()) || SysErrorCode(err) == ETIMEDOUT;
}

// What both directions of one flow need. It is passed by value, yet its copies point at the same
// done flag.
struct Flow {
  LoggerPtr logger;
  ContextPtr ctx;
  OnClose on_close;
  // Between stream copies it says that one direction has ended, between packet copies that
  // on_close has been taken care of.
  Done done = std::make_shared<std::atomic<bool>>(false);
};

// Sends the outbound's held-back request now, with the bytes the client
// already sent when there are any; true when that ended the flow.
asio::awaitable<bool> KickWriteHandshake(const Flow& flow, StreamPtr source, StreamPtr destination,
                                         bool server_first, bool upload) {
  // Only a destination that holds back a handshake needs the push; otherwise the copies can start
  // right away.
  if (!NeedsHandshake(destination)) co_return false;
  Cached cached;
  // On a server-first port the cached bytes stay in the source for the copy to read, and the empty
  // write below is used.
  if (!server_first) cached = FindCached(source);
  Error err;
  if (cached.bytes.empty()) {
    destination->SetWriteDeadline(adapter::Clock::now() + kServerFirstKickDeadline);
    auto r = co_await destination->Write({});
    // The deadline is meant for this one write; left in place it would also cut off the writes of
    // the copy that follows.
    destination->SetWriteDeadline(std::nullopt);
    err = r.error();
    if (!err) co_return false;
    // A peer that does not answer the empty write in time is no failure: the
    // copies go on and the first real write carries the request.
    if (SysErrorCode(err) == EINVAL || err.Is(adapter::ErrEOF()) || IsTimeout(err)) co_return false;
  } else {
    // Written from where they were read into: no copy on the way.
    auto r = co_await destination->Write(cached.bytes);
    // Must follow the write, because the span points into the cache. Without it the copy would
    // send the same bytes a second time.
    cached.drop();
    err = r.error();
    if (!err) co_return false;
  }
  // Neither copy is running yet, so the flow's only on_close comes from here; returning true makes
  // StreamFlow stop before it spawns them.
  if (!flow.done->exchange(true)) flow.on_close(err);
  source->Close();
  destination->Close();
  flow.logger->ErrorContext(
      flow.ctx, upload ? "connection upload handshake: " : "connection download handshake: ", err);
  co_return true;
}

asio::awaitable<void> ConnectionCopy(Flow flow, StreamPtr source, StreamPtr destination, bool upload) {
  Error err = co_await bufio::Copy(source, destination);
  // The first direction to finish only sets the flag, and the other goes on. The second finds it
  // set, reports its own result and closes both streams: if the upload ends first, on_close gets
  // the download's error.
  if (flow.done->exchange(true)) {
    flow.on_close(err);
    source->Close();
    destination->Close();
  }
  const char* dir = upload ? "upload" : "download";
  if (!err) {
    flow.logger->DebugContext(flow.ctx, "connection ", dir, " finished");
  } else if (IsClosedOrCanceled(err)) {
    flow.logger->TraceContext(flow.ctx, "connection ", dir, " closed");
  } else {
    flow.logger->ErrorContext(flow.ctx, "connection ", dir, " closed: ", err);
  }
}

// Takes one stream from the dial to the start of its copies. Each early exit leaves conn closed
// and on_close called, and a new exit has to do the same.
asio::awaitable<void> StreamFlow(LoggerPtr logger, ContextPtr ctx, std::shared_ptr<adapter::Dialer> dialer,
                                 StreamPtr conn, InboundContext metadata, OnClose on_close) {
  // The dialer gets a context that carries this flow's metadata, filled in before the dial; log
  // lines keep the context that was passed in.
  auto extended = adapter::ExtendContext(ctx);
  ContextPtr flow_ctx = extended.first;
  *extended.second = metadata;
  Result<StreamPtr> dialed = Error();
  // Resolved addresses and a literal IP take the serial dial with the interface settings. A bare
  // name, such as example.org:443 with no addresses, goes to the dialer as it stands.
  if (!metadata.destination_addresses.empty() || metadata.destination.IsIP()) {
    dialed = co_await dialer::DialSerialNetwork(
        flow_ctx, dialer, "tcp", metadata.destination, metadata.destination_addresses,
        ToDialer(metadata.network_strategy), ToDialer(metadata.network_type),
        ToDialer(metadata.fallback_network_type), metadata.fallback_delay);
  } else {
    dialed = co_await dialer->DialContext(flow_ctx, "tcp", metadata.destination);
  }
  if (!dialed) {
    Error err = Wrap(dialed.error(), "open connection to " + TargetText(metadata) + DialerText(dialer.get()));
    co_await ReportFailure(conn, err, on_close);
    logger->ErrorContext(ctx, err);
    co_return;
  }
  StreamPtr remote = std::move(dialed).value();
  if (Error report = co_await bufio::ReportHandshakeSuccess(conn, remote)) {
    Error err = Wrap(report, "report handshake success");
    // ReportFailure closes only the client side, so the dialed connection has to be closed here.
    remote->Close();
    co_await ReportFailure(conn, err, on_close);
    logger->ErrorContext(ctx, err);
    co_return;
  }
  // Wrapped before the first kick, because that write may already carry the client's first bytes
  // and they have to pass through the splitter.
  if (metadata.tls_fragment || metadata.tls_record_fragment) {
    remote = std::make_shared<tls::SplitterConn>(remote, flow_ctx, metadata.tls_fragment,
                                                 metadata.tls_record_fragment,
                                                 metadata.tls_fragment_fallback_delay);
  }
  bool server_first = IsServerFirstPort(metadata.destination.port);
  Flow flow{logger, ctx, std::move(on_close)};
  // The kicks run one after the other, upload first, and the copies start only after both.
  // Otherwise a copy could write to a stream while its held-back request is still being sent.
  if (co_await KickWriteHandshake(flow, conn, remote, server_first, true)) co_return;
  if (co_await KickWriteHandshake(flow, remote, conn, server_first, false)) co_return;
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, ConnectionCopy(flow, conn, remote, true), asio::detached);
  asio::co_spawn(executor, ConnectionCopy(flow, remote, conn, false), asio::detached);
}

// Serial dial of the resolved addresses without a parallel-interface dialer:
// the whole list to a dialer that takes one, else each address in turn.
asio::awaitable<Result<StreamPtr>> DialSerialPlain(ContextPtr ctx, std::shared_ptr<adapter::Dialer> dialer,
                                                   const InboundContext& m) {
  // Only the addresses are passed on; the metadata's interface settings aren't used on this path.
  if (auto* parallel = dynamic_cast<dialer::ParallelNetworkDialer*>(dialer.get())) {
    co_return co_await parallel->DialParallelNetwork(ctx, "udp", m.destination, m.destination_addresses,
                                                     std::nullopt, {}, {}, dialer::Duration{});
  }
  std::vector<Error> errors;
  for (const auto& address : m.destination_addresses) {
    auto r = co_await dialer->DialContext(ctx, "udp", Socksaddr(address, m.destination.port));
    if (r) co_return r;
    errors.push_back(r.error());
  }
  // Reached when no attempt succeeded, with each error kept. PacketFlow calls this only with a
  // non-empty list, so there is at least one.
  co_return Join(errors);
}

asio::awaitable<void> PacketCopy(Flow flow, PacketConnPtr source, PacketConnPtr destination, bool upload) {
  Error err = co_await CopyPackets(source, destination);
  const char* dir = upload ? "upload" : "download";
  if (!err) {
    flow.logger->DebugContext(flow.ctx, "packet ", dir, " finished");
  } else if (IsClosedOrCanceled(err)) {
    flow.logger->TraceContext(flow.ctx, "packet ", dir, " closed");
  } else {
    flow.logger->DebugContext(flow.ctx, "packet ", dir, " closed: ", err);
  }
  // Unlike in ConnectionCopy, the first direction to end reports the result and closes both sides,
  // since datagrams have no half-closed state. The other copy then closes them again, so Close
  // must bear a second call.
  if (!flow.done->exchange(true)) flow.on_close(err);
  source->Close();
  destination->Close();
}

// A capability of the flow's dialer: of the dialer itself or, for an
// outbound seen as a dialer, of the outbound.
template <typename T>
T* DialerAs(const std::shared_ptr<adapter::Dialer>& dialer) {
  // The dialer itself is asked before the outbound it wraps. The result owns nothing and is valid
  // only while the dialer lives.
  if (auto* t = dynamic_cast<T*>(dialer.get())) return t;
  if (auto* wrapper = dynamic_cast<OutboundDialer*>(dialer.get()))
    return dynamic_cast<T*>(wrapper->outbound().get());
  return nullptr;
}

// The client side's own idle time-out, beneath the router's wrappers: a
// connection that ends itself when idle needs no second timer around it.
adapter::IdleTimeoutConn* OwnIdleTimeout(PacketConnPtr conn) {
  for (; conn; conn = conn->Upstream()) {
    // The outermost match wins, and the pointer is valid only as long as the caller holds the
    // connection.
    if (auto* own = dynamic_cast<adapter::IdleTimeoutConn*>(conn.get())) return own;
  }
  return nullptr;
}

// Opens the remote side connected when udp_connect is set and as an unconnected packet socket
// otherwise, then adds address translation and an idle timer before the copies start. The variable
// resolved holds the address in use where it may differ from the one the client named.
asio::awaitable<void> PacketFlow(LoggerPtr logger, ContextPtr ctx, std::shared_ptr<adapter::Dialer> dialer,
                                 PacketConnPtr conn, InboundContext m, OnClose on_close) {
  auto extended = adapter::ExtendContext(ctx);
  ContextPtr flow_ctx = extended.first;
  *extended.second = m;
  PacketConnPtr remote;
  std::optional<IPAddr> resolved;
  auto* parallel = dynamic_cast<dialer::ParallelInterfaceDialer*>(dialer.get());
  if (m.udp_connect) {
    Result<StreamPtr> dialed = Error();
    // Without a ParallelInterfaceDialer, resolved addresses go to DialSerialPlain; whatever is
    // left goes to the dialer as the plain destination.
    if (parallel && (!m.destination_addresses.empty() || m.destination.IsIP())) {
      dialed = co_await dialer::DialSerialNetwork(
          flow_ctx, dialer, "udp", m.destination, m.destination_addresses, ToDialer(m.network_strategy),
          ToDialer(m.network_type), ToDialer(m.fallback_network_type), m.fallback_delay);
    } else if (!m.destination_addresses.empty()) {
      dialed = co_await DialSerialPlain(flow_ctx, dialer, m);
    } else {
      dialed = co_await dialer->DialContext(flow_ctx, "udp", m.destination);
    }
    if (!dialed) {
      Error err =
          Wrap(dialed.error(), "open packet connection to " + TargetText(m) + DialerText(dialer.get()));
      co_await ReportPacketFailure(conn, err, on_close);
      logger->ErrorContext(ctx, err);
      co_return;
    }
    Socksaddr peer = (*dialed)->RemoteAddr();
    if (peer.IsIP() && !(m.destination.IsIP() && peer.addr == m.destination.addr)) resolved = peer.addr;
    remote = NewConnectedPacketConn(std::move(dialed).value());
  } else {
    Result<DatagramSocketPtr> listened = Error();
    if (!m.destination_addresses.empty()) {
      auto r = co_await dialer::ListenSerialNetworkPacket(
          flow_ctx, dialer, m.destination, m.destination_addresses, ToDialer(m.network_strategy),
          ToDialer(m.network_type), ToDialer(m.fallback_network_type), m.fallback_delay);
      if (r) {
        resolved = r->address;
        listened = r->conn;
      } else {
        listened = r.error();
      }
    } else if (auto* with_destination = DialerAs<dialer::PacketDialerWithDestination>(dialer)) {
      // Such a dialer returns the address it chose together with the socket; the plain
      // ListenPacket below gives only the socket, and resolved stays empty.
      auto r = co_await with_destination->ListenPacketWithDestination(flow_ctx, m.destination);
      if (r) {
        resolved = r->address;
        listened = r->conn;
      } else {
        listened = r.error();
      }
    } else {
      listened = co_await dialer->ListenPacket(flow_ctx, m.destination);
    }
    if (!listened) {
      Error err = Wrap(listened.error(), "listen packet connection" + DialerText(dialer.get()));
      co_await ReportPacketFailure(conn, err, on_close);
      logger->ErrorContext(ctx, err);
      co_return;
    }
    remote = NewDatagramPacketConn(std::move(listened).value());
  }

  if (Error report = co_await bufio::ReportHandshakeSuccess(conn, remote)) {
    // The handshake hook isn't asked for a failure answer here as it is in ReportPacketFailure;
    // both sides are just closed.
    conn->Close();
    remote->Close();
    if (on_close) on_close(report);
    logger->ErrorContext(ctx, "report handshake success: ", report);
    co_return;
  }

  // The client keeps seeing the peer it addressed.
  Socksaddr original = m.route_original_destination;
  // Captures by reference because it replaces remote. It does nothing when no original destination
  // was recorded or when routing left it unchanged.
  auto translate_override = [&] {
    if (original.IsValid() && !(original == m.destination))
      remote = NewTranslatingPacketConn(remote, m.destination, original, true, true);
  };
  if (!resolved) {
    translate_override();
  } else {
    Socksaddr origin = original.IsValid() ? original : m.destination;
    Socksaddr resolved_addr(*resolved, m.destination.port);
    // The destination already is the address in use, so only a changed original destination can
    // still need translating.
    if (resolved_addr == m.destination) {
      translate_override();
    } else {
      remote =
          NewTranslatingPacketConn(remote, resolved_addr, origin, false, !m.udp_disable_domain_unmapping);
    }
  }

  auto timeout = constant::UDPIdleTimeout(m.udp_timeout, m.protocol, m.destination.port);
  Flow flow{logger, ctx, std::move(on_close)};
  // A client connection with a timer of its own takes the new value; one without, or with its
  // timer off, is wrapped. A time-out of zero or less changes neither.
  if (timeout.count() > 0) {
    auto* own = OwnIdleTimeout(conn);
    if (own && own->Timeout().count() > 0) {
      own->SetTimeout(timeout);
    } else {
      // Wrapping the client side is enough to cover both directions, since one copy reads from
      // conn and the other writes to it.
      conn = NewIdleTimeoutPacketConn(conn, timeout, nullptr);
    }
  }
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, PacketCopy(flow, conn, remote, true), asio::detached);
  asio::co_spawn(executor, PacketCopy(flow, remote, conn, false), asio::detached);
}

}  // namespace

// On these ports KickWriteHandshake doesn't look for client bytes and sends the outbound's request
// with an empty write, as the server is expected to speak first. Port 25 gives true; 443 gives
// false, so cached client bytes travel with the request.
bool IsServerFirstPort(uint16_t port) {
  switch (port) {
    case 25:
    case 110:
    case 143:
    case 465:
    case 587:
    case 993:
    case 995:
      return true;
    default:
      return false;
  }
}

namespace {

// Wraps an outbound that isn't a Dialer itself but can dial over several interfaces. A plain
// OutboundDialer would hide that ability from the casts to ParallelNetworkDialer, such as the one
// in DialSerialPlain.
class ParallelOutboundDialer final : public OutboundDialer, public dialer::ParallelNetworkDialer {
 public:
  ParallelOutboundDialer(adapter::OutboundPtr outbound, dialer::ParallelNetworkDialer* parallel)
      : OutboundDialer(std::move(outbound)), parallel_(parallel) {}
  dialer::Awaitable<Result<StreamPtr>> DialParallelNetwork(
      ContextPtr ctx, std::string network, Socksaddr destination, std::vector<IPAddr> addresses,
      std::optional<dialer::NetworkStrategy> strategy, std::vector<dialer::InterfaceType> interface_type,
      std::vector<dialer::InterfaceType> fallback_interface_type, dialer::Duration fallback_delay) override {
    return parallel_->DialParallelNetwork(std::move(ctx), std::move(network), std::move(destination),
                                          std::move(addresses), strategy, std::move(interface_type),
                                          std::move(fallback_interface_type), fallback_delay);
  }
  dialer::Awaitable<Result<Listened>> ListenSerialNetworkPacket(
      ContextPtr ctx, Socksaddr destination, std::vector<IPAddr> addresses,
      std::optional<dialer::NetworkStrategy> strategy, std::vector<dialer::InterfaceType> interface_type,
      std::vector<dialer::InterfaceType> fallback_interface_type, dialer::Duration fallback_delay) override {
    return parallel_->ListenSerialNetworkPacket(std::move(ctx), std::move(destination), std::move(addresses),
                                                strategy, std::move(interface_type),
                                                std::move(fallback_interface_type), fallback_delay);
  }

 private:
  dialer::ParallelNetworkDialer* parallel_;  // the outbound itself
};

}  // namespace

// Tries the least wrapping first: the outbound itself if it is a Dialer, then the wrapper that
// keeps parallel dialing, then the plain one.
std::shared_ptr<adapter::Dialer> AsDialer(adapter::OutboundPtr outbound) {
  if (auto dialer = std::dynamic_pointer_cast<adapter::Dialer>(outbound)) return dialer;
  // Taken before the outbound is moved; the move passes on ownership and leaves the object where
  // it is, so the pointer holds.
  if (auto* parallel = dynamic_cast<dialer::ParallelNetworkDialer*>(outbound.get()))
    return std::make_shared<ParallelOutboundDialer>(std::move(outbound), parallel);
  return std::make_shared<OutboundDialer>(std::move(outbound));
}

// Begins with a space so that callers can append it directly to their message; a dialer that is no
// outbound adds nothing.
std::string DialerText(const adapter::Dialer* dialer) {
  if (auto* wrapper = dynamic_cast<const OutboundDialer*>(dialer))
    return " using " + adapter::DisplayName("outbound", *wrapper->outbound());
  if (auto* outbound = dynamic_cast<const adapter::Outbound*>(dialer))
    return " using " + adapter::DisplayName("outbound", *outbound);
  return "";
}

std::string TargetText(const InboundContext& m) {
  if (m.destination_addresses.empty()) return m.destination.String();
  std::string out = "[";
  for (size_t i = 0; i < m.destination_addresses.size(); i++) {
    if (i) out += ",";
    out += m.destination_addresses[i].String();
  }
  return out + "]";
}

// Separates the usual ways a flow ends from real faults, which decides the log level in the
// copies. Time-outs count as usual, and so does EBADF.
bool IsClosedOrCanceled(const Error& err) {
  if (err.Is(adapter::ErrEOF()) || err.Is(adapter::ErrClosed()) || err.Is(adapter::ErrOperationCanceled()) ||
      err.Is(adapter::ErrFlowDropped()) || err.Is(ErrCanceled()) || IsTimeout(err))
    return true;
  switch (SysErrorCode(err)) {
    case EPIPE:
    case ECONNRESET:
    case ENOTCONN:
    case ECONNABORTED:
    case EBADF:
      return true;
    default:
      return false;
  }
}

// Gives a pending handshake the chance to tell the client why the flow failed before conn is
// closed. Without an error conn stays open and only on_close runs. Errors met on the way are
// joined to the one passed to on_close.
asio::awaitable<void> ReportFailure(StreamPtr conn, Error err, OnClose on_close) {
  if (err) {
    if (auto* hook = bufio::FindHandshake(conn)) {
      if (Error failed = co_await hook->HandshakeFailure(err)) {
        conn->Close();
        err = Join({err, Wrap(failed, "write handshake failure")});
      }
      if (Error closed = conn->Close()) err = Join({err, closed});
    } else {
      // No protocol can carry the reason here, so a reset keeps the client from taking the failure
      // for a normal end.
      bufio::CloseWithReset(conn);
    }
  }
  if (on_close) on_close(err);
}

// The packet version of ReportFailure: with no handshake to answer, the connection gets an
// ordinary close instead of a reset.
asio::awaitable<void> ReportPacketFailure(PacketConnPtr conn, Error err, OnClose on_close) {
  if (err) {
    if (auto* hook = bufio::FindHandshake(conn)) {
      if (Error failed = co_await hook->HandshakeFailure(err)) {
        conn->Close();
        err = Join({err, Wrap(failed, "write handshake failure")});
      }
    }
    if (Error closed = conn->Close()) err = Join({err, closed});
  }
  if (on_close) on_close(err);
}

ConnectionManager::ConnectionManager(LoggerPtr logger)
    : logger_(std::move(logger)), tracked_(std::make_shared<Tracked>()) {}

// Empties the list under the lock and closes afterwards. Connections tracked after the lock is
// released aren't affected.
void ConnectionManager::CloseAll() {
  // What the wrappers hold, so a wrapper dropped meanwhile leaves its
  // connection alive until it is closed here.
  std::vector<std::shared_ptr<adapter::Conn>> taken;
  {
    std::lock_guard lock(tracked_->mu);
    for (auto& c : tracked_->conns) {
      if (auto* e = dynamic_cast<TrackEntry*>(c.get())) {
        // Clearing the list invalidates the wrapper's iterator, so its later Untrack must find the
        // flag down.
        e->tracked_ = false;
        taken.push_back(e->inner_);
      }
    }
    tracked_->conns.clear();
  }
  // Runs without the lock, since a close may lead to an Untrack that needs the same mutex.
  for (auto& c : taken) c->Close();
}

int ConnectionManager::Count() const {
  std::lock_guard lock(tracked_->mu);
  return static_cast<int>(tracked_->conns.size());
}

StreamPtr ConnectionManager::TrackConn(StreamPtr conn) {
  std::lock_guard lock(tracked_->mu);
  // The wrapper needs its iterator when it is built, so an empty entry goes in first. The lock is
  // held until the entry is filled, and CloseAll can't meet it half done.
  auto it = tracked_->conns.insert(tracked_->conns.end(), nullptr);
  auto wrapper = std::make_shared<TrackedStream>(std::move(conn), tracked_, it);
  // The list holds a non-owning view: a wrapper dropped without Close takes
  // itself off in its destructor.
  *it = std::shared_ptr<adapter::Conn>(std::shared_ptr<adapter::Conn>(), wrapper.get());
  return wrapper;
}

// Follows the steps of TrackConn, including the non-owning list entry, so the caller's pointer
// alone keeps the wrapper alive.
DatagramSocketPtr ConnectionManager::TrackPacketConn(DatagramSocketPtr conn) {
  std::lock_guard lock(tracked_->mu);
  auto it = tracked_->conns.insert(tracked_->conns.end(), nullptr);
  auto wrapper = std::make_shared<TrackedDatagramSocket>(std::move(conn), tracked_, it);
  *it = std::shared_ptr<adapter::Conn>(std::shared_ptr<adapter::Conn>(), wrapper.get());
  return wrapper;
}

void ConnectionManager::NewConnection(ContextPtr ctx, std::shared_ptr<adapter::Dialer> dialer, StreamPtr conn,
                                      InboundContext metadata, OnClose on_close) {
  // Fetched before the call below, whose arguments move conn away in no order that could be relied
  // on.
  auto executor = conn->GetExecutor();
  asio::co_spawn(executor,
                 StreamFlow(logger_, std::move(ctx), std::move(dialer), std::move(conn), std::move(metadata),
                            std::move(on_close)),
                 asio::detached);
}

void ConnectionManager::NewPacketConnection(ContextPtr ctx, std::shared_ptr<adapter::Dialer> dialer,
                                            PacketConnPtr conn, InboundContext metadata, OnClose on_close) {
  // As for streams, the coroutine owns its arguments and outlives this call, so the outcome
  // reaches the caller only through on_close.
  auto executor = conn->GetExecutor();
  asio::co_spawn(executor,
                 PacketFlow(logger_, std::move(ctx), std::move(dialer), std::move(conn), std::move(metadata),
                            std::move(on_close)),
                 asio::detached);
}

}  // namespace corvane::route
