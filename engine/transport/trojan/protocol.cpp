/*
 * Encodes and decodes Trojan requests, addresses and UDP frames, and wraps them in stream and
 * packet connections. Writers first ask AddressLength for the size, which also turns away names
 * that are too long; the Put helpers then fill that space without checking it again. On the client
 * side header_written_ decides whether a write goes through a handshake function or straight on.
 * Packet reading goes through a BufferedStream, as the fields are taken a few bytes at a time.
 */
#include "engine/transport/trojan/protocol.h"

#include <openssl/evp.h>

#include <cstring>
#include <vector>

namespace corvane::trojan {

namespace {

constexpr uint8_t kCRLF[2] = {'\r', '\n'};

Error NameTooLong(const std::string& name) { return Errorf("domain name too long: {} bytes", name.size()); }

// A name that is an IP literal, bracketed or not, is that address.
Socksaddr FromName(std::string name, uint16_t port) {
  std::string_view host = name;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (auto ip = IPAddr::Parse(host)) return Socksaddr(ip->Unmap(), port);
  // A name that does not parse as an address is kept as received, brackets included: host was only
  // a view for the parse.
  return Socksaddr::FromFqdn(std::move(name), port);
}

// Key, CR LF, command, destination, CR LF into `out` (61 + a bytes).
void PutRequest(std::span<uint8_t> out, const HexKey& key, uint8_t command, const Socksaddr& destination,
                size_t address_length) {
  uint8_t* p = out.data();
  p = std::copy(key.begin(), key.end(), p);
  p = std::copy(std::begin(kCRLF), std::end(kCRLF), p);
  *p++ = command;
  // PutAddress does not report how much it wrote, so p moves on by address_length, which has to be
  // AddressLength(destination).
  PutAddress({p, address_length}, destination);
  p += address_length;
  std::copy(std::begin(kCRLF), std::end(kCRLF), p);
}

// Address, length, CR LF into `out` (a + 4 bytes).
void PutFrameHeader(std::span<uint8_t> out, const Socksaddr& address, size_t address_length, size_t length) {
  PutAddress(out.first(address_length), address);
  // High byte first: a length of 200 goes out as 0x00 0xc8.
  out[address_length] = static_cast<uint8_t>(length >> 8);
  out[address_length + 1] = static_cast<uint8_t>(length);
  out[address_length + 2] = kCRLF[0];
  out[address_length + 3] = kCRLF[1];
}

asio::awaitable<Error> WriteAll(adapter::Stream& conn, std::span<const uint8_t> bytes) {
  // The count is dropped, so this relies on Write to take the whole span or return an error.
  auto n = co_await conn.Write(bytes);
  co_return n ? Error() : n.error();
}

}  // namespace

HexKey Key(std::string_view password) {
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(password.data(), password.size(), digest, &n, EVP_sha224(), nullptr);
  static constexpr char kDigits[] = "0123456789abcdef";
  HexKey key;
  // Each digest byte gives two digits, high half first: 0xd6 becomes 'd' then '6'. The 28 bytes of
  // SHA-224 fill the 56 characters.
  for (size_t i = 0; i < kKeyLength / 2; ++i) {
    key[2 * i] = static_cast<uint8_t>(kDigits[digest[i] >> 4]);
    key[2 * i + 1] = static_cast<uint8_t>(kDigits[digest[i] & 0x0f]);
  }
  return key;
}

Result<size_t> AddressLength(const Socksaddr& address) {
  if (address.IsIP()) return size_t{address.addr.Is4() ? 1 + 4 + 2 : 1 + 16 + 2};
  // The length goes on the wire as one byte. PutAddress casts the size without a check and depends
  // on this one.
  if (address.fqdn.size() > 255) return NameTooLong(address.fqdn);
  return 1 + 1 + address.fqdn.size() + 2;
}

void PutAddress(std::span<uint8_t> out, const Socksaddr& address) {
  uint8_t* p = out.data();
  if (address.IsIP() && address.addr.Is4()) {
    *p++ = 1;
    const auto b = address.addr.As4();
    p = std::copy(b.begin(), b.end(), p);
  } else if (address.IsIP()) {
    *p++ = 4;
    const auto b = address.addr.As16();
    p = std::copy(b.begin(), b.end(), p);
  } else {
    *p++ = 3;
    *p++ = static_cast<uint8_t>(address.fqdn.size());
    p = std::copy(address.fqdn.begin(), address.fqdn.end(), p);
  }
  *p++ = static_cast<uint8_t>(address.port >> 8);
  *p = static_cast<uint8_t>(address.port);
}

asio::awaitable<Result<Socksaddr>> ReadAddress(bufio::BufferedStream& in) {
  auto type = co_await in.ReadByte();
  if (!type) co_return type.error();
  // A one-byte length cannot announce more than 255, so the name read below fits without a bounds
  // check.
  uint8_t buf[255];
  Socksaddr out;
  switch (*type) {
    case 1: {
      if (Error err = co_await in.ReadFull({buf, 4})) co_return err;
      std::array<uint8_t, 4> b;
      std::memcpy(b.data(), buf, 4);
      out = Socksaddr(IPAddr::From4(b), 0);
      break;
    }
    case 4: {
      if (Error err = co_await in.ReadFull({buf, 16})) co_return err;
      std::array<uint8_t, 16> b;
      std::memcpy(b.data(), buf, 16);
      out = Socksaddr(IPAddr::From16(b).Unmap(), 0);
      break;
    }
    case 3: {
      auto n = co_await in.ReadByte();
      if (!n) co_return n.error();
      if (Error err = co_await in.ReadFull({buf, *n})) co_return err;
      out = FromName(std::string(reinterpret_cast<const char*>(buf), *n), 0);
      break;
    }
    default:
      // The size of an unknown form is not known either, so nothing after the type byte can be
      // skipped and the stream is out of step from here on.
      co_return Errorf("unknown socksaddr family {}", *type);
  }
  uint8_t port[2];
  if (Error err = co_await in.ReadFull(port)) co_return err;
  out.port = static_cast<uint16_t>(port[0] << 8 | port[1]);
  co_return out;
}

asio::awaitable<Error> ClientHandshake(adapter::Stream& conn, const HexKey& key, const Socksaddr& destination,
                                       std::span<const uint8_t> payload) {
  auto a = AddressLength(destination);
  if (!a) co_return a.error();
  const size_t header = kKeyLength + 2 + 1 + *a + 2;
  std::vector<uint8_t> out(header + payload.size());
  PutRequest(out, key, kCommandTCP, destination, *a);
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!payload.empty()) std::memcpy(out.data() + header, payload.data(), payload.size());
  co_return Wrap(co_await WriteAll(conn, out), "write request");
}

