/*
 * Runs a Device on real descriptors: a UDP socket, a tun device and a timer. Three threads feed
 * the one device under mu_, and after each input Flush takes out what the device produced and
 * writes it once the lock is released. Up opens the socket and starts the receiving thread, Down
 * stops both, and Close also ends the tun and timer threads. Reads that block are ended through
 * wake pipes, not by closing descriptors under a reader. Where both locks are needed, updown_mu_
 * is taken before mu_.
 */
#include "wireguard/driver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarvo::wireguard {
namespace {

// Reads errno, so call it before anything else that may overwrite it, such as close.
Error Errno(const char* what) { return Errorf("{}: {}", what, std::strerror(errno)); }

// Resetting to -1 makes a second call harmless; a stale number might by then belong to another
// descriptor.
void ClosePipe(int p[2]) {
  for (int i = 0; i < 2; ++i) {
    if (p[i] >= 0) ::close(p[i]);
    p[i] = -1;
  }
}

bool MakePipe(int p[2]) { return ::pipe2(p, O_CLOEXEC | O_NONBLOCK) == 0; }

// Nothing reads the byte back, so the pipe stays readable and later waits on it fail at once until
// a new pipe is made.
void Wake(int p[2]) {
  if (p[1] >= 0) {
    char c = 1;
    [[maybe_unused]] ssize_t n = ::write(p[1], &c, 1);
  }
}

// Waits until `fd` has `events` or the wake pipe fired; false for the latter.
bool WaitFor(int fd, int wake, short events) {
  for (;;) {
    pollfd p[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    int n = ::poll(p, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    // The wake pipe is looked at first, so closing wins over data that is also ready.
    if (n < 0 || p[1].revents != 0) return false;
    // Error events count as ready too; the caller's read then reports them.
    if (p[0].revents != 0) return true;
  }
}

}  // namespace

// --- StdBind ---

StdBind::StdBind(std::function<Error(int fd)> control) : control_(std::move(control)) {}

// Wakes nobody, so the reader must have left before this runs.
StdBind::~StdBind() {
  if (fd_ >= 0) ::close(fd_);
  ClosePipe(wake_);
}

// Port 0 lets the system choose; the result is the port really bound. After a failure fd_ stays
// -1, and Send and Receive report a closed bind.
Result<uint16_t> StdBind::Open(uint16_t port) {
  std::lock_guard lock(mu_);
  // The previous period's socket goes only now: its reader has left by
  // the time the device opens the bind again.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  ClosePipe(wake_);
  if (!MakePipe(wake_)) return Errno("pipe");
  v6_ = true;
  int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    v6_ = false;
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  }
  if (fd < 0) return Errno("socket");
  int zero = 0;
  // With this off, one socket serves both families, and IPv4 peers appear as mapped addresses.
  if (v6_) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof(zero));
  // Room for bursts while the device is busy with a handshake.
  int size = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
  // Runs before bind, so options that affect binding can be set here. An error gives up the
  // socket.
  if (control_) {
    if (Error err = control_(fd)) {
      ::close(fd);
      return err;
    }
  }
  sockaddr_storage ss{};
  socklen_t len;
  if (v6_) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    len = sizeof(*a);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    len = sizeof(*a);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    // Built before the close, which could change errno.
    Error err = Errno("listen udp");
    ::close(fd);
    return err;
  }
  fd_ = fd;
  return ntohs(v6_ ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                   : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

// The descriptors are copied under the lock and waited on outside it, so Send and Close are not
// held up. The copies stay valid because Close leaves the socket open.
Result<size_t> StdBind::Receive(std::span<uint8_t> buf, UdpAddr* from) {
  int fd;
  int wake;
  {
    std::lock_guard lock(mu_);
    fd = fd_;
    wake = wake_[0];
  }
  if (fd < 0) return Error::New("bind is closed");
  for (;;) {
    if (!WaitFor(fd, wake, POLLIN)) return Error::New("bind is closed");
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss), &len);
    if (n < 0) {
      // Poll can report a datagram that is gone by the time it is read; without MSG_DONTWAIT the
      // call would then block where the wake pipe can't reach it.
      if (errno == EAGAIN || errno == EINTR) continue;
      return size_t{0};  // an ICMP error of an earlier send: nothing to read
    }
    if (ss.ss_family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      std::array<uint8_t, 16> b;
      std::memcpy(b.data(), &a->sin6_addr, 16);
      from->ip = IPAddr::From16(b).Unmap();
      from->port = ntohs(a->sin6_port);
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      std::array<uint8_t, 4> b;
      std::memcpy(b.data(), &a->sin_addr, 4);
      from->ip = IPAddr::From4(b);
      from->port = ntohs(a->sin_port);
    }
    // The device drops messages with reserved bytes set, so they are zeroed before it sees them.
    PutReserved(buf.first(static_cast<size_t>(n)), Reserved{});
    return static_cast<size_t>(n);
  }
}

