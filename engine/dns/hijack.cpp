#include "engine/dns/hijack.h"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <deque>

#include "base/async_event.h"
#include "engine/adapter/forwarding.h"
#include "engine/dns/response.h"
#include "engine/protocol/dns/message.h"

namespace corvane::dns {
namespace {

// A received query bigger than any DNS message over UDP is cut here.
constexpr size_t kQueryBufferSize = 16384;
// Queries taken off a batch-reading connection in one read.
constexpr size_t kQueryBatch = 32;

asio::awaitable<Error> ReadFull(adapter::Stream& stream, std::span<uint8_t> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    auto n = co_await stream.Read(buf.subspan(done));
    if (!n.ok()) co_return n.error();
    done += *n;
  }
  co_return Error();
}

// Writes on the stream's strand take turns, one whole answer at a time; a
// waiter whose coroutine is cancelled leaves the line.
class AnswerTurns final : public adapter::ForwardingStream, public std::enable_shared_from_this<AnswerTurns> {
 public:
  explicit AnswerTurns(adapter::StreamPtr inner)
      : ForwardingStream(std::move(inner)), turn_(inner_->GetExecutor()) {}

  bool WriterReplaceable() const override { return false; }
  // Only the order of writes differs: options set on the socket apply alike.
  int NativeHandle() const override { return inner_->NativeHandle(); }

  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override {
    auto self = shared_from_this();
    if (co_await turn_.Take() != tarvo::AsyncEvent::WaitResult::kNotified) co_return adapter::ErrOperationCanceled();
    auto result = co_await inner_->Write(buf);
    turn_.Give();
    co_return result;
  }

 private:
  tarvo::AsyncTurn turn_;
};

// Each query's exchange gets its own copy of the record: the router's rule
// matching writes its match flags into it.
ContextPtr WithRecord(const ContextPtr& ctx, const adapter::InboundContext& metadata) {
  return adapter::WithContext(ctx, std::make_shared<adapter::InboundContext>(metadata));
}

asio::awaitable<void> AnswerStream(ContextPtr ctx, std::shared_ptr<adapter::DNSRouter> router,
                                   adapter::StreamPtr conn, adapter::InboundContext metadata,
                                   std::shared_ptr<Message> query) {
  auto answer = co_await router->Exchange(WithRecord(ctx, metadata), query, adapter::DNSQueryOptions{});
  if (!answer.ok()) {
    // The caller's next read fails on the closed stream and ends the hijack.
    conn->Close();
    co_return;
  }
  std::vector<uint8_t> out;
  out.reserve((*answer)->PackedLength() + 3);
  out = {0, 0};
  if ((*answer)->PackTo(out)) co_return;
  size_t len = out.size() - 2;
  if (len > 0xffff) co_return;
  out[0] = static_cast<uint8_t>(len >> 8);
  out[1] = static_cast<uint8_t>(len);
  // One write per answer, so concurrent answers never mix on the stream.
  co_await conn->Write(out);
}

// The packet loop's own context, and its idle deadline, which answers and
// reads push back.
class PacketLoop : public std::enable_shared_from_this<PacketLoop> {
 public:
  PacketLoop(ContextPtr parent, adapter::PacketConnPtr conn, std::chrono::nanoseconds idle)
      : conn_(std::move(conn)), idle_(idle), timer_(asio::make_strand(conn_->GetExecutor())) {
    std::tie(ctx_, cancel_) = WithCancel(std::move(parent));
    Touch();
  }

  void Start() {
    // The loop's end closes the connection, which ends a read in progress,
    // and wakes the idle watch.
    registration_ = ctx_->OnDone([self = weak_from_this()](const Error&) {
      auto s = self.lock();
      if (!s) return;
      s->conn_->Close();
      asio::post(s->timer_.get_executor(), [s] { s->timer_.cancel(); });
    });
    asio::co_spawn(timer_.get_executor(), WatchIdle(shared_from_this()), asio::detached);
  }

  void Touch() { last_ = std::chrono::steady_clock::now().time_since_epoch().count(); }

  // Sends an answer: at once on a plain connection; on one that writes in
  // batches, queued, and the answers finished in the same turn of the
  // executor leave together. On the connection's executor.
  asio::awaitable<void> Send(tarvo::PacketBuffer packet, Socksaddr destination) {
    if (batch_ == nullptr) {
      if (Error err = co_await conn_->WritePacket(std::move(packet), destination)) Cancel(err);
      co_return;
    }
    out_.push_back(std::move(packet));
    out_to_.push_back(destination);
    if (flushing_ || holding_) co_return;
    flushing_ = true;
    // Posted, not started here: a spawned coroutine runs at once up to its
    // first wait, which would send this answer alone. Behind the post, the
    // rest of the batch read with it (answered from the cache in the same
    // turn) joins it.
    asio::post(conn_->GetExecutor(), [self = shared_from_this()] {
      asio::co_spawn(self->conn_->GetExecutor(), Flush(self), asio::detached);
    });
  }
  void Cancel(Error cause) { cancel_(std::move(cause)); }
  // While held, answers only queue: the batch loop sends what its batch's
  // answers queued in one go before it reads again (SendHeld).
  void Hold(bool on) { holding_ = on; }
  asio::awaitable<void> SendHeld() {
    if (flushing_ || out_.empty()) co_return;
    flushing_ = true;
    co_await Flush(shared_from_this());
  }

