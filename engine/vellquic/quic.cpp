/*
 * Runs the transport's dials and accepts as detached operations that a caller can stop waiting
 * for, and translates transport errors for the engine. The entry points first test whether the TLS
 * configuration does QUIC itself and hand over to it if so; otherwise they build a TlsContext from
 * its standard record. A dial looks up a session ticket, waits for the transport together with the
 * caller's context, and leaves a background task to store the next ticket. A listener shares one
 * pending accept among its callers and asks for a TLS context per handshake, so a changed
 * configuration takes effect without a new listener. State shared between an operation and its
 * waiters is kept to a strand, the listener's own state to a mutex.
 */
#include "engine/vellquic/quic.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <optional>

#include "base/async_broadcast.h"
#include "engine/adapter/conn.h"
#include "quic/connection.h"
#include "quic/h3/session.h"

namespace corvane::vellquic {
namespace {

using asio::awaitable;
using asio::use_awaitable;
using tarvo::quic::CloseInfo;
using tarvo::quic::ConnectionClosedError;
using tarvo::quic::StreamResetError;
using tarvo::quic::TlsContext;
using Strand = asio::strand<asio::any_io_executor>;

// A transport operation that a caller may stop waiting for: it runs to its
// end on its own, and a result nobody takes goes to `orphan`.
template <typename T>
struct Pending {
  explicit Pending(const asio::any_io_executor& ex) : strand(asio::make_strand(ex)) {}
  void Wake() { changed.NotifyAll(); }

