#include "engine/protocol/tarvorace/conn.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <utility>

#include "base/strand.h"
#include "base/timer_queue.h"
#include "engine/adapter/socket_conn.h"

namespace corvane::tarvorace {

namespace {

using tarvo::QueueStatus;

// A datagram socket's send does not wait for the network, so a path writer
// sends at once where it can and spares a trip through the scheduler per path
// and datagram; only a full send buffer goes the asynchronous way.
std::optional<Result<size_t>> TrySendNow(int fd, const std::vector<uint8_t>& frame) {
  if (fd < 0) return std::nullopt;
  ssize_t n = ::send(fd, frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n >= 0) return Result<size_t>(static_cast<size_t>(n));
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return std::nullopt;
  return Result<size_t>(tarvo::SysError(errno));
}

// The flow's own handle on a path socket, on the flow's strand: a duplicate
// of the path's descriptor, so the path's own socket, strand and close stay
// as they are. None where the path has no descriptor or it cannot be copied,
// and none once the process holds a quarter of the descriptors it may open:
// a copy per path must never be what leaves an accept or a dial without one,
// so a flow opened then carries its paths on their own strands instead.
std::unique_ptr<asio::ip::udp::socket> DuplicateOnStrand(adapter::Stream& conn, const asio::any_io_executor& ex) {
  // The engine's dialer hands out its sockets inside the connection
  // tracker's wrapper, which has no descriptor of its own: the socket is
  // found through wrappers that add nothing to its reads and writes, as a
  // relay finds it.
  int fd = conn.NativeHandle();
  for (const adapter::Stream* s = &conn; fd < 0 && s->ReaderReplaceable() && s->WriterReplaceable();) {
    adapter::StreamPtr inner = s->Upstream();
    if (!inner) break;
    fd = inner->NativeHandle();
    s = inner.get();  // held by its wrapper, which `conn` holds
  }
  if (fd < 0) return nullptr;
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return nullptr;
  if (local.ss_family != AF_INET && local.ss_family != AF_INET6) return nullptr;
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return nullptr;
  // Descriptors are numbered lowest free first, so the copy's number tells
  // about how many are open.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 ||
      (limit.rlim_cur != RLIM_INFINITY && static_cast<rlim_t>(copy) >= limit.rlim_cur / 4)) {
    ::close(copy);
    return nullptr;
  }
  auto sock = std::make_unique<asio::ip::udp::socket>(ex);
  boost::system::error_code ec;
  sock->assign(local.ss_family == AF_INET ? asio::ip::udp::v4() : asio::ip::udp::v6(), copy, ec);
  if (ec) {
    ::close(copy);
    return nullptr;
  }
  sock->non_blocking(true, ec);
  return sock;
}

// Enough for a burst on every flow; beyond it buffers are simply freed.
constexpr size_t kIncomingPoolKeep = 1024;

struct IncomingFramePool {
  std::mutex mu;
  std::vector<std::vector<uint8_t>> free;
};

IncomingFramePool& IncomingFrameBufferPool() {
  static auto* pool = new IncomingFramePool();  // used by flows until the process exits
  return *pool;
}

// The flow whose observer this thread is running, so a Close from inside the
// observer does not wait for itself.
thread_local const void* observing_race_flow = nullptr;

}  // namespace

const Error& ErrRaceQueueFull() {
  static const Error e = Error::New("tarvo-race fan-out queue is full");
  return e;
}
const Error& ErrRaceSequence() {
  static const Error e = Error::New("tarvo-race sequence space exhausted");
  return e;
}
const Error& ErrRaceNoAvailablePaths() {
  static const Error e = Error::New("tarvo-race could not open any selected path");
  return e;
}

std::vector<uint8_t> GetIncomingFrameBuffer() {
  auto& pool = IncomingFrameBufferPool();
  {
    std::lock_guard lock(pool.mu);
    if (!pool.free.empty()) {
      auto b = std::move(pool.free.back());
      pool.free.pop_back();
      return b;
    }
  }
  std::vector<uint8_t> b;
  b.reserve(kMaxFrameSize);
  return b;
}

