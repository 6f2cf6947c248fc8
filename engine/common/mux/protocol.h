#pragma once
// The multiplex wire format: the connection request, the padding layer of the
// first writes, the stream request and response, UDP framing and the Brutal
// rate exchange. Decoders are sans-IO: they take the bytes received so far and
// say how many they used, 0 when more are needed. All numbers are big-endian.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/error.h"
#include "engine/common/netaddr.h"

namespace corvane::mux {

using Bytes = std::vector<uint8_t>;

// The destination that marks a stream as a multiplexed connection: this name,
// port 444 and no address.
inline constexpr std::string_view kDestinationName = "mux.corvane.internal";
inline constexpr uint16_t kDestinationPort = 444;
Socksaddr Destination();
bool IsDestination(const Socksaddr& destination);
// The name V2Ray's Mux.Cool framing reserves for a multiplexed connection.
// Nothing here serves it: the router refuses a stream to it by name.
inline constexpr std::string_view kV2RayDestinationName = "v1.mux.cool";

// The stream whose destination asks for the Brutal rate exchange.
inline constexpr std::string_view kBrutalExchangeName = "_BrutalBwExchange";

enum class Protocol : uint8_t { kSmux = 0, kYamux = 1, kH2mux = 2 };
// "smux", "yamux", "h2mux"; empty is "h2mux"; names are case-sensitive.
Result<Protocol> ParseProtocol(std::string_view name);

// Draws a padding length: 256 plus a number below 512.
using PaddingRandom = std::function<uint16_t()>;
uint16_t DefaultPaddingLength();

struct ConnectionRequest {
  uint8_t version = 0;
  Protocol protocol = Protocol::kSmux;
  bool padding = false;
};
Bytes EncodeConnectionRequest(Protocol protocol, bool padding,
                              const PaddingRandom& random = DefaultPaddingLength);
Result<size_t> DecodeConnectionRequest(std::span<const uint8_t> in, ConnectionRequest& out);

// The address form: type, address, port.
Result<Bytes> EncodeAddress(const Socksaddr& address);
Result<size_t> DecodeAddress(std::span<const uint8_t> in, Socksaddr& out);

inline constexpr uint16_t kFlagUDP = 1;
inline constexpr uint16_t kFlagPacketAddr = 2;

struct StreamRequest {
  bool udp = false;
  bool packet_addr = false;  // only together with udp
  Socksaddr destination;
};
Result<Bytes> EncodeStreamRequest(const StreamRequest& request);
Result<size_t> DecodeStreamRequest(std::span<const uint8_t> in, StreamRequest& out);

// Success is one zero byte; a failure carries its text.
Bytes EncodeStreamResponse(const Error& failure);
// `remote` is set to "remote error: <text>" for a failure.
Result<size_t> DecodeStreamResponse(std::span<const uint8_t> in, Error& remote);

// Unsigned LEB128.
void AppendUvarint(Bytes& out, uint64_t v);
Result<size_t> DecodeUvarint(std::span<const uint8_t> in, uint64_t& out);

// UDP framing: length and payload; in packet-address mode the address first.
// The header alone, for a payload already in a buffer with head room.
Result<Bytes> EncodePacketHeader(size_t length, const Socksaddr* address = nullptr);
inline constexpr size_t kMaxPacketHeader = 1 + 1 + 255 + 2 + 2;
Result<Bytes> EncodePacket(std::span<const uint8_t> payload, const Socksaddr* address = nullptr);
Result<size_t> DecodePacket(std::span<const uint8_t> in, bool with_address, Bytes& payload,
                            Socksaddr* address);

Bytes EncodeBrutalRequest(uint64_t receive_rate);
Result<size_t> DecodeBrutalRequest(std::span<const uint8_t> in, uint64_t& receive_rate);
// Refused when `refusal` is set.
Bytes EncodeBrutalResponse(uint64_t receive_rate, const Error& refusal);
// A refusal becomes "remote error: <text>" in `remote`.
Result<size_t> DecodeBrutalResponse(std::span<const uint8_t> in, uint64_t& receive_rate, Error& remote);

// The padding layer: each direction frames its first 16 writes.
inline constexpr int kPaddingWrites = 16;

class PaddingWriter {
 public:
  explicit PaddingWriter(PaddingRandom random = DefaultPaddingLength) : random_(std::move(random)) {}
  // The bytes to send for one write: framed while writes remain to frame. A
  // write too long for one record takes several.
  Bytes Frame(std::span<const uint8_t> payload);
  int framed() const { return framed_; }

 private:
  PaddingRandom random_;
  int framed_ = 0;
};

class PaddingReader {
 public:
  // Appends the payload carried by `in` to `out`; keeps partial records for
  // the next call.
  void Feed(std::span<const uint8_t> in, Bytes& out);
  int records() const { return records_; }
  // Every framed record is read whole: what comes now passes unchanged.
  bool Plain() const { return records_ >= kPaddingWrites && payload_left_ == 0 && padding_left_ == 0; }

 private:
  uint8_t header_[4] = {};
  size_t header_have_ = 0;
  size_t payload_left_ = 0;
  size_t padding_left_ = 0;
  int records_ = 0;
};

}  // namespace corvane::mux
