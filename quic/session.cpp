/*
 * Gives many coroutines awaitable access to one QUIC connection and dials its client side.
 * Typically an operation copies the shared Session, hops onto its strand, acts on the Connection
 * there, then gets the outcome sent: in the same turn with Answer, or by waking the drive loop
 * with Kick. An operation that must wait tests its condition, parks in the session's waiter list
 * and tests again when resumed, because other work on the strand may have run in between. DialWith
 * builds the strand, Connection and Session, and ClientReceiveLoop then feeds the socket's
 * datagrams into that session.
 */
#include "quic/session.h"

#include "quic/open_now.h"
#include "quic/session_internal.h"

namespace tarvo::quic {

// ---------------------------------------------------------------------------
// Streams and connections

awaitable<Result<QuicStream::ReadResult>> QuicStream::Read(std::span<uint8_t> out,
                                                           std::function<bool()> stop) {
  // The copy keeps the session alive across the waits. The handle and the memory behind out must
  // also last until the read ends, since id_ and out are used again after each one.
  auto s = s_;
  co_await s->Enter();
  for (;;) {
    // Tested ahead of finished(), so data the connection still reports as readable after its end
    // is handed out before the close error.
    if (s->conn().StreamReadable(id_)) {
      auto r = s->conn().ReadStream(id_, out);
      s->Answer();  // a window update goes out now, not on a later turn
      if (!r) co_return r.error();
      // An empty out returns at once with 0 bytes. With room in out, a read of 0 bytes without fin
      // is no result, so the loop goes on to wait.
      if (r->bytes > 0 || r->fin || out.empty()) co_return ReadResult{r->bytes, r->fin, false};
    }
    if (s->finished()) co_return s->conn().CloseError();
    if (stop && stop()) co_return ReadResult{0, false, true};
    Session* raw = s.get();
    if (stop) {
      // WaitUntil adds finished() to this predicate, so the connection's end wakes the read too.
      // The raw pointer and the reference to stop hold because s and stop live in this coroutine's
      // frame for the whole wait.
      co_await s->WaitUntil([raw, id = id_, &stop] { return raw->conn().StreamReadable(id) || stop(); });
    } else {
      co_await s->WaitUntil([raw, id = id_] { return raw->conn().StreamReadable(id); });
    }
  }
}

void QuicStream::Wake() {
  asio::dispatch(s_->strand(), [s = s_] { s->WakeAll(); });
}

awaitable<Error> QuicStream::Write(std::span<const uint8_t> data, bool fin) {
  auto s = s_;
  co_await s->Enter();
  size_t done = 0;
  for (;;) {
    // The connection may take only part of the data. Of 10 bytes with 6 taken, done becomes 6,
    // want becomes 4, and the next round offers the last 4. Empty data makes a single call, which
    // is how a lone fin is sent.
    auto n = s->conn().WriteStream(id_, data.subspan(done), fin);
    if (!n) co_return n.error();
    done += *n;
    // Sent from here while the drive loop sleeps: waking it would cost a
    // timer cancel and re-arm, and a thread wake-up, per write.
    s->Answer();
    if (done == data.size()) co_return Error();
    // Woken once a good part of the buffer is free, not for every
    // acknowledgement that frees a packet's worth.
    size_t want = data.size() - done;
    Session* raw = s.get();
    // Tested again after the wake: the coroutine resumes a little later than the change that woke
    // it, and another writer may have used the space by then.
    do {
      if (s->finished()) co_return s->conn().CloseError();
      co_await s->WaitUntil([raw, id = id_, want] { return raw->conn().StreamWritable(id, want); });
    } while (!s->conn().StreamWritable(id_, want));
  }
}

void QuicStream::Reset(uint64_t code) {
  // The lambda holds its own copies of the session and id, so the handle may be gone by the time
  // it runs. Kick then has the drive loop send what was queued.
  asio::dispatch(s_->strand(), [s = s_, id = id_, code] {
    s->conn().ResetStream(id, code);
    s->Kick();
  });
}

void QuicStream::StopSending(uint64_t code) {
  asio::dispatch(s_->strand(), [s = s_, id = id_, code] {
    s->conn().StopSending(id, code);
    s->Kick();
  });
}

// Dropping the connection handle closes the connection even while QuicStream handles still hold
// the session. The dispatched close owns a reference, so the session outlasts this object.
QuicConnection::~QuicConnection() { Close(0, {}); }

awaitable<Result<QuicStream>> QuicConnection::OpenStream(bool bidi) {
  auto s = s_;
  co_await s->Enter();
  auto id = s->conn().OpenStream(bidi);
  if (!id) co_return id.error();
  co_return QuicStream(s, *id);
}

Result<QuicStream> OpenStreamNow(QuicConnection& conn, bool bidi) {
  // Touches the connection with no hop, so the caller must already run on the connection's strand.
  auto id = conn.session()->conn().OpenStream(bidi);
  if (!id) return id.error();
  return conn.Stream(*id);
}

awaitable<Result<QuicStream>> QuicConnection::OpenStreamSync(ContextPtr ctx, bool bidi) {
  auto s = s_;
  co_await s->Enter();
  // The end of ctx wakes the wait below on the strand.
  auto reg = ctx->OnDone([weak = std::weak_ptr<Session>(s)](const Error&) {
    // Held weakly, so a long-lived context does not keep a dead connection's session in memory.
    if (auto s = weak.lock()) asio::dispatch(s->strand(), [s] { s->WakeAll(); });
  });
  // Named, not a temporary of the co_await below: GCC 12 destroys captures
  // of such temporaries twice.
  Session* raw = s.get();
  const Context* scope = ctx.get();
  std::function<bool()> ready = [raw, bidi, scope] {
    return raw->conn().StreamOpenable(bidi) || raw->conn().closing() || scope->Done();
  };
  for (;;) {
    // Checked first, so a context that is already done wins even when a stream could be opened.
    if (ctx->Done()) co_return ctx->Err();
    if (s->conn().closing() || s->finished()) co_return s->conn().CloseError();
    // One new credit can wake several waiters. Those that find it taken wait again here instead of
    // getting the limit error from OpenStream.
    if (s->conn().StreamOpenable(bidi)) {
      auto id = s->conn().OpenStream(bidi);
      if (!id) co_return id.error();
      co_return QuicStream(s, *id);
    }
    co_await s->WaitUntil(ready);
  }
}

awaitable<Result<QuicStream>> QuicConnection::AcceptStream(bool bidi) {
  auto s = s_;
  co_await s->Enter();
  for (;;) {
    // Taken before the close check, so streams that already arrived are still handed out once the
    // connection is closing.
    if (auto id = s->conn().AcceptStream(bidi)) co_return QuicStream(s, *id);
    if (s->conn().closing() || s->finished()) co_return s->conn().CloseError();
    // Woken for a stream to take, not for every change of the connection.
    Session* raw = s.get();
    co_await s->WaitUntil([raw, bidi] { return raw->conn().StreamAcceptable(bidi) || raw->conn().closing(); });
  }
}

awaitable<Error> QuicConnection::SendDatagram(std::span<const uint8_t> payload) {
  auto s = s_;
  co_await s->Enter();
  auto err = s->conn().SendDatagram(payload);
  // Out in this turn, as a stream write goes: a round trip of small
  // datagrams would otherwise pay a timer re-arm and a wake-up each way.
  s->Answer();
  co_return err;
}

Error QuicConnection::SendDatagramNow(std::span<const uint8_t> payload) {
  auto err = s_->conn().SendDatagram(payload);
  s_->Answer();
  return err;
}

void QuicConnection::SetDatagramHandler(std::function<void(std::vector<uint8_t>)> handler) {
  auto holder = std::make_shared<std::function<void(std::vector<uint8_t>)>>(std::move(handler));
  asio::dispatch(s_->strand(), [s = s_, holder] {
    // Drive empties on_datagram as it ends. A handler stored later would never be cleared, and one
    // that owns the connection would keep the session alive in a cycle.
    if (s->finished()) return;
    s->on_datagram = std::move(*holder);
    s->HandOverDatagrams();
  });
}

awaitable<Result<std::vector<uint8_t>>> QuicConnection::ReceiveDatagram() {
  auto s = s_;
  co_await s->Enter();
  for (;;) {
    if (auto d = s->conn().ReceiveDatagram()) co_return std::move(*d);
    if (s->conn().closing() || s->finished()) co_return s->conn().CloseError();
    // Woken for a datagram, not for every acknowledgement in between.
    Session* raw = s.get();
    co_await s->WaitUntil([raw] { return raw->conn().DatagramReceived() || raw->conn().closing(); });
  }
}

void QuicConnection::Close(uint64_t app_code, std::string reason) {
  asio::dispatch(s_->strand(), [s = s_, app_code, reason = std::move(reason)]() mutable {
    s->conn().Close(app_code, std::move(reason), MonotonicNow());
    s->Kick();
  });
}

void QuicConnection::SetCongestionControl(std::unique_ptr<CongestionControl> cc) {
  // The shared holder makes the lambda copyable although the unique_ptr inside it can only be
  // moved.
  auto holder = std::make_shared<std::unique_ptr<CongestionControl>>(std::move(cc));
  asio::dispatch(s_->strand(), [s = s_, holder] { s->conn().SetCongestionControl(std::move(*holder)); });
}

awaitable<Error> QuicConnection::Wait() {
  auto s = s_;
  co_await s->Enter();
  // Woken once, at the end: the wait ends when the session finished.
  while (!s->finished()) co_await s->WaitUntil([] { return false; });
  // The wait's own predicate is false, so only the finished() that WaitUntil adds can satisfy it.
  // Drive sets that flag before its last notification.
  co_return s->conn().CloseError();
}

awaitable<void> QuicConnection::Run(std::function<void(Connection&, Time)> fn) {
  auto s = s_;
  co_await s->Enter();
  fn(s->conn(), MonotonicNow());
  s->Kick();
  // Wakes waiters explicitly, since CheckEvents notifies only when the connection's generation
  // moved, which fn's work need not cause.
  s->WakeAll();
}

awaitable<Error> QuicConnection::Until(std::function<bool(Connection&, Time)> ready) {
  auto s = s_;
  co_await s->Enter();
  for (;;) {
    // Tried before finished(), so a condition that already holds succeeds even on an ended
    // connection.
    if (ready(s->conn(), MonotonicNow())) {
      s->Kick();  // what ready read or queued may free or fill windows
      co_return Error();
    }
    if (s->finished()) {
      auto err = s->conn().CloseError();
      // An empty Error from here means that ready held, so a close without a reason needs an error
      // of its own.
      co_return err ? err : Error::New("quic connection closed");
    }
    co_await s->WaitChange();
  }
}

void QuicConnection::SetProgressHook(std::function<void(Connection&, Time)> hook) {
  auto holder = std::make_shared<std::function<void(Connection&, Time)>>(std::move(hook));
  asio::dispatch(s_->strand(), [s = s_, holder] {
    s->on_progress = std::move(*holder);
    // On a live connection this forces a turn of the drive loop, so the new hook runs soon without
    // waiting for input or a timer.
    s->Kick();
  });
}

asio::any_io_executor QuicConnection::executor() const { return s_->strand(); }

Endpoint QuicConnection::RemoteEndpoint() const { return s_->remote(); }
// A locked copy that CheckEvents fills in; it is empty until the connection is usable.
std::string QuicConnection::Alpn() const { return s_->alpn(); }
std::vector<uint8_t> QuicConnection::Ticket() const { return s_->conn().ticket(); }

awaitable<Result<bool>> QuicConnection::HandshakeComplete() {
  auto s = s_;
  co_await s->Enter();
  for (;;) {
    // False covers both refused early data and none sent; a failed handshake comes back as an
    // error instead.
    if (s->conn().handshake_complete()) co_return s->conn().early_data() == EarlyData::kAccepted;
    if (s->conn().closing() || s->finished()) {
      co_return Wrap(s->conn().CloseError(), "quic handshake");
    }
    co_await s->WaitChange();
  }
}

awaitable<Result<std::vector<uint8_t>>> QuicConnection::ExportKeyingMaterial(std::vector<uint8_t> label,
                                                                             std::vector<uint8_t> context,
                                                                             size_t length) {
  auto hs = co_await HandshakeComplete();
  if (!hs) co_return hs.error();
  auto s = s_;
  co_await s->Enter();
  co_return s->conn().ExportKeyingMaterial(label, context, length);
}

// ---------------------------------------------------------------------------
// Client

namespace {

awaitable<void> ClientReceiveLoop(std::shared_ptr<PacketSocket> socket, std::weak_ptr<Session> weak) {
  for (;;) {
    auto d = co_await socket->Receive();
    // Locked only after the receive, so a loop parked on a quiet socket owns the socket but not
    // the session.
    auto s = weak.lock();
    if (!d || !s || s->finished()) co_return;
    // What arrived together is read before the connection answers it.
    Time now = MonotonicNow();
    s->Input(*d, now);
    // At most 65 receives, the awaited one and 64 more, share one turn and one timestamp; the
    // bound lets other work on the strand run under a steady flood.
    for (int i = 0; i < 64; ++i) {
      auto more = socket->TryReceive();
      if (!more) break;
      s->Input(*more, now);
    }
    // Comes before Answer so that replies the handler queues go out in the same send.
    s->HandOverDatagrams();
    s->Answer();
  }
}

}  // namespace

namespace {

awaitable<Result<std::shared_ptr<QuicConnection>>> DialWith(std::shared_ptr<PacketSocket> socket,
                                                            Endpoint remote, std::shared_ptr<TlsContext> tls,
                                                            Config config, std::vector<uint8_t> ticket,
                                                            bool early) {
  if (early) config.allow_0rtt = true;
  auto ex = co_await asio::this_coro::executor;
  Strand strand = tarvo::MakeStrand(ex);
  // From here on the coroutine runs on the new strand, as the direct calls on the connection below
  // require.
  co_await OnStrand(strand);
  auto c = Connection::Client(config, std::move(tls), remote, MonotonicNow(), ticket);
  if (!c) co_return c.error();
  auto session = std::make_shared<Session>(strand, std::move(*c), socket);
  // Set before Start because each turn of the drive loop reads it. The address seen now is the
  // baseline, so only a later move counts as a path change.
  session->WatchLocal([socket] { return socket->LocalEndpoint(); });
  // The session owns the socket, so a strong reference in the socket's callback would tie the two
  // into a cycle.
  socket->on_local_change = [weak = std::weak_ptr<Session>(session)] {
    if (auto s = weak.lock()) s->LocalChanged();
  };
  session->Start();
  asio::co_spawn(strand, ClientReceiveLoop(socket, session), asio::detached);
  for (;;) {
    bool ready = early ? session->conn().usable() : session->conn().handshake_complete();
    if (ready) co_return std::make_shared<QuicConnection>(session);
    if (session->conn().closing() || session->finished()) {
      co_return Wrap(session->conn().CloseError(), "quic handshake");
    }
    co_await session->WaitChange();
  }
}

}  // namespace

awaitable<Result<std::shared_ptr<QuicConnection>>> Dial(std::shared_ptr<PacketSocket> socket, Endpoint remote,
                                                        std::shared_ptr<TlsContext> tls, Config config,
                                                        std::vector<uint8_t> ticket) {
  // Not a coroutine itself: the arguments move into DialWith's frame, which keeps them for as long
  // as the dial runs.
  return DialWith(std::move(socket), remote, std::move(tls), std::move(config), std::move(ticket), false);
}

awaitable<Result<std::shared_ptr<QuicConnection>>> DialEarly(std::shared_ptr<PacketSocket> socket,
                                                             Endpoint remote, std::shared_ptr<TlsContext> tls,
                                                             Config config, std::vector<uint8_t> ticket) {
  return DialWith(std::move(socket), remote, std::move(tls), std::move(config), std::move(ticket), true);
}

}  // namespace tarvo::quic
