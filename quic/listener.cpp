#include "quic/session.h"
#include "quic/session_internal.h"

namespace tarvo::quic {

// ---------------------------------------------------------------------------
// Listener

// The listener reads its socket on its own strand and hands each datagram to
// its connection's strand, so connections progress in parallel on a
// multi-threaded io_context. With a socket per lane each is read on its
// lane, and a connection's ids steer its datagrams to its lane's socket, so
// they reach it without a hand-off between threads. The routing table is
// shared with the connections (they add and retire ids on their strands)
// and the readers under a mutex.
struct Listener::Impl : std::enable_shared_from_this<Listener::Impl> {
  Impl(Strand s, std::vector<std::shared_ptr<PacketSocket>> socks, Listener::TlsSource t, Config c)
      : strand(std::move(s)), sockets(std::move(socks)), tls(std::move(t)), config(std::move(c)) {}

  Strand strand;
  // One, or one per lane (lane i reads and sends on sockets[i]).
  std::vector<std::shared_ptr<PacketSocket>> sockets;
  const std::shared_ptr<PacketSocket>& socket = sockets.front();
  Listener::TlsSource tls;
  Config config;
  std::mutex mu;  // guards routes and sessions
  std::unordered_map<ConnectionId, std::shared_ptr<Session>, ConnectionIdHash> routes;
  std::vector<std::shared_ptr<Session>> sessions;
  // Connections open on each of config.lanes (guarded by mu).
  std::vector<size_t> lane_load = std::vector<size_t>(config.lanes.size());
  // On the listener's strand.
  std::deque<std::shared_ptr<Session>> ready;
  tarvo::AsyncBroadcast waiters;
  Error error;
  // Set on the listener's strand, read by the readers too.
  std::atomic<bool> closed = false;
  std::vector<uint8_t> token_key = std::vector<uint8_t>(32);
  uint64_t resets_this_second = 0;  // guarded by mu
  Time reset_window = 0;
  std::atomic<uint64_t> handed_over = 0;

  // Unknown short-header packets get a stateless reset, so a peer whose
  // connection we lost learns of it at once. Smaller than what arrived
  // (no reset loops) and rate-limited.
  awaitable<void> MaybeReset(PacketSocket& via, std::span<const uint8_t> d, const ConnectionId& dcid,
                             const Endpoint& to) {
    if (d.size() < 22 || dcid.empty()) co_return;
    {
      std::lock_guard lock(mu);
      Time now = MonotonicNow();
      if (now - reset_window > kSecond) {
        reset_window = now;
        resets_this_second = 0;
      }
      if (++resets_this_second > 100) co_return;
    }
    size_t len = std::min<size_t>(d.size() - 1, 43);
    std::vector<uint8_t> out(len);
    RandomBytes(out);
    out[0] = uint8_t(0x40 | (out[0] & 0x3f));
    auto token = StatelessResetToken(config.stateless_reset_key, dcid);
    std::copy(token.begin(), token.end(), out.end() - 16);
    co_await via.SendTo(out, to);
  }

  void Notify() { waiters.NotifyAll(); }

  std::shared_ptr<Session> Route(const ConnectionId& id) {
    std::lock_guard lock(mu);
    auto it = routes.find(id);
    return it == routes.end() ? nullptr : it->second;
  }

