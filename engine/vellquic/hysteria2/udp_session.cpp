/*
 * Carries the UDP packets of a session over QUIC datagrams. Inbound, HandleUDPDatagram decodes a
 * datagram and finds its session, InputPacket joins fragments, and a ring queue holds whole
 * messages until Next hands them to a reader. Outbound, both write calls end in Write, which sends
 * one datagram or several pieces and splits again if the connection reports a lower limit. A
 * UDPWire table supplies the header, address and splitting functions. The queue, read deadline and
 * write buffers have no lock, so they must be touched on the connection's strand. Ending the
 * context closes the receive side and wakes the reader.
 */
#include "engine/vellquic/hysteria2/udp_session.h"

#include <cstring>

#include "base/strand.h"

namespace corvane::vellquic::hysteria2 {

namespace {

class QUICDatagramConn final : public DatagramConn {
 public:
  QUICDatagramConn(std::shared_ptr<tarvo::quic::QuicConnection> conn, Socksaddr local)
      : conn_(std::move(conn)), strand_(conn_->executor()), local_(std::move(local)) {}
  asio::any_io_executor Strand() const override { return strand_; }
  Error SendDatagram(std::span<const uint8_t> payload) override { return conn_->SendDatagramNow(payload); }
  Socksaddr LocalAddr() const override { return local_; }

