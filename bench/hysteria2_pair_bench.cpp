// The Hysteria2 client and server as a pair, side by side with our plain
// QUIC pair (and kernel TCP through iperf3 on the lossy link):
//   lossy    two network namespaces joined by a 100 Mbit/s, 40 ms RTT link
//            with 0, 1 and 5 % loss each way (netem where the kernel has it,
//            else a TUN device in each namespace bridged by this process);
//            uploads for a fixed time; goodput and CPU seconds per GiB of
//            each end; Hysteria2 with Brutal at 90 Mbit/s and with BBR
//   loopback uploads on 127.0.0.1: plain QUIC, Hysteria2 with BBR (as in
//            tunnel mode), and the same under Salamander; Hysteria (v1)
//            with Brutal, plain and under XPlus; TUIC with CUBIC and BBR
//   udp      64-byte round trips to a loopback echo, direct and through a
//            Hysteria2 UDP session (plain, Salamander), a Hysteria (v1) one
//            (plain, XPlus) and a TUIC association (datagrams, streams);
//            median and p99
// Usage: hysteria2_pair_bench [--only=lossy,loopback,udp] [--seconds=8]
//        [--mib=1024] [--count=10000] [--loss=0,1,5]
//        [--rows=tcp,quic,brutal,bbr,salamander,hysteria,tuic]
// --loss narrows the lossy run to some loss rates (in percent), --rows every
// run to some of its rows (bbr and brutal: Hysteria2
// with that sender; salamander: Hysteria2 with BBR under Salamander;
// hysteria: Hysteria v1, Brutal at the link's rate; tuic: TUIC).
// The lossy run needs root (namespaces, TUN devices) and removes what it made.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/process.h"
#include "bench/allocations.h"
#include "engine/common/bufio/handshake.h"
#include "engine/common/dialer/dialer.h"
#include "engine/vellquic/hysteria/congestion/brutal.h"
#include "engine/vellquic/hysteria2/client.h"
#include "engine/vellquic/hysteria2/sender.h"
#include "engine/vellquic/hysteria2/server.h"
#include "engine/vellquic/hysteria/v1/client.h"
#include "engine/vellquic/hysteria/v1/server.h"
#include "engine/vellquic/tuic/client.h"
#include "engine/vellquic/tuic/server.h"
#include "engine/vellquic/tls.h"
#include "quic/connection.h"
#include "quic/session.h"
#include "quic/testing/cert.h"

namespace {

namespace asio = boost::asio;
namespace q = tarvo::quic;
namespace vh = corvane::vellquic::hysteria2;
using asio::awaitable;
using Clock = std::chrono::steady_clock;
using corvane::Error;
using corvane::Socksaddr;

// 1 Mbit/s is 1,000,000 / 8 = 125,000 bytes per second. The 100 Mbit/s link is therefore
// 12,500,000 bytes per second and a 90 Mbit/s sender 11,250,000.
constexpr uint64_t kMbps = 125000;  // bytes per second

// True only when the command ran and exited with 0. std::system returns a wait status, so a
// non-zero exit, a death by signal and a failure to start all come out as false.
bool Sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

std::string Out(const std::string& cmd) { return tarvo::testing::Run(cmd).second; }

// A network namespace made for the run and removed after it.
class Netns {
 public:
  // A namespace of this name left by an interrupted run would make "ip netns add" fail, so it is
  // deleted first and the error for a missing one is discarded. The loopback device of a new
  // namespace starts down and has to be brought up.
  explicit Netns(std::string name) : name_(std::move(name)) {
    Sh("ip netns del " + name_ + " 2>/dev/null");
    ok_ = Sh("ip netns add " + name_) && In("ip link set lo up");
  }
  // This removes the name. The kernel keeps the namespace itself until no thread or socket uses
  // it, so loops that joined it should end before this runs.
  ~Netns() {
    if (ok_) Sh("ip netns del " + name_);
  }
  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  bool In(const std::string& cmd) const { return Sh("ip netns exec " + name_ + " " + cmd); }
  // Moves the calling thread into the namespace.
  bool Join() const {
    // "ip netns add" binds the namespace to a file under this directory, and an open descriptor of
    // that file is what setns takes. The descriptor is needed only for the call.
    int fd = ::open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // setns moves just the calling thread. Sockets it opens from then on belong to the namespace,
    // while the rest of the process stays where it was; this is why Loop and OpenTun join from a
    // thread of their own.
    bool joined = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    return joined;
  }

 private:
  std::string name_;
  bool ok_ = false;
};

// One io_context on one thread (inside a namespace when given), so each
// end's CPU time is its thread's.
class Loop {
 public:
  // The thread joins the namespace before it reports ready, and the constructor waits for that
  // report, so no work posted by the owner can open a socket too early. The wait also keeps the
  // promise, captured by reference, alive until it is set.
  explicit Loop(const Netns* ns = nullptr) : guard_(asio::make_work_guard(io)) {
    std::promise<void> started;
    auto ready = started.get_future();
    thread_ = std::thread([this, ns, &started] {
      if (ns && !ns->Join()) std::fprintf(stderr, "cannot join namespace %s\n", ns->name().c_str());
      started.set_value();
      io.run();
    });
    ready.wait();
  }
  // Dropping the guard alone would leave run() going while coroutines are still pending, so stop()
  // ends it in either case. The join comes before the members are destroyed, so nothing runs on io
  // while it goes away.
  ~Loop() {
    guard_.reset();
    io.stop();
    thread_.join();
  }
  // The clock counts the thread that reads it, so the reading is posted to the loop's thread and
  // handed back through a future. Called from that same thread it would block forever on its own
  // handler. 2 s and 500,000,000 ns come back as 2.5.
  double CpuSeconds() {
    auto f = asio::post(io, asio::use_future([] {
                          timespec ts{};
                          ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
                          return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
                        }));
    return f.get();
  }
  // Runs the coroutine on the loop's thread and blocks the caller until it finishes; an exception
  // in it is rethrown here. Callers pass the coroutine of a temporary lambda that captures by
  // reference, which holds only because this call does not return before the coroutine is done. It
  // must not be called on the loop's own thread.
  template <typename T>
  T Await(awaitable<T> aw) {
    return asio::co_spawn(io, std::move(aw), asio::use_future).get();
  }

  // Declared first, so it exists before the guard and the thread that use it and is destroyed
  // after them.
  asio::io_context io;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

// --- the emulated link --------------------------------------------------------

int OpenTun(const Netns& ns, const std::string& name) {
  // Stays -1 unless the device was opened and configured, and callers test for a negative value.
  int fd = -1;
  // A TUN device is created in the namespace of the thread that opens it. A short-lived thread
  // joins and opens, so the caller's own namespace does not change, and the descriptor then works
  // from any thread of the process.
  std::thread t([&] {
    if (!ns.Join()) return;
    // Non-blocking, because LinkDirection reads until the device has nothing more and must then
    // get an error back instead of sleeping in read.
    fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return;
    ifreq ifr{};
    // IFF_TUN carries bare IP packets and IFF_NO_PI leaves out the extra prefix before each one,
    // so what is read from one device can be written to the other unchanged.
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    // Copies at most IFNAMSIZ - 1 characters into a structure that was zeroed, so the name is
    // terminated even when it is cut.
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
      ::close(fd);
      fd = -1;
    }
  });
  t.join();
  return fd;
}

// One direction of the link: a rate-limited, delayed, lossy queue from one
// TUN device to the other, with a tail-drop buffer of one bandwidth-delay
// product.
class LinkDirection {
 public:
  // rate_bps is in bytes per second, as the callers' 100 * kMbps and the arithmetic below show.
  // The two descriptors are borrowed: the owner closes them, and only after this object is gone.
  LinkDirection(int from, int to, double loss, uint64_t rate_bps, std::chrono::microseconds delay,
                uint32_t seed)
      : from_(from), to_(to), loss_(loss), rate_(rate_bps), delay_(delay), rng_(seed) {
    // The one-way delay counts twice to give the round trip: 12,500,000 bytes/s * 2 * 20,000 us /
    // 1e6 = 500,000 bytes.
    limit_ = size_t(double(rate_bps) * 2 * double(delay.count()) / 1e6);
    // Started last, when limit_ is set, because Run reads the members at once from the new thread.
    thread_ = std::thread([this] { Run(); });
  }
  // Run looks at stop_ once per pass and sleeps at most 1 ms in between, so the join is short.
  // Packets still queued are discarded.
  ~LinkDirection() {
    stop_ = true;
    thread_.join();
  }
  // Includes the random losses as well as the buffer drops; Stats subtracts Lost to get the second
  // figure. The counters are atomic because they are read while the link's thread is still
  // counting.
  uint64_t Dropped() const { return dropped_; }
  uint64_t Lost() const { return lost_; }
  uint64_t Passed() const { return passed_; }