  // A new connection from its first Initial, on a strand of its own; null
  // when none is opened.
  awaitable<std::shared_ptr<Session>> Open(PacketSocket& via, const PacketHeader& h, const Endpoint& from,
                                           size_t short_len) {
    {
      std::lock_guard lock(mu);
      if (sessions.size() >= kMaxSessionsPerListener) co_return nullptr;
    }
    std::optional<ConnectionId> odcid;
    if (config.require_address_validation) {
      uint64_t now_s = uint64_t(std::time(nullptr));
      if (h.token.empty()) {
        auto retry_scid = ConnectionId::Random(short_len);
        auto token = MakeRetryToken(token_key, from, h.dcid, now_s);
        co_await via.SendTo(BuildRetry(kVersion1, h.scid, retry_scid, h.dcid, token), from);
        co_return nullptr;
      }
      odcid = CheckRetryToken(token_key, h.token, from, now_s);
      if (!odcid) co_return nullptr;  // forged, stale or from another address
    }
    auto tls_ctx = tls();
    if (!tls_ctx || !*tls_ctx || !(*tls_ctx)->server()) co_return nullptr;
    size_t lane = PickLane();
    // With a socket per lane the connection's ids name its lane's socket.
    // Only what the client sends before it knows them (its first Initials,
    // 0-RTT) may arrive on another and is handed over.
    bool own_sockets = sockets.size() > 1;
    Config lane_config;
    if (own_sockets) {
      lane_config = config;
      lane_config.id_lane = IdLane{uint8_t(sockets.size()), uint8_t(lane)};
    }
    auto c = Connection::Server(own_sockets ? lane_config : config, *tls_ctx, h, from, MonotonicNow(), odcid,
                                odcid.has_value());
    if (!c) {
      Unpick(lane);
      co_return nullptr;
    }
    auto session = std::make_shared<Session>(
        tarvo::MakeStrand(lane_load.empty() ? InnerOf(strand) : config.lanes[lane]), std::move(*c),
        own_sockets ? sockets[lane] : socket);
    std::weak_ptr<Session> weak = session;
    std::weak_ptr<Impl> wself = shared_from_this();
    // Called on the connection's strand.
    session->conn().on_id_change = [wself, weak](const ConnectionId& id, bool added) {
      auto l = wself.lock();
      auto s = weak.lock();
      if (!l || !s) return;
      std::lock_guard lock(l->mu);
      if (added) {
        l->routes[id] = s;
      } else if (auto it = l->routes.find(id); it != l->routes.end() && it->second == s) {
        l->routes.erase(it);
      }
    };
    session->on_established = [wself, weak] {
      auto l = wself.lock();
      if (!l) return;
      asio::dispatch(l->strand, [l, weak] {
        auto s = weak.lock();
        if (!s || l->closed) return;
        l->ready.push_back(s);
        l->Notify();
      });
    };
    // A closing connection leaves its lane's count at once: the next one
    // (a client that reconnects right away, say) should not be sent to
    // another loop, away from the listener's, by one that only drains.
    session->on_closing = [wself, lane] {
      if (auto l = wself.lock()) l->Unpick(lane);
    };
    session->on_closed = [wself, weak] {
      auto l = wself.lock();
      if (!l) return;
      auto s = weak.lock();
      std::lock_guard lock(l->mu);
      std::erase_if(l->routes, [&](const auto& kv) { return kv.second == s; });
      std::erase(l->sessions, s);
    };
    {
      std::lock_guard lock(mu);
      for (const auto& id : session->conn().LocalIds()) routes[id] = session;
      routes[h.dcid] = session;
      sessions.push_back(session);
    }
    session->Start();
    co_return session;
  }

  // The lane with the fewest connections, counted as taken; ties go to the
  // first, the listener's own loop when it is one of them.
  size_t PickLane() {
    std::lock_guard lock(mu);
    if (lane_load.empty()) return 0;
    size_t best = size_t(std::min_element(lane_load.begin(), lane_load.end()) - lane_load.begin());
    ++lane_load[best];
    return best;
  }
  void Unpick(size_t lane) {
    std::lock_guard lock(mu);
    if (lane < lane_load.size()) --lane_load[lane];
  }

  // One reader's datagrams gathered per connection, and the emptied lists
  // that the connections handed back, for the next batches.
  struct Pending {
    std::vector<std::pair<std::shared_ptr<Session>, std::vector<Datagram>>> batches;
    std::vector<std::vector<Datagram>> spare;
    std::vector<Datagram> SpareBatch() {
      if (spare.empty()) return {};
      auto b = std::move(spare.back());
      spare.pop_back();
      return b;
    }
    void Deliver(std::shared_ptr<Session>& session, std::vector<Datagram>& batch) {
      session->Deliver(batch);
      if (batch.capacity() > 0 && spare.size() < 8) spare.push_back(std::move(batch));
    }
  };

