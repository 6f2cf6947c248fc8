// TLS over TCP on loopback, side by side with OpenSSL's own tools in one run:
//   handshakes  sequential full TLS 1.3 handshakes per second (no resumption),
//               with an ECDSA P-256 and an RSA-2048 certificate: our client
//               against `openssl s_server` beside `openssl s_time -new`
//               against it, and `s_time` against our server
//   bulk        one way, one cipher suite: ours to ours, ours to socat's
//               OPENSSL-LISTEN, socat's OPENSSL to ours, against the socat
//               pair and plain TCP; MB/s and CPU seconds per GB of both ends
//   tls13       the same for our own TLS library (tls13/): its client against
//               `s_server` (TLS 1.3 and 1.2) beside `s_time -new`, `s_time`
//               against its server, and a pair of it moving bytes one way
//               with AES-128-GCM and ChaCha20-Poly1305 beside the socat pair
//               with the same suite
//
// Usage: tls_bench [--only=handshakes,bulk,tls13] [--seconds=5] [--mib=2048]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/adapter/socket_conn.h"
#include "engine/common/tls/config.h"
#include "tls13/client.h"
#include "tls13/server.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using corvane::Context;
using namespace std::chrono_literals;

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "tls_bench: %s\n", why.c_str());
  std::exit(1);
}

// Adds user and system time, each kept as whole seconds plus microseconds. The two microsecond
// parts may sum past a second without a carry: 1 s + 0 s with 700000 + 600000 us gives 1 + 1.3 =
// 2.3.
double CpuSeconds(const rusage& r) {
  return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// Covers every thread of this process, so a server running on its own thread here is included.
// Child processes are not, which is why the bulk rows add what Peer::Wait returns.
double SelfCpu() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return CpuSeconds(r);
}

// A peer program, started through the shell's exec so its CPU is its own.
struct Peer {
  pid_t pid = -1;
  explicit Peer(const std::string& command) {
    pid = fork();
    if (pid == 0) {
      // The shell replaces itself with the program, so pid names the program itself: kill reaches
      // it directly and wait4 reports its usage.
      execl("/bin/sh", "sh", "-c", ("exec " + command + " >/dev/null 2>&1").c_str(),
            static_cast<char*>(nullptr));
      // Reached only when the exec fails. _exit skips the exit handlers and stdio buffers copied
      // from the parent, so pending output is not printed twice.
      _exit(127);
    }
  }
  // Waits for its end; its CPU seconds.
  double Wait() {
    int status = 0;
    rusage r{};
    // wait4 reaps this one child and returns its own usage, where getrusage could only give a sum
    // over all the children waited for.
    wait4(pid, &status, 0, &r);
    // Marks the child as reaped. Stop and the destructor test this, so they neither signal a pid
    // the kernel may have given to another process nor wait a second time.
    pid = -1;
    return CpuSeconds(r);
  }
  // For programs that do not end by themselves, such as s_server. After Wait it does nothing and
  // returns 0, so the destructor may follow either call.
  double Stop() {
    if (pid > 0) kill(pid, SIGTERM);
    return pid > 0 ? Wait() : 0;
  }
  ~Peer() { Stop(); }
};

