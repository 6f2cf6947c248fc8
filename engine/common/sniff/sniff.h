#pragma once
// Protocol sniffers: recognise the application protocol of a new flow from its
// first bytes and record what they learn (protocol, destination name, client
// software) in the flow's record. Two drivers run a list of them: PeekStream
// over the first reads of a stream, PeekPacket over one datagram.
//
// A sniffer answers success (its fields are written), ErrRefused (the bytes
// are not of its protocol), need more data (Is(ErrNeedMoreData()), possibly
// wrapping the read failure that ran out of bytes), or another error, which
// also means the protocol was not recognised.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/packet_buffer.h"
#include "engine/adapter/conn.h"
#include "engine/adapter/inbound_context.h"
#include "engine/common/context.h"
#include "engine/common/error.h"

namespace corvane::sniff {

namespace asio = boost::asio;

// "need more data".
const Error& ErrNeedMoreData();
// Need more data because `cause` (a read that ran out of bytes) failed; the
// result Is both ErrNeedMoreData() and cause. Without a cause: the bare error.
Error NeedMoreData(const Error& cause);
// "invalid argument": the bytes are not of the sniffer's protocol.
const Error& ErrRefused();
// A read that needed more bytes than there were, after getting some.
const Error& ErrUnexpectedEOF();  // "unexpected EOF"

// The bytes a stream sniffer looks at: earlier buffers of the flow, then the
// sniff buffer, read in order. Nothing is copied until a read asks for it.
class StreamReader {
 public:
  explicit StreamReader(std::vector<std::span<const uint8_t>> parts);

  // One read: up to out.size() bytes from the current part only, never
  // crossing into the next. adapter::ErrEOF() when nothing is left.
  Result<size_t> Read(std::span<uint8_t> out);
  // Exactly out.size() bytes, across parts. ErrEOF when none were left,
  // ErrUnexpectedEOF when some but not enough; the bytes got stay in out.
  Error ReadFull(std::span<uint8_t> out);
  // Up to out.size() bytes across parts; *count says how many came.
  Error ReadAtMost(std::span<uint8_t> out, size_t* count);
  size_t Remaining() const;

 private:
  std::vector<std::span<const uint8_t>> parts_;
  size_t part_ = 0;
  size_t offset_ = 0;
};

using StreamSniffer = Error (*)(const ContextPtr& ctx, adapter::InboundContext& metadata,
                                StreamReader& reader);
using PacketSniffer = Error (*)(const ContextPtr& ctx, adapter::InboundContext& metadata,
                                std::span<const uint8_t> packet);

inline constexpr std::chrono::milliseconds kDefaultTimeout{300};

// Reads from conn into buffer's free space under one deadline (now plus
// timeout, 300 ms for zero) and runs the sniffers over buffers followed by
// buffer after every read, until one succeeds, none asks for more data, a
// read fails or the buffer is full. buffer keeps every byte read, whatever
// the result.
asio::awaitable<Error> PeekStream(ContextPtr ctx, adapter::InboundContext& metadata, adapter::Stream& conn,
                                  std::vector<std::span<const uint8_t>> buffers, tarvo::PacketBuffer& buffer,
                                  std::chrono::nanoseconds timeout, std::vector<StreamSniffer> sniffers);

// Runs the sniffers on one datagram; the first success wins, else all their
// errors joined. Fields a failing sniffer wrote stay.
Error PeekPacket(const ContextPtr& ctx, adapter::InboundContext& metadata, std::span<const uint8_t> packet,
                 const std::vector<PacketSniffer>& sniffers);

// Stream sniffers.
Error TLSClientHello(const ContextPtr& ctx, adapter::InboundContext& metadata, StreamReader& reader);
Error HTTPHost(const ContextPtr& ctx, adapter::InboundContext& metadata, StreamReader& reader);
Error StreamDomainNameQuery(const ContextPtr& ctx, adapter::InboundContext& metadata, StreamReader& reader);
Error BitTorrent(const ContextPtr& ctx, adapter::InboundContext& metadata, StreamReader& reader);
Error SSH(const ContextPtr& ctx, adapter::InboundContext& metadata, StreamReader& reader);
Error RDP(const ContextPtr& ctx, adapter::InboundContext& metadata, StreamReader& reader);

// Packet sniffers.
Error DomainNameQuery(const ContextPtr& ctx, adapter::InboundContext& metadata,
                      std::span<const uint8_t> packet);
Error QUICClientHello(const ContextPtr& ctx, adapter::InboundContext& metadata,
                      std::span<const uint8_t> packet);
Error STUNMessage(const ContextPtr& ctx, adapter::InboundContext& metadata, std::span<const uint8_t> packet);
Error UTP(const ContextPtr& ctx, adapter::InboundContext& metadata, std::span<const uint8_t> packet);
Error UDPTracker(const ContextPtr& ctx, adapter::InboundContext& metadata, std::span<const uint8_t> packet);
Error DTLSRecord(const ContextPtr& ctx, adapter::InboundContext& metadata, std::span<const uint8_t> packet);
Error NTP(const ContextPtr& ctx, adapter::InboundContext& metadata, std::span<const uint8_t> packet);

// The label of clients built directly on a QUIC library rather than a browser.
inline constexpr std::string_view kQUICLibraryClient = "quiclib";

// Sniffers by the names the sniff action lists ("TLSClientHello", "UTP"...).
std::optional<StreamSniffer> StreamSnifferByName(std::string_view name);
std::optional<PacketSniffer> PacketSnifferByName(std::string_view name);
// The router's lists when the sniff action names none, in order.
const std::vector<StreamSniffer>& DefaultStreamSniffers();
const std::vector<PacketSniffer>& DefaultPacketSniffers();

}  // namespace corvane::sniff
