#include "engine/vellquic/packet_socket.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <sys/socket.h>

namespace corvane::vellquic {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using tarvo::quic::Endpoint;
using tarvo::quic::PacketSocket;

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

// Result has no empty state, which co_spawn's completion needs.
awaitable<std::optional<Result<size_t>>> ReadOptional(adapter::StreamPtr conn, std::span<uint8_t> buf) {
  co_return co_await conn->Read(buf);
}

// The server's address as the transport sees it; a name stands as the
// unspecified address, since the dialer alone resolves it and every datagram
// counts as the server's anyway.
// A connected UDP socket of the engine's dialer beneath QUIC: sends go to
// the connected peer whatever they name, and everything received counts as
// the server's.
class ConnectedPacketSocket final : public PacketSocket,
                                    public BufferSizedSocket,
                                    public std::enable_shared_from_this<ConnectedPacketSocket> {
 public:
  ConnectedPacketSocket(adapter::StreamPtr conn, Endpoint server) : conn_(std::move(conn)), server_(server) {}
  ~ConnectedPacketSocket() override { conn_->Close(); }

  asio::awaitable<Result<size_t>> ReceiveFrom(std::span<uint8_t> buf, Endpoint& from) override {
    for (;;) {
      auto r = std::move(*co_await asio::co_spawn(conn_->GetExecutor(), ReadOptional(conn_, buf), use_awaitable));
      if (r) {
        from = server_;
        co_return r;
      }
      // An ICMP answer to an earlier datagram surfaces as a read error on a
      // connected socket; only our own close ends the socket.
      if (closed_.load() || r.error().Is(adapter::ErrClosed())) co_return r.error();
    }
  }
  // The engine connection takes one write at a time while the transport
  // sends from several places: sends queue for one writer task, and a full
  // queue drops as a full network would.
  asio::awaitable<Error> SendTo(std::span<const uint8_t> data, const Endpoint&) override {
    if (closed_.load()) co_return adapter::ErrClosed();
    bool start = false;
    {
      std::lock_guard lock(send_mu_);
      if (send_queue_.size() >= kSendQueue) co_return Error();
      send_queue_.emplace_back(data.begin(), data.end());
      start = !writing_;
      writing_ = true;
    }
    if (start) asio::co_spawn(conn_->GetExecutor(), WriteLoop(shared_from_this()), asio::detached);
    co_return Error();
  }
  Endpoint LocalEndpoint() const override {
    auto local = conn_->LocalAddr();
    if (!local.IsIP()) return {};
    return Endpoint(ToAsio(local.addr), local.port);
  }
  void Close() override {
    closed_ = true;
    conn_->Close();
  }
  Error SetReadBuffer(int bytes) override { return SetBuffer(SO_RCVBUF, bytes); }
  Error SetWriteBuffer(int bytes) override { return SetBuffer(SO_SNDBUF, bytes); }

 private:
  static asio::awaitable<void> WriteLoop(std::shared_ptr<ConnectedPacketSocket> self) {
    for (;;) {
      std::vector<uint8_t> next;
      {
        std::lock_guard lock(self->send_mu_);
        if (self->send_queue_.empty() || self->closed_.load()) {
          self->send_queue_.clear();
          self->writing_ = false;
          co_return;
        }
        next = std::move(self->send_queue_.front());
        self->send_queue_.pop_front();
      }
      // A failed send is a lost datagram; the transport recovers.
      co_await self->conn_->Write(next);
    }
  }

  Error SetBuffer(int option, int bytes) {
    int fd = conn_->NativeHandle();
    if (fd < 0) return {};
    if (::setsockopt(fd, SOL_SOCKET, option, &bytes, sizeof(bytes)) != 0) {
      return Error::New("setsockopt: " + std::string(std::strerror(errno)));
    }
    return {};
  }

  adapter::StreamPtr conn_;
  Endpoint server_;
  std::atomic<bool> closed_{false};
  std::mutex send_mu_;
  std::deque<std::vector<uint8_t>> send_queue_;
  bool writing_ = false;
};

}  // namespace

std::shared_ptr<tarvo::quic::PacketSocket> NewPacketSocket(adapter::PacketConnPtr conn) {
  return std::make_shared<PacketConnSocket>(std::move(conn));
}

std::shared_ptr<tarvo::quic::PacketSocket> NewPacketSocket(adapter::DatagramSocketPtr conn) {
  return std::make_shared<DatagramSocketSocket>(std::move(conn));
}

Endpoint ServerEndpoint(const Socksaddr& addr) {
  if (addr.IsIP()) return Endpoint(ToAsio(addr.addr), addr.port);
  return Endpoint(asio::ip::address_v4::any(), addr.port);
}

std::shared_ptr<tarvo::quic::PacketSocket> NewConnectedPacketSocket(adapter::StreamPtr conn, Endpoint server) {
  return std::make_shared<ConnectedPacketSocket>(std::move(conn), server);
}

}  // namespace corvane::vellquic
