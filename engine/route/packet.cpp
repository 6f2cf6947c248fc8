/*
 * Implements the layers around a packet connection as coroutines. Each class holds the wrapped
 * object in inner_ and overrides only the calls it changes, so layers can be stacked. A read
 * passes outward from the innermost socket and may have its source address rewritten on the way,
 * while a write passes inward and may have its destination rewritten. Errors go through unchanged
 * until CopyPackets returns them. The factory functions at the end are the only way to these
 * classes from outside.
 */
#include "engine/route/packet.h"

#include <boost/asio/steady_timer.hpp>
#include <mutex>

#include "engine/adapter/forwarding.h"

namespace corvane::route {

namespace {

using adapter::Deadline;
using adapter::PacketBuffer;
using adapter::PacketConnPtr;

class ConnectedPacketConn final : public adapter::ForwardingConn<adapter::PacketConn, adapter::Stream> {
 public:
  using ForwardingConn::ForwardingConn;
  asio::awaitable<Result<Socksaddr>> ReadPacket(PacketBuffer& buf) override {
    // The datagram is read straight into the buffer's free tail; Extend then counts those bytes as
    // content. After a failed read the buffer's length is unchanged.
    auto r = co_await inner_->Read(buf.FreeTail());
    if (!r) co_return r.error();
    buf.Extend(*r);
    co_return inner_->RemoteAddr();
  }
  // The destination is ignored, since a connected stream can only send to its peer.
  asio::awaitable<Error> WritePacket(PacketBuffer buf, Socksaddr) override {
    auto r = co_await inner_->Write(buf.Bytes());
    co_return r.error();
  }
};

class DatagramPacketConn final : public adapter::ForwardingConn<adapter::PacketConn, adapter::DatagramSocket> {
 public:
  using ForwardingConn::ForwardingConn;
  asio::awaitable<Result<Socksaddr>> ReadPacket(PacketBuffer& buf) override {
    auto r = co_await inner_->ReadFrom(buf.FreeTail());
    if (!r) co_return r.error();
    buf.Extend(r->n);
    // Unlike the connected form, the source can differ for each datagram, so it is taken from the
    // read itself.
    co_return r->from;
  }
  asio::awaitable<Error> WritePacket(PacketBuffer buf, Socksaddr destination) override {
    auto r = co_await inner_->WriteTo(buf.Bytes(), destination);
    co_return r.error();
  }
};

// Compares hosts without their ports. Unmap makes an IPv4 address equal to its IPv4-mapped IPv6
// form. An IP address never equals a name, even one that would resolve to it.
bool SameHost(const Socksaddr& a, const Socksaddr& b) {
  if (a.IsIP() || b.IsIP()) return a.IsIP() && b.IsIP() && a.addr.Unmap() == b.addr.Unmap();
  return a.fqdn == b.fqdn;
}

// Host of `host`, port of `port`.
Socksaddr WithPort(const Socksaddr& host, uint16_t port) {
  Socksaddr out = host;
  out.port = port;
  return out;
}

// Example with actual A:53 and shown B:5353: with ports_too a read from A:53 is reported as
// B:5353, and one from A:54 is left alone. Without ports_too, A:54 is reported as B:54.
class TranslatingPacketConn final : public adapter::ForwardingPacketConn {
 public:
  TranslatingPacketConn(PacketConnPtr conn, Socksaddr actual, Socksaddr shown, bool ports_too, bool two_way)
      : ForwardingPacketConn(std::move(conn)),
        actual_(std::move(actual)),
        shown_(std::move(shown)),
        ports_too_(ports_too),
        two_way_(two_way) {}
  asio::awaitable<Result<Socksaddr>> ReadPacket(PacketBuffer& buf) override {
    auto r = co_await inner_->ReadPacket(buf);
    // Errors, and reads in the one-way form, pass through untouched; the write side below
    // translates in both forms.
    if (!r || !two_way_) co_return r;
    if (Matches(*r, actual_)) co_return ports_too_ ? shown_ : WithPort(shown_, r->port);
    co_return r;
  }
  asio::awaitable<Error> WritePacket(PacketBuffer buf, Socksaddr destination) override {
    if (Matches(destination, shown_))
      destination = ports_too_ ? actual_ : WithPort(actual_, destination.port);
    co_return co_await inner_->WritePacket(std::move(buf), std::move(destination));
  }

 private:
  // The port takes part in the match only when it is also going to be replaced.
  bool Matches(const Socksaddr& a, const Socksaddr& b) const {
    return SameHost(a, b) && (!ports_too_ || a.port == b.port);
  }
  Socksaddr actual_, shown_;
  bool ports_too_, two_way_;
};

// Here the wrapped connection faces the client, so the fake address is turned into the domain on
// reads and back on writes. The stored port 0 is never seen: SameHost ignores it and WithPort
// replaces it with the datagram's own.
class FakeIPPacketConn final : public adapter::ForwardingPacketConn {
 public:
  FakeIPPacketConn(PacketConnPtr conn, IPAddr fake, std::string domain)
      : ForwardingPacketConn(std::move(conn)),
        fake_(Socksaddr(fake, 0)),
        domain_(Socksaddr::FromFqdn(domain, 0)) {}
  asio::awaitable<Result<Socksaddr>> ReadPacket(PacketBuffer& buf) override {
    auto r = co_await inner_->ReadPacket(buf);
    if (r && SameHost(*r, fake_)) co_return WithPort(domain_, r->port);
    co_return r;
  }
  asio::awaitable<Error> WritePacket(PacketBuffer buf, Socksaddr destination) override {
    if (SameHost(destination, domain_)) destination = WithPort(fake_, destination.port);
    co_return co_await inner_->WritePacket(std::move(buf), std::move(destination));
  }