asio::awaitable<Error> ClientHandshakeBuffer(adapter::Stream& conn, const HexKey& key,
                                             const Socksaddr& destination, adapter::PacketBuffer payload) {
  auto a = AddressLength(destination);
  if (!a) co_return a.error();
  const size_t header = kKeyLength + 2 + 1 + *a + 2;
  if (payload.Headroom() < header)
    co_return co_await ClientHandshake(conn, key, destination, payload.Bytes());
  PutRequest(payload.ExtendHeader(header), key, kCommandTCP, destination, *a);
  co_return Wrap(co_await WriteAll(conn, payload.Bytes()), "write request");
}

asio::awaitable<Error> ClientHandshakePacket(adapter::Stream& conn, const HexKey& key,
                                             const Socksaddr& destination, adapter::PacketBuffer payload) {
  auto a = AddressLength(destination);
  if (!a) co_return a.error();
  const size_t request = kKeyLength + 2 + 1 + *a + 2;
  const size_t header = request + *a + 4;
  // Taken before ExtendHeader grows the buffer: the frame's length counts the payload alone.
  const size_t length = payload.size();
  if (payload.Headroom() >= header) {
    auto out = payload.ExtendHeader(header);
    PutRequest(out, key, kCommandUDP, destination, *a);
    PutFrameHeader(out.subspan(request), destination, *a, length);
    co_return Wrap(co_await WriteAll(conn, payload.Bytes()), "write payload");
  }
  std::vector<uint8_t> out(header);
  PutRequest(out, key, kCommandUDP, destination, *a);
  PutFrameHeader(std::span(out).subspan(request), destination, *a, length);
  if (Error err = co_await WriteAll(conn, out)) co_return Wrap(err, "write request");
  co_return Wrap(co_await WriteAll(conn, payload.Bytes()), "write payload");
}

asio::awaitable<Result<Socksaddr>> ReadPacket(bufio::BufferedStream& in, adapter::PacketBuffer& buf) {
  auto address = co_await ReadAddress(in);
  if (!address) co_return Wrap(address.error(), "read destination");
  uint8_t length_bytes[2];
  if (Error err = co_await in.ReadFull(length_bytes)) co_return Wrap(err, "read chunk length");
  const size_t length = static_cast<size_t>(length_bytes[0] << 8 | length_bytes[1]);
  uint8_t crlf[2];
  // The two bytes are consumed but not compared with CR LF.
  if (Error err = co_await in.ReadFull(crlf)) co_return Wrap(err, "skip crlf");
  // With 100 bytes of room and a length of 200, kept is 100 and the loop below discards the other
  // 100.
  const size_t kept = std::min(length, buf.Tailroom());
  if (Error err = co_await in.ReadFull(buf.FreeTail().first(kept))) co_return Wrap(err, "read packet");
  // The buffer grows only once the kept bytes are in, so an error up to here leaves its size
  // unchanged.
  buf.Extend(kept);
  for (size_t rest = length - kept; rest > 0;) {
    uint8_t skip[512];
    const size_t n = std::min(rest, sizeof(skip));
    if (Error err = co_await in.ReadFull({skip, n})) co_return Wrap(err, "read packet");
    rest -= n;
  }
  co_return *address;
}

