/*
 * Applies the debug options: stores a soft memory limit and runs an optional HTTP listener that
 * reports on the process itself, reading /proc/self and the allocator's counters.
 * ApplyDebugOptions replaces the listener under a mutex. The listener has its own io_context and
 * thread, and each connection carries one request: Serve reads it, Answer builds the reply at
 * once, and the connection is shut down. Only the CPU profile takes another path, where Profile
 * snapshots the tick counters, waits on a timer and reports the difference.
 */
#include "engine/experimental/debug.h"

#include <dlfcn.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "engine/log/factory.h"

namespace corvane::experimental {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Zero until ApplyDebugOptions stores a limit. Atomic, so it can be read without a lock.
std::atomic<uint64_t> soft_memory_limit{0};

// Reads to the end of the stream without asking for a size, since files under /proc report a size
// of zero. A file that cannot be opened gives an empty string, which callers take to mean that the
// thread is gone.
std::string ReadFile(const char* path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

int CountThreads() {
  std::string status = ReadFile("/proc/self/status");
  auto pos = status.find("Threads:");
  if (pos == std::string::npos) return 1;
  // 8 is the length of "Threads:", and atoi skips the blank after it. A running process has at
  // least one thread, hence the lower bound.
  return std::max(1, std::atoi(status.c_str() + pos + 8));
}

// CPU ticks of one thread (or of the whole process for "self"), user and
// system, from its stat line; zero when the thread is gone.
struct CpuTicks {
  // Counted in clock ticks; Seconds() converts them.
  uint64_t user = 0, system = 0;
};

CpuTicks ReadTicks(const std::string& stat_path) {
  std::string stat = ReadFile(stat_path.c_str());
  // The name in parentheses may hold spaces; fields count from after it.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return {};
  // Skips the parenthesis and the blank after it. In "42 (a b) S 1 ..." the first word read is
  // then S, which is field 3, where the loop starts counting; user and system time are fields 14
  // and 15.
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  CpuTicks t;
  for (int i = 3; in >> field; i++) {
    if (i == 14) t.user = std::strtoull(field.c_str(), nullptr, 10);
    if (i == 15) {
      t.system = std::strtoull(field.c_str(), nullptr, 10);
      break;
    }
  }
  return t;
}

// The kernel ends the name with a newline, which is dropped so that it fits into a report line.
// Empty when the thread has ended.
std::string ThreadName(const std::string& tid) {
  std::string name = ReadFile(("/proc/self/task/" + tid + "/comm").c_str());
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

std::vector<std::string> ThreadIds() {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    out.push_back(e.path().filename().string());
  }
  // Shorter ids first, then by text, which gives numeric order without parsing: 9, 10, 123. Plain
  // text order would put 10 before 9.
  std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  return out;
}

double Seconds(uint64_t ticks) {
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Returns the first match as sent, without percent-decoding. The key must be followed by "=", so
// "seconds" alone or "secondsx=5" does not match, while "?a=1&seconds=5" gives "5".
std::string QueryValue(std::string_view target, std::string_view key) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return "";
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    // For the last pair `amp` is npos, and substr then takes all that remains.
    std::string_view pair = rest.substr(0, amp);
    if (pair.substr(0, key.size()) == key && pair.size() > key.size() && pair[key.size()] == '=') {
      return std::string(pair.substr(key.size() + 1));
    }
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return "";
}

// How long a CPU profile runs: "seconds" as a positive whole number, 30 by
// default; bounded so one request cannot hold the listener for hours.
int ProfileSeconds(std::string_view target) {
  std::string text = QueryValue(target, "seconds");
  int seconds = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // Anything but a clean positive number falls back to 30: an empty text, "5s" (parsing stops
  // before the end), "0", or a value too large for int. "900" is valid and is cut to 600.
  if (ec != std::errc() || end != text.data() + text.size() || seconds <= 0) return 30;
  return std::min(seconds, 600);
}

// The CPU each thread used between two snapshots: this platform's stand-in
// for a sampled profile.
std::string CpuProfileText(int seconds, const CpuTicks& process_before,
                           const std::map<std::string, CpuTicks>& before) {
  // A thread that ended during the window is missing from the list below, but its time is still in
  // the process total, so the lines need not add up to it.
  CpuTicks process_after = ReadTicks("/proc/self/stat");
  std::string out = fmt::format("cpu profile over {} s\nprocess: user {:.2f} s, system {:.2f} s\n", seconds,
                                Seconds(process_after.user - process_before.user),
                                Seconds(process_after.system - process_before.system));
  for (const auto& tid : ThreadIds()) {
    CpuTicks now = ReadTicks("/proc/self/task/" + tid + "/stat");
    auto it = before.find(tid);
    // A thread started after the first snapshot has no earlier figures and counts from zero.
    CpuTicks then = it == before.end() ? CpuTicks{} : it->second;
    out += fmt::format("thread {} {}: user {:.2f} s, system {:.2f} s\n", tid, ThreadName(tid),
                       Seconds(now.user - then.user), Seconds(now.system - then.system));
  }
  return out;
}

std::map<std::string, CpuTicks> ThreadTicks() {
  std::map<std::string, CpuTicks> out;
  for (const auto& tid : ThreadIds()) out[tid] = ReadTicks("/proc/self/task/" + tid + "/stat");
  return out;
}

// Every thread as it stands: state and the kernel function it waits in.
std::string TraceText() {
  std::string out;
  for (const auto& tid : ThreadIds()) {
    std::string base = "/proc/self/task/" + tid;
    std::string stat = ReadFile((base + "/stat").c_str());
    auto close = stat.rfind(')');
    // The state letter is the second character after the closing parenthesis; "?" stands for a
    // thread that ended before its file was read.
    char state = close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
    std::string wchan = ReadFile((base + "/wchan").c_str());
    // The kernel writes "0" when it has no function to name, for instance for a thread that is
    // running.
    if (wchan.empty() || wchan == "0") wchan = "-";
    out += fmt::format("thread {} {}: state {} wait {}\n", tid, ThreadName(tid), state, wchan);
  }
  return out;
}

// Addresses as "0x..." separated by "+", each answered with the name of the
// symbol that holds it, where the dynamic symbol table has one.
std::string SymbolText(std::string_view addresses) {
  std::string out;
  while (!addresses.empty()) {
    auto plus = addresses.find('+');
    std::string_view word = addresses.substr(0, plus);
    // The last word has no "+" after it, so the rest becomes empty and the loop ends.
    addresses = plus == std::string_view::npos ? std::string_view() : addresses.substr(plus + 1);
    if (word.starts_with("0x") || word.starts_with("0X")) word.remove_prefix(2);
    uintptr_t value = 0;
    auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value, 16);
    // A word that is not wholly hexadecimal is skipped without a line, and the remaining addresses
    // are still answered.
    if (ec != std::errc() || end != word.data() + word.size()) continue;
    Dl_info info{};
    // dladdr gives 0 when no loaded object holds the address, and a null name when the object is
    // known but no symbol matches.
    if (dladdr(reinterpret_cast<void*>(value), &info) == 0 || info.dli_sname == nullptr) continue;
    out += fmt::format("{:#x} {}\n", value, info.dli_sname);
  }
  return out;
}

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's allocator figures (GCC ships no header for them).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
extern "C" size_t __sanitizer_get_free_bytes();
extern "C" size_t __sanitizer_get_unmapped_bytes();
#endif

struct HeapFigures {
  // All in bytes. `mapped` counts blocks that have a mapping of their own, apart from the heap; it
  // is 0 under the sanitizer.
  size_t in_use = 0, mapped = 0, idle = 0, releasable = 0;
};

HeapFigures ReadHeap() {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer owns every allocation: the C library's heap holds nothing
  // worth reporting, and walking it from a second thread crashed now and then.
  return {__sanitizer_get_current_allocated_bytes(), 0, __sanitizer_get_free_bytes(),
          __sanitizer_get_unmapped_bytes()};
#else
  // mallinfo2 has size_t fields; the older mallinfo uses int, which wraps on large heaps.
  struct mallinfo2 mi = mallinfo2();
  return {mi.uordblks, mi.hblkhd, mi.fordblks, mi.keepcost};
#endif
}

std::string HeapText() {
  HeapFigures h = ReadHeap();
  return fmt::format(
      "heap in use: {} bytes\nheap mapped separately: {} bytes\nidle in the heap: {} bytes\n"
      "releasable at the top: {} bytes\n",
      h.in_use, h.mapped, h.idle, h.releasable);
}

// The reply starts as 404, so a path that no branch takes is answered as not found. Runs on the
// listener's thread and must not block for long; that is why the CPU profile is not handled here.
http::response<http::string_body> Answer(const http::request<http::string_body>& req) {
  http::response<http::string_body> res{http::status::not_found, req.version()};
  res.keep_alive(false);
  std::string path(req.target());
  // Cut off before comparing, so "/debug/memory?x=1" still matches; the symbol branch goes back to
  // the full target for its query.
  if (auto q = path.find('?'); q != std::string::npos) path.resize(q);
  const bool get = req.method() == http::verb::get;
  if (path == "/debug/gc") {
    if (!get) {
      res.result(http::status::method_not_allowed);
      return res;
    }
    // This status is also the signal to Serve, which releases free heap memory once the reply has
    // been written. Another branch answering 204 would set that off too.
    res.result(http::status::no_content);
    return res;
  }
  if (path == "/debug/memory") {
    if (!get) {
      res.result(http::status::method_not_allowed);
      return res;
    }
    HeapFigures h = ReadHeap();
    std::string body = "{\n";
    // The count of bytes in use leaves out blocks with a mapping of their own, so the two are
    // added. The values hold only digits, a dot and a unit, so the hand-built JSON needs no
    // escaping.
    body += "  \"heap\": \"" + FormatBytes(h.in_use + h.mapped) + "\",\n";
    body += "  \"stack\": \"" + FormatBytes(0) + "\",\n";
    body += "  \"idle\": \"" + FormatBytes(h.idle) + "\",\n";
    body += "  \"threads\": " + std::to_string(CountThreads()) + ",\n";
    body += "  \"rss\": -1\n}\n";
    res.result(http::status::ok);
    res.set(http::field::content_type, "application/json");
    res.body() = std::move(body);
    return res;
  }
  if (path == "/debug/pprof") {
    res.result(http::status::moved_permanently);
    res.set(http::field::location, path + "/");
    return res;
  }
  if (path == "/debug/pprof/") {
    res.result(http::status::ok);
    res.set(http::field::content_type, "text/plain");
    res.body() = "profiles:\ncmdline\nheap\nprofile\nsymbol\ntrace\n";
    return res;
  }
  // Turns the 404 prepared above into a plain text answer.
  auto text = [&](std::string body) {
    res.result(http::status::ok);
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = std::move(body);
    return res;
  };
  if (path == "/debug/pprof/cmdline") {
    std::string cmd = ReadFile("/proc/self/cmdline");
    // The kernel separates the arguments with zero bytes; this puts one on each line.
    for (auto& c : cmd) {
      if (c == '\0') c = '\n';
    }
    return text(std::move(cmd));
  }
  if (path == "/debug/pprof/heap") return text(HeapText());
  if (path == "/debug/pprof/trace") return text(TraceText());
  if (path == "/debug/pprof/symbol") {
    // Addresses come in the body of a POST or as the whole query of a GET. With neither, the
    // nonzero count tells pprof clients that symbols can be looked up.
    if (req.method() == http::verb::post) return text(SymbolText(req.body()));
    auto q = req.target().find('?');
    if (q == std::string_view::npos) return text("num_symbols: 1\n");
    return text(SymbolText(std::string_view(req.target()).substr(q + 1)));
  }
  if (path.starts_with("/debug/pprof/")) {
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    // The status stays 404; only a text is added. 13 is the length of "/debug/pprof/".
    res.body() = "Unknown profile: " + path.substr(13) + "\n";
  }
  return res;
}

// "HOST:PORT", ":PORT" (every address) or "[IPv6]:PORT"; a host name is
// looked up and its first IPv4 address preferred, as "localhost" means
// 127.0.0.1 to most clients.
Result<tcp::endpoint> ListenEndpoint(const std::string& listen) {
  // A literal IP address with a port needs no lookup.
  if (auto addr = Socksaddr::Parse(listen); addr && addr->IsIP())
    return tcp::endpoint(ToAsio(addr->addr), addr->port);
  auto colon = listen.rfind(':');
  if (colon == std::string::npos) return Errorf("invalid debug listen address: {}", listen);
  std::string host = listen.substr(0, colon);
  std::string port_text = listen.substr(colon + 1);
  uint16_t port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The 16-bit target makes from_chars refuse 70000 as out of range, and the end check refuses
  // "80x". Port 0 passes and lets the system choose one.
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size()) {
    return Errorf("invalid debug listen address: {}", listen);
  }
  // The IPv6 wildcard; Listen clears v6_only on it so that IPv4 clients get in as well.
  if (host.empty()) return tcp::endpoint(tcp::v6(), port);
  asio::io_context io;
  tcp::resolver resolver(io);
  boost::system::error_code rec;
  // A blocking lookup on a private io_context, so the caller waits for it. numeric_service keeps
  // the port from being looked up as a service name.
  auto results = resolver.resolve(host, port_text, tcp::resolver::numeric_service, rec);
  if (rec || results.empty()) {
    return Errorf("listen tcp {}: lookup {}: {}", listen, host, rec ? rec.message() : "no address");
  }
  for (const auto& r : results) {
    if (r.endpoint().address().is_v4()) return r.endpoint();
  }
  return results.begin()->endpoint();
}

