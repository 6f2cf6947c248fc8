// QUIC bulk transfer and handshakes on loopback: our client and server
// against Debian's ngtcp2 example programs (gtlsclient, gtlsserver), every
// pairing in the same run. Throughput is wall time from the client's start to
// the last byte; CPU is user+system seconds per GiB moved, of the server and
// of the client apart: our server runs on two event loops of one thread each
// (its connections spread over them, as the listener's lanes, each lane
// reading a socket of its own), our client on
// a 2-thread io_context, whose threads' CPU clocks are read, and each peer
// program is read from /proc while it runs and from wait4 when it exits. The
// server's cost depends on its client (a client that does not take
// coalesced datagrams makes the kernel split every segmented send on the
// server's side), so servers compare by the figures with the same client.
// HTTP/3 framing is written by hand with static-table QPACK, so what is
// measured is the transport.
//
// For counts that do not swing with the machine's load (instructions under
// callgrind, syscalls under strace) one process can serve a single fixed
// transfer and exit:
//   quic_bench --serve-once=MiB [--streams=N] [--client=gtls|ours] [--threads=N] [--shared-pool]
// runs only our server here, on N one-thread loops (2 by default; the peer
// programs run on one), or with --shared-pool on one io_context run by N
// threads with each connection on a strand, and fetches MiB in total over N
// streams with gtlsclient, or
// with our client in a child process of its own (quic_bench
// --fetch-once=PORT --streams=N, which a caller can also run).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/event_loops.h"
#include "quic/session.h"
#include "quic/testing/cert.h"
#include "quic/testing/peer.h"
#include "quic/varint.h"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace quic = tarvo::quic;
using asio::awaitable;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kTotal = 256ull << 20;  // bytes per transfer run
constexpr int kThreads = 2;
constexpr uint64_t kSmall = 1000;  // response body of the first-byte runs