  // Queues a datagram for its connection, opening one for a new client's
  // Initial and answering what belongs to none.
  awaitable<void> Take(PacketSocket& via, Datagram d, Pending& pending, size_t short_len) {
    std::span<uint8_t> first = d.bytes.Bytes();
    if (d.segment) first = first.first(std::min(d.segment, first.size()));
    auto h = ParseHeader(first, short_len);
    if (!h) co_return;
    std::shared_ptr<Session> session = Route(h->dcid);
    if (!session) {
      if (d.count() > 1) {
        // A run of datagrams for no known connection (a client's Initials
        // coalesced, say): each on its own, so the first can open the
        // connection the others then find.
        co_await TakeEach(via, std::move(d), pending, short_len);
        co_return;
      }
      if (h->type == PacketType::kOneRtt) {
        co_await MaybeReset(via, first, h->dcid, d.from);
        co_return;
      }
      if (h->type == PacketType::kVersionNegotiation) co_return;
      if (h->version != kVersion1) {
        if (first.size() >= 1200) {
          const uint32_t versions[] = {kVersion1};
          auto vn = BuildVersionNegotiation(h->scid, h->dcid, versions);
          co_await via.SendTo(vn, d.from);
        }
        co_return;
      }
      // Only a full-size Initial opens a connection; anything smaller could
      // be used to amplify traffic towards a forged address.
      if (h->type != PacketType::kInitial || first.size() < 1200 || h->dcid.size() < 8) co_return;
      session = co_await Open(via, *h, d.from, short_len);
      if (!session) co_return;
    } else if (d.count() > 1 && !SameConnection(d, h->dcid, session, short_len)) {
      co_await TakeEach(via, std::move(d), pending, short_len);
      co_return;
    }
    if (sockets.size() > 1 && session->socket().get() != &via) {
      handed_over.fetch_add(d.count(), std::memory_order_relaxed);
    }
    auto& batches = pending.batches;
    auto it = std::find_if(batches.begin(), batches.end(), [&](const auto& p) { return p.first == session; });
    if (it == batches.end()) {
      if (session->Congested()) co_return;
      batches.emplace_back(session, pending.SpareBatch());
      it = batches.end() - 1;
    }
    it->second.push_back(std::move(d));
    if (it->second.size() >= 64) {
      pending.Deliver(it->first, it->second);
      batches.erase(it);
    }
  }

  // Whether every datagram of a coalesced run goes to the connection of the
  // first.
  bool SameConnection(Datagram& d, const ConnectionId& dcid, const std::shared_ptr<Session>& session,
                      size_t short_len) {
    bool same = true;
    d.ForEach([&](std::span<uint8_t> one) {
      if (!same) return;
      auto h = ParseHeader(one, short_len);
      same = h && (h->dcid == dcid || Route(h->dcid) == session);
    });
    return same;
  }

  // A coalesced run split into its datagrams, each taken on its own.
  awaitable<void> TakeEach(PacketSocket& via, Datagram d, Pending& pending, size_t short_len) {
    std::vector<Datagram> singles;
    singles.reserve(d.count());
    d.ForEach([&](std::span<uint8_t> one) {
      Datagram s;
      s.bytes = PacketBuffer::New(one.size(), 0);
      s.bytes.Append(one);
      s.from = d.from;
      singles.push_back(std::move(s));
    });
    for (auto& one : singles) co_await Take(via, std::move(one), pending, short_len);
  }

