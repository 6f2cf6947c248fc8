/*
 * Runs many DNS queries at once over a shared UDP socket. ExchangeUDP takes the socket from the
 * pool, registers a Pending entry under a fresh ID, writes the packet and waits; RecvLoop reads
 * datagrams, and Deliver hands each one to the entry with its ID. Exchange wraps this and asks
 * again over TCP when the answer is truncated. pending_ is guarded by mu_ and each entry's answer
 * by the entry's own mutex, and the two locks are never held together.
 */
#include "engine/dns/transport/udp.h"

#include "engine/dns/response.h"

#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <optional>
#include <random>
#include <vector>

#include "base/async_broadcast.h"
#include "base/async_event.h"
#include "base/strings.h"
#include "engine/adapter/socket_conn.h"
#include "engine/common/dialer/dialer.h"
#include "engine/dns/dialer.h"
#include "engine/dns/transport/tcp.h"
#include "engine/protocol/dns/rdata.h"

namespace corvane::dns::transport {

// One waiting query, shared between its coroutine and Deliver. `event` and `question` are set
// before Register publishes the entry and do not change afterwards, so they are read without a
// lock; `mu` guards only `answer`.
struct UDPTransport::Pending {
  std::shared_ptr<tarvo::AsyncEvent> event;
  std::optional<Question> question;
  std::mutex mu;
  std::optional<Message> answer;
};

namespace {

uint16_t RandomID() {
  // A fresh draw from the system's source each time: IDs an observer could
  // predict would let a forged answer through.
  static std::random_device device;
  return static_cast<uint16_t>(device());
}

// A query without a question takes only an answer without one.
bool AnswersQuery(const std::optional<Question>& asked, const Message& answer) {
  return asked ? AnswersQuestion(*asked, answer) : answer.question.empty();
}

// Runs fn on each way out of a scope, including early co_returns. Copying one would run fn twice.
struct ScopeExit {
  std::function<void()> fn;
  ~ScopeExit() {
    if (fn) fn();
  }
};

}  // namespace

UDPTransport::UDPTransport(TransportAdapter adapter, std::shared_ptr<log::ContextLogger> logger,
                           std::shared_ptr<adapter::Dialer> dialer, Socksaddr server)
    : adapter_(std::move(adapter)),
      logger_(std::move(logger)),
      dialer_(std::move(dialer)),
      server_(std::move(server)) {
  ConnPoolOptions<adapter::StreamPtr> options;
  options.mode = ConnPoolMode::kShared;
  // Tests only for null; a socket that has failed leaves the pool through Invalidate, called by
  // the reader or the writer that saw the error.
  options.is_alive = [](const adapter::StreamPtr& c) { return c != nullptr; };
  options.close = [](const adapter::StreamPtr& c, const Error&) { (void)c->Close(); };
  connection_ = NewConnPool(std::move(options));
}

// A receive loop holds a shared_ptr to the transport, so this cannot run while a loop is still
// alive; a loop ends only when its read fails.
UDPTransport::~UDPTransport() { Close(); }

Error UDPTransport::Start(adapter::StartStage stage) {
  if (stage != adapter::StartStateStart) return {};
  return dialer::InitializeDetour(dialer_);
}

Error UDPTransport::Close() { return connection_->Close(); }

void UDPTransport::Reset() { connection_->Reset(); }

Result<uint16_t> UDPTransport::Register(std::shared_ptr<Pending> pending) {
  std::lock_guard lock(mu_);
  // More than 0xFFFF entries means all 65536 IDs are taken. With 65535 entries one is still free,
  // and the search below finds it, since the uint16_t wraps from 65535 to 0.
  if (pending_.size() > 0xFFFF) return Error::New("no available query ID");
  uint16_t id = RandomID();
  while (pending_.count(id) != 0) ++id;
  pending_.emplace(id, std::move(pending));
  return id;
}

void UDPTransport::Unregister(uint16_t id, const std::shared_ptr<Pending>& pending) {
  std::lock_guard lock(mu_);
  auto it = pending_.find(id);
  // Compares the entry as well as the ID, so an ID that now belongs to another query is left
  // alone.
  if (it != pending_.end() && it->second == pending) pending_.erase(it);
}

void UDPTransport::Deliver(Message answer) {
  std::shared_ptr<Pending> p;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(answer.id);
    if (it == pending_.end()) return;  // late, or never asked
    // The copied pointer keeps the entry alive after mu_ is released, even if its query gives up
    // meanwhile.
    p = it->second;
  }
  // A mismatch leaves the entry registered, so the query goes on waiting for its real answer.
  if (!AnswersQuery(p->question, answer)) {
    if (logger_) logger_->Debug("discarded UDP response to another question: ", answer.id);
    return;
  }
  {
    std::lock_guard lock(p->mu);
    if (p->answer) return;  // the first answer for an ID wins
    p->answer = std::move(answer);
  }
  // Notified after the answer is stored and the lock released, so the woken query finds it.
  p->event->Notify();
}

Awaitable<void> RecvLoop(std::shared_ptr<UDPTransport> self, adapter::StreamPtr socket) {
  std::vector<uint8_t> buf;
  for (;;) {
    // Sized again for each read, because a query may have raised udp_size_ since the last one.
    buf.resize(static_cast<size_t>(self->udp_size_.load()));
    auto n = co_await socket->Read(buf);
    if (!n.ok()) {
      // A failed read retires the socket, so later queries do not pick one that nobody reads from.
      // A malformed datagram only skips to the next read.
      self->connection_->Invalidate(socket, n.error());
      co_return;
    }
    auto answer = Unpack(std::span<const uint8_t>(buf.data(), *n));
    if (!answer.ok()) {
      if (self->logger_) self->logger_->Debug("discarded malformed UDP response: ", answer.error());
      continue;
    }
    self->Deliver(std::move(answer).value());
  }
}

