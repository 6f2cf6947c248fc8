#include "engine/vellquic/tuic/udp.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <unordered_map>

#include "engine/vellquic/tuic/protocol.h"
#include "quic/open_now.h"

namespace corvane::vellquic::tuic {

namespace {

void PutHeader(std::span<uint8_t> out, uint32_t association_id, uint16_t packet_id, uint8_t fragment_id,
               uint8_t fragment_total, std::string_view host, uint16_t port, size_t data_length) {
  PutPacketHeader(out, uint16_t(association_id), packet_id, fragment_total, fragment_id, host, port,
                  data_length);
}

void Destination(const Socksaddr& to, std::string& host, uint16_t& port) {
  host = HostText(to);
  port = to.port;
}

Socksaddr Source(const std::string& host, uint16_t port) { return AddressOf(host, port); }

Error Check(const Socksaddr& to) { return to.IsValid() ? Error() : ErrInvalidDestination(); }

class StreamPacketConn final : public hysteria2::DatagramConn,
                               public std::enable_shared_from_this<StreamPacketConn> {
 public:
  StreamPacketConn(std::shared_ptr<tarvo::quic::QuicConnection> conn, Socksaddr local)
      : conn_(std::move(conn)), strand_(conn_->executor()), local_(std::move(local)) {}
  asio::any_io_executor Strand() const override { return strand_; }
  // Opened here, so that a peer that allows no more streams fails the
  // write; written in the background, so that a session's writes never wait.
  Error SendDatagram(std::span<const uint8_t> payload) override {
    if (ended_) return adapter::ErrClosed();
    auto stream = tarvo::quic::OpenStreamNow(*conn_, false);
    if (!stream) return stream.error();
    auto bytes = std::make_shared<std::vector<uint8_t>>(payload.begin(), payload.end());
    uint64_t id = stream->id();
    writing_.emplace(id, *stream);
    asio::co_spawn(
        strand_,
        [self = shared_from_this(), stream = std::move(*stream), bytes,
         id]() mutable -> asio::awaitable<void> {
          (void)co_await stream.Write(*bytes, true);
          self->writing_.erase(id);
        },
        asio::detached);
    return {};
  }
  Socksaddr LocalAddr() const override { return local_; }
  bool Reliable() const override { return true; }
  void WatchSession(const ContextPtr& session) override {
    std::weak_ptr<StreamPacketConn> weak = weak_from_this();
    // Posted behind the writes already handed over, which by then have
    // either gone whole to the transport or wait for the peer.
    session_done_ = session->OnDone([weak](const Error&) {
      if (auto self = weak.lock()) asio::post(self->strand_, [self] { self->CutWrites(); });
    });
  }

 private:
  // On the strand, once the session ended: a write still waiting for the
  // peer to take it stops there, its stream reset, since a QUIC stream
  // cannot take back what it queued. Packets handed over whole go on.
  void CutWrites() {
    ended_ = true;
    for (auto& [id, stream] : writing_) stream.Reset(0);
    writing_.clear();
  }

  std::shared_ptr<tarvo::quic::QuicConnection> conn_;
  asio::any_io_executor strand_;
  Socksaddr local_;
  Context::Registration session_done_;
  // Strand state: the streams whose packet is still being written.
  bool ended_ = false;
  std::unordered_map<uint64_t, tarvo::quic::QuicStream> writing_;
};

}  // namespace

const Error& ErrInvalidDestination() {
  static const Error e = Error::New("invalid destination address");
  return e;
}

const hysteria2::UDPWire& UDPWire() {
  static const hysteria2::UDPWire wire{
      "TUIC",       65535,   kPacketFixedHeader + 259, &PacketHeaderSize,     &PutHeader,
      &Destination, &Source, &FragmentUDPMessage,      &DecodePacketDatagram, &Check,
      true,         true};
  return wire;
}

std::shared_ptr<hysteria2::DatagramConn> NewStreamPacketConn(
    std::shared_ptr<tarvo::quic::QuicConnection> conn, Socksaddr local) {
  return std::make_shared<StreamPacketConn>(std::move(conn), std::move(local));
}

}  // namespace corvane::vellquic::tuic
