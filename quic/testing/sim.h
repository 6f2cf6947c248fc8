#pragma once
// Test helper: a client and a server connection joined by a simulated path
// with a fixed one-way delay and seeded random loss, on a simulated clock.

#include <functional>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include "quic/connection.h"
#include "quic/testing/cert.h"
#include "quic/testing/clock.h"

namespace tarvo::quic::testing {

class SimPath {
 public:
  struct Options {
    Duration delay = 10 * kMillisecond;  // one way
    double loss = 0;                     // per datagram, both directions
    uint32_t seed = 1;
    uint64_t bytes_per_second = 0;  // per direction; 0: unlimited
    size_t mtu = 65535;             // larger datagrams are dropped
    Config client_config, server_config;
  };

  explicit SimPath(Options o);

  void Connect(std::span<const uint8_t> ticket = {});

  // Runs until pred holds or the simulated time passes limit; returns pred.
  bool RunUntil(const std::function<bool()>& pred, Duration limit = 30 * kSecond);

  Time now() const { return now_; }
  // Settings of the connections made from now on.
  Options& options() { return o_; }
  // The client's packets now leave from another port (a NAT rebinding or a
  // port hop).
  void MoveClient(uint16_t port) { client_ep_.port(port); }
  const Endpoint& client_endpoint() const { return client_ep_; }
  void set_loss(double loss) { o_.loss = loss; }
  // Delivers a datagram to the server as if sent from another address (a
  // forged or one-way path) after the path delay.
  void InjectToServer(std::vector<uint8_t> d, const Endpoint& from) {
    queue_.emplace(now_ + o_.delay, Datagram{true, std::move(d), server_ep_, from});
  }

  std::unique_ptr<Connection> client, server;
  std::function<void()> on_step;
  // Hook to see or rewrite every datagram; return false to drop it.
  std::function<bool(bool to_server, std::vector<uint8_t>&)> filter;
  // Sees every datagram sent, with its destination, before the filter.
  std::function<void(bool to_server, const Endpoint& to, size_t size)> on_datagram;
  uint64_t datagrams = 0;

 private:
  struct Datagram {
    bool to_server;
    std::vector<uint8_t> data;
    Endpoint to;
    std::optional<Endpoint> from;  // to the server: not the client's address
  };

  void Flush();

  void Deliver(Datagram& d);

  Options o_;
  std::mt19937 rng_;
  TestCert cert_;
  std::shared_ptr<TlsContext> server_tls_, client_tls_;
  Time now_ = kT0;
  std::multimap<Time, Datagram> queue_;
  Time busy_until_[2] = {0, 0};
  Endpoint client_ep_{boost::asio::ip::make_address("127.0.0.1"), 40000};
  Endpoint server_ep_{boost::asio::ip::make_address("127.0.0.1"), 4433};
};

}  // namespace tarvo::quic::testing
