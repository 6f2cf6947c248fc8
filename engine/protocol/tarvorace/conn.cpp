#include "engine/protocol/tarvorace/conn.h"

#include <fcntl.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <cerrno>
#include <cstring>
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

// The descriptor of a path socket, or -1. The engine's dialer hands out its
// sockets inside the connection tracker's wrapper, which has no descriptor of
// its own: the socket is found through wrappers that add nothing to its reads
// and writes, as a relay finds it.
int PathDescriptor(adapter::Stream& conn) {
  int fd = conn.NativeHandle();
  for (const adapter::Stream* s = &conn; fd < 0 && s->ReaderReplaceable() && s->WriterReplaceable();) {
    adapter::StreamPtr inner = s->Upstream();
    if (!inner) break;
    fd = inner->NativeHandle();
    s = inner.get();  // held by its wrapper, which `conn` holds
  }
  return fd;
}

// The flow's own handle on a path socket, on the flow's strand: a duplicate
// of its descriptor, so the path's own socket object stays as it is (it is
// what the engine's tracker closes). The copy is no longer connected, so one
// socket reaches every path given it; it keeps the local address the dial
// chose, and the dialer's binding and mark. ICMP errors then come only
// through the error queue, which names the destination each is about.
//
// None where the path has no descriptor or it cannot be copied, and none once
// the process holds a quarter of the descriptors it may open: a copy must
// never be what leaves an accept or a dial without one, so a flow opened then
// carries a path per socket on the socket's own strand instead.
std::unique_ptr<asio::ip::udp::socket> UnconnectedCopy(adapter::Stream& conn, const asio::any_io_executor& ex) {
  int fd = PathDescriptor(conn);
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
  // Ending the association also lets go of the interface the dialer bound
  // the socket to: it is bound again.
  int bound_interface = 0;
  socklen_t bound_len = sizeof bound_interface;
  if (::getsockopt(copy, SOL_SOCKET, SO_BINDTOIFINDEX, &bound_interface, &bound_len) != 0) bound_interface = 0;
  sockaddr unspec{};
  unspec.sa_family = AF_UNSPEC;
  sockaddr_storage peer{};
  socklen_t peer_len = sizeof peer;
  if (::getpeername(copy, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0 ||
      ::connect(copy, &unspec, sizeof unspec) != 0) {
    ::close(copy);
    return nullptr;
  }
  if (bound_interface != 0 &&
      ::setsockopt(copy, SOL_SOCKET, SO_BINDTOIFINDEX, &bound_interface, sizeof bound_interface) != 0) {
    // The path socket is left as the dial made it, for its own reads and writes.
    ::connect(copy, reinterpret_cast<const sockaddr*>(&peer), peer_len);
    ::close(copy);
    return nullptr;
  }
  // Ending the association lets go of an address and port the dial did not
  // ask for; taken again, the flow keeps the source its paths were opened
  // with. Should the port have gone meanwhile, the first send picks another.
  ::bind(copy, reinterpret_cast<const sockaddr*>(&local), len);
  int on = 1;
  if (local.ss_family == AF_INET6) {
    ::setsockopt(copy, IPPROTO_IPV6, IPV6_RECVERR, &on, sizeof on);
  }
  // An IPv6 socket that reaches IPv4 peers hears of their errors this way.
  ::setsockopt(copy, IPPROTO_IP, IP_RECVERR, &on, sizeof on);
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

bool SameSockaddr(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET) {
    const auto& x = reinterpret_cast<const sockaddr_in&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in&>(b);
    return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
  }
  if (a.ss_family == AF_INET6) {
    const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in6&>(b);
    return x.sin6_port == y.sin6_port && std::memcmp(&x.sin6_addr, &y.sin6_addr, 16) == 0;
  }
  return false;
}

bool WouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

// Where a path's datagrams leave from: the source address the route chose for
// its socket, and the interface the dialer bound it to (0 for none). Paths
// whose sockets agree may share one; a relay then sees each path come from
// the address its own socket would have used.
struct PathSource {
  sockaddr_storage address{};
  int interface = 0;
  bool known = false;
};

PathSource SourceOf(adapter::Stream& conn) {
  PathSource s;
  int fd = PathDescriptor(conn);
  if (fd < 0) return s;
  socklen_t len = sizeof s.address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&s.address), &len) != 0) return s;
  socklen_t ilen = sizeof s.interface;
  if (::getsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &s.interface, &ilen) != 0) s.interface = 0;
  s.known = true;
  return s;
}