 private:
  Socksaddr fake_, domain_;
};

// One timer per flow, pushed forward lazily: an operation only stamps the
// time, and the timer re-arms itself from the stamp when it fires.
class IdleTimeoutPacketConn final : public adapter::ForwardingPacketConn,
                                    public std::enable_shared_from_this<IdleTimeoutPacketConn> {
 public:
  IdleTimeoutPacketConn(PacketConnPtr conn, std::chrono::nanoseconds timeout, std::function<void()> on_idle)
      : ForwardingPacketConn(std::move(conn)),
        timer_(inner_->GetExecutor()),
        timeout_(timeout),
        on_idle_(std::move(on_idle)) {}
  // Kept out of the constructor because Arm calls weak_from_this, which yields nothing until a
  // shared_ptr owns the object.
  void Begin() {
    Touch();
    Arm(adapter::Clock::now() + timeout_);
  }
  Error Close() override {
    {
      // Setting closed_ and cancelling under one lock leaves no gap for Arm: it either sees
      // closed_ or has its wait cancelled. The inner connection is closed after the lock is
      // released.
      std::lock_guard lock(mu_);
      closed_ = true;
      timer_.cancel();
    }
    return inner_->Close();
  }
  asio::awaitable<Result<Socksaddr>> ReadPacket(PacketBuffer& buf) override {
    auto r = co_await inner_->ReadPacket(buf);
    // Only a successful read renews the time, whereas a write stamps it before the attempt and so
    // counts even if it fails.
    if (r) Touch();
    co_return r;
  }
  asio::awaitable<Error> WritePacket(PacketBuffer buf, Socksaddr destination) override {
    Touch();
    co_return co_await inner_->WritePacket(std::move(buf), std::move(destination));
  }

 private:
  // Relaxed order is enough, as the stamp publishes no other data.
  void Touch() { last_.store(adapter::Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }
  void Arm(adapter::Clock::time_point at) {
    std::lock_guard lock(mu_);
    if (closed_) return;
    timer_.expires_at(at);
    // The weak pointer keeps a pending wait from holding the connection alive after its users have
    // dropped it.
    timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
      auto self = weak.lock();
      if (!self || ec) return;
      auto last = adapter::Clock::time_point(adapter::Clock::duration(self->last_.load()));
      // With a timeout of 60 s and the last datagram at 45 s, the timer set for 60 s finds the
      // flow due at 105 s and re-arms for then.
      auto due = last + self->timeout_;
      if (adapter::Clock::now() < due) {
        self->Arm(due);
        return;
      }
      if (self->on_idle_) self->on_idle_();
      // Close and Arm both lock mu_, so this handler must not hold it when it calls them.
      self->Close();
    });
  }

  // Guards timer_ and closed_; last_ is atomic instead, so that reads and writes take no lock.
  std::mutex mu_;
  asio::steady_timer timer_;
  std::chrono::nanoseconds timeout_;
  std::function<void()> on_idle_;
  std::atomic<adapter::Clock::rep> last_{0};
  bool closed_ = false;
};

}  // namespace

PacketConnPtr NewConnectedPacketConn(adapter::StreamPtr conn) {
  return std::make_shared<ConnectedPacketConn>(std::move(conn));
}

PacketConnPtr NewDatagramPacketConn(adapter::DatagramSocketPtr conn) {
  return std::make_shared<DatagramPacketConn>(std::move(conn));
}

PacketConnPtr NewTranslatingPacketConn(PacketConnPtr conn, Socksaddr actual, Socksaddr shown, bool ports_too,
                                       bool two_way) {
  return std::make_shared<TranslatingPacketConn>(std::move(conn), std::move(actual), std::move(shown),
                                                 ports_too, two_way);
}

PacketConnPtr NewFakeIPPacketConn(PacketConnPtr conn, IPAddr fake, std::string domain) {
  return std::make_shared<FakeIPPacketConn>(std::move(conn), std::move(fake), std::move(domain));
}

PacketConnPtr NewIdleTimeoutPacketConn(PacketConnPtr conn, std::chrono::nanoseconds timeout,
                                       std::function<void()> on_idle) {
  auto c = std::make_shared<IdleTimeoutPacketConn>(std::move(conn), timeout, std::move(on_idle));
  c->Begin();
  return c;
}

// Copies one way only, so a two-way flow needs a second call with the ends swapped. It closes
// neither connection.
asio::awaitable<Error> CopyPackets(PacketConnPtr from, PacketConnPtr to) {
  // Room for the headers that the receiving side puts in front of the payload. It is computed
  // once, so it has to hold for the whole run.
  size_t headroom = to->FrontHeadroom() + PacketBuffer::kDefaultHeadroom;
  for (;;) {
    // A new buffer for each datagram, because the previous one was moved into WritePacket.
    auto buf = PacketBuffer::New(PacketBuffer::kDefaultSize, headroom);
    auto r = co_await from->ReadPacket(buf);
    if (!r) co_return r.error();
    if (Error err = co_await to->WritePacket(std::move(buf), std::move(*r))) co_return err;
  }
}

}  // namespace corvane::route
