/*
 * Turns the hellos, requests, responses and UDP messages of the protocol into bytes and back.
 * Integers are big-endian, and text follows a 16-bit length. The stream records are built whole by
 * the encoders and read back through a ReadFunc in exact pieces, so whatever follows a record
 * stays in the stream for the caller. UDP messages are a header and data in one datagram, and
 * UDPWire gathers their functions into the table that the shared hysteria2 session code works
 * with.
 */
#include "engine/vellquic/hysteria/v1/protocol.h"

#include <algorithm>
#include <cstring>

#include "base/big_endian.h"
#include "engine/adapter/conn.h"
#include "quic/varint.h"

namespace corvane::vellquic::hysteria {

namespace {

using hysteria2::protocol::ReadFull;

// The largest length the 16-bit field in front of a text can state.
constexpr size_t kMaxText = 65535;

// Cuts by bytes, so a multi-byte character at the limit may be split.
std::string_view Cut(std::string_view text) { return text.substr(0, std::min(text.size(), kMaxText)); }

// High byte first: port 5353 is 0x14E9 and goes out as 14 E9.
void PutU16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}
void PutU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(v >> shift));
}
void PutU64(std::vector<uint8_t>& out, uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(uint8_t(v >> shift));
}
void PutText(std::vector<uint8_t>& out, std::string_view text) {
  // Length and bytes must come from the same cut text. 70000 bytes become the length 65535 and
  // 65535 bytes; without the cut the length would wrap to 4464 and the reader would take the rest
  // for the next field.
  text = Cut(text);
  PutU16(out, uint16_t(text.size()));
  out.insert(out.end(), text.begin(), text.end());
}

uint64_t U64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}
uint32_t U32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
uint16_t U16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

// n bytes of text; the record began before, so an end here is inside it.
asio::awaitable<Result<std::string>> ReadText(const ReadFunc& r, size_t n) {
  std::string s(n, '\0');
  // An empty text has no bytes to wait for, so the stream is not touched.
  if (n > 0) {
    if (auto err = co_await ReadFull(r, {reinterpret_cast<uint8_t*>(s.data()), n}, true)) co_return err;
  }
  co_return s;
}

// The error carries the limit, not the size of the message that broke it.
Error TooLarge(size_t max_payload) {
  return Error(std::make_shared<tarvo::quic::DatagramTooLargeError>(max_payload));
}

}  // namespace

// A code other than these two gives an empty reason.
std::string_view CloseReason(uint64_t code) {
  if (code == kCloseCodeProtocolError) return kCloseReasonProtocolError;
  if (code == kCloseCodeAuthError) return kCloseReasonAuthError;
  return {};
}

const Error& ErrInvalidDataLength() {
  static const Error e = Error::New("invalid data length");
  return e;
}

std::vector<uint8_t> EncodeClientHello(const ClientHello& hello) {
  std::vector<uint8_t> out;
  // 19 fixed bytes: version 1, two rates of 8 each, text length 2.
  out.reserve(Cut(hello.Auth).size() + 19);
  out.push_back(kProtocolVersion);
  PutU64(out, hello.SendBPS);
  PutU64(out, hello.RecvBPS);
  PutText(out, hello.Auth);
  return out;
}

std::vector<uint8_t> EncodeServerHello(const ServerHello& hello) {
  std::vector<uint8_t> out;
  out.reserve(Cut(hello.Message).size() + 19);
  out.push_back(hello.OK ? 1 : 0);
  PutU64(out, hello.SendBPS);
  PutU64(out, hello.RecvBPS);
  PutText(out, hello.Message);
  return out;
}

std::vector<uint8_t> EncodeServerResponse(const ServerResponse& response) {
  std::vector<uint8_t> out;
  // 7 fixed bytes: status 1, session ID 4, text length 2.
  out.reserve(Cut(response.Message).size() + 7);
  out.push_back(response.OK ? 1 : 0);
  PutU32(out, response.UDPSessionID);
  PutText(out, response.Message);
  return out;
}