 private:
  struct Packet {
    Clock::time_point due;
    std::vector<uint8_t> bytes;
  };
  // One thread does all the work. A pass writes the packets that are due, sleeps until the next is
  // due or input arrives, then takes in everything waiting. Due times never decrease, since
  // link_free only moves forward and the delay is constant, so looking at the front of the queue
  // is enough.
  void Run() {
    std::uniform_real_distribution<double> coin(0, 1);
    Clock::time_point link_free = Clock::now();
    std::vector<uint8_t> buf(65536);
    while (!stop_) {
      auto now = Clock::now();
      while (!queue_.empty() && queue_.front().due <= now) {
        auto& p = queue_.front();
        (void)::write(to_, p.bytes.data(), p.bytes.size());
        // A packet counts against the limit until it is delivered, its propagation time included.
        // At full rate 20 ms of delay alone holds 250,000 bytes, which leaves the other half of
        // the 500,000 for a standing queue.
        queued_ -= p.bytes.size();
        queue_.pop_front();
      }
      // The cap of 1 ms applies with an empty queue too, so that stop_ is noticed on an idle link.
      int timeout_us = 1000;
      if (!queue_.empty()) {
        timeout_us =
            int(std::chrono::duration_cast<std::chrono::microseconds>(queue_.front().due - now).count());
        timeout_us = std::clamp(timeout_us, 0, 1000);
      }
      pollfd pfd{from_, POLLIN, 0};
      // At most 1000 us becomes 1,000,000 ns, well below the full second at which tv_nsec would be
      // invalid.
      timespec ts{0, long(timeout_us) * 1000};
      // ppoll takes nanoseconds, where poll would round the delivery times to whole milliseconds.
      // On a timeout or an error the pass starts over, which delivers what has become due.
      if (::ppoll(&pfd, 1, &ts, nullptr) <= 0) continue;
      for (;;) {
        ssize_t n = ::read(from_, buf.data(), buf.size());
        if (n <= 0) break;
        // Taken afresh for each packet, since it is the arrival time from which the packet's due
        // time is worked out.
        now = Clock::now();
        // Decided before the buffer and the rate are looked at, so a lost packet takes neither
        // queue space nor sending time. With a loss of 0 no random number is drawn.
        if (loss_ > 0 && coin(rng_) < loss_) {
          ++dropped_;
          ++lost_;
          continue;
        }
        // Tail drop: the arriving packet is refused and those already queued stay. A packet that
        // fills the buffer to exactly the limit is still accepted.
        if (queued_ + size_t(n) > limit_) {
          ++dropped_;
          continue;
        }
        // link_free is when the last accepted packet has left the sender. The next starts then, or
        // now if the link is idle, and occupies it for its size over the rate: 1250 bytes at
        // 12,500,000 bytes/s take 100 us. Without the max, an idle period would be saved up and
        // spent as a burst.
        link_free =
            std::max(link_free, now) + std::chrono::nanoseconds(uint64_t(n) * 1'000'000'000ull / rate_);
        queue_.push_back(Packet{link_free + delay_, std::vector<uint8_t>(buf.begin(), buf.begin() + n)});
        queued_ += size_t(n);
        ++passed_;
      }
    }
  }

  int from_, to_;
  double loss_;
  uint64_t rate_;
  std::chrono::microseconds delay_;
  // Seeded by the caller with a fixed number, so the sequence of random draws is the same on each
  // run; which packets they fall on still depends on the traffic.
  std::mt19937 rng_;
  size_t limit_ = 0;
  size_t queued_ = 0;
  std::deque<Packet> queue_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> lost_{0};
  std::atomic<uint64_t> passed_{0};
  std::thread thread_;
};

const char* kClientIP = "10.232.0.1";
const char* kServerIP = "10.232.0.2";

// The two namespaces and the link between them.
class LossyLink {
 public:
  // The namespaces are made once here and serve all loss rates; Setup changes only the link
  // between them.
  LossyLink() : client_("hy2bench-c"), server_("hy2bench-s") {}
  // Stops the link's threads and closes the devices before the namespaces are removed by their own
  // destructors.
  ~LossyLink() { Teardown(); }
  bool ok() const { return client_.ok() && server_.ok(); }
  const Netns& client() const { return client_; }
  const Netns& server() const { return server_; }
  std::string kind() const { return netem_ ? "netem" : "tun bridge"; }
  // Packets passed, lost at random and dropped at the full buffer, upstream.
  std::string Stats() const {
    // Empty under netem, where no LinkDirection exists to do the counting; RunLossy then leaves
    // the line out.
    if (!up_) return "";
    char buf[128];
    std::snprintf(buf, sizeof(buf), "link up: %llu passed, %llu lost, %llu buffer drops",
                  static_cast<unsigned long long>(up_->Passed()),
                  static_cast<unsigned long long>(up_->Lost()),
                  static_cast<unsigned long long>(up_->Dropped() - up_->Lost()));
    return buf;
  }

  // May be called once per loss rate. With netem the veth pair is built the first time and later
  // calls only replace its queueing rules; the TUN bridge is torn down and built anew, which also
  // starts its counters from zero.
  bool Setup(double loss) {
    Teardown();
    if (HaveNetem()) {
      netem_ = true;
      if (!veth_) {
        // Both ends are created in the client's namespace and one is moved to the server's, so the
        // pair never appears in the machine's own. The chain stops at the first command that
        // fails, and veth_ is then false.
        veth_ = client_.In("ip link add hyb0 type veth peer name hyb1") &&
                client_.In("ip link set hyb1 netns " + server_.name()) &&
                client_.In(std::string("ip addr add ") + kClientIP + "/24 dev hyb0") &&
                server_.In(std::string("ip addr add ") + kServerIP + "/24 dev hyb1") &&
                client_.In("ip link set hyb0 up") && server_.In("ip link set hyb1 up");
        if (!veth_) return false;
      }
      char q[160];
      // netem acts on what a device sends, so each end gets the same rule: 20 ms each way add up
      // to the 40 ms round trip. A loss of 0.05 is written as 5.0%.
      std::snprintf(q, sizeof(q), " root netem delay 20ms loss %.1f%% rate 100mbit limit 1000", loss * 100);
      // "replace" installs the rule whether or not one is present, so the first loss rate and the
      // later ones take the same path.
      return client_.In(std::string("tc qdisc replace dev hyb0") + q) &&
             server_.In(std::string("tc qdisc replace dev hyb1") + q);
    }
    netem_ = false;
    // The devices come into being when they are opened, so this has to precede the commands that
    // give them addresses and bring them up.
    client_fd_ = OpenTun(client_, "hyt0");
    server_fd_ = OpenTun(server_, "hyt1");
    if (client_fd_ < 0 || server_fd_ < 0) return false;
    if (!client_.In(std::string("ip addr add ") + kClientIP + "/24 dev hyt0") ||
        !server_.In(std::string("ip addr add ") + kServerIP + "/24 dev hyt1") ||
        !client_.In("ip link set hyt0 up") || !server_.In("ip link set hyt1 up")) {
      return false;
    }
    auto delay = std::chrono::microseconds(20000);
    // Each direction has its own thread, queue and seed, so the losses upstream and downstream
    // follow different sequences. Upstream reads the client's device and writes the server's.
    up_ = std::make_unique<LinkDirection>(client_fd_, server_fd_, loss, 100 * kMbps, delay, 1);
    down_ = std::make_unique<LinkDirection>(server_fd_, client_fd_, loss, 100 * kMbps, delay, 2);
    return true;
  }

