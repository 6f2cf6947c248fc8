#include "vantrell/core/tcp_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/transparent.h"
#include "vantrell/core/upstream.h"

namespace vantrell {

struct TcpRelay::Conn {
  struct End {
    Conn* conn;
    bool client;
    uint32_t interest = EPOLLIN;
  };
  struct Direction {
    int from = -1, to = -1;
    char* buffer = nullptr;
    uint32_t filled = 0, sent = 0;
    bool blocked = false;  // waiting until `to` takes the rest
    bool eof = false;      // `from` has sent all it will; `to` was told
    // A burst in progress moves through a pipe: `piped` bytes wait in it.
    int pipe[2] = {-1, -1};
    uint32_t piped = 0;
    std::atomic<uint64_t> bytes{0};
  };
  int client = -1, proxy = -1;
  End client_end{this, true}, proxy_end{this, false};
  Direction up, down;  // client to proxy, proxy to client
  bool closing = false;
  uint64_t number = 0, started = 0;
  uint32_t pid = 0, proxy_config_id = 0, rule_id = 0;
  uint16_t dest_port = 0, client_port = 0;
  Address dest;
  Worker* worker = nullptr;
  std::list<Conn*>::iterator pos;
};

struct TcpRelay::Worker {
  int ep = -1;
  int wake = -1;
  std::thread thread;
  // Connections handed over, added to the wait by the worker itself, so that
  // no event of one can come before both of its sockets are watched.
  std::mutex mu;
  std::vector<Conn*> incoming;
  bool stop = false;
};

namespace {

constexpr int kSetupTimeoutMs = 30000;
constexpr int kKeepAliveIdleMs = 300000;
constexpr int kKeepAliveIntervalMs = 1000;
// Bursts of at least this size keep their buffer and read again at once.
constexpr uint32_t kBurst = 16384;
// Reads one direction makes per readiness before the others get their turn.
constexpr int kReadsPerWake = 8;
// What one splice moves at most, and the pipe's size asked for (the system
// caps it for the unprivileged).
constexpr size_t kSpliceChunk = 262144;

bool ToAddress(const sockaddr_storage& ss, Address* a, uint16_t* port) {
  if (ss.ss_family == AF_INET) {
    const auto* s4 = reinterpret_cast<const sockaddr_in*>(&ss);
    *a = Address::V4(s4->sin_addr.s_addr);
    *port = ntohs(s4->sin_port);
    return true;
  }
  if (ss.ss_family == AF_INET6) {
    const auto* s6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    *a = Address::V6(s6->sin6_addr.s6_addr);
    *port = ntohs(s6->sin6_port);
    return true;
  }
  return false;
}

int OpenListener(bool v6) {
  int fd = OpenOwnSocket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  if (v6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
  (void)tarvo::platform::SetTransparent(fd, !v6, v6, false);
  return fd;
}

bool BindLoopback(int fd, bool v6) {
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(kTcpRelayPort);
    a.sin6_addr = in6addr_loopback;
    return bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kTcpRelayPort);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
}

void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

int WorkerCount() {
  long n = sysconf(_SC_NPROCESSORS_ONLN) / 2;
  return static_cast<int>(std::clamp<long>(n, 2, 8));
}

}  // namespace

RelayBuffers::Item RelayBuffers::Make() { return new (std::nothrow) char[kRelayBufferSize]; }

void RelayBuffers::Drop(Item buffer) { delete[] buffer; }

RelayPipes::Item RelayPipes::Make() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return kNone;
  fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(kSpliceChunk));
  return {fds[0], fds[1]};
}

void RelayPipes::Drop(Item pipe) {
  close(pipe.read);
  close(pipe.write);
}

TcpRelay::TcpRelay(Core& core) : core_(core) {}

TcpRelay::~TcpRelay() { Stop(); }