  // Serialises the fields below, since the operation, its waiters and the context's callback may
  // run on different threads.
  Strand strand;
  // On strand.
  std::optional<T> result;
  // A broadcast rather than a single wake, because several Accept callers may wait for the same
  // operation.
  tarvo::AsyncBroadcast changed;
  bool abandoned = false;
  // Another waiter took the result.
  bool taken = false;
  std::function<void(T&)> orphan;
};

template <typename T>
awaitable<void> RunPending(std::shared_ptr<Pending<T>> p, awaitable<T> op) {
  // The operation itself runs outside the strand; only handing over its result needs it.
  T r = co_await std::move(op);
  co_await asio::dispatch(p->strand, use_awaitable);
  // This check and Abandon are both kept to the strand, so whichever comes second sees what the
  // other did: either the flag is found here or the stored result is found there, and the orphan
  // handler gets the result once.
  if (p->abandoned) {
    if (p->orphan) p->orphan(r);
    co_return;
  }
  p->result.emplace(std::move(r));
  p->Wake();
}

template <typename T>
std::shared_ptr<Pending<T>> StartPending(const asio::any_io_executor& ex, awaitable<T> op) {
  auto p = std::make_shared<Pending<T>>(ex);
  asio::co_spawn(ex, RunPending(p, std::move(op)), asio::detached);
  return p;
}

// The operation's result, or nullopt once ctx is done or the caller's
// coroutine is cancelled (err says which), or another waiter took the result
// (err empty).
template <typename T>
awaitable<std::optional<T>> AwaitPending(std::shared_ptr<Pending<T>> p, ContextPtr ctx, Error& err) {
  // Without this a cancelled coroutine would throw at its next co_await instead of reaching the
  // check below that reports the cancellation through err.
  co_await asio::this_coro::throw_if_cancelled(false);
  std::weak_ptr<Pending<T>> weak = p;
  // The callback holds the operation weakly, so a long-lived context does not keep a finished one
  // in memory. It goes through the strand because a context may end on another thread.
  auto registration = ctx->OnDone([weak](const Error&) {
    if (auto p = weak.lock()) asio::dispatch(p->strand, [p] { p->Wake(); });
  });
  co_await asio::dispatch(p->strand, use_awaitable);
  for (;;) {
    // Looked at before the context, so a result that is already there is delivered even when ctx
    // has ended meanwhile.
    if (p->result) {
      std::optional<T> r = std::move(p->result);
      // Moving from an optional leaves it engaged with a moved-from value. Without the reset the
      // next waiter would take that husk as a result.
      p->result.reset();
      p->taken = true;
      // Sends the other waiters round the loop, where taken lets them leave; no second result will
      // come for them.
      p->Wake();
      co_return r;
    }
    // err stays empty: the caller may wait for another operation.
    if (p->taken) co_return std::nullopt;
    if (ctx->Done()) {
      err = ctx->Err();
      co_return std::nullopt;
    }
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) {
      err = adapter::ErrOperationCanceled();
      co_return std::nullopt;
    }
    // Wakes come on the strand, so none can fall between the checks and the wait.
    co_await p->changed.Wait();
    // The wait may resume elsewhere, and the loop is about to read the strand's fields again.
    co_await asio::dispatch(p->strand, use_awaitable);
  }
}

// Hands a result that arrives from now on, or already arrived, to orphan.
template <typename T>
void Abandon(std::shared_ptr<Pending<T>> p, std::function<void(T&)> orphan) {
  // Returns without waiting for the hand-over, which may run later on the strand. If a waiter has
  // already taken the result, nothing is left and orphan is not called.
  asio::dispatch(p->strand, [p, orphan = std::move(orphan)]() mutable {
    p->abandoned = true;
    p->orphan = std::move(orphan);
    if (p->result) {
      p->orphan(*p->result);
      p->result.reset();
    }
  });
}

using DialResult = Result<QuicConnectionPtr>;

// A failed dial or accept holds no connection, so there is nothing to close.
void CloseOrphan(DialResult& r) {
  if (r) (*r)->Close(0);
}

// The transport's dial, abandoned when ctx ends first. Errors unwrapped.
awaitable<DialResult> TransportDial(ContextPtr ctx, std::shared_ptr<PacketSocket> socket, Endpoint remote,
                                    std::shared_ptr<TlsContext> tls, tarvo::quic::Config config,
                                    std::vector<uint8_t> ticket, bool early) {
  if (ctx->Done()) co_return ctx->Err();
  auto ex = co_await asio::this_coro::executor;
  // An awaitable does not start until it is awaited or spawned, so choosing the call here sends
  // nothing; StartPending sets it going.
  awaitable<DialResult> op;
  if (early) {
    op = tarvo::quic::DialEarly(std::move(socket), remote, std::move(tls), std::move(config),
                                std::move(ticket));
  } else {
    op = tarvo::quic::Dial(std::move(socket), remote, std::move(tls), std::move(config), std::move(ticket));
  }
  auto p = StartPending<DialResult>(ex, std::move(op));
  Error err;
  auto r = co_await AwaitPending(p, ctx, err);
  if (!r) {
    // This dial has a single waiter, so an empty r cannot mean that another one took the result:
    // err is set, and it is the context's error or the cancellation.
    Abandon<DialResult>(p, CloseOrphan);
    co_return err;
  }
  co_return std::move(*r);
}

std::string TicketKey(const std::string& server_name, const Endpoint& remote) {
  std::string key = server_name;
  key += '|';
  key += remote.address().to_string();
  key += ':';
  key += std::to_string(remote.port());
  return key;
}

// Servers send tickets after the handshake: look for one for a while,
// without keeping the connection alive.
awaitable<void> RememberTicket(std::weak_ptr<QuicConnection> weak, std::shared_ptr<TicketCache> cache,
                               std::string key) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // 100 rounds with 100 ms between them, so the search gives up after about ten seconds.
  for (int i = 0; i < 100; ++i) {
    std::vector<uint8_t> ticket;
    {
      // The strong reference lives only in this block and is gone before the sleep. Once the
      // connection's owners have dropped it, the lock fails and the task ends.
      auto c = weak.lock();
      if (!c) co_return;
      co_await c->Run([&ticket](tarvo::quic::Connection& conn, tarvo::quic::Time) {
        if (conn.handshake_complete()) ticket = conn.ticket();
      });
    }
    // Empty means that the handshake is unfinished or no ticket has come yet. The first ticket
    // found is stored and ends the search; later ones are not collected.
    if (!ticket.empty()) {
      cache->Put(key, std::move(ticket));
      co_return;
    }
    timer.expires_after(std::chrono::milliseconds(100));
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
  }
}

