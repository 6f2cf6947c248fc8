/*
 * Turns TUIC messages into bytes and back. Outgoing messages are built in one buffer; incoming
 * packets are decoded either from a whole datagram or piece by piece from a stream, and both ways
 * must accept the same format. Addresses travel through this code as host text plus port, where an
 * empty host stands for no address, as in the fragments after the first. Numbers of two bytes are
 * written high byte first.
 */
#include "engine/vellquic/tuic/protocol.h"

#include <cstring>

#include "engine/adapter/conn.h"
#include "quic/connection.h"

namespace corvane::vellquic::tuic {

namespace {

using hysteria2::protocol::ReadFull;

const Error& ErrFqdnTooLong() {
  static const Error e = Error::New("fqdn too long");
  return e;
}

// Call it right after the read that failed, on the same reader: nothing left gives a plain EOF,
// leftover bytes mean a field was cut in the middle.
Error Short(const tarvo::quic::Reader& r) {
  return r.remaining() == 0 ? adapter::ErrEOF() : hysteria2::protocol::ErrUnexpectedEOF();
}

// A name that is an address literal, also an IPv6 one in brackets.
std::optional<IPAddr> Literal(std::string_view name) {
  // The brackets come off only when something stands between them: "[::1]" becomes "::1", while
  // "[]" stays a name.
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  return IPAddr::Parse(name);
}

std::string HostOf(const IPAddr& ip) { return ip.Unmap().String(); }

}  // namespace

// Must agree with PutAddress byte for byte, since buffers are sized by it. The type takes 1 byte
// and the port 2, giving 1+4+2=7 for IPv4 and 1+16+2=19 for IPv6. A name adds a length byte, so
// example.test takes 12+4=16. No address is the type byte alone.
size_t AddressSize(std::string_view host) {
  if (host.empty()) return 1;
  if (auto ip = IPAddr::Parse(host)) return ip->Is4() ? 7 : 19;
  return host.size() + 4;
}

// Writes without a bounds check: p needs room for AddressSize(host) bytes, and a name may have at
// most 255, because its length goes into one byte.
void PutAddress(uint8_t* p, std::string_view host, uint16_t port) {
  if (host.empty()) {
    // The port is not written, so an empty host loses it.
    p[0] = kAddressNone;
    return;
  }
  size_t n;
  if (auto ip = IPAddr::Parse(host)) {
    if (ip->Is4()) {
      auto bytes = ip->As4();
      p[0] = kAddressIPv4;
      std::memcpy(p + 1, bytes.data(), 4);
      n = 5;
    } else {
      p[0] = kAddressIPv6;
      std::memcpy(p + 1, ip->As16().data(), 16);
      n = 17;
    }
  } else {
    p[0] = kAddressFqdn;
    p[1] = uint8_t(host.size());
    std::memcpy(p + 2, host.data(), host.size());
    n = 2 + host.size();
  }
  // Port 443 is written as 1, 187.
  p[n] = uint8_t(port >> 8);
  p[n + 1] = uint8_t(port);
}

Error WriteAddress(std::vector<uint8_t>& out, std::string_view host, uint16_t port) {
  // The limit holds for names only, as literals are written in binary. It is checked before out
  // grows, so a refused address leaves the buffer as it was.
  if (!host.empty() && !IPAddr::Parse(host) && host.size() >= 256) return ErrFqdnTooLong();
  size_t at = out.size();
  out.resize(at + AddressSize(host));
  PutAddress(out.data() + at, host, port);
  return {};
}

// Goes by way of text: an IP address is printed here and parsed again when it is written.
Error WriteAddress(std::vector<uint8_t>& out, const Socksaddr& address) {
  return WriteAddress(out, HostText(address), address.port);
}

// After an error host may already have changed while port has not, so the callers read into locals
// and copy on success. A missing type byte gives a bare EOF; later errors name the part that was
// cut.
Error ReadAddress(tarvo::quic::Reader& r, std::string& host, uint16_t& port) {
  auto type = r.U8();
  if (!type) return adapter::ErrEOF();
  switch (*type) {
    case kAddressNone:
      host.clear();
      port = 0;
      return {};
    case kAddressIPv4: {
      auto b = r.Bytes(4);
      if (!b) return Wrap(Short(r), "read ipv4 address");
      host = HostOf(IPAddr::From4({(*b)[0], (*b)[1], (*b)[2], (*b)[3]}));
      break;
    }
    case kAddressIPv6: {
      auto b = r.Bytes(16);
      if (!b) return Wrap(Short(r), "read ipv6 address");
      std::array<uint8_t, 16> a;
      std::memcpy(a.data(), b->data(), 16);
      host = HostOf(IPAddr::From16(a));
      break;
    }
    case kAddressFqdn: {
      auto n = r.U8();
      if (!n) return Wrap(adapter::ErrEOF(), "read fqdn");
      auto b = r.Bytes(*n);
      if (!b) return Wrap(Short(r), "read fqdn");
      std::string_view name(reinterpret_cast<const char*>(b->data()), b->size());
      // A literal sent as a name is treated as the address it spells, so both encodings of one
      // address give the same host text.
      if (auto ip = Literal(name)) {
        host = HostOf(*ip);
      } else {
        host.assign(name);
      }
      break;
    }
    default:
      return Error::New("unknown address family: " + std::to_string(*type));
  }
  auto p = r.U16();
  if (!p) return Wrap(Short(r), "read port");
  // An empty name names nothing: the empty address, whatever the port.
  port = host.empty() ? 0 : *p;
  return {};
}

// The stream twin of the reader above; a change to the format has to be made in both. The
// arguments are references, so they must outlive the await.
asio::awaitable<Error> ReadAddress(const ReadFunc& r, std::string& host, uint16_t& port) {
  uint8_t type = 0;
  if (Error err = co_await ReadFull(r, {&type, 1})) co_return err;
  switch (type) {
    case kAddressNone:
      host.clear();
      port = 0;
      co_return Error();
    case kAddressIPv4: {
      std::array<uint8_t, 4> a;
      if (Error err = co_await ReadFull(r, a)) co_return Wrap(err, "read ipv4 address");
      host = HostOf(IPAddr::From4(a));
      break;
    }
    case kAddressIPv6: {
      std::array<uint8_t, 16> a;
      if (Error err = co_await ReadFull(r, a)) co_return Wrap(err, "read ipv6 address");
      host = HostOf(IPAddr::From16(a));
      break;
    }
    case kAddressFqdn: {
      uint8_t n = 0;
      if (Error err = co_await ReadFull(r, {&n, 1})) co_return Wrap(err, "read fqdn");
      std::string name(n, '\0');
      if (Error err = co_await ReadFull(r, {reinterpret_cast<uint8_t*>(name.data()), name.size()})) {
        co_return Wrap(err, "read fqdn");
      }
      if (auto ip = Literal(name)) {
        host = HostOf(*ip);
      } else {
        host = std::move(name);
      }
      break;
    }
    default:
      co_return Error::New("unknown address family: " + std::to_string(type));
  }
  uint8_t b[2];
  if (Error err = co_await ReadFull(r, b)) co_return Wrap(err, "read port");
  port = host.empty() ? 0 : uint16_t(b[0] << 8 | b[1]);
  co_return Error();
}

// The reverse of HostText. An empty host gives the empty address, and the port is ignored.
Socksaddr AddressOf(const std::string& host, uint16_t port) {
  if (host.empty()) return Socksaddr();
  if (auto ip = IPAddr::Parse(host)) return Socksaddr(*ip, port);
  return Socksaddr::FromFqdn(host, port);
}

// An address with neither IP nor name gives empty text, which is written as no address.
std::string HostText(const Socksaddr& address) {
  if (address.IsIP()) return address.addr.String();
  return address.fqdn;
}

// Uses the TLS exporter with the UUID's raw bytes as label and the password as context. Both ends
// of a connection derive the same token if they hold the same password, and it is of no use on
// another connection. Only the UUID and the token are sent.
asio::awaitable<Result<std::vector<uint8_t>>> AuthToken(tarvo::quic::QuicConnection& conn,
                                                        const tarvo::Uuid& uuid, std::string_view password) {
  std::vector<uint8_t> label(uuid.begin(), uuid.end());
  std::vector<uint8_t> context(password.begin(), password.end());
  co_return co_await conn.ExportKeyingMaterial(std::move(label), std::move(context), kTokenLen);
}

std::vector<uint8_t> EncodeAuthenticate(const tarvo::Uuid& uuid, std::span<const uint8_t> token) {
  std::vector<uint8_t> out{kVersion, kCommandAuthenticate};
  out.insert(out.end(), uuid.begin(), uuid.end());
  out.insert(out.end(), token.begin(), token.end());
  // Fixes the message's length whatever the token's: a shorter one is filled up with zeros, a
  // longer one is cut.
  out.resize(kAuthenticateLen);
  return out;
}

// The payload follows the address with no length of its own. The one failure is a name too long to
// encode.
Result<std::vector<uint8_t>> EncodeConnect(const Socksaddr& destination, std::span<const uint8_t> payload) {
  std::vector<uint8_t> out{kVersion, kCommandConnect};
  if (Error err = WriteAddress(out, destination)) return err;
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Association 9 gives the bytes 5, 3, 0, 9.
std::vector<uint8_t> EncodeDissociate(uint16_t association_id) {
  return {kVersion, kCommandDissociate, uint8_t(association_id >> 8), uint8_t(association_id)};
}

std::vector<uint8_t> EncodeHeartbeat() { return {kVersion, kCommandHeartbeat}; }

// The fixed part is 10 bytes, so a packet to an IPv4 address has a header of 17, and 100 bytes of
// data make 117 on the wire.
size_t PacketHeaderSize(std::string_view host) { return kPacketFixedHeader + AddressSize(host); }

// out must hold at least PacketHeaderSize(host) bytes. The length field has 16 bits, so
// data_length may not exceed 65535.
void PutPacketHeader(std::span<uint8_t> out, uint16_t association_id, uint16_t packet_id,
                     uint8_t fragment_total, uint8_t fragment_id, std::string_view host, uint16_t port,
                     size_t data_length) {
  uint8_t* p = out.data();
  p[0] = kVersion;
  p[1] = kCommandPacket;
  p[2] = uint8_t(association_id >> 8);
  p[3] = uint8_t(association_id);
  p[4] = uint8_t(packet_id >> 8);
  p[5] = uint8_t(packet_id);
  p[6] = fragment_total;
  p[7] = fragment_id;
  p[8] = uint8_t(data_length >> 8);
  p[9] = uint8_t(data_length);
  PutAddress(p + kPacketFixedHeader, host, port);
}

std::vector<uint8_t> PackUDPMessage(const UDPMessage& msg) {
  size_t header = PacketHeaderSize(msg.destination);
  std::vector<uint8_t> out(header + msg.data.size());
  // The ID is narrowed to 16 bits, which loses nothing for IDs handed out by the client's
  // Register.
  PutPacketHeader(out, uint16_t(msg.session_id), msg.packet_id, msg.fragment_total, msg.fragment_id,
                  msg.destination, msg.port, msg.data.size());
  // Empty data may come with a null pointer, which memcpy does not allow.
  if (!msg.data.empty()) std::memcpy(out.data() + header, msg.data.data(), msg.data.size());
  return out;
}

namespace {

// The packet from the bytes of msg.datagram after `offset`.
Error DecodeAt(UDPMessage& msg, size_t offset) {
  // data will point into msg.datagram, so a payload held from an earlier stream read is let go.
  // The datagram must then stay unchanged for as long as data is used.
  msg.hold.reset();
  tarvo::quic::Reader r(std::span<const uint8_t>(msg.datagram).subspan(offset));
  auto association = r.U16();
  auto packet = r.U16();
  auto total = r.U8();
  auto id = r.U8();
  auto size = r.U16();
  // Testing the last field covers them all: if an earlier read fell short, fewer than two bytes
  // were left, too few for this one as well.
  if (!size) return Short(r);
  std::string host;
  uint16_t port = 0;
  if (Error err = ReadAddress(r, host, port)) return err;
  // The length must match exactly, so trailing bytes are refused just like a packet cut short. The
  // fields of msg are set only after this check.
  if (r.remaining() != *size) return hysteria2::protocol::ErrUnexpectedEOF();
  msg.session_id = *association;
  msg.packet_id = *packet;
  msg.fragment_total = *total;
  msg.fragment_id = *id;
  msg.destination = std::move(host);
  msg.port = port;
  msg.data = r.rest();
  return {};
}

}  // namespace

// Takes a datagram that begins at the association ID, with version and command already removed.
Error DecodeUDPDatagram(UDPMessage& msg, std::vector<uint8_t> datagram) {
  msg.datagram = std::move(datagram);
  return DecodeAt(msg, 0);
}

// Takes the datagram with its two leading bytes. They are checked before the move, so another
// command leaves msg untouched.
Error DecodePacketDatagram(UDPMessage& msg, std::vector<uint8_t> datagram) {
  auto command = DatagramCommand(datagram);
  if (!command) return command.error();
  if (*command != kCommandPacket) return UnknownCommand(*command);
  msg.datagram = std::move(datagram);
  return DecodeAt(msg, 2);
}

// The caller has already read version and command from the stream. On failure msg keeps its old
// values, since it is filled in only at the end.
asio::awaitable<Error> ReadUDPMessage(UDPMessage& msg, const ReadFunc& r) {
  uint8_t fixed[8];
  if (Error err = co_await ReadFull(r, fixed)) co_return err;
  std::string host;
  uint16_t port = 0;
  if (Error err = co_await ReadAddress(r, host, port)) co_return err;
  // Bytes 4 and 176 give 4*256+176=1200. Two bytes cap the allocation below at 65535.
  size_t size = size_t(fixed[6]) << 8 | fixed[7];
  auto payload = std::make_shared<std::vector<uint8_t>>(size);
  if (size > 0) {
    if (Error err = co_await ReadFull(r, *payload)) co_return err;
  }
  msg.session_id = uint16_t(fixed[0] << 8 | fixed[1]);
  msg.packet_id = uint16_t(fixed[2] << 8 | fixed[3]);
  msg.fragment_total = fixed[4];
  msg.fragment_id = fixed[5];
  msg.destination = std::move(host);
  msg.port = port;
  msg.datagram.clear();
  // data is only a view; hold owns the bytes and keeps them alive as the message is passed on. The
  // view has to be taken before payload is moved away.
  msg.data = *payload;
  msg.hold = std::move(payload);
  co_return Error();
}

Result<std::vector<UDPMessage>> FragmentUDPMessage(const UDPMessage& msg, size_t max_packet) {
  // The split reckons with the full header for each piece, though only the first keeps the
  // address. Later pieces therefore stay under the limit: with an IPv4 destination their header is
  // 11 bytes instead of 17.
  auto pieces = hysteria2::FragUDPMessage(msg, max_packet, PacketHeaderSize(msg.destination));
  if (!pieces) return pieces.error();
  for (size_t i = 1; i < pieces->size(); ++i) {
    (*pieces)[i].destination.clear();
    (*pieces)[i].port = 0;
  }
  return pieces;
}

Error CheckVersion(uint8_t version) {
  if (version != kVersion) return Error::New("unknown version " + std::to_string(version));
  return {};
}

Error UnknownCommand(uint8_t command) { return Error::New("unknown command " + std::to_string(command)); }

// The size check comes first because both leading bytes are read below. The command is returned as
// it is, and the caller decides which ones it accepts.
Result<uint8_t> DatagramCommand(std::span<const uint8_t> datagram) {
  if (datagram.size() < 2) return Error::New("invalid message");
  if (Error err = CheckVersion(datagram[0])) return err;
  return datagram[1];
}

}  // namespace corvane::vellquic::tuic