void PutIncomingFrameBuffer(std::vector<uint8_t> buffer) {
  if (buffer.capacity() != kMaxFrameSize) return;
  buffer.clear();
  auto& pool = IncomingFrameBufferPool();
  std::lock_guard lock(pool.mu);
  if (pool.free.size() < kIncomingPoolKeep) pool.free.push_back(std::move(buffer));
}

Result<std::shared_ptr<RacePacketConn>> NewRacingPacketConnWithPathSelectionAndGuardAndRegionFlowMaxPayload(
    asio::any_io_executor executor, ContextPtr parent, std::vector<adapter::StreamPtr> paths,
    std::vector<bool> selected, const RaceSessionID& session_id, uint64_t flow_id, std::span<const uint8_t> key,
    Socksaddr remote, std::function<void()> on_close, int max_payload, std::vector<RacePacketObserver> observers) {
  if (paths.size() < 2 || paths.size() > kRaceMaxPaths || flow_id == 0 || key.size() < kMinFrameKeySize ||
      !remote.IsValid() || max_payload < 1 || max_payload > static_cast<int>(kMaxFramePayload)) {
    return ErrFrame();
  }
  size_t open = 0;
  for (size_t i = 0; i < std::max(paths.size(), selected.size()); ++i) {
    bool is_selected = i < selected.size() && selected[i];
    bool has_socket = i < paths.size() && paths[i] != nullptr;
    if (is_selected && i >= paths.size()) return ErrFrame();
    if (has_socket && !is_selected) return ErrFrame();
    if (has_socket) ++open;
  }
  if (open == 0) return ErrRaceNoAvailablePaths();
  auto codec = NewFrameCodecWithMaxPayload(key, session_id, flow_id, max_payload);
  if (!codec) return codec.error();
  if (!remote.addr.IsValid() || remote.port == 0) return ErrFrameTarget();

  auto c = std::shared_ptr<RacePacketConn>(new RacePacketConn(executor, std::move(codec).value()));
  for (size_t i = 0; i < paths.size(); ++i) {
    c->connections_[i] = std::move(paths[i]);
    c->selected_paths_[i] = i < selected.size() && selected[i];
  }
  c->session_id_ = session_id;
  c->flow_id_ = flow_id;
  c->max_payload_size_ = static_cast<size_t>(max_payload);
  // Answers carry an IPv4 destination in its own family, whichever way it was given.
  c->destination_ = Socksaddr(remote.addr.Unmap(), remote.port);
  c->remote_addr_ = c->destination_;
  c->on_close_ = std::move(on_close);
  if (!observers.empty()) c->observer_ = std::move(observers.front());
  c->Start(parent);
  return c;
}

RacePacketConn::RacePacketConn(asio::any_io_executor executor, FrameCodec codec)
    : executor_(std::move(executor)), codec_(std::move(codec)) {}

RacePacketConn::~RacePacketConn() = default;

void RacePacketConn::Start(const ContextPtr& parent) {
  std::tie(ctx_, cancel_) = WithCancel(parent);
  write_input_ = std::make_unique<tarvo::AsyncQueue<QueuedDatagram>>(executor_, kRaceWriteQueue);
  incoming_ = std::make_unique<tarvo::AsyncQueue<IncomingDatagram>>(executor_, kRaceReceiveQueue);
  delivered_ = std::make_unique<tarvo::AsyncQueue<DeliveredDatagram>>(executor_, kRaceDeliveryQueue);
  read_wake_ = std::make_unique<tarvo::AsyncEvent>(executor_);
  int open = 0;
  for (size_t i = 0; i < kRaceMaxPaths; ++i) {
    if (!connections_[i]) continue;
    ++open;
    own_[i] = DuplicateOnStrand(*connections_[i], executor_);
    write_queue_[i] = std::make_unique<tarvo::AsyncQueue<QueuedDatagram>>(
        own_[i] ? executor_ : connections_[i]->GetExecutor(), kRaceWriteQueue);
  }
  active_read_ = open;
  auto self = shared_from_this();
  for (size_t i = 0; i < kRaceMaxPaths; ++i) {
    int path = static_cast<int>(i);
    if (connections_[i]) {
      auto ex = own_[i] ? executor_ : connections_[i]->GetExecutor();
      asio::co_spawn(ex, RunWriter(self, path), asio::detached);
      asio::co_spawn(ex, RunReader(self, path), asio::detached);
    } else if (selected_paths_[i]) {
      path_stats_[i].dial_error = 1;
    }
  }
  asio::co_spawn(executor_, RunDispatcher(self), asio::detached);
  asio::co_spawn(executor_, RunReceiver(self), asio::detached);
  // The creator's context ending closes the flow. Close is posted: the done
  // callback may run on the thread that cancels, under its locks.
  std::weak_ptr<RacePacketConn> weak = self;
  auto ex = executor_;
  parent_done_ = parent->OnDone([weak, ex](const Error&) {
    asio::post(ex, [weak] {
      if (auto c = weak.lock()) c->Close();
    });
  });
}

