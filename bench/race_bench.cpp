// Round trips of the packet race flow on loopback, side by side in one run:
//   direct   a UDP socket to a loopback echo
//   minimal  one socket sending sealed frames to the bench relay's first port
//            and opening its answers: what any race client pays for the relay
//            hop and the seal
//   minimal-hop  the minimal client behind one plain UDP hop (a thread
//            polling two sockets), what the SOCKS5 sides are read against
//   race     the race flow over four path sockets to the same relay (every
//            port answers, the first copy wins), driven from an io_context run
//            by a thread pool as the engine runs it
//   socks    a SOCKS5 UDP client of the engine's mixed inbound, whose rule
//            routes UDP to the race outbound over the same relay: the whole
//            proxy-mode path of a game datagram, with the engine's handlers
//            on its thread pool alone
//   socks-lane  the same with one lane registered beside the pool, as the
//            agent registers lanes: the association and its race flows on it
// The bench relay (one thread polling four ports) opens each request, sends
// its payload once to the echo and answers over every port the flow used.
// Payloads of 64 and 1129 bytes; median and p99 in microseconds.
//
// Load: 128 flows at 64 datagrams a second each for --seconds, race flows
// (four paths) beside one-socket minimal clients of the same relay: CPU
// seconds of the threads that drive them and the datagrams that got no answer.
//
// Loss: in a network namespace of its own (root), three paths whose relay
// answers after 5, 10 and 15 ms, with nftables dropping 20 % of the
// datagrams each way on every path; 5,000 datagrams two milliseconds apart
// over the race flow beside the one-socket client on the 5 ms path alone:
// the share delivered, payloads delivered twice, the median round trip and
// the wins per path.
//
// Usage: race_bench [--count=5000] [--threads=2] [--seconds=30] [--only=latency,load,loss]
//                   [--sides=direct,minimal,minimal-hop,minimal4,race,lane,socks,socks-lane]  (latency sides to run, for a profile)

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <queue>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/event_loops.h"
#include "bench/allocations.h"
#include "engine/adapter/service_map.h"
#include "engine/common/dialer/dialer.h"
#include "engine/common/listener/listener.h"
#include "engine/include/registry.h"
#include "engine/instance/corvane.h"
#include "engine/option/options.h"
#include "engine/protocol/tarvorace/conn.h"
#include "engine/route/router.h"

namespace {

namespace asio = boost::asio;
using corvane::IPAddr;
using corvane::Socksaddr;
using namespace corvane::tarvorace;
using Clock = std::chrono::steady_clock;

const std::vector<uint8_t> kBenchKey(32, 0x77);
const RaceSessionID kBenchSession = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

int UdpSocket(uint16_t port = 0, uint32_t host = INADDR_LOOPBACK) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(host);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("bind");
    std::exit(1);
  }
  // The bench's own sockets (relay, echo) hold bursts while their thread
  // waits for a core on a busy machine, so only the flows under test drop.
  int size = 8 << 20;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  return fd;
}

uint16_t PortOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

void ConnectTo(int fd, uint16_t port, uint32_t host = INADDR_LOOPBACK) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(host);
  ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

// Echoes every datagram until the socket is shut down.
void RunEcho(int fd, const std::atomic<bool>* stop) {
  std::vector<uint8_t> buf(65536);
  while (!*stop) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&peer), &len);
    if (n > 0) ::sendto(fd, buf.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&peer), len);
  }
}