awaitable<DialResult> DialWith(ContextPtr ctx, std::shared_ptr<PacketSocket> socket, Endpoint remote,
                               const ClientTLSConfig& tls, tarvo::quic::Config config, bool early) {
  if (auto* own = dynamic_cast<const Config*>(&tls)) {
    // A placeholder: both branches below overwrite it.
    DialResult r = Error::New("unreachable");
    if (early) {
      r = co_await own->DialEarly(ctx, std::move(socket), remote, std::move(config));
    } else {
      r = co_await own->Dial(ctx, std::move(socket), remote, std::move(config));
    }
    if (!r) co_return WrapError(r.error());
    co_return r;
  }
  auto record = tls.STDConfig();
  if (!record) co_return record.error();
  auto tls_ctx = TlsContext::Create(false, *record);
  if (!tls_ctx) co_return WrapError(tls_ctx.error());
  // Resumption, and 0-RTT for an early dial, need a ticket from an earlier
  // connection to the same server; without one the handshake is a full one.
  auto cache = tls.Tickets();
  std::string key = TicketKey(record->server_name, remote);
  std::vector<uint8_t> ticket;
  if (cache) ticket = cache->Get(key);
  // The context's error passes through here too and is wrapped like a transport error; it remains
  // reachable through the wrapper's cause.
  auto r = co_await TransportDial(std::move(ctx), std::move(socket), remote, *tls_ctx, std::move(config),
                                  std::move(ticket), early);
  if (!r) co_return WrapError(r.error());
  if (cache) {
    auto ex = co_await asio::this_coro::executor;
    // The task receives a weak pointer made from *r, so the caller alone decides how long the
    // connection lives.
    asio::co_spawn(ex, RememberTicket(*r, cache, std::move(key)), asio::detached);
  }
  co_return r;
}

// The dial step of CreateTransport's client, one call per connection.
awaitable<DialResult> TransportDialStep(std::shared_ptr<PacketSocket> socket,
                                        std::shared_ptr<QuicConnectionPtr> place, Endpoint server,
                                        std::shared_ptr<TlsContext> tls, tarvo::quic::Config config,
                                        std::shared_ptr<TicketCache> cache, std::string key) {
  // Read anew for each connection, so a reconnect can use the ticket that the previous connection
  // left.
  std::vector<uint8_t> ticket = cache->Get(key);
  // The HTTP/3 client passes no context to its dial step, so only the transport itself ends this
  // dial. It is an early dial, with 0-RTT possible when a ticket was found.
  auto r = co_await TransportDial(Context::Background(), std::move(socket), server, std::move(tls),
                                  std::move(config), std::move(ticket), true);
  if (!r) co_return WrapError(r.error());
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, RememberTicket(*r, cache, std::move(key)), asio::detached);
  // Set only after success: a failed redial leaves the previous connection in place. The pointer
  // itself may be null when nobody wants the connection.
  if (place) *place = *r;
  co_return r;
}

class QuicListener final : public EarlyListener {
 public:
  QuicListener(asio::any_io_executor ex, std::shared_ptr<tarvo::quic::Listener> inner)
      : ex_(std::move(ex)), inner_(std::move(inner)) {}
  ~QuicListener() override { Close(); }

