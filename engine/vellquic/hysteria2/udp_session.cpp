#include "engine/vellquic/hysteria2/udp_session.h"

#include <cstring>

namespace corvane::vellquic::hysteria2 {

namespace {

class QUICDatagramConn final : public DatagramConn {
 public:
  QUICDatagramConn(std::shared_ptr<tarvo::quic::QuicConnection> conn, Socksaddr local)
      : conn_(std::move(conn)), local_(std::move(local)) {}
  asio::awaitable<Error> SendDatagram(std::span<const uint8_t> payload) override {
    co_return co_await conn_->SendDatagram(payload);
  }
  Socksaddr LocalAddr() const override { return local_; }

 private:
  std::shared_ptr<tarvo::quic::QuicConnection> conn_;
  Socksaddr local_;
};

Socksaddr ParseDestination(const std::string& text) {
  if (auto a = Socksaddr::Parse(text)) return *a;
  return Socksaddr::FromFqdn(text, 0);
}

}  // namespace

std::shared_ptr<DatagramConn> NewDatagramConn(std::shared_ptr<tarvo::quic::QuicConnection> conn, Socksaddr local) {
  return std::make_shared<QUICDatagramConn>(std::move(conn), std::move(local));
}

const Error& ErrClosedPipe() {
  static const Error e = Error::New("io: read/write on closed pipe");
  return e;
}

std::shared_ptr<UDPPacketConn> UDPPacketConn::New(asio::any_io_executor executor, ContextPtr ctx,
                                                  std::shared_ptr<DatagramConn> conn,
                                                  std::function<void()> on_destroy,
                                                  std::shared_ptr<log::Logger> logger) {
  auto c = std::shared_ptr<UDPPacketConn>(
      new UDPPacketConn(std::move(executor), std::move(ctx), std::move(conn), std::move(on_destroy), std::move(logger)));
  // Readers wake when the session ends, whoever ends it; what was queued
  // before may still be read.
  std::weak_ptr<UDPPacketConn> weak = c;
  c->on_done_ = c->ctx_->OnDone([weak](const Error&) {
    if (auto self = weak.lock()) self->reader_->Close();
  });
  return c;
}

UDPPacketConn::UDPPacketConn(asio::any_io_executor executor, ContextPtr ctx, std::shared_ptr<DatagramConn> conn,
                             std::function<void()> on_destroy, std::shared_ptr<log::Logger> logger)
    : strand_(asio::make_strand(executor)),
      conn_(std::move(conn)),
      logger_(std::move(logger)),
      on_destroy_(std::move(on_destroy)),
      reader_(adapter::QueueReader<UDPMessage>::New(strand_, kQueue)) {
  auto [c, cancel] = WithCancel(ctx ? std::move(ctx) : Context::Background());
  ctx_ = std::move(c);
  cancel_ = std::move(cancel);
}

UDPPacketConn::~UDPPacketConn() { on_done_.Reset(); }

void UDPPacketConn::SetOnDestroy(std::function<void()> fn) {
  std::lock_guard lock(destroy_mu_);
  on_destroy_ = std::move(fn);
}

void UDPPacketConn::Cancel(Error cause) { cancel_(std::move(cause)); }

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

void UDPPacketConn::InputPacket(UDPMessage msg) {
  if (msg.fragment_total == 1 && msg.fragment_id == 0) {
    Enqueue(std::move(msg));
    return;
  }
  if (msg.fragment_total <= 1) return;
  if (auto whole = defragger_.Feed(std::move(msg))) Enqueue(std::move(*whole));
}

void UDPPacketConn::Enqueue(UDPMessage msg) {
  uint16_t packet_id = msg.packet_id;
  auto& queue = reader_->queue();
  if (queue.TryPush(std::move(msg)) != tarvo::QueueStatus::kFull) return;
  uint64_t dropped = ++queue_drops_;
  // Doubling the interval keeps a flood from flooding the log.
  if (logger_ && (dropped & (dropped - 1)) == 0) {
    logger_->Warn("Hysteria2 UDP receive queue overflow: session=", session_id_.load(), " packet_id=", packet_id,
                  " dropped=", dropped, " depth=", queue.size(), "/", queue.capacity());
  }
}

void UDPPacketConn::SetReadDeadline(adapter::Deadline d) { reader_->SetDeadline(d); }

asio::awaitable<Result<Socksaddr>> UDPPacketConn::ReadPacket(adapter::PacketBuffer& buf) {
  auto m = co_await reader_->Read(ErrClosedPipe());
  if (!m) co_return m.error();
  buf.Append(m->data.first(std::min(m->data.size(), buf.Tailroom())));
  co_return ParseDestination(m->destination);
}

asio::awaitable<Result<UDPPacketConn::ReadResult>> UDPPacketConn::ReadFrom(std::span<uint8_t> buf) {
  auto m = co_await reader_->Read(ErrClosedPipe());
  if (!m) co_return m.error();
  size_t n = std::min(buf.size(), m->data.size());
  if (n > 0) std::memcpy(buf.data(), m->data.data(), n);
  co_return ReadResult{n, ParseDestination(m->destination)};
}

asio::awaitable<Error> UDPPacketConn::WritePacket(adapter::PacketBuffer buf, Socksaddr destination) {
  co_return co_await Write(buf.Bytes(), destination.String(), &buf);
}

asio::awaitable<Result<size_t>> UDPPacketConn::WriteTo(std::span<const uint8_t> buf, Socksaddr to) {
  if (auto err = co_await Write(buf, to.String(), nullptr)) co_return err;
  co_return buf.size();
}

asio::awaitable<Error> UDPPacketConn::Write(std::span<const uint8_t> payload, std::string destination,
                                           adapter::PacketBuffer* in_place) {
  if (ctx_->Done()) co_return adapter::ErrClosed();
  if (payload.size() > kMaxUDPPayload) {
    co_return Error(std::make_shared<tarvo::quic::DatagramTooLargeError>(kMaxUDPPayload));
  }
  UDPMessage msg;
  msg.session_id = session_id_.load();
  msg.packet_id = uint16_t((packet_id_.fetch_add(1) + 1) % 65535);
  msg.fragment_id = 0;
  msg.fragment_total = 1;
  msg.destination = std::move(destination);
  msg.data = payload;

  Error err;
  if (msg.HeaderSize() >= kMTU || payload.size() > kMTU - msg.HeaderSize()) {
    auto frags = FragUDPMessage(msg, kMTU);
    if (!frags) co_return frags.error();
    err = co_await WriteAll(*frags);
  } else {
    err = co_await WriteOne(msg, in_place);
  }
  auto* too_large = err.As<tarvo::quic::DatagramTooLargeError>();
  if (!too_large) co_return err;
  // The path's limit is lower than we split for: split once more for it.
  // Where no split can fit, the write fails rather than retrying.
  size_t limit = too_large->max_payload();
  auto frags = FragUDPMessage(msg, limit > 3 ? limit - 3 : 0);
  if (!frags) co_return frags.error();
  co_return co_await WriteAll(*frags);
}

asio::awaitable<Error> UDPPacketConn::WriteOne(const UDPMessage& msg, adapter::PacketBuffer* in_place) {
  size_t header = msg.HeaderSize();
  if (in_place && in_place->Headroom() >= header && in_place->data() == msg.data.data()) {
    auto head = in_place->ExtendHeader(header);
    msg.PutHeader(head);
    auto err = co_await conn_->SendDatagram(in_place->Bytes());
    // A retry splits the payload, which must not carry this header.
    in_place->Advance(header);
    co_return err;
  }
  auto packed = msg.Pack();
  co_return co_await conn_->SendDatagram(packed);
}

asio::awaitable<Error> UDPPacketConn::WriteAll(const std::vector<UDPMessage>& msgs) {
  for (const auto& m : msgs) {
    if (auto err = co_await WriteOne(m, nullptr)) co_return err;
  }
  co_return Error{};
}

Error HandleUDPDatagram(std::vector<uint8_t> datagram,
                        const std::function<std::shared_ptr<UDPPacketConn>(uint32_t)>& lookup) {
  UDPMessage msg;
  if (auto err = DecodeUDPMessage(msg, std::move(datagram))) return Wrap(err, "decode UDP message");
  auto session = lookup(msg.session_id);
  if (session && !session->Done()) session->InputPacket(std::move(msg));
  return {};
}

}  // namespace corvane::vellquic::hysteria2
