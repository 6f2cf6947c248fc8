#pragma once
// Test helper: a client and a server connection joined by a simulated path
// with a fixed one-way delay and seeded random loss, on a simulated clock.

#include <functional>
#include <map>
#include <optional>
#include <random>

#include "quic/connection.h"
#include "quic/testing_cert.h"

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

  explicit SimPath(Options o) : o_(std::move(o)), rng_(o_.seed) {
    cert_ = MakeTestCert();
    TlsConfig sc;
    sc.alpn = {"h3"};
    sc.certificate_pem = cert_.cert_pem;
    sc.key_pem = cert_.key_pem;
    server_tls_ = *TlsContext::Create(true, sc);
    TlsConfig cc;
    cc.alpn = {"h3"};
    cc.server_name = "localhost";
    cc.root_pem = cert_.cert_pem;
    client_tls_ = *TlsContext::Create(false, cc);
  }

  void Connect(std::span<const uint8_t> ticket = {}) {
    auto c = Connection::Client(o_.client_config, client_tls_, server_ep_, now_, ticket);
    if (!c) throw std::runtime_error(c.error().Text());
    client = std::move(*c);
  }

  // Runs until pred holds or the simulated time passes limit; returns pred.
  bool RunUntil(const std::function<bool()>& pred, Duration limit = 30 * kSecond) {
    Time end = now_ + limit;
    while (!pred()) {
      Flush();
      Time next = end;
      if (!queue_.empty()) next = std::min(next, queue_.begin()->first);
      for (Connection* c : {client.get(), server.get()}) {
        if (c) next = std::min(next, c->NextTimeout());
      }
      if (next >= end) {
        now_ = end;
        return pred();
      }
      now_ = std::max(now_, next);
      while (!queue_.empty() && queue_.begin()->first <= now_) {
        auto d = std::move(queue_.begin()->second);
        queue_.erase(queue_.begin());
        Deliver(d);
      }
      for (Connection* c : {client.get(), server.get()}) {
        if (c && c->NextTimeout() <= now_) c->OnTimeout(now_);
      }
      if (on_step) on_step();
    }
    return true;
  }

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

  void Flush() {
    std::vector<uint8_t> buf;
    Endpoint to;
    for (Connection* c : {client.get(), server.get()}) {
      if (!c) continue;
      for (int i = 0; i < 1000 && c->Send(buf, to, now_); ++i) {
        ++datagrams;
        bool to_server = c == client.get();
        if (on_datagram) on_datagram(to_server, to, buf.size());
        if (filter && !filter(to_server, buf)) continue;
        if (buf.size() > o_.mtu) continue;
        if (std::uniform_real_distribution<double>(0, 1)(rng_) < o_.loss) continue;
        // Serialise on a link of limited rate, then add the path delay.
        // Equal arrival times keep insertion order.
        Time& busy = busy_until_[to_server ? 1 : 0];
        Time leave = now_;
        if (o_.bytes_per_second) {
          busy = std::max(busy, now_) + Duration(buf.size() * kSecond / o_.bytes_per_second);
          leave = busy;
        }
        queue_.emplace(leave + o_.delay, Datagram{to_server, buf, to, std::nullopt});
      }
    }
  }

  void Deliver(Datagram& d) {
    if (!d.to_server) {
      // Datagrams to an address the client left are lost.
      if (client && d.to == client_ep_) client->Receive(d.data, server_ep_, now_);
      return;
    }
    if (!server) {
      auto h = ParseHeader(d.data, 0);
      if (!h || h->type != PacketType::kInitial) return;
      auto s = Connection::Server(o_.server_config, server_tls_, *h, client_ep_, now_);
      if (!s) return;
      server = std::move(*s);
    }
    server->Receive(d.data, d.from.value_or(client_ep_), now_);
  }

  Options o_;
  std::mt19937 rng_;
  TestCert cert_;
  std::shared_ptr<TlsContext> server_tls_, client_tls_;
  Time now_ = 1000 * kSecond;
  std::multimap<Time, Datagram> queue_;
  Time busy_until_[2] = {0, 0};
  Endpoint client_ep_{boost::asio::ip::make_address("127.0.0.1"), 40000};
  Endpoint server_ep_{boost::asio::ip::make_address("127.0.0.1"), 4433};
};

}  // namespace tarvo::quic::testing