// The bench relay: four ports, one upstream socket per flow, one thread.
// Port i listens on 127.0.0.(i + 1): the outbound takes relays on distinct hosts.
// Answers on port i may be held back delays_ms[i] milliseconds.
class BenchRelay {
 public:
  explicit BenchRelay(uint16_t echo_port, std::vector<int> delays_ms = {})
      : echo_port_(echo_port), delays_ms_(std::move(delays_ms)) {
    delays_ms_.resize(ports_.size(), 0);
    for (size_t i = 0; i < ports_.size(); ++i) ports_[i] = UdpSocket(0, INADDR_LOOPBACK + static_cast<uint32_t>(i));
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "bench-relay");
      pthread_getcpuclockid(pthread_self(), &cpu_clock_);
      Run();
    });
  }
  // CPU seconds of the relay's thread so far.
  double CpuSeconds() const {
    timespec t{};
    clock_gettime(cpu_clock_, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
  }
  ~BenchRelay() {
    stop_ = true;
    thread_.join();
    for (int fd : ports_) ::close(fd);
    for (auto& [id, f] : flows_) ::close(f.upstream);
  }
  uint16_t Port(size_t i) const { return PortOf(ports_[i]); }
  static std::string Host(size_t i) { return "127.0.0." + std::to_string(i + 1); }

 private:
  struct FlowState {
    uint64_t id = 0;
    std::optional<FrameCodec> codec;
    int upstream = -1;
    std::map<int, sockaddr_in> peers;  // port index -> the client's address there
    uint32_t highest_request = 0;
    uint32_t answer_sequence = 0;
    Socksaddr destination;
  };

  struct Held {
    Clock::time_point due;
    int port;
    sockaddr_in peer;
    std::shared_ptr<std::vector<uint8_t>> frame;
    bool operator>(const Held& o) const { return due > o.due; }
  };

  void SendDue() {
    auto now = Clock::now();
    while (!held_.empty() && held_.top().due <= now) {
      const auto& h = held_.top();
      ::sendto(ports_[h.port], h.frame->data(), h.frame->size(), 0, reinterpret_cast<const sockaddr*>(&h.peer),
               sizeof h.peer);
      held_.pop();
    }
  }

  int PollTimeout() const {
    if (!later_.empty()) return 0;
    if (held_.empty()) return 100;
    auto wait = std::chrono::duration_cast<std::chrono::microseconds>(held_.top().due - Clock::now()).count();
    return wait <= 0 ? 0 : static_cast<int>(std::min<int64_t>(100, (wait + 999) / 1000));
  }

  // Readiness comes from epoll, so a wake costs what is ready and not the
  // number of flows.
  void Run() {
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    for (size_t i = 0; i < ports_.size(); ++i) Watch(ep, ports_[i], i);
    std::vector<uint8_t> buf(2048);
    std::array<epoll_event, 64> events{};
    size_t watched_flows = 0;
    while (!stop_) {
      SendDue();
      // Upstream sockets of flows made since the last wake.
      for (; watched_flows < upstream_flow_.size(); ++watched_flows) {
        Watch(ep, flows_[upstream_flow_[watched_flows]].upstream, ports_.size() + watched_flows);
      }
      int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), PollTimeout());
      // The copies of answers after the first go out once nothing new waits
      // (or a steady stream leaves no gap for too long).
      if (n == 0 || later_.size() >= 256) SendLater();
      for (int e = 0; e < n; ++e) {
        size_t i = events[static_cast<size_t>(e)].data.u64;
        int fd = i < ports_.size() ? ports_[i] : flows_[upstream_flow_[i - ports_.size()]].upstream;
        // Everything that waits on the socket, so one wake serves a burst.
        for (;;) {
          sockaddr_in peer{};
          socklen_t len = sizeof peer;
          ssize_t got = ::recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&peer), &len);
          if (got <= 0) break;
          std::span<const uint8_t> packet(buf.data(), static_cast<size_t>(got));
          if (i < ports_.size()) {
            Request(static_cast<int>(i), peer, packet);
          } else {
            Answer(flows_[upstream_flow_[i - ports_.size()]], packet);
          }
        }
      }
    }
    ::close(ep);
  }

  static void Watch(int ep, int fd, size_t index) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = index;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
  }

  void Request(int port, const sockaddr_in& peer, std::span<const uint8_t> packet) {
    if (packet.size() < 71) return;
    uint64_t flow_id = 0;
    for (int i = 22; i < 30; ++i) flow_id = flow_id << 8 | packet[i];
    auto& f = flows_[flow_id];
    if (!f.codec) {
      auto c = NewFrameCodecWithMaxPayload(kBenchKey, kBenchSession, flow_id, 1309);
      if (!c) return;
      f.codec.emplace(std::move(c).value());
      f.id = flow_id;
      f.upstream = UdpSocket();
      ConnectTo(f.upstream, echo_port_);
      upstream_flow_.push_back(flow_id);
    }
    // A later copy of a request already forwarded, from a peer already known
    // on this port, is dropped by its clear sequence before any decryption:
    // four paths must not cost the relay three more openings per datagram
    // before it can forward the next one.
    uint32_t clear_sequence = static_cast<uint32_t>(packet[30]) << 24 | static_cast<uint32_t>(packet[31]) << 16 |
                              static_cast<uint32_t>(packet[32]) << 8 | packet[33];
    if (auto known = f.peers.find(port); known != f.peers.end() && clear_sequence <= f.highest_request &&
                                         known->second.sin_port == peer.sin_port &&
                                         known->second.sin_addr.s_addr == peer.sin_addr.s_addr) {
      return;
    }
    auto frame = f.codec->DecodeFrame(packet);
    if (!frame || frame->Kind != RequestFrame) return;
    f.peers[port] = peer;
    // The client sends each datagram over every path: forward the first copy.
    if (frame->Sequence <= f.highest_request) return;
    f.highest_request = frame->Sequence;
    f.destination = frame->Destination;
    ::send(f.upstream, frame->Payload.data(), frame->Payload.size(), 0);
  }

  void SendLater() {
    for (const auto& h : later_) {
      ::sendto(ports_[h.port], h.frame->data(), h.frame->size(), 0, reinterpret_cast<const sockaddr*>(&h.peer),
               sizeof h.peer);
    }
    later_.clear();
  }

  void Answer(FlowState& f, std::span<const uint8_t> payload) {
    Frame a;
    a.Kind = ResponseFrame;
    a.SessionID = kBenchSession;
    a.Sequence = ++f.answer_sequence;
    a.Destination = f.destination;
    a.Payload.assign(payload.begin(), payload.end());
    a.FlowID = f.id;
    auto bytes = f.codec->EncodeFrame(a);
    if (!bytes) return;
    auto frame = std::make_shared<std::vector<uint8_t>>(std::move(bytes).value());
    // Four relays answer at once, each on its own; one thread standing in
    // for them sends the first copy at once and the others when no request
    // waits, so that a copy that cannot win never holds up the next request.
    bool first = true;
    for (auto& [port, peer] : f.peers) {
      if (delays_ms_[port] > 0) {
        held_.push({Clock::now() + std::chrono::milliseconds(delays_ms_[port]), port, peer, frame});
        continue;
      }
      if (!first) {
        later_.push_back({Clock::now(), port, peer, frame});
        continue;
      }
      first = false;
      ::sendto(ports_[port], frame->data(), frame->size(), 0, reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
    }
  }

  uint16_t echo_port_;
  std::vector<int> delays_ms_;
  std::priority_queue<Held, std::vector<Held>, std::greater<>> held_;
  std::vector<Held> later_;
  clockid_t cpu_clock_{};
  std::array<int, 4> ports_{};
  std::map<uint64_t, FlowState> flows_;
  std::vector<uint64_t> upstream_flow_;  // by the upstream socket's order of making
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Figures {
  double median = 0, p99 = 0;
};

Figures Summarise(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 99 / 100]};
}

std::vector<double> Direct(uint16_t echo_port, size_t size, int count) {
  int fd = UdpSocket();
  ConnectTo(fd, echo_port);
  std::vector<uint8_t> out(size, 0x5a), in(2048);
  std::vector<double> us;
  for (int i = 0; i < count; ++i) {
    auto t0 = Clock::now();
    ::send(fd, out.data(), out.size(), 0);
    ::recv(fd, in.data(), in.size(), 0);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  ::close(fd);
  return us;
}

// One plain UDP hop: a thread polling two sockets, forwarding each datagram
// to `to` as it comes and each answer back to the latest sender, nothing
// else. Every datagram of the SOCKS5 sides passes such a hop (the engine)
// besides the race, so the minimal client behind one is what they are read
// against: what the engine adds beyond the hop a local proxy cannot avoid.
class FloorHop {
 public:
  explicit FloorHop(uint16_t to) : front_(UdpSocket()), back_(UdpSocket()) {
    ConnectTo(back_, to);
    if (::pipe2(stop_, O_CLOEXEC) != 0) std::abort();
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "floor-hop");
      Run();
    });
  }
  ~FloorHop() {
    (void)!::write(stop_[1], "x", 1);
    thread_.join();
    for (int fd : {front_, back_, stop_[0], stop_[1]}) ::close(fd);
  }
  uint16_t Port() const { return PortOf(front_); }

 private:
  void Run() {
    pollfd fds[3] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    sockaddr_in client{};
    socklen_t client_len = 0;
    std::vector<uint8_t> buf(65536);
    for (;;) {
      if (::poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[2].revents != 0) return;
      if (fds[0].revents & POLLIN) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(front_, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
        if (n >= 0) {
          client = from;
          client_len = len;
          ::send(back_, buf.data(), static_cast<size_t>(n), MSG_DONTWAIT);
        }
      }
      if (fds[1].revents & POLLIN) {
        ssize_t n = ::recv(back_, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n >= 0 && client_len != 0) {
          ::sendto(front_, buf.data(), static_cast<size_t>(n), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&client),
                   client_len);
        }
      }
    }
  }

  int front_, back_;
  int stop_[2] = {-1, -1};
  std::thread thread_;
};

