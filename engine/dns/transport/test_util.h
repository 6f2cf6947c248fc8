/*
 * Lets plain blocking test code run coroutines and gives them a real peer to talk to. Runtime's
 * threads drive the io_context; Await starts a coroutine on an executor and blocks its caller
 * until the result is there, so some other thread has to be running that executor. ScriptedServer
 * works apart from both, with blocking sockets on its own two threads. Its script can therefore be
 * called from both threads at once, and any state it captures needs its own protection.
 */
#pragma once
// Test support for the DNS transports: an io_context runtime, a logger that
// keeps its lines, and scripted servers on loopback sockets that answer from a
// function the test gives.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/adapter/service_map.h"
#include "engine/log/logger.h"
#include "engine/protocol/dns/message.h"

namespace corvane::dns::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The mutex lets coroutines on several threads log while the test reads. The level is not kept,
// only the text.
class CaptureLogger : public log::ContextLogger {
 public:
  bool Enabled(uint8_t) const override { return true; }
  void Log(const ContextPtr&, uint8_t, std::string_view message) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(message);
  }
  std::string All() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }
  // Looks inside one line at a time, so text that would span two lines is not found here, though
  // it could be in All().
  bool Has(const std::string& text) const {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

struct Runtime {
  // The work guard is in place before the threads start; without it run() would return at once for
  // lack of work.
  Runtime() : io(std::make_shared<asio::io_context>()), guard(asio::make_work_guard(*io)) {
    ctx = adapter::ContextWithServiceMap(Context::Background());
    for (int i = 0; i < 2; i++) threads.emplace_back([this] { io->run(); });
  }
  ~Runtime() {
    // Without the guard, run() returns once the remaining work is done. The wait for that is at
    // most about 300 x 10 ms = 3 s; stop() then abandons what is left so that the threads can be
    // joined.
    guard.reset();
    for (int i = 0; i < 300 && !io->stopped(); i++) std::this_thread::sleep_for(10ms);
    io->stop();
    for (auto& t : threads) t.join();
  }
  std::shared_ptr<asio::io_context> io;
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  ContextPtr ctx;
  std::vector<std::thread> threads;
};

// The optional gives co_spawn's completion a default-constructible type even when T itself is not.
template <typename T>
asio::awaitable<std::optional<T>> AsOptional(asio::awaitable<T> aw) {
  co_return co_await std::move(aw);
}

template <typename T>
T Await(asio::any_io_executor executor, asio::awaitable<T> aw) {
  auto f = asio::co_spawn(executor, AsOptional(std::move(aw)), asio::use_future);
  // get() rethrows what the coroutine threw; when it returns, the optional holds a value.
  return std::move(*f.get());
}

inline Message Query(const std::string& name, uint16_t type, uint16_t id = 0) {
  Message m;
  m.id = id;
  m.recursion_desired = true;
  m.question.push_back({name, type, kClassINET});
  return m;
}

// What a scripted server sends back for one query: datagrams (or framed TCP
// messages) in order, possibly none.
using Script = std::function<std::vector<std::vector<uint8_t>>(const Message& query, bool tcp)>;

// The message has to be packable, since the result is dereferenced without a check.
inline std::vector<uint8_t> Packed(const Message& m) { return *m.Pack(); }

// A UDP and a TCP socket on the same loopback port, each served by a thread
// that runs the script for every query and records what it saw.
class ScriptedServer {
 public:
  explicit ScriptedServer(Script script) : script_(std::move(script)) {
    udp_ = socket(AF_INET, SOCK_DGRAM, 0);
    tcp_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Find a port free for both protocols.
    for (int attempt = 0; attempt < 50; ++attempt) {
      // Port 0 lets the kernel pick a free UDP port; getsockname then writes the chosen one into
      // addr, and the TCP socket is bound to the same number.
      addr.sin_port = 0;
      if (bind(udp_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) continue;
      socklen_t len = sizeof(addr);
      getsockname(udp_, reinterpret_cast<sockaddr*>(&addr), &len);
      int one = 1;
      setsockopt(tcp_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
      if (bind(tcp_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) break;
      // A bound socket cannot be bound again, so another attempt needs a fresh UDP socket.
      close(udp_);
      udp_ = socket(AF_INET, SOCK_DGRAM, 0);
    }
    port_ = ntohs(addr.sin_port);
    listen(tcp_, 16);
    // 100000 microseconds, or 100 ms: the blocking receive and accept calls wake that often, which
    // lets the loops see stop_.
    timeval tv{0, 100000};
    setsockopt(udp_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(tcp_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    udp_thread_ = std::thread([this] { ServeUDP(); });
    tcp_thread_ = std::thread([this] { ServeTCP(); });
  }
  ~ScriptedServer() {
    // The descriptors are closed only after both joins, so neither loop can touch a number that is
    // already closed.
    stop_ = true;
    udp_thread_.join();
    tcp_thread_.join();
    close(udp_);
    close(tcp_);
  }

  uint16_t port() const { return port_; }
  // Returns a copy taken under the lock, so a test can inspect it while the server goes on
  // recording.
  std::vector<Message> UDPQueries() const {
    std::lock_guard lock(mu_);
    return udp_queries_;
  }
  std::vector<Message> TCPQueries() const {
    std::lock_guard lock(mu_);
    return tcp_queries_;
  }

 private:
  void ServeUDP() {
    std::vector<uint8_t> buf(65535);
    while (!stop_) {
      sockaddr_in from{};
      socklen_t len = sizeof(from);
      ssize_t n = recvfrom(udp_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      auto q = Unpack(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
      if (!q.ok()) continue;
      {
        // The query is recorded before it is answered, so a test that holds the answer will also
        // find the query. The lock is dropped before the script runs, which lets the script call
        // UDPQueries() itself.
        std::lock_guard lock(mu_);
        udp_queries_.push_back(*q);
      }
      for (const auto& out : script_(*q, false)) {
        sendto(udp_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    }
  }
  // Takes one connection at a time and one query from each, then closes it. An empty script result
  // closes the connection without an answer.
  void ServeTCP() {
    while (!stop_) {
      int c = accept(tcp_, nullptr, nullptr);
      if (c < 0) continue;
      uint8_t prefix[2];
      if (recv(c, prefix, 2, MSG_WAITALL) == 2) {
        // The length prefix is big-endian: bytes 0x01 0x2C give (1 << 8) | 0x2C = 300 bytes of
        // body.
        std::vector<uint8_t> body((prefix[0] << 8) | prefix[1]);
        if (recv(c, body.data(), body.size(), MSG_WAITALL) == static_cast<ssize_t>(body.size())) {
          auto q = Unpack(body);
          if (q.ok()) {
            {
              std::lock_guard lock(mu_);
              tcp_queries_.push_back(*q);
            }
            for (const auto& out : script_(*q, true)) {
              uint8_t len[2] = {static_cast<uint8_t>(out.size() >> 8), static_cast<uint8_t>(out.size())};
              // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE
              // that would end the test process.
              send(c, len, 2, MSG_NOSIGNAL);
              send(c, out.data(), out.size(), MSG_NOSIGNAL);
            }
          }
        }
      }
      close(c);
    }
  }

  Script script_;
  int udp_ = -1;
  int tcp_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  // Guards the two query lists, which the server threads fill and the test reads.
  mutable std::mutex mu_;
  std::vector<Message> udp_queries_;
  std::vector<Message> tcp_queries_;
  std::thread udp_thread_;
  std::thread tcp_thread_;
};

}  // namespace corvane::dns::testing