void RacePacketConn::Observe(std::string_view stage, int path, const Error& err) {
  if (!observer_) return;
  std::shared_lock lock(observer_mu_);
  if (observer_closed_) return;
  const void* outer = observing_race_flow;
  observing_race_flow = this;
  observer_(stage, path, err);
  observing_race_flow = outer;
}

void RacePacketConn::ReportWrite(int path, const Error& err) {
  if (!write_observed_[path].exchange(true)) Observe("socket_write", path, err);
}

asio::awaitable<Result<size_t>> RacePacketConn::WriteTo(std::span<const uint8_t> payload, Socksaddr) {
  if (closed_ || ctx_->Done()) co_return adapter::ErrClosed();
  if (payload.size() > max_payload_size_) co_return ErrFrame();
  std::lock_guard lock(write_mu_);
  if (sequence_exhausted_) co_return ErrRaceSequence();
  ++next_seq_;
  if (next_seq_ > 0xffffffffull) {
    sequence_exhausted_ = true;
    co_return ErrRaceSequence();
  }
  Frame frame;
  frame.Kind = RequestFrame;
  frame.SessionID = session_id_;
  frame.FlowID = flow_id_;
  frame.Sequence = static_cast<uint32_t>(next_seq_);
  frame.Destination = destination_;
  auto bytes = FrameBuffer();
  if (Error err = codec_.EncodeFrameInto(frame, payload, *bytes)) co_return err;
  adapter::Deadline deadline;
  {
    std::shared_lock dl(deadline_mu_);
    deadline = write_deadline_;
  }
  QueuedDatagram d{std::move(bytes), deadline, frame.Sequence};
  // On the flow's strand with nothing queued before it, the dispatcher (which
  // waits on the strand for the queue) has nothing in hand either: its step
  // runs here, so the datagram leaves on every path before WriteTo returns,
  // without a trip through the scheduler.
  if (write_input_->size() == 0 && tarvo::RunningInStrandOf(executor_)) {
    Observe("queued", -1, Error());
    if (!closed_) Dispatch(d);
    co_return payload.size();
  }
  QueueStatus queued = write_input_->TryPush(std::move(d));
  if (queued == QueueStatus::kOk) {
    Observe("queued", -1, Error());
    co_return payload.size();
  }
  // A close that came in since the check above is no overflow.
  if (queued == QueueStatus::kClosed) co_return adapter::ErrClosed();
  for (auto& s : path_stats_) ++s.queue_drop;
  co_return ErrRaceQueueFull();
}

asio::awaitable<void> RacePacketConn::RunDispatcher(std::shared_ptr<RacePacketConn> self) {
  for (;;) {
    auto popped = co_await self->write_input_->Pop();
    if (popped.status != QueueStatus::kOk || self->closed_) break;
    self->Dispatch(*popped.value);
  }
}

