/*
 * Relays the UDP datagrams of one client association, opening an upstream flow per destination on
 * demand and sending the answers back over the same inbound connection. One coroutine reads
 * requests and finds or opens the flow for each, a reader per flow carries answers the other way,
 * and a sweeper closes flows that have gone quiet. They meet in a mutex-guarded map of flows keyed
 * by destination text, and in a count of running readers. At the end the order matters: cancel the
 * context, close the inbound side and the flows, wait for the readers, then report the close.
 */
#include "engine/protocol/tarvorace/association.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/async_event.h"
#include "engine/adapter/forwarding.h"
#include "engine/protocol/tarvorace/outbound.h"

namespace corvane::tarvorace {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Ticks in the clock's own unit, so a span must be cast to SteadyClock::duration before it is
// compared with them, as Sweep does.
int64_t NowTicks() { return SteadyClock::now().time_since_epoch().count(); }

// A fallback flow bound to the one destination it was opened for: the
// association writes to it whatever address it is given.
class BoundPacketConn final : public adapter::ForwardingDatagramSocket {
 public:
  BoundPacketConn(adapter::DatagramSocketPtr conn, Socksaddr destination)
      : ForwardingDatagramSocket(std::move(conn)), destination_(std::move(destination)) {}
  asio::awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> buf, Socksaddr) override {
    return inner_->WriteTo(buf, destination_);
  }

 private:
  Socksaddr destination_;
};

// Shared by the map and the flow's answer reader, so a flow taken out of the map stays alive until
// that reader has let go of it.
struct AssociationFlow {
  adapter::DatagramSocketPtr conn;
  // Monotonic, so a step of the wall clock can neither close live
  // destinations nor keep dead ones.
  std::atomic<int64_t> last_active{0};
  // Relaxed order is enough: the time stands alone and publishes no other data.
  void Touch() { last_active.store(NowTicks(), std::memory_order_relaxed); }
};
using AssociationFlowPtr = std::shared_ptr<AssociationFlow>;

// The coroutines hold shared pointers to it, so it lives until the last of them has ended, which
// may be after on_close was called.
class PacketAssociation final : public std::enable_shared_from_this<PacketAssociation> {
 public:
  PacketAssociation(std::shared_ptr<Outbound> outbound, ContextPtr parent, adapter::PacketConnPtr conn,
                    AssociationTimings timings)
      : outbound_(std::move(outbound)),
        conn_(std::move(conn)),
        executor_(conn_->GetExecutor()),
        timings_(timings),
        sweep_timer_(executor_),
        readers_done_(executor_),
        turn_(executor_) {
    std::tie(ctx_, cancel_) = WithCancel(std::move(parent));
  }

  static asio::awaitable<void> Run(std::shared_ptr<PacketAssociation> self, adapter::OnClose on_close) {
    // The callback sits in a context that the association itself owns; a shared pointer there
    // would form a cycle.
    std::weak_ptr<PacketAssociation> weak = self;
    // Closing the inbound connection is what releases the request reader.
    auto on_done = self->ctx_->OnDone([weak](const Error&) {
      auto s = weak.lock();
      if (!s) return;
      s->conn_->Close();
      // The timer is not thread-safe, so the cancel is posted to the executor on which Sweep waits
      // instead of being made from whichever thread ended the context.
      asio::post(s->executor_, [s] { s->sweep_timer_.cancel(); });
    });
    // Not counted in readers_, so Run does not wait for it; cancelling the timer wakes it, and it
    // then sees the finished context.
    asio::co_spawn(self->executor_, Sweep(self), asio::detached);

    Error err = co_await self->ReadRequests();

    // Cancel before closing: the readers woken by the closes below then find the context done and
    // don't log their read errors as failures.
    self->cancel_(err);
    self->conn_->Close();
    self->CloseAllFlows();
    while (self->readers_ > 0) co_await self->readers_done_.Wait();
    on_close(err);
  }

