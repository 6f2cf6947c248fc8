// How flows reach the race: ListenPacket opens one per destination, DialContext
// hands one out as a connected stream, and NewPacketConnectionEx carries a
// routed UDP flow.
#include <sys/random.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>

#include "base/strand.h"
#include "base/sys_error.h"
#include "engine/adapter/bound_stream.h"
#include "engine/adapter/inbound_context.h"
#include "engine/constant/protocol.h"
#include "engine/protocol/tarvorace/diagnostics.h"
#include "engine/protocol/tarvorace/outbound.h"
#include "engine/route/packet.h"

namespace corvane::tarvorace {

namespace {

const Error& ErrNoDNSRouter() {
  static const Error e = Error::New("tarvo-race cannot resolve a domain without the DNS router");
  return e;
}

// Eight bytes of the secure random source, drawn again while they read zero.
Result<uint64_t> NewFlowID() {
  for (;;) {
    uint8_t b[8];
    size_t got = 0;
    while (got < sizeof b) {
      ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return tarvo::SysError(errno);
      }
      got += static_cast<size_t>(n);
    }
    uint64_t id = 0;
    // The first byte drawn ends up highest: six zero bytes followed by 01 and 02 give 0x0102, or
    // 258.
    for (uint8_t c : b) id = (id << 8) | c;
    if (id != 0) return id;
  }
}

// Gives a flow slot back unless the flow took it over.
struct FlowSlot {
  std::atomic<int32_t>* count;
  // Set once the flow exists, because from then on its release callback does the counting down.
  bool kept = false;
  ~FlowSlot() {
    if (!kept) --*count;
  }
};

// Null when the connection takes no handshake reports. The pointer does not own anything and is
// valid only while `conn` lives.
adapter::HandshakeConn* HandshakeOf(const adapter::PacketConnPtr& conn) {
  return dynamic_cast<adapter::HandshakeConn*>(conn.get());
}

// Shared by the two copy directions of one flow, so that `on_close` runs once, for whichever ends
// first.
struct FixedFlowEnd {
  std::atomic<bool> done{false};
  adapter::OnClose on_close;
};

// Carries one direction. The first task to finish reports its error, then closes both ends so that
// the other direction ends as well; the result of that one is dropped by the exchange. Each end
// therefore gets Close from both tasks.
asio::awaitable<void> CopyFixedFlow(std::shared_ptr<FixedFlowEnd> end, adapter::PacketConnPtr from,
                                    adapter::PacketConnPtr to) {
  Error err = co_await route::CopyPackets(from, to);
  if (!end->done.exchange(true)) end->on_close(err);
  from->Close();
  to->Close();
}

}  // namespace

const Error& ErrRaceDisabledPort() {
  static const Error e = Error::New("tarvo-race destination port is not allowlisted");
  return e;
}
const Error& ErrRaceFlowLimit() {
  static const Error e = Error::New("tarvo-race active-flow limit reached");
  return e;
}