// The listener runs its own io_context on one thread; requests are served one
// connection at a time, which is all a diagnostics endpoint needs.
class DebugServer {
 public:
  // Each step runs only if the ones before it succeeded, so `ec` still holds the first failure
  // when it is checked. On failure the half-built server is destroyed with its thread never
  // started.
  static Result<std::unique_ptr<DebugServer>> Listen(const std::string& listen) {
    auto ep = ListenEndpoint(listen);
    if (!ep) return ep.error();
    std::unique_ptr<DebugServer> s(new DebugServer());
    boost::system::error_code ec;
    s->acceptor_.open(ep->protocol(), ec);
    if (!ec && ep->address().is_v6() && ep->address().is_unspecified()) {
      // ":PORT" takes both families, as a listen without a host does elsewhere.
      s->acceptor_.set_option(asio::ip::v6_only(false), ec);
    }
    // Lets a new listener bind the address while old connections of the previous one still linger
    // in TIME_WAIT.
    if (!ec) s->acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) s->acceptor_.bind(*ep, ec);
    if (!ec) s->acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Errorf("listen tcp {}: {}", listen, ec.message());
    // Read back from the socket and not copied from the option, so a requested port 0 shows up as
    // the port really in use.
    s->address_ =
        Socksaddr(FromAsio(s->acceptor_.local_endpoint().address()), s->acceptor_.local_endpoint().port())
            .String();
    // Must come before the thread starts: run() returns at once when the io_context has no work,
    // and the pending accept is that work.
    s->Accept();
    // The plain pointer stays valid because the destructor joins the thread before any member goes
    // away.
    s->thread_ = std::thread([srv = s.get()] { srv->ioc_.run(); });
    return s;
  }

  ~DebugServer() {
    asio::post(ioc_, [this] {
      boost::system::error_code ec;
      acceptor_.close(ec);
    });
    // run() returns after the handler in progress, and the join then makes sure that no handler
    // touches the members while they are destroyed. Replies still pending, waiting profiles
    // included, are dropped.
    ioc_.stop();
    if (thread_.joinable()) thread_.join();
  }

  const std::string& address() const { return address_; }

 private:
  DebugServer() : acceptor_(ioc_) {}

  void Accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket sock) {
      if (ec) {
        // Closing the acceptor ends the pending accept with operation_aborted, so a normal
        // shutdown is not logged.
        if (ec != asio::error::operation_aborted) {
          log::StdLogger().Error("serve debug HTTP server: ", ec.message());
        }
        return;
      }
      // Serve only starts the read and returns, so the next accept is pending right away.
      // Connections can overlap, but their handlers run one after another on the single thread.
      Serve(std::move(sock));
      Accept();
    });
  }

  void Serve(tcp::socket sock) {
    // The handlers hold shared pointers to the stream, buffer and request, which keeps them alive
    // until the asynchronous operation that uses them has finished.
    auto stream = std::make_shared<beast::tcp_stream>(std::move(sock));
    auto buffer = std::make_shared<beast::flat_buffer>();
    auto req = std::make_shared<http::request<http::string_body>>();
    // One deadline for the reading and the writing together, so a silent client cannot keep its
    // connection open. Profile lifts it.
    stream->expires_after(std::chrono::seconds(10));
    http::async_read(*stream, *buffer, *req, [this, stream, buffer, req](beast::error_code ec, size_t) {
      if (ec) return;
      std::string path(req->target().substr(0, req->target().find('?')));
      if (path == "/debug/pprof/profile") {
        Profile(stream, req);
        return;
      }
      auto res = std::make_shared<http::response<http::string_body>>(Answer(*req));
      bool gc = res->result() == http::status::no_content;
      // Sets the Content-Length from the body, so it has to follow the last change to the
      // response.
      res->prepare_payload();
      http::async_write(*stream, *res, [stream, res, gc](beast::error_code, size_t) {
        beast::error_code ignored;
        stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
        // Trimming can take long and would hold up the listener's thread. The detached thread uses
        // nothing of the server, so it may outlive it.
        if (gc) std::thread([] { malloc_trim(0); }).detach();
      });
    });
  }

  // The profile waits on a timer, so other requests are served meanwhile.
  void Profile(std::shared_ptr<beast::tcp_stream> stream,
               std::shared_ptr<http::request<http::string_body>> req) {
    int seconds = ProfileSeconds(req->target());
    // A profile waits for up to 600 seconds, far beyond the 10 seconds that Serve allowed.
    stream->expires_never();
    auto timer = std::make_shared<asio::steady_timer>(ioc_, std::chrono::seconds(seconds));
    auto process = ReadTicks("/proc/self/stat");
    auto threads = ThreadTicks();
    // The handler owns the timer, since destroying it would cancel the wait, and carries copies of
    // both snapshots, so profiles running at the same time do not share figures.
    timer->async_wait([stream, req, timer, seconds, process, threads](boost::system::error_code ec) {
      if (ec) return;
      auto res = std::make_shared<http::response<http::string_body>>(http::status::ok, req->version());
      res->keep_alive(false);
      res->set(http::field::content_type, "text/plain; charset=utf-8");
      res->body() = CpuProfileText(seconds, process, threads);
      res->prepare_payload();
      http::async_write(*stream, *res, [stream, res](beast::error_code, size_t) {
        beast::error_code ignored;
        stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
      });
    });
  }

  // Declared before acceptor_, which is built on it and has to be destroyed first.
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  // Written before the thread starts and not changed afterwards.
  std::string address_;
};