bool SameSource(const PathSource& a, const PathSource& b) {
  if (!a.known || !b.known || a.interface != b.interface || a.address.ss_family != b.address.ss_family) {
    return false;
  }
  if (a.address.ss_family == AF_INET) {
    return reinterpret_cast<const sockaddr_in&>(a.address).sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in&>(b.address).sin_addr.s_addr;
  }
  if (a.address.ss_family == AF_INET6) {
    return std::memcmp(&reinterpret_cast<const sockaddr_in6&>(a.address).sin6_addr,
                       &reinterpret_cast<const sockaddr_in6&>(b.address).sin6_addr, 16) == 0;
  }
  return false;
}

// The copies of every path's answers queue in one receive buffer where each
// path had its own, and relays answering in a burst would overflow it and
// cost answers a socket per path would have kept: the buffer is made the sum
// of theirs. Beyond the system's limit only a privileged process may go; any
// other keeps what the limit allows.
void WidenReceiveBuffer(int fd, size_t paths) {
  int have = 0;
  socklen_t len = sizeof have;
  if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &have, &len) != 0 || have <= 0) return;
  // The kernel doubles what it is asked for, and reports the doubled size.
  int want = static_cast<int>(std::min<size_t>(static_cast<size_t>(have) * paths, 64u << 20) / 2);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &want, sizeof want) == 0) return;
  int now = 0;
  len = sizeof now;
  if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &now, &len) == 0 && now >= want * 2) return;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &want, sizeof want);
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
    asio::any_io_executor executor, ContextPtr parent, std::vector<RacePath> paths, std::vector<bool> selected,
    const RaceSessionID& session_id, uint64_t flow_id, std::span<const uint8_t> key, Socksaddr remote,
    std::function<void()> on_close, int max_payload, std::vector<RacePacketObserver> observers) {
  if (paths.size() < 2 || paths.size() > kRaceMaxPaths || flow_id == 0 || key.size() < kMinFrameKeySize ||
      !remote.IsValid() || max_payload < 1 || max_payload > static_cast<int>(kMaxFramePayload)) {
    return ErrFrame();
  }
  size_t open = 0;
  for (size_t i = 0; i < std::max(paths.size(), selected.size()); ++i) {
    bool is_selected = i < selected.size() && selected[i];
    bool has_socket = i < paths.size() && paths[i].socket != nullptr;
    if (is_selected && i >= paths.size()) return ErrFrame();
    if (has_socket && !is_selected) return ErrFrame();
    if (has_socket) ++open;
  }
  if (open == 0) return ErrRaceNoAvailablePaths();
  auto codec = NewFrameCodecWithMaxPayload(key, session_id, flow_id, max_payload);
  if (!codec) return codec.error();
  if (!remote.addr.IsValid() || remote.port == 0) return ErrFrameTarget();

  auto c = std::shared_ptr<RacePacketConn>(new RacePacketConn(executor, std::move(codec).value()));
  for (size_t i = 0; i < paths.size(); ++i) c->selected_paths_[i] = i < selected.size() && selected[i];
  c->session_id_ = session_id;
  c->flow_id_ = flow_id;
  c->max_payload_size_ = static_cast<size_t>(max_payload);
  // Answers carry an IPv4 destination in its own family, whichever way it was given.
  c->destination_ = Socksaddr(remote.addr.Unmap(), remote.port);
  c->remote_addr_ = c->destination_;
  c->on_close_ = std::move(on_close);
  if (!observers.empty()) c->observer_ = std::move(observers.front());
  c->SetUpLanes(paths);
  c->Start(parent);
  return c;
}

// What one recvmmsg fills: the frames, their senders and the headers.
struct RacePacketConn::ReceiveBatch {
  std::array<std::array<uint8_t, kMaxFrameSize>, kRaceReceiveBatch> frames;
  std::array<sockaddr_storage, kRaceReceiveBatch> from;
  std::array<iovec, kRaceReceiveBatch> iov;
  std::array<mmsghdr, kRaceReceiveBatch> headers;
};