  awaitable<Result<QuicConnectionPtr>> Accept(ContextPtr ctx) override {
    // Concurrent callers share one accept of the transport; whoever loses
    // the race for its connection starts the next.
    for (;;) {
      std::shared_ptr<Pending<DialResult>> p;
      {
        std::lock_guard lock(mu_);
        // Started on the listener's executor, not the caller's, since the accept may outlive the
        // call that began it. The lock is released before the wait: a mutex must not be held
        // across a suspension that may resume on another thread.
        if (!pending_) pending_ = StartPending<DialResult>(ex_, inner_->Accept());
        p = pending_;
      }
      Error err;
      auto r = co_await AwaitPending(p, ctx, err);
      {
        std::lock_guard lock(mu_);
        // Suppose A and B wait for the same accept. A takes the connection and clears pending_,
        // then C starts a new accept. B wakes with neither result nor error, sees that pending_ is
        // no longer its p, leaves it alone and joins C's accept on the next round. A plain reset
        // would drop the accept that C is waiting for.
        if (pending_ == p && (r || !err)) pending_.reset();
      }
      // Done first: the accept goes on and its connection waits for the next call.
      if (err) co_return err;
      if (r) co_return std::move(*r);
    }
  }

  Endpoint Addr() const override { return inner_->Addr(); }

  Error Close() override {
    std::shared_ptr<Pending<DialResult>> p;
    {
      std::lock_guard lock(mu_);
      // The destructor calls Close as well, so a second call has to do nothing.
      if (closed_) return {};
      closed_ = true;
      p = std::move(pending_);
    }
    // Called after mu_ is released, so the lock is not held while the transport shuts down.
    inner_->Close();
    if (p) Abandon<DialResult>(p, CloseOrphan);
    return {};
  }

 private:
  asio::any_io_executor ex_;
  std::shared_ptr<tarvo::quic::Listener> inner_;
  std::mutex mu_;
  // The accept that is under way, or finished with its result not yet taken; null when there is
  // none. Guarded by mu_.
  std::shared_ptr<Pending<DialResult>> pending_;
  bool closed_ = false;
};

// The context of a listener's next handshake: the one built at Listen until
// the configuration's record changes, then one built from the new record. A
// record that no longer builds keeps the context in force.
struct HandshakeContexts {
  std::mutex mu;
  std::weak_ptr<ServerTLSConfig> config;  // empty when not shared: fixed
  uint64_t generation = 0;
  std::shared_ptr<TlsContext> current;

  Result<std::shared_ptr<TlsContext>> Next() {
    std::lock_guard lock(mu);
    auto c = config.lock();
    // Also the case once a shared configuration has been destroyed: the listener carries on with
    // its last context.
    if (!c) return current;
    uint64_t now = c->Generation();
    if (now == generation) return current;
    // Recorded before the build, so a bad record is tried once and not at each handshake. With
    // generation 3 in force and a broken record at 4, this call stores 4 and keeps the old
    // context; later calls see 4 == 4 until a change to 5 brings another try.
    generation = now;
    auto record = c->STDConfig();
    if (!record) return current;
    // Replacing the pointer does not disturb handshakes under way, which share ownership of the
    // context they were given.
    if (auto built = TlsContext::Create(true, **record)) current = *built;
    return current;
  }
};

Result<std::shared_ptr<QuicListener>> ListenStd(const asio::any_io_executor& ex,
                                                std::vector<std::shared_ptr<PacketSocket>> sockets,
                                                ServerTLSConfig& tls, tarvo::quic::Config config) {
  auto record = tls.STDConfig();
  if (!record) return record.error();
  // The first context must build or there is no listener; only later rebuilds may fail quietly.
  auto tls_ctx = TlsContext::Create(true, **record);
  if (!tls_ctx) return WrapError(tls_ctx.error());
  auto contexts = std::make_shared<HandshakeContexts>();
  contexts->config = tls.weak_from_this();
  contexts->generation = tls.Generation();
  contexts->current = *tls_ctx;
  auto l = tarvo::quic::Listener::Create(
      ex, std::move(sockets), [contexts] { return contexts->Next(); }, std::move(config));
  if (!l) return WrapError(l.error());
  return std::make_shared<QuicListener>(ex, *l);
}

