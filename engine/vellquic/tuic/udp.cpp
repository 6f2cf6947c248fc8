#include "engine/vellquic/tuic/udp.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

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

class StreamPacketConn final : public hysteria2::DatagramConn {
 public:
  StreamPacketConn(std::shared_ptr<tarvo::quic::QuicConnection> conn, Socksaddr local)
      : conn_(std::move(conn)), strand_(conn_->executor()), local_(std::move(local)) {}
  asio::any_io_executor Strand() const override { return strand_; }
  // Opened here, so that a peer that allows no more streams fails the
  // write; written in the background, so that a session's writes never wait.
  Error SendDatagram(std::span<const uint8_t> payload) override {
    auto stream = tarvo::quic::OpenStreamNow(*conn_, false);
    if (!stream) return stream.error();
    auto bytes = std::make_shared<std::vector<uint8_t>>(payload.begin(), payload.end());
    asio::co_spawn(
        strand_,
        [stream = std::move(*stream), bytes]() mutable -> asio::awaitable<void> {
          (void)co_await stream.Write(*bytes, true);
        },
        asio::detached);
    return {};
  }
  Socksaddr LocalAddr() const override { return local_; }
  bool Reliable() const override { return true; }

 private:
  std::shared_ptr<tarvo::quic::QuicConnection> conn_;
  asio::any_io_executor strand_;
  Socksaddr local_;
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