// The codec of a flow and a request frame of it to the echo: what the
// one-thread clients seal.
std::pair<FrameCodec, Frame> RequestTemplate(uint64_t flow_id, uint16_t echo_port) {
  Frame f;
  f.Kind = RequestFrame;
  f.SessionID = kBenchSession;
  f.FlowID = flow_id;
  f.Destination = Socksaddr(*IPAddr::Parse("127.0.0.1"), echo_port);
  return {std::move(NewFrameCodecWithMaxPayload(kBenchKey, kBenchSession, flow_id, 1129)).value(), std::move(f)};
}

// `via`: the port of a hop in front of the relay's first port, 0 for none.
std::vector<double> Minimal(const BenchRelay& relay, uint16_t echo_port, size_t size, int count, uint64_t flow_id,
                            uint16_t via = 0) {
  int fd = UdpSocket();
  ConnectTo(fd, via != 0 ? via : relay.Port(0));
  auto [codec, f] = RequestTemplate(flow_id, echo_port);
  std::vector<uint8_t> in(2048);
  std::vector<double> us;
  for (int i = 0; i < count; ++i) {
    auto t0 = Clock::now();
    f.Sequence = static_cast<uint32_t>(i + 1);
    f.Payload.assign(size, 0x5a);
    auto bytes = codec.EncodeFrame(f);
    ::send(fd, bytes->data(), bytes->size(), 0);
    ssize_t n = ::recv(fd, in.data(), in.size(), 0);
    auto answer = codec.DecodeFrame(std::span<const uint8_t>(in.data(), static_cast<size_t>(n)));
    if (!answer || answer->Payload.size() != size) std::abort();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  ::close(fd);
  return us;
}

// The least any racing client pays: the frame sealed once, sent on the
// relay's four ports from four sockets of one thread, the first answer taken
// with poll(); later copies are read and opened as they come and dropped by
// their sequence. Against `minimal` it shows what the four paths cost the
// relay and the kernel, apart from the flow.
std::vector<double> MinimalFourPaths(const BenchRelay& relay, uint16_t echo_port, size_t size, int count, uint64_t flow_id) {
  std::array<int, 4> fds{};
  for (size_t p = 0; p < fds.size(); ++p) {
    fds[p] = UdpSocket();
    ConnectTo(fds[p], relay.Port(p), INADDR_LOOPBACK + static_cast<uint32_t>(p));
  }
  auto [codec, f] = RequestTemplate(flow_id, echo_port);
  std::vector<uint8_t> in(2048);
  std::vector<double> us;
  std::array<pollfd, 4> polls{};
  for (size_t p = 0; p < fds.size(); ++p) polls[p] = {fds[p], POLLIN, 0};
  uint32_t answered = 0;  // answers carry the relay's own sequence
  for (int i = 0; i < count; ++i) {
    auto t0 = Clock::now();
    f.Sequence = static_cast<uint32_t>(i + 1);
    f.Payload.assign(size, 0x5a);
    auto bytes = codec.EncodeFrame(f);
    for (int fd : fds) ::send(fd, bytes->data(), bytes->size(), 0);
    bool won = false;
    while (!won) {
      if (::poll(polls.data(), polls.size(), 1000) <= 0) std::abort();
      for (size_t p = 0; p < polls.size() && !won; ++p) {
        if (!(polls[p].revents & POLLIN)) continue;
        ssize_t n = ::recv(fds[p], in.data(), in.size(), MSG_DONTWAIT);
        if (n <= 0) continue;
        auto answer = codec.DecodeFrame(std::span<const uint8_t>(in.data(), static_cast<size_t>(n)));
        if (!answer || answer->Payload.size() != size) std::abort();
        if (answer->Sequence <= answered) continue;  // a late copy of an earlier answer
        answered = answer->Sequence;
        won = true;
      }
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  for (int fd : fds) ::close(fd);
  return us;
}

// Heap allocations on the threads that drive the race flows over the round
// trips counted: what a round trip of the flow and its loop costs the heap.
std::atomic<uint64_t> race_allocations{0};
std::atomic<uint64_t> counted_trips{0};

asio::awaitable<std::vector<double>> RaceLoop(std::shared_ptr<RacePacketConn> flow, size_t size, int count) {
  std::vector<uint8_t> out(size, 0x5a), in(2048);
  std::vector<double> us;
  us.reserve(static_cast<size_t>(count));
  uint64_t before = 0;
  for (int i = 0; i < count; ++i) {
    // The first round trip of a flow sets it up; the rest are counted.
    if (i == 1) before = bench::CountedThreadAllocations();
    auto t0 = Clock::now();
    auto w = co_await flow->WriteTo(out, Socksaddr());
    if (!w) std::abort();
    auto r = co_await flow->ReadFrom(in);
    if (!r || r->n != size) std::abort();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  if (count > 1) {
    race_allocations += bench::CountedThreadAllocations() - before;
    counted_trips += static_cast<uint64_t>(count - 1);
  }
  co_return us;
}

// A race flow over the relay's first `paths` ports, its sockets and tasks on
// a strand of `io` or, with `lane`, on a strand of that one-thread loop (where
// the outbound puts a flow of its own when the engine's runner registered
// lanes).
std::shared_ptr<RacePacketConn> OpenFlow(asio::io_context& io, const BenchRelay& relay, uint16_t echo_port,
                                         uint64_t flow_id, size_t paths, asio::io_context* lane = nullptr) {
  auto strand = lane ? asio::make_strand(*lane) : asio::make_strand(io);
  auto ctx = corvane::Context::Background();
  auto dialer = corvane::dialer::NewDefault(ctx, corvane::option::DialerOptions{});
  std::vector<RacePath> sockets(4);
  std::vector<bool> selected(4, false);
  for (size_t i = 0; i < paths; ++i) {
    auto dial = [](std::shared_ptr<corvane::dialer::DefaultDialer> d, corvane::ContextPtr c,
                   Socksaddr to) -> asio::awaitable<std::optional<corvane::Result<corvane::adapter::StreamPtr>>> {
      co_return co_await d->DialContext(c, "udp", to);
    };
    Socksaddr to(*IPAddr::Parse(BenchRelay::Host(i)), relay.Port(i));
    auto conn = asio::co_spawn(strand, dial(*dialer, ctx, to), asio::use_future).get();
    if (!conn || !*conn) std::abort();
    sockets[i] = RacePath(**conn, to);
    selected[i] = true;
  }
  auto flow = NewRacingPacketConnWithPathSelectionAndGuardAndRegionFlowMaxPayload(
      strand, ctx, sockets, selected, kBenchSession, flow_id, kBenchKey,
      Socksaddr(*IPAddr::Parse("127.0.0.1"), echo_port), nullptr, 1129, {});
  if (!flow) std::abort();
  return *flow;
}

// The race flows' counters over a run of rounds.
struct RaceTally {
  std::array<unsigned long long, 4> wins{};
  unsigned long long duplicates = 0, drops = 0;
};

std::vector<double> Race(asio::io_context& io, const BenchRelay& relay, uint16_t echo_port, size_t size, int count,
                         uint64_t flow_id, RaceTally* tally = nullptr, asio::io_context* lane = nullptr) {
  auto flow = OpenFlow(io, relay, echo_port, flow_id, 4, lane);
  auto us = asio::co_spawn(flow->GetExecutor(), RaceLoop(flow, size, count), asio::use_future).get();
  auto s = flow->Stats();
  flow->Close();
  if (tally) {
    for (size_t p = 0; p < 4; ++p) tally->wins[p] += s.Paths[p].FirstWins;
    tally->duplicates += s.DuplicateResponses;
    tally->drops += s.ReceiveQueueDrops + s.DeliveryQueueDrops;
    for (const auto& p : s.Paths) tally->drops += p.QueueDrop;
  }
  return us;
}

// The engine on a profile of a mixed inbound and the race outbound over the
// relay, on its own io_context threads and, with `lanes` above zero, beside
// that many one-thread lanes registered as the agent registers them.
class BenchEngine {
 public:
  BenchEngine(const BenchRelay& relay, uint16_t echo_port, int threads, int lanes = 0) {
    int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    ::close(probe);
    std::string hex_key, hex_session;
    for (uint8_t b : kBenchKey) hex_key += fmt::format("{:02x}", b);
    for (uint8_t b : kBenchSession) hex_session += fmt::format("{:02x}", b);
    std::string paths;
    const char* keys[] = {"direct", "mow", "relay2", "relay3"};
    for (size_t i = 0; i < 4; ++i) {
      paths += fmt::format(R"("{}": {{"server": "{}", "server_port": {}}},)", keys[i], BenchRelay::Host(i),
                           relay.Port(i));
    }
    std::string profile = fmt::format(
        R"({{"log": {{"disabled": true}},
            "inbounds": [{{"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1", "listen_port": {}}}],
            "outbounds": [{{"type": "tarvo-race", "tag": "game-race", {} "session_id": "{}", "key": "{}",
                            "allowed_ports": [9339, 22222, {}]}}, {{"type": "direct", "tag": "direct"}}],
            "route": {{"rules": [{{"network": ["udp"], "outbound": "game-race"}}], "final": "direct"}}}})",
        port, paths, hex_session, hex_key, echo_port);
    corvane::route::RegisterCoreConstructors();
    io = std::make_shared<asio::io_context>();
    work.emplace(asio::make_work_guard(*io));
    auto ctx = corvane::include::Context(corvane::Context::Background());
    corvane::adapter::RegisterService<asio::io_context>(ctx, io);
    if (lanes > 0) {
      lane_loops = std::make_unique<tarvo::EventLoops>(static_cast<size_t>(lanes));
      lane_loops->Start();
      for (auto& t : lane_loops->threads()) pthread_setname_np(t.native_handle(), "engine-lane");
      for (auto& ex : lane_loops->Executors()) asio::post(ex, [] { bench::CountThisThread(); });
      corvane::listener::RegisterLanes(ctx, lane_loops->Executors());
    }
    auto parsed = corvane::option::ParseOptions(ctx, profile);
    if (!parsed.ok()) {
      std::fprintf(stderr, "profile: %s\n", parsed.error().Text().c_str());
      std::exit(1);
    }
    corvane::Options options;
    options.options = std::move(parsed).value();
    options.context = ctx;
    for (int i = 0; i < threads; ++i) {
      pool.emplace_back([this] {
        pthread_setname_np(pthread_self(), "engine-io");
        bench::CountThisThread();
        io->run();
      });
    }
    auto made = corvane::Corvane::New(std::move(options));
    if (!made.ok() || (*made)->Start()) {
      std::fprintf(stderr, "engine: %s\n", made.ok() ? "start failed" : made.error().Text().c_str());
      std::exit(1);
    }
    box = std::move(made).value();
  }
  // CPU time of the engine's threads, the pool's and the lanes'.
  double CpuSeconds() {
    double sum = 0;
    auto add = [&sum](std::thread& t) {
      clockid_t id;
      timespec ts{};
      if (pthread_getcpuclockid(t.native_handle(), &id) == 0 && clock_gettime(id, &ts) == 0) {
        sum += static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
      }
    };
    for (auto& t : pool) add(t);
    if (lane_loops) {
      for (auto& t : lane_loops->threads()) add(t);
    }
    return sum;
  }
  ~BenchEngine() {
    box->Close();
    box.reset();
    work.reset();
    io->stop();
    for (auto& t : pool) t.join();
    if (lane_loops) lane_loops->Stop();
  }
  uint16_t port = 0;

 private:
  // Before the io_context, so it goes after it: the io_context's queued work
  // may hold the lanes' objects.
  std::unique_ptr<tarvo::EventLoops> lane_loops;
  std::shared_ptr<asio::io_context> io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> pool;
  std::unique_ptr<corvane::Corvane> box;
};

// Round trips of a SOCKS5 UDP client through the engine's mixed inbound.
// Heap allocations and CPU time of the engine's threads over a SOCKS5 side's
// round trips after each association's first.
struct EngineTally {
  uint64_t allocations = 0;
  double cpu_seconds = 0;
  uint64_t trips = 0;
  double AllocationsPerTrip() const {
    return trips ? static_cast<double>(allocations) / static_cast<double>(trips) : 0.0;
  }
  double CpuMicrosecondsPerTrip() const { return trips ? cpu_seconds * 1e6 / static_cast<double>(trips) : 0.0; }
};

std::vector<double> Socks(BenchEngine& engine, uint16_t echo_port, size_t size, int count,
                          EngineTally* tally = nullptr) {
  uint16_t mixed_port = engine.port;
  int control = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(mixed_port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(control, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  uint8_t reply[10];
  ::send(control, "\x05\x01\x00", 3, 0);
  if (::recv(control, reply, 2, MSG_WAITALL) != 2 || reply[1] != 0) std::abort();
  const uint8_t associate[] = {5, 3, 0, 1, 0, 0, 0, 0, 0, 0};
  ::send(control, associate, sizeof associate, 0);
  if (::recv(control, reply, 10, MSG_WAITALL) != 10 || reply[1] != 0) std::abort();
  uint16_t relay_port = static_cast<uint16_t>(reply[8] << 8 | reply[9]);
  int fd = UdpSocket();
  ConnectTo(fd, relay_port);
  std::vector<uint8_t> out = {0, 0, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(echo_port >> 8),
                              static_cast<uint8_t>(echo_port)};
  out.resize(10 + size, 0x5a);
  std::vector<uint8_t> in(2048);
  std::vector<double> us;
  uint64_t before = 0;
  double cpu_before = 0;
  for (int i = 0; i < count; ++i) {
    // The first round trip opens the association's flow; the rest are counted.
    if (i == 1 && tally) {
      before = bench::CountedThreadAllocations();
      cpu_before = engine.CpuSeconds();
    }
    auto t0 = Clock::now();
    ::send(fd, out.data(), out.size(), 0);
    ssize_t n = ::recv(fd, in.data(), in.size(), 0);
    if (n != static_cast<ssize_t>(out.size())) std::abort();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  if (tally && count > 1) {
    tally->allocations += bench::CountedThreadAllocations() - before;
    tally->cpu_seconds += engine.CpuSeconds() - cpu_before;
    tally->trips += static_cast<uint64_t>(count - 1);
  }
  ::close(fd);
  ::close(control);
  return us;
}

// Voluntary context switches of every thread of the process: each is a wait
// for a socket, a timer or another thread. The involuntary ones are left out,
// as they count the other programs that took the cores.
uint64_t ContextSwitches() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<uint64_t>(u.ru_nvcsw);
}

double OwnCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}
double ThreadCpuSeconds(std::thread& t) {
  clockid_t id;
  pthread_getcpuclockid(t.native_handle(), &id);
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double ThreadsCpuSeconds(std::vector<std::thread>& threads) {
  double sum = 0;
  for (auto& t : threads) sum += ThreadCpuSeconds(t);
  return sum;
}

// ---- Load ----

constexpr int kLoadFlows = 128;
constexpr int kLoadRate = 64;  // datagrams a second per flow
constexpr size_t kLoadPayload = 64;

struct LoadCounters {
  std::atomic<uint64_t> sent{0}, refused{0}, answered{0};
  std::atomic<int> readers_done{0};
};

// Sends at the flow's rate from its phase in the period until `end`.
asio::awaitable<void> LoadSender(std::shared_ptr<RacePacketConn> flow, Clock::time_point start, Clock::time_point end,
                                 std::shared_ptr<LoadCounters> counters) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::vector<uint8_t> payload(kLoadPayload, 0x33);
  const auto period = std::chrono::microseconds(1000000 / kLoadRate);
  for (auto at = start; at < end; at += period) {
    timer.expires_at(at);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto w = co_await flow->WriteTo(payload, Socksaddr());
    ++(w ? counters->sent : counters->refused);
  }
}

asio::awaitable<void> LoadReader(std::shared_ptr<RacePacketConn> flow, std::shared_ptr<LoadCounters> counters) {
  std::vector<uint8_t> buf(2048);
  for (;;) {
    auto r = co_await flow->ReadFrom(buf);
    if (!r) break;
    ++counters->answered;
  }
  ++counters->readers_done;
}

void WaitUntil(const std::function<bool()>& done) {
  auto until = Clock::now() + std::chrono::seconds(5);
  while (!done() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void LoadRace(asio::io_context& io, std::vector<std::thread>& pool, uint16_t echo_port, int seconds) {
  BenchRelay relay(echo_port);
  std::vector<std::shared_ptr<RacePacketConn>> flows;
  for (int i = 0; i < kLoadFlows; ++i) flows.push_back(OpenFlow(io, relay, echo_port, 100000 + i, 4));
  auto counters = std::make_shared<LoadCounters>();
  auto start = Clock::now() + std::chrono::milliseconds(100);
  auto end = start + std::chrono::seconds(seconds);
  double cpu0 = ThreadsCpuSeconds(pool), relay0 = relay.CpuSeconds();
  const auto period = std::chrono::microseconds(1000000 / kLoadRate);
  for (int i = 0; i < kLoadFlows; ++i) {
    auto phase = start + period * i / kLoadFlows;
    asio::co_spawn(flows[i]->GetExecutor(), LoadReader(flows[i], counters), asio::detached);
    asio::co_spawn(flows[i]->GetExecutor(), LoadSender(flows[i], phase, end, counters), asio::detached);
  }
  std::this_thread::sleep_until(end + std::chrono::milliseconds(300));
  double cpu = ThreadsCpuSeconds(pool) - cpu0, relay_cpu = relay.CpuSeconds() - relay0;
  uint64_t queue_drops = 0, rx_drops = 0, duplicates = 0, received = 0, delivered = 0, stale = 0, invalid = 0,
           path_errors = 0;
  for (auto& f : flows) {
    auto s = f->Stats();
    delivered += s.ReadDelivered;
    stale += s.StaleResponses;
    invalid += s.InvalidResponses;
    for (auto& p : s.Paths) {
      queue_drops += p.QueueDrop;
      received += p.Received;
      path_errors += p.WriteError + p.ReadError;
    }
    rx_drops += s.ReceiveQueueDrops + s.DeliveryQueueDrops;
    duplicates += s.DuplicateResponses;
    f->Close();
  }
  WaitUntil([&] { return counters->readers_done == kLoadFlows; });
  uint64_t sent = counters->sent, answered = counters->answered;
  std::printf("  race (4 paths)   %8llu sent  %8llu answered  %6llu unanswered  %4llu refused  queue drops %llu/%llu  "
              "CPU %6.2f s (%5.2f us/datagram)  relay CPU %6.2f s  duplicates discarded %llu\n",
              static_cast<unsigned long long>(sent), static_cast<unsigned long long>(answered),
              static_cast<unsigned long long>(sent - std::min(sent, answered)),
              static_cast<unsigned long long>(counters->refused.load()), static_cast<unsigned long long>(queue_drops),
              static_cast<unsigned long long>(rx_drops), cpu, sent ? cpu * 1e6 / static_cast<double>(sent) : 0.0,
              relay_cpu, static_cast<unsigned long long>(duplicates));
  std::printf("                   frames received %llu, delivered %llu, stale %llu, invalid %llu, path errors %llu\n",
              static_cast<unsigned long long>(received), static_cast<unsigned long long>(delivered),
              static_cast<unsigned long long>(stale), static_cast<unsigned long long>(invalid),
              static_cast<unsigned long long>(path_errors));
}

// The same load from one thread over one socket per flow to the relay's
// first port: what sealing, sending and opening cost without the race.
void LoadMinimal(uint16_t echo_port, int seconds) {
  BenchRelay relay(echo_port);
  std::vector<int> fds;
  std::vector<FrameCodec> codecs;
  for (int i = 0; i < kLoadFlows; ++i) {
    fds.push_back(UdpSocket());
    ConnectTo(fds.back(), relay.Port(0));
    codecs.push_back(std::move(NewFrameCodecWithMaxPayload(kBenchKey, kBenchSession, 200000 + i, 1129)).value());
  }
  uint64_t sent = 0, answered = 0;
  double cpu = 0;
  std::thread driver([&] {
    auto thread_cpu = [] {
      timespec ts{};
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
      return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
    };
    double cpu0 = thread_cpu();
    std::vector<uint32_t> sequence(kLoadFlows, 0);
    std::vector<pollfd> pfds;
    for (int fd : fds) pfds.push_back({fd, POLLIN, 0});
    std::vector<uint8_t> in(2048);
    const auto period = std::chrono::microseconds(1000000 / kLoadRate);
    auto start = Clock::now() + std::chrono::milliseconds(100);
    auto end = start + std::chrono::seconds(seconds);
    int64_t slot = 0;
    auto drain_until = [&](Clock::time_point until) {
      for (;;) {
        // Slots are a fraction of a millisecond apart: wait to the microsecond.
        auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(until - Clock::now()).count();
        if (wait < 0) wait = 0;
        timespec ts{static_cast<time_t>(wait / 1000000000), static_cast<long>(wait % 1000000000)};
        if (::ppoll(pfds.data(), pfds.size(), &ts, nullptr) <= 0) {
          if (Clock::now() >= until) return;
          continue;
        }
        for (size_t i = 0; i < pfds.size(); ++i) {
          if (!(pfds[i].revents & POLLIN)) continue;
          ssize_t n = ::recv(pfds[i].fd, in.data(), in.size(), MSG_DONTWAIT);
          if (n <= 0) continue;
          auto a = codecs[i].DecodeFrame(std::span<const uint8_t>(in.data(), static_cast<size_t>(n)));
          if (a) ++answered;
        }
      }
    };
    // Each flow sends at its phase of the period, as the race flows do.
    for (auto at = start; at < end; ++slot, at = start + period * slot / kLoadFlows) {
      drain_until(at);
      int i = static_cast<int>(slot % kLoadFlows);
      Frame f;
      f.Kind = RequestFrame;
      f.SessionID = kBenchSession;
      f.FlowID = static_cast<uint64_t>(200000 + i);
      f.Sequence = ++sequence[i];
      f.Destination = Socksaddr(*IPAddr::Parse("127.0.0.1"), echo_port);
      f.Payload.assign(kLoadPayload, 0x33);
      auto bytes = codecs[i].EncodeFrame(f);
      if (bytes && ::send(fds[i], bytes->data(), bytes->size(), 0) > 0) ++sent;
    }
    drain_until(Clock::now() + std::chrono::milliseconds(300));
    cpu = thread_cpu() - cpu0;
  });
  double relay0 = relay.CpuSeconds();
  driver.join();
  double relay_cpu = relay.CpuSeconds() - relay0;
  std::printf("  minimal (1 path) %8llu sent  %8llu answered  %6llu unanswered  CPU %6.2f s (%5.2f us/datagram)  "
              "relay CPU %6.2f s\n",
              static_cast<unsigned long long>(sent), static_cast<unsigned long long>(answered),
              static_cast<unsigned long long>(sent - std::min(sent, answered)), cpu,
              sent ? cpu * 1e6 / static_cast<double>(sent) : 0.0, relay_cpu);
  for (int fd : fds) ::close(fd);
}

// ---- Loss ----

constexpr int kLossCount = 5000;
const std::vector<int> kLossDelays = {5, 10, 15};

bool Shell(const std::string& command) { return std::system(command.c_str()) == 0; }

// A datagram's sequence number in its first four bytes.
std::vector<uint8_t> Numbered(uint32_t n) {
  std::vector<uint8_t> p(kLoadPayload, 0x44);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(n >> (8 * (3 - i)));
  return p;
}
uint32_t NumberOf(std::span<const uint8_t> p) {
  return p.size() < 4 ? 0 : (uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]);
}

struct LossRecord {
  std::mutex mu;
  std::vector<Clock::time_point> sent_at = std::vector<Clock::time_point>(kLossCount + 1);
  std::vector<int> times_delivered = std::vector<int>(kLossCount + 1, 0);
  std::vector<double> rtt_ms;
  void Sent(uint32_t n) {
    std::lock_guard lock(mu);
    sent_at[n] = Clock::now();
  }
  void Delivered(uint32_t n) {
    std::lock_guard lock(mu);
    if (n == 0 || n > kLossCount) return;
    if (times_delivered[n]++ == 0) {
      rtt_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent_at[n]).count());
    }
  }
  void Print(const char* name) {
    std::lock_guard lock(mu);
    int delivered = 0, twice = 0;
    for (int n = 1; n <= kLossCount; ++n) {
      if (times_delivered[n] > 0) ++delivered;
      if (times_delivered[n] > 1) ++twice;
    }
    std::sort(rtt_ms.begin(), rtt_ms.end());
    double median = rtt_ms.empty() ? 0 : rtt_ms[rtt_ms.size() / 2];
    std::printf("  %-22s delivered %5d/%d (%5.1f %%)  delivered twice %d  median round trip %6.2f ms\n", name,
                delivered, kLossCount, 100.0 * delivered / kLossCount, twice, median);
  }
};

asio::awaitable<void> LossSender(std::shared_ptr<RacePacketConn> flow, std::shared_ptr<LossRecord> record) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto at = Clock::now();
  for (uint32_t n = 1; n <= kLossCount; ++n) {
    at += std::chrono::milliseconds(2);
    timer.expires_at(at);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    record->Sent(n);
    auto payload = Numbered(n);
    co_await flow->WriteTo(payload, Socksaddr());
  }
}

