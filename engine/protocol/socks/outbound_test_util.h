#pragma once
// Test scaffolding for the client outbounds: running their coroutines from a
// test, exchanging data over what they return, a scripted loopback server and
// a DNS router with fixed answers.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/adapter/adapter.h"
#include "engine/common/dialer/dialer.h"

namespace corvane::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

template <typename T>
asio::awaitable<std::optional<T>> AsOptional(asio::awaitable<T> aw) {
  co_return co_await std::move(aw);
}

// Runs a coroutine on `executor` and waits for its result.
template <typename T>
T Await(asio::any_io_executor executor, asio::awaitable<T> aw) {
  auto f = asio::co_spawn(executor, AsOptional(std::move(aw)), asio::use_future);
  return std::move(*f.get());
}

inline std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

inline asio::awaitable<Result<std::string>> WriteRead(adapter::StreamPtr s, std::string msg) {
  auto w = co_await s->Write(Bytes(msg));
  if (!w) co_return w.error();
  std::string got;
  uint8_t buf[4096];
  while (got.size() < msg.size()) {
    auto r = co_await s->Read(buf);
    if (!r) co_return r.error();
    got.append(reinterpret_cast<char*>(buf), *r);
  }
  co_return got;
}

// Writes msg and reads as many bytes back (one datagram on packet streams),
// giving up after a few seconds so a lost answer fails instead of hanging.
inline Result<std::string> Exchange(const adapter::StreamPtr& s, const std::string& msg) {
  auto f = asio::co_spawn(s->GetExecutor(), AsOptional(WriteRead(s, msg)), asio::use_future);
  if (f.wait_for(5s) != std::future_status::ready) {
    s->Close();
    f.wait();
    return Error::New("no answer");
  }
  return std::move(*f.get());
}

struct Datagram {
  std::string payload;
  Socksaddr from;
};

inline asio::awaitable<Result<Datagram>> SendReceive(adapter::DatagramSocketPtr s, std::string msg,
                                                     Socksaddr to) {
  auto w = co_await s->WriteTo(Bytes(msg), to);
  if (!w) co_return w.error();
  std::vector<uint8_t> buf(65536);
  auto r = co_await s->ReadFrom(buf);
  if (!r) co_return r.error();
  co_return Datagram{std::string(reinterpret_cast<char*>(buf.data()), r->n), r->from};
}

inline Result<Datagram> Exchange(const adapter::DatagramSocketPtr& s, const std::string& msg,
                                 const Socksaddr& to) {
  auto f = asio::co_spawn(s->GetExecutor(), AsOptional(SendReceive(s, msg, to)), asio::use_future);
  if (f.wait_for(5s) != std::future_status::ready) {
    s->Close();
    f.wait();
    return Error::New("no answer");
  }
  return std::move(*f.get());
}

// Dials with a context cancelled 200 ms later while the proxy says nothing:
// the dial must end with the context's error, well before any time-out.
inline void ExpectCancelEndsDial(const ContextPtr& parent,
                                 const std::function<Result<adapter::StreamPtr>(ContextPtr)>& dial) {
  auto [ctx, cancel] = WithCancel(parent);
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(200ms);
    cancel(Error());
  });
  auto start = std::chrono::steady_clock::now();
  auto conn = dial(ctx);
  canceller.join();
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().Text(), "context canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

// A DNS router with fixed answers.
class FixedDNS : public dialer::DialerDNSRouter {
 public:
  asio::awaitable<Result<std::vector<IPAddr>>> Lookup(ContextPtr, std::string domain,
                                                      dialer::DNSQueryOptions) override {
    auto it = names.find(domain);
    if (it == names.end()) co_return Error::New("NXDOMAIN");
    co_return it->second;
  }
  std::map<std::string, std::vector<IPAddr>> names;
};

// A loopback TCP server that runs a blocking script per connection, each on
// a thread of its own.
class ScriptedServer {
 public:
  using Script = std::function<void(asio::ip::tcp::socket&)>;
  explicit ScriptedServer(Script script, const char* address = "127.0.0.1")
      : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address(address), 0)),
        script_(std::move(script)) {
    thread_ = std::thread([this] {
      for (;;) {
        asio::ip::tcp::socket s(io_);
        boost::system::error_code ec;
        acceptor_.accept(s, ec);
        if (ec || stop_) break;
        accepted_++;
        workers_.emplace_back([this, s = std::move(s)]() mutable {
          script_(s);
          boost::system::error_code ignored;
          s.close(ignored);
        });
      }
    });
  }
  ~ScriptedServer() {
    stop_ = true;
    boost::system::error_code ec;
    // Wake the blocked accept with a connection of our own.
    asio::ip::tcp::socket waker(io_);
    waker.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
    for (auto& w : workers_) w.join();
  }
  Socksaddr Address() const { return adapter::FromEndpoint(acceptor_.local_endpoint()); }
  int Accepted() const { return accepted_; }

  // Blocking helpers for scripts.
  static std::vector<uint8_t> Read(asio::ip::tcp::socket& s, size_t n) {
    std::vector<uint8_t> out(n);
    boost::system::error_code ec;
    asio::read(s, asio::buffer(out), ec);
    if (ec) out.clear();
    return out;
  }
  static void Write(asio::ip::tcp::socket& s, const std::vector<uint8_t>& b) {
    boost::system::error_code ec;
    asio::write(s, asio::buffer(b), ec);
  }
  // Reads up to the end of an HTTP request head.
  static std::string ReadHead(asio::ip::tcp::socket& s) {
    std::string head;
    char c;
    boost::system::error_code ec;
    while (head.size() < 65536 && !head.ends_with("\r\n\r\n")) {
      if (asio::read(s, asio::buffer(&c, 1), ec) != 1) break;
      head.push_back(c);
    }
    return head;
  }
  // Waits until the peer closes (or a timeout).
  static void Drain(asio::ip::tcp::socket& s) {
    timeval tv{5, 0};
    setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    char buf[256];
    boost::system::error_code ec;
    while (!ec) s.read_some(asio::buffer(buf), ec);
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  Script script_;
  std::thread thread_;
  std::vector<std::thread> workers_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
};

// A peer program started in a process group of its own and stopped with it.
class PeerProcess {
 public:
  explicit PeerProcess(std::vector<std::string> argv, const std::string& log_path = "/dev/null") {
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      FILE* log = fopen(log_path.c_str(), "w");
      if (log) {
        dup2(fileno(log), 1);
        dup2(fileno(log), 2);
      }
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    if (pid_ > 0) setpgid(pid_, pid_);
  }
  ~PeerProcess() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGTERM);
    int status;
    waitpid(pid_, &status, 0);
  }
  // Waits until something accepts TCP connections on the port.
  static bool WaitListening(uint16_t port, std::chrono::milliseconds timeout = 5s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      asio::io_context io;
      asio::ip::tcp::socket s(io);
      boost::system::error_code ec;
      s.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
      if (!ec) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace corvane::testing