// Collects standard output until the command closes it. The exit status is ignored and standard
// error is not captured, so a caller that wants error text must redirect it in the command.
std::string Output(const std::string& command) {
  FILE* f = popen(command.c_str(), "r");
  if (!f) Die("run " + command);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

uint16_t FreePort() {
  asio::io_context io;
  // Port 0 makes the kernel pick an unused one. The acceptor closes on return so that the peer
  // program can bind the port; nothing reserves it in between.
  tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// Probes with real connections, each on a fresh socket, up to 200 times with 20 ms pauses, which
// is about 4 s. The successful probe is accepted by the server as a connection, so this suits only
// listeners that serve more than one.
void WaitListening(uint16_t port) {
  asio::io_context io;
  for (int i = 0; i < 200; ++i) {
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (!ec) return;
    std::this_thread::sleep_for(20ms);
  }
  Die("nothing listens on " + std::to_string(port));
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

struct Cert {
  std::string name, cert_path, key_path;
};

// The certificate is self-signed, so clients can be given the same file as the one they trust. Its
// alternative name must stay equal to the server_name in both client configurations, and -nodes
// leaves the key without a passphrase so it can be loaded unattended.
Cert MakeCert(const fs::path& dir, const std::string& name, const std::string& key_args) {
  Cert c{name, (dir / (name + ".pem")).string(), (dir / (name + ".key")).string()};
  std::string cmd =
      "openssl req -x509 -nodes -days 1 -subj /CN=bench.test -addext subjectAltName=DNS:bench.test " +
      key_args + " -keyout " + c.key_path + " -out " + c.cert_path + " 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) Die("make certificate " + name);
  return c;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

corvane::tls::ConfigPtr ClientConfig(const Cert& c) {
  corvane::option::OutboundTLSOptions o;
  o.enabled = true;
  o.server_name = "bench.test";
  // The options take PEM text as a list of lines. This is the server's own certificate, since no
  // separate authority signed it.
  o.certificate = Lines(ReadAll(c.cert_path));
  auto config = corvane::tls::NewClientWithOptions({Context::Background(), nullptr, "127.0.0.1", o});
  if (!config.ok()) Die("client config: " + config.error().Text());
  return *config;
}

corvane::tls::ServerConfigPtr ServerConfig(const Cert& c) {
  corvane::option::InboundTLSOptions o;
  o.enabled = true;
  o.certificate = Lines(ReadAll(c.cert_path));
  o.key = Lines(ReadAll(c.key_path));
  auto config = corvane::tls::NewServerWithOptions({Context::Background(), nullptr, o});
  if (!config.ok()) Die("server config: " + config.error().Text());
  return *config;
}

// Our server on one thread: every connection is handshaken, then read to its
// end (counting bytes) and closed.
class OurServer {
 public:
  // The acceptor is bound and listening once the initializers have run, so port() is valid and
  // early connections queue in the kernel before the thread starts. Accept is spawned before
  // run(), which would otherwise return at once for lack of work.
  explicit OurServer(corvane::tls::ServerConfigPtr config)
      : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}), config_(std::move(config)) {
    asio::co_spawn(io_, Accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~OurServer() {
    // Accept loops without end, so run() returns only when stopped. The join must follow before
    // the members are destroyed, because the thread uses them.
    io_.stop();
    thread_.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  uint64_t received() const { return received_.load(); }
  // Resolves once a connection carrying `bytes` has ended.
  std::future<void> DoneAfter(uint64_t bytes) {
    // Call this before the connection to be measured begins: Serve reads both members on the
    // server's thread and no lock guards them.
    want_ = bytes;
    done_ = std::promise<void>();
    return done_.get_future();
  }

 private:
  asio::awaitable<void> Accept() {
    for (;;) {
      tcp::socket s(io_);
      co_await acceptor_.async_accept(s, asio::use_awaitable);
      // Each connection gets its own coroutine on the same thread, so a slow handshake does not
      // hold up the next accept.
      asio::co_spawn(io_, Serve(std::move(s)), asio::detached);
    }
  }
  asio::awaitable<void> Serve(tcp::socket s) {
    auto raw = corvane::adapter::NewTcpStream(std::move(s));
    auto conn = co_await corvane::tls::ServerHandshake(Context::Background(), raw, config_);
    uint64_t got = 0;
    // A failed handshake is not fatal here: it counts as zero bytes and the socket is closed like
    // the others.
    if (conn) {
      std::vector<uint8_t> buf(256 * 1024);
      for (;;) {
        auto n = co_await (*conn)->Read(buf);
        // An error and a clean end both stop the reading. What arrived before either still counts.
        if (!n || *n == 0) break;
        got += *n;
      }
    }
    received_ += got;
    (void)raw->Close();
    // Compares the bytes of this connection alone, not the running total, so several short
    // connections cannot add up to the goal. Clearing want_ keeps the promise from being set
    // twice, which would throw.
    if (want_ && got >= want_) {
      want_ = 0;
      done_.set_value();
    }
  }

  // Declared first so that it exists before the acceptor built on it and is destroyed after it.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  corvane::tls::ServerConfigPtr config_;
  std::thread thread_;
  std::atomic<uint64_t> received_{0};
  // Zero means that nobody is waiting for a transfer.
  uint64_t want_ = 0;
  std::promise<void> done_;
};

// Our client: `count` handshakes in a row (no bytes), or one connection
// writing `bytes`. Returns how many handshakes completed.
int OurClient(uint16_t port, const corvane::tls::ConfigPtr& config, std::chrono::seconds limit,
              uint64_t bytes) {
  asio::io_context io;
  int done = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // The limit is tested only between connections. A handshake under way at the deadline
        // still finishes and counts, and a bulk transfer, once begun, runs to its end.
        auto end = Clock::now() + limit;
        std::vector<uint8_t> chunk(256 * 1024, 'x');
        while (Clock::now() < end) {
          tcp::socket s(io);
          co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
          auto raw = corvane::adapter::NewTcpStream(std::move(s));
          auto conn = co_await corvane::tls::ClientHandshake(Context::Background(), raw, config);
          if (!conn) Die("handshake: " + conn.error().Text());
          ++done;
          for (uint64_t sent = 0; sent < bytes;) {
            // The last write is cut to what is left, so exactly `bytes` go out: 600000 bytes
            // become 262144, 262144 and 75712.
            size_t n = size_t(std::min<uint64_t>(chunk.size(), bytes - sent));
            auto w = co_await (*conn)->Write(std::span<const uint8_t>(chunk.data(), n));
            if (!w) Die("write: " + w.error().Text());
            sent += n;
          }
          if (bytes) {
            // Half-close, then wait for the server's end: closing at once
            // could reset data still in flight.
            (void)(*conn)->CloseWrite();
            // What arrives here is dropped and only the end matters, so a tiny buffer is enough.
            std::vector<uint8_t> rest(16);
            while (true) {
              auto n = co_await (*conn)->Read(rest);
              if (!n || *n == 0) break;
            }
            (void)raw->Close();
            break;
          }
          (void)raw->Close();
        }
      },
      asio::detached);
  // Runs the coroutine on the calling thread and returns when it has finished, as nothing else is
  // queued. That is also why it may capture the locals by reference.
  io.run();
  return done;
}

// Connections per second of `openssl s_time -new` against a port.
double STime(uint16_t port, int seconds) {
  std::string out = Output("openssl s_time -connect 127.0.0.1:" + std::to_string(port) + " -new -time " +
                           std::to_string(seconds) + " 2>&1");
  std::smatch m;
  // s_time prints one line based on CPU time and another on elapsed time. Requiring "real seconds"
  // picks the elapsed one: "12000 connections in 6 real seconds" gives 2000 per second.
  if (!std::regex_search(out, m, std::regex(R"((\d+) connections in (\d+) real seconds)")))
    Die("s_time: " + out);
  return std::stod(m[1]) / std::stod(m[2]);
}

// The last two columns divide by the same baseline, s_time against s_server. With 3000 for our
// client, 2000 for the baseline and 2500 for s_time against our server, they read 1.50x and 1.25x.
void Handshakes(const fs::path& dir, int seconds) {
  std::printf("\n== handshakes per second (TLS 1.3, X25519, no resumption, %d s each) ==\n", seconds);
  std::printf("%-12s %14s %14s %14s %10s %10s\n", "certificate", "ours->s_server", "s_time->s_srv",
              "s_time->ours", "client", "server");
  std::vector<Cert> certs = {MakeCert(dir, "ecdsa", "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1"),
                             MakeCert(dir, "rsa", "-newkey rsa:2048")};
  for (const auto& c : certs) {
    uint16_t port = FreePort();
    Peer server("openssl s_server -quiet -tls1_3 -accept " + std::to_string(port) + " -cert " + c.cert_path +
                " -key " + c.key_path);
    WaitListening(port);
    auto t0 = Clock::now();
    int ours = OurClient(port, ClientConfig(c), std::chrono::seconds(seconds), 0);
    // Divides by the time that really passed, since the last handshake may end after the limit.
    double ours_rate = ours / std::chrono::duration<double>(Clock::now() - t0).count();
    double tool_rate = STime(port, seconds);
    // Ended here rather than by the destructor, which would leave it running beside our own
    // server's measurement.
    server.Stop();
    OurServer our_server(ServerConfig(c));
    double against_ours = STime(our_server.port(), seconds);
    std::printf("%-12s %14.0f %14.0f %14.0f %9.2fx %9.2fx\n", c.name.c_str(), ours_rate, tool_rate,
                against_ours, ours_rate / tool_rate, against_ours / tool_rate);
  }
}

struct BulkRow {
  std::string name;
  double seconds, cpu;
};

void Bulk(const fs::path& dir, uint64_t mib) {
  // Sizes are given in MiB but reported in decimal units: 2048 MiB is 2147483648 bytes, or about
  // 2.147 GB. Moved in 2 s with 3 CPU seconds, that prints as 1074 MB/s and 1.40 CPU s per GB.
  const uint64_t bytes = mib << 20;
  Cert c = MakeCert(dir, "bulk", "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1");
  std::vector<BulkRow> rows;
  // The callback returns only the CPU of the programs it started. This process's own share is
  // taken as a difference around the call, so a row with both ends in this process returns 0 and
  // still counts both.
  auto timed = [&](const std::string& name, const std::function<double()>& run) {
    double cpu0 = SelfCpu();
    auto t0 = Clock::now();
    double peer_cpu = run();
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    rows.push_back({name, secs, SelfCpu() - cpu0 + peer_cpu});
  };
  const std::string socat_cert = "cert=" + c.cert_path + ",key=" + c.key_path + ",verify=0";
  // readbytes ends the source after exactly this many bytes. The source then closes its
  // connection, which in turn lets the listening end finish and be waited for.
  const std::string zero = "OPEN:/dev/zero,readbytes=" + std::to_string(bytes);

  // The listeners serve one connection each: a readiness probe would use it
  // up, so the sources start after a pause instead.
  timed("plain TCP (socat pair)", [&] {
    uint16_t port = FreePort();
    Peer sink("socat -u TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr OPEN:/dev/null");
    std::this_thread::sleep_for(300ms);
    Peer source("socat -u " + zero + " TCP:127.0.0.1:" + std::to_string(port));
    // Both programs end by themselves, so it does not matter which operand of the sum is evaluated
    // first.
    return source.Wait() + sink.Wait();
  });
  timed("socat pair", [&] {
    uint16_t port = FreePort();
    Peer sink("socat -u OPENSSL-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr," + socat_cert +
              " OPEN:/dev/null");
    std::this_thread::sleep_for(300ms);
    // verify=0 lets this client accept the self-signed certificate.
    Peer source("socat -u " + zero + " OPENSSL:127.0.0.1:" + std::to_string(port) + ",verify=0");
    return source.Wait() + sink.Wait();
  });
  timed("ours to ours", [&] {
    OurServer server(ServerConfig(c));
    // The future is taken before the client starts, so the end of the transfer cannot be missed.
    auto done = server.DoneAfter(bytes);
    OurClient(server.port(), ClientConfig(c), 3600s, bytes);
    done.wait();
    return 0.0;
  });
  timed("ours to socat", [&] {
    uint16_t port = FreePort();
    Peer sink("socat -u OPENSSL-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr," + socat_cert +
              " OPEN:/dev/null");
    std::this_thread::sleep_for(300ms);
    OurClient(port, ClientConfig(c), 3600s, bytes);
    return sink.Wait();
  });
  timed("socat to ours", [&] {
    OurServer server(ServerConfig(c));
    auto done = server.DoneAfter(bytes);
    Peer source("socat -u " + zero + " OPENSSL:127.0.0.1:" + std::to_string(server.port()) + ",verify=0");
    double cpu = source.Wait();
    // The source may exit while its last bytes still sit in socket buffers. The row ends only when
    // our server has read them and seen the end.
    done.wait();
    return cpu;
  });
  std::printf("\n== bulk, %llu MiB one way (ECDSA P-256 certificate, OpenSSL's default TLS 1.3 suite) ==\n",
              static_cast<unsigned long long>(mib));
  std::printf("%-24s %10s %14s\n", "pair", "MB/s", "CPU s per GB");
  for (const auto& r : rows) {
    double gb = double(bytes) / 1e9;
    std::printf("%-24s %10.0f %14.2f\n", r.name.c_str(), double(bytes) / 1e6 / r.seconds, r.cpu / gb);
  }
}

// Our own library over blocking loopback sockets.
namespace ours {

namespace t13 = tarvo::tls13;

int Connect(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) Die("connect");
  int one = 1;
  // Turns off Nagle's delay, so small handshake messages leave at once and do not wait for an
  // acknowledgement.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

// send may take only part of the data, so this loops over the rest. Empty output succeeds without
// a system call, and MSG_NOSIGNAL turns a closed peer into a false return, not a SIGPIPE.
bool SendAll(int fd, const std::vector<uint8_t>& out) {
  for (size_t at = 0; at < out.size();) {
    ssize_t n = send(fd, out.data() + at, out.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += size_t(n);
  }
  return true;
}

// Moves bytes until `done` holds; false when the peer or the library ended it.
template <typename End, typename Done>
bool Drive(int fd, End& end, Done done, std::vector<uint8_t>& buf) {
  for (;;) {
    // The library only queues bytes, so they must go out before anything else. Receiving first
    // could leave both ends waiting, and testing `done` first could return with the last handshake
    // message unsent.
    if (!SendAll(fd, end.TakeOutput())) return false;
    if (done()) return true;
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) return false;
    if (end.Feed(std::span<const uint8_t>(buf.data(), size_t(n)))) {
      // A failed Feed may have queued a last message for the peer. It is sent as far as possible,
      // and the result is false either way.
      SendAll(fd, end.TakeOutput());
      return false;
    }
  }
}

t13::ClientConfig ClientConfigFor(const Cert& c, bool tls12) {
  t13::ClientConfig config;
  config.server_name = "bench.test";
  X509_STORE* store = X509_STORE_new();
  if (X509_STORE_load_file(store, c.cert_path.c_str()) != 1) Die("roots");
  // The configuration owns the store from here on; the last copy of the pointer frees it.
  config.chain.roots = std::shared_ptr<X509_STORE>(store, X509_STORE_free);
  // Lowers the minimum to TLS 1.2, for the run against an s_server that speaks only that version.
  if (tls12) config.min_version = 0x0303;
  return config;
}

t13::ServerConfig ServerConfigFor(const Cert& c) {
  auto read = [](const std::string& path, bool key) {
    FILE* f = fopen(path.c_str(), "r");
    if (!f) Die("open " + path);
    void* obj = key ? static_cast<void*>(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr))
                    : static_cast<void*>(PEM_read_X509(f, nullptr, nullptr, nullptr));
    fclose(f);
    return obj;
  };
  auto* x = static_cast<X509*>(read(c.cert_path, false));
  unsigned char* der = nullptr;
  // With a null pointer passed in, i2d_X509 allocates the DER buffer itself and returns its
  // length. The buffer belongs to OpenSSL's allocator, so it is copied and then released with
  // OPENSSL_free.
  int n = i2d_X509(x, &der);
  std::vector<uint8_t> cert(der, der + n);
  OPENSSL_free(der);
  X509_free(x);
  std::shared_ptr<EVP_PKEY> key(static_cast<EVP_PKEY*>(read(c.key_path, true)), EVP_PKEY_free);
  t13::ServerConfig config;
  // Captures the certificate and the shared key by value, so the callback stays valid after this
  // function returns and in every copy of the configuration. Each client gets the same
  // one-certificate chain, whatever its hello says.
  config.get_certificate = [cert, key](const t13::ClientHello&) -> tarvo::Result<t13::ServerCertificate> {
    return t13::ServerCertificate{{cert}, key};
  };
  return config;
}

// Handshakes in a row for `seconds`; per second.
double ClientRate(uint16_t port, const t13::ClientConfig& config, int seconds) {
  std::vector<uint8_t> buf(64 * 1024);
  auto end = Clock::now() + std::chrono::seconds(seconds);
  int done = 0;
  auto t0 = Clock::now();
  while (Clock::now() < end) {
    int fd = Connect(port);
    // A new client for each connection carries no session over from the last one, so each
    // handshake is a full one.
    t13::Client c(config);
    if (c.Start()) Die("start");
    if (!Drive(fd, c, [&] { return c.handshake_complete(); }, buf)) Die("handshake: " + c.failure().Text());
    ++done;
    close(fd);
  }
  return done / std::chrono::duration<double>(Clock::now() - t0).count();
}

// Our server on a thread of its own: one connection at a time, handshaken,
// then read to its end.
class Server {
 public:
  Server(t13::ServerConfig config, uint64_t want = 0) : config_(std::move(config)), want_(want) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(listener_, 64) != 0) Die("listen");
    socklen_t len = sizeof(a);
    // The port was left at zero for the kernel to choose; this reads back the choice. Listening
    // has begun by now, so clients may connect before the thread reaches accept.
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~Server() {
    // On Linux this wakes a thread blocked in accept, which then fails and lets Run return.
    // Closing the descriptor alone would not wake it, and the join would hang.
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    thread_.join();
  }
  uint16_t port() const { return port_; }
  // Call at most once: a promise hands out its future a single time and throws on the second
  // request.
  std::future<void> done() { return done_.get_future(); }

 private:
  void Run() {
    std::vector<uint8_t> buf(256 * 1024);
    for (;;) {
      int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      t13::Server s(config_);
      uint64_t got = 0;
      Drive(fd, s,
            [&] {
              // Drive evaluates this after every round of input, so it also serves as the reader.
              // The count relies on each call handing over only data not taken before.
              got += s.TakeApplicationData().size();
              return s.peer_closed();
            },
            buf);
      close(fd);
      // Drive's result is not looked at: the byte count alone decides whether the transfer was
      // complete. Clearing want_ makes sure the promise is set once.
      if (want_ && got >= want_) {
        want_ = 0;
        done_.set_value();
      }
    }
  }
  t13::ServerConfig config_;
  uint64_t want_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::promise<void> done_;
};

// One connection writing `bytes` in 256 KiB writes, then closing.
void Send(uint16_t port, const t13::ClientConfig& config, uint64_t bytes) {
  std::vector<uint8_t> buf(64 * 1024), chunk(256 * 1024, 'x');
  int fd = Connect(port);
  t13::Client c(config);
  if (c.Start()) Die("start");
  if (!Drive(fd, c, [&] { return c.handshake_complete(); }, buf)) Die("handshake: " + c.failure().Text());
  for (uint64_t sent = 0; sent < bytes;) {
    size_t n = size_t(std::min<uint64_t>(chunk.size(), bytes - sent));
    if (c.Write(std::span<const uint8_t>(chunk.data(), n))) Die("write");
    // Sends each chunk's records before the next write, so the library's queue stays near one
    // chunk and the blocking socket sets the pace.
    if (!SendAll(fd, c.TakeOutput())) Die("send");
    sent += n;
  }
  (void)c.CloseWrite();
  SendAll(fd, c.TakeOutput());
  // Ends only the sending half, then reads until the server closes. Closing with unread input,
  // such as session tickets, could make the kernel reset the connection and lose data still on its
  // way.
  shutdown(fd, SHUT_WR);
  while (recv(fd, buf.data(), buf.size(), 0) > 0) {
  }
  close(fd);
}

}  // namespace ours

void Tls13(const fs::path& dir, int seconds, uint64_t mib) {
  std::printf("\n== our TLS library (tls13/): handshakes per second (X25519, no resumption, %d s each) ==\n",
              seconds);
  std::printf("%-22s %14s %14s %14s %10s %10s\n", "certificate, version", "ours->s_server", "s_time->s_srv",
              "s_time->ours", "client", "server");
  Cert ecdsa = MakeCert(dir, "t13-ecdsa", "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1");
  for (bool tls12 : {false, true}) {
    uint16_t port = FreePort();
    Peer server("openssl s_server -quiet " + std::string(tls12 ? "-tls1_2" : "-tls1_3") + " -accept " +
                std::to_string(port) + " -cert " + ecdsa.cert_path + " -key " + ecdsa.key_path);
    WaitListening(port);
    double ours_rate = ours::ClientRate(port, ours::ClientConfigFor(ecdsa, tls12), seconds);
    double tool_rate = STime(port, seconds);
    server.Stop();
    // Stays zero in the TLS 1.2 round, where our server is not run, so that row shows 0 and 0.00x
    // for it.
    double against_ours = 0;
    if (!tls12) {
      ours::Server our_server(ours::ServerConfigFor(ecdsa));
      against_ours = STime(our_server.port(), seconds);
    }
    std::printf("%-22s %14.0f %14.0f %14.0f %9.2fx %9.2fx\n", tls12 ? "ECDSA P-256, TLS 1.2" : "ECDSA P-256, TLS 1.3",
                ours_rate, tool_rate, against_ours, ours_rate / tool_rate, against_ours / tool_rate);
  }

  const uint64_t bytes = mib << 20;
  std::printf("\n== our TLS library: bulk, %llu MiB one way ==\n", static_cast<unsigned long long>(mib));
  std::printf("%-34s %10s %14s\n", "pair", "MB/s", "CPU s per GB");
  const std::string socat_cert = "cert=" + ecdsa.cert_path + ",key=" + ecdsa.key_path + ",verify=0";
  const std::string zero = "OPEN:/dev/zero,readbytes=" + std::to_string(bytes);
  struct Suite {
    const char* name;
    tarvo::tls13::CipherSuite ours;
    const char* openssl;
  };
  for (const Suite& suite : {Suite{"AES-128-GCM", tarvo::tls13::CipherSuite::kAes128Gcm, "TLS_AES_128_GCM_SHA256"},
                             Suite{"ChaCha20-Poly1305", tarvo::tls13::CipherSuite::kChaCha20Poly1305,
                                   "TLS_CHACHA20_POLY1305_SHA256"}}) {
    // Counts CPU as Bulk does, with this process's difference plus what the callback returns, but
    // prints each row as soon as it is measured.
    auto row = [&](const std::string& name, const std::function<double()>& run) {
      double cpu0 = SelfCpu();
      auto t0 = Clock::now();
      double peer_cpu = run();
      double secs = std::chrono::duration<double>(Clock::now() - t0).count();
      double gb = double(bytes) / 1e9;
      std::printf("%-34s %10.0f %14.2f\n", name.c_str(), double(bytes) / 1e6 / secs,
                  (SelfCpu() - cpu0 + peer_cpu) / gb);
    };
    row(std::string("socat pair, ") + suite.name, [&] {
      uint16_t port = FreePort();
      Peer sink("socat -u OPENSSL-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr," + socat_cert +
                " OPEN:/dev/null");
      std::this_thread::sleep_for(300ms);
      // socat's cipher option sets 1.2 lists only: the 1.3 suite goes through
      // OpenSSL's configuration.
      Peer source("OPENSSL_CONF=" + (dir / (std::string(suite.name) + ".cnf")).string() + " socat -u " + zero +
                  " OPENSSL:127.0.0.1:" + std::to_string(port) + ",verify=0");
      return source.Wait() + sink.Wait();
    });
    row(std::string("ours to ours, ") + suite.name, [&] {
      auto server_config = ours::ServerConfigFor(ecdsa);
      // Only the server's list is narrowed. That settles the suite for the connection, provided
      // the client offers it.
      server_config.suites = {suite.ours};
      ours::Server server(server_config, bytes);
      // Taken before sending starts; the wait below then holds the row open until the server has
      // read everything and seen the close.
      auto done = server.done();
      ours::Send(server.port(), ours::ClientConfigFor(ecdsa, false), bytes);
      done.wait();
      return 0.0;
    });
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto eq = a.find('=');
    if (a.rfind("--", 0) != 0 || eq == std::string::npos)
      Die("usage: tls_bench [--only=handshakes,bulk,tls13] [--seconds=5] [--mib=2048]");
    // For "--mib=512" the equals sign is at 5, so the name is the 3 characters from 2, "mib", and
    // the value is "512". A repeated option keeps its last value, and an unknown name is stored
    // but not used.
    args[a.substr(2, eq - 2)] = a.substr(eq + 1);
  }
  std::string only = args.count("only") ? args["only"] : "handshakes,bulk,tls13";
  int seconds = args.count("seconds") ? std::stoi(args["seconds"]) : 5;
  uint64_t mib = args.count("mib") ? std::stoull(args["mib"]) : 2048;
  // A write to a peer that has closed now returns an error and does not kill the run.
  signal(SIGPIPE, SIG_IGN);
  // Line buffering shows each row as it is finished, even when the output goes to a pipe or a
  // file.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  // The process id keeps the files of runs going on at the same time apart.
  fs::path dir = fs::temp_directory_path() / ("tls_bench." + std::to_string(getpid()));
  fs::create_directories(dir);
  // The parts are matched as substrings, which works because no part's name contains another's.
  // They run in this fixed order, whatever order --only gives.
  if (only.find("handshakes") != std::string::npos) Handshakes(dir, seconds);
  if (only.find("bulk") != std::string::npos) Bulk(dir, mib);
  if (only.find("tls13") != std::string::npos) {
    // The socat pair's client takes the suite from an OpenSSL configuration.
    for (auto [name, suite] : {std::pair{"AES-128-GCM", "TLS_AES_128_GCM_SHA256"},
                               std::pair{"ChaCha20-Poly1305", "TLS_CHACHA20_POLY1305_SHA256"}}) {
      std::ofstream(dir / (std::string(name) + ".cnf"))
          << "openssl_conf = conf\n[conf]\nssl_conf = ssl\n[ssl]\nsystem_default = sys\n[sys]\nCiphersuites = "
          << suite << "\n";
    }
    Tls13(dir, seconds, mib);
  }
  fs::remove_all(dir);
  return 0;
}