asio::awaitable<void> LossReader(std::shared_ptr<RacePacketConn> flow, std::shared_ptr<LossRecord> record,
                                 std::shared_ptr<std::atomic<bool>> done) {
  std::vector<uint8_t> buf(2048);
  for (;;) {
    auto r = co_await flow->ReadFrom(buf);
    if (!r) break;
    record->Delivered(NumberOf(std::span<const uint8_t>(buf.data(), r->n)));
  }
  *done = true;
}

void Loss(asio::io_context& io, uint16_t echo_port) {
  BenchRelay relay(echo_port, kLossDelays);
  std::string ports = std::to_string(relay.Port(0)) + ", " + std::to_string(relay.Port(1)) + ", " +
                      std::to_string(relay.Port(2));
  // Loopback packets pass the output hook once: requests to the relay's
  // ports, answers from them.
  if (!Shell("nft add table inet race_bench && nft add chain inet race_bench out "
             "'{ type filter hook output priority 0; }' && "
             "nft add rule inet race_bench out udp dport '{ " + ports + " }' numgen random mod 100 '<' 20 drop && "
             "nft add rule inet race_bench out udp sport '{ " + ports + " }' numgen random mod 100 '<' 20 drop")) {
    std::printf("  loss: nftables rules could not be added; skipped\n");
    return;
  }
  auto race = std::make_shared<LossRecord>();
  auto race_done = std::make_shared<std::atomic<bool>>(false);
  auto flow = OpenFlow(io, relay, echo_port, 300001, 3);
  asio::co_spawn(flow->GetExecutor(), LossReader(flow, race, race_done), asio::detached);
  asio::co_spawn(flow->GetExecutor(), LossSender(flow, race), asio::use_future).get();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto s = flow->Stats();
  flow->Close();
  WaitUntil([&] { return race_done->load(); });

  // The 5 ms path alone, as one socket.
  LossRecord single;
  int fd = UdpSocket();
  ConnectTo(fd, relay.Port(0));
  auto codec = std::move(NewFrameCodecWithMaxPayload(kBenchKey, kBenchSession, 300002, 1129)).value();
  std::atomic<bool> done{false};
  std::thread reader([&] {
    std::vector<uint8_t> in(2048);
    while (!done) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::recv(fd, in.data(), in.size(), MSG_DONTWAIT);
      if (n <= 0) continue;
      auto a = codec.DecodeFrame(std::span<const uint8_t>(in.data(), static_cast<size_t>(n)));
      if (a) single.Delivered(NumberOf(a->Payload));
    }
  });
  auto encoder = std::move(NewFrameCodecWithMaxPayload(kBenchKey, kBenchSession, 300002, 1129)).value();
  auto at = Clock::now();
  for (uint32_t n = 1; n <= kLossCount; ++n) {
    at += std::chrono::milliseconds(2);
    std::this_thread::sleep_until(at);
    Frame f;
    f.Kind = RequestFrame;
    f.SessionID = kBenchSession;
    f.FlowID = 300002;
    f.Sequence = n;
    f.Destination = Socksaddr(*IPAddr::Parse("127.0.0.1"), echo_port);
    f.Payload = Numbered(n);
    single.Sent(n);
    auto bytes = encoder.EncodeFrame(f);
    ::send(fd, bytes->data(), bytes->size(), 0);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  done = true;
  reader.join();
  ::close(fd);
  Shell("nft delete table inet race_bench");

  std::printf("loss: 20 %% each way on every path, answers after 5/10/15 ms, %d datagrams of %zu bytes, 2 ms apart\n",
              kLossCount, kLoadPayload);
  race->Print("race (3 paths)");
  single.Print("one path (5 ms)");
  std::printf("  race wins per path: 5 ms %llu, 10 ms %llu, 15 ms %llu; duplicates discarded %llu, stale %llu\n",
              static_cast<unsigned long long>(s.Paths[0].FirstWins),
              static_cast<unsigned long long>(s.Paths[1].FirstWins),
              static_cast<unsigned long long>(s.Paths[2].FirstWins),
              static_cast<unsigned long long>(s.DuplicateResponses),
              static_cast<unsigned long long>(s.StaleResponses));
}