 private:
  // Tries netem on the loopback device of a scratch namespace, so the machine's own devices are
  // left alone. Returning destroys the namespace and the rule with it.
  static bool HaveNetem() {
    Netns scratch("hy2bench-probe");
    return scratch.ok() && scratch.In("tc qdisc add dev lo root netem delay 1ms 2>/dev/null");
  }
  // The two threads are stopped first; otherwise they could read from a descriptor number that is
  // already closed or used for something else. Closing the last descriptor removes a TUN device,
  // so the next Setup can use the same names. Setting -1 makes a repeated call harmless.
  void Teardown() {
    up_.reset();
    down_.reset();
    for (int* fd : {&client_fd_, &server_fd_}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }

  Netns client_, server_;
  bool netem_ = false;
  bool veth_ = false;
  int client_fd_ = -1, server_fd_ = -1;
  std::unique_ptr<LinkDirection> up_, down_;
};

// --- the transfers ------------------------------------------------------------

struct Result {
  std::string name;
  uint64_t bytes = 0;
  double seconds = 0;
  double client_cpu = 0, server_cpu = 0;
  bool ok = false;
  // 100,000,000 bytes in 8 s are 800,000,000 bits / 8 / 1e6 = 100 Mbit/s. A result without a
  // measured time gives 0 instead of dividing by zero.
  double Mbps() const { return seconds > 0 ? double(bytes) * 8 / seconds / 1e6 : 0; }
  // CPU seconds scaled to one GiB, so that rows which moved different amounts can be compared: 3 s
  // for 1.5 GiB give 2.
  double CpuPerGiB(double cpu) const { return bytes ? cpu / (double(bytes) / double(1ull << 30)) : 0; }
};

void Print(const Result& r) {
  if (!r.ok) {
    std::printf("  %-52s failed\n", r.name.c_str());
    return;
  }
  std::printf("  %-52s %9.1f Mbit/s %8.1f MiB %7.2f s   client %6.2f  server %6.2f CPU s/GiB\n",
              r.name.c_str(), r.Mbps(), double(r.bytes) / (1 << 20), r.seconds, r.CpuPerGiB(r.client_cpu),
              r.CpuPerGiB(r.server_cpu));
}

// Whichever limit is reached first ends an upload. Both are tested before a chunk is written, so
// an upload can exceed max_bytes by less than one chunk of 64 KiB.
struct Budget {
  uint64_t max_bytes;
  std::chrono::milliseconds max_time;
};

std::vector<uint8_t> Chunk() {
  std::vector<uint8_t> b(64 * 1024);
  for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(i * 7 + 1);
  return b;
}

// Collects the server's 8-byte answer, which may arrive in several pieces. An error or an empty
// read before the eighth byte gives 0, and Timed takes 0 as a failed upload. The bytes are in the
// machine's own order, which is enough because both ends run in this process.
awaitable<uint64_t> ReadCount(std::function<awaitable<corvane::Result<size_t>>(std::span<uint8_t>)> read) {
  std::array<uint8_t, 8> n{};
  size_t got = 0;
  while (got < n.size()) {
    auto r = co_await read(std::span(n).subspan(got));
    if (!r || *r == 0) co_return 0;
    got += *r;
  }
  uint64_t v = 0;
  std::memcpy(&v, n.data(), 8);
  co_return v;
}

// Runs one upload (its result the bytes the server counted) and charges its
// time and each end's CPU to res.
void Timed(Loop& client, Loop& server, Result& res, const std::function<uint64_t()>& upload) {
  // The CPU readings are taken outside the wall-clock interval, so the round trip to each loop
  // that a reading costs is not charged to the upload's seconds.
  double c0 = client.CpuSeconds(), s0 = server.CpuSeconds();
  auto t0 = Clock::now();
  // Returns only when the server's count has come back, so the time covers delivery of the data
  // and not just handing it to the sender.
  uint64_t got = upload();
  res.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  res.client_cpu = client.CpuSeconds() - c0;
  res.server_cpu = server.CpuSeconds() - s0;
  res.bytes = got;
  res.ok = got > 0;
}

// Plain QUIC: the server counts one stream's bytes and answers the count.
awaitable<void> CountQuicStream(std::shared_ptr<q::QuicConnection> c) {
  auto st = co_await c->AcceptStream(true);
  if (!st) co_return;
  std::vector<uint8_t> buf(256 * 1024);
  uint64_t total = 0;
  for (;;) {
    auto r = co_await st->Read(buf);
    if (!r) co_return;
    // Added before fin is tested, because the read that reports the end may carry the last bytes
    // as well.
    total += r->bytes;
    if (r->fin) break;
  }
  std::array<uint8_t, 8> n{};
  std::memcpy(n.data(), &total, 8);
  co_await st->Write(n, true);
  // Keeps this coroutine, and with it its shared pointer to the connection, until Wait returns, so
  // that the connection is not let go right after the answer is written.
  co_await c->Wait();
}

void InstallBbr(q::QuicConnection& conn) {
  vh::InstallSender(conn, vh::SenderChoice{}, corvane::Context::Background(), q::Config().initial_packet_size,
                    false, nullptr);
}

// Each connection is counted by a detached coroutine, so accepting goes on meanwhile. The sender
// is replaced before that coroutine starts, hence before it writes anything. A failed Accept ends
// the loop.
awaitable<void> ServeQuic(std::shared_ptr<q::Listener> l, bool bbr) {
  for (;;) {
    auto conn = co_await l->Accept();
    if (!conn) co_return;
    if (bbr) InstallBbr(**conn);
    asio::co_spawn(co_await asio::this_coro::executor, CountQuicStream(*conn), asio::detached);
  }
}

// bbr: both ends switch to the BBR sender Hysteria2 installs, else CUBIC.
Result QuicUpload(Loop& client, Loop& server, const std::string& ip, Budget budget, bool bbr = false) {
  // ok starts out false, so each early return below shows up as a failed row.
  Result res;
  res.name = bbr ? "plain QUIC, BBR" : "plain QUIC, CUBIC";
  auto cert = q::testing::MakeTestCert();
  q::TlsConfig sc;
  // Both ends must name a common protocol for the TLS handshake to succeed. The client further
  // trusts the freshly made test certificate as its root.
  sc.alpn = {"bench"};
  sc.certificate_pem = cert.cert_pem;
  sc.key_pem = cert.key_pem;
  q::TlsConfig cc;
  cc.alpn = {"bench"};
  cc.server_name = "localhost";
  cc.root_pem = cert.cert_pem;
  auto addr = asio::ip::make_address(ip);
  // Binding happens inside a coroutine on the server's loop because a socket belongs to the
  // namespace of the thread that creates it. Bound from the calling thread, it would sit outside
  // the emulated link.
  auto listener = server.Await([&]() -> awaitable<std::shared_ptr<q::Listener>> {
    auto sock = q::UdpPacketSocket::Bind(server.io.get_executor(), q::Endpoint(addr, 0));
    if (!sock) co_return nullptr;
    // The Hysteria2 server's windows, so that neither pair is held back by flow control.
    q::Config config;
    config.stream_receive_window = 8388608;
    config.connection_receive_window = 20971520;
    auto l = q::Listener::Create(server.io.get_executor(), *sock, *q::TlsContext::Create(true, sc), config);
    if (!l) co_return nullptr;
    asio::co_spawn(server.io, ServeQuic(*l, bbr), asio::detached);
    co_return *l;
  }());
  if (!listener) {
    std::fprintf(stderr, "plain QUIC: no listener\n");
    return res;
  }
  // The listener was bound to port 0, so the port the kernel chose has to be read back before the
  // client can dial.
  q::Endpoint target = listener->Addr();
  // Dialling lies inside the timed part, so this row's seconds contain the handshake. H2Upload, in
  // contrast, connects before its clock starts.
  Timed(client, server, res, [&] {
    return client.Await([&]() -> awaitable<uint64_t> {
      // Over loopback both ends use the same address; on the emulated link the client binds the
      // one Setup gave to its device.
      auto local = asio::ip::make_address(ip == "127.0.0.1" ? ip : kClientIP);
      auto sock = q::UdpPacketSocket::Bind(client.io.get_executor(), q::Endpoint(local, 0));
      if (!sock) co_return 0;
      auto conn = co_await q::Dial(*sock, target, *q::TlsContext::Create(false, cc), {});
      if (!conn) {
        std::fprintf(stderr, "plain QUIC dial: %s\n", conn.error().Text().c_str());
        co_return 0;
      }
      if (bbr) InstallBbr(**conn);
      auto st = co_await (*conn)->OpenStream(true);
      if (!st) {
        std::fprintf(stderr, "plain QUIC stream: %s\n", st.error().Text().c_str());
        co_return 0;
      }
      auto chunk = Chunk();
      uint64_t sent = 0;
      auto end = Clock::now() + budget.max_time;
      while (sent < budget.max_bytes && Clock::now() < end) {
        if (Error err = co_await st->Write(chunk, false)) {
          std::fprintf(stderr, "plain QUIC write: %s\n", err.Text().c_str());
          co_return 0;
        }
        sent += chunk.size();
      }
      // An empty write with the end flag closes the sending side. The server then sees fin, stops
      // counting and answers, which ReadCount waits for.
      std::span<const uint8_t> none;
      co_await st->Write(none, true);
      // Adapts the stream's Read, which returns a byte count and a fin flag, to the plain count
      // ReadCount expects. The lambda captures by reference and so holds no shared pointer inside
      // the co_await expression.
      auto count = co_await ReadCount([&](std::span<uint8_t> b) -> awaitable<corvane::Result<size_t>> {
        auto r = co_await st->Read(b);
        if (!r) co_return r.error();
        co_return r->bytes;
      });
      if (count == 0)
        std::fprintf(stderr, "plain QUIC: sent %llu, no count back\n", (unsigned long long)sent);
      (*conn)->Close(0);
      (*sock)->Close();
      co_return count;
    }());
  });
  // Closed on the server's loop, where the listener was created and its accept loop runs.
  server.Await([&]() -> awaitable<void> {
    listener->Close();
    co_return;
  }());
  return res;
}

// The Hysteria2 server's handler: counts each stream's bytes and answers
// the count; relays each UDP session to a loopback echo.
class SinkHandler final : public vh::ServerHandler {
 public:
  // The port matters only to UDP sessions; upload runs leave it at 0.
  explicit SinkHandler(uint16_t echo_port = 0) : echo_port_(echo_port) {}
  // Returns at once and leaves the counting to a coroutine on the stream's executor, which holds
  // the stream through its shared pointer. The source and destination addresses are ignored, so
  // nothing is ever dialled.
  void NewConnectionEx(corvane::ContextPtr, corvane::adapter::StreamPtr conn, Socksaddr, Socksaddr,
                       corvane::adapter::OnClose) override {
    asio::co_spawn(conn->GetExecutor(), Count(conn), asio::detached);
  }
  void NewPacketConnectionEx(corvane::ContextPtr, corvane::adapter::PacketConnPtr conn, Socksaddr, Socksaddr,
                             corvane::adapter::OnClose) override {
    asio::co_spawn(conn->GetExecutor(), Relay(conn, echo_port_), asio::detached);
  }

