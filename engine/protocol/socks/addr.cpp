/*
 * Encodes and decodes the address, name and port form that SOCKS messages and UDP headers carry.
 * AddrLen fixes the encoded size and PutAddr fills exactly that many bytes, so the two must change
 * together; AppendAddr joins them for a growing buffer. Decoding exists twice: ParseAddr works on
 * bytes already in memory, ReadAddr pulls them from a stream, and both accept the same three
 * address types.
 */
#include "engine/protocol/socks/addr.h"

#include <algorithm>
#include <cstring>

#include "engine/adapter/conn.h"
#include "engine/common/bufio/buffered.h"

namespace corvane::socks {

namespace {
Socksaddr FromFqdn(std::string name, uint16_t port) {
  // A name that is an IP literal is that address.
  return Socksaddr::FromHostPort(name, port);
}
}  // namespace

// IPv4 takes 1 + 4 + 2 = 7 bytes and IPv6 takes 19. A name adds a length byte, so one of 11
// characters takes 1 + 1 + 11 + 2 = 15.
size_t AddrLen(const Socksaddr& a) {
  IPAddr ip = a.addr.Unmap();
  if (ip.Is4()) return 1 + 4 + 2;
  if (ip.Is6()) return 1 + 16 + 2;
  return 1 + 1 + std::min<size_t>(a.fqdn.size(), 255) + 2;
}

void AppendAddr(std::vector<uint8_t>& out, const Socksaddr& a) {
  size_t at = out.size();
  out.resize(at + AddrLen(a));
  PutAddr(std::span<uint8_t>(out).subspan(at), a);
}

// Nothing here checks bounds, so `out` must hold AddrLen(a) bytes. The port goes high byte first:
// 443 is written as 1, 187.
void PutAddr(std::span<uint8_t> out, const Socksaddr& a) {
  IPAddr ip = a.addr.Unmap();
  uint8_t* p = out.data();
  if (ip.Is4()) {
    *p++ = 1;
    auto b = ToAsio(ip).to_v4().to_bytes();
    p = std::copy(b.begin(), b.end(), p);
  } else if (ip.Is6()) {
    *p++ = 4;
    auto b = ToAsio(ip).to_v6().to_bytes();
    p = std::copy(b.begin(), b.end(), p);
  } else {
    *p++ = 3;
    // The length is a single byte, so a longer name is cut at 255. The client rejects such names
    // before encoding, since a cut name would mean another host.
    size_t n = std::min<size_t>(a.fqdn.size(), 255);
    *p++ = static_cast<uint8_t>(n);
    p = std::copy(a.fqdn.begin(), a.fqdn.begin() + n, p);
  }
  *p++ = static_cast<uint8_t>(a.port >> 8);
  *p = static_cast<uint8_t>(a.port);
}

// Each case checks for its address plus the two port bytes before it assigns `out`, so a short
// input leaves `out` unchanged and the port read at the end stays in bounds. A 3-byte name uses 1
// + 1 + 3 + 2 = 7 bytes.
Result<size_t> ParseAddr(std::span<const uint8_t> in, Socksaddr& out) {
  if (in.empty()) return Error::New("read address type: EOF");
  size_t pos = 1;
  switch (in[0]) {
    case 1: {
      if (in.size() < pos + 4 + 2) return Error::New("read ipv4 address: unexpected EOF");
      boost::asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &in[pos], 4);
      out = Socksaddr(FromAsio(boost::asio::ip::address(boost::asio::ip::address_v4(b))), 0);
      pos += 4;
      break;
    }
    case 4: {
      if (in.size() < pos + 16 + 2) return Error::New("read ipv6 address: unexpected EOF");
      boost::asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &in[pos], 16);
      out = Socksaddr(FromAsio(boost::asio::ip::address(boost::asio::ip::address_v6(b))).Unmap(), 0);
      pos += 16;
      break;
    }
    case 3: {
      if (in.size() < pos + 1) return Error::New("read fqdn: unexpected EOF");
      size_t n = in[pos++];
      if (in.size() < pos + n + 2) return Error::New("read fqdn: unexpected EOF");
      out = FromFqdn(std::string(reinterpret_cast<const char*>(&in[pos]), n), 0);
      pos += n;
      break;
    }
    default:
      return Errorf("unknown address family: {}", in[0]);
  }
  out.port = static_cast<uint16_t>(in[pos] << 8 | in[pos + 1]);
  return pos + 2;
}

// Consumes exactly the address and port, so bytes that follow them stay in the stream for the
// caller.
boost::asio::awaitable<Result<Socksaddr>> ReadAddr(bufio::BufferedStream& in) {
  auto t = co_await in.ReadByte();
  if (!t) co_return Wrap(t.error(), "read address type");
  Socksaddr out;
  // Fits the longest name, because a one-byte length cannot exceed 255.
  uint8_t buf[256];
  switch (*t) {
    case 1: {
      if (Error err = co_await in.ReadFull({buf, 4})) co_return Wrap(err, "read ipv4 address");
      boost::asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), buf, 4);
      out = Socksaddr(FromAsio(boost::asio::ip::address(boost::asio::ip::address_v4(b))), 0);
      break;
    }
    case 4: {
      if (Error err = co_await in.ReadFull({buf, 16})) co_return Wrap(err, "read ipv6 address");
      boost::asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), buf, 16);
      out = Socksaddr(FromAsio(boost::asio::ip::address(boost::asio::ip::address_v6(b))).Unmap(), 0);
      break;
    }
    case 3: {
      auto n = co_await in.ReadByte();
      if (!n) co_return Wrap(n.error(), "read fqdn");
      if (Error err = co_await in.ReadFull({buf, *n})) co_return Wrap(err, "read fqdn");
      out = FromFqdn(std::string(reinterpret_cast<const char*>(buf), *n), 0);
      break;
    }
    default:
      co_return Errorf("unknown address family: {}", *t);
  }
  if (Error err = co_await in.ReadFull({buf, 2})) co_return Wrap(err, "read port");
  out.port = static_cast<uint16_t>(buf[0] << 8 | buf[1]);
  co_return out;
}

boost::asio::awaitable<Error> WriteAll(adapter::Stream& s, std::vector<uint8_t> bytes) {
  auto r = co_await s.Write(bytes);
  co_return r ? Error() : r.error();
}

}  // namespace corvane::socks