 private:
  // Handles one datagram at a time, so a single buffer serves them all, and a slow open holds back
  // the datagrams behind it. The loop ends on a failed read from the client or a finished context;
  // trouble with one destination costs just that datagram.
  asio::awaitable<Error> ReadRequests() {
    auto buf = adapter::PacketBuffer::New(kAssociationBufferSize, 0);
    const size_t limit = static_cast<size_t>(outbound_->MaxPayloadSize() > 0 ? outbound_->MaxPayloadSize()
                                                                             : kDefaultRacePayload);
    for (;;) {
      buf.Reset(0);
      auto destination = co_await conn_->ReadPacket(buf);
      if (!destination) co_return destination.error();
      if (!destination->IsValid()) {
        Log("drop UDP datagram with invalid SOCKS destination", Error());
        continue;
      }
      std::string key = destination->String();
      auto flow = co_await FlowFor(key, *destination, buf.size());
      if (!flow) {
        if (ctx_->Done()) co_return ctx_->Err();
        Log("drop UDP datagram because Packet Race flow could not open", flow.error());
        continue;
      }
      (*flow)->Touch();
      auto written = co_await (*flow)->conn->WriteTo(buf.Bytes(), *destination);
      if (!written) {
        // A full fan-out queue or one oversized datagram says nothing about
        // the destination; anything else does.
        const Error& e = written.error();
        // With a limit of 1200, ErrFrame for a 1400-byte datagram keeps the flow, while ErrFrame
        // for a 600-byte one removes it. After a removal the next datagram to that destination
        // opens a new flow.
        bool keep = e == ErrRaceQueueFull() || (buf.size() > limit && e == ErrFrame());
        if (!keep) RemoveFlow(key, *flow);
        if (ctx_->Done()) co_return ctx_->Err();
        Log("drop UDP datagram because upstream write failed", e);
        continue;
      }
      (*flow)->Touch();
    }
  }

  asio::awaitable<Result<AssociationFlowPtr>> FlowFor(const std::string& key, const Socksaddr& destination,
                                                      size_t first_size) {
    {
      // The lock covers just the lookup, since a mutex must not be held across the co_await below.
      // At the limit, known destinations go on working and new ones are refused until a flow is
      // removed.
      std::lock_guard lock(mu_);
      if (auto it = flows_.find(key); it != flows_.end()) co_return it->second;
      if (flows_.size() >= kAssociationMaxDestinations) co_return ErrAssociationDestinationLimit();
    }
    auto opened = co_await OpenPacketConn(destination, first_size);
    if (!opened) co_return opened.error();
    adapter::DatagramSocketPtr upstream = std::move(opened).value();
    // The client hears of success once, with the first destination opened.
    if (!handshake_done_) {
      // Set before the await and never cleared: if the handshake fails, its error is kept and
      // refuses each later open as well.
      handshake_done_ = true;
      if (auto* handshake = dynamic_cast<adapter::HandshakeConn*>(conn_.get())) {
        std::shared_ptr<adapter::Conn> as_conn = upstream;
        handshake_err_ = co_await handshake->HandshakeSuccess(as_conn);
      }
    }
    if (handshake_err_) {
      upstream->Close();
      co_return handshake_err_;
    }
    auto flow = std::make_shared<AssociationFlow>();
    flow->conn = std::move(upstream);
    flow->Touch();
    {
      // The open and the handshake suspended without the lock, so the context, the key and the
      // limit are checked again. A flow added after the context ended could miss CloseAllFlows and
      // leave its reader waiting.
      std::unique_lock lock(mu_);
      Error refused;
      AssociationFlowPtr existing;
      if (ctx_->Done()) {
        refused = ctx_->Err();
      } else if (auto it = flows_.find(key); it != flows_.end()) {
        existing = it->second;
      } else if (flows_.size() >= kAssociationMaxDestinations) {
        refused = ErrAssociationDestinationLimit();
      } else {
        flows_.emplace(key, flow);
        // Counted before the reader is spawned, so Run can't see zero while a reader has yet to
        // start.
        ++readers_;
      }
      if (refused || existing) {
        lock.unlock();
        flow->conn->Close();
        if (existing) co_return existing;
        co_return refused;
      }
    }
    asio::co_spawn(executor_, ReadAnswers(shared_from_this(), key, flow), asio::detached);
    co_return flow;
  }