// A listener handed back beside an error is closed: callers see one or the other.
template <typename L>
Result<std::shared_ptr<L>> OneOf(std::pair<std::shared_ptr<L>, Error> r) {
  if (r.second) {
    if (r.first) r.first->Close();
    return WrapError(r.second);
  }
  // Neither a listener nor an error becomes an error as well, so a successful result can be
  // dereferenced without a null check.
  if (!r.first) return WrapError(Error::New("quic listener missing"));
  return r.first;
}

bool MatchesClosed(const Error& err) {
  if (auto* s = err.As<StreamResetError>()) {
    // A reset by the peer does not count, even with code 0: only our own reset is an orderly end.
    if (!s->remote() && s->code() == 0) return true;
  }
  if (auto* c = err.As<ConnectionClosedError>()) {
    const auto& info = c->info();
    // Idle time-outs, stateless resets and handshake time-outs are not
    // closes with a code.
    bool coded = info.kind == CloseInfo::Kind::kLocal || info.kind == CloseInfo::Kind::kPeer;
    // A transport close with code 0 counts from either side, while an application close with code
    // 0 counts only when the peer sent it.
    if (coded && !info.application && info.code == 0) return true;
    if (coded && info.application && info.kind == CloseInfo::Kind::kPeer && info.code == 0) return true;
  }
  if (auto* h = err.As<tarvo::quic::h3::H3Error>()) {
    if (h->code() == tarvo::quic::h3::kNoError || h->code() == tarvo::quic::h3::kRequestCancelled)
      return true;
  }
  return false;
}

bool MatchesEOF(const Error& err) {
  // A local reset with code 0 thus matches both sentinels, closed and end of stream; connection
  // closes and HTTP/3 errors match closed at most.
  auto* s = err.As<StreamResetError>();
  return s != nullptr && !s->remote() && s->code() == 0;
}

}  // namespace

// tls is taken by reference into a coroutine that starts only when awaited, so the caller must
// keep it alive until the dial has finished. The same holds for DialEarly.
awaitable<Result<QuicConnectionPtr>> Dial(ContextPtr ctx, std::shared_ptr<PacketSocket> socket,
                                          Endpoint remote, const ClientTLSConfig& tls,
                                          tarvo::quic::Config config) {
  co_return co_await DialWith(std::move(ctx), std::move(socket), remote, tls, std::move(config), false);
}

awaitable<Result<QuicConnectionPtr>> DialEarly(ContextPtr ctx, std::shared_ptr<PacketSocket> socket,
                                               Endpoint remote, const ClientTLSConfig& tls,
                                               tarvo::quic::Config config) {
  co_return co_await DialWith(std::move(ctx), std::move(socket), remote, tls, std::move(config), true);
}

Result<std::unique_ptr<RoundTripper>> CreateTransport(std::shared_ptr<PacketSocket> socket,
                                                      std::shared_ptr<QuicConnectionPtr> place,
                                                      Endpoint server, const ClientTLSConfig& tls,
                                                      tarvo::quic::Config config) {
  if (auto* own = dynamic_cast<const Config*>(&tls)) {
    return own->CreateTransport(std::move(socket), std::move(place), server, std::move(config));
  }
  auto record = tls.STDConfig();
  if (!record) return record.error();
  // The HTTP/3 layer always negotiates its own protocol.
  record->alpn = {"h3"};
  auto tls_ctx = TlsContext::Create(false, *record);
  if (!tls_ctx) return WrapError(tls_ctx.error());
  // Tickets outlive one transport when the configuration keeps them.
  auto cache = tls.Tickets();
  // With a cache of its own the transport can still resume when it reconnects, but the tickets go
  // when it does.
  if (!cache) cache = std::make_shared<TicketCache>();
  // Nothing is dialled yet: the client calls this for each connection it needs. The lambda
  // therefore hands out copies and keeps its captures for the next call, and the TLS context built
  // above serves all of them.
  auto dial = [socket = std::move(socket), place = std::move(place), server, tls = *tls_ctx,
               config = std::move(config), cache, key = TicketKey(record->server_name, server)]() {
    return TransportDialStep(socket, place, server, tls, config, cache, key);
  };
  return std::make_unique<RoundTripper>(std::move(dial));
}