  const ContextPtr& ctx() const { return ctx_; }
  const adapter::PacketConnPtr& conn() const { return conn_; }
  void Stop() { registration_.Reset(); }

 private:
  static asio::awaitable<void> WatchIdle(std::shared_ptr<PacketLoop> self) {
    while (!self->ctx_->Done()) {
      auto last =
          std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(self->last_.load()));
      auto deadline = last + std::chrono::duration_cast<std::chrono::steady_clock::duration>(self->idle_);
      if (std::chrono::steady_clock::now() >= deadline) {
        self->Cancel(Error());
        co_return;
      }
      self->timer_.expires_at(deadline);
      boost::system::error_code ec;
      co_await self->timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  static asio::awaitable<void> Flush(std::shared_ptr<PacketLoop> self) {
    while (!self->out_.empty()) {
      // Answers finished while this batch is sent wait for the next one.
      std::swap(self->out_, self->sending_);
      std::swap(self->out_to_, self->sending_to_);
      Error err = co_await self->batch_->WritePackets(self->sending_, self->sending_to_);
      self->sending_.clear();
      self->sending_to_.clear();
      if (err) {
        self->out_.clear();
        self->out_to_.clear();
        self->Cancel(err);
      }
    }
    self->flushing_ = false;
  }

  adapter::PacketConnPtr conn_;
  adapter::BatchPacketConn* batch_ = dynamic_cast<adapter::BatchPacketConn*>(conn_.get());
  std::vector<tarvo::PacketBuffer> out_, sending_;
  std::vector<Socksaddr> out_to_, sending_to_;
  bool flushing_ = false;
  bool holding_ = false;
  std::chrono::nanoseconds idle_;
  asio::steady_timer timer_;
  ContextPtr ctx_;
  CancelFunc cancel_;
  std::atomic<std::chrono::steady_clock::rep> last_{0};
  Context::Registration registration_;
};

// Runs under the caller's context, not the loop's, so an exchange in flight
// is not cut off when the loop ends.
asio::awaitable<void> AnswerPacket(ContextPtr ctx, std::shared_ptr<adapter::DNSRouter> router,
                                   std::shared_ptr<PacketLoop> loop,
                                   std::shared_ptr<const adapter::InboundContext> metadata,
                                   std::shared_ptr<Message> query, Socksaddr destination) {
  auto answer = co_await router->Exchange(WithRecord(ctx, *metadata), query, adapter::DNSQueryOptions{});
  if (!answer.ok()) {
    loop->Cancel(answer.error());
    co_return;
  }
  loop->Touch();
  auto packet = TruncateDNSMessage(*query, **answer, kHijackHeadroom);
  if (!packet.ok()) {
    loop->Cancel(packet.error());
    co_return;
  }
  // From the address asked, so the client takes it as the server's answer.
  co_await loop->Send(std::move(*packet), destination);
}

// Takes what waits on the socket in one read and starts each answer.
asio::awaitable<Error> RunBatchLoop(ContextPtr ctx, std::shared_ptr<adapter::DNSRouter> router,
                                    std::shared_ptr<PacketLoop> loop, adapter::BatchPacketConn& batch,
                                    std::shared_ptr<const adapter::InboundContext> metadata) {
  auto executor = co_await asio::this_coro::executor;
  // One buffer to start with, as many more as reads come back full: a flow
  // that asks now and then holds one, a busy server a whole batch.
  std::vector<tarvo::PacketBuffer> buffers;
  std::vector<Socksaddr> sources;
  buffers.push_back(tarvo::PacketBuffer::New(kQueryBufferSize, 0));
  sources.resize(1);
  while (true) {
    for (auto& b : buffers) b.Reset(0);
    auto n = co_await batch.ReadPackets(buffers, sources);
    if (!n.ok()) co_return n.error();
    loop->Touch();
    if (*n == buffers.size() && buffers.size() < kQueryBatch) {
      size_t grown = std::min(buffers.size() * 2, kQueryBatch);
      while (buffers.size() < grown) buffers.push_back(tarvo::PacketBuffer::New(kQueryBufferSize, 0));
      sources.resize(grown);
    }
    // A spawned answer runs at once up to its first wait, so those the cache
    // holds are queued by the end of this loop and leave together; the rest
    // send themselves when they come.
    loop->Hold(true);
    Error bad;
    for (size_t i = 0; i < *n && !bad; i++) {
      auto decoded = Unpack(buffers[i].Bytes());
      if (!decoded.ok()) {
        bad = decoded.error();
        break;
      }
      asio::co_spawn(executor,
                     AnswerPacket(ctx, router, loop, metadata, std::make_shared<Message>(std::move(*decoded)),
                                  sources[i]),
                     asio::detached);
    }
    loop->Hold(false);
    if (bad) co_return bad;
    co_await loop->SendHeld();
  }
}

asio::awaitable<Error> RunPacketLoop(ContextPtr ctx, std::shared_ptr<adapter::DNSRouter> router,
                                     std::shared_ptr<PacketLoop> loop, std::deque<PendingPacket> pending,
                                     std::shared_ptr<const adapter::InboundContext> metadata) {
  auto executor = co_await asio::this_coro::executor;
  auto* batch = dynamic_cast<adapter::BatchPacketConn*>(loop->conn().get());
  while (true) {
    if (pending.empty() && batch != nullptr) {
      co_return co_await RunBatchLoop(std::move(ctx), std::move(router), std::move(loop), *batch, metadata);
    }
    tarvo::PacketBuffer buffer;
    Socksaddr destination;
    bool fresh = pending.empty();
    if (!fresh) {
      buffer = std::move(pending.front().buffer);
      destination = pending.front().destination;
      pending.pop_front();
    } else {
      buffer = tarvo::PacketBuffer::New(kQueryBufferSize);
      auto from = co_await loop->conn()->ReadPacket(buffer);
      if (!from.ok()) co_return from.error();
      destination = *from;
    }
    auto decoded = Unpack(buffer.Bytes());
    buffer = tarvo::PacketBuffer();
    if (!decoded.ok()) co_return decoded.error();
    if (fresh) loop->Touch();
    asio::co_spawn(executor,
                   AnswerPacket(ctx, router, loop, metadata, std::make_shared<Message>(std::move(*decoded)),
                                destination),
                   asio::detached);
  }
}

}  // namespace

adapter::StreamPtr WithAnswerTurns(adapter::StreamPtr conn) {
  return std::make_shared<AnswerTurns>(std::move(conn));
}

asio::awaitable<Error> HandleStreamDNSRequest(ContextPtr ctx, std::shared_ptr<adapter::DNSRouter> router,
                                              adapter::StreamPtr conn, adapter::InboundContext metadata) {
  uint8_t prefix[2];
  if (Error err = co_await ReadFull(*conn, prefix)) co_return err;
  size_t len = (static_cast<size_t>(prefix[0]) << 8) | prefix[1];
  if (len == 0) co_return NewRcodeError(kRcodeFormatError);
  std::vector<uint8_t> body(len);
  if (Error err = co_await ReadFull(*conn, body)) co_return err;
  auto decoded = Unpack(body);
  if (!decoded.ok()) co_return decoded.error();
  auto query = std::make_shared<Message>(std::move(*decoded));
  auto executor = conn->GetExecutor();
  asio::co_spawn(executor, AnswerStream(std::move(ctx), std::move(router), conn, std::move(metadata), query),
                 asio::detached);
  co_return Error();
}

asio::awaitable<Error> NewDNSPacketConnection(ContextPtr ctx, std::shared_ptr<adapter::DNSRouter> router,
                                              adapter::PacketConnPtr conn, std::vector<PendingPacket> pending,
                                              adapter::InboundContext metadata,
                                              std::chrono::nanoseconds idle) {
  metadata.destination = Socksaddr();
  std::deque<PendingPacket> queue(std::make_move_iterator(pending.begin()),
                                  std::make_move_iterator(pending.end()));
  auto loop = std::make_shared<PacketLoop>(ctx, conn, idle);
  loop->Start();
  // The connection's operations run on its own executor.
  auto ended = co_await asio::co_spawn(
      conn->GetExecutor(), RunPacketLoop(ctx, std::move(router), loop, std::move(queue),
                    std::make_shared<const adapter::InboundContext>(std::move(metadata))),
      asio::use_awaitable);
  Error err = std::move(ended);
  Error result;
  if (loop->ctx()->Done()) {
    // An answer failed, the flow went idle or the caller's context ended: the
    // read failed only because the connection was closed under it.
    result = loop->ctx()->Err();
  } else {
    loop->Cancel(err);
    result = err;
  }
  loop->Stop();
  conn->Close();
  co_return result;
}

}  // namespace corvane::dns