RacePacketConn::RacePacketConn(asio::any_io_executor executor, FrameCodec codec)
    : executor_(std::move(executor)), codec_(std::move(codec)) {}

RacePacketConn::~RacePacketConn() = default;

void RacePacketConn::SetUpLanes(const std::vector<RacePath>& paths) {
  std::array<bool, kRaceMaxPaths> lane_v4{};
  std::array<PathSource, kRaceMaxPaths> lane_source{};
  for (size_t i = 0; i < paths.size(); ++i) {
    const auto& p = paths[i];
    if (!p.socket) {
      if (selected_paths_[i]) path_stats_[i].dial_error = 1;
      continue;
    }
    Socksaddr to = p.endpoint.IsValid() ? p.endpoint : p.socket->RemoteAddr();
    bool v4 = to.addr.Unmap().Is4();
    // Paths of a family whose routes leave from the same address (and the
    // same bound interface) share the first socket the flow could copy, and
    // this path's own socket is spared. A path whose route chose another
    // source keeps a socket of its own: sent from the shared one, its
    // datagrams would carry the first path's address.
    PathSource source = SourceOf(*p.socket);
    size_t lane = 0;
    while (lane < lane_count_ &&
           !(lanes_[lane].own && lane_v4[lane] == v4 && SameSource(lane_source[lane], source))) {
      ++lane;
    }
    if (lane == lane_count_) {
      Lane& l = lanes_[lane_count_++];
      l.conn = p.socket;
      l.own = UnconnectedCopy(*p.socket, executor_);
      lane_v4[lane] = v4;
      lane_source[lane] = source;
    } else {
      p.socket->Close();
    }
    Lane& l = lanes_[lane];
    if (l.own) {
      int family = l.own->local_endpoint().protocol() == asio::ip::udp::v4() ? AF_INET : AF_INET6;
      if (!to.IsIP() || !ToSockaddr(to, family, path_address_[i].sa, path_address_[i].len)) {
        path_stats_[i].dial_error = 1;  // no address the socket can send to
        continue;
      }
    }
    l.paths.push_back(static_cast<int>(i));
    lane_of_[i] = static_cast<int>(lane);
  }
  for (size_t i = 0; i < lane_count_; ++i) {
    if (lanes_[i].own && lanes_[i].paths.size() > 1) WidenReceiveBuffer(lanes_[i].own->native_handle(), lanes_[i].paths.size());
  }
}