void RacePacketConn::Dispatch(const QueuedDatagram& d) {
  for (size_t i = 0; i < kRaceMaxPaths; ++i) {
    auto& queue = write_queue_[i];
    if (!queue) continue;
    int path = static_cast<int>(i);
    // A writer with nothing before this datagram is spared the hop: its
    // step runs here, on the strand it shares with the dispatcher.
    if (OwnsSocket(path) && !writer_busy_[i] && queue->size() == 0 && TryWrite(path, d)) continue;
    QueuedDatagram copy = d;
    if (queue->TryPush(std::move(copy)) != QueueStatus::kOk) ++path_stats_[i].queue_drop;
  }
}

bool RacePacketConn::TryWrite(int path, const QueuedDatagram& d) {
  auto& stats = path_stats_[path];
  if (d.deadline && *d.deadline <= adapter::Clock::now()) {
    ++stats.write_error;
    ReportWrite(path, adapter::ErrDeadline());
    return true;
  }
  connections_[path]->SetWriteDeadline(d.deadline);
  std::optional<Result<size_t>> written;
  if (own_[path]) {
    written = TrySendNow(own_[path]->native_handle(), *d.data);
  } else {
    written = TrySendNow(connections_[path]->NativeHandle(), *d.data);
  }
  if (!written) return false;
  if (!written->ok()) {
    // The errno before the count: whoever sees the count sees its errno.
    stats.write_errno = tarvo::SysErrorCode(written->error());
    ++stats.write_error;
    ReportWrite(path, written->error());
    return true;
  }
  ++stats.sent;
  ReportWrite(path, Error());
  return true;
}

asio::awaitable<void> RacePacketConn::RunWriter(std::shared_ptr<RacePacketConn> self, int path) {
  auto& queue = *self->write_queue_[path];
  auto& stats = self->path_stats_[path];
  auto conn = self->connections_[path];
  for (;;) {
    auto popped = co_await queue.Pop();
    if (popped.status != QueueStatus::kOk || self->closed_) break;
    QueuedDatagram& d = *popped.value;
    if (self->TryWrite(path, d)) continue;
    // The socket's send buffer is full: the one case that waits.
    Result<size_t> written = Error();
    if (auto* own = self->own_[path].get()) {
      self->writer_busy_[path] = true;
      auto [ec, n] = co_await own->async_send(asio::buffer(d.data->data(), d.data->size()),
                                               asio::as_tuple(asio::use_awaitable));
      self->writer_busy_[path] = false;
      written = ec ? Result<size_t>(adapter::FromErrorCode(ec)) : Result<size_t>(n);
    } else {
      written = co_await conn->Write(*d.data);
    }
    if (!written) {
      if (self->closed_) break;
      stats.write_errno = tarvo::SysErrorCode(written.error());
      ++stats.write_error;
      self->ReportWrite(path, written.error());
      continue;
    }
    ++stats.sent;
    self->ReportWrite(path, Error());
  }
}

asio::awaitable<void> RacePacketConn::RunReader(std::shared_ptr<RacePacketConn> self, int path) {
  auto& stats = self->path_stats_[path];
  auto conn = self->connections_[path];
  auto* own = self->own_[path].get();
  std::array<uint8_t, kMaxFrameSize> buf;
  for (;;) {
    Result<size_t> n = Error();
    if (own) {
      auto [ec, got] =
          co_await own->async_receive(asio::buffer(buf.data(), buf.size()), asio::as_tuple(asio::use_awaitable));
      n = ec ? Result<size_t>(self->closed_ ? adapter::ErrClosed() : adapter::FromErrorCode(ec))
             : Result<size_t>(got);
    } else {
      n = co_await conn->Read(buf);
    }
    if (!n) {
      if (self->closed_) break;
      int code = tarvo::SysErrorCode(n.error());
      stats.read_errno = code;
      ++stats.read_error;
      // A connected UDP socket reports an ICMP port-unreachable of an earlier
      // send here; the socket still works, and a relay that restarts must not
      // cost the path for the flow's life.
      if (code == ECONNREFUSED) continue;
      break;
    }
    if (*n == 0) continue;
    ++stats.received;
    // On the receiver's strand with nothing queued before it: the receiver's
    // step runs here, on the read buffer itself.
    if (own && self->incoming_->size() == 0) {
      // An answer handed over and not yet taken: its reader's turn is queued
      // on this strand, and a copy read in the same wake waits behind it
      // rather than hold it up with its opening.
      if (self->delivered_->size() != 0) co_await asio::post(self->executor_, asio::use_awaitable);
      if (self->closed_) break;
      bool delivered = self->Receive(std::span<const uint8_t>(buf.data(), *n), path);
      // A reader waiting for this answer goes before the next receive on
      // this path, which finds the socket empty as a rule: the answer leaves
      // for its destination one system call sooner.
      if (delivered && self->reader_waiting_) co_await asio::post(self->executor_, asio::use_awaitable);
      continue;
    }
    IncomingDatagram in{GetIncomingFrameBuffer(), path};
    in.data.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    auto pushed = self->incoming_->TryPush(std::move(in));
    if (pushed == QueueStatus::kOk) continue;
    PutIncomingFrameBuffer(std::move(in.data));
    if (pushed == QueueStatus::kClosed || self->closed_) break;
    ++self->receive_queue_drops_;
  }
  self->ReaderDone();
}