// Opens one flow in a fixed order: port check, address lookup, flow slot, flow identifier, path
// sockets, then the race connection. The port comes first so that a refused destination costs no
// lookup, and the slot is taken only once an address is known.
asio::awaitable<Result<adapter::DatagramSocketPtr>> Outbound::ListenPacket(ContextPtr ctx, Socksaddr destination) {
  if (!allow_any_port_ && !allowed_port_.contains(destination.port)) co_return ErrRaceDisabledPort();
  if (destination.IsFqdn()) {
    if (!dns_router_) co_return ErrNoDNSRouter();
    auto addresses = co_await dns_router_->Lookup(ctx, destination.fqdn, adapter::DNSQueryOptions{});
    if (!addresses) co_return addresses.error();
    if (addresses->empty()) co_return Error::New("tarvo-race destination has no resolved address");
    // Only the first address of the answer is used, and the port is carried over.
    destination = Socksaddr(addresses->front(), destination.port);
  }
  if (!destination.IsIP()) co_return Error::New("tarvo-race destination must resolve to an IP address");

  // Counted before the check, so that flows opening at once never pass the limit together.
  if (++active_flows_ > kRaceMaxActiveFlows) {
    // The guard below does not exist yet, so the count is given back by hand. With the limit
    // already reached, the extra flow raises the count by one, sees it too high and lowers it
    // again.
    --active_flows_;
    co_return ErrRaceFlowLimit();
  }
  // From here each early return gives the slot back through the destructor, as does destroying the
  // coroutine while it is suspended.
  FlowSlot slot{&active_flows_};
  auto flow_id = NewFlowID();
  if (!flow_id) co_return flow_id.error();

  std::vector<size_t> paths;
  // The mode chooses among paths 0 and 1, while 2 and 3 join whenever they have an endpoint. Mode
  // "race" with only endpoint 3 set of those two gives 0, 1 and 3.
  if (path_mode_ == "race") paths = {0, 1};
  if (path_mode_ == "direct") paths = {0};
  if (path_mode_ == "mow") paths = {1};
  if (endpoints_[2]) paths.push_back(2);
  if (endpoints_[3]) paths.push_back(3);

  // Every path is dialed, so each is checked as the options bind and mark it
  // and one that cannot open is told by its number; the flow carries a
  // family's paths on one of their sockets where it can, and closes the rest.
  std::vector<RacePath> sockets(kRacePathCount);
  std::vector<bool> selected(kRacePathCount, false);
  bool any = false;
  for (size_t path : paths) {
    // Marked before dialing, so a selected path that fails to open still counts as selected.
    selected[path] = true;
    auto conn = co_await dialers_[path]->DialContext(ctx, "udp", *endpoints_[path]);
    if (!conn) {
      RaceLog(ctx, "tarvo-race path ", path, " unavailable");
      continue;
    }
    sockets[path] = RacePath(std::move(conn).value(), *endpoints_[path]);
    any = true;
  }
  // One open path is enough for a flow; only when none opened does the call fail.
  if (!any) co_return ErrRaceNoAvailablePaths();

  // Zero stands for "no ordinal" and is tested as such below.
  uint64_t ordinal = diagnostics_ ? static_cast<uint64_t>(++diagnostic_flow_id_) : 0;
  Socksaddr remote(destination.addr.Unmap(), destination.port);
  auto caller = co_await asio::this_coro::executor;
  // A caller on a strand (an association, a fixed flow's copy loop) shares it
  // with the flow.
  auto strand = tarvo::StrandFor(caller);
  std::weak_ptr<Outbound> weak = weak_from_this();
  // The record lives as long as the engine; a flow outliving it has nothing to give back.
  auto release = [weak] {
    if (auto self = weak.lock()) --self->active_flows_;
  };
  std::vector<RacePacketObserver> observers;
  observers.push_back(FlowObserver(ctx));
  auto flow = NewRacingPacketConnWithPathSelectionAndGuardAndRegionFlowMaxPayload(
      strand, ctx, sockets, selected, session_id_, *flow_id, key_, remote, release,
      max_payload_size_ > 0 ? max_payload_size_ : kDefaultRacePayload, std::move(observers));
  if (!flow) {
    for (auto& s : sockets) {
      // Entries of paths that did not open hold no socket, hence the test.
      if (s.socket) s.socket->Close();
    }
    co_return flow.error();
  }
  // Without this the slot would be counted down twice: with 5 flows open, a sixth would return the
  // count to 5 at once and lower it to 4 when it closes.
  slot.kept = true;
  if (diagnostics_) ReportFlowStats(*flow, ctx, ordinal);
  // A nonzero ordinal means diagnostics are on, so this line, which ties an ordinal to the plain
  // destination, needs both settings.
  if (diagnostic_target_logging_ && ordinal != 0 && logger_) {
    logger_->WarnContext(ctx, "tarvo-race flow opened flow_ordinal=", ordinal, " target=", destination.String());
  }
  if (logger_) logger_->DebugContext(ctx, "opened ", path_mode_, " UDP flow ", destination.String());
  co_return adapter::DatagramSocketPtr(std::move(flow).value());
}

// The callback captures copies of the members and not `this`, so it does not depend on the
// outbound staying alive. The flags behind `observations_` belong to the outbound, so a first
// event is told once for its flows together, not once per flow.
RacePacketObserver Outbound::FlowObserver(const ContextPtr& ctx) {
  return [observations = observations_, logger = logger_, diagnostics = diagnostics_, endpoints = endpoints_,
          ctx](std::string_view stage, int path, const Error& err) {
    if (!logger) return;
    auto log = [&](const auto&... args) {
      if (diagnostics) {
        logger->WarnContext(ctx, args...);
      } else {
        logger->DebugContext(ctx, args...);
      }
    };
    // Every datagram and answer passes here: a plain load keeps the rest
    // off the hot path once each first event was told.
    auto first = [](std::atomic<bool>& flag) {
      // The exchange decides: if two threads both load false, only one of them gets false back
      // from it and logs.
      return !flag.load(std::memory_order_relaxed) && !flag.exchange(true);
    };
    if (stage == "queued") {
      if (first(observations->queued)) log("tarvo-race first payload accepted for path fanout");
      return;
    }
    // Checked after "queued", which needs no path, and before the number is used as an index.
    if (path < 0 || path >= static_cast<int>(kRacePathCount)) return;
    const auto& label = racePathLabels[static_cast<size_t>(path)];
    // A lambda, so that the address text is built only for an event that is logged.
    auto endpoint = [&] {
      const auto& at = endpoints[static_cast<size_t>(path)];
      return at ? at->String() : std::string("unavailable");
    };
    if (stage == "response_delivered") {
      if (first(observations->response)) {
        log("tarvo-race first authenticated response delivered path=", label, " endpoint=", endpoint());
      }
    } else if (stage == "response_duplicate") {
      if (first(observations->duplicate)) {
        log("tarvo-race duplicate authenticated response discarded path=", label, " endpoint=", endpoint());
      }
    } else if (stage == "socket_write") {
      // One flag per path, used up by the first write whether it worked or not: if that write
      // failed, a later success on the path is not told.
      if (first(observations->path[static_cast<size_t>(path)])) {
        log(err ? "tarvo-race first UDP socket write failed path=" : "tarvo-race first UDP socket write succeeded path=",
            label, " endpoint=", endpoint());
      }
    }
  };
}

