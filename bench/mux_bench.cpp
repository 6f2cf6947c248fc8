// Multiplex throughput over loopback TCP: one stream and 16 parallel streams,
// smux, yamux and h2mux with padding off and on, against plain TCP and against
// the same multiplexers of Debian's Go libraries for smux and yamux (a peer built from
// engine/common/mux/testdata when `go` is installed). Ours and Go's figures
// both run from the first write until the server end has read every byte.
//
//   mux_bench [--mib=256] [--only=throughput,open,idle] [--protocols=smux,yamux,h2mux]
//             [--streams=1,16] [--padding=off,on] [--repeat=1] [--threads=1]
//
// protocols, streams and padding narrow the throughput table to the rows
// asked for (a profile of one case, or alternating runs of ours and Go's with
// --repeat). --threads=2 runs the server end on a thread of its own, as a
// client and a server engine are two processes; by default both ends share
// one thread (each send then wakes no other thread).
//
// open: streams opened per second on one connection, each carrying one byte
// there and back before it closes, against a new TCP connection per
// exchange. idle: resident memory per idle stream (both ends, in this
// process) after 1,000 such streams are left open (h2mux takes 1,024 on one
// connection).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <unistd.h>

#include "engine/adapter/socket_conn.h"
#include "engine/common/mux/mux.h"

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace corvane;