bool TcpRelay::Start() {
  if (open_.load()) return true;
  wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) return false;
  listen4_ = OpenListener(false);
  if (listen4_ < 0) {
    LogMessage("Socket creation failed (%d)", errno);
  } else if (!BindLoopback(listen4_, false)) {
    LogMessage("Bind failed (%d)", errno);
    close(listen4_);
    listen4_ = -1;
  } else if (listen(listen4_, SOMAXCONN) != 0) {
    LogMessage("Listen failed (%d)", errno);
    close(listen4_);
    listen4_ = -1;
  }
  if (listen4_ >= 0) {
    listen6_ = OpenListener(true);
    if (listen6_ >= 0) {
      if (!BindLoopback(listen6_, true) || listen(listen6_, SOMAXCONN) != 0) {
        LogMessage("IPv6 listen failed (%d)", errno);
        close(listen6_);
        listen6_ = -1;
      } else {
        // The steering delivers to ::1 alone, and a transparent listener on
        // every address would take connections from other hosts too: the
        // line names the address it really has.
        LogMessage("Local proxy IPv6 listening on [::1]:%d", kTcpRelayPort);
      }
    }
    LogMessage("Local proxy listening on port %d", kTcpRelayPort);
  }

  const int count = worker_override_ >= 0 ? worker_override_ : WorkerCount();
  for (int i = 0; i < count; ++i) {
    auto w = std::make_unique<Worker>();
    w->ep = epoll_create1(EPOLL_CLOEXEC);
    w->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    if (w->ep < 0 || w->wake < 0 || epoll_ctl(w->ep, EPOLL_CTL_ADD, w->wake, &ev) != 0) {
      if (w->ep >= 0) close(w->ep);
      if (w->wake >= 0) close(w->wake);
      break;
    }
    Worker* raw = w.get();
    try {
      w->thread = std::thread([this, raw] { WorkerLoop(raw); });
    } catch (const std::system_error&) {
      close(w->ep);
      close(w->wake);
      break;
    }
    workers_.push_back(std::move(w));
  }
  open_.store(true);
  if (listen4_ >= 0) {
    try {
      listener_ = std::thread([this] { ListenLoop(); });
    } catch (const std::system_error&) {
      // no relayed TCP this run, as with a port that would not bind
    }
  }
  return true;
}

void TcpRelay::ListenLoop() {
  while (core_.frame.running.load(std::memory_order_acquire) != 0) {
    pollfd p[3] = {{wake_, POLLIN, 0}, {listen4_, POLLIN, 0}, {listen6_, POLLIN, 0}};
    int n = poll(p, listen6_ >= 0 ? 3 : 2, 1000);
    ReapSetups(false);
    if (p[0].revents != 0) break;
    if (n <= 0) continue;
    if (p[1].revents & POLLIN) Accept(listen4_, false);
    if (listen6_ >= 0 && (p[2].revents & POLLIN)) Accept(listen6_, true);
  }
}

void TcpRelay::Accept(int listener, bool v6) {
  sockaddr_storage peer{}, local{};
  socklen_t len = sizeof(peer);
  int fd = accept4(listener, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
  if (fd < 0) {
    // Out of descriptors the connection stays in the backlog and the listener
    // stays readable: wait a little instead of spinning on it.
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      pollfd wake{wake_, POLLIN, 0};
      poll(&wake, 1, 100);
    }
    return;
  }
  uint32_t mark = kOwnSocketMark;
  setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof(mark));
  len = sizeof(local);
  Handover h;
  h.client = fd;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 ||
      !ToAddress(peer, &h.client_addr, &h.client_port) || !ToAddress(local, &h.dest, &h.dest_port)) {
    close(fd);
    return;
  }
  // Only a connection the steering brought: the flow of the peer's port, from
  // the peer's address, to the address the connection arrived for.
  auto flow = core_.flows.FindTcpFlow(h.client_port, v6, NowMs());
  if (!flow || !(flow->client == h.client_addr) || !(flow->dest == h.dest) ||
      flow->dest_port != h.dest_port) {
    close(fd);
    return;
  }
  h.proxy_config_id = flow->proxy_config_id;
  h.pid = flow->pid;
  h.rule_id = flow->rule_id;
  Setup* slot;
  {
    std::lock_guard lock(setup_mu_);
    setups_.emplace_back();
    slot = &setups_.back();
    slot->client = fd;
  }
  live_setups_.fetch_add(1);
  try {
    slot->thread = std::thread([this, slot, h] { SetupThread(slot, h); });
  } catch (const std::system_error&) {
    live_setups_.fetch_sub(1);
    std::lock_guard lock(setup_mu_);
    close(fd);
    for (auto it = setups_.begin(); it != setups_.end(); ++it) {
      if (&*it == slot) {
        setups_.erase(it);
        break;
      }
    }
  }
}

void TcpRelay::SetSlotSockets(Setup* slot, int client, int proxy) {
  std::lock_guard lock(setup_mu_);
  slot->client = client;
  slot->proxy = proxy;
}

void TcpRelay::CloseSlotSocket(int* fd, bool abort) {
  std::lock_guard lock(setup_mu_);
  if (*fd < 0) return;
  if (abort) {
    AbortClose(*fd);
  } else {
    close(*fd);
  }
  *fd = -1;
}

