#pragma once
// Hysteria (version 1) on the wire: the hellos on the control stream, the
// request and response at the head of every further stream, UDP messages in
// QUIC datagrams, their fragments, and the codes the server closes with.
// Integers are big-endian; texts are raw bytes behind a 16-bit length.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/netaddr.h"
#include "engine/common/error.h"
#include "engine/vellquic/hysteria2/protocol/protocol.h"
#include "engine/vellquic/hysteria2/udp_message.h"
#include "engine/vellquic/hysteria2/udp_session.h"

namespace corvane::vellquic::hysteria {

namespace asio = boost::asio;
using hysteria2::UDPMessage;
using hysteria2::protocol::ReadFunc;
using tarvo::Socksaddr;

inline constexpr uint8_t kProtocolVersion = 3;
inline constexpr std::string_view kALPN = "hysteria";
// Session ID, host length, port, packet ID, fragment ID and total, data length.
inline constexpr size_t kUDPFixedHeader = 14;
inline constexpr size_t kMaxUDPPayload = 65535;
// The largest packed message sent without splitting.
inline constexpr size_t kUDPMessageSizeLimit = 1197;
inline constexpr std::chrono::seconds kHandshakeTimeout{10};

// Application codes of the server's connection close.
inline constexpr uint64_t kCloseCodeOK = 0;
inline constexpr uint64_t kCloseCodeProtocolError = 1;
inline constexpr uint64_t kCloseCodeAuthError = 2;
inline constexpr std::string_view kCloseReasonProtocolError = "protocol error";
inline constexpr std::string_view kCloseReasonAuthError = "auth error";
// The reason text of a close code: empty for any but the two above.
std::string_view CloseReason(uint64_t code);

struct ClientHello {
  uint64_t SendBPS = 0;  // the client's upload rate, bytes per second
  uint64_t RecvBPS = 0;  // its download rate
  std::string Auth;
};

struct ServerHello {
  bool OK = false;
  uint64_t SendBPS = 0;
  uint64_t RecvBPS = 0;
  std::string Message;
};

struct ClientRequest {
  bool UDP = false;
  std::string Host;
  uint16_t Port = 0;
};

struct ServerResponse {
  bool OK = false;
  uint32_t UDPSessionID = 0;
  std::string Message;
};

// Each record whole in one buffer, so it goes out in one write. Texts
// longer than 65,535 bytes are cut to that.
std::vector<uint8_t> EncodeClientHello(const ClientHello& hello);
std::vector<uint8_t> EncodeServerHello(const ServerHello& hello);
std::vector<uint8_t> EncodeServerResponse(const ServerResponse& response);
// The request followed by the first payload bytes.
std::vector<uint8_t> WriteClientRequest(const ClientRequest& request, std::span<const uint8_t> payload);

// Each reader takes exactly its record's bytes. A stream that ends before
// the record fails with the engine's EOF, one that ends inside it with
// "unexpected EOF"; the stream's own errors come back unchanged.
// "unsupported client version: N" for another version than 3, "invalid
// rate from client" when either rate is 0 (before the text is read).
asio::awaitable<Result<ClientHello>> ReadClientHello(const ReadFunc& r);
// Only an OK byte of 1 reads as accepted.
asio::awaitable<Result<ServerHello>> ReadServerHello(const ReadFunc& r);
// Any non-zero UDP byte reads as a UDP request.
asio::awaitable<Result<ClientRequest>> ReadClientRequest(const ReadFunc& r);
asio::awaitable<Result<ServerResponse>> ReadServerResponse(const ReadFunc& r);

// A host text as the peer wrote it: an address when it parses as one
// (IPv4-mapped IPv6 reduced to IPv4), else a domain name.
Socksaddr ParseHostPort(const std::string& host, uint16_t port);
// What a sender writes: the address text when there is an address (IPv6
// without brackets), else the domain name.
std::string HostText(const Socksaddr& address);

// UDP messages. UDPMessage's destination holds the host text and port the
// port.
size_t UDPHeaderSize(size_t host_length);
// The header of msg for a payload of data_length bytes into out, which has
// UDPHeaderSize bytes.
void PutUDPHeader(std::span<uint8_t> out, const UDPMessage& msg, size_t data_length);
std::vector<uint8_t> PackUDPMessage(const UDPMessage& msg);
// Fills msg from one datagram, which msg keeps; the payload is a view on it.
// A datagram that ends inside the header fails with the engine's EOF; a
// data length other than the bytes left with "invalid data length".
Error DecodeUDPDatagram(UDPMessage& msg, std::vector<uint8_t> datagram);
// Pieces of at most max_packet bytes (header included) viewing msg's payload,
// numbered from 0 with the count as total; msg itself when it fits. No room
// for payload, or more than 255 pieces: the datagram-too-large error.
Result<std::vector<UDPMessage>> FragmentUDPMessage(const UDPMessage& msg, size_t max_packet);

const Error& ErrInvalidDataLength();  // "invalid data length"

// The wire of Hysteria's UDP sessions: payloads up to 65,535 bytes, host and
// port apart, IPv4-mapped sources reduced.
const hysteria2::UDPWire& UDPWire();

}  // namespace corvane::vellquic::hysteria
