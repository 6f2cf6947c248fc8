#pragma once
// One connection's driver, shared by the connection handles, the client's
// dial and the listener: its strand, timer, sends and the waiters of its
// handles. Internal to this folder.

#include <algorithm>
#include <atomic>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <ctime>
#include <deque>
#include <functional>
#include <mutex>
#include <unordered_map>

#include "base/async_broadcast.h"
#include "base/strand.h"
#include "quic/address_token.h"
#include "quic/session.h"

namespace tarvo::quic {
namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
// A strand as tarvo::MakeStrand makes it: over the io_context's own executor,
// an any_io_executor holds it inline, so an operation started on it (a
// socket's wait, the drive loop's timer) tracks work without a heap copy of
// the strand, as a strand over an any_io_executor would cost each time.
using Strand = asio::any_io_executor;

namespace session_detail {

// The executor a strand made by tarvo::MakeStrand runs on.
inline asio::any_io_executor InnerOf(const Strand& strand) {
  if (auto* s = strand.target<asio::strand<asio::io_context::executor_type>>()) return s->get_inner_executor();
  if (auto* s = strand.target<asio::strand<asio::any_io_executor>>()) return s->get_inner_executor();
  return strand;
}

inline asio::steady_timer::time_point ToTimePoint(Time t) {
  if (t >= kInfiniteTime) return asio::steady_timer::time_point::max();
  return asio::steady_timer::time_point(std::chrono::nanoseconds(t));
}

constexpr size_t kMaxSessionsPerListener = 4096;
// Datagrams built per send: as many as one segmented send carries (64 KiB,
// 44 of the largest datagram size), so a long burst costs one system call
// per 64 KiB.
constexpr size_t kBatch = 44;
// Datagrams handed to one connection's strand and not yet read, and the
// pooled memory holding them; beyond either the connection is not keeping up
// and more are dropped, as a full socket buffer would.
constexpr int kMaxQueuedDatagrams = 4096;
constexpr int64_t kMaxQueuedBytes = 32 << 20;

// Continues the calling coroutine on `strand`. A plain dispatch to the
// strand hands its completion to the caller's own executor: a caller started
// on another strand (a relayed connection's) is resumed later on that one,
// outside this strand, while the connection's other users are inside it.
inline awaitable<void> OnStrand(const Strand& strand) {
  co_await asio::dispatch(strand, asio::bind_executor(strand, use_awaitable));
}

// On the strand: waits until the strand's owner wakes every waiter (on that
// strand too, so no wake falls between the caller's checks and the wait), and
// comes back to the strand.
inline awaitable<void> WaitOnStrand(const Strand& strand, tarvo::AsyncBroadcast& changes) {
  co_await changes.Wait();
  co_await OnStrand(strand);
}

// The coroutines waiting for a change of one connection, kept on its strand.
// A change resumes them on the thread that made it, once its current handler
// is done, rather than through a post that wakes another thread: a bulk
// sender changes its connection with every acknowledgement, and a wake-up of
// the second thread per change cost more than the change itself.
class ChangeWaiters;

// A pending wait is a handler that owns its coroutine, and the coroutine
// owns the connection that holds the wait: the context destroys the waits
// left at its shutdown, as it does its own pending operations, or the cycle
// would keep every one of them alive.
class PendingWaits : public asio::execution_context::service {
 public:
  using key_type = PendingWaits;
  static inline asio::execution_context::id id;
  explicit PendingWaits(asio::execution_context& ctx) : service(ctx) {}
  void Add(ChangeWaiters* w) {
    std::lock_guard lock(mu_);
    all_.push_back(w);
  }
  void Remove(ChangeWaiters* w) {
    std::lock_guard lock(mu_);
    std::erase(all_, w);
  }

 private:
  void shutdown() override;
  std::mutex mu_;
  std::vector<ChangeWaiters*> all_;
};

class ChangeWaiters {
 public:
  explicit ChangeWaiters(const Strand& strand)
      : pending_(asio::use_service<PendingWaits>(
            asio::query(strand, asio::execution::context))) {
    pending_.Add(this);
  }
  ~ChangeWaiters() { pending_.Remove(this); }
  ChangeWaiters(const ChangeWaiters&) = delete;
  ChangeWaiters& operator=(const ChangeWaiters&) = delete;