void RacePacketConn::Start(const ContextPtr& parent) {
  std::tie(ctx_, cancel_) = WithCancel(parent);
  write_input_ = std::make_unique<tarvo::AsyncQueue<QueuedDatagram>>(executor_, kRaceWriteQueue);
  incoming_ = std::make_unique<tarvo::AsyncQueue<IncomingDatagram>>(executor_, kRaceReceiveQueue);
  delivered_ = std::make_unique<tarvo::AsyncQueue<DeliveredDatagram>>(executor_, kRaceDeliveryQueue);
  read_wake_ = std::make_unique<tarvo::AsyncEvent>(executor_);
  int reading = 0;
  bool any_own = false;
  for (size_t i = 0; i < lane_count_; ++i) {
    Lane& l = lanes_[i];
    if (l.paths.empty()) continue;
    ++reading;
    if (l.own) {
      any_own = true;
    } else {
      l.queue = std::make_unique<tarvo::AsyncQueue<QueuedDatagram>>(l.conn->GetExecutor(), kRaceWriteQueue);
    }
  }
  if (any_own) {
    batch_ = std::make_unique<ReceiveBatch>();
    for (size_t i = 0; i < kRaceReceiveBatch; ++i) {
      batch_->iov[i] = {batch_->frames[i].data(), kMaxFrameSize};
    }
  }
  active_read_ = reading;
  auto self = shared_from_this();
  for (size_t i = 0; i < lane_count_; ++i) {
    Lane& l = lanes_[i];
    if (l.paths.empty()) continue;
    if (l.own) {
      asio::dispatch(executor_, [self, i] { self->WaitReadable(i); });
    } else {
      asio::co_spawn(l.conn->GetExecutor(), RunWriter(self, i), asio::detached);
      asio::co_spawn(l.conn->GetExecutor(), RunReader(self, i), asio::detached);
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

void RacePacketConn::CountWrite(int path, const Error& err) {
  auto& stats = path_stats_[path];
  if (err) {
    // The errno before the count: whoever sees the count sees its errno.
    stats.write_errno = tarvo::SysErrorCode(err);
    ++stats.write_error;
  } else {
    ++stats.sent;
  }
  ReportWrite(path, err);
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
  for (size_t i = 0; i < lane_count_; ++i) {
    Lane& l = lanes_[i];
    if (l.paths.empty()) continue;
    if (l.own) {
      std::array<bool, kRaceMaxPaths> to{};
      for (int p : l.paths) to[static_cast<size_t>(p)] = true;
      SendOnLane(i, d, to);
      continue;
    }
    QueuedDatagram copy = d;
    if (l.queue->TryPush(std::move(copy)) != QueueStatus::kOk) ++path_stats_[l.paths.front()].queue_drop;
  }
}

void RacePacketConn::SendOnLane(size_t lane, const QueuedDatagram& d, std::array<bool, kRaceMaxPaths> to) {
  Lane& l = lanes_[lane];
  if (!l.held.empty()) {
    // Behind what the socket could not take yet, in order; a lane that holds
    // a queue's worth drops what comes next, as a full path queue would.
    if (l.held.size() >= kRaceWriteQueue) {
      for (size_t p = 0; p < kRaceMaxPaths; ++p) {
        if (to[p]) ++path_stats_[p].queue_drop;
      }
      return;
    }
    l.held.push_back({d, to});
    return;
  }
  std::array<mmsghdr, kRaceMaxPaths> headers{};
  std::array<int, kRaceMaxPaths> path_of{};
  // sendmmsg only reads the frame; iovec has no const form.
  iovec iov{const_cast<uint8_t*>(d.data->data()), d.data->size()};
  size_t count = 0;
  bool late = d.deadline && *d.deadline <= adapter::Clock::now();
  for (size_t p = 0; p < kRaceMaxPaths; ++p) {
    if (!to[p]) continue;
    if (late) {
      ++path_stats_[p].write_error;
      ReportWrite(static_cast<int>(p), adapter::ErrDeadline());
      continue;
    }
    msghdr& m = headers[count].msg_hdr;
    m.msg_name = &path_address_[p].sa;
    m.msg_namelen = path_address_[p].len;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    path_of[count++] = static_cast<int>(p);
  }
  int fd = l.own->native_handle();
  size_t next = 0;
  bool recounted = false;
  while (next < count) {
    int sent = ::sendmmsg(fd, headers.data() + next, static_cast<unsigned>(count - next), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent > 0) {
      for (int k = 0; k < sent; ++k) CountWrite(path_of[next++], Error());
      recounted = false;
      // A call that stops short met an error it does not return: an ICMP
      // error of an earlier copy (on loopback, of one sent in this very call)
      // is one, and is counted from the error queue before the rest go.
      if (next < count) ReadErrorQueue(lane);
      continue;
    }
    int err = errno;
    if (err == EINTR) continue;
    if (WouldBlock(err)) {
      // The send buffer is full: the copies not sent wait for room.
      std::array<bool, kRaceMaxPaths> rest{};
      for (size_t k = next; k < count; ++k) rest[static_cast<size_t>(path_of[k])] = true;
      l.held.push_back({d, rest});
      WaitWritable(lane);
      return;
    }
    // An ICMP error of an earlier datagram is reported by the next call on
    // the socket, whichever path that call is for: read from the error queue,
    // it is counted on its own path and this copy goes again.
    if (!recounted && ReadErrorQueue(lane) > 0) {
      recounted = true;
      continue;
    }
    CountWrite(path_of[next++], tarvo::SysError(err));
    recounted = false;
  }
}

void RacePacketConn::SendHeld(size_t lane) {
  Lane& l = lanes_[lane];
  while (!l.held.empty() && !closed_) {
    auto next = std::move(l.held.front());
    l.held.pop_front();
    std::deque<Lane::Held> behind;
    behind.swap(l.held);
    SendOnLane(lane, next.d, next.to);
    // Held again: the socket is still full; what came after waits behind it.
    bool full = !l.held.empty();
    for (auto& h : behind) l.held.push_back(std::move(h));
    if (full) return;
  }
}

void RacePacketConn::WaitWritable(size_t lane) {
  Lane& l = lanes_[lane];
  if (l.write_armed) return;
  l.write_armed = true;
  // The reactor looks at the socket again as it arms the wait, so room made
  // since the refused send is not missed.
  l.own->async_wait(asio::socket_base::wait_write,
                    asio::bind_executor(executor_, [self = shared_from_this(), lane](boost::system::error_code ec) {
                      self->lanes_[lane].write_armed = false;
                      if (ec || self->closed_) return;
                      self->SendHeld(lane);
                    }));
}

void RacePacketConn::WaitReadable(size_t lane) {
  lanes_[lane].own->async_wait(
      asio::socket_base::wait_read,
      asio::bind_executor(executor_, [self = shared_from_this(), lane](boost::system::error_code ec) {
        self->Readable(lane, ec);
      }));
}

void RacePacketConn::Readable(size_t lane, const boost::system::error_code& ec) {
  if (ec || closed_) {
    ReaderDone();
    return;
  }
  // Full batches may leave more behind; a few are taken in this turn, then
  // the answers handed over go to their reader before the next.
  for (int turn = 0; turn < 4; ++turn) {
    bool handed_over = false;
    bool failed = false;
    if (Drain(lane, handed_over, failed) < kRaceReceiveBatch) {
      if (closed_) return;
      if (failed) {
        // The socket can receive no more: its paths are done reading, and
        // once every lane is, the reader hears that no path is left.
        ReaderDone();
        return;
      }
      // Armed after the socket was found empty: the reactor looks at the
      // socket again as it arms the wait, so nothing that came in between
      // goes unheard, and nothing already taken wakes the lane again. A
      // reader waiting for an answer just handed over goes first: its turn
      // is queued on this strand, and the answer (and the caller's next
      // datagram) leaves one system call sooner.
      if (handed_over && reader_waiting_) {
        asio::post(executor_, [self = shared_from_this(), lane] {
          if (!self->closed_) self->WaitReadable(lane);
        });
      } else {
        WaitReadable(lane);
      }
      return;
    }
  }
  asio::post(executor_, [self = shared_from_this(), lane] { self->Readable(lane, {}); });
}

size_t RacePacketConn::Drain(size_t lane, bool& handed_over, bool& failed) {
  Lane& l = lanes_[lane];
  int fd = l.own->native_handle();
  auto& b = *batch_;
  int got = -1;
  int unexplained = 0;
  for (int errors = 0; errors <= static_cast<int>(kRaceMaxPaths); ++errors) {
    for (size_t i = 0; i < kRaceReceiveBatch; ++i) {
      msghdr& m = b.headers[i].msg_hdr;
      m = {};
      m.msg_name = &b.from[i];
      m.msg_namelen = sizeof b.from[i];
      m.msg_iov = &b.iov[i];
      m.msg_iovlen = 1;
    }
    got = receive_batch_(fd, b.headers.data(), kRaceReceiveBatch, MSG_DONTWAIT);
    if (got >= 0) break;
    int err = errno;
    if (err == EINTR) continue;
    if (WouldBlock(err)) return 0;
    // An ICMP error, reported by the first call after it came: the error
    // queue names the path, and the socket reads on.
    if (ReadErrorQueue(lane) > 0) continue;
    // An error that is no path's is counted on all of the lane's. Taken
    // again at once, it is the socket's own and would be all the socket
    // ever reports: the lane stops reading.
    for (int p : l.paths) {
      path_stats_[p].read_errno = err;
      ++path_stats_[p].read_error;
    }
    if (++unexplained > 1) {
      failed = true;
      return 0;
    }
  }
  if (got <= 0) return 0;
  for (int i = 0; i < got && !closed_; ++i) {
    int path = PathFrom(lane, b.from[i]);
    if (path < 0) {
      // The socket is not connected: a sender that is no path of this flow
      // reaches it, and is not heard.
      ++foreign_source_drops_;
      continue;
    }
    size_t n = b.headers[i].msg_len;
    if (n == 0) continue;
    ++path_stats_[path].received;
    if (Receive(std::span<const uint8_t>(b.frames[i].data(), n), path)) handed_over = true;
  }
  return static_cast<size_t>(got);
}

size_t RacePacketConn::ReadErrorQueue(size_t lane) {
  int fd = lanes_[lane].own->native_handle();
  size_t read = 0;
  for (;;) {
    sockaddr_storage about{};
    uint8_t head[64];
    alignas(cmsghdr) uint8_t control[256];
    iovec iov{head, sizeof head};
    msghdr m{};
    m.msg_name = &about;
    m.msg_namelen = sizeof about;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    if (::recvmsg(fd, &m, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) {
      if (errno == EINTR) continue;
      return read;
    }
    ++read;
    int err = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
      if ((c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVERR) ||
          (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_RECVERR)) {
        sock_extended_err e;
        std::memcpy(&e, CMSG_DATA(c), sizeof e);
        err = static_cast<int>(e.ee_errno);
      }
    }
    int path = PathFrom(lane, about);
    if (path < 0 || err == 0) continue;
    path_stats_[path].read_errno = err;
    ++path_stats_[path].read_error;
  }
}

int RacePacketConn::PathFrom(size_t lane, const sockaddr_storage& from) const {
  for (int p : lanes_[lane].paths) {
    if (SameSockaddr(path_address_[static_cast<size_t>(p)].sa, from)) return p;
  }
  return -1;
}

bool RacePacketConn::TryWrite(int path, const QueuedDatagram& d) {
  auto& stats = path_stats_[path];
  if (d.deadline && *d.deadline <= adapter::Clock::now()) {
    ++stats.write_error;
    ReportWrite(path, adapter::ErrDeadline());
    return true;
  }
  const auto& conn = lanes_[static_cast<size_t>(lane_of_[path])].conn;
  conn->SetWriteDeadline(d.deadline);
  std::optional<Result<size_t>> written = TrySendNow(conn->NativeHandle(), *d.data);
  if (!written) return false;
  CountWrite(path, written->ok() ? Error() : written->error());
  return true;
}

asio::awaitable<void> RacePacketConn::RunWriter(std::shared_ptr<RacePacketConn> self, size_t lane) {
  auto& queue = *self->lanes_[lane].queue;
  auto conn = self->lanes_[lane].conn;
  int path = self->lanes_[lane].paths.front();
  for (;;) {
    auto popped = co_await queue.Pop();
    if (popped.status != QueueStatus::kOk || self->closed_) break;
    QueuedDatagram& d = *popped.value;
    if (self->TryWrite(path, d)) continue;
    // The socket's send buffer is full: the one case that waits.
    Result<size_t> written = co_await conn->Write(*d.data);
    if (!written && self->closed_) break;
    self->CountWrite(path, written ? Error() : written.error());
  }
}

asio::awaitable<void> RacePacketConn::RunReader(std::shared_ptr<RacePacketConn> self, size_t lane) {
  auto conn = self->lanes_[lane].conn;
  int path = self->lanes_[lane].paths.front();
  auto& stats = self->path_stats_[path];
  std::array<uint8_t, kMaxFrameSize> buf;
  for (;;) {
    Result<size_t> n = co_await conn->Read(buf);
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
  for (size_t i = 0; i < lane_count_; ++i) {
    if (auto& q = lanes_[i].queue) {
      q->Close();
      q->Clear();
    }
  }
  incoming_->Close();
  incoming_->Clear();
  read_wake_->Close();
  Error first;
  for (size_t i = 0; i < lane_count_; ++i) {
    Error err = lanes_[i].conn->Close();
    if (err && !first) first = err;
  }
  // The copies close on the strand that reads and writes them, which ends
  // their waits.
  asio::dispatch(executor_, [self = shared_from_this()] {
    for (size_t i = 0; i < self->lane_count_; ++i) {
      Lane& l = self->lanes_[i];
      l.held.clear();
      boost::system::error_code ec;
      if (l.own) l.own->close(ec);
    }
  });
  if (on_close_) on_close_();
  return first;
}

Socksaddr RacePacketConn::LocalAddr() const {
  for (int lane : lane_of_) {
    if (lane >= 0) return lanes_[static_cast<size_t>(lane)].conn->LocalAddr();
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
  s.ForeignSourceDrops = foreign_source_drops_;
  return s;
}

}  // namespace corvane::tarvorace