// A network namespace of the process's own, with only its loopback up; it
// goes away with the process.
bool OwnNetworkNamespace() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  return Shell("ip link set lo up");
}

}  // namespace

int main(int argc, char** argv) {
  int count = 5000, threads = 2, seconds = 30;
  std::set<std::string> only, sides;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--count=", 0) == 0) count = std::atoi(a.c_str() + 8);
    if (a.rfind("--threads=", 0) == 0) threads = std::atoi(a.c_str() + 10);
    if (a.rfind("--seconds=", 0) == 0) seconds = std::atoi(a.c_str() + 10);
    auto split = [](const std::string& list, std::set<std::string>& into) {
      for (size_t at = 0; at <= list.size();) {
        size_t comma = list.find(',', at);
        if (comma == std::string::npos) comma = list.size();
        into.insert(list.substr(at, comma - at));
        at = comma + 1;
      }
    };
    if (a.rfind("--only=", 0) == 0) split(a.substr(7), only);
    if (a.rfind("--sides=", 0) == 0) split(a.substr(8), sides);
  }
  auto wanted = [&](const char* part) { return only.empty() || only.count(part) > 0; };
  // One side alone, for a profile of it: the others are skipped.
  auto side = [&](const char* name) { return sides.empty() || sides.count(name) > 0; };
  // Before any thread starts: a namespace applies to the thread that makes it.
  bool own_namespace = false;
  if (wanted("loss")) {
    own_namespace = OwnNetworkNamespace();
    if (!own_namespace) std::printf("loss: no network namespace of its own (needs root); skipped\n");
  }

  std::atomic<bool> stop{false};
  int echo_fd = UdpSocket();
  uint16_t echo_port = PortOf(echo_fd);
  std::thread echo([&] {
    pthread_setname_np(pthread_self(), "bench-echo");
    RunEcho(echo_fd, &stop);
  });

  // Before the io_context: its queued work may hold the lane's objects.
  tarvo::EventLoops lanes(1);
  lanes.Start();
  pthread_setname_np(lanes.threads()[0].native_handle(), "flow-lane");
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) {
    pool.emplace_back([&] {
      pthread_setname_np(pthread_self(), "flow-io");
      bench::CountThisThread();
      io.run();
    });
  }

  if (wanted("latency")) {
    BenchRelay relay(echo_port);
    std::optional<BenchEngine> engine, lane_engine;
    std::optional<FloorHop> hop;
    if (side("minimal-hop")) hop.emplace(relay.Port(0));
    if (side("socks")) engine.emplace(relay, echo_port, threads);
    if (side("socks-lane")) lane_engine.emplace(relay, echo_port, threads, 1);
    std::printf("round trips on loopback, %d each, microseconds (median / p99); io_context threads %d\n", count,
                threads);
    uint64_t flow_id = 1;
    // The sides take turns in short rounds, so a change of the machine's
    // load touches them alike; each figure is over all of a side's rounds.
    constexpr int kRounds = 10;
    int per_round = std::max(1, count / kRounds);
    for (size_t size : {size_t{64}, size_t{1129}}) {
      std::vector<double> direct, minimal, minimal_hop, minimal4, race, race_lane, socks, socks_lane;
      std::map<std::string, uint64_t> switches;
      uint64_t switches_before = 0;
      RaceTally tally;
      EngineTally socks_allocs, socks_lane_allocs;
      double lane_cpu = 0;  // the race-on-a-lane side's lane thread
      double minimal_cpu = 0, minimal4_cpu = 0;  // the clients' own thread
      auto add = [](std::vector<double>& to, const std::vector<double>& from) {
        to.insert(to.end(), from.begin(), from.end());
      };
      // A short warm-up of each (round -1), then the measured rounds.
      for (int r = -1; r < kRounds; ++r) {
        int n = r < 0 ? 200 : per_round;
        if (r == 0) {
          race_allocations = 0;
          counted_trips = 0;
        }
        auto keep = [&](std::vector<double>& to, const std::vector<double>& from) {
          if (r >= 0) add(to, from);
        };
        // Waits of the whole process (client, relay, echo) per side: a count
        // the machine's load hardly changes, where the round-trip times do.
        auto counted = [&](const char* name, const std::vector<double>& us) {
          if (r >= 0) switches[name] += ContextSwitches() - switches_before;
          return us;
        };
        if (side("direct")) {
          switches_before = ContextSwitches();
          keep(direct, counted("direct", Direct(echo_port, size, n)));
        }
        if (side("minimal")) {
          switches_before = ContextSwitches();
          double cpu_before = OwnCpuSeconds();
          keep(minimal, counted("minimal", Minimal(relay, echo_port, size, n, ++flow_id)));
          if (r >= 0) minimal_cpu += OwnCpuSeconds() - cpu_before;
        }
        if (hop) {
          switches_before = ContextSwitches();
          keep(minimal_hop,
               counted("minimal-hop", Minimal(relay, echo_port, size, n, ++flow_id, hop->Port())));
        }
        if (side("minimal4")) {
          switches_before = ContextSwitches();
          double cpu_before = OwnCpuSeconds();
          keep(minimal4, counted("minimal4", MinimalFourPaths(relay, echo_port, size, n, ++flow_id)));
          if (r >= 0) minimal4_cpu += OwnCpuSeconds() - cpu_before;
        }
        if (side("race")) {
          switches_before = ContextSwitches();
          keep(race, counted("race", Race(io, relay, echo_port, size, n, ++flow_id, r < 0 ? nullptr : &tally)));
        }
        if (side("lane")) {
          switches_before = ContextSwitches();
          double cpu_before = ThreadCpuSeconds(lanes.threads()[0]);
          keep(race_lane, counted("lane", Race(io, relay, echo_port, size, n, ++flow_id, nullptr, &lanes.at(0))));
          if (r >= 0) lane_cpu += ThreadCpuSeconds(lanes.threads()[0]) - cpu_before;
        }
        if (engine) {
          switches_before = ContextSwitches();
          keep(socks, counted("socks", Socks(*engine, echo_port, size, n, r < 0 ? nullptr : &socks_allocs)));
        }
        if (lane_engine) {
          switches_before = ContextSwitches();
          keep(socks_lane, counted("socks-lane", Socks(*lane_engine, echo_port, size, n,
                                                       r < 0 ? nullptr : &socks_lane_allocs)));
        }
      }
      auto figures = [](const char* name, const std::vector<double>& us) {
        if (us.empty()) return std::string();
        auto f = Summarise(us);
        return fmt::format("  {} {:7.1f} / {:7.1f} ", name, f.median, f.p99);
      };
      std::string line = fmt::format("  {:4} bytes", size) + figures("direct", direct) + figures("minimal", minimal) +
                         figures("minimal behind a hop", minimal_hop) + figures("minimal, 4 paths", minimal4) + figures("race (4 paths)", race) +
                         figures("race on a lane", race_lane) +
                         figures("socks through the engine", socks) +
                         figures("socks, engine with a lane", socks_lane);
      if (!race.empty() && !minimal.empty()) {
        line += fmt::format("  race - minimal at the median {:+.1f}",
                            Summarise(race).median - Summarise(minimal).median);
      }
      if (!race_lane.empty() && !minimal.empty()) {
        line += fmt::format("  lane - minimal {:+.1f}", Summarise(race_lane).median - Summarise(minimal).median);
      }
      if (!socks.empty() && !minimal.empty()) {
        line += fmt::format("  socks - minimal {:+.1f}", Summarise(socks).median - Summarise(minimal).median);
      }
      if (!socks_lane.empty() && !minimal.empty()) {
        line += fmt::format("  socks on a lane - minimal {:+.1f}",
                            Summarise(socks_lane).median - Summarise(minimal).median);
      }
      if (!socks.empty() && !minimal_hop.empty()) {
        line += fmt::format("  socks - minimal behind a hop {:+.1f}",
                            Summarise(socks).median - Summarise(minimal_hop).median);
      }
      if (!socks_lane.empty() && !minimal_hop.empty()) {
        line += fmt::format("  socks on a lane - minimal behind a hop {:+.1f}",
                            Summarise(socks_lane).median - Summarise(minimal_hop).median);
      }
      if (!race.empty() && !minimal4.empty()) {
        line += fmt::format("  race - minimal, 4 paths {:+.1f}", Summarise(race).median - Summarise(minimal4).median);
      }
      std::printf("%s\n", line.c_str());
      std::string per_trip = "    voluntary context switches per round trip:";
      for (const auto& [name, n] : switches) {
        per_trip += fmt::format(" {} {:.2f}", name, static_cast<double>(n) / (per_round * kRounds));
      }
      std::printf("%s\n", per_trip.c_str());
      auto cpu_per_trip = [](double seconds, const std::vector<double>& trips) {
        return trips.empty() ? 0.0 : seconds * 1e6 / static_cast<double>(trips.size());
      };
      std::printf("    CPU us per round trip of the client's thread: minimal %.1f, minimal 4 paths %.1f; "
                  "race on a lane, its lane %.1f\n",
                  cpu_per_trip(minimal_cpu, minimal), cpu_per_trip(minimal4_cpu, minimal4), cpu_per_trip(lane_cpu, race_lane));
      if (!socks.empty() || !socks_lane.empty()) {
        std::printf("    engine per round trip: socks %.1f CPU us, %.2f heap allocations; "
                    "socks on a lane %.1f CPU us, %.2f heap allocations\n",
                    socks_allocs.CpuMicrosecondsPerTrip(), socks_allocs.AllocationsPerTrip(),
                    socks_lane_allocs.CpuMicrosecondsPerTrip(), socks_lane_allocs.AllocationsPerTrip());
      }
      if (!race.empty()) {
        std::printf("    race flow counters: wins %llu/%llu/%llu/%llu, duplicates %llu, drops %llu; "
                    "%.2f heap allocations per round trip\n",
                    tally.wins[0], tally.wins[1], tally.wins[2], tally.wins[3], tally.duplicates, tally.drops,
                    counted_trips ? static_cast<double>(race_allocations.load()) / static_cast<double>(counted_trips.load())
                                  : 0.0);
      }
    }
  }
  if (wanted("load")) {
    std::printf("load: %d flows at %d datagrams/s of %zu bytes for %d s; io_context threads %d\n", kLoadFlows,
                kLoadRate, kLoadPayload, seconds, threads);
    LoadRace(io, pool, echo_port, seconds);
    LoadMinimal(echo_port, seconds);
  }
  if (wanted("loss") && own_namespace) Loss(io, echo_port);

  guard.reset();
  io.stop();
  for (auto& t : pool) t.join();
  lanes.Stop();
  stop = true;
  ::shutdown(echo_fd, SHUT_RDWR);
  // A datagram to itself wakes the blocked receive.
  int waker = UdpSocket();
  ConnectTo(waker, echo_port);
  ::send(waker, "x", 1, 0);
  echo.join();
  ::close(waker);
  ::close(echo_fd);
  return 0;
}
