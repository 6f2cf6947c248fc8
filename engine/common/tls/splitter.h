#pragma once
// Cuts the first ClientHello written through a stream at a point inside the
// server name, into several TLS records, several TCP segments, or both, so
// that a middlebox reading one record or one segment never sees the name
// whole. Everything after the first write passes through unchanged.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/adapter/conn.h"
#include "engine/adapter/forwarding.h"
#include "engine/common/context.h"

namespace corvane::tls {

namespace asio = boost::asio;

struct ServerNameIndex {
  size_t index = 0;   // offset of the name's first byte in the written bytes
  size_t length = 0;  // the entry's 16-bit length field
  std::string server_name;
};

// Finds the host name in bytes holding exactly one whole ClientHello record.
std::optional<ServerNameIndex> IndexTLSServerName(std::span<const uint8_t> payload);

// The public suffix of a name by the system's list (a name no rule matches
// has its last label); empty only for a name with nothing to match.
std::string_view PublicSuffix(std::string_view name);
// Where the first write is cut for a name starting at `index`: one point in
// each label in use, none for an empty label.
std::optional<std::vector<size_t>> SplitPoints(std::string_view name, size_t index);

class SplitterConn final : public adapter::ForwardingStream, public std::enable_shared_from_this<SplitterConn> {
 public:
  static constexpr std::chrono::milliseconds kDefaultFallbackDelay{500};
  // Writes one piece on the socket and returns once the system shows it
  // acknowledged (or the context ends). An access-denied error means the
  // statistics cannot be read: the caller then writes plainly and pauses.
  using AckWriter = std::function<asio::awaitable<Error>(ContextPtr, int fd, std::span<const uint8_t>)>;

  SplitterConn(adapter::StreamPtr conn, ContextPtr ctx, bool split_packet, bool split_record,
               std::chrono::nanoseconds fallback_delay);
  void SetAckWriter(AckWriter writer) { ack_writer_ = std::move(writer); }

  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override;
  bool WriterReplaceable() const override { return first_written_; }

 private:
  asio::awaitable<Result<size_t>> SplitWrite(std::span<const uint8_t> b);
  asio::awaitable<void> Pause();

  adapter::StreamPtr tcp_;  // the plain socket at the bottom, if any
  ContextPtr ctx_;
  bool first_written_ = false;
  bool split_packet_;
  bool split_record_;
  std::chrono::nanoseconds fallback_delay_;
  AckWriter ack_writer_;
};

// The ack wait of the platform: TCP_INFO polled every 10 ms.
asio::awaitable<Error> WriteAndWaitAck(ContextPtr ctx, int fd, std::span<const uint8_t> piece);

// The splitter around a TLS client's connection, record splitting always.
adapter::StreamPtr WrapClientHelloSplitter(ContextPtr ctx, adapter::StreamPtr conn, bool split_packet,
                                           std::chrono::nanoseconds fallback_delay);

}  // namespace corvane::tls