 private:
  // Must stay declared ahead of strand_, whose initialiser reads the executor through this member
  // after the parameter has been moved from.
  std::shared_ptr<tarvo::quic::QuicConnection> conn_;
  asio::any_io_executor strand_;
  Socksaddr local_;
};

// Text that does not parse as an address is taken whole as a name with port 0, so a source always
// results. The port argument is unused because this wire carries the port inside the text.
Socksaddr ParseDestination(const std::string& text, uint16_t) {
  if (auto a = Socksaddr::Parse(text)) return *a;
  return Socksaddr::FromFqdn(text, 0);
}

// The unnamed port and payload size are there to fit the table's signature; this header has no
// field for either.
void PutHysteria2Header(std::span<uint8_t> out, uint32_t session_id, uint16_t packet_id, uint8_t fragment_id,
                        uint8_t fragment_total, std::string_view host, uint16_t, size_t) {
  PutUDPHeader(out, session_id, packet_id, fragment_id, fragment_total, host);
}

void Hysteria2Destination(const Socksaddr& to, std::string& host, uint16_t& port) {
  host = to.String();
  port = 0;
}

Result<std::vector<UDPMessage>> Hysteria2Fragment(const UDPMessage& msg, size_t max_packet) {
  return FragUDPMessage(msg, max_packet);
}

}  // namespace

// The table is built once and lives until the program ends, so sessions can hold a plain pointer
// to it. The largest header comes to 8 + 2 + 255 + 6 = 271 bytes, the 6 being a colon and five
// port digits.
const UDPWire& Hysteria2Wire() {
  // A domain of 255 bytes with a port, and its length prefix.
  static const UDPWire wire{"Hysteria2",
                            kMaxUDPPayload,
                            kUDPFixedHeader + 2 + 255 + 6,
                            [](std::string_view host) { return UDPHeaderSize(host.size()); },
                            &PutHysteria2Header,
                            &Hysteria2Destination,
                            &ParseDestination,
                            &Hysteria2Fragment,
                            &DecodeUDPMessage};
  return wire;
}

std::shared_ptr<DatagramConn> NewDatagramConn(std::shared_ptr<tarvo::quic::QuicConnection> conn, Socksaddr local) {
  return std::make_shared<QUICDatagramConn>(std::move(conn), std::move(local));
}

const Error& ErrClosedPipe() {
  static const Error e = Error::New("io: read/write on closed pipe");
  return e;
}

const Error& ErrShortBuffer() {
  static const Error e = Error::New("short buffer");
  return e;
}

// Creation takes two steps because the end-of-session hook needs a weak pointer, which exists only
// once a shared pointer owns the object. The hook holds it weakly so that the context does not
// keep the session alive. A null wire selects Hysteria2; another wire must outlive the session, as
// only its address is kept.
std::shared_ptr<UDPPacketConn> UDPPacketConn::New(asio::any_io_executor home, ContextPtr ctx,
                                                  std::shared_ptr<DatagramConn> conn,
                                                  std::function<void()> on_destroy,
                                                  std::shared_ptr<log::Logger> logger, const UDPWire* wire) {
  auto c = std::shared_ptr<UDPPacketConn>(new UDPPacketConn(std::move(home), std::move(ctx), std::move(conn),
                                                            std::move(on_destroy), std::move(logger),
                                                            wire ? wire : &Hysteria2Wire()));
  // Readers wake when the session ends, whoever ends it; what was queued
  // before may still be read.
  std::weak_ptr<UDPPacketConn> weak = c;
  c->on_done_ = c->ctx_->OnDone([weak](const Error&) {
    if (auto self = weak.lock()) self->CloseReceive();
  });
  c->conn_->WatchSession(c->ctx_);
  return c;
}

// Members initialise in declaration order, not in the order listed here: strand_ has to be
// declared before conn_, which empties the parameter. The wake channel holds one token, which is
// enough because a woken reader checks its whole state again.
UDPPacketConn::UDPPacketConn(asio::any_io_executor home, ContextPtr ctx, std::shared_ptr<DatagramConn> conn,
                             std::function<void()> on_destroy, std::shared_ptr<log::Logger> logger,
                             const UDPWire* wire)
    : wire_(wire),
      strand_(conn->Strand()),
      conn_(std::move(conn)),
      logger_(std::move(logger)),
      on_destroy_(std::move(on_destroy)),
      defragger_(&UDPDefragger::Clock::now, wire->max_payload),
      queue_(kQueue),
      wake_(home, 1),
      deadline_timer_(home) {
  // The session gets a child context of its own, so cancelling it leaves the caller's context
  // running. A null context becomes the background one, which keeps ctx_ usable everywhere below.
  auto [c, cancel] = WithCancel(ctx ? std::move(ctx) : Context::Background());
  ctx_ = std::move(c);
  cancel_ = std::move(cancel);
}

UDPPacketConn::~UDPPacketConn() { on_done_.Reset(); }

// Has to come before Close to take effect: Close takes the callback once, and later calls to it
// return early.
void UDPPacketConn::SetOnDestroy(std::function<void()> fn) {
  std::lock_guard lock(destroy_mu_);
  on_destroy_ = std::move(fn);
}

// Ends the context without marking the session closed, so a later Close still runs the destroy
// callback.
void UDPPacketConn::Cancel(Error cause) { cancel_(std::move(cause)); }

// The atomic exchange lets one caller through, even when several threads close at once. The
// callback is moved out under the lock but called after it is released, so it may itself call
// SetOnDestroy or Close without deadlock.
Error UDPPacketConn::Close() {
  if (closed_.exchange(true)) return {};
  cancel_(adapter::ErrClosed());
  std::function<void()> fn;
  {
    std::lock_guard lock(destroy_mu_);
    fn = std::move(on_destroy_);
    on_destroy_ = nullptr;
  }
  if (fn) fn();
  return {};
}

// The flag is atomic and stops new messages at once from any thread. The wake-up goes through the
// strand because reading_ belongs there.
void UDPPacketConn::CloseReceive() {
  receive_closed_.store(true);
  asio::dispatch(strand_, [self = shared_from_this()] { self->Wake(); });
}

void UDPPacketConn::Touch() {
  // Relaxed order is enough, since no other data is published through this timestamp.
  last_active_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

// Sends nothing when nobody is reading, as the next reader looks at the queue first. A failed send
// means a token is already waiting, which serves just as well.
void UDPPacketConn::Wake() {
  if (reading_) wake_.try_send(boost::system::error_code());
}

// Must run on the strand, since it fills the queue. Unsplit messages skip the defragger; a count
// of 0, or a count of 1 with a non-zero fragment ID, is dropped.
void UDPPacketConn::InputPacket(UDPMessage msg) {
  if (msg.fragment_total == 1 && msg.fragment_id == 0) {
    Enqueue(std::move(msg));
    return;
  }
  if (msg.fragment_total <= 1) return;
  if (auto whole = defragger_.Feed(std::move(msg))) Enqueue(std::move(*whole));
}

void UDPPacketConn::Enqueue(UDPMessage msg) {
  if (receive_closed_.load()) return;
  if (queued_ == queue_.size()) {
    // A full queue drops the arriving message and keeps the older ones. The mask is zero only for
    // powers of two, so drops 1, 2, 4 and 8 are logged, while 6 & 5 gives 4 and stays quiet.
    uint64_t dropped = ++queue_drops_;
    // Doubling the interval keeps a flood from flooding the log.
    if (logger_ && (dropped & (dropped - 1)) == 0) {
      logger_->Warn(wire_->name, " UDP receive queue overflow: session=", session_id_.load(),
                    " packet_id=", msg.packet_id, " dropped=", dropped, " depth=", queued_, "/",
                    queue_.size());
    }
    return;
  }
  // The free slot follows the last queued one and wraps round: with four slots, head 3 and two
  // queued, it is slot 1.
  queue_[(head_ + queued_) % queue_.size()] = std::move(msg);
  ++queued_;
  Wake();
}

// Waking the reader makes it run its loop again, so a new deadline also applies to a read already
// waiting.
void UDPPacketConn::SetReadDeadline(adapter::Deadline d) {
  asio::dispatch(strand_, [self = shared_from_this(), d] {
    self->deadline_ = d;
    self->Wake();
  });
}

asio::awaitable<void> UDPPacketConn::Enter() {
  co_await asio::dispatch(strand_, asio::bind_executor(strand_, asio::use_awaitable));
}

// Takes one message, waiting if there is none. A deadline already past on entry fails the read
// even with messages queued. Inside the loop the queue comes first, so what arrived before the
// session ended is still delivered before the closed error. One reader at a time is allowed, as
// there is a single wake-up channel and timer.
asio::awaitable<Error> UDPPacketConn::Next(UDPMessage& out) {
  // Keeps the session alive while the coroutine is suspended.
  auto self = shared_from_this();
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) co_return adapter::ErrOperationCanceled();
  if (!tarvo::RunningInStrandOf(strand_)) co_await Enter();
  if (deadline_ && *deadline_ <= adapter::Clock::now()) co_return adapter::ErrDeadline();
  if (reading_) co_return Error::New("concurrent read on one connection");
  reading_ = true;
  Error err;
  for (;;) {
    if (queued_ > 0) {
      Touch();
      out = std::move(queue_[head_]);
      // Moving a span only copies it, so without this reset the slot would keep a stale view of
      // bytes that now belong to out.
      queue_[head_] = UDPMessage();
      head_ = (head_ + 1) % queue_.size();
      --queued_;
      break;
    }
    if (receive_closed_.load()) {
      err = ErrClosedPipe();
      break;
    }
    if (deadline_ && *deadline_ <= adapter::Clock::now()) {
      err = adapter::ErrDeadline();
      break;
    }
    if (state.cancelled() != asio::cancellation_type::none) {
      err = adapter::ErrOperationCanceled();
      break;
    }
    // Each pass arms the timer anew, because the deadline may have changed. Setting the expiry
    // cancels the earlier wait, whose handler then sees an error and does not wake anyone.
    if (deadline_) {
      deadline_timer_.expires_at(*deadline_);
      deadline_timer_.async_wait(
          asio::bind_executor(strand_, [weak = weak_from_this()](const boost::system::error_code& ec) {
            auto self = weak.lock();
            if (!ec && self) self->Wake();
          }));
    }
    // The code is not examined: whatever ended the wait, the checks at the top of the loop decide
    // what happens next.
    boost::system::error_code ec;
    // Woken back on the strand, where the queue is.
    co_await wake_.async_receive(asio::bind_executor(strand_, asio::redirect_error(asio::use_awaitable, ec)));
  }
  reading_ = false;
  if (deadline_) deadline_timer_.cancel();
  co_return err;
}

// Remembers the last destination, so a run of packets to one address is formatted once. It also
// refreshes last_destination_port_, which callers must read after this call. The returned text
// changes with the next different destination.
const std::string& UDPPacketConn::DestinationText(const Socksaddr& destination) {
  if (last_destination_text_.empty() || !(destination == last_destination_)) {
    last_destination_ = destination;
    wire_->destination(destination, last_destination_text_, last_destination_port_);
  }
  return last_destination_text_;
}

// The same one-entry cache for the receiving side, keyed by text and port together.
const Socksaddr& UDPPacketConn::SourceOf(const std::string& text, uint16_t port) {
  if (last_source_text_.empty() || text != last_source_text_ || port != last_source_port_) {
    last_source_text_ = text;
    last_source_port_ = port;
    last_source_ = wire_->source(text, port);
  }
  return last_source_;
}

// For a wire with read_as_reader, a full buffer or an empty payload is an error. Otherwise an
// empty packet is a normal read that still reports its source.
asio::awaitable<Result<Socksaddr>> UDPPacketConn::ReadPacket(adapter::PacketBuffer& buf) {
  UDPMessage m;
  if (Error err = co_await Next(m)) co_return err;
  if (wire_->read_as_reader) {
    if (buf.Tailroom() == 0) co_return ErrShortBuffer();
    if (m.data.empty()) co_return adapter::ErrEOF();
  }
  buf.AppendWhatFits(m.data);
  co_return SourceOf(m.destination, m.port);
}

// A payload larger than the buffer is cut and the rest is lost: 1500 bytes read into 1200 return
// 1200, and the next read starts on the next message.
asio::awaitable<Result<UDPPacketConn::ReadResult>> UDPPacketConn::ReadFrom(std::span<uint8_t> buf) {
  UDPMessage m;
  if (Error err = co_await Next(m)) co_return err;
  size_t n = std::min(buf.size(), m.data.size());
  if (n > 0) std::memcpy(buf.data(), m.data.data(), n);
  co_return ReadResult{n, SourceOf(m.destination, m.port)};
}

// The buffer goes along as in_place so that Write can put the header into its headroom and avoid a
// copy.
asio::awaitable<Error> UDPPacketConn::WritePacket(adapter::PacketBuffer buf, Socksaddr destination) {
  if (!tarvo::RunningInStrandOf(strand_)) co_await Enter();
  co_return Write(buf.Bytes(), destination, &buf);
}

// The caller's bytes are read-only, so no in-place buffer is passed and the packet is built in
// packed_. The result counts payload bytes, without the header.
asio::awaitable<Result<size_t>> UDPPacketConn::WriteTo(std::span<const uint8_t> buf, Socksaddr to) {
  if (!tarvo::RunningInStrandOf(strand_)) co_await Enter();
  if (auto err = Write(buf, to, nullptr)) co_return err;
  co_return buf.size();
}

// Runs on the strand and never suspends, so no other write can change packed_ or the cached
// destination halfway through.
Error UDPPacketConn::Write(std::span<const uint8_t> payload, const Socksaddr& destination,
                          adapter::PacketBuffer* in_place) {
  if (ctx_->Done()) return adapter::ErrClosed();
  Touch();
  if (payload.size() > wire_->max_payload) {
    return Error(std::make_shared<tarvo::quic::DatagramTooLargeError>(wire_->max_payload));
  }
  if (wire_->check) {
    if (Error err = wire_->check(destination)) return err;
  }
  const std::string& text = DestinationText(destination);
  uint16_t port = last_destination_port_;
  uint32_t session = session_id_.load();
  // The remainder keeps IDs between 0 and 65534: a counter value of 65533 gives 65534, and 65534
  // gives 0.
  auto packet = uint16_t((packet_id_.fetch_add(1) + 1) % 65535);
  size_t header = wire_->header_size(text);
  size_t mtu = mtu_.load(std::memory_order_relaxed);
  // Testing header < mtu first keeps the unsigned subtraction from wrapping. With a 30-byte header
  // and an mtu of 1197, 1167 bytes go out whole and 1168 are split. A reliable connection is tried
  // whole at any size.
  bool whole = conn_->Reliable() || (header < mtu && payload.size() <= mtu - header);

  Error err;
  if (whole) {
    // In place works only if the buffer has room in front and its data begins exactly at the
    // payload; otherwise the header would land in front of other bytes.
    if (in_place && in_place->Headroom() >= header && in_place->data() == payload.data()) {
      wire_->put_header(in_place->ExtendHeader(header), session, packet, 0, 1, text, port, payload.size());
      err = conn_->SendDatagram(in_place->Bytes());
      // A retry splits the payload, which must not carry this header.
      in_place->Advance(header);
    } else {
      packed_.resize(header + payload.size());
      wire_->put_header(std::span(packed_).first(header), session, packet, 0, 1, text, port, payload.size());
      if (!payload.empty()) std::memcpy(packed_.data() + header, payload.data(), payload.size());
      err = conn_->SendDatagram(packed_);
    }
    if (!err) return err;
  }
  // Describes the payload without copying it, for the first split and for the retry alike.
  UDPMessage msg;
  msg.session_id = session;
  msg.packet_id = packet;
  msg.fragment_id = 0;
  msg.fragment_total = 1;
  msg.destination = text;
  msg.port = port;
  msg.data = payload;
  if (!whole) {
    auto frags = wire_->fragment(msg, mtu);
    if (!frags) return frags.error();
    err = WriteAll(*frags);
  }
  // Success and failures other than size leave here; only a too-large error earns a second try.
  auto* too_large = err.As<tarvo::quic::DatagramTooLargeError>();
  if (!too_large) return err;
  // The path's limit is lower than we split for: split once more for it.
  // Where no split can fit, the write fails rather than retrying.
  size_t limit = too_large->max_payload();
  // Takes three bytes off the reported limit, so 1200 becomes 1197. A limit of 3 or less becomes 0
  // instead of wrapping round.
  size_t lowered = limit > 3 ? limit - 3 : 0;
  if (wire_->keep_lowered_mtu) mtu_.store(lowered, std::memory_order_relaxed);
  // The retry keeps the packet ID, and pieces of the first try may already be out. UDPDefragger
  // starts a packet over when a new fragment count arrives under the same ID.
  auto frags = wire_->fragment(msg, lowered);
  if (!frags) return frags.error();
  return WriteAll(*frags);
}

// Sends in order and stops at the first failure, with the earlier pieces already sent. One buffer
// serves all pieces in turn, so each send must be finished with it on return.
Error UDPPacketConn::WriteAll(const std::vector<UDPMessage>& msgs) {
  for (const auto& m : msgs) {
    size_t header = wire_->header_size(m.destination);
    packed_.resize(header + m.data.size());
    wire_->put_header(packed_, m.session_id, m.packet_id, m.fragment_id, m.fragment_total, m.destination,
                      m.port, m.data.size());
    if (!m.data.empty()) std::memcpy(packed_.data() + header, m.data.data(), m.data.size());
    if (auto err = conn_->SendDatagram(packed_)) return err;
  }
  return Error{};
}

// Only a decoding failure is reported. A datagram for an unknown or ended session is dropped
// without an error, since one can still arrive after its session has gone. Call it on the
// session's strand, as InputPacket requires.
Error HandleUDPDatagram(std::vector<uint8_t> datagram,
                        const std::function<std::shared_ptr<UDPPacketConn>(uint32_t)>& lookup,
                        const UDPWire& wire) {
  UDPMessage msg;
  if (auto err = wire.decode(msg, std::move(datagram))) return Wrap(err, "decode UDP message");
  auto session = lookup(msg.session_id);
  if (session && !session->Done()) session->InputPacket(std::move(msg));
  return {};
}

}  // namespace corvane::vellquic::hysteria2