 private:
  static awaitable<void> Count(corvane::adapter::StreamPtr conn) {
    co_await corvane::bufio::ReportHandshakeSuccess(conn, nullptr);
    std::vector<uint8_t> buf(256 * 1024);
    uint64_t total = 0;
    for (;;) {
      auto r = co_await conn->Read(buf);
      // This Read has no separate end flag, so the client's CloseWrite also arrives as a read
      // without a result. The count is sent after whatever ended the loop.
      if (!r) break;
      total += *r;
    }
    std::array<uint8_t, 8> n{};
    std::memcpy(n.data(), &total, 8);
    co_await conn->Write(n);
    conn->CloseWrite();
  }
  // Two coroutines share one socket per session: the spawned one carries the echo's answers to the
  // client, the loop below carries the client's datagrams to the echo. Both hold the socket and
  // the session by shared pointer, so neither loses them when the other ends first.
  static awaitable<void> Relay(corvane::adapter::PacketConnPtr conn, uint16_t echo_port) {
    auto ex = co_await asio::this_coro::executor;
    auto sock = std::make_shared<asio::ip::udp::socket>(ex, asio::ip::udp::v4());
    asio::ip::udp::endpoint echo(asio::ip::make_address("127.0.0.1"), echo_port);
    // Connecting the UDP socket fixes the destination for async_send and makes the kernel pass up
    // only datagrams that come from the echo.
    sock->connect(echo);
    asio::co_spawn(
        ex,
        [conn, sock]() -> awaitable<void> {
          std::vector<uint8_t> buf(65536);
          for (;;) {
            boost::system::error_code ec;
            size_t n = co_await sock->async_receive(asio::buffer(buf),
                                                    asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            // Allocated with the front space the session asks for, so headers can go before the
            // payload in the same buffer.
            auto out = corvane::adapter::PacketBuffer::New(n, conn->FrontHeadroom());
            auto room = out.Extend(n);
            std::memcpy(room.data(), buf.data(), n);
            if (co_await conn->WritePacket(std::move(out),
                                           Socksaddr(corvane::IPAddr::From4({127, 0, 0, 1}), 7)))
              co_return;
          }
        },
        asio::detached);
    for (;;) {
      auto buf = corvane::adapter::PacketBuffer::New(8192, conn->FrontHeadroom());
      auto from = co_await conn->ReadPacket(buf);
      if (!from) break;
      boost::system::error_code ec;
      // A send error is dropped, as a datagram may be lost anyway; only a failed ReadPacket ends
      // the session.
      co_await sock->async_send(asio::buffer(buf.Bytes().data(), buf.Bytes().size()),
                                asio::redirect_error(asio::use_awaitable, ec));
    }
    boost::system::error_code ignored;
    // Makes the other coroutine's pending async_receive complete with an error, which is how it
    // ends.
    sock->close(ignored);
  }
  uint16_t echo_port_;
};

// A started server and its client, whatever the protocol: how to open a
// stream, which QUIC connection carries it, and how to end both.
struct Pair {
  // These functions hide the protocol's own types, so H2Upload, UdpPath and Close serve Hysteria2,
  // Hysteria and TUIC alike. The Make functions store lambdas that hold shared pointers, so a
  // copied Pair refers to the same client and server and keeps them alive.
  std::function<awaitable<corvane::Result<corvane::adapter::StreamPtr>>(Socksaddr)> dial;
  // A UDP session to the server's echo (Socksaddr: its address).
  std::function<awaitable<corvane::Result<std::shared_ptr<vh::UDPPacketConn>>>(Socksaddr)> listen;
  std::function<corvane::vellquic::QuicConnectionPtr()> current;
  std::function<void()> close_client;
  std::function<void()> close_server;
  // A Pair without a dial function stands for a server that did not start; H2Upload then reports a
  // failed row and UdpPath opens no session.
  explicit operator bool() const { return bool(dial); }
};

struct H2Pair {
  std::shared_ptr<vh::Service> service;
  std::shared_ptr<vh::Client> client;
  // Without a client the result is an empty Pair, which tests false. Otherwise the lambdas fill
  // the members by position: dial, listen, current, close_client, close_server.
  operator Pair() const {
    if (!client) return {};
    auto c = client;
    auto sv = service;
    return {[c](Socksaddr to) { return c->DialConn(corvane::Context::Background(), to); },
            [c](Socksaddr) { return c->ListenPacket(corvane::Context::Background()); },
            [c] { return c->CurrentConnection(); }, [c] { c->CloseWithError(corvane::Error::New("done")); },
            [sv] { sv->Close(); }};
  }
};

// A started server and a client of it: `up` Mbit/s both ways for the
// client's Brutal (0: BBR); obfs for Salamander on both ends.
H2Pair MakeH2(Loop& server, const std::string& server_ip, uint64_t up, const std::string& obfs,
              uint16_t echo_port = 0) {
  H2Pair p;
  auto cert = q::testing::MakeTestCert();
  q::TlsConfig sc;
  sc.certificate_pem = cert.cert_pem;
  sc.key_pem = cert.key_pem;
  vh::ServiceOptions so;
  so.TLSConfig = std::make_shared<corvane::vellquic::STDServerConfig>(sc);
  so.Handler = std::make_shared<SinkHandler>(echo_port);
  so.SalamanderPassword = obfs;
  auto service = *vh::Service::New(server.io.get_executor(), std::move(so));
  // One user, with the number 0 and the password "bench"; the client below has to present the same
  // password.
  service->UpdateUsers({0}, {"bench"});
  // Socket and service are set up on the server's loop, which places the socket in that loop's
  // namespace. 0 can mean failure because a bound socket never has port 0.
  uint16_t port = server.Await([&]() -> awaitable<uint16_t> {
    auto sock =
        q::UdpPacketSocket::Bind(server.io.get_executor(), q::Endpoint(asio::ip::make_address(server_ip), 0));
    if (!sock) co_return 0;
    uint16_t bound = (*sock)->LocalEndpoint().port();
    if (service->Start(*sock)) co_return 0;
    co_return bound;
  }());
  // p still has no client here, so its conversion gives an empty Pair.
  if (port == 0) return p;
  p.service = service;
  q::TlsConfig cc;
  cc.server_name = "localhost";
  cc.root_pem = cert.cert_pem;
  vh::ClientOptions co;
  corvane::option::DialerOptions dial;
  dial.udp_fragment_default = true;
  co.Dialer = *corvane::dialer::NewDefault(corvane::Context::Background(), dial);
  co.ServerAddress = Socksaddr(*corvane::IPAddr::Parse(server_ip), port);
  co.Password = "bench";
  co.TLSConfig = std::make_shared<corvane::vellquic::STDClientConfig>(cc);
  // Converts to bytes per second: 90 becomes 11,250,000, and 0 stays 0.
  co.SendBPS = up * kMbps;
  // A client that announces no receive rate is told "auto" and runs BBR.
  co.ReceiveBPS = up * kMbps;
  co.SalamanderPassword = obfs;
  p.client = *vh::Client::New(std::move(co));
  return p;
}

Result H2Upload(Loop& client, Loop& server, const std::string& name, Pair pair, Budget budget) {
  Result res;
  res.name = name;
  if (!pair) return res;
  // The connection is made and authenticated before the clock starts.
  bool warmed = client.Await([&]() -> awaitable<bool> {
    // The name and port are only filler: SinkHandler ignores the destination it is given.
    auto conn = co_await pair.dial(Socksaddr::FromFqdn("sink", 9));
    if (!conn) co_return false;
    auto w = co_await (*conn)->Write(std::span<const uint8_t>());
    (*conn)->Close();
    co_return w.ok();
  }());
  if (!warmed) return res;
  // The sender the client's end runs, as a check of the row's name.
  std::string sender = client.Await([&]() -> awaitable<std::string> {
    auto conn = pair.current();
    std::string name = "none";
    if (!conn) co_return name;
    // Inspects the connection inside Run's callback. The callback writes to a local by reference,
    // which is sound because the coroutine waits for Run before it returns the name.
    co_await conn->Run([&name](q::Connection& c, q::Time) {
      // Only Brutal is told apart, so BBR and CUBIC both print as "another sender". Its rate is in
      // bytes per second: 11,250,000 * 8 / 1,000,000 prints as 90 Mbit/s.
      if (auto* b = dynamic_cast<corvane::vellquic::hysteria::congestion::BrutalSender*>(c.congestion())) {
        name = "brutal at " + std::to_string(b->Rate() * 8 / 1000000) + " Mbit/s";
      } else {
        name = c.congestion() ? "another sender" : "none";
      }
    });
    co_return name;
  }());
  res.name += " [" + sender + "]";
  // Opens a second stream through the client that was just warmed up. As in QuicUpload, a failed
  // write gives 0, and the bytes reported are those the server counted, not those sent.
  Timed(client, server, res, [&] {
    return client.Await([&]() -> awaitable<uint64_t> {
      auto conn = co_await pair.dial(Socksaddr::FromFqdn("sink", 9));
      if (!conn) co_return 0;
      auto chunk = Chunk();
      uint64_t sent = 0;
      auto end = Clock::now() + budget.max_time;
      while (sent < budget.max_bytes && Clock::now() < end) {
        if (!(co_await (*conn)->Write(chunk)).ok()) co_return 0;
        sent += chunk.size();
      }
      (*conn)->CloseWrite();
      auto c = *conn;
      // Named: a temporary holding a shared pointer must not be part of a
      // co_await expression (GCC 12 destroys it twice).
      std::function<awaitable<corvane::Result<size_t>>(std::span<uint8_t>)> read = [c](std::span<uint8_t> b) {
        return c->Read(b);
      };
      auto count = co_await ReadCount(std::move(read));
      (*conn)->Close();
      co_return count;
    }());
  });
  return res;
}

// Each end is closed on its own loop, the client first. An empty Pair has no close functions, and
// both steps are skipped.
void Close(Loop& client, Loop& server, Pair pair) {
  if (pair.close_client) {
    client.Await([&]() -> awaitable<void> {
      pair.close_client();
      co_return;
    }());
  }
  if (pair.close_server) {
    server.Await([&]() -> awaitable<void> {
      pair.close_server();
      co_return;
    }());
  }
  // Gives the loops, which go on to serve the next row, time to finish closing, so that this work
  // is not charged to that row's CPU.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

// A started server on server_ip and a client of it, over `start`, which
// binds the socket and starts the service.
uint16_t StartOn(Loop& server, const std::string& server_ip,
                 const std::function<Error(std::shared_ptr<q::PacketSocket>)>& start) {
  return server.Await([&]() -> awaitable<uint16_t> {
    auto sock =
        q::UdpPacketSocket::Bind(server.io.get_executor(), q::Endpoint(asio::ip::make_address(server_ip), 0));
    if (!sock) co_return 0;
    uint16_t bound = (*sock)->LocalEndpoint().port();
    // An Error tests true when something failed, so a successful start falls through to the port.
    if (start(*sock)) co_return 0;
    co_return bound;
  }());
}

std::shared_ptr<corvane::adapter::Dialer> BenchDialer() {
  corvane::option::DialerOptions dial;
  dial.udp_fragment_default = true;
  return *corvane::dialer::NewDefault(corvane::Context::Background(), dial);
}

// Hysteria (v1): Brutal at `up` Mbit/s both ways; obfs for XPlus.
Pair MakeHysteria(Loop& server, const std::string& server_ip, uint64_t up, const std::string& obfs,
                  uint16_t echo_port = 0) {
  namespace vy = corvane::vellquic::hysteria;
  auto cert = q::testing::MakeTestCert();
  q::TlsConfig sc;
  sc.certificate_pem = cert.cert_pem;
  sc.key_pem = cert.key_pem;
  vy::ServiceOptions so;
  so.TLSConfig = std::make_shared<corvane::vellquic::STDServerConfig>(sc);
  so.Handler = std::make_shared<SinkHandler>(echo_port);
  // Both ends get the same rate in both directions. The loopback rows pass 8000, which makes
  // 1,000,000,000 bytes per second.
  so.SendBPS = so.ReceiveBPS = up * kMbps;
  so.XPlusPassword = obfs;
  auto service = *vy::Service::New(server.io.get_executor(), std::move(so));
  service->UpdateUsers({0}, {"bench"});
  uint16_t port = StartOn(server, server_ip, [&](auto sock) { return service->Start(sock); });
  if (port == 0) return {};
  q::TlsConfig cc;
  cc.server_name = "localhost";
  cc.root_pem = cert.cert_pem;
  vy::ClientOptions co;
  co.Dialer = BenchDialer();
  co.ServerAddress = Socksaddr(*corvane::IPAddr::Parse(server_ip), port);
  co.Password = "bench";
  co.TLSConfig = std::make_shared<corvane::vellquic::STDClientConfig>(cc);
  co.SendBPS = co.ReceiveBPS = up * kMbps;
  co.XPlusPassword = obfs;
  auto c = *vy::Client::New(std::move(co));
  // Filled by position like the Pair in H2Pair. Here listen passes the echo's address on, because
  // this client's ListenPacket takes a destination; the other two protocols ignore the argument.
  return {[c](Socksaddr to) { return c->DialConn(corvane::Context::Background(), to); },
          [c](Socksaddr to) { return c->ListenPacket(corvane::Context::Background(), to); },
          [c] { return c->CurrentConnection(); }, [c] { c->CloseWithError(corvane::Error::New("done")); },
          [service] { service->Close(); }};
}

// TUIC with the named sender at both ends; udp_stream: associations in
// stream mode.
Pair MakeTuic(Loop& server, const std::string& server_ip, const std::string& congestion,
              uint16_t echo_port = 0, bool udp_stream = false) {
  namespace vt = corvane::vellquic::tuic;
  auto cert = q::testing::MakeTestCert();
  q::TlsConfig sc;
  sc.certificate_pem = cert.cert_pem;
  sc.key_pem = cert.key_pem;
  sc.alpn = {"h3"};
  vt::ServiceOptions so;
  so.TLSConfig = std::make_shared<corvane::vellquic::STDServerConfig>(sc);
  so.Handler = std::make_shared<SinkHandler>(echo_port);
  so.CongestionControl = congestion;
  auto service = *vt::Service::New(server.io.get_executor(), std::move(so));
  // All zero except the first byte. The server's user entry and the client's options must hold the
  // same UUID and password.
  tarvo::Uuid uuid{};
  uuid[0] = 1;
  service->UpdateUsers({0}, {uuid}, {"bench"});
  uint16_t port = StartOn(server, server_ip, [&](auto sock) { return service->Start(sock); });
  if (port == 0) return {};
  q::TlsConfig cc;
  cc.server_name = "localhost";
  cc.root_pem = cert.cert_pem;
  cc.alpn = {"h3"};
  vt::ClientOptions co;
  co.Dialer = BenchDialer();
  co.ServerAddress = Socksaddr(*corvane::IPAddr::Parse(server_ip), port);
  co.TLSConfig = std::make_shared<corvane::vellquic::STDClientConfig>(cc);
  co.UUID = uuid;
  co.Password = "bench";
  // Set on the client as well as in the service options, since a sender governs only what its own
  // end transmits.
  co.CongestionControl = congestion;
  co.UDPStream = udp_stream;
  auto c = *vt::Client::New(std::move(co));
  return {[c](Socksaddr to) { return c->DialConn(corvane::Context::Background(), to); },
          [c](Socksaddr) { return c->ListenPacket(corvane::Context::Background()); },
          [c] { return c->CurrentConnection(); }, [c] { c->CloseWithError(corvane::Error::New("done")); },
          [service] { service->Close(); }};
}

// iperf3 between the namespaces; its own CPU figures for both ends.
Result Iperf(const LossyLink& link, int seconds, const std::string& congestion) {
  Result res;
  res.name = "kernel TCP (iperf3, " + (congestion.empty() ? std::string("default") : congestion) + ")";
  // The child becomes the iperf3 server inside the server's namespace, with its output discarded.
  // If exec fails it leaves through _exit, so text still buffered by the parent's printf is not
  // written a second time.
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) {
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    ::execlp("ip", "ip", "netns", "exec", link.server().name().c_str(), "iperf3", "-s", "-1", "-B", kServerIP,
             "-p", "5201", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // The server needs a moment to start listening; a client that came earlier would be refused.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::string json =
      Out("ip netns exec " + link.client().name() + " iperf3 -c " + kServerIP + " -p 5201 -t " +
          std::to_string(seconds) + (congestion.empty() ? "" : " -C " + congestion) + " -J 2>/dev/null");
  // The server was started with -1 and exits after one test, so this collects it before the next
  // row uses the same port.
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Parses without exceptions: malformed or empty output gives a discarded value, which the next
  // line turns into a failed row.
  auto j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded() || !j.contains("end")) return res;
  const auto& end = j["end"];
  // Takes what the receiver got, as the other rows do with the server's own count.
  res.bytes = end["sum_received"].value("bytes", uint64_t(0));
  res.seconds = end["sum_received"].value("seconds", 0.0);
  double host = end["cpu_utilization_percent"].value("host_total", 0.0);
  double remote = end["cpu_utilization_percent"].value("remote_total", 0.0);
  // iperf3 reports CPU as a percentage of the test's duration, so 25 % over 8 s become 2 CPU
  // seconds.
  res.client_cpu = host / 100 * res.seconds;
  res.server_cpu = remote / 100 * res.seconds;
  res.ok = res.bytes > 0;
  std::printf("  (iperf3: %llu retransmits, sender's congestion control %s)\n",
              static_cast<unsigned long long>(end["sum_sent"].value("retransmits", uint64_t(0))),
              end.value("sender_tcp_congestion", std::string("?")).c_str());
  return res;
}

bool Has(const std::string& list, const std::string& item) {
  // With commas around both, only a whole item matches: "bbr" is found in "quic,bbr", but
  // "hysteria" would not be found in "hysteria2".
  return ("," + list + ",").find("," + item + ",") != std::string::npos;
}

void RunLossy(int seconds, const std::vector<double>& losses, const std::string& rows) {
  // Outlives the loops made below, so the threads inside the namespaces have ended before those
  // are removed.
  LossyLink link;
  if (!link.ok()) {
    std::printf("lossy link: cannot make network namespaces (needs root); skipped\n");
    return;
  }
  // 2^40 bytes would take about a day at 100 Mbit/s, so it is always the time limit that ends
  // these uploads.
  Budget budget{uint64_t(1) << 40, std::chrono::milliseconds(seconds * 1000)};
  for (double loss : losses) {
    if (!link.Setup(loss)) {
      std::printf("lossy link: cannot set up the link; skipped\n");
      return;
    }
    std::printf("lossy link (%s): 100 Mbit/s, 40 ms RTT, %.0f %% loss each way, %d s uploads\n",
                link.kind().c_str(), loss * 100, seconds);
    // Linux's own default is CUBIC; this machine may have chosen another.
    if (Has(rows, "tcp")) {
      for (const char* cc : {"cubic", ""}) Print(Iperf(link, seconds, cc));
    }
    {
      // Made after Setup and confined to this block, so both loops are gone before the link is
      // rebuilt for the next loss rate. The iperf3 rows above run in processes of their own and
      // need no loop.
      Loop client(&link.client()), server(&link.server());
      if (Has(rows, "quic")) {
        Print(QuicUpload(client, server, kServerIP, budget));
        Print(QuicUpload(client, server, kServerIP, budget, true));
      }
      // The rate doubles as the choice of sender: 90 picks the Brutal row and 0 the BBR row.
      for (uint64_t up : {uint64_t(90), uint64_t(0)}) {
        if (!Has(rows, up ? "brutal" : "bbr")) continue;
        // This is an H2Pair; each call below converts it to a Pair of its own, and all of them
        // refer to the same client and server.
        auto pair = MakeH2(server, kServerIP, up, "");
        Print(H2Upload(client, server, up ? "Hysteria2, Brutal up/down_mbps 90" : "Hysteria2, BBR", pair,
                       budget));
        Close(client, server, pair);
      }
      if (Has(rows, "hysteria")) {
        auto pair = MakeHysteria(server, kServerIP, 90, "");
        Print(H2Upload(client, server, "Hysteria, Brutal up/down_mbps 90", pair, budget));
        Close(client, server, pair);
      }
      if (Has(rows, "tuic")) {
        for (const char* cc : {"cubic", "bbr"}) {
          auto pair = MakeTuic(server, kServerIP, cc);
          Print(H2Upload(client, server, std::string("TUIC, ") + cc, pair, budget));
          Close(client, server, pair);
        }
      }
    }
    // The counters cover all rows of this loss rate that ran over the bridge, since Setup made new
    // ones at its start.
    if (!link.Stats().empty()) std::printf("  (%s, all rows)\n", link.Stats().c_str());
  }
}

void RunLoopback(uint64_t mib, int seconds, const std::string& rows) {
  // Shifting by 20 turns MiB into bytes: 1024 becomes 1,073,741,824. On a fast machine this limit
  // can end an upload before the time does.
  Budget budget{mib << 20, std::chrono::milliseconds(seconds * 1000)};
  std::printf("clean loopback: uploads of up to %llu MiB or %d s\n", static_cast<unsigned long long>(mib),
              seconds);
  // No namespace is given, so both loops stay in the machine's own. All rows share them, which
  // works because Timed charges only the difference between two CPU readings.
  Loop client, server;
  if (Has(rows, "quic")) {
    Print(QuicUpload(client, server, "127.0.0.1", budget));
    Print(QuicUpload(client, server, "127.0.0.1", budget, true));
  }
  for (const char* obfs : {"", "bench-obfs"}) {
    if (!Has(rows, *obfs ? "salamander" : "bbr")) continue;
    auto pair = MakeH2(server, "127.0.0.1", 0, obfs);
    Print(H2Upload(client, server, *obfs ? "Hysteria2, BBR, Salamander" : "Hysteria2, BBR", pair, budget));
    Close(client, server, pair);
  }
  if (Has(rows, "hysteria")) {
    for (const char* obfs : {"", "bench-obfs"}) {
      auto pair = MakeHysteria(server, "127.0.0.1", 8000, obfs);
      Print(H2Upload(client, server, *obfs ? "Hysteria, Brutal 8 Gbit/s, XPlus" : "Hysteria, Brutal 8 Gbit/s", pair,
                     budget));
      Close(client, server, pair);
    }
  }
  if (Has(rows, "tuic")) {
    for (const char* cc : {"cubic", "bbr"}) {
      auto pair = MakeTuic(server, "127.0.0.1", cc);
      Print(H2Upload(client, server, std::string("TUIC, ") + cc, pair, budget));
      Close(client, server, pair);
    }
  }
}

// A loopback UDP echo on its own thread.
class UdpEcho {
 public:
  // The socket is bound before the thread starts, so Port() is valid as soon as the object exists.
  // The calls are blocking ones, and io_ is never run.
  UdpEcho() : sock_(io_, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] {
      std::vector<uint8_t> buf(65536);
      for (;;) {
        asio::ip::udp::endpoint from;
        boost::system::error_code ec;
        size_t n = sock_.receive_from(asio::buffer(buf), from, 0, ec);
        if (ec || stop_) return;
        sock_.send_to(asio::buffer(buf.data(), n), from, 0, ec);
      }
    });
  }
  ~UdpEcho() {
    // The thread sits in receive_from and looks at stop_ only after a datagram, so the flag is set
    // first and one byte is then sent to wake it. In the opposite order it could echo that byte
    // and go back to waiting.
    stop_ = true;
    asio::ip::udp::socket poke(io_, asio::ip::udp::v4());
    boost::system::error_code ec;
    poke.send_to(asio::buffer("x", 1), sock_.local_endpoint(), 0, ec);
    thread_.join();
  }
  uint16_t Port() const { return sock_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  asio::ip::udp::socket sock_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Rtts {
  // One entry per completed trip, in microseconds. Repeated calls append, so the slices of RunUdp
  // add up in one object.
  std::vector<double> us;
  double cpu = 0;            // both ends' CPU seconds over the counted trips
  uint64_t allocations = 0;  // the process's allocations over the same trips
};

// Sorts the caller's vector in place, which PrintRtts relies on for the p99, and must not be given
// an empty one. With an even count it takes the upper of the two middle values: index 2 of 4.
double Median(std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  return us[us.size() / 2];
}

void PrintRtts(const char* name, Rtts r, double direct_median) {
  if (r.us.empty()) {
    std::printf("  %-40s failed\n", name);
    return;
  }
  double median = Median(r.us);
  // The vector is sorted by now, so the p99 is an index: 9900 for 10,000 trips.
  std::printf("  %-40s median %7.1f us   p99 %7.1f us   (%zu round trips)", name, median,
              r.us[std::min(r.us.size() - 1, r.us.size() * 99 / 100)], r.us.size());
  // The direct row passes 0 and ends after its own figures. For the others, the added time is the
  // difference of the two medians, not a median of differences.
  if (direct_median > 0) {
    std::printf("   added median %6.1f us   CPU %5.1f us/trip   %5.1f allocations/trip", median - direct_median,
                r.cpu * 1e6 / r.us.size(), double(r.allocations) / double(r.us.size()));
  }
  std::printf("\n");
}

// Round trips straight to the echo, on the calling thread.
void DirectTrips(uint16_t echo_port, int count, Rtts& out) {
  asio::io_context io;
  asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::ip::udp::endpoint to(asio::ip::make_address("127.0.0.1"), echo_port);
  std::vector<uint8_t> payload(64, 0x5a);
  std::vector<uint8_t> buf(2048);
  // Only one datagram is under way at a time, so this measures latency and not throughput. Trips
  // does the same through a session.
  for (int i = 0; i < count; ++i) {
    auto t0 = Clock::now();
    s.send_to(asio::buffer(payload), to);
    asio::ip::udp::endpoint from;
    s.receive_from(asio::buffer(buf), from);
    out.us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
}

// A pair with one UDP session open to the echo, the session opened on the
// server by warm-up trips that are not counted. make: the pair, given the
// server's loop and the echo's port.
struct UdpPath {
  UdpPath(uint16_t echo_port, const std::function<Pair(Loop&, uint16_t)>& make) : echo_port(echo_port) {
    // Both loops are members and already running when the body starts, so the server can be set up
    // on its loop at once.
    pair = make(server, echo_port);
    if (!pair) return;
    Socksaddr echo(corvane::IPAddr::From4({127, 0, 0, 1}), echo_port);
    session = client.Await([&]() -> awaitable<std::shared_ptr<vh::UDPPacketConn>> {
      auto s = co_await pair.listen(echo);
      if (!s) co_return nullptr;
      co_return *s;
    }());
    Rtts warm;
    if (session) Trips(100, warm);
    // Unless all 100 warm-up trips succeeded, the session is dropped. Trips then does nothing, and
    // the row prints as failed.
    if (warm.us.size() != 100) session.reset();
  }
  // The session is closed on the client's loop before the pair is. Both loops still run at this
  // point, as members go only after the destructor's body.
  ~UdpPath() {
    if (session) {
      client.Await([&]() -> awaitable<void> {
        session->Close();
        co_return;
      }());
    }
    Close(client, server, pair);
  }
  void Trips(int count, Rtts& out) {
    if (!session) return;
    double c0 = client.CpuSeconds() + server.CpuSeconds();
    size_t before = out.us.size();
    // Room for the whole slice is reserved before the allocation counter is read, so recording the
    // times adds no allocations to the figure.
    out.us.reserve(before + size_t(count));
    uint64_t a0 = bench::Allocations();
    client.Await([&]() -> awaitable<void> {
      Socksaddr to(corvane::IPAddr::From4({127, 0, 0, 1}), echo_port);
      std::vector<uint8_t> payload(64, 0x5a);
      std::vector<uint8_t> buf(2048);
      for (int i = 0; i < count; ++i) {
        auto t0 = Clock::now();
        // The first failure ends the slice. Trips completed before it stay in the list, but the
        // slice's CPU and allocations are left out.
        if (!(co_await session->WriteTo(payload, to)).ok()) break;
        auto r = co_await session->ReadFrom(buf);
        if (!r) break;
        out.us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    }());
    // The ends' CPU counts only for runs that completed.
    if (out.us.size() - before == size_t(count)) {
      // Read before the CPU clocks, because asking the loops for their time can itself allocate.
      // At the start the order is reversed for the same reason.
      out.allocations += bench::Allocations() - a0;
      out.cpu += client.CpuSeconds() + server.CpuSeconds() - c0;
    }
  }

  uint16_t echo_port;
  // Declared before pair and session, so the loops are destroyed after them.
  Loop client, server;
  Pair pair;
  std::shared_ptr<vh::UDPPacketConn> session;
};

// The paths take turns in slices, so a change in the machine's load falls
// on all of them alike.
void RunUdp(int count, const std::string& rows) {
  // Declared before the paths, so the echo still answers while they are in use and ends after they
  // are gone.
  UdpEcho echo;
  std::printf("UDP: 64-byte round trips to a loopback echo\n");
  struct Row {
    const char* name;
    const char* row;
    std::function<Pair(Loop&, uint16_t)> make;
  };
  // chosen keeps pointers into this vector, so it must stay unchanged until the rows are printed.
  // Two rows share the names "hysteria" and "tuic", so one item of --rows selects both variants.
  const std::vector<Row> all = {
      {"through a Hysteria2 UDP session", "bbr",
       [](Loop& s, uint16_t echo) -> Pair { return MakeH2(s, "127.0.0.1", 0, "", echo); }},
      {"the same with Salamander", "salamander",
       [](Loop& s, uint16_t echo) -> Pair { return MakeH2(s, "127.0.0.1", 0, "bench-obfs", echo); }},
      {"through a Hysteria (v1) UDP session", "hysteria",
       [](Loop& s, uint16_t echo) { return MakeHysteria(s, "127.0.0.1", 8000, "", echo); }},
      {"the same with XPlus", "hysteria",
       [](Loop& s, uint16_t echo) { return MakeHysteria(s, "127.0.0.1", 8000, "bench-obfs", echo); }},
      {"through a TUIC association (datagrams)", "tuic",
       [](Loop& s, uint16_t echo) { return MakeTuic(s, "127.0.0.1", "cubic", echo, false); }},
      {"through a TUIC association (streams)", "tuic",
       [](Loop& s, uint16_t echo) { return MakeTuic(s, "127.0.0.1", "cubic", echo, true); }},
  };
  std::vector<const Row*> chosen;
  std::vector<std::unique_ptr<UdpPath>> paths;
  for (const auto& row : all) {
    if (!Has(rows, row.row)) continue;
    chosen.push_back(&row);
    // Held by pointer, because a path cannot be moved: its loops' threads refer to it. All chosen
    // paths stay open together, each with two threads of its own.
    paths.push_back(std::make_unique<UdpPath>(echo.Port(), row.make));
  }
  Rtts direct;
  std::vector<Rtts> through(paths.size());
  constexpr int kSlice = 500;
  // The last slice takes what is left: 1200 trips run as 500, 500 and 200.
  for (int done = 0; done < count; done += kSlice) {
    int n = std::min(kSlice, count - done);
    DirectTrips(echo.Port(), n, direct);
    for (size_t i = 0; i < paths.size(); ++i) paths[i]->Trips(n, through[i]);
  }
  // Computed once over all slices and used as the baseline for each path.
  double direct_median = direct.us.empty() ? 0 : Median(direct.us);
  PrintRtts("direct", direct, 0);
  for (size_t i = 0; i < paths.size(); ++i) PrintRtts(chosen[i]->name, through[i], direct_median);
}

}  // namespace

int main(int argc, char** argv) {
  std::string only = "lossy,loopback,udp";
  int seconds = 8;
  uint64_t mib = 1024;
  int count = 10000;
  std::vector<double> losses{0.0, 0.01, 0.05};
  std::string rows = "tcp,quic,brutal,bbr,salamander,hysteria,tuic";
  // Arguments are matched by prefix, and the substr offsets are those prefixes' lengths. A
  // repeated option overrides the earlier one, and an unknown argument is ignored.
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--only=", 0) == 0) only = a.substr(7);
    if (a.rfind("--seconds=", 0) == 0) seconds = std::stoi(a.substr(10));
    if (a.rfind("--mib=", 0) == 0) mib = std::stoull(a.substr(6));
    if (a.rfind("--count=", 0) == 0) count = std::stoi(a.substr(8));
    if (a.rfind("--rows=", 0) == 0) rows = a.substr(7);
    if (a.rfind("--loss=", 0) == 0) {
      losses.clear();
      std::string list = a.substr(7);
      // "0,1,5" becomes 0, 0.01 and 0.05. Empty items are skipped, and after the last one the
      // missing comma is taken as the end of the list, so the next position lies past it and ends
      // the loop.
      for (size_t at = 0; at <= list.size();) {
        size_t comma = std::min(list.find(',', at), list.size());
        if (comma > at) losses.push_back(std::stod(list.substr(at, comma - at)) / 100);
        at = comma + 1;
      }
    }
  }
  // The load is printed here and again at the end, so a reader can tell whether the machine was
  // busy during the run.
  std::printf("load: %s", Out("uptime").c_str());
  // The order of the runs is fixed here, whatever order --only lists them in.
  if (only.find("loopback") != std::string::npos) RunLoopback(mib, seconds, rows);
  if (only.find("udp") != std::string::npos) RunUdp(count, rows);
  if (only.find("lossy") != std::string::npos) RunLossy(seconds, losses, rows);
  std::printf("load: %s", Out("uptime").c_str());
  return 0;
}