  // On the strand; ends after the next NotifyAll that finds ready() true
  // (any NotifyAll when ready is empty), or with the caller's cancellation,
  // back on the strand. A waiter for one stream is not resumed for every
  // change of the connection: with many streams that is most of the work.
  awaitable<void> Wait(const Strand& strand, std::function<bool()> ready = {}) {
    boost::system::error_code ec;
    auto token = asio::redirect_error(use_awaitable, ec);
    co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
        [this, &strand, &ready](auto handler) { Add(strand, std::move(handler), std::move(ready)); }, token);
    co_await OnStrand(strand);
  }
  // On the strand.
  void NotifyAll() {
    if (waiting_.empty()) return;
    // The two lists trade places, so neither is allocated again per change.
    auto& woken = woken_;
    woken.swap(waiting_);
    for (auto& w : woken) {
      if (w->resume && w->ready && !w->ready()) {
        waiting_.push_back(std::move(w));
        continue;
      }
      Complete(*w, {});
    }
    woken.clear();
  }

 private:
  struct Waiter {
    std::function<void(boost::system::error_code)> resume;  // empty once resumed
    std::function<bool()> ready;
    asio::cancellation_slot slot;
  };

  static void Complete(Waiter& w, boost::system::error_code ec) {
    if (!w.resume) return;
    if (w.slot.is_connected()) w.slot.clear();
    auto resume = std::move(w.resume);
    w.resume = nullptr;
    resume(ec);
  }

  template <typename Handler>
  void Add(const Strand& strand, Handler handler, std::function<bool()> ready) {
    auto w = std::make_shared<Waiter>();
    w->ready = std::move(ready);
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto ex = asio::get_associated_executor(handler, strand);
    auto h = std::make_shared<Handler>(std::move(handler));
    // A continuation of the current handler: queued on this thread.
    w->resume = [h, ex](boost::system::error_code ec) {
      asio::defer(ex, [h, ec]() mutable { std::move (*h)(ec); });
    };
    if (slot.is_connected()) {
      w->slot = slot;
      std::weak_ptr<Waiter> weak = w;
      slot.assign([weak, strand](asio::cancellation_type) {
        asio::dispatch(strand, [weak] {
          if (auto w = weak.lock()) Complete(*w, asio::error::operation_aborted);
        });
      });
    }
    waiting_.push_back(std::move(w));
  }

  friend class PendingWaits;
  PendingWaits& pending_;
  std::vector<std::shared_ptr<Waiter>> waiting_;
  std::vector<std::shared_ptr<Waiter>> woken_;
};

inline void PendingWaits::shutdown() {
  std::vector<std::shared_ptr<ChangeWaiters::Waiter>> dropped;
  {
    std::lock_guard lock(mu_);
    for (auto* w : all_) {
      for (auto& one : w->waiting_) dropped.push_back(std::move(one));
      w->waiting_.clear();
    }
  }
  // Outside the lock: the connections these free unregister themselves.
  dropped.clear();
}

}  // namespace session_detail

using namespace session_detail;