  // Where a new destination goes: the race, or the fallback for what the race
  // should not or cannot carry.
  asio::awaitable<Result<adapter::DatagramSocketPtr>> OpenPacketConn(const Socksaddr& destination,
                                                                     size_t first_size) {
    Outbound& o = *outbound_;
    const std::string& fallback = o.FallbackTag();
    const uint16_t port = destination.port;
    // Without a fallback everything races. With one, ports 53 and 443 go to the fallback even when
    // any port is allowed, and 8080, say, races if any port is allowed or it is listed.
    bool race = fallback.empty() ||
                (port != 53 && port != 443 && (o.AllowAnyPort() || o.AllowedPorts().contains(port)));
    const size_t limit =
        static_cast<size_t>(o.MaxPayloadSize() > 0 ? o.MaxPayloadSize() : kDefaultRacePayload);
    // Only the first datagram's size is weighed: with a limit of 1200, a first one of 1400 bytes
    // sends the whole flow to the fallback. Later oversized ones don't move a racing flow;
    // ReadRequests drops them.
    if (race && !fallback.empty() && first_size > limit) {
      o.RaceLog(ctx_, "tarvo-race using transport for oversized first SOCKS UDP datagram: ", first_size);
      race = false;
    }
    if (race) {
      auto flow = co_await o.ListenPacket(ctx_, destination);
      if (flow) co_return flow;
      const Error& err = flow.error();
      // Only a lack of race capacity or paths falls through to the fallback; any other error is
      // returned, even with a fallback set.
      if (fallback.empty() || !(err == ErrRaceFlowLimit() || err == ErrRaceNoAvailablePaths())) co_return err;
      o.RaceLog(ctx_, "tarvo-race using transport for new SOCKS UDP flow: ", err);
    }

    const auto& manager = o.FallbackManager();
    if (!manager) co_return Error::New("tarvo-race fallback outbound manager is unavailable");
    auto outbound = manager->Outbound(fallback);
    if (!outbound) co_return Error::New("tarvo-race fallback outbound not found: " + fallback);
    auto networks = (*outbound)->Network();
    if (std::find(networks.begin(), networks.end(), "udp") == networks.end()) {
      co_return Error::New("tarvo-race fallback outbound does not support UDP: " + fallback);
    }
    auto conn = co_await (*outbound)->ListenPacket(ctx_, destination);
    if (!conn) co_return conn.error();
    // A name stays a name for every fallback, not only "hysteria2": the
    // others resolve it themselves, while a name turned into a UDP address
    // would be no address at all.
    co_return adapter::DatagramSocketPtr(
        std::make_shared<BoundPacketConn>(std::move(conn).value(), destination));
  }

  // A reader counts as done once its loop has ended, however it ended, so
  // the association's end never waits for a reader that is gone. A reader
  // whose frame is destroyed unfinished (its loop shut down with the read
  // still waiting) notifies nobody: the event belongs to that loop too, and
  // it is being torn down.
  static asio::awaitable<void> ReadAnswers(std::shared_ptr<PacketAssociation> self, std::string key,
                                           AssociationFlowPtr flow) {
    try {
      co_await ReadAnswersUntilEnd(self, std::move(key), std::move(flow));
    } catch (...) {
    }
    // The count can reach zero many times in an association's life, as when the sole flow is swept
    // and another opened later, so Run loops on the count instead of trusting one wake-up.
    if (--self->readers_ == 0) self->readers_done_.Notify();
  }

  static asio::awaitable<void> ReadAnswersUntilEnd(std::shared_ptr<PacketAssociation> self, std::string key,
                                                   AssociationFlowPtr flow) {
    for (;;) {
      // A new buffer for each answer, because WriteAnswer takes it over. The headroom leaves space
      // in front of the payload for the SOCKS header.
      auto buf = adapter::PacketBuffer::New(kAssociationBufferSize, kSocksAnswerHeadroom);
      auto read = co_await flow->conn->ReadFrom(buf.FreeTail().first(kAssociationBufferSize));
      if (!read) {
        // ErrClosed is the ordinary end, after Sweep or RemoveFlow closed the flow, so it is not
        // logged.
        if (!self->ctx_->Done() && read.error() != adapter::ErrClosed()) {
          self->Log("Packet Race response flow closed", read.error());
        }
        self->RemoveFlow(key, flow);
        co_return;
      }
      buf.Extend(read->n);
      // Answers count as activity too, so a destination that only sends is not swept.
      flow->Touch();
      Error err = co_await self->WriteAnswer(std::move(buf), std::move(read->from));
      // A failed write to the client loses this answer but keeps the flow, unless the context is
      // done.
      if (err) {
        if (self->ctx_->Done()) {
          self->RemoveFlow(key, flow);
          co_return;
        }
        self->Log("drop Packet Race response to SOCKS UDP client", err);
      }
    }
  }