Result<std::shared_ptr<Listener>> Listen(const asio::any_io_executor& ex,
                                         std::shared_ptr<PacketSocket> socket, ServerTLSConfig& tls,
                                         tarvo::quic::Config config) {
  if (auto* own = dynamic_cast<ServerConfig*>(&tls)) {
    return OneOf<Listener>(own->Listen(ex, std::move(socket), std::move(config)));
  }
  std::vector<std::shared_ptr<PacketSocket>> one{std::move(socket)};
  auto l = ListenStd(ex, std::move(one), tls, std::move(config));
  if (!l) return l.error();
  return std::shared_ptr<Listener>(*l);
}

Result<std::shared_ptr<Listener>> Listen(const asio::any_io_executor& ex,
                                         std::vector<std::shared_ptr<PacketSocket>> sockets,
                                         ServerTLSConfig& tls, tarvo::quic::Config config) {
  // A single socket takes the other overload, which also accepts a configuration with its own QUIC
  // listen.
  if (sockets.size() == 1) return Listen(ex, std::move(sockets.front()), tls, std::move(config));
  if (dynamic_cast<ServerConfig*>(&tls)) {
    return WrapError(Error::New("quic listener: a socket per lane needs the standard tls configuration"));
  }
  auto l = ListenStd(ex, std::move(sockets), tls, std::move(config));
  if (!l) return l.error();
  return std::shared_ptr<Listener>(*l);
}

Result<std::shared_ptr<EarlyListener>> ListenEarly(const asio::any_io_executor& ex,
                                                   std::shared_ptr<PacketSocket> socket, ServerTLSConfig& tls,
                                                   tarvo::quic::Config config) {
  if (auto* own = dynamic_cast<ServerConfig*>(&tls)) {
    return OneOf<EarlyListener>(own->ListenEarly(ex, std::move(socket), std::move(config)));
  }
  // Overrides whatever the caller set; plain Listen leaves the field as it was passed.
  config.allow_0rtt = true;
  std::vector<std::shared_ptr<PacketSocket>> one{std::move(socket)};
  auto l = ListenStd(ex, std::move(one), tls, std::move(config));
  if (!l) return l.error();
  return std::shared_ptr<EarlyListener>(*l);
}

Error ConfigureHTTP3(ServerTLSConfig& tls) {
  // Done before the record is fetched, so that the record can reflect the new list. A list that
  // already has entries is left as it is.
  if (tls.NextProtos().empty()) tls.SetNextProtos({"h3"});
  if (auto* own = dynamic_cast<ServerConfig*>(&tls)) return own->ConfigureHTTP3();
  auto record = tls.STDConfig();
  if (!record) return record.error();
  return tarvo::quic::h3::ConfigureHTTP3(**record);
}

QuicError::QuicError(Error err) : err_(std::move(err)) {
  // Worked out once, because Members hands out a pointer to this vector and needs it to last as
  // long as the error.
  if (MatchesClosed(err_)) matches_.push_back(adapter::ErrClosed());
  if (MatchesEOF(err_)) matches_.push_back(adapter::ErrEOF());
}

bool QuicError::Is(const Error& target) const {
  // An empty target stands for no error, which a wrapped error does not match.
  if (!target) return false;
  if (err_.Is(target)) return true;
  if (target == adapter::ErrClosed()) return MatchesClosed(err_);
  if (target == adapter::ErrEOF()) return MatchesEOF(err_);
  return false;
}

Error WrapError(const Error& err) {
  if (!err) return {};
  return Error(std::make_shared<QuicError>(err));
}

}  // namespace corvane::vellquic