bool TcpRelay::OpenTunnel(Setup* slot, const Handover& h, int* proxy_out, std::string* early) {
  auto config = core_.proxies.Find(h.proxy_config_id);
  if (!config || config->host.empty() || config->port == 0) {
    LogMessage("[RELAY] No proxy config (id=%u) - dropping connection", h.proxy_config_id);
    CloseSlotSocket(&slot->client, false);
    return false;
  }
  uint32_t ip = config->proxy_ipv4 != 0 ? config->proxy_ipv4 : ResolveIpv4(config->host.c_str());
  if (ip == 0) {
    CloseSlotSocket(&slot->client, false);
    return false;
  }
  int proxy = OpenOwnSocket(AF_INET, SOCK_STREAM);
  if (proxy < 0) {
    LogMessage("Socket creation failed (%d)", errno);
    CloseSlotSocket(&slot->client, false);
    return false;
  }
  SetSlotSockets(slot, h.client, proxy);
  const int size = RelaySocketBufferBytes(live_connections_.load());
  TuneTcpSocket(proxy, size, kSetupTimeoutMs);
  TuneTcpSocket(h.client, size, kSetupTimeoutMs);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(config->port);
  to.sin_addr.s_addr = ip;
  bool connected = false;
  while (!connected) {
    connected = connect(proxy, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0;
    if (!connected && errno != EINTR) break;
  }
  if (!connected) {
    LogMessage("[RELAY] Failed to connect to proxy %s:%d (%d)", config->host.c_str(), config->port, errno);
    CloseSlotSocket(&slot->proxy, false);
    CloseSlotSocket(&slot->client, false);
    return false;
  }
  std::string name;
  if (config->send_domain != 0) {
    char found[256];
    if (core_.LookupName(h.dest, found) && PlainHostName(found)) name = found;
  }
  int result;
  if (config->type == ProxyType::kSocks5) {
    if (!name.empty()) {
      result = Socks5ConnectDomain(proxy, name, h.dest_port, *config);
    } else if (h.dest.v6) {
      result = Socks5ConnectIpv6(proxy, h.dest.bytes, h.dest_port, *config);
    } else {
      result = Socks5ConnectIpv4(proxy, h.dest.v4(), h.dest_port, *config);
    }
  } else {
    result = HttpConnect(proxy, h.dest, h.dest_port, name, *config, early);
  }
  if (result != 0) {
    CloseSlotSocket(&slot->client, true);
    CloseSlotSocket(&slot->proxy, false);
    return false;
  }
  *proxy_out = proxy;
  return true;
}

void TcpRelay::SetupThread(Setup* slot, Handover h) {
  int proxy = -1;
  std::string early;
  if (OpenTunnel(slot, h, &proxy, &early)) {
    // What the proxy sent with its reply head belongs to the client first.
    bool ok = true;
    size_t off = 0;
    while (ok && off < early.size()) {
      ssize_t n = send(h.client, early.data() + off, early.size() - off, MSG_NOSIGNAL);
      ok = n > 0 || (n < 0 && errno == EINTR);
      if (n > 0) off += static_cast<size_t>(n);
    }
    SetSocketTimeouts(h.client, 0);
    SetSocketTimeouts(proxy, 0);
    SetKeepAlive(h.client, kKeepAliveIdleMs, kKeepAliveIntervalMs);
    SetKeepAlive(proxy, kKeepAliveIdleMs, kKeepAliveIntervalMs);
    if (!ok || core_.frame.running.load() == 0) {
      CloseSlotSocket(&slot->proxy, false);
      CloseSlotSocket(&slot->client, false);
    } else if (!workers_.empty()) {
      HandToWorker(slot, h, proxy, early.size());
    } else {
      CopyPair(slot, h, proxy);
    }
  }
  live_setups_.fetch_sub(1);
  std::lock_guard lock(setup_mu_);
  slot->done = true;
}

void TcpRelay::HandToWorker(Setup* slot, const Handover& h, int proxy, uint64_t early_bytes) {
  auto* c = new Conn;
  c->client = h.client;
  c->proxy = proxy;
  c->up.from = c->down.to = h.client;
  c->up.to = c->down.from = proxy;
  c->down.bytes.store(early_bytes);
  c->number = connection_numbers_.fetch_add(1) + 1;
  c->started = NowMs();
  c->pid = h.pid;
  c->proxy_config_id = h.proxy_config_id;
  c->rule_id = h.rule_id;
  c->dest = h.dest;
  c->dest_port = h.dest_port;
  c->client_port = h.client_port;
  c->worker = workers_[next_worker_.fetch_add(1) % workers_.size()].get();
  SetNonBlocking(h.client);
  SetNonBlocking(proxy);
  {
    std::lock_guard lock(setup_mu_);
    slot->client = slot->proxy = -1;  // the worker's now
  }
  {
    std::lock_guard lock(relay_mu_);
    conns_.push_front(c);
    c->pos = conns_.begin();
  }
  live_connections_.fetch_add(1);
  {
    std::lock_guard lock(c->worker->mu);
    c->worker->incoming.push_back(c);
  }
  uint64_t one = 1;
  (void)!write(c->worker->wake, &one, sizeof(one));
}

void TcpRelay::CopyPair(Setup* slot, const Handover& h, int proxy) {
  const int client = h.client;
  auto copy = [](int from, int to) {
    std::unique_ptr<char[]> buf(new (std::nothrow) char[131072]);
    ssize_t n_last = -1;
    while (buf) {
      ssize_t n = recv(from, buf.get(), 131072, 0);
      if (n < 0 && errno == EINTR) continue;
      n_last = n;
      if (n <= 0) break;
      ssize_t off = 0;
      while (off < n) {
        ssize_t k = send(to, buf.get() + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) break;
        off += k;
      }
      if (off < n) {
        // The receiving side is gone: nothing more can pass either way.
        shutdown(from, SHUT_RDWR);
        shutdown(to, SHUT_RDWR);
        return;
      }
    }
    // This side has said all it will: tell the other side and let the
    // other direction run until it ends too (a client that half-closes
    // still waits for its answer). A failed read ends both directions.
    if (buf && n_last == 0) {
      shutdown(to, SHUT_WR);
      return;
    }
    shutdown(from, SHUT_RDWR);
    shutdown(to, SHUT_RDWR);
  };
  std::thread other;
  try {
    other = std::thread([&copy, client, proxy] { copy(client, proxy); });
  } catch (const std::system_error&) {
    CloseSlotSocket(&slot->proxy, false);
    CloseSlotSocket(&slot->client, false);
    return;
  }
  copy(proxy, client);
  other.join();
  CloseSlotSocket(&slot->proxy, false);
  CloseSlotSocket(&slot->client, false);
  core_.flows.RemoveTcpFlowTo(h.client_port, h.dest.v6, h.dest, h.dest_port);
}

void TcpRelay::ReapSetups(bool all) {
  std::list<Setup> finished;
  {
    std::lock_guard lock(setup_mu_);
    for (auto it = setups_.begin(); it != setups_.end();) {
      auto next = std::next(it);
      if (all || it->done) finished.splice(finished.end(), setups_, it);
      it = next;
    }
  }
  for (auto& s : finished) {
    if (s.thread.joinable()) s.thread.join();
  }
}

namespace {

enum class Flow { kIdle, kBlocked, kEnded };

}  // namespace

void TcpRelay::WorkerLoop(Worker* w) {
  using Direction = Conn::Direction;
  // splice into a socket whose peer has gone raises SIGPIPE (it has no
  // MSG_NOSIGNAL), whose default would end the host program: held back on
  // this thread for good, and taken back after a failed splice.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  auto take_back_signal = [&pipe_signal] {
    timespec now{};
    sigtimedwait(&pipe_signal, nullptr, &now);
  };
  // Sends what waits in the pipe; kBlocked while `to` is full.
  auto flush_pipe = [&take_back_signal](Direction& d) {
    while (d.piped > 0) {
      ssize_t k = splice(d.pipe[0], nullptr, d.to, nullptr, d.piped, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (k > 0) {
        d.piped -= static_cast<uint32_t>(k);
        d.bytes.fetch_add(static_cast<uint64_t>(k), std::memory_order_relaxed);
        continue;
      }
      if (k < 0 && errno == EINTR) continue;
      if (k < 0 && errno == EAGAIN) {
        d.blocked = true;
        return Flow::kBlocked;
      }
      if (k < 0 && errno == EPIPE) take_back_signal();
      return Flow::kEnded;
    }
    d.blocked = false;
    return Flow::kIdle;
  };
  // Sends what the last receive left; kBlocked while `to` is full.
  auto flush = [&flush_pipe](Direction& d) {
    if (d.piped > 0) return flush_pipe(d);
    while (d.sent < d.filled) {
      ssize_t k = send(d.to, d.buffer + d.sent, d.filled - d.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (k > 0) {
        d.sent += static_cast<uint32_t>(k);
        d.bytes.fetch_add(static_cast<uint64_t>(k), std::memory_order_relaxed);
        continue;
      }
      if (k < 0 && errno == EINTR) continue;
      if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        d.blocked = true;
        return Flow::kBlocked;
      }
      return Flow::kEnded;
    }
    d.blocked = false;
    return Flow::kIdle;
  };
  // A burst (a read that filled the buffer) goes on through a pipe, with no
  // copy through user space; small messages stay on the buffer, where one
  // receive and one send cost less than two splices.
  auto pump = [this, &flush](Direction& d) {
    for (int i = 0; i < kReadsPerWake; ++i) {
      const bool piping = d.pipe[0] >= 0;
      if (!piping && d.buffer == nullptr && (d.buffer = pool_.Take()) == nullptr) return Flow::kEnded;
      ssize_t n = piping ? splice(d.from, nullptr, d.pipe[1], nullptr, kSpliceChunk,
                                  SPLICE_F_MOVE | SPLICE_F_NONBLOCK)
                         : recv(d.from, d.buffer, kRelayBufferSize, MSG_DONTWAIT);
      if (n == 0) {
        // Passed on as a half-close: the other direction may still carry
        // the answer the sender waits for.
        d.eof = true;
        shutdown(d.to, SHUT_WR);
        break;
      }
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return Flow::kEnded;
        break;
      }
      if (piping) {
        d.piped = static_cast<uint32_t>(n);
      } else {
        d.filled = static_cast<uint32_t>(n);
        d.sent = 0;
      }
      Flow f = flush(d);
      if (f != Flow::kIdle) return f;
      if (static_cast<uint32_t>(n) < kBurst) break;
      if (!piping && splice_ && static_cast<size_t>(n) == kRelayBufferSize && pipes_.Take(d.pipe)) {
        pool_.Give(d.buffer);
        d.buffer = nullptr;
      }
    }
    // Idle: the buffer or pipe goes back until the next burst.
    pool_.Give(d.buffer);
    d.buffer = nullptr;
    pipes_.Give(d.pipe);
    return Flow::kIdle;
  };
  auto rearm = [w](Conn* c, Conn::End& end, int fd) {
    const Direction& reading = end.client ? c->up : c->down;
    const Direction& writing = end.client ? c->down : c->up;
    uint32_t want = (reading.blocked || reading.eof ? 0u : static_cast<uint32_t>(EPOLLIN)) |
                    (writing.blocked ? static_cast<uint32_t>(EPOLLOUT) : 0u);
    if (want == end.interest) return;
    end.interest = want;
    epoll_event ev{};
    ev.events = want;
    ev.data.ptr = &end;
    epoll_ctl(w->ep, EPOLL_CTL_MOD, fd, &ev);
  };

  epoll_event events[64];
  bool stop = false;
  while (!stop) {
    int n = epoll_wait(w->ep, events, 64, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    std::vector<Conn*> ended;
    for (int i = 0; i < n; ++i) {
      if (events[i].data.ptr == nullptr) {
        uint64_t count;
        (void)!read(w->wake, &count, sizeof(count));
        std::vector<Conn*> fresh;
        {
          std::lock_guard lock(w->mu);
          fresh.swap(w->incoming);
          stop = w->stop;
        }
        for (Conn* c : fresh) {
          epoll_event add{};
          add.events = EPOLLIN;
          add.data.ptr = &c->client_end;
          bool ok = epoll_ctl(w->ep, EPOLL_CTL_ADD, c->client, &add) == 0;
          add.data.ptr = &c->proxy_end;
          if (!ok || epoll_ctl(w->ep, EPOLL_CTL_ADD, c->proxy, &add) != 0) {
            CloseConn(c);
            ended.push_back(c);
          }
        }
        continue;
      }
      auto* end = static_cast<Conn::End*>(events[i].data.ptr);
      Conn* c = end->conn;
      if (c->closing) continue;
      const uint32_t ev = events[i].events;
      Direction& reading = end->client ? c->up : c->down;
      Direction& writing = end->client ? c->down : c->up;
      bool over = (ev & EPOLLERR) != 0;
      if (!over && (ev & EPOLLOUT) && writing.blocked) {
        Flow f = flush(writing);
        if (f == Flow::kIdle) f = pump(writing);
        over = f == Flow::kEnded;
      }
      if (!over && (ev & (EPOLLIN | EPOLLHUP))) {
        if (!reading.blocked && !reading.eof) {
          over = pump(reading) == Flow::kEnded;
        } else if (ev & EPOLLHUP) {
          over = true;
        }
      }
      // Both sides have said all they will.
      if (!over && c->up.eof && c->down.eof) over = true;
      if (over) {
        CloseConn(c);
        ended.push_back(c);
        continue;
      }
      rearm(c, c->client_end, c->client);
      rearm(c, c->proxy_end, c->proxy);
    }
    for (Conn* c : ended) FreeConn(c);
  }
}

// A failure on either side, or both sides done, ends the connection and
// the flow; one side's half-close alone is passed on (see the pump).
void TcpRelay::CloseConn(Conn* c) {
  c->closing = true;
  shutdown(c->client, SHUT_RDWR);
  shutdown(c->proxy, SHUT_RDWR);
  if (c->worker != nullptr) {
    epoll_ctl(c->worker->ep, EPOLL_CTL_DEL, c->client, nullptr);
    epoll_ctl(c->worker->ep, EPOLL_CTL_DEL, c->proxy, nullptr);
  }
  {
    std::lock_guard lock(relay_mu_);
    conns_.erase(c->pos);
  }
  core_.flows.RemoveTcpFlowTo(c->client_port, c->dest.v6, c->dest, c->dest_port);
}

void TcpRelay::FreeConn(Conn* c) {
  close(c->client);
  close(c->proxy);
  pool_.Give(c->up.buffer);
  pool_.Give(c->down.buffer);
  for (Conn::Direction* d : {&c->up, &c->down}) {
    if (d->piped > 0) {
      close(d->pipe[0]);
      close(d->pipe[1]);
    } else {
      pipes_.Give(d->pipe);
    }
  }
  delete c;
  live_connections_.fetch_sub(1);
}

void TcpRelay::Stop() {
  if (!open_.exchange(false)) return;
  uint64_t one = 1;
  if (wake_ >= 0) (void)!write(wake_, &one, sizeof(one));
  if (listener_.joinable()) listener_.join();
  if (listen4_ >= 0) close(listen4_);
  if (listen6_ >= 0) close(listen6_);
  listen4_ = listen6_ = -1;
  // Set-up threads wait in connects, handshakes and copies: shut their
  // sockets down so that every wait ends, then join them.
  {
    std::lock_guard lock(setup_mu_);
    for (auto& s : setups_) {
      if (s.client >= 0) shutdown(s.client, SHUT_RDWR);
      if (s.proxy >= 0) shutdown(s.proxy, SHUT_RDWR);
    }
  }
  ReapSetups(true);
  for (auto& w : workers_) {
    {
      std::lock_guard lock(w->mu);
      w->stop = true;
      w->incoming.clear();  // still listed: closed below
    }
    (void)!write(w->wake, &one, sizeof(one));
  }
  for (auto& w : workers_) {
    if (w->thread.joinable()) w->thread.join();
  }
  // Nothing runs now: what the workers still held is closed here.
  std::vector<Conn*> left;
  {
    std::lock_guard lock(relay_mu_);
    left.assign(conns_.begin(), conns_.end());
  }
  for (Conn* c : left) {
    CloseConn(c);
    FreeConn(c);
  }
  for (auto& w : workers_) {
    close(w->ep);
    close(w->wake);
  }
  workers_.clear();
  if (wake_ >= 0) close(wake_);
  wake_ = -1;
  pool_.Clear();
  pipes_.Clear();
}

uint32_t TcpRelay::List(flow_info* records, uint32_t room) {
  const uint64_t now = NowMs();
  std::lock_guard lock(relay_mu_);
  uint32_t n = 0;
  for (Conn* c : conns_) {
    if (n >= room) break;
    flow_info& r = records[n++];
    std::memset(&r, 0, sizeof(r));
    r.id = c->number;
    r.pid = c->pid;
    r.proxy_config_id = c->proxy_config_id;
    r.rule_id = c->rule_id;
    r.age_ms = static_cast<uint32_t>(now - c->started);
    r.bytes_up = c->up.bytes.load(std::memory_order_relaxed);
    r.bytes_down = c->down.bytes.load(std::memory_order_relaxed);
    r.dest_port = c->dest_port;
    r.is_ipv6 = c->dest.v6 ? 1 : 0;
    std::memcpy(r.dest_addr, c->dest.bytes, c->dest.v6 ? 16 : 4);
  }
  return n;
}

}  // namespace vantrell