void RacePacketConn::ReaderDone() {
  if (--active_read_ != 0 || closed_) return;
  {
    std::lock_guard lock(read_error_mu_);
    if (!read_error_) read_error_ = adapter::ErrClosed();
  }
  read_wake_->Notify();
}

asio::awaitable<void> RacePacketConn::RunReceiver(std::shared_ptr<RacePacketConn> self) {
  for (;;) {
    auto popped = co_await self->incoming_->Pop();
    if (popped.status != QueueStatus::kOk || self->closed_) break;
    IncomingDatagram& in = *popped.value;
    auto data = std::move(in.data);
    self->Receive(data, in.path);
    PutIncomingFrameBuffer(std::move(data));
  }
}

bool RacePacketConn::Receive(std::span<const uint8_t> data, int path) {
  auto frame = codec_.DecodeFrameInto(data, opened_);
  if (!frame || frame->Kind != ResponseFrame || frame->SessionID != session_id_ || frame->FlowID != flow_id_ ||
      frame->Destination.addr != destination_.addr || frame->Destination.port != destination_.port) {
    ++invalid_responses_;
    return false;
  }
  switch (window_.Observe(frame->Sequence)) {
    case ReplayDuplicate:
      ++duplicate_responses_;
      ++path_stats_[path].duplicate_responses;
      Observe("response_duplicate", path, Error());
      return false;
    case ReplayStale:
    case ReplayInvalid:
      ++stale_responses_;
      return false;
    case ReplayNew:
      break;
  }
  // The answer leaves in the buffer it was opened into; a pooled one takes
  // its place, and goes back to the pool once the answer is read.
  DeliveredDatagram d{std::exchange(opened_, GetIncomingFrameBuffer()), path, frame->Sequence};
  if (delivered_->TryPush(std::move(d)) == QueueStatus::kOk) {
    read_wake_->Notify();
    return true;
  }
  if (!closed_) ++delivery_queue_drops_;
  PutIncomingFrameBuffer(std::move(d.data));
  return false;
}

std::shared_ptr<std::vector<uint8_t>> RacePacketConn::FrameBuffer() {
  for (const auto& b : frame_buffers_) {
    // Held by nobody but the flow: every path is done with its last frame.
    // The fence pairs with the release of the last path's reference, so its
    // reads come before the writes of the next frame.
    if (b.use_count() == 1) {
      std::atomic_thread_fence(std::memory_order_acquire);
      return b;
    }
  }
  auto b = std::make_shared<std::vector<uint8_t>>();
  b->reserve(kMaxFrameSize);
  if (frame_buffers_.size() < kRaceFrameBuffersKept) frame_buffers_.push_back(b);
  return b;
}