// Writes the reserved bytes into the caller's buffer, and only for an endpoint that matches in
// both address and port.
Error StdBind::Send(std::span<uint8_t> msg, const UdpAddr& to) {
  int fd;
  {
    std::lock_guard lock(mu_);
    fd = fd_;
    for (const auto& [ep, r] : reserved_) {
      if (ep == to) PutReserved(msg, r);
    }
  }
  if (fd < 0) return Error::New("bind is closed");
  sockaddr_storage ss{};
  socklen_t len;
  if (v6_) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(to.port);
    std::memcpy(&a->sin6_addr, to.ip.As16().data(), 16);  // IPv4 as its mapped form
    a->sin6_scope_id = to.ip.zone();
    len = sizeof(*a);
  } else {
    if (!to.ip.Is4()) return Error::New("no IPv6 socket");
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(to.port);
    auto b = to.ip.As4();
    std::memcpy(&a->sin_addr, b.data(), 4);
    len = sizeof(*a);
  }
  if (::sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&ss), len) < 0)
    return Errno("send");
  return {};
}

// Holds one entry per endpoint, the latest value replacing the earlier one. Entries outlast Close
// and Open.
void StdBind::SetReservedForEndpoint(const UdpAddr& endpoint, const Reserved& reserved) {
  std::lock_guard lock(mu_);
  for (auto& [ep, r] : reserved_) {
    if (ep == endpoint) {
      r = reserved;
      return;
    }
  }
  reserved_.emplace_back(endpoint, reserved);
}

// Only wakes the reader. Closing the socket here could let its number be reused while the reader
// still holds a copy.
void StdBind::Close() {
  std::lock_guard lock(mu_);
  Wake(wake_);
}

// --- FdTun ---

FdTun::FdTun(int fd) : fd_(fd) { MakePipe(wake_); }

// The tun descriptor is not closed here; it stays with whoever passed it in.
FdTun::~FdTun() { ClosePipe(wake_); }

// The descriptor must be non-blocking: the wake pipe is watched only after EAGAIN, so a blocking
// read could not be ended by Close.
Result<size_t> FdTun::Read(std::span<uint8_t> buf) {
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EAGAIN && errno != EINTR) return Errno("read tun");
    if (!WaitFor(fd_, wake_[0], POLLIN)) return Error::New("tun is closed");
  }
}

Error FdTun::Write(std::span<const uint8_t> packet) {
  // A full queue loses the packet without an error, as an IP network may.
  if (::write(fd_, packet.data(), packet.size()) < 0 && errno != EAGAIN) return Errno("write tun");
  return {};
}

void FdTun::Close() { Wake(wake_); }

// --- Driver ---

Driver::Driver(Options options)
    : options_(std::move(options)), device_(Device::Options{nullptr, options_.mtu}) {
  // The tun and timer threads live from here to Close, across any number of Up and Down calls.
  tun_thread_ = std::thread([this] { TunLoop(); });
  timer_thread_ = std::thread([this] { TimerLoop(); });
}

Driver::~Driver() { Close(); }

// Takes the lock held and returns with it released, so slow writes don't stall the other threads.
// Output of two threads may therefore interleave.
void Driver::Flush(std::unique_lock<std::mutex>& lock) {
  std::vector<Device::Datagram> datagrams;
  std::vector<std::vector<uint8_t>> packets;
  Device::Datagram d;
  while (device_.PollDatagram(&d)) datagrams.push_back(std::move(d));
  std::vector<uint8_t> p;
  while (device_.PollPacket(&p)) packets.push_back(std::move(p));
  auto next = device_.NextTimer();
  // Wakes the timer thread only for an earlier deadline: if it sleeps until 25 s and a retry is
  // due at 5 s, it must be told. A later one is picked up when it next wakes.
  if (next && (!timer_target_ || *next < *timer_target_)) timer_cv_.notify_one();
  lock.unlock();
  for (auto& dg : datagrams) {
    if (Error err = options_.bind->Send(dg.data, dg.to); err && options_.debug) {
      options_.debug("failed to send to " + dg.to.String() + ": " + err.Text());
    }
  }
  for (auto& packet : packets) {
    if (Error err = options_.tun->Write(packet); err && options_.error) {
      options_.error("failed to write packet to tun device: " + err.Text());
    }
  }
}

void Driver::TunLoop() {
  std::vector<uint8_t> buf(65535);
  for (;;) {
    auto n = options_.tun->Read(buf);
    if (!n.ok()) break;
    if (*n == 0) continue;
    std::unique_lock lock(mu_);
    device_.SendPacket({buf.data(), *n}, Clock::now());
    Flush(lock);
  }
  if (options_.debug) options_.debug("routine: tun reader - stopped");
}