namespace {

struct Pair {
  adapter::StreamPtr client, server;
};

asio::awaitable<Pair> LoopbackPair() {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket c(ex);
  co_await c.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  tcp::socket s = co_await acceptor.async_accept(asio::use_awaitable);
  co_return Pair{adapter::NewTcpStream(std::move(c)), adapter::NewTcpStream(std::move(s))};
}

asio::awaitable<void> Send(adapter::StreamPtr s, size_t bytes) {
  std::vector<uint8_t> buf(32768, 7);
  for (size_t sent = 0; sent < bytes; sent += buf.size()) {
    if (!co_await s->Write(buf)) co_return;
  }
  s->CloseWrite();
}

asio::awaitable<size_t> Drain(adapter::StreamPtr s) {
  std::vector<uint8_t> buf(65536);
  size_t total = 0;
  for (;;) {
    auto n = co_await s->Read(buf);
    if (!n) break;
    total += *n;
  }
  co_return total;
}

// A loopback connection whose server end runs on `far` (another thread's
// io_context, or the same one).
asio::awaitable<Pair> LoopbackPairTo(asio::any_io_executor far) {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket c(ex);
  co_await c.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  tcp::socket s = co_await acceptor.async_accept(far, asio::use_awaitable);
  co_return Pair{adapter::NewTcpStream(std::move(c)), adapter::NewTcpStream(std::move(s))};
}

// What the server end counts, from its own thread.
struct Sink {
  std::atomic<int> remaining;
  std::atomic<size_t> total{0};
  std::shared_ptr<asio::steady_timer> done;  // on the client's side; woken by a post there
};

asio::awaitable<void> DrainInto(adapter::StreamPtr s, std::shared_ptr<Sink> sink) {
  sink->total += co_await Drain(s);
  if (--sink->remaining == 0) {
    auto done = sink->done;
    asio::post(done->get_executor(), [done] { done->cancel(); });
  }
}

// MB/s from the first write until every byte has arrived. The server end
// runs on `far`: each end on a thread of its own, as two engines are.
asio::awaitable<double> Run(std::optional<mux::Protocol> protocol, bool padding, int streams, size_t mib,
                            asio::any_io_executor far) {
  auto pair = co_await LoopbackPairTo(far);
  const size_t bytes = mib << 20;
  auto ex = co_await asio::this_coro::executor;
  const auto start = std::chrono::steady_clock::now();
  size_t received = 0;
  if (!protocol) {
    auto sink = std::make_shared<Sink>();
    sink->remaining = 1;
    sink->done = std::make_shared<asio::steady_timer>(ex, std::chrono::steady_clock::time_point::max());
    asio::co_spawn(far, DrainInto(pair.server, sink), asio::detached);
    asio::co_spawn(ex, Send(pair.client, bytes), asio::detached);
    boost::system::error_code ec;
    co_await sink->done->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    received = sink->total;
  } else {
    auto sink = std::make_shared<Sink>();
    sink->remaining = streams;
    sink->done = std::make_shared<asio::steady_timer>(ex, std::chrono::steady_clock::time_point::max());
    mux::ServerOptions options;
    options.padding = padding;
    options.handler = [sink](ContextPtr, adapter::StreamPtr s, Socksaddr) {
      asio::co_spawn(s->GetExecutor(), DrainInto(s, sink), asio::detached);
    };
    struct Quiet : log::ContextLogger {
      bool Enabled(uint8_t) const override { return false; }
      void Log(const ContextPtr&, uint8_t, std::string_view) override {}
    };
    auto quiet = std::make_shared<Quiet>();
    options.logger = quiet;
    asio::co_spawn(far, mux::ServeConnection(pair.server, options), asio::detached);
    mux::ClientSettings settings;
    settings.protocol = *protocol;
    settings.padding = padding;
    settings.max_connections = 1;
    adapter::StreamPtr raw = pair.client;
    auto client = std::make_shared<mux::Client>(
        settings, [raw](ContextPtr) -> asio::awaitable<Result<adapter::StreamPtr>> { co_return raw; }, quiet);
    for (int i = 0; i < streams; ++i) {
      auto s = co_await client->DialStream(Socksaddr::FromFqdn("sink.test", 9));
      if (!s) {
        std::fprintf(stderr, "dial: %s\n", s.error().Text().c_str());
        co_return 0;
      }
      asio::co_spawn(ex, Send(*s, bytes / streams), asio::detached);
    }
    boost::system::error_code ec;
    co_await sink->done->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    received = sink->total;
    client->Close();
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  co_return static_cast<double>(received) / secs / 1e6;
}

struct QuietLogger : log::ContextLogger {
  bool Enabled(uint8_t) const override { return false; }
  void Log(const ContextPtr&, uint8_t, std::string_view) override {}
};

asio::awaitable<void> EchoOnce(adapter::StreamPtr s) {
  uint8_t b[64];
  for (;;) {
    auto n = co_await s->Read(b);
    if (!n) break;
    if (!co_await s->Write(std::span(b, *n))) break;
  }
  s->Close();
}

// A client on one loopback connection to an echoing server.
asio::awaitable<std::shared_ptr<mux::Client>> EchoClient(mux::Protocol protocol) {
  auto pair = co_await LoopbackPair();
  auto ex = co_await asio::this_coro::executor;
  auto quiet = std::make_shared<QuietLogger>();
  mux::ServerOptions options;
  options.logger = quiet;
  options.handler = [](ContextPtr, adapter::StreamPtr s, Socksaddr) {
    asio::co_spawn(s->GetExecutor(), EchoOnce(s), asio::detached);
  };
  asio::co_spawn(ex, mux::ServeConnection(pair.server, options), asio::detached);
  mux::ClientSettings settings;
  settings.protocol = protocol;
  settings.max_connections = 1;
  adapter::StreamPtr raw = pair.client;
  co_return std::make_shared<mux::Client>(
      settings, [raw](ContextPtr) -> asio::awaitable<Result<adapter::StreamPtr>> { co_return raw; }, quiet);
}

// One byte there and back on a fresh stream; false on any failure.
asio::awaitable<bool> Exchange(adapter::StreamPtr s) {
  uint8_t b[1] = {42};
  if (!co_await s->Write(b)) co_return false;
  auto n = co_await s->Read(b);
  co_return n.ok();
}

asio::awaitable<void> AcceptEchoing(tcp::acceptor& acceptor) {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket s = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    auto stream = adapter::NewTcpStream(std::move(s));
    asio::co_spawn(stream->GetExecutor(), EchoOnce(stream), asio::detached);
  }
}

// Streams (or, without a protocol, TCP connections) per second for `seconds`.
asio::awaitable<double> OpenRate(std::optional<mux::Protocol> protocol, double seconds) {
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<mux::Client> client;
  tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  if (protocol) {
    client = co_await EchoClient(*protocol);
  } else {
    asio::co_spawn(ex, AcceptEchoing(acceptor), asio::detached);
  }
  const auto start = std::chrono::steady_clock::now();
  size_t opened = 0;
  for (;;) {
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (elapsed >= seconds) {
      if (client) client->Close();
      acceptor.close();
      co_return static_cast<double>(opened) / elapsed;
    }
    adapter::StreamPtr s;
    if (client) {
      auto r = co_await client->DialStream(Socksaddr::FromFqdn("echo.test", 7));
      if (!r) co_return 0;
      s = *r;
    } else {
      tcp::socket sock(ex);
      co_await sock.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
      s = adapter::NewTcpStream(std::move(sock));
    }
    if (!co_await Exchange(s)) co_return 0;
    s->Close();
    ++opened;
  }
}

size_t ResidentBytes() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  unsigned long size = 0, resident = 0;
  const int got = std::fscanf(f, "%lu %lu", &size, &resident);
  std::fclose(f);
  return got == 2 ? resident * static_cast<size_t>(sysconf(_SC_PAGESIZE)) : 0;
}