// Logs the path map once and then hands the flow to the sampler, both under the same ordinal and
// target identifier so that the lines can be matched.
void Outbound::ReportFlowStats(const std::shared_ptr<RacePacketConn>& flow, const ContextPtr& ctx,
                               uint64_t ordinal) {
  std::string target_id = DiagnosticTargetID(flow->RemoteAddr());
  RacingStats stats = flow->Stats();
  if (logger_) logger_->WarnContext(ctx, FormatRacePathMapMessage(ordinal, target_id, stats, endpoints_));
  RegisterRaceStatsFlow(flow, ctx, logger_, ordinal, std::move(target_id), endpoints_);
}

asio::awaitable<Result<adapter::StreamPtr>> Outbound::DialContext(ContextPtr ctx, std::string network,
                                                                  Socksaddr destination) {
  // A prefix test: "udp", "udp4" and "udp6" pass, "tcp" is refused.
  if (!network.starts_with("udp")) co_return Error::New("unknown network: " + network);
  auto flow = co_await ListenPacket(std::move(ctx), std::move(destination));
  if (!flow) co_return flow.error();
  // The static cast relies on ListenPacket returning nothing but race connections.
  auto race = std::static_pointer_cast<RacePacketConn>(std::move(flow).value());
  // Read before the call that moves `race` away. For a domain this is the resolved address, not
  // the name.
  Socksaddr peer = race->RemoteAddr();
  co_return adapter::NewBoundDatagramStream(std::move(race), std::move(peer));
}

void Outbound::NewPacketConnectionEx(ContextPtr ctx, adapter::PacketConnPtr conn, adapter::InboundContext metadata,
                                     adapter::OnClose on_close) {
  auto extended = adapter::ExtendContext(ctx);
  *extended.second = metadata;
  ContextPtr flow_ctx = extended.first;
  if (metadata.inbound_type == "mixed" || metadata.inbound_type == "socks") {
    // One association carries datagrams to many destinations, each its own flow.
    StartPacketAssociation(shared_from_this(), std::move(flow_ctx), std::move(conn), std::move(on_close),
                           association_timings_);
    return;
  }
  // Taken before the call below, whose arguments move `conn` away.
  auto executor = conn->GetExecutor();
  asio::co_spawn(executor,
                 RunFixedFlow(shared_from_this(), std::move(flow_ctx), std::move(conn), std::move(metadata),
                              std::move(on_close)),
                 asio::detached);
}

// Opens the flow, reports the handshake and starts the two copy tasks. `on_close` runs once on
// each way out: after a failed open, after a failed handshake report, or from the copy task that
// ends first. `self` keeps the outbound alive while this coroutine runs.
asio::awaitable<void> Outbound::RunFixedFlow(std::shared_ptr<Outbound> self, ContextPtr ctx,
                                             adapter::PacketConnPtr conn, adapter::InboundContext metadata,
                                             adapter::OnClose on_close) {
  auto opened = co_await self->ListenPacket(ctx, metadata.destination);
  adapter::HandshakeConn* handshake = HandshakeOf(conn);
  if (!opened) {
    Error err = Wrap(opened.error(), "open Packet Race flow to " + metadata.destination.String());
    // The failure is reported while the connection is still open, since Close comes next.
    if (handshake) co_await handshake->HandshakeFailure(err);
    conn->Close();
    on_close(err);
    if (self->logger_) self->logger_->ErrorContext(ctx, err);
    co_return;
  }
  adapter::DatagramSocketPtr flow = std::move(opened).value();
  if (handshake) {
    std::shared_ptr<adapter::Conn> upstream = flow;
    if (Error report = co_await handshake->HandshakeSuccess(upstream)) {
      Error err = Wrap(report, "report Packet Race handshake success");
      conn->Close();
      flow->Close();
      if (self->logger_) self->logger_->ErrorContext(ctx, err);
      // The flow ends here, and its end must be told like any other.
      on_close(err);
      co_return;
    }
  }
  auto timeout = constant::UDPIdleTimeout(metadata.udp_timeout, metadata.protocol, metadata.destination.port);
  // A timeout of zero or less leaves the connection unwrapped. Both copy tasks receive the
  // wrapper, so both directions pass through it.
  if (timeout.count() > 0) conn = route::NewIdleTimeoutPacketConn(conn, timeout, nullptr);
  adapter::PacketConnPtr remote = route::NewDatagramPacketConn(flow);
  auto end = std::make_shared<FixedFlowEnd>();
  // From here only the copy tasks can report the end.
  end->on_close = std::move(on_close);
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, CopyFixedFlow(end, conn, remote), asio::detached);
  asio::co_spawn(executor, CopyFixedFlow(end, remote, conn), asio::detached);
}

}  // namespace corvane::tarvorace