asio::awaitable<Error> WritePacket(adapter::Stream& conn, adapter::PacketBuffer buf,
                                   const Socksaddr& address) {
  auto a = AddressLength(address);
  if (!a) co_return a.error();
  const size_t header = *a + 4;
  // The frame's length field has 16 bits; a larger size would lose its high bits and put the
  // reader out of step.
  if (buf.size() > 0xffff) co_return Errorf("packet too large: {} bytes", buf.size());
  if (buf.Headroom() < header) {
    // The copy is made with exactly the head room that the header needs, so the frame still leaves
    // in one write.
    auto copy = adapter::PacketBuffer::New(buf.size(), header);
    copy.Append(buf.Bytes());
    buf = std::move(copy);
  }
  const size_t length = buf.size();
  PutFrameHeader(buf.ExtendHeader(header), address, *a, length);
  co_return Wrap(co_await WriteAll(conn, buf.Bytes()), "write packet");
}

asio::awaitable<Result<size_t>> ClientConn::Write(std::span<const uint8_t> buf) {
  if (header_written_) co_return co_await inner_->Write(buf);
  if (Error err = co_await ClientHandshake(*inner_, key_, destination_, buf)) co_return err;
  // Reached only on success: after a failed handshake the next write starts again with the whole
  // request. The count returned covers the caller's bytes, not the header's.
  header_written_ = true;
  co_return buf.size();
}

asio::awaitable<Error> ClientConn::WriteBuffer(adapter::PacketBuffer buf) {
  if (header_written_) co_return co_await inner_->WriteBuffer(std::move(buf));
  Error err = co_await ClientHandshakeBuffer(*inner_, key_, destination_, std::move(buf));
  if (!err) header_written_ = true;
  co_return err;
}

// The base and the reader share one stream. Reads have to go through reader_, which may hold bytes
// already taken from the stream; writes go straight to inner_.
ClientPacketConn::ClientPacketConn(adapter::StreamPtr conn, const HexKey& key)
    : ForwardingConn(conn), reader_(conn), key_(key) {}

asio::awaitable<Result<Socksaddr>> ClientPacketConn::ReadPacket(adapter::PacketBuffer& buf) {
  co_return co_await trojan::ReadPacket(reader_, buf);
}

asio::awaitable<Error> ClientPacketConn::WritePacket(adapter::PacketBuffer buf, Socksaddr destination) {
  if (header_written_) co_return co_await trojan::WritePacket(*inner_, std::move(buf), destination);
  // Set before the write: a failed request is not sent again, the next
  // datagram goes out as a bare frame.
  header_written_ = true;
  co_return co_await ClientHandshakePacket(*inner_, key_, destination, std::move(buf));
}

size_t ClientPacketConn::FrontHeadroom() const {
  // 320 + 263 = 583 bytes before the first datagram, 263 afterwards. Callers should ask again for
  // each buffer, since the answer changes.
  return header_written_ ? kPacketHeadroom : kRequestHeadroom + kPacketHeadroom;
}

asio::awaitable<Result<Socksaddr>> PacketConn::ReadPacket(adapter::PacketBuffer& buf) {
  co_return co_await trojan::ReadPacket(*reader_, buf);
}

asio::awaitable<Error> PacketConn::WritePacket(adapter::PacketBuffer buf, Socksaddr destination) {
  // This side has no request to send, so even the first packet is a bare frame.
  co_return co_await trojan::WritePacket(*reader_, std::move(buf), destination);
}

asio::awaitable<Result<size_t>> ReplayStream::Read(std::span<uint8_t> buf) {
  // A read does not mix held and fresh bytes: with 10 bytes held and room for 4, reads return 4, 4
  // and 2, and the next one goes to the inner stream.
  if (taken_ == head_.size()) co_return co_await inner_->Read(buf);
  const size_t n = std::min(buf.size(), head_.size() - taken_);
  std::memcpy(buf.data(), head_.data() + taken_, n);
  taken_ += n;
  co_return n;
}

}  // namespace corvane::trojan