// Drives one Connection: its timer, its sends, and the waiters of its handles.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Strand strand, std::unique_ptr<Connection> conn, std::shared_ptr<PacketSocket> socket)
      : strand_(std::move(strand)),
        conn_(std::move(conn)),
        socket_(std::move(socket)),
        // On the strand's inner executor: a wait completes through the
        // drive loop's strand anyway, and a timer carrying the strand
        // itself would copy it to the heap on every wait.
        timer_(InnerOf(strand_)),
        waiters_(strand_) {
    remote_seen_ = remote_ = conn_->remote();
  }

  void Start() {
    asio::co_spawn(
        strand_, [self = shared_from_this()]() { return self->Drive(); }, asio::detached);
  }

  // On the strand: datagrams that arrived together; the connection acts on
  // them once all are in.
  void Input(Datagram& d, Time now) {
    d.ForEach([&](std::span<uint8_t> one) { conn_->Receive(one, d.from, now); });
  }
  // From the listener: datagrams that arrived together, read on the strand
  // with one wake-up of the connection. When the connection is idle they are
  // read right here on the listener's thread: a hand-off to another thread
  // per batch (for a bulk sender, per acknowledgement) costs more in
  // wake-ups than reading them does. A busy connection gets them queued
  // behind its current work, without holding up the listener, and batches
  // that arrive meanwhile join the one already queued: the connection then
  // reads them all before it answers, as one turn with one larger send,
  // rather than a turn and a small send for each.
  void Deliver(std::vector<Datagram>& batch) {
    CountQueued(batch, 1);
    {
      std::lock_guard lock(inbox_mu_);
      if (inbox_.empty()) {
        // The caller gets back the storage of a batch already read, so a
        // steady exchange of datagrams allocates no list per batch.
        inbox_.swap(batch);
      } else {
        for (auto& d : batch) inbox_.push_back(std::move(d));
        batch.clear();
      }
      if (inbox_queued_) return;
      inbox_queued_ = true;
    }
    asio::dispatch(strand_, [self = shared_from_this()] { self->ReadInbox(); });
  }
  // On the strand: everything delivered since the last turn.
  void ReadInbox() {
    // The inbox takes the storage of the batch read last, for the listener.
    std::vector<Datagram> batch = std::move(read_);
    {
      std::lock_guard lock(inbox_mu_);
      batch.swap(inbox_);
      inbox_queued_ = false;
    }
    CountQueued(batch, -1);
    if (finished()) return;
    Time now = MonotonicNow();
    for (auto& d : batch) Input(d, now);
    batch.clear();
    read_ = std::move(batch);
    HandOverDatagrams();
    Answer();
  }
  // On the strand, after input: received datagrams to their handler, if
  // one was set.
  void HandOverDatagrams() {
    if (!on_datagram) return;
    while (conn_->DatagramReceived()) {
      auto d = conn_->ReceiveDatagram();
      if (!d) break;
      on_datagram(std::move(*d));
    }
  }
  // On the strand, after input or a local read or write: what the
  // connection has to send now goes out in this same turn when the socket
  // takes it without waiting, so a stream of acknowledgements does not cost
  // a wake-up of the drive loop each. The loop is woken only to send by
  // waiting, or when its timer must fire sooner than set.
  void Answer() {
    if (!idle_ || !unsent_.empty()) {
      Kick();
      return;
    }
    Time now = MonotonicNow();
    Prepare(now);
    for (;;) {
      size_t n = 0;
      Endpoint first, to;
      while (n < kBatch && conn_->Send(batch_[n], to, now)) {
        if (n == 0) first = to;
        if (to != first) {
          if (!TrySend(n, first)) {
            Keep(batch_[n], to);
            Kick();
            return;
          }
          std::swap(batch_[0], batch_[n]);
          first = to;
          n = 0;
        }
        ++n;
      }
      if (n == 0) break;
      if (!TrySend(n, first)) {
        Kick();
        return;
      }
      if (n < kBatch) break;
    }
    CheckEvents();
    Time next = conn_->NextTimeout();
    if (conn_->closed() || next < armed_) {
      sooner_ = std::min(sooner_, next);
      Kick();
    }
  }
  // Adds (sign 1) or removes (-1) a batch from what is queued and unread.
  void CountQueued(const std::vector<Datagram>& batch, int sign) {
    int n = 0;
    int64_t bytes = 0;
    for (const auto& d : batch) {
      n += int(d.count());
      bytes += int64_t(d.bytes.capacity());
    }
    queued_.fetch_add(sign * n, std::memory_order_relaxed);
    queued_bytes_.fetch_add(sign * bytes, std::memory_order_relaxed);
  }
  bool Congested() const {
    return queued_.load(std::memory_order_relaxed) >= kMaxQueuedDatagrams ||
           queued_bytes_.load(std::memory_order_relaxed) >= kMaxQueuedBytes;
  }
  // On the strand: sends what the connection queued now (its close, say)
  // without waiting for the drive loop.
  awaitable<void> Flush() {
    auto self = shared_from_this();
    std::vector<std::vector<uint8_t>> batch(1);
    Endpoint to;
    while (conn_->Send(batch[0], to, MonotonicNow())) co_await socket_->SendBatch(batch, to);
  }
  // Client: reads the socket's local address, so a move to another port
  // (the socket was rebound) is told to the connection.
  void WatchLocal(std::function<Endpoint()> local) {
    local_ = std::move(local);
    local_seen_ = local_();
  }
  // From any thread: the socket moved to another local address. The turn
  // this makes tells the connection, which announces the move at once.
  void LocalChanged() {
    asio::dispatch(strand_, [self = shared_from_this()] {
      if (!self->finished()) self->Answer();
    });
  }
  void Kick() {
    kicked_ = true;
    timer_.cancel();
  }
  // Callers go on with the connection, so the wait ends on its strand.
  awaitable<void> WaitChange() { return waiters_.Wait(strand_); }
  // Like WaitChange, for the first change after which ready() holds (or the
  // session finished).
  awaitable<void> WaitUntil(std::function<bool()> ready) {
    return waiters_.Wait(strand_, [this, ready = std::move(ready)] { return finished() || ready(); });
  }
  awaitable<void> Enter() { co_await OnStrand(strand_); }
  // On the strand: wakes every waiter at once.
  void WakeAll() { Notify(); }

  Connection& conn() { return *conn_; }
  const Strand& strand() const { return strand_; }
  const std::shared_ptr<PacketSocket>& socket() const { return socket_; }
  // Safe from any thread.
  bool finished() const { return finished_.load(std::memory_order_acquire); }
  // Safe from any thread: what the connection's handles report without
  // going to the strand.
  Endpoint remote() const {
    std::lock_guard lock(snapshot_mu_);
    return remote_;
  }
  std::string alpn() const {
    std::lock_guard lock(snapshot_mu_);
    return alpn_;
  }

  // on_closing: once, on the strand, when the connection starts to close
  // (before on_closed); it then only drains or waits for its close to go out.
  std::function<void()> on_established, on_closing, on_closed;
  std::function<void(Connection&, Time)> on_progress;
  std::function<void(std::vector<uint8_t>)> on_datagram;

 private:
  void Notify() { waiters_.NotifyAll(); }

  void CheckEvents() {
    if (conn_->remote() != remote_seen_ || (alpn_unknown_ && conn_->usable())) {
      remote_seen_ = conn_->remote();
      std::string alpn;
      if (alpn_unknown_ && conn_->usable()) alpn = conn_->alpn();
      std::lock_guard lock(snapshot_mu_);
      remote_ = remote_seen_;
      if (!alpn.empty()) {
        alpn_ = std::move(alpn);
        alpn_unknown_ = false;
      }
    }
    if (conn_->generation() != seen_generation_) {
      seen_generation_ = conn_->generation();
      Notify();
    }
    // With 0-RTT a connection is handed out once it can carry data.
    if (!established_ && conn_->usable()) {
      established_ = true;
      if (on_established) on_established();
    }
    if (conn_->closing()) Closing();
  }
  void Closing() {
    if (!on_closing) return;
    auto f = std::move(on_closing);
    on_closing = nullptr;
    f();
  }

  // A turn of the drive loop before sending: a new local address, timers,
  // the progress hook.
  void Prepare(Time now) {
    if (local_) {
      Endpoint local = local_();
      if (local.port() != 0 && local != local_seen_) {
        local_seen_ = local;
        conn_->OnPathChange();
      }
    }
    if (conn_->NextTimeout() <= now) conn_->OnTimeout(now);
    if (on_progress) {
      on_progress(*conn_, now);
      // The hook may have made data ready that the connection itself does
      // not count as a change.
      Notify();
    }
  }

  // Sends batch_[0, n) without waiting; what the socket did not take is
  // kept for the drive loop. False when something was kept.
  bool TrySend(size_t n, const Endpoint& to) {
    size_t done = socket_->TrySendBatch(std::span(batch_).first(n), to);
    for (size_t k = done; k < n; ++k) Keep(batch_[k], to);
    return done == n;
  }
  void Keep(std::vector<uint8_t>& d, const Endpoint& to) {
    unsent_.emplace_back(std::move(d), to);
    d = std::vector<uint8_t>();
  }

  // Sends what Answer could not, runs of one destination at a time.
  awaitable<void> SendKept() {
    auto kept = std::move(unsent_);
    unsent_.clear();
    std::vector<std::vector<uint8_t>> run;
    for (size_t i = 0; i < kept.size();) {
      run.clear();
      size_t j = i;
      for (; j < kept.size() && kept[j].second == kept[i].second; ++j)
        run.push_back(std::move(kept[j].first));
      co_await socket_->SendBatch(run, kept[i].second);
      i = j;
    }
  }

  awaitable<void> Drive() {
    auto self = shared_from_this();
    Endpoint to;
    Time last_wake = 0;
    for (;;) {
      Time now = MonotonicNow();
      bool sent = false;
      if (!unsent_.empty()) {
        co_await SendKept();
        sent = true;
        now = MonotonicNow();
      }
      Prepare(now);
      // Datagrams go out in batches to one destination, so the socket can
      // hand them to the kernel in one call.
      for (;;) {
        size_t n = 0;
        Endpoint first;
        while (n < kBatch && conn_->Send(batch_[n], to, now)) {
          if (n == 0) first = to;
          if (to != first) {
            co_await socket_->SendBatch(std::span(batch_).first(n), first);
            std::swap(batch_[0], batch_[n]);
            first = to;
            n = 0;
          }
          ++n;
        }
        if (n == 0) break;
        sent = true;
        co_await socket_->SendBatch(std::span(batch_).first(n), first);
        now = MonotonicNow();
        if (n < kBatch) break;
      }
      CheckEvents();
      if (conn_->closed()) break;
      if (kicked_ || !unsent_.empty()) {
        kicked_ = false;
        continue;
      }
      Time wake = conn_->NextTimeout();
      // A deadline already in the past that produced nothing: do not spin.
      if (wake <= now && !sent && last_wake >= wake) wake = now + kMillisecond;
      // The deadline that woke the loop holds even when a later one has
      // replaced it since (a reply carried the acknowledgement that was
      // due): the timer then fires early once and finds nothing to do.
      // Set later instead, it would be pulled back by the next datagram's
      // acknowledgement deadline, a re-arm (and a wake-up of this loop)
      // for every datagram of a steady exchange.
      if (sooner_ > now) wake = std::min(wake, sooner_);
      sooner_ = kInfiniteTime;
      last_wake = wake;
      armed_ = wake;
      timer_.expires_at(ToTimePoint(wake));
      boost::system::error_code ec;
      idle_ = true;
      co_await timer_.async_wait(asio::redirect_error(use_awaitable, ec));
      idle_ = false;
      kicked_ = false;
    }
    finished_ = true;
    Notify();
    Closing();
    if (on_closed) on_closed();
    on_closed = nullptr;
    on_established = nullptr;
    on_progress = nullptr;
    on_datagram = nullptr;
  }

  Strand strand_;
  std::unique_ptr<Connection> conn_;
  std::shared_ptr<PacketSocket> socket_;
  asio::steady_timer timer_;
  // Datagrams being built, kept between turns so sending allocates nothing.
  std::vector<std::vector<uint8_t>> batch_ = std::vector<std::vector<uint8_t>>(kBatch);
  // What Answer built but the socket would not take without waiting.
  std::vector<std::pair<std::vector<uint8_t>, Endpoint>> unsent_;
  // The drive loop waits on its timer (set for armed_), not in a send.
  bool idle_ = false;
  Time armed_ = 0;
  // The earliest deadline that a turn found sooner than the timer, since
  // the loop last set it.
  Time sooner_ = kInfiniteTime;
  ChangeWaiters waiters_;
  bool kicked_ = false;
  bool established_ = false;
  Endpoint remote_seen_;
  std::function<Endpoint()> local_;
  Endpoint local_seen_;
  bool alpn_unknown_ = true;
  mutable std::mutex snapshot_mu_;
  Endpoint remote_;
  std::string alpn_;
  std::atomic<bool> finished_ = false;
  std::atomic<int> queued_ = 0;
  std::atomic<int64_t> queued_bytes_ = 0;
  // Datagrams delivered and not yet read, and whether a turn to read them
  // is queued on the strand.
  std::mutex inbox_mu_;
  std::vector<Datagram> inbox_;
  bool inbox_queued_ = false;
  // On the strand: the storage of the batch read last.
  std::vector<Datagram> read_;
  uint64_t seen_generation_ = 0;
};

}  // namespace tarvo::quic
