#pragma once
// Test scaffolding for the client outbounds: a scripted loopback server, a
// DNS router with fixed answers, and the check that cancelling ends a dial.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "engine/adapter/conn.h"
#include "engine/common/dialer/dialer.h"
#include "engine/testing/base.h"

namespace corvane::testing {

namespace asio = boost::asio;

// Dials with a context cancelled 200 ms later while the proxy says nothing:
// the dial must end with the context's error, well before any time-out.
void ExpectCancelEndsDial(const ContextPtr& parent,
                          const std::function<Result<adapter::StreamPtr>(ContextPtr)>& dial);

// A DNS router with fixed answers.
class FixedDNS : public dialer::DialerDNSRouter {
 public:
  asio::awaitable<Result<std::vector<IPAddr>>> Lookup(ContextPtr, std::string domain,
                                                      dialer::DNSQueryOptions) override;
  std::map<std::string, std::vector<IPAddr>> names;
};

// A loopback TCP server that runs a blocking script per connection, each on
// a thread of its own.
class ScriptedServer {
 public:
  using Script = std::function<void(asio::ip::tcp::socket&)>;
  explicit ScriptedServer(Script script, const char* address = "127.0.0.1");
  ~ScriptedServer();
  Socksaddr Address() const;
  int Accepted() const { return accepted_; }

  // Blocking helpers for scripts.
  static std::vector<uint8_t> Read(asio::ip::tcp::socket& s, size_t n);
  static void Write(asio::ip::tcp::socket& s, const std::vector<uint8_t>& b);
  // Reads up to the end of an HTTP request head.
  static std::string ReadHead(asio::ip::tcp::socket& s);
  // Waits until the peer closes (or a timeout).
  static void Drain(asio::ip::tcp::socket& s);

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  Script script_;
  std::thread thread_;
  std::vector<std::thread> workers_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
};

}  // namespace corvane::testing
