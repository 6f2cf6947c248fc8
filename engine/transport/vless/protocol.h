#pragma once
// The VLESS wire format: the request (version, UUID, addons with the flow,
// command, destination), the server's short response, datagrams framed by
// their length, the packet-address framing, and the client and server
// connections that speak them.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/uuid.h"
#include "engine/adapter/conn.h"
#include "engine/adapter/forwarding.h"
#include "engine/common/bufio/buffered.h"

namespace corvane::vless {

namespace asio = boost::asio;
using tarvo::Uuid;

inline constexpr uint8_t kVersion = 0;
enum Command : uint8_t { kCommandTCP = 1, kCommandUDP = 2, kCommandMux = 3 };
inline constexpr std::string_view kFlowVision = "xtls-rprx-vision";
// A packet flow to this name carries each datagram's own destination in
// front of it (the packet-address framing); clients and servers share it.
inline constexpr std::string_view kPacketAddrName = "packet-addr.corvane.internal";

// The address form of VLESS and VMess: port (big-endian), type (1 IPv4, 2
// domain, 3 IPv6), address. A domain over 255 bytes cannot be written.
Result<size_t> AddressPortLength(const Socksaddr& address);
void PutAddressPort(std::span<uint8_t> out, const Socksaddr& address);
asio::awaitable<Result<Socksaddr>> ReadAddressPort(bufio::BufferedStream& in);

struct Request {
  Uuid uuid{};
  std::string flow;
  uint8_t command = kCommandTCP;
  Socksaddr destination;  // none for the multiplex command
};
Result<std::vector<uint8_t>> EncodeRequest(const Request& request);
asio::awaitable<Result<Request>> ReadRequest(bufio::BufferedStream& in);

// The client's stream: the request leaves with the first write, and the
// server's response header is taken off before the first read.
class ClientConn final : public adapter::ForwardingStream {
 public:
  ClientConn(adapter::StreamPtr conn, Request request);
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override;
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override;
  bool NeedHandshake() const override { return !request_sent_; }
  bool ReaderReplaceable() const override { return response_read_ && reader_->Buffered() == 0; }
  bool WriterReplaceable() const override { return request_sent_; }

 private:
  std::shared_ptr<bufio::BufferedStream> reader_;
  Request request_;
  bool request_sent_ = false;
  bool response_read_ = false;
};

// The server's side of a stream: its response header leaves with the first
// write.
class ServerConn final : public adapter::ForwardingStream {
 public:
  using ForwardingStream::ForwardingStream;
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override;
  bool WriterReplaceable() const override { return response_sent_; }

 private:
  bool response_sent_ = false;
};

// Datagrams of one UDP request, each framed by its 2-byte length, all to
// and from the request's destination. On the client the request leaves with
// the first datagram and the response header is read before the first; on
// the server the response header leaves with the first datagram.
class PacketConn final : public adapter::ForwardingConn<adapter::PacketConn, adapter::Stream> {
 public:
  // Client side: `request` is sent with the first datagram.
  static std::shared_ptr<PacketConn> Client(adapter::StreamPtr conn, Request request);
  // Server side over the stream the request was read from.
  static std::shared_ptr<PacketConn> Server(std::shared_ptr<bufio::BufferedStream> conn,
                                            Socksaddr destination);

  asio::awaitable<Result<Socksaddr>> ReadPacket(adapter::PacketBuffer& buf) override;
  asio::awaitable<Error> WritePacket(adapter::PacketBuffer buf, Socksaddr destination) override;
  size_t FrontHeadroom() const override;

 private:
  PacketConn(adapter::StreamPtr conn, std::shared_ptr<bufio::BufferedStream> reader, Socksaddr destination)
      : ForwardingConn(std::move(conn)), reader_(std::move(reader)), destination_(std::move(destination)) {}
  std::shared_ptr<bufio::BufferedStream> reader_;
  Socksaddr destination_;
  std::optional<std::vector<uint8_t>> request_;  // the client's, until sent
  Error request_error_;                          // a request that cannot be written
  bool client_ = false;
  bool header_pending_ = false;  // the client's response header to read, or the server's to write
};

// Each datagram with its own IPv4 or IPv6 destination in front: family
// (1 IPv4, 2 IPv6), address, port.
class PacketAddrConn final : public adapter::ForwardingPacketConn {
 public:
  using ForwardingPacketConn::ForwardingPacketConn;
  asio::awaitable<Result<Socksaddr>> ReadPacket(adapter::PacketBuffer& buf) override;
  asio::awaitable<Error> WritePacket(adapter::PacketBuffer buf, Socksaddr destination) override;
  size_t FrontHeadroom() const override { return inner_->FrontHeadroom() + 19; }
};

// A packet flow to the packet-address name: its connection in that framing,
// the destination cleared (each datagram names its own); null for any other.
inline adapter::PacketConnPtr TakePacketAddress(const adapter::PacketConnPtr& conn, Socksaddr& destination) {
  if (destination.fqdn != kPacketAddrName) return nullptr;
  destination = Socksaddr();
  return std::make_shared<PacketAddrConn>(conn);
}

// UDP over the multiplex command, one session per connection: every frame
// names the datagram's destination (or source), domain names included.
class XUDPConn final : public adapter::ForwardingConn<adapter::PacketConn, adapter::Stream> {
 public:
  // Sends the request at once.
  static asio::awaitable<Result<std::shared_ptr<XUDPConn>>> Client(adapter::StreamPtr conn, Request request);
  // The frames alone, over a stream that carries a request of its own (the
  // VMess multiplex command).
  static std::shared_ptr<XUDPConn> Frames(adapter::StreamPtr conn);
  asio::awaitable<Result<Socksaddr>> ReadPacket(adapter::PacketBuffer& buf) override;
  asio::awaitable<Error> WritePacket(adapter::PacketBuffer buf, Socksaddr destination) override;
  size_t FrontHeadroom() const override { return 2 + 5 + 259 + 2; }

 private:
  explicit XUDPConn(adapter::StreamPtr conn)
      : ForwardingConn(conn), reader_(std::make_shared<bufio::BufferedStream>(conn)) {}
  std::shared_ptr<bufio::BufferedStream> reader_;
  // Where the session's first datagram went: the source of replies that
  // name none (some servers name it only in their first frame, or never).
  Socksaddr first_destination_;
  bool response_read_ = false;
  bool first_sent_ = false;
};

// One Mux.Cool frame as read: what the tests and the server take apart.
struct MuxFrame {
  uint16_t session = 0;
  uint8_t status = 0;   // 1 new, 2 keep, 3 end, 4 keep-alive
  uint8_t option = 0;   // 0x01 data follows
  uint8_t network = 0;  // 1 TCP, 2 UDP; 0 when the frame names none
  Socksaddr address;
};
inline constexpr uint8_t kMuxNew = 1, kMuxKeep = 2, kMuxEnd = 3, kMuxKeepAlive = 4;
inline constexpr uint8_t kMuxData = 0x01;
inline constexpr uint8_t kMuxTCP = 1, kMuxUDP = 2;
// Reads one frame's metadata; the data, when the option says so, follows
// as a 2-byte length and the bytes.
asio::awaitable<Result<MuxFrame>> ReadMuxFrame(bufio::BufferedStream& in);
// Metadata (with network and address when `with_address`) and data, into
// the buffer's head room; the buffer is then the whole frame.
Error PutMuxFrame(adapter::PacketBuffer& buf, const MuxFrame& frame, bool with_address);

}  // namespace corvane::vless