// Guards debug_server, and is held for the whole replacement, so a caller asking for the address
// sees the outcome and no state in between.
std::mutex server_mu;
std::unique_ptr<DebugServer> debug_server;

void ApplyDebugListenOption(const option::DebugOptions& options) {
  std::lock_guard lock(server_mu);
  // The old listener goes first, so its port is free when the new options name the same address.
  // If the new one then fails to start, none is running.
  debug_server.reset();
  if (options.listen.empty()) return;
  auto server = DebugServer::Listen(options.listen);
  if (!server.ok()) {
    // Logged and not returned: a debug listener that cannot start does not make ApplyDebugOptions
    // fail.
    log::StdLogger().Error("serve debug HTTP server: ", server.error());
    return;
  }
  debug_server = std::move(*server);
}

}  // namespace

std::string FormatBytes(uint64_t bytes) {
  // Handles zero as well, whose logarithm below would be minus infinity.
  if (bytes < 10) return fmt::format("{} B", bytes);
  static const char* kUnits[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB"};
  // The power of 1024 that fits. The largest 64-bit value gives 6, the last unit in the table.
  int e = static_cast<int>(std::floor(std::log(static_cast<double>(bytes)) / std::log(1024.0)));
  // Rounds to one decimal: 1536 bytes are 1.5 times 1024, shown as "1.5 kB". From 10 upwards the
  // decimal is dropped, so 20480 gives "20 kB".
  double value = std::floor(static_cast<double>(bytes) / std::pow(1024.0, e) * 10 + 0.5) / 10;
  return value < 10 ? fmt::format("{:.1f} {}", value, kUnits[e]) : fmt::format("{:.0f} {}", value, kUnits[e]);
}

uint64_t SoftMemoryLimit() { return soft_memory_limit.load(); }

// Returns a copy made under the lock, as the server that owns the text may be replaced at any
// moment. Empty when no listener runs.
std::string DebugListenerAddress() {
  std::lock_guard lock(server_mu);
  return debug_server ? debug_server->address() : "";
}

Error ApplyDebugOptions(const option::DebugOptions& options) {
  ApplyDebugListenOption(options);
  // gc_percent, max_stack, max_threads, panic_on_fault and trace_back tune a
  // runtime this build does not have: accepted, no effect.
  if (options.memory_limit && options.memory_limit->value != 0) {
    // Keeps two thirds of the configured limit: 1500 bytes become 1000. A missing or zero limit
    // does not touch the stored value.
    soft_memory_limit = static_cast<uint64_t>(static_cast<double>(options.memory_limit->value) / 1.5);
  }
  if (options.oom_killer) {
    return Error::New("legacy oom_killer in debug options is removed, use oom-killer service instead");
  }
  return Error();
}

}  // namespace corvane::experimental