// Bytes of resident memory per idle stream, both ends counted.
asio::awaitable<double> IdleMemory(mux::Protocol protocol, int count) {
  auto client = co_await EchoClient(protocol);
  std::vector<adapter::StreamPtr> streams;
  // One first, so the connection and its buffers are not counted.
  auto first = co_await client->DialStream(Socksaddr::FromFqdn("echo.test", 7));
  if (!first || !co_await Exchange(*first)) co_return 0;
  const size_t before = ResidentBytes();
  for (int i = 0; i < count; ++i) {
    auto s = co_await client->DialStream(Socksaddr::FromFqdn("echo.test", 7));
    if (!s || !co_await Exchange(*s)) co_return 0;
    streams.push_back(*s);
  }
  const size_t after = ResidentBytes();
  for (auto& s : streams) s->Close();
  client->Close();
  co_return static_cast<double>(after - before) / count;
}

template <typename T>
T RunOnce(asio::awaitable<T> aw) {
  asio::io_context io;
  auto f = asio::co_spawn(io, std::move(aw), asio::use_future);
  io.run();
  return f.get();
}

// With `threads` 2 the server end runs on a second thread; with 1 both ends
// share one.
double Measure(std::optional<mux::Protocol> protocol, bool padding, int streams, size_t mib, int threads) {
  asio::io_context io;
  asio::io_context far_io;
  auto far = threads > 1 ? asio::any_io_executor(far_io.get_executor()) : asio::any_io_executor(io.get_executor());
  auto work = asio::make_work_guard(far_io);
  std::thread far_thread([&] { far_io.run(); });
  auto f = asio::co_spawn(io, Run(protocol, padding, streams, mib, far), asio::use_future);
  io.run();
  const double result = f.get();
  // What the server end still holds ends with its io_context, on its thread.
  work.reset();
  far_io.stop();
  far_thread.join();
  return result;
}

std::string GoPeer() {
  if (std::system("command -v go >/dev/null 2>&1") != 0) return "";
  auto dir = std::filesystem::temp_directory_path() / "tarvo-mux-bench";
  std::filesystem::create_directories(dir);
  const std::string out = (dir / "mux_peer").string();
  const std::string cmd =
      "cd " + dir.string() +
      " && GOPATH=/usr/share/gocode GO111MODULE=off GOFLAGS= GOCACHE=" + (dir / "cache").string() +
      " go build -o " + out + " " TARVO_SOURCE_DIR "/engine/common/mux/testdata/mux_peer.go";
  return std::system(cmd.c_str()) == 0 ? out : "";
}

