/*
 * Event loop of a simulated network, where time moves only by jumps of now_. Connect makes just
 * the client; the server is created when a first usable Initial packet is delivered. Each round of
 * RunUntil sends what both sides have ready, jumps to the next arrival or timer, delivers what is
 * due and then fires timers. Datagrams wait in a queue keyed by arrival time.
 */
#include "quic/testing/sim.h"

#include <stdexcept>

namespace tarvo::quic::testing {

SimPath::SimPath(Options o) : o_(std::move(o)), rng_(o_.seed) {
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

void SimPath::Connect(std::span<const uint8_t> ticket) {
  auto c = Connection::Client(o_.client_config, client_tls_, server_ep_, now_, ticket);
  if (!c) throw std::runtime_error(c.error().Text());
  client = std::move(*c);
}

bool SimPath::RunUntil(const std::function<bool()>& pred, Duration limit) {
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
    // A timer may already be overdue; the clock must not run backwards to meet it.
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

void SimPath::Flush() {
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
      // The draw follows the filter and size checks, so a datagram dropped there uses up no random
      // number and shifts the losses after it.
      if (std::uniform_real_distribution<double>(0, 1)(rng_) < o_.loss) continue;
      // Serialise on a link of limited rate, then add the path delay.
      // Equal arrival times keep insertion order.
      Time& busy = busy_until_[to_server ? 1 : 0];
      Time leave = now_;
      if (o_.bytes_per_second) {
        // At 120000 bytes per second, two 1200-byte datagrams sent together take 10 ms each: they
        // leave after 10 and 20 ms and, with the default delay, arrive after 20 and 30 ms.
        busy = std::max(busy, now_) + Duration(buf.size() * kSecond / o_.bytes_per_second);
        leave = busy;
      }
      queue_.emplace(leave + o_.delay, Datagram{to_server, buf, to, std::nullopt});
    }
  }
}

void SimPath::Deliver(Datagram& d) {
  if (!d.to_server) {
    // Datagrams to an address the client left are lost.
    if (client && d.to == client_ep_) client->Receive(d.data, server_ep_, now_);
    return;
  }
  // Anything but a parsable Initial is dropped here; if creation fails, the next Initial tries
  // again.
  if (!server) {
    auto h = ParseHeader(d.data, 0);
    if (!h || h->type != PacketType::kInitial) return;
    auto s = Connection::Server(o_.server_config, server_tls_, *h, client_ep_, now_);
    if (!s) return;
    server = std::move(*s);
  }
  server->Receive(d.data, d.from.value_or(client_ep_), now_);
}
}  // namespace tarvo::quic::testing
