/*
 * Presents a changing series of dialed UDP sockets as one PacketSocket. New dials the first socket
 * and starts a ReceiveLoop for it and one HopLoop; each later Hop adds a socket with a ReceiveLoop
 * of its own, and all those loops feed the shared queue_. Hop shifts current_ to prev_ and closes
 * the socket that was in prev_ before. Receives take leftover_ before queue_, sends go out through
 * current_, and mu_ guards the state that receives, sends and hops share. Once Close has set
 * done_, hops stop and receives and sends report the connection as closed.
 */
#include "engine/vellquic/hysteria/hop.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

#include "engine/adapter/conn.h"

namespace corvane::vellquic::hysteria {

asio::awaitable<Result<std::shared_ptr<HopPacketConn>>> HopPacketConn::New(asio::any_io_executor executor,
                                                                          DialFunc dial, Socksaddr destination,
                                                                          std::chrono::nanoseconds interval,
                                                                          std::vector<uint16_t> ports) {
  if (ports.empty()) co_return Error::New("port hopping needs at least one port");
  if (interval.count() <= 0) interval = kDefaultInterval;
  auto self = std::shared_ptr<HopPacketConn>(
      new HopPacketConn(std::move(executor), std::move(dial), std::move(destination), interval, std::move(ports)));
  Socksaddr first;
  {
    // NextAddr needs mu_, but the lock must end before the dial: a coroutine may resume on another
    // thread, and a mutex has to be unlocked by the thread that locked it.
    std::lock_guard lock(self->mu_);
    first = self->NextAddr();
  }
  auto socket = co_await self->dial_(first);
  if (!socket) co_return socket.error();
  {
    std::lock_guard lock(self->mu_);
    self->current_ = *socket;
  }
  self->StartReceiving(*socket);
  // HopLoop takes a weak_ptr, so the spawned loop does not keep the connection alive.
  asio::co_spawn(self->strand_, HopLoop(self, self->timer_, interval), asio::detached);
  co_return self;
}

HopPacketConn::HopPacketConn(asio::any_io_executor executor, DialFunc dial, Socksaddr destination,
                             std::chrono::nanoseconds interval, std::vector<uint16_t> ports)
    : executor_(executor),
      strand_(asio::make_strand(executor)),
      dial_(std::move(dial)),
      destination_(std::move(destination)),
      ports_(std::move(ports)),
      interval_(interval),
      timer_(std::make_shared<asio::steady_timer>(strand_)),
      queue_(executor, kQueue) {}

HopPacketConn::~HopPacketConn() {
  // The receive tasks hold only their sockets: closing them ends the tasks.
  std::shared_ptr<PacketSocket> prev, current;
  {
    std::lock_guard lock(mu_);
    prev = std::move(prev_);
    current = std::move(current_);
  }
  if (prev) prev->Close();
  if (current) current->Close();
  // The timer belongs to the strand, and the lambda holds its own reference because it may run
  // after this object is gone.
  asio::dispatch(strand_, [timer = timer_] { timer->cancel(); });
}

Socksaddr HopPacketConn::NextAddr() {
  // The range is inclusive, hence size() - 1, which would wrap around for the empty list that New
  // refuses. The same port can come up twice in a row.
  port_index_ = std::uniform_int_distribution<size_t>(0, ports_.size() - 1)(random_);
  Socksaddr addr = destination_;
  addr.port = ports_[port_index_];
  return addr;
}

void HopPacketConn::StartReceiving(std::shared_ptr<PacketSocket> socket) {
  // weak_from_this gives an empty pointer until a shared_ptr owns the object, so New starts the
  // first loop, not the constructor.
  asio::co_spawn(executor_, ReceiveLoop(weak_from_this(), std::move(socket)), asio::detached);
}

asio::awaitable<void> HopPacketConn::ReceiveLoop(std::weak_ptr<HopPacketConn> weak,
                                                 std::shared_ptr<PacketSocket> socket) {
  for (;;) {
    auto d = co_await socket->Receive();
    // Above all, a hop closed this socket.
    if (!d) co_return;
    // Locked for one push only; a strong reference held across Receive would keep an abandoned
    // connection alive.
    auto self = weak.lock();
    if (!self) co_return;
    self->queue_.TryPush(std::move(*d));  // a full queue drops, as a full network would
  }
}

asio::awaitable<void> HopPacketConn::HopLoop(std::weak_ptr<HopPacketConn> weak,
                                             std::shared_ptr<asio::steady_timer> timer,
                                             std::chrono::nanoseconds interval) {
  for (;;) {
    timer->expires_after(interval);
    auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    // With as_tuple a cancelled wait arrives here as an error code, not as an exception.
    if (ec) co_return;
    auto self = weak.lock();
    if (!self) co_return;
    {
      // A wait that had already expired when Close cancelled the timer comes back without an
      // error, so done_ is checked as well.
      std::lock_guard lock(self->mu_);
      if (self->done_) co_return;
    }
    co_await self->Hop();
  }
}

asio::awaitable<void> HopPacketConn::Hop() {
  auto self = shared_from_this();
  Socksaddr addr;
  {
    std::lock_guard lock(mu_);
    if (done_) co_return;
    addr = NextAddr();
  }
  auto socket = co_await dial_(addr);
  if (!socket) co_return;  // the current socket stays; the next tick tries again
  std::shared_ptr<PacketSocket> retired;
  int read_buffer = 0, write_buffer = 0;
  bool closed = false;
  {
    std::lock_guard lock(mu_);
    // Close may have run during the dial. It could not see the new socket, so the socket is closed
    // here.
    if (done_) {
      closed = true;
    } else {
      // With A in prev_, B in current_ and C just dialed, A is retired, B moves to prev_ and C
      // becomes current_.
      retired = std::move(prev_);
      prev_ = std::move(current_);
      current_ = *socket;
      // Read under the same lock as the swap: a size set earlier is copied here, and one set later
      // reaches the new socket through current_.
      read_buffer = read_buffer_;
      write_buffer = write_buffer_;
    }
  }
  if (closed) {
    (*socket)->Close();
    co_return;
  }
  if (retired) retired->Close();
  if (auto* sized = dynamic_cast<BufferSizedSocket*>(socket->get())) {
    if (read_buffer > 0) sized->SetReadBuffer(read_buffer);
    if (write_buffer > 0) sized->SetWriteBuffer(write_buffer);
  }
  StartReceiving(*socket);
  // The server learns of the new port only from a packet sent from it.
  if (on_local_change) on_local_change();
}

asio::awaitable<Result<Datagram>> HopPacketConn::Receive() {
  {
    std::lock_guard lock(mu_);
    if (done_) co_return adapter::ErrClosed();
    if (leftover_) {
      Datagram d = std::move(*leftover_);
      leftover_.reset();
      d.from = remote_;
      co_return d;
    }
  }
  auto popped = co_await queue_.Pop();
  if (popped.status == tarvo::QueueStatus::kCanceled) co_return adapter::ErrOperationCanceled();
  if (popped.status != tarvo::QueueStatus::kOk) co_return adapter::ErrClosed();
  std::lock_guard lock(mu_);
  // Close may have come between the pop and this lock; the datagram is then dropped.
  if (done_) co_return adapter::ErrClosed();
  popped.value->from = remote_;
  co_return std::move(*popped.value);
}

std::optional<Datagram> HopPacketConn::TryReceive() {
  std::lock_guard lock(mu_);
  if (done_) return std::nullopt;
  std::optional<Datagram> d;
  if (leftover_) {
    d = std::move(leftover_);
    // A moved-from optional still holds a value, so without the reset the emptied leftover would
    // be handed out again.
    leftover_.reset();
  } else {
    d = queue_.TryPop();
  }
  if (d) d->from = remote_;
  return d;
}

asio::awaitable<Result<size_t>> HopPacketConn::ReceiveFrom(std::span<uint8_t> buf, Endpoint& from) {
  auto d = co_await Receive();
  if (!d) co_return d.error();
  // A segment of 0 means a single datagram. A run of 3000 bytes with segment 1200 takes three
  // reads, of 1200, 1200 and 600 bytes. If buf is shorter than the segment, the excess is lost,
  // because Advance below skips first bytes and not n.
  size_t first = d->segment == 0 ? d->bytes.size() : std::min(d->segment, d->bytes.size());
  size_t n = std::min(first, buf.size());
  if (n > 0) std::memcpy(buf.data(), d->bytes.data(), n);
  from = d->from;
  if (first < d->bytes.size()) {
    // The rest of a coalesced run waits for the next read.
    d->bytes.Advance(first);
    std::lock_guard lock(mu_);
    leftover_ = std::move(*d);
  }
  co_return n;
}

// The returned reference keeps the socket object alive once mu_ is released, though a hop or Close
// may still close it during the send.
std::shared_ptr<PacketSocket> HopPacketConn::SenderFor(const Endpoint& to) {
  std::lock_guard lock(mu_);
  if (done_) return nullptr;
  remote_ = to;
  return current_;
}

asio::awaitable<Error> HopPacketConn::SendTo(std::span<const uint8_t> data, const Endpoint& to) {
  auto current = SenderFor(to);
  if (!current) co_return adapter::ErrClosed();
  co_return co_await current->SendTo(data, to);
}

asio::awaitable<Error> HopPacketConn::SendBatch(std::span<const std::vector<uint8_t>> datagrams,
                                               const Endpoint& to) {
  auto current = SenderFor(to);
  if (!current) co_return adapter::ErrClosed();
  co_return co_await current->SendBatch(datagrams, to);
}

size_t HopPacketConn::TrySendBatch(std::span<const std::vector<uint8_t>> datagrams, const Endpoint& to) {
  // Held across the send: a hop cannot retire the socket under it.
  std::lock_guard lock(mu_);
  if (done_) return datagrams.size();  // closed: nothing will ever go
  remote_ = to;
  // Not null here: New fills current_, Hop replaces it under one lock, and Close empties it in the
  // same step that sets done_.
  return current_->TrySendBatch(datagrams, to);
}

Endpoint HopPacketConn::LocalEndpoint() const {
  std::lock_guard lock(mu_);
  return current_ ? current_->LocalEndpoint() : Endpoint();
}

void HopPacketConn::Close() {
  std::shared_ptr<PacketSocket> prev, current;
  {
    std::lock_guard lock(mu_);
    if (done_) return;
    done_ = true;
    prev = std::move(prev_);
    current = std::move(current_);
    leftover_.reset();
  }
  queue_.Close();
  queue_.Clear();
  asio::dispatch(strand_, [timer = timer_] { timer->cancel(); });
  if (prev) prev->Close();
  if (current) current->Close();
}

// Only the current socket's error is returned; that of prev_ is ignored. After Close the value is
// just stored.
Error HopPacketConn::SetReadBuffer(int bytes) {
  std::lock_guard lock(mu_);
  read_buffer_ = bytes;
  if (auto* p = dynamic_cast<BufferSizedSocket*>(prev_.get())) p->SetReadBuffer(bytes);
  if (auto* c = dynamic_cast<BufferSizedSocket*>(current_.get())) return c->SetReadBuffer(bytes);
  return {};
}

Error HopPacketConn::SetWriteBuffer(int bytes) {
  std::lock_guard lock(mu_);
  write_buffer_ = bytes;
  if (auto* p = dynamic_cast<BufferSizedSocket*>(prev_.get())) p->SetWriteBuffer(bytes);
  if (auto* c = dynamic_cast<BufferSizedSocket*>(current_.get())) return c->SetWriteBuffer(bytes);
  return {};
}

}  // namespace corvane::vellquic::hysteria
