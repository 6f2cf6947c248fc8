// Round trips of the packet race flow on loopback, side by side in one run:
//   direct   a UDP socket to a loopback echo
//   minimal  one socket sending sealed frames to the bench relay's first port
//            and opening its answers: what any race client pays for the relay
//            hop and the seal
//   race     the race flow over four path sockets to the same relay (every
//            port answers, the first copy wins), driven from an io_context run
//            by a thread pool as the engine runs it
// The bench relay (one thread polling four ports) opens each request, sends
// its payload once to the echo and answers over every port the flow used.
// Payloads of 64 and 1129 bytes; median and p99 in microseconds.
//
// Usage: race_bench [--count=5000] [--threads=2]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/common/dialer/dialer.h"
#include "engine/protocol/tarvorace/conn.h"

namespace {

namespace asio = boost::asio;
using corvane::IPAddr;
using corvane::Socksaddr;
using namespace corvane::tarvorace;
using Clock = std::chrono::steady_clock;

const std::vector<uint8_t> kBenchKey(32, 0x77);
const RaceSessionID kBenchSession = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

int UdpSocket(uint16_t port = 0) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("bind");
    std::exit(1);
  }
  return fd;
}

uint16_t PortOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

void ConnectTo(int fd, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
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
class BenchRelay {
 public:
  explicit BenchRelay(uint16_t echo_port) : echo_port_(echo_port) {
    for (auto& fd : ports_) fd = UdpSocket();
    thread_ = std::thread([this] { Run(); });
  }
  ~BenchRelay() {
    stop_ = true;
    thread_.join();
    for (int fd : ports_) ::close(fd);
    for (auto& [id, f] : flows_) ::close(f.upstream);
  }
  uint16_t Port(size_t i) const { return PortOf(ports_[i]); }

 private:
  struct FlowState {
    std::optional<FrameCodec> codec;
    int upstream = -1;
    std::map<int, sockaddr_in> peers;  // port index -> the client's address there
    uint32_t highest_request = 0;
    uint32_t answer_sequence = 0;
    Socksaddr destination;
  };

  void Run() {
    std::vector<uint8_t> buf(2048);
    while (!stop_) {
      std::vector<pollfd> fds;
      for (int fd : ports_) fds.push_back({fd, POLLIN, 0});
      std::vector<uint64_t> upstream_flow;
      for (auto& [id, f] : flows_) {
        fds.push_back({f.upstream, POLLIN, 0});
        upstream_flow.push_back(id);
      }
      if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
      for (size_t i = 0; i < fds.size(); ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        ssize_t n = ::recvfrom(fds[i].fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&peer), &len);
        if (n <= 0) continue;
        std::span<const uint8_t> got(buf.data(), static_cast<size_t>(n));
        if (i < ports_.size()) {
          Request(static_cast<int>(i), peer, got);
        } else {
          Answer(flows_[upstream_flow[i - ports_.size()]], got);
        }
      }
    }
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
      f.upstream = UdpSocket();
      ConnectTo(f.upstream, echo_port_);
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

  void Answer(FlowState& f, std::span<const uint8_t> payload) {
    Frame a;
    a.Kind = ResponseFrame;
    a.SessionID = kBenchSession;
    a.Sequence = ++f.answer_sequence;
    a.Destination = f.destination;
    a.Payload.assign(payload.begin(), payload.end());
    for (auto& [flow_id, state] : flows_) {
      if (&state == &f) a.FlowID = flow_id;
    }
    auto bytes = f.codec->EncodeFrame(a);
    if (!bytes) return;
    for (auto& [port, peer] : f.peers) {
      ::sendto(ports_[port], bytes->data(), bytes->size(), 0, reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
    }
  }

  uint16_t echo_port_;
  std::array<int, 4> ports_{};
  std::map<uint64_t, FlowState> flows_;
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

Figures Direct(uint16_t echo_port, size_t size, int count) {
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
  return Summarise(us);
}

Figures Minimal(const BenchRelay& relay, uint16_t echo_port, size_t size, int count, uint64_t flow_id) {
  int fd = UdpSocket();
  ConnectTo(fd, relay.Port(0));
  auto codec = std::move(NewFrameCodecWithMaxPayload(kBenchKey, kBenchSession, flow_id, 1129)).value();
  Frame f;
  f.Kind = RequestFrame;
  f.SessionID = kBenchSession;
  f.FlowID = flow_id;
  f.Destination = Socksaddr(*IPAddr::Parse("127.0.0.1"), echo_port);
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
  return Summarise(us);
}

asio::awaitable<std::vector<double>> RaceLoop(std::shared_ptr<RacePacketConn> flow, size_t size, int count) {
  std::vector<uint8_t> out(size, 0x5a), in(2048);
  std::vector<double> us;
  for (int i = 0; i < count; ++i) {
    auto t0 = Clock::now();
    auto w = co_await flow->WriteTo(out, Socksaddr());
    if (!w) std::abort();
    auto r = co_await flow->ReadFrom(in);
    if (!r || r->n != size) std::abort();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  co_return us;
}

Figures Race(asio::io_context& io, const BenchRelay& relay, uint16_t echo_port, size_t size, int count,
             uint64_t flow_id) {
  auto ctx = corvane::Context::Background();
  auto dialer = corvane::dialer::NewDefault(ctx, corvane::option::DialerOptions{});
  std::vector<corvane::adapter::StreamPtr> paths;
  for (size_t i = 0; i < 4; ++i) {
    auto dial = [](std::shared_ptr<corvane::dialer::DefaultDialer> d, corvane::ContextPtr c,
                   Socksaddr to) -> asio::awaitable<std::optional<corvane::Result<corvane::adapter::StreamPtr>>> {
      co_return co_await d->DialContext(c, "udp", to);
    };
    Socksaddr to(*IPAddr::Parse("127.0.0.1"), relay.Port(i));
    auto conn = asio::co_spawn(io, dial(*dialer, ctx, to), asio::use_future).get();
    if (!conn || !*conn) std::abort();
    paths.push_back(**conn);
  }
  auto flow = NewRacingPacketConnWithPathSelectionAndGuardAndRegionFlowMaxPayload(
      asio::make_strand(io), ctx, paths, {true, true, true, true}, kBenchSession, flow_id, kBenchKey,
      Socksaddr(*IPAddr::Parse("127.0.0.1"), echo_port), nullptr, 1129, {});
  if (!flow) std::abort();
  auto us = asio::co_spawn((*flow)->GetExecutor(), RaceLoop(*flow, size, count), asio::use_future).get();
  auto s = (*flow)->Stats();
  (*flow)->Close();
  std::printf("    race flow counters: wins %llu/%llu/%llu/%llu, duplicates %llu, drops %llu\n",
              static_cast<unsigned long long>(s.Paths[0].FirstWins),
              static_cast<unsigned long long>(s.Paths[1].FirstWins),
              static_cast<unsigned long long>(s.Paths[2].FirstWins),
              static_cast<unsigned long long>(s.Paths[3].FirstWins),
              static_cast<unsigned long long>(s.DuplicateResponses),
              static_cast<unsigned long long>(s.ReceiveQueueDrops + s.DeliveryQueueDrops + s.Paths[0].QueueDrop));
  return Summarise(us);
}

}  // namespace

int main(int argc, char** argv) {
  int count = 5000, threads = 2;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--count=", 0) == 0) count = std::atoi(a.c_str() + 8);
    if (a.rfind("--threads=", 0) == 0) threads = std::atoi(a.c_str() + 10);
  }
  std::atomic<bool> stop{false};
  int echo_fd = UdpSocket();
  uint16_t echo_port = PortOf(echo_fd);
  std::thread echo([&] { RunEcho(echo_fd, &stop); });
  BenchRelay relay(echo_port);

  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back([&] { io.run(); });

  std::printf("round trips on loopback, %d each, microseconds (median / p99); io_context threads %d\n", count,
              threads);
  uint64_t flow_id = 1;
  for (size_t size : {size_t{64}, size_t{1129}}) {
    // A short warm-up of each, then the measured run.
    Direct(echo_port, size, 200);
    auto direct = Direct(echo_port, size, count);
    Minimal(relay, echo_port, size, 200, ++flow_id);
    auto minimal = Minimal(relay, echo_port, size, count, ++flow_id);
    Race(io, relay, echo_port, size, 200, ++flow_id);
    auto race = Race(io, relay, echo_port, size, count, ++flow_id);
    std::printf("  %4zu bytes  direct %7.1f / %7.1f   minimal %7.1f / %7.1f   race (4 paths) %7.1f / %7.1f   "
                "race - minimal at the median %+.1f\n",
                size, direct.median, direct.p99, minimal.median, minimal.p99, race.median, race.p99,
                race.median - minimal.median);
  }

  guard.reset();
  io.stop();
  for (auto& t : pool) t.join();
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
