#pragma once
// The Hysteria2 protocol pieces carried in the authentication exchange's
// HTTP/3 headers and at the head of every proxied QUIC stream: the auth
// headers, the TCP request and response, length-prefixed strings and the
// random padding that hides their sizes. Client and server share this code.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/error.h"
#include "quic/h3/session.h"
#include "quic/varint.h"

namespace corvane::vellquic::hysteria2::protocol {

namespace asio = boost::asio;
using Headers = tarvo::quic::h3::Headers;

inline constexpr uint64_t kFrameTypeTCPRequest = 0x401;
inline constexpr uint16_t kStatusAuthOK = 233;
inline constexpr size_t kMaxAddressLength = 2048;
inline constexpr size_t kMaxMessageLength = 2048;
inline constexpr size_t kMaxPaddingLength = 4096;

inline constexpr std::string_view kURLHost = "hysteria";
inline constexpr std::string_view kURLPath = "/auth";
inline constexpr std::string_view kHeaderAuth = "Hysteria-Auth";
inline constexpr std::string_view kHeaderUDP = "Hysteria-UDP";
inline constexpr std::string_view kHeaderCCRX = "Hysteria-CC-RX";
inline constexpr std::string_view kHeaderPadding = "Hysteria-Padding";

// The texts the readers fail with.
const Error& ErrInvalidAddressLength();  // "invalid address length"
const Error& ErrInvalidPaddingLength();  // "invalid padding length"
const Error& ErrInvalidMessageLength();  // "invalid message length"
// A field that began but the stream ended inside it.
const Error& ErrUnexpectedEOF();  // "unexpected EOF"

// Random text of Min to Max - 1 characters from [a-zA-Z0-9]; it only has to
// vary the sizes an observer sees, so a fast generator serves.
struct Padding {
  size_t Min;
  size_t Max;
  std::string String() const;
};

inline constexpr Padding kAuthRequestPadding{256, 2048};
inline constexpr Padding kAuthResponsePadding{256, 2048};
inline constexpr Padding kTCPRequestPadding{64, 512};
inline constexpr Padding kTCPResponsePadding{128, 1024};

struct AuthRequest {
  std::string Auth;
  uint64_t Rx = 0;  // bytes per second the client can receive; 0: unknown
};

struct AuthResponse {
  bool UDPEnabled = false;
  uint64_t Rx = 0;      // bytes per second the server can receive
  bool RxAuto = false;  // the client is to run its own congestion control
};

void AuthRequestToHeader(Headers& headers, const AuthRequest& req);
AuthRequest AuthRequestFromHeader(const Headers& headers);
void AuthResponseToHeader(Headers& headers, const AuthResponse& resp);
AuthResponse AuthResponseFromHeader(const Headers& headers);

// Appending encoders. Values that cannot be a length in memory (2^62 and
// above) are a programming fault and abort.
void WriteUVariant(std::vector<uint8_t>& out, uint64_t value);
void WriteVString(std::vector<uint8_t>& out, std::string_view text);

// Frame type, address, padding, then the first payload, in one buffer so the
// request costs no write of its own.
std::vector<uint8_t> WriteTCPRequest(std::string_view address, std::span<const uint8_t> payload);
// Status byte, message (cut to 2048 bytes), padding, payload.
std::vector<uint8_t> WriteTCPResponse(bool ok, std::string_view message, std::span<const uint8_t> payload);

// A stream to read from: fills at least one byte of buf, returns 0 at the end
// of the data, or fails.
using ReadFunc = std::function<asio::awaitable<Result<size_t>>(std::span<uint8_t>)>;

// Each reader takes exactly the bytes of its fields, so whatever follows
// stays in the stream for the caller. A stream that ends before a field
// fails with the engine's EOF, one that ends inside a field with
// ErrUnexpectedEOF; the stream's own errors come back as they are.
asio::awaitable<Result<uint64_t>> ReadUVariant(const ReadFunc& r);
// Fills buf from the stream, with the errors above; `started`: bytes of the
// field were read before, so an end at once is inside the field.
asio::awaitable<Error> ReadFull(const ReadFunc& r, std::span<uint8_t> buf, bool started = false);
asio::awaitable<Result<std::string>> ReadVString(const ReadFunc& r);
// After the frame type (the server's HTTP/3 layer has read it): the address.
asio::awaitable<Result<std::string>> ReadTCPRequest(const ReadFunc& r);
struct TCPResponse {
  bool ok = false;
  std::string message;
};
asio::awaitable<Result<TCPResponse>> ReadTCPResponse(const ReadFunc& r);

// The same string coding over bytes already in memory (UDP messages): a
// length above 2048 fails with ErrInvalidAddressLength, a short buffer with
// the engine's EOF; the reader is left after the string.
Result<std::string> ReadVString(tarvo::quic::Reader& r);

}  // namespace corvane::vellquic::hysteria2::protocol