Awaitable<Result<Message>> UDPTransport::ExchangeUDP(ContextPtr ctx, std::shared_ptr<Message> message) {
  // A query that announces a larger EDNS0 size than the socket reads with
  // needs a new socket with the larger buffer.
  if (const RR* opt = FindOpt(*message)) {
    int32_t want = OptUDPSize(*opt);
    int32_t have = udp_size_.load();
    // Raises the size to the largest one asked for. With have = 2048 and want = 4096, the exchange
    // stores 4096 and this query resets the pool; another query wanting 4096 then reads have =
    // 4096 and leaves the socket alone. A failed exchange reloads `have`, so the loop tests the
    // current value again. The store comes before Reset so that a new socket's loop starts with
    // the larger buffer.
    while (have < want) {
      if (udp_size_.compare_exchange_weak(have, want)) {
        Reset();
        break;
      }
    }
  }

  auto dialer = dialer_;
  Socksaddr server = server_;
  ConnPool<adapter::StreamPtr>::DialFunc dial = [dialer, server](ContextPtr dial_ctx) -> Awaitable<Result<adapter::StreamPtr>> {
    auto conn = co_await dialer->DialContext(dial_ctx, "udp", server);
    if (!conn.ok()) co_return Wrap(conn.error(), "dial UDP connection");
    co_return conn;
  };
  auto acquired = co_await connection_->AcquireShared(ctx, dial);
  if (!acquired.ok()) co_return acquired.error();
  adapter::StreamPtr s = acquired->conn;
  ContextPtr socket_ctx = acquired->conn_ctx;
  // Exactly one receive loop per socket: the first query handed it starts it.
  if (acquired->created) asio::co_spawn(s->GetExecutor(), RecvLoop(shared_from_this(), s), asio::detached);

  auto pending = std::make_shared<Pending>();
  pending->event = std::make_shared<tarvo::AsyncEvent>(co_await asio::this_coro::executor);
  // Only the first question is kept for matching.
  if (!message->question.empty()) pending->question = message->question[0];
  auto id = Register(pending);
  if (!id.ok()) co_return id.error();
  // From here on, every return frees the ID.
  ScopeExit unregister{[this, id = *id, pending] { Unregister(id, pending); }};

  // Works on a copy so that the caller's message keeps its own ID.
  Message out = *message;
  out.id = *id;
  out.compress = true;
  auto packed = out.Pack();
  if (!packed.ok()) co_return packed.error();
  auto written = co_await RunOn(s->GetExecutor(), s->Write(*packed));
  if (!written.ok()) {
    // The socket is shared, so it is retired for the other queries too.
    connection_->Invalidate(s, written.error());
    co_return Wrap(written.error(), "write request");
  }

  // The callback only wakes the loop, which finds out the reason itself. It holds the event by
  // shared_ptr and refers to nothing else in this coroutine.
  auto wake = [event = pending->event](const Error&) { event->Notify(); };
  Context::Registration socket_done = socket_ctx->OnDone(wake);
  Context::Registration query_done = ctx->OnDone(wake);
  for (;;) {
    {
      // The answer is checked before the contexts, so one that arrived together with a
      // cancellation is still returned. The lock ends with this block and is not held across the
      // wait below.
      std::lock_guard lock(pending->mu);
      if (pending->answer) {
        Message answer = std::move(*pending->answer);
        // Puts the caller's ID back: a query with ID 7 sent as 41200 is answered with ID 7.
        answer.id = message->id;
        co_return answer;
      }
    }
    if (socket_ctx->Done()) co_return socket_ctx->Cause();
    if (ctx->Done()) co_return ctx->Err();
    auto woken = co_await pending->event->Wait();
    if (woken == tarvo::AsyncEvent::WaitResult::kCanceled) co_return adapter::ErrOperationCanceled();
  }
}

Awaitable<Result<std::shared_ptr<Message>>> UDPTransport::Exchange(ContextPtr ctx,
                                                                   std::shared_ptr<Message> message) {
  auto answer = co_await ExchangeUDP(ctx, message);
  if (!answer.ok()) co_return answer.error();
  if (!answer->truncated) co_return std::make_shared<Message>(std::move(answer).value());
  if (logger_) logger_->InfoContext(ctx, "response truncated, retrying with TCP");
  // The retry uses the caller's ID directly, since its connection carries no other query. If it
  // fails, its error is returned and the truncated answer is dropped.
  auto retried = co_await ExchangeTCP(ctx, dialer_, server_, message->id, *message);
  if (!retried.ok()) co_return retried.error();
  co_return std::make_shared<Message>(std::move(retried).value());
}

Result<adapter::DNSTransportPtr> NewUDP(const ContextPtr& ctx, std::shared_ptr<log::ContextLogger> logger,
                                        const std::string& tag,
                                        const option::RemoteDNSServerOptions& options) {
  auto dialer = NewRemoteDialer(ctx, options);
  if (!dialer.ok()) return dialer.error();
  // The same address serves the TCP retry, so both protocols use one port.
  auto server = ServerAddress(options.address, 53);
  if (!server.ok()) return server.error();
  return adapter::DNSTransportPtr(
      std::make_shared<UDPTransport>(NewTransportAdapterWithRemoteOptions("udp", tag, options),
                                     std::move(logger), std::move(dialer).value(), *server));
}

}  // namespace corvane::dns::transport