asio::awaitable<Result<adapter::DatagramSocket::ReadResult>> RacePacketConn::ReadFrom(std::span<uint8_t> buf) {
  // Keeps the flow alive while the timer may still fire into it.
  auto self = shared_from_this();
  for (;;) {
    if (closed_) co_return adapter::ErrClosed();
    if (auto d = delivered_->TryPop()) {
      size_t n = std::min(buf.size(), d->data.size());
      std::copy_n(d->data.begin(), n, buf.begin());
      PutIncomingFrameBuffer(std::move(d->data));
      ++path_stats_[d->path].first_wins;
      ++read_delivered_;
      Observe("response_delivered", d->path, Error());
      co_return ReadResult{n, remote_addr_};
    }
    {
      std::lock_guard lock(read_error_mu_);
      if (read_error_) co_return read_error_;
    }
    adapter::Deadline deadline;
    {
      std::shared_lock lock(deadline_mu_);
      deadline = read_deadline_;
    }
    uint64_t timer = 0;
    if (deadline) {
      if (*deadline <= adapter::Clock::now()) co_return adapter::ErrDeadline();
      std::weak_ptr<RacePacketConn> weak = self;
      timer = tarvo::TimerQueue::Global().Schedule(*deadline, [weak] {
        if (auto c = weak.lock()) c->read_wake_->Notify();
      });
    }
    reader_waiting_ = true;
    auto woken = co_await read_wake_->Wait();
    reader_waiting_ = false;
    if (timer != 0) tarvo::TimerQueue::Global().Cancel(timer);
    if (woken == tarvo::AsyncEvent::WaitResult::kCanceled) co_return adapter::ErrOperationCanceled();
  }
}

Error RacePacketConn::Close() {
  if (close_once_.exchange(true)) return {};
  closed_ = true;
  observer_closed_ = true;
  // Waits out observer calls in flight on other threads.
  if (observing_race_flow != this) std::unique_lock wait(observer_mu_);
  cancel_(adapter::ErrClosed());
  write_input_->Close();
  write_input_->Clear();
  for (auto& q : write_queue_) {
    if (!q) continue;
    q->Close();
    q->Clear();
  }
  incoming_->Close();
  incoming_->Clear();
  read_wake_->Close();
  Error first;
  for (auto& c : connections_) {
    if (!c) continue;
    Error err = c->Close();
    if (err && !first) first = err;
  }
  // The duplicates close on the strand that reads and writes them, which
  // releases their pending reads.
  asio::dispatch(executor_, [self = shared_from_this()] {
    for (auto& own : self->own_) {
      boost::system::error_code ec;
      if (own) own->close(ec);
    }
  });
  if (on_close_) on_close_();
  return first;
}

Socksaddr RacePacketConn::LocalAddr() const {
  for (const auto& c : connections_) {
    if (c) return c->LocalAddr();
  }
  return {};
}

void RacePacketConn::SetReadDeadline(adapter::Deadline d) {
  {
    std::unique_lock lock(deadline_mu_);
    read_deadline_ = d;
  }
  // A pending read re-reads the deadline.
  read_wake_->Notify();
}

void RacePacketConn::SetWriteDeadline(adapter::Deadline d) {
  std::unique_lock lock(deadline_mu_);
  write_deadline_ = d;
}

RacingStats RacePacketConn::Stats() const {
  RacingStats s;
  for (size_t i = 0; i < kRaceMaxPaths; ++i) {
    const auto& c = path_stats_[i];
    auto& p = s.Paths[i];
    p.DialError = c.dial_error;
    p.Sent = c.sent;
    p.WriteError = c.write_error;
    p.WriteErrno = c.write_errno;
    p.QueueDrop = c.queue_drop;
    p.Received = c.received;
    p.ReadError = c.read_error;
    p.ReadErrno = c.read_errno;
    p.FirstWins = c.first_wins;
    p.DuplicateResponses = c.duplicate_responses;
    s.SelectedPaths[i] = selected_paths_[i];
  }
  s.DuplicateResponses = duplicate_responses_;
  s.StaleResponses = stale_responses_;
  s.InvalidResponses = invalid_responses_;
  s.ReceiveQueueDrops = receive_queue_drops_;
  s.DeliveryQueueDrops = delivery_queue_drops_;
  s.ReadDelivered = read_delivered_;
  return s;
}

}  // namespace corvane::tarvorace