double Seconds(const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; }
double SelfCpu() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return Seconds(ru.ru_utime) + Seconds(ru.ru_stime);
}
// User+system seconds of a running process.
double ProcCpu(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), {});
  auto p = s.rfind(')');
  if (p == std::string::npos) return 0;
  std::istringstream in(s.substr(p + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// User+system seconds of the given threads of this process.
double ThreadsCpu(std::vector<std::thread>& threads) {
  double total = 0;
  for (auto& t : threads) {
    clockid_t id;
    timespec ts{};
    if (pthread_getcpuclockid(t.native_handle(), &id) == 0 && clock_gettime(id, &ts) == 0)
      total += double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
  }
  return total;
}

pid_t Spawn(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

std::vector<uint8_t> Varint(uint64_t v) {
  std::vector<uint8_t> out;
  quic::Writer(out).Varint(v);
  return out;
}
std::vector<uint8_t> HeadersFrame(const std::vector<uint8_t>& block) {
  std::vector<uint8_t> f = {0x01};
  auto l = Varint(block.size());
  f.insert(f.end(), l.begin(), l.end());
  f.insert(f.end(), block.begin(), block.end());
  return f;
}
const std::vector<uint8_t> kControlStream = {0x00, 0x04, 0x00};  // type 0, empty SETTINGS
std::vector<uint8_t> GetRequest(const std::string& path) {
  std::vector<uint8_t> b = {0x00, 0x00, 0xd1, 0xd7, 0x51, uint8_t(path.size())};
  b.insert(b.end(), path.begin(), path.end());
  std::string host = "localhost";
  b.push_back(0x50);
  b.push_back(uint8_t(host.size()));
  b.insert(b.end(), host.begin(), host.end());
  return HeadersFrame(b);
}

// Our listener as the product runs it on lanes: a socket per lane, the
// kernel steering each datagram to its connection's lane by connection ID.
std::shared_ptr<quic::Listener> LaneListener(const std::vector<asio::any_io_executor>& lanes,
                                             std::shared_ptr<quic::TlsContext> tls, quic::Config config) {
  auto bound = quic::UdpPacketSocket::BindLanes(lanes, quic::Endpoint(asio::ip::make_address("127.0.0.1"), 0));
  if (!bound) {
    std::fprintf(stderr, "%s\n", bound.error().Text().c_str());
    std::exit(2);
  }
  std::vector<std::shared_ptr<quic::PacketSocket>> sockets(bound->begin(), bound->end());
  config.lanes = lanes;
  return *quic::Listener::Create(
      lanes[0], std::move(sockets), [tls]() -> tarvo::Result<std::shared_ptr<quic::TlsContext>> { return tls; },
      std::move(config));
}

// Everything the runs share: certificates, the peer server, our listener.
struct World {
  // Our server's and our client's, apart, so each side's CPU is its own.
  tarvo::EventLoops lanes{kThreads};
  asio::io_context& io = lanes.at(0);
  std::vector<std::thread>& threads = lanes.threads();
  asio::io_context cio{kThreads};
  asio::executor_work_guard<asio::io_context::executor_type> cwork = asio::make_work_guard(cio);
  std::vector<std::thread> cthreads;
  quic::testing::TempDir dir;
  quic::testing::TestCert cert = quic::testing::MakeTestCert();
  std::shared_ptr<quic::TlsContext> client_tls;
  std::shared_ptr<quic::Listener> listener;
  std::shared_ptr<quic::Listener> early_listener;  // takes 0-RTT
  std::atomic<uint64_t> body_size = 0;             // what our server answers each request with
  pid_t peer_server = -1;
  uint16_t peer_port = 0;
  bool ok = false;

  // Runs a coroutine on the client's io_context and waits for its result.
  template <typename F>
  auto Sync(F f) {
    return asio::co_spawn(cio, f(), asio::use_future).get();
  }

  World() {
    if (!quic::testing::PeersInstalled()) return;
    quic::testing::WriteFile(dir.path / "cert.pem", cert.cert_pem);
    quic::testing::WriteFile(dir.path / "key.pem", cert.key_pem);
    fs::create_directory(dir.path / "htdocs");
    WriteBody(dir.path / "htdocs" / "all", kTotal);
    WriteBody(dir.path / "htdocs" / "eighth", kTotal / 8);
    WriteBody(dir.path / "htdocs" / "small", kSmall);
    quic::TlsConfig cc;
    cc.alpn = {"h3"};
    cc.server_name = "localhost";
    cc.root_pem = cert.cert_pem;
    client_tls = *quic::TlsContext::Create(false, cc);
    quic::TlsConfig sc;
    sc.alpn = {"h3"};
    sc.certificate_pem = cert.cert_pem;
    sc.key_pem = cert.key_pem;
    auto server_tls = *quic::TlsContext::Create(true, sc);
    listener = LaneListener(lanes.Executors(), server_tls, {});
    asio::co_spawn(io, Serve(listener), asio::detached);
    quic::Config early;
    early.allow_0rtt = true;
    early_listener = LaneListener(lanes.Executors(), server_tls, early);
    asio::co_spawn(io, Serve(early_listener), asio::detached);
    lanes.Start();
    for (int i = 0; i < kThreads; ++i) cthreads.emplace_back([this] { cio.run(); });
    peer_port = quic::testing::FreeUdpPort();
    peer_server =
        Spawn({quic::testing::kPeerServer, "-q", "-d", (dir.path / "htdocs").string(), "127.0.0.1",
               std::to_string(peer_port), (dir.path / "key.pem").string(), (dir.path / "cert.pem").string()});
    // Ready once a handshake with it succeeds.
    for (int i = 0; i < 50 && !ok; ++i) {
      quic::Config cfg;
      cfg.handshake_idle_timeout = 200 * quic::kMillisecond;
      auto c = Sync([&]() -> awaitable<bool> {
        auto s = *quic::UdpPacketSocket::Bind(cio.get_executor(),
                                              quic::Endpoint(asio::ip::make_address("127.0.0.1"), 0));
        auto conn = co_await quic::Dial(s, PeerAddr(), client_tls, cfg);
        if (conn) (*conn)->Close();
        s->Close();
        co_return bool(conn);
      });
      ok = c;
    }
  }
  ~World() {
    if (peer_server > 0) {
      kill(peer_server, SIGTERM);
      waitpid(peer_server, nullptr, 0);
    }
    if (listener) listener->Close();
    if (early_listener) early_listener->Close();
    cwork.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    lanes.Stop();
    cio.stop();
    for (auto& t : cthreads) t.join();
  }

  static void WriteBody(const fs::path& p, uint64_t n) {
    std::ofstream f(p, std::ios::binary);
    std::string chunk(1 << 20, 'q');
    for (uint64_t done = 0; done < n; done += chunk.size())
      f.write(chunk.data(), long(std::min<uint64_t>(chunk.size(), n - done)));
  }
  quic::Endpoint PeerAddr() const { return {asio::ip::make_address("127.0.0.1"), peer_port}; }

  // Our server: SETTINGS on a control stream, and every request answered
  // with body_size bytes.
  awaitable<void> Serve(std::shared_ptr<quic::Listener> l) {
    for (;;) {
      auto conn = co_await l->Accept();
      if (!conn) co_return;
      // Each connection's work on its own loop.
      asio::co_spawn((*conn)->executor(), ServeConnection(*conn), asio::detached);
    }
  }
  awaitable<void> ServeConnection(std::shared_ptr<quic::QuicConnection> c) {
    auto control = co_await c->OpenStream(false);
    if (control) co_await control->Write(kControlStream);
    for (;;) {
      auto st = co_await c->AcceptStream(true);
      if (!st) co_return;
      asio::co_spawn(c->executor(), Answer(*st, body_size.load()), asio::detached);
    }
  }
  static awaitable<void> Answer(quic::QuicStream st, uint64_t size) {
    std::vector<uint8_t> buf(4096);
    for (;;) {
      auto r = co_await st.Read(buf);
      if (!r || r->fin) break;
    }
    std::vector<uint8_t> head = HeadersFrame({0x00, 0x00, 0xd9});  // :status 200
    head.push_back(0x00);                                          // DATA
    auto l = Varint(size);
    head.insert(head.end(), l.begin(), l.end());
    if (co_await st.Write(head, size == 0)) co_return;
    static const std::vector<uint8_t> chunk(256 << 10, 'q');
    for (uint64_t done = 0; done < size;) {
      size_t n = size_t(std::min<uint64_t>(chunk.size(), size - done));
      done += n;
      if (co_await st.Write(std::span(chunk).first(n), done == size)) co_return;
    }
  }

  // Our client: fetches path on streams requests at once; the bytes that came.
  awaitable<uint64_t> Fetch(quic::Endpoint server, const std::string& path, int streams) {
    auto sock = *quic::UdpPacketSocket::Bind(cio.get_executor(),
                                             quic::Endpoint(asio::ip::make_address("127.0.0.1"), 0));
    uint64_t got = 0;
    auto conn = co_await quic::Dial(sock, server, client_tls, {});
    if (conn) {
      auto c = *conn;
      auto control = co_await c->OpenStream(false);
      if (control) co_await control->Write(kControlStream);
      auto left = std::make_shared<std::atomic<int>>(streams);
      auto total = std::make_shared<std::atomic<uint64_t>>(0);
      auto done = std::make_shared<asio::steady_timer>(cio, asio::steady_timer::time_point::max());
      for (int i = 0; i < streams; ++i) {
        auto st = co_await c->OpenStream(true);
        if (!st) break;
        co_await st->Write(GetRequest(path), true);
        asio::co_spawn(cio, Drain(*st, left, total, done), asio::detached);
      }
      boost::system::error_code ec;
      if (*left > 0) co_await done->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      got = *total;
      c->Close();
    }
    sock->Close();
    co_return got;
  }
  static awaitable<void> Drain(quic::QuicStream st, std::shared_ptr<std::atomic<int>> left,
                               std::shared_ptr<std::atomic<uint64_t>> total,
                               std::shared_ptr<asio::steady_timer> done) {
    std::vector<uint8_t> buf(256 << 10);
    for (;;) {
      auto r = co_await st.Read(buf);
      if (!r) break;
      *total += r->bytes;
      if (r->fin) break;
    }
    if (--*left == 0) asio::post(done->get_executor(), [done] { done->cancel(); });
  }
};

World& TheWorld() {
  static World w;
  return w;
}

enum Client { kOurClient, kPeerClient };
enum Server { kOurServer, kPeerServer };

// One transfer of kTotal bytes split over streams requests.
void BM_Transfer(benchmark::State& state) {
  auto& w = TheWorld();
  if (!w.ok) {
    state.SkipWithError("ngtcp2 example programs not installed or not starting");
    return;
  }
  auto client = Client(state.range(0));
  auto server = Server(state.range(1));
  int streams = int(state.range(2));
  std::string path = streams == 1 ? "/all" : "/eighth";
  w.body_size = kTotal / uint64_t(streams);
  quic::Endpoint target = server == kOurServer ? w.listener->Addr() : w.PeerAddr();
  double wall = 0, server_cpu = 0, client_cpu = 0;
  uint64_t bytes = 0;
  for (auto _ : state) {
    double srv0 = server == kOurServer ? ThreadsCpu(w.threads) : ProcCpu(w.peer_server);
    double cli0 = ThreadsCpu(w.cthreads);
    auto t0 = Clock::now();
    double child_cpu = 0;
    if (client == kOurClient) {
      bytes += w.Sync([&] { return w.Fetch(target, path, streams); });
    } else {
      std::string url = "https://localhost:" + std::to_string(target.port()) + path;
      pid_t pid = Spawn({quic::testing::kPeerClient, "-q", "--exit-on-all-streams-close", "-n",
                         std::to_string(streams), "127.0.0.1", std::to_string(target.port()), url});
      int st = 0;
      rusage ru{};
      wait4(pid, &st, 0, &ru);
      child_cpu = Seconds(ru.ru_utime) + Seconds(ru.ru_stime);
      if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) state.SkipWithError("gtlsclient failed");
      bytes += kTotal;  // it exits 0 only once every stream closed
    }
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(secs);
    wall += secs;
    server_cpu += (server == kOurServer ? ThreadsCpu(w.threads) : ProcCpu(w.peer_server)) - srv0;
    client_cpu += client == kOurClient ? ThreadsCpu(w.cthreads) - cli0 : child_cpu;
  }
  double gib = double(bytes) / double(1 << 30);
  state.counters["Gbit/s"] = double(bytes) * 8 / wall / 1e9;
  state.counters["server_cpu_s/GiB"] = server_cpu / gib;
  state.counters["client_cpu_s/GiB"] = client_cpu / gib;
  state.counters["total_cpu_s/GiB"] = (server_cpu + client_cpu) / gib;
  if (client == kOurClient && bytes < kTotal * uint64_t(state.iterations()))
    state.SkipWithError("short transfer");
  state.SetLabel(std::string(client == kOurClient ? "our client" : "gtlsclient") + " -> " +
                 (server == kOurServer ? "our server" : "gtlsserver") + ", " + std::to_string(streams) +
                 " stream(s)");
}
BENCHMARK(BM_Transfer)
    ->ArgNames({"client", "server", "streams"})
    ->ArgsProduct({{kOurClient, kPeerClient}, {kOurServer, kPeerServer}, {1, 8}})
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// Handshake time of our client: a full handshake, and one resuming with the
// previous connection's ticket.
void BM_Handshake(benchmark::State& state) {
  auto& w = TheWorld();
  if (!w.ok) {
    state.SkipWithError("ngtcp2 example programs not installed or not starting");
    return;
  }
  auto server = Server(state.range(0));
  bool resume = state.range(1) != 0;
  quic::Endpoint target = server == kOurServer ? w.listener->Addr() : w.PeerAddr();
  std::vector<uint8_t> ticket;
  int resumed = 0;
  for (auto _ : state) {
    auto secs = w.Sync([&]() -> awaitable<double> {
      auto sock = *quic::UdpPacketSocket::Bind(w.cio.get_executor(),
                                               quic::Endpoint(asio::ip::make_address("127.0.0.1"), 0));
      // (Named, not a conditional inside co_await: GCC 12 miscompiles that.)
      std::vector<uint8_t> offer;
      if (resume) offer = ticket;
      auto t0 = Clock::now();
      auto conn = co_await quic::Dial(sock, target, w.client_tls, {}, offer);
      double s = std::chrono::duration<double>(Clock::now() - t0).count();
      if (conn) {
        auto c = *conn;
        // The ticket comes after the handshake.
        if (resume) co_await c->Until([](quic::Connection& cc, quic::Time) { return !cc.ticket().empty(); });
        co_await c->Run([&](quic::Connection& cc, quic::Time) {
          if (resume) ticket = cc.ticket();
          if (cc.resumed()) ++resumed;
        });
        c->Close();
      } else {
        s = -1;
      }
      sock->Close();
      co_return s;
    });
    if (secs < 0) {
      state.SkipWithError("handshake failed");
      break;
    }
    state.SetIterationTime(secs);
  }
  state.counters["resumed"] = benchmark::Counter(double(resumed), benchmark::Counter::kAvgIterations);
  state.SetLabel(std::string(server == kOurServer ? "our server" : "gtlsserver") +
                 (resume ? ", resumption" : ", full 1-RTT"));
}
BENCHMARK(BM_Handshake)
    ->ArgNames({"server", "resume"})
    ->ArgsProduct({{kOurServer, kPeerServer}, {0, 1}})
    ->UseManualTime()
    ->Iterations(50)
    ->Unit(benchmark::kMicrosecond);

// Time to the first response byte on a new connection: a full handshake, or
// resuming with 0-RTT (the request goes with the first flight).
void BM_FirstByte(benchmark::State& state) {
  auto& w = TheWorld();
  if (!w.ok) {
    state.SkipWithError("ngtcp2 example programs not installed or not starting");
    return;
  }
  auto server = Server(state.range(0));
  bool zero_rtt = state.range(1) != 0;
  w.body_size = kSmall;
  quic::Endpoint target = server == kOurServer ? w.early_listener->Addr() : w.PeerAddr();
  std::vector<uint8_t> ticket;
  int accepted = 0;
  auto request = [&] {
    return w.Sync([&]() -> awaitable<double> {
      auto sock = *quic::UdpPacketSocket::Bind(w.cio.get_executor(),
                                               quic::Endpoint(asio::ip::make_address("127.0.0.1"), 0));
      std::vector<uint8_t> offer;
      if (zero_rtt) offer = ticket;
      auto t0 = Clock::now();
      auto conn = co_await quic::DialEarly(sock, target, w.client_tls, {}, offer);
      double s = -1;
      if (conn) {
        auto c = *conn;
        auto control = co_await c->OpenStream(false);
        if (control) co_await control->Write(kControlStream);
        auto st = co_await c->OpenStream(true);
        if (st) {
          co_await st->Write(GetRequest("/small"), true);
          std::vector<uint8_t> buf(4096);
          auto r = co_await st->Read(buf);
          if (r && r->bytes > 0) s = std::chrono::duration<double>(Clock::now() - t0).count();
        }
        auto early = co_await c->HandshakeComplete();
        if (early && *early) ++accepted;
        co_await c->Until([](quic::Connection& cc, quic::Time) { return !cc.ticket().empty(); });
        co_await c->Run([&](quic::Connection& cc, quic::Time) { ticket = cc.ticket(); });
        c->Close();
      }
      sock->Close();
      co_return s;
    });
  };
  // A first connection for the ticket.
  if (request() < 0) {
    state.SkipWithError("request failed");
    return;
  }
  accepted = 0;
  for (auto _ : state) {
    double secs = request();
    if (secs < 0) {
      state.SkipWithError("request failed");
      break;
    }
    state.SetIterationTime(secs);
  }
  state.counters["0rtt_accepted"] = benchmark::Counter(double(accepted), benchmark::Counter::kAvgIterations);
  state.SetLabel(std::string(server == kOurServer ? "our server" : "gtlsserver") +
                 (zero_rtt ? ", 0-RTT" : ", full 1-RTT"));
}
BENCHMARK(BM_FirstByte)
    ->ArgNames({"server", "0rtt"})
    ->ArgsProduct({{kOurServer, kPeerServer}, {0, 1}})
    ->UseManualTime()
    ->Iterations(50)
    ->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------------------
// One fixed transfer per process.

// Threads of the fixed-transfer modes' io_context (--threads=N).
int one_shot_threads = kThreads;
// The server's connections on strands of one io_context run by every thread
// (--shared-pool) rather than each on a loop of its own.
bool shared_pool = false;

struct OneShot {
  asio::io_context io{one_shot_threads};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  void Start() {
    for (int i = 0; i < one_shot_threads; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~OneShot() {
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
};

// Where a connection's work runs: on the shared pool anywhere, else on the
// connection's own loop.
asio::any_io_executor WorkOf(asio::io_context& io, const quic::QuicConnection& c) {
  if (shared_pool) return io.get_executor();
  return c.executor();
}

awaitable<void> OneShotConnection(asio::io_context& io, std::shared_ptr<quic::QuicConnection> c,
                                  uint64_t size) {
  auto control = co_await c->OpenStream(false);
  if (control) co_await control->Write(kControlStream);
  for (;;) {
    auto st = co_await c->AcceptStream(true);
    if (!st) co_return;
    asio::co_spawn(WorkOf(io, *c), World::Answer(*st, size), asio::detached);
  }
}

awaitable<void> OneShotServe(asio::io_context& io, std::shared_ptr<quic::Listener> l, uint64_t size) {
  for (;;) {
    auto conn = co_await l->Accept();
    if (!conn) co_return;
    asio::co_spawn(WorkOf(io, **conn), OneShotConnection(io, *conn, size), asio::detached);
  }
}

int ServeOnce(uint64_t total, int streams, bool our_client) {
  if (!our_client && access(quic::testing::kPeerClient, X_OK) != 0) {
    std::fprintf(stderr, "%s not installed\n", quic::testing::kPeerClient);
    return 2;
  }
  auto cert = quic::testing::MakeTestCert();
  // The loops stop after the shared pool (declared later) is gone.
  tarvo::EventLoops lanes(shared_pool ? 1 : size_t(one_shot_threads));
  int pool_threads = one_shot_threads;
  if (!shared_pool) one_shot_threads = 1;  // the pool's thread then has nothing to do
  OneShot w;
  asio::io_context& io = shared_pool ? w.io : lanes.at(0);
  quic::TlsConfig sc;
  sc.alpn = {"h3"};
  sc.certificate_pem = cert.cert_pem;
  sc.key_pem = cert.key_pem;
  std::shared_ptr<quic::Listener> listener;
  if (shared_pool) {
    auto sock = *quic::UdpPacketSocket::Bind(io.get_executor(),
                                             quic::Endpoint(asio::ip::make_address("127.0.0.1"), 0));
    listener = *quic::Listener::Create(io.get_executor(), sock, *quic::TlsContext::Create(true, sc), {});
  } else {
    listener = LaneListener(lanes.Executors(), *quic::TlsContext::Create(true, sc), {});
  }
  uint16_t port = listener->Addr().port();
  asio::co_spawn(io, OneShotServe(io, listener, total / uint64_t(streams)), asio::detached);
  w.Start();
  if (!shared_pool) lanes.Start();
  one_shot_threads = pool_threads;
  double cpu0 = SelfCpu();
  auto t0 = Clock::now();
  pid_t pid;
  if (our_client) {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) return 2;
    self[n] = 0;
    pid = Spawn({self, "--fetch-once=" + std::to_string(port), "--streams=" + std::to_string(streams)});
  } else {
    pid =
        Spawn({quic::testing::kPeerClient, "-q", "--exit-on-all-streams-close", "-n", std::to_string(streams),
               "127.0.0.1", std::to_string(port), "https://localhost:" + std::to_string(port) + "/once"});
  }
  int st = 0;
  rusage ru{};
  wait4(pid, &st, 0, &ru);
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  double cpu = SelfCpu() - cpu0;
  listener->Close();
  bool ok = WIFEXITED(st) && WEXITSTATUS(st) == 0;
  double gib = double(total) / double(1 << 30);
  std::printf("%s: %llu bytes over %d stream(s) in %.3f s, %.2f Gbit/s; server %.2f CPU s/GiB, client %.2f\n",
              ok ? "ok" : "client failed", (unsigned long long)total, streams, secs,
              double(total) * 8 / secs / 1e9, cpu / gib, (Seconds(ru.ru_utime) + Seconds(ru.ru_stime)) / gib);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return ok ? 0 : 1;
}

// Our client as a process of its own, for ServeOnce: exits 0 once every
// stream ended with its FIN.
int FetchOnce(uint16_t port, int streams) {
  OneShot w;
  quic::TlsConfig cc;
  cc.alpn = {"h3"};
  cc.server_name = "localhost";
  cc.insecure = true;
  auto tls = *quic::TlsContext::Create(false, cc);
  w.Start();
  auto got =
      asio::co_spawn(
          w.io,
          [&]() -> awaitable<uint64_t> {
            // The same fetch as the benchmark's, without its world.
            auto sock = *quic::UdpPacketSocket::Bind(w.io.get_executor(),
                                                     quic::Endpoint(asio::ip::make_address("127.0.0.1"), 0));
            uint64_t n = 0;
            auto conn =
                co_await quic::Dial(sock, quic::Endpoint(asio::ip::make_address("127.0.0.1"), port), tls, {});
            if (conn) {
              auto c = *conn;
              auto control = co_await c->OpenStream(false);
              if (control) co_await control->Write(kControlStream);
              auto left = std::make_shared<std::atomic<int>>(streams);
              auto total = std::make_shared<std::atomic<uint64_t>>(0);
              auto done = std::make_shared<asio::steady_timer>(w.io, asio::steady_timer::time_point::max());
              for (int i = 0; i < streams; ++i) {
                auto st = co_await c->OpenStream(true);
                if (!st) break;
                co_await st->Write(GetRequest("/once"), true);
                asio::co_spawn(w.io, World::Drain(*st, left, total, done), asio::detached);
              }
              boost::system::error_code ec;
              if (*left > 0) co_await done->async_wait(asio::redirect_error(asio::use_awaitable, ec));
              n = *total;
              c->Close();
              co_await asio::steady_timer(w.io, std::chrono::milliseconds(20))
                  .async_wait(asio::redirect_error(asio::use_awaitable, ec));
            }
            sock->Close();
            co_return n;
          },
          asio::use_future)
          .get();
  return got > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // The fixed-transfer modes; anything else is Google Benchmark's.
  uint64_t serve_mib = 0;
  int fetch_port = 0, streams = 1;
  bool our_client = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--serve-once=", 0) == 0) serve_mib = std::stoull(a.substr(13));
    if (a.rfind("--fetch-once=", 0) == 0) fetch_port = std::stoi(a.substr(13));
    if (a.rfind("--streams=", 0) == 0) streams = std::max(1, std::stoi(a.substr(10)));
    if (a.rfind("--threads=", 0) == 0) one_shot_threads = std::max(1, std::stoi(a.substr(10)));
    if (a == "--client=ours") our_client = true;
    if (a == "--shared-pool") shared_pool = true;
  }
  if (serve_mib) return ServeOnce(serve_mib << 20, streams, our_client);
  if (fetch_port) return FetchOnce(uint16_t(fetch_port), streams);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
