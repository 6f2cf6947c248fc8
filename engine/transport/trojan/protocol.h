#pragma once
// The Trojan wire format: the key derived from a password, the request that
// opens every stream (sent with the first payload), the UDP frame, and the
// connections that speak them on either side.

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "engine/adapter/conn.h"
#include "engine/adapter/forwarding.h"
#include "engine/common/bufio/buffered.h"

namespace corvane::trojan {

namespace asio = boost::asio;

// The lower-case hex of the password's SHA-224: what a request starts with.
inline constexpr size_t kKeyLength = 56;
using HexKey = std::array<uint8_t, kKeyLength>;
HexKey Key(std::string_view password);

enum Command : uint8_t { kCommandTCP = 1, kCommandUDP = 3, kCommandMux = 127 };

// The longest address: a 255-byte domain with its type, length and port.
inline constexpr size_t kMaxAddressLength = 259;
// Key, CR LF, command, the longest address, CR LF.
inline constexpr size_t kRequestHeadroom = kKeyLength + 2 + 1 + kMaxAddressLength + 2;
// The longest address, the length and CR LF of a UDP frame.
inline constexpr size_t kPacketHeadroom = kMaxAddressLength + 2 + 2;

// The address as it goes on the wire: type 1 for IPv4, 4 for every IPv6
// (IPv4-mapped ones too), 3 for a domain. A domain over 255 bytes cannot be
// written.
Result<size_t> AddressLength(const Socksaddr& address);
// Into the AddressLength(address) bytes of `out`.
void PutAddress(std::span<uint8_t> out, const Socksaddr& address);
// A domain that is an IP literal (bracketed or not) is that address, an
// IPv4-mapped address is IPv4.
asio::awaitable<Result<Socksaddr>> ReadAddress(bufio::BufferedStream& in);

// The stream request with its first payload, in one write. A destination
// that cannot be written fails before any byte is sent.
asio::awaitable<Error> ClientHandshake(adapter::Stream& conn, const HexKey& key, const Socksaddr& destination,
                                       std::span<const uint8_t> payload);
// The same with the header put in the payload buffer's head room; a buffer
// with too little room is copied once.
asio::awaitable<Error> ClientHandshakeBuffer(adapter::Stream& conn, const HexKey& key,
                                             const Socksaddr& destination, adapter::PacketBuffer payload);
// The UDP request and its first frame, which names the destination again:
// one write when the head room takes the whole header, else the header and
// then the payload.
asio::awaitable<Error> ClientHandshakePacket(adapter::Stream& conn, const HexKey& key,
                                             const Socksaddr& destination, adapter::PacketBuffer payload);

// One UDP frame into buf's tail room. A payload longer than the room is cut
// to fit and the rest skipped, as every packet connection does, so the
// stream stays in step. Returns the frame's address.
asio::awaitable<Result<Socksaddr>> ReadPacket(bufio::BufferedStream& in, adapter::PacketBuffer& buf);
// One UDP frame with its header in the buffer's head room, in one write.
asio::awaitable<Error> WritePacket(adapter::Stream& conn, adapter::PacketBuffer buf,
                                   const Socksaddr& address);

// The client's stream: the request leaves with the first write (a write of
// nothing sends it alone); reads pass straight through.
class ClientConn final : public adapter::ForwardingStream {
 public:
  ClientConn(adapter::StreamPtr conn, const HexKey& key, Socksaddr destination)
      : ForwardingStream(std::move(conn)), key_(key), destination_(std::move(destination)) {}

  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override;
  asio::awaitable<Error> WriteBuffer(adapter::PacketBuffer buf) override;
  bool NeedHandshake() const override { return !header_written_; }
  size_t FrontHeadroom() const override {
    return header_written_ ? inner_->FrontHeadroom() : kRequestHeadroom;
  }
  bool WriterReplaceable() const override { return header_written_; }

 private:
  HexKey key_;
  Socksaddr destination_;
  bool header_written_ = false;
};

// The client's UDP flow inside one stream; every datagram names its peer,
// and the first one carries the request.
class ClientPacketConn final : public adapter::ForwardingConn<adapter::PacketConn, adapter::Stream> {
 public:
  ClientPacketConn(adapter::StreamPtr conn, const HexKey& key);

  asio::awaitable<Result<Socksaddr>> ReadPacket(adapter::PacketBuffer& buf) override;
  asio::awaitable<Error> WritePacket(adapter::PacketBuffer buf, Socksaddr destination) override;
  size_t FrontHeadroom() const override;
  bool NeedHandshake() const { return !header_written_; }

 private:
  bufio::BufferedStream reader_;
  HexKey key_;
  bool header_written_ = false;
};

// The same flow on the server: frames name the destination coming in and
// the source going out.
class PacketConn final : public adapter::ForwardingConn<adapter::PacketConn, adapter::Stream> {
 public:
  explicit PacketConn(std::shared_ptr<bufio::BufferedStream> conn)
      : ForwardingConn(conn), reader_(std::move(conn)) {}

  asio::awaitable<Result<Socksaddr>> ReadPacket(adapter::PacketBuffer& buf) override;
  asio::awaitable<Error> WritePacket(adapter::PacketBuffer buf, Socksaddr destination) override;
  size_t FrontHeadroom() const override { return kPacketHeadroom; }

 private:
  std::shared_ptr<bufio::BufferedStream> reader_;
};

// A stream whose first reads return bytes already taken from it.
class ReplayStream final : public adapter::ForwardingStream {
 public:
  ReplayStream(adapter::StreamPtr conn, std::vector<uint8_t> head)
      : ForwardingStream(std::move(conn)), head_(std::move(head)) {}
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override;
  bool ReaderReplaceable() const override { return taken_ == head_.size(); }

 private:
  std::vector<uint8_t> head_;
  size_t taken_ = 0;
};

}  // namespace corvane::trojan