  // Reads sockets[k] until it fails or the listener closes; the first
  // reader to end ends the listener.
  awaitable<void> Run(size_t k) {
    auto self = shared_from_this();
    std::shared_ptr<PacketSocket> sock = sockets[k];
    Error failed;
    size_t short_len = std::clamp<size_t>(config.connection_id_length, 4, 20);
    // What arrived together, gathered per connection and handed over at
    // once when the socket has nothing more ready.
    Pending pending;
    auto deliver = [&] {
      for (auto& [s, batch] : pending.batches) pending.Deliver(s, batch);
      pending.batches.clear();
    };
    for (;;) {
      std::optional<Datagram> d = sock->TryReceive();
      if (!d) {
        deliver();
        auto r = co_await sock->Receive();
        if (!r) {
          failed = r.error();
          break;
        }
        d.emplace(std::move(*r));
      }
      if (closed) break;
      co_await Take(*sock, std::move(*d), pending, short_len);
    }
    deliver();
    asio::dispatch(strand, [self, failed] {
      if (!self->error) self->error = failed;
      self->closed = true;
      self->Notify();
    });
  }
};

Result<std::shared_ptr<Listener>> Listener::Create(const asio::any_io_executor& ex,
                                                   std::shared_ptr<PacketSocket> socket,
                                                   std::shared_ptr<TlsContext> tls, Config config) {
  if (!tls || !tls->server()) return Error::New("quic listener needs a server tls config");
  return Create(
      ex, std::move(socket), [tls]() -> Result<std::shared_ptr<TlsContext>> { return tls; }, std::move(config));
}

Result<std::shared_ptr<Listener>> Listener::Create(const asio::any_io_executor& ex,
                                                   std::shared_ptr<PacketSocket> socket, TlsSource tls,
                                                   Config config) {
  std::vector<std::shared_ptr<PacketSocket>> one{std::move(socket)};
  return Create(ex, std::move(one), std::move(tls), std::move(config));
}

Result<std::shared_ptr<Listener>> Listener::Create(const asio::any_io_executor& ex,
                                                   std::vector<std::shared_ptr<PacketSocket>> sockets,
                                                   TlsSource tls, Config config) {
  if (!tls) return Error::New("quic listener needs a server tls config");
  if (sockets.empty() || std::find(sockets.begin(), sockets.end(), nullptr) != sockets.end()) {
    return Error::New("quic listener needs a socket");
  }
  if (sockets.size() > 1 && (sockets.size() != config.lanes.size() || sockets.size() > 255)) {
    return Error::New("quic listener: one socket per lane");
  }
  auto impl =
      std::make_shared<Impl>(tarvo::MakeStrand(ex), std::move(sockets), std::move(tls), std::move(config));
  if (impl->sockets.size() == 1) {
    asio::co_spawn(
        impl->strand, [impl] { return impl->Run(0); }, asio::detached);
  } else {
    for (size_t k = 0; k < impl->sockets.size(); ++k) {
      asio::co_spawn(
          tarvo::MakeStrand(impl->config.lanes[k]), [impl, k] { return impl->Run(k); }, asio::detached);
    }
  }
  return std::shared_ptr<Listener>(new Listener(impl));
}

Listener::~Listener() { Close(); }

awaitable<Result<std::shared_ptr<QuicConnection>>> Listener::Accept() {
  auto impl = impl_;
  co_await asio::dispatch(impl->strand, use_awaitable);
  for (;;) {
    while (!impl->ready.empty()) {
      auto s = impl->ready.front();
      impl->ready.pop_front();
      // The caller goes on inside the new connection's strand, never the
      // listener's, so its work does not hold up the other connections'
      // datagrams.
      co_await s->Enter();
      if (!s->finished() && !s->conn().closing()) co_return std::make_shared<QuicConnection>(s);
      co_await asio::dispatch(impl->strand, use_awaitable);
    }
    if (impl->closed) {
      co_return impl->error ? Wrap(impl->error, "quic listener") : Error::New("quic listener closed");
    }
    co_await WaitOnStrand(impl->strand, impl->waiters);
  }
}

Endpoint Listener::Addr() const { return impl_->socket->LocalEndpoint(); }

uint64_t Listener::HandedOver() const { return impl_->handed_over.load(std::memory_order_relaxed); }

void Listener::Close() {
  asio::dispatch(impl_->strand, [impl = impl_] {
    if (impl->closed) return;
    impl->closed = true;
    impl->Notify();
    std::vector<std::shared_ptr<Session>> sessions;
    {
      std::lock_guard lock(impl->mu);
      sessions = impl->sessions;
    }
    // The socket closes once every connection sent its CONNECTION_CLOSE.
    auto closer = std::shared_ptr<void>(
        nullptr, [impl](void*) {
          asio::post(impl->strand, [impl] {
            for (auto& s : impl->sockets) s->Close();
          });
        });
    for (auto& s : sessions) {
      asio::co_spawn(
          s->strand(),
          [s, closer]() -> awaitable<void> {
            s->conn().Close(0, {}, MonotonicNow());
            co_await s->Flush();
            s->Kick();
          },
          asio::detached);
    }
  });
}

}  // namespace tarvo::quic
