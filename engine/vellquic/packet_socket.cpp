#include "engine/vellquic/packet_socket.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>

namespace corvane::vellquic {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using tarvo::quic::Endpoint;

struct ReadOutcome {
  Error err;
  adapter::PacketBuffer buf;  // the datagram, in the buffer it was read into
  Socksaddr from;
};

struct Outgoing {
  adapter::PacketBuffer buf;
  Socksaddr to;
};

// Everything but the two engine calls; those run on the connection's
// executor, as the connection model asks, and so does the send queue.
class AdaptedSocket : public tarvo::quic::PacketSocket, public std::enable_shared_from_this<AdaptedSocket> {
 public:
  explicit AdaptedSocket(std::shared_ptr<adapter::Conn> conn)
      : conn_(std::move(conn)), ex_(conn_->GetExecutor()) {}

  // The datagram goes on in the pooled buffer the engine read it into.
  awaitable<Result<tarvo::quic::Datagram>> Receive() override {
    auto self = shared_from_this();
    for (;;) {
      if (closed_) co_return adapter::ErrClosed();
      auto r = co_await asio::co_spawn(ex_, ReadOnce(self), use_awaitable);
      if (r.err) co_return r.err;
      // QUIC speaks to IP endpoints only; anything else is not for us.
      if (!r.from.IsIP()) continue;
      tarvo::quic::Datagram d;
      d.bytes = std::move(r.buf);
      d.from = Endpoint(ToAsio(r.from.addr.Unmap()), r.from.port);
      co_return d;
    }
  }

  awaitable<Result<size_t>> ReceiveFrom(std::span<uint8_t> buf, Endpoint& from) override {
    auto d = co_await Receive();
    if (!d) co_return d.error();
    size_t n = std::min(buf.size(), d->bytes.size());
    std::copy_n(d->bytes.data(), n, buf.data());
    from = d->from;
    co_return n;
  }

  awaitable<Error> SendTo(std::span<const uint8_t> data, const Endpoint& to) override {
    std::vector<Outgoing> items;
    items.push_back({Copy(data), Dest(to)});
    co_return Enqueue(std::move(items));
  }

  awaitable<Error> SendBatch(std::span<const std::vector<uint8_t>> datagrams, const Endpoint& to) override {
    std::vector<Outgoing> items;
    items.reserve(datagrams.size());
    auto dest = Dest(to);
    for (const auto& d : datagrams) items.push_back({Copy(d), dest});
    co_return Enqueue(std::move(items));
  }

  Endpoint LocalEndpoint() const override {
    auto a = conn_->LocalAddr();
    if (!a.IsIP()) return Endpoint();
    return Endpoint(ToAsio(a.addr), a.port);
  }

  void Close() override {
    closed_ = true;
    conn_->Close();
  }

 protected:
  virtual awaitable<ReadOutcome> ReadOne() = 0;
  virtual awaitable<Error> WriteOne(Outgoing& item) = 0;
  virtual size_t Front() const { return 0; }
  virtual size_t Rear() const { return 0; }

 private:
  static Socksaddr Dest(const Endpoint& to) { return Socksaddr(FromAsio(to.address()), to.port()); }

  adapter::PacketBuffer Copy(std::span<const uint8_t> data) const {
    auto b = adapter::PacketBuffer::New(data.size() + Rear(), Front());
    b.Append(data);
    return b;
  }

  static awaitable<ReadOutcome> ReadOnce(std::shared_ptr<AdaptedSocket> self) {
    co_return co_await self->ReadOne();
  }

  Error Enqueue(std::vector<Outgoing> items) {
    if (closed_) return adapter::ErrClosed();
    asio::dispatch(ex_, [self = shared_from_this(), items = std::move(items)]() mutable {
      for (auto& it : items) {
        if (self->queue_.size() >= kSendQueue) break;
        self->queue_.push_back(std::move(it));
      }
      if (!self->writing_ && !self->queue_.empty()) {
        self->writing_ = true;
        asio::co_spawn(self->ex_, WriteLoop(self), asio::detached);
      }
    });
    return {};
  }

  static awaitable<void> WriteLoop(std::shared_ptr<AdaptedSocket> self) {
    while (!self->queue_.empty()) {
      Outgoing item = std::move(self->queue_.front());
      self->queue_.pop_front();
      auto err = co_await self->WriteOne(item);
      // A datagram that could not go out is lost like one dropped on the
      // path; a closed connection takes nothing more.
      if (err && (self->closed_ || err.Is(adapter::ErrClosed()))) {
        self->closed_ = true;
        self->queue_.clear();
      }
    }
    self->writing_ = false;
  }

 protected:
  std::shared_ptr<adapter::Conn> conn_;

 private:
  asio::any_io_executor ex_;
  std::atomic<bool> closed_{false};
  // On ex_.
  std::deque<Outgoing> queue_;
  bool writing_ = false;
};

class PacketConnSocket final : public AdaptedSocket {
 public:
  explicit PacketConnSocket(adapter::PacketConnPtr c) : AdaptedSocket(c), pc_(std::move(c)) {}

 protected:
  awaitable<ReadOutcome> ReadOne() override {
    auto pb = adapter::PacketBuffer::New();
    auto r = co_await pc_->ReadPacket(pb);
    if (!r) co_return ReadOutcome{r.error()};
    co_return ReadOutcome{{}, std::move(pb), *r};
  }
  awaitable<Error> WriteOne(Outgoing& item) override {
    co_return co_await pc_->WritePacket(std::move(item.buf), item.to);
  }
  size_t Front() const override { return pc_->FrontHeadroom(); }
  size_t Rear() const override { return pc_->RearHeadroom(); }

 private:
  adapter::PacketConnPtr pc_;
};

class DatagramSocketSocket final : public AdaptedSocket {
 public:
  explicit DatagramSocketSocket(adapter::DatagramSocketPtr c) : AdaptedSocket(c), ds_(std::move(c)) {}

 protected:
  awaitable<ReadOutcome> ReadOne() override {
    auto pb = adapter::PacketBuffer::New(adapter::PacketBuffer::kDefaultSize, 0);
    auto r = co_await ds_->ReadFrom(pb.FreeTail());
    if (!r) co_return ReadOutcome{r.error()};
    pb.Extend(r->n);
    co_return ReadOutcome{{}, std::move(pb), r->from};
  }
  awaitable<Error> WriteOne(Outgoing& item) override {
    auto r = co_await ds_->WriteTo(item.buf.Bytes(), item.to);
    co_return r.error();
  }

 private:
  adapter::DatagramSocketPtr ds_;
};

}  // namespace

std::shared_ptr<tarvo::quic::PacketSocket> NewPacketSocket(adapter::PacketConnPtr conn) {
  return std::make_shared<PacketConnSocket>(std::move(conn));
}

std::shared_ptr<tarvo::quic::PacketSocket> NewPacketSocket(adapter::DatagramSocketPtr conn) {
  return std::make_shared<DatagramSocketSocket>(std::move(conn));
}

}  // namespace corvane::vellquic