  // One answer at a time goes to the client: a write that waits for room in
  // the socket must not be overtaken.
  asio::awaitable<Error> WriteAnswer(adapter::PacketBuffer buf, Socksaddr from) {
    // Without the turn there is nothing to give back, so this returns before Give.
    if (co_await turn_.Take() != tarvo::AsyncEvent::WaitResult::kNotified) co_return adapter::ErrOperationCanceled();
    Error err = co_await conn_->WritePacket(std::move(buf), std::move(from));
    turn_.Give();
    co_return err;
  }

  // A flow idle for exactly the limit is closed. With an idle limit of 60 s and a sweep every 10
  // s, one last used at 100 s goes at the first sweep from 160 s on, so it may last about 70 s.
  static asio::awaitable<void> Sweep(std::shared_ptr<PacketAssociation> self) {
    for (;;) {
      self->sweep_timer_.expires_after(self->timings_.sweep);
      co_await self->sweep_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
      if (self->ctx_->Done()) co_return;
      const int64_t cutoff =
          NowTicks() - std::chrono::duration_cast<SteadyClock::duration>(self->timings_.idle).count();
      std::vector<AssociationFlowPtr> idle;
      {
        std::lock_guard lock(self->mu_);
        for (auto it = self->flows_.begin(); it != self->flows_.end();) {
          if (it->second->last_active.load(std::memory_order_relaxed) <= cutoff) {
            idle.push_back(std::move(it->second));
            it = self->flows_.erase(it);
          } else {
            ++it;
          }
        }
      }
      // Closed after the lock is released. The close ends the flow's pending read, and its reader
      // then finishes through RemoveFlow.
      for (auto& f : idle) f->conn->Close();
    }
  }

  void RemoveFlow(const std::string& key, const AssociationFlowPtr& flow) {
    {
      std::lock_guard lock(mu_);
      auto it = flows_.find(key);
      // Compares the flow, not just the key. If flow A was swept and B opened for the same
      // destination, A's reader arrives here late with the same key; it must close A and leave B
      // in the map.
      if (it == flows_.end() || it->second != flow) {
        flow->conn->Close();
        return;
      }
      flows_.erase(it);
    }
    flow->conn->Close();
  }

  void CloseAllFlows() {
    std::map<std::string, AssociationFlowPtr> flows;
    {
      std::lock_guard lock(mu_);
      // Emptying the map first lets the closes run without the lock, and readers that call
      // RemoveFlow meanwhile can't disturb the loop.
      flows.swap(flows_);
    }
    for (auto& [key, flow] : flows) flow->conn->Close();
  }

  void Log(std::string_view message, const Error& err) {
    const auto& logger = outbound_->Logger();
    if (!logger) return;
    if (err) {
      logger->DebugContext(ctx_, message, ": ", err);
    } else {
      logger->DebugContext(ctx_, message);
    }
  }

  std::shared_ptr<Outbound> outbound_;
  adapter::PacketConnPtr conn_;
  // Members are initialised in declaration order: this one is read from conn_, and the timer,
  // event and turn below are built from it, so it must stay between them.
  asio::any_io_executor executor_;
  AssociationTimings timings_;
  ContextPtr ctx_;
  CancelFunc cancel_;
  asio::steady_timer sweep_timer_;

  std::mutex mu_;
  std::map<std::string, AssociationFlowPtr> flows_;  // guarded by mu_

  // On the executor: the answer readers running, and the one answer write.
  int readers_ = 0;
  tarvo::AsyncEvent readers_done_;
  tarvo::AsyncTurn turn_;

  // Only the request reader reads and sets these.
  bool handshake_done_ = false;
  Error handshake_err_;
};

}  // namespace

const Error& ErrAssociationDestinationLimit() {
  static const Error e = Error::New("tarvo-race association destination limit reached");
  return e;
}

// Returns at once; on_close gets the final error later, on the connection's executor. `conn` is
// copied into the association, not moved, because its executor is still needed for the spawn.
void StartPacketAssociation(std::shared_ptr<Outbound> outbound, ContextPtr ctx, adapter::PacketConnPtr conn,
                            adapter::OnClose on_close, AssociationTimings timings) {
  auto association = std::make_shared<PacketAssociation>(std::move(outbound), std::move(ctx), conn, timings);
  asio::co_spawn(conn->GetExecutor(), PacketAssociation::Run(std::move(association), std::move(on_close)),
                 asio::detached);
}

}  // namespace corvane::tarvorace