// The payload is appended so that a request and the first data can leave in one write. For
// "example.test" and port 80 the request alone is 17 bytes: 00, 00 0C, the 12 characters, 00 50.
std::vector<uint8_t> WriteClientRequest(const ClientRequest& request, std::span<const uint8_t> payload) {
  std::vector<uint8_t> out;
  out.reserve(Cut(request.Host).size() + payload.size() + 5);
  out.push_back(request.UDP ? 1 : 0);
  PutText(out, request.Host);
  PutU16(out, request.Port);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

asio::awaitable<Result<ClientHello>> ReadClientHello(const ReadFunc& r) {
  uint8_t version = 0;
  // The version is read alone, so a hello of another version is refused without waiting for the
  // rest. Only at this read can the stream end before the record began; the later ones pass true
  // to mark an end inside it.
  if (auto err = co_await ReadFull(r, {&version, 1})) co_return err;
  if (version != kProtocolVersion) {
    co_return Error::New("unsupported client version: " + std::to_string(version));
  }
  uint8_t rates[16];
  if (auto err = co_await ReadFull(r, rates, true)) co_return err;
  ClientHello hello;
  hello.SendBPS = U64(rates);
  hello.RecvBPS = U64(rates + 8);
  // Checked before the text is read, so a zero rate in either direction is refused whatever the
  // password.
  if (hello.SendBPS == 0 || hello.RecvBPS == 0) co_return Error::New("invalid rate from client");
  uint8_t length[2];
  if (auto err = co_await ReadFull(r, length, true)) co_return err;
  auto auth = co_await ReadText(r, U16(length));
  if (!auth) co_return auth.error();
  hello.Auth = std::move(*auth);
  co_return hello;
}

asio::awaitable<Result<ServerHello>> ReadServerHello(const ReadFunc& r) {
  // Status at 0, rates at 1 and 9, message length at 17. There is no version to judge first, so
  // the fixed part comes in one read.
  uint8_t fixed[19];
  if (auto err = co_await ReadFull(r, fixed)) co_return err;
  ServerHello hello;
  // Only 1 means success; any other value counts as a refusal. The UDP flag of a request is looser
  // and takes any value but 0 as set.
  hello.OK = fixed[0] == 1;
  hello.SendBPS = U64(fixed + 1);
  hello.RecvBPS = U64(fixed + 9);
  auto message = co_await ReadText(r, U16(fixed + 17));
  if (!message) co_return message.error();
  hello.Message = std::move(*message);
  co_return hello;
}

asio::awaitable<Result<ClientRequest>> ReadClientRequest(const ReadFunc& r) {
  uint8_t fixed[3];
  if (auto err = co_await ReadFull(r, fixed)) co_return err;
  ClientRequest request;
  request.UDP = fixed[0] != 0;
  auto host = co_await ReadText(r, U16(fixed + 1));
  if (!host) co_return host.error();
  request.Host = std::move(*host);
  // The port lies behind the host, whose length varies, so it cannot be part of the first read.
  uint8_t port[2];
  if (auto err = co_await ReadFull(r, port, true)) co_return err;
  request.Port = U16(port);
  co_return request;
}

asio::awaitable<Result<ServerResponse>> ReadServerResponse(const ReadFunc& r) {
  // Status at 0, session ID at 1, message length at 5.
  uint8_t fixed[7];
  if (auto err = co_await ReadFull(r, fixed)) co_return err;
  ServerResponse response;
  response.OK = fixed[0] == 1;
  response.UDPSessionID = U32(fixed + 1);
  auto message = co_await ReadText(r, U16(fixed + 5));
  if (!message) co_return message.error();
  response.Message = std::move(*message);
  co_return response;
}

Socksaddr ParseHostPort(const std::string& host, uint16_t port) {
  if (auto ip = tarvo::IPAddr::Parse(host)) return Socksaddr(ip->Unmap(), port);
  return Socksaddr::FromFqdn(host, port);
}

std::string HostText(const Socksaddr& address) {
  if (address.IsIP()) return address.addr.String();
  return address.fqdn;
}

size_t UDPHeaderSize(size_t host_length) { return kUDPFixedHeader + host_length; }

std::vector<uint8_t> PackUDPMessage(const UDPMessage& msg) {
  size_t header = UDPHeaderSize(msg.destination.size());
  std::vector<uint8_t> out(header + msg.data.size());
  PutUDPHeader(std::span(out).first(header), msg, msg.data.size());
  // memcpy must not be given a null pointer even for zero bytes, and an empty message may have
  // one.
  if (!msg.data.empty()) std::memcpy(out.data() + header, msg.data.data(), msg.data.size());
  return out;
}

Error DecodeUDPDatagram(UDPMessage& msg, std::vector<uint8_t> datagram) {
  // The message takes the datagram over before parsing, so the reader works on bytes that msg
  // itself keeps.
  msg.datagram = std::move(datagram);
  msg.hold.reset();
  tarvo::quic::Reader r(msg.datagram);
  auto session = r.U32();
  auto host_length = r.U16();
  if (!host_length) return adapter::ErrEOF();
  auto host = r.Bytes(*host_length);
  if (!host) return adapter::ErrEOF();
  auto port = r.U16();
  auto packet = r.U16();
  auto fragment_id = r.U8();
  auto fragment_total = r.U8();
  auto data_length = r.U16();
  // This check also covers the fields read since the host: a datagram too short for one of them
  // has no two bytes left for the length either.
  if (!data_length) return adapter::ErrEOF();
  // The length must match exactly, so both missing and surplus bytes are refused.
  if (*data_length != r.remaining()) return ErrInvalidDataLength();
  // The fields are set only once every check has passed. After an error they keep their old
  // values, although datagram and hold have already been replaced.
  msg.session_id = *session;
  msg.destination.assign(host->begin(), host->end());
  msg.port = *port;
  msg.packet_id = *packet;
  msg.fragment_id = *fragment_id;
  msg.fragment_total = *fragment_total;
  msg.data = r.rest();
  return {};
}

Result<std::vector<UDPMessage>> FragmentUDPMessage(const UDPMessage& msg, size_t max_packet) {
  // Refused as a whole before any splitting, because the limit applies to the message and not to
  // its fragments.
  if (msg.data.size() > kMaxUDPPayload) return TooLarge(kMaxUDPPayload);
  return hysteria2::FragUDPMessage(msg, max_packet, UDPHeaderSize(msg.destination.size()));
}

namespace {

// Order on the wire: session ID 4, host length 2, host, port 2, packet ID 2, fragment ID 1,
// fragment total 1, data length 2. The caller must supply room for 14 bytes plus the host; nothing
// here checks it.
void PutHeaderFields(std::span<uint8_t> out, uint32_t session_id, uint16_t packet_id, uint8_t fragment_id,
                     uint8_t fragment_total, std::string_view host, uint16_t port, size_t data_length) {
  uint8_t* p = out.data();
  size_t h = host.size();
  p[0] = uint8_t(session_id >> 24);
  p[1] = uint8_t(session_id >> 16);
  p[2] = uint8_t(session_id >> 8);
  p[3] = uint8_t(session_id);
  p[4] = uint8_t(h >> 8);
  p[5] = uint8_t(h);
  if (h > 0) std::memcpy(p + 6, host.data(), h);
  // From here the offsets count from the end of the host.
  p += 6 + h;
  p[0] = uint8_t(port >> 8);
  p[1] = uint8_t(port);
  p[2] = uint8_t(packet_id >> 8);
  p[3] = uint8_t(packet_id);
  p[4] = fragment_id;
  p[5] = fragment_total;
  p[6] = uint8_t(data_length >> 8);
  p[7] = uint8_t(data_length);
}

void Destination(const Socksaddr& to, std::string& host, uint16_t& port) {
  host = HostText(to);
  port = to.port;
}

}  // namespace

// Built on the first call and shared from then on. The entries are matched to the fields of the
// struct by position, so their order must follow its declaration.
const hysteria2::UDPWire& UDPWire() {
  // A domain of 255 bytes.
  static const hysteria2::UDPWire wire{"Hysteria",
                                       kMaxUDPPayload,
                                       kUDPFixedHeader + 255,
                                       [](std::string_view host) { return UDPHeaderSize(host.size()); },
                                       &PutHeaderFields,
                                       &Destination,
                                       &ParseHostPort,
                                       &FragmentUDPMessage,
                                       &DecodeUDPDatagram,
                                       nullptr,
                                       false,
                                       true};
  return wire;
}

// The length written is the argument, not the size of msg.data, so a header can be made for data
// kept elsewhere.
void PutUDPHeader(std::span<uint8_t> out, const UDPMessage& msg, size_t data_length) {
  PutHeaderFields(out, msg.session_id, msg.packet_id, msg.fragment_id, msg.fragment_total, msg.destination,
                  msg.port, data_length);
}

}  // namespace corvane::vellquic::hysteria