void Driver::ReceiveLoop() {
  std::vector<uint8_t> buf(65535);
  for (;;) {
    UdpAddr from;
    auto n = options_.bind->Receive(buf, &from);
    if (!n.ok()) break;
    // Also guards the look at buf[0] below.
    if (*n == 0) continue;
    auto now = Clock::now();
    std::unique_lock lock(mu_);
    // Judged by the first byte alone, before any check, so malformed messages count towards the
    // load too.
    if (buf[0] == kInitiation || buf[0] == kResponse) NoteHandshake(now);
    device_.ReceiveDatagram({buf.data(), *n}, from, now);
    Flush(lock);
  }
  if (options_.debug) options_.debug("routine: receive incoming - stopped");
}

void Driver::NoteHandshake(TimePoint now) {
  // Each handshake costs a few Diffie-Hellman operations; past a rate the
  // device answers only those that prove their source address with a
  // cookie, for a second after the rate falls again.
  if (now - handshake_window_start_ >= std::chrono::seconds(1)) {
    handshake_window_start_ = now;
    handshakes_in_window_ = 0;
  }
  if (++handshakes_in_window_ > kHandshakesUnderLoad) under_load_until_ = now + std::chrono::seconds(1);
  // Evaluated only when a handshake message arrives: the flag can stay set through a quiet spell,
  // and the next such message clears it.
  device_.SetUnderLoad(now < under_load_until_);
}

void Driver::TimerLoop() {
  std::unique_lock lock(mu_);
  while (!closed_) {
    timer_target_ = device_.NextTimer();
    if (timer_target_) {
      timer_cv_.wait_until(lock, *timer_target_);
    } else {
      timer_cv_.wait(lock);
    }
    if (closed_) break;
    // No deadline is being waited for while the timers run.
    timer_target_.reset();
    device_.OnTimer(Clock::now());
    Flush(lock);
    // Flush released the lock, which the loop condition and the wait both need.
    lock.lock();
  }
}

Error Driver::IpcSet(std::string_view text) {
  std::unique_lock lock(mu_);
  auto port_before = device_.listen_port();
  Error err = device_.IpcSet(text, Clock::now());
  bool rebind = up_ && device_.listen_port() != port_before;
  // Also releases mu_, which Down and Up lock themselves. The rebind happens even if the text
  // failed part way, and its error is reported only when there was none before.
  Flush(lock);
  if (rebind) {
    // A new port takes a new socket; the sessions survive only if the
    // peers follow, as after any move.
    Down();
    if (Error up = Up(); up && !err) err = up;
  }
  return err;
}

std::string Driver::IpcGet() {
  std::lock_guard lock(mu_);
  return device_.IpcGet();
}

Error Driver::Up() {
  std::lock_guard updown(updown_mu_);
  if (up_ || closed_) return {};
  uint16_t port;
  {
    std::lock_guard lock(mu_);
    port = device_.listen_port().value_or(0);
  }
  // The socket comes first because bringing the device up can queue an initiation, which Flush
  // sends at once.
  auto opened = options_.bind->Open(port);
  if (!opened.ok()) return opened.error();
  receive_thread_ = std::thread([this] { ReceiveLoop(); });
  std::unique_lock lock(mu_);
  port_ = *opened;
  device_.Up(Clock::now());
  up_ = true;
  Flush(lock);
  if (options_.debug) options_.debug("device up");
  return {};
}

void Driver::Down() {
  std::lock_guard updown(updown_mu_);
  if (!up_) return;
  {
    std::lock_guard lock(mu_);
    // The lock is dropped before the join below, since the receiving thread may need it to finish
    // its last datagram.
    device_.Down();
  }
  options_.bind->Close();
  if (receive_thread_.joinable()) receive_thread_.join();
  up_ = false;
  if (options_.debug) options_.debug("device down");
}

void Driver::Close() {
  // Called before taking updown_mu_, which Down locks itself.
  Down();
  std::lock_guard updown(updown_mu_);
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    // Set under mu_, so the timer thread can't check it and then miss the notification before it
    // waits.
    closed_ = true;
  }
  timer_cv_.notify_all();
  options_.tun->Close();
  if (tun_thread_.joinable()) tun_thread_.join();
  if (timer_thread_.joinable()) timer_thread_.join();
}

uint16_t Driver::port() {
  std::lock_guard lock(mu_);
  return up_ ? port_ : 0;
}

// Returns a copy of the key, as the peer may be used only under the lock.
std::optional<Key> Driver::Lookup(const IPAddr& ip) {
  std::lock_guard lock(mu_);
  const Peer* p = device_.Lookup(ip);
  if (p == nullptr) return std::nullopt;
  return p->public_key();
}

// Takes the same path as a packet read from the tun device.
void Driver::InputPacket(std::span<const uint8_t> packet) {
  std::unique_lock lock(mu_);
  device_.SendPacket(packet, Clock::now());
  Flush(lock);
}

DropCounters Driver::drops() {
  std::lock_guard lock(mu_);
  return device_.drops();
}

}  // namespace tarvo::wireguard