std::string GoFigure(const std::string& peer, const char* protocol, int streams, size_t mib) {
  if (peer.empty()) return "-";
  std::string cmd =
      peer + " bench " + protocol + " " + std::to_string(streams) + " " + std::to_string(mib / streams);
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return "-";
  char line[64] = {};
  std::string out = fgets(line, sizeof(line), f) ? std::string(line) : "-";
  pclose(f);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = 256;
  std::string only = "throughput,open,idle";
  std::string protocol_filter = "smux,yamux,h2mux,plain";
  std::string streams_filter = "1,16";
  std::string padding_filter = "off,on";
  int repeat = 1;
  int threads = 1;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--mib=", 0) == 0) mib = std::stoul(a.substr(6));
    if (a.rfind("--only=", 0) == 0) only = a.substr(7);
    if (a.rfind("--protocols=", 0) == 0) protocol_filter = a.substr(12);
    if (a.rfind("--streams=", 0) == 0) streams_filter = a.substr(10);
    if (a.rfind("--padding=", 0) == 0) padding_filter = a.substr(10);
    if (a.rfind("--repeat=", 0) == 0) repeat = std::stoi(a.substr(9));
    if (a.rfind("--threads=", 0) == 0) threads = std::stoi(a.substr(10));
  }
  auto listed = [](const std::string& list, const std::string& item) {
    return ("," + list + ",").find("," + item + ",") != std::string::npos;
  };
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  const std::pair<const char*, mux::Protocol> protocols[] = {
      {"smux", mux::Protocol::kSmux}, {"yamux", mux::Protocol::kYamux}, {"h2mux", mux::Protocol::kH2mux}};
  if (only.find("open") != std::string::npos) {
    std::printf("%-22s %14s\n", "case", "opened/s");
    std::printf("%-22s %14.0f\n", "TCP connection", RunOnce(OpenRate(std::nullopt, 3.0)));
    for (auto [name, protocol] : protocols) {
      std::printf("%-22s %14.0f\n", name, RunOnce(OpenRate(protocol, 3.0)));
    }
  }
  if (only.find("idle") != std::string::npos) {
    std::printf("%-22s %14s\n", "case", "bytes/stream");
    for (auto [name, protocol] : protocols) {
      std::printf("%-22s %14.0f\n", name, RunOnce(IdleMemory(protocol, 1000)));
    }
  }
  if (only.find("throughput") == std::string::npos) return 0;
  const std::string peer = GoPeer();
  std::printf("%-22s %8s %12s %12s\n", "case", "streams", "ours MB/s", "Go MB/s");
  for (int round = 0; round < repeat; ++round) {
    for (int streams : {1, 16}) {
      if (!listed(streams_filter, std::to_string(streams))) continue;
      if (listed(protocol_filter, "plain")) {
        std::printf("%-22s %8d %12.0f %12s\n", "plain TCP", 1, Measure(std::nullopt, false, 1, mib, threads), "-");
      }
      for (auto [name, protocol] : protocols) {
        if (!listed(protocol_filter, name)) continue;
        for (bool padding : {false, true}) {
          if (!listed(padding_filter, padding ? "on" : "off")) continue;
          std::string label = std::string(name) + (padding ? " padded" : "");
          // The Go peer speaks smux and yamux only.
          const bool go_row = !padding && protocol != mux::Protocol::kH2mux;
          // Ours, then Go's right after it, so both see the same load.
          const double ours = Measure(protocol, padding, streams, mib, threads);
          const std::string go = go_row ? GoFigure(peer, name, streams, mib) : "-";
          std::printf("%-22s %8d %12.0f %12s\n", label.c_str(), streams, ours, go.c_str());
        }
      }
    }
  }
  return 0;
}
