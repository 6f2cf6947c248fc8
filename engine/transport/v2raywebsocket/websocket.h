#pragma once
// The "ws" V2Ray transport: one proxied stream per WebSocket connection
// (RFC 6455), over TCP or TLS. The framing is our own: binary frames carry
// the stream, text messages are skipped, and control frames of up to 128
// bytes are taken (one more than the RFC allows, as peers send them).

#include <boost/asio/awaitable.hpp>
#include <atomic>
#include <memory>
#include <string>

#include "base/async_event.h"
#include "engine/adapter/forwarding.h"
#include "engine/adapter/router.h"
#include "engine/adapter/v2ray.h"
#include "engine/common/bufio/buffered.h"
#include "engine/common/tls/config.h"
#include "engine/log/logger.h"
#include "engine/option/types.h"

namespace corvane::v2raywebsocket {

namespace asio = boost::asio;

// A frame header: 2 to 10 bytes, and the 4-byte mask key on the client side.
inline constexpr size_t kFrameHeadroom = 14;
inline constexpr size_t kMaxControlPayload = 128;

// An upgraded connection as a byte stream, on either side. One reader and
// one writer at a time; the reader answers pings and closes itself.
class WebsocketConn final : public adapter::ForwardingStream,
                            public std::enable_shared_from_this<WebsocketConn> {
 public:
  WebsocketConn(adapter::StreamPtr conn, bool server, Socksaddr remote = {});

  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override;
  // One binary frame per write.
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override;
  // The header goes into the buffer's head room, masked in place on the
  // client side: header and payload leave in one write.
  asio::awaitable<Error> WriteBuffer(adapter::PacketBuffer buf) override;
  // Sends the normal close (1000) within 15 s, then closes the connection.
  Error Close() override;
  // A close frame would end the peer's sending as well: no half-close.
  Error CloseWrite() override { return Error::New("websocket: half-close not supported"); }
  Socksaddr RemoteAddr() const override;
  size_t FrontHeadroom() const override { return kFrameHeadroom; }
  size_t RearHeadroom() const override { return 0; }
  bool ReaderReplaceable() const override { return false; }
  bool WriterReplaceable() const override { return false; }
  adapter::StreamPtr Upstream() const override { return inner_; }

 private:
  asio::awaitable<Error> NextFrame();
  asio::awaitable<Error> WriteFrame(uint8_t opcode, std::span<const uint8_t> payload);
  asio::awaitable<Error> WriteLocked(std::span<const uint8_t> bytes);
  // Writes the header for `len` bytes into `out` (14 bytes at least); its
  // size, and the mask key in *key when masking.
  size_t PutHeader(uint8_t* out, uint8_t opcode, uint64_t len, uint32_t* key) const;

  bool server_;
  Socksaddr remote_;
  bufio::BufferedStream reader_;
  tarvo::AsyncTurn write_turn_;
  uint64_t remaining_ = 0;  // payload bytes left in the current data frame
  bool masked_ = false;
  uint8_t key_[4] = {};
  size_t key_pos_ = 0;
  bool skipping_ = false;  // the current message is text
  bool in_message_ = false;
  bool fin_ = true;
  Error read_err_;
  std::atomic<bool> closed_{false};
};

// Unpadded URL-safe base64 (RFC 4648 section 5), as early data travels.
std::string EncodeEarlyData(std::string_view bytes);

Result<adapter::V2RayClientTransportPtr> NewClient(const ContextPtr& ctx, std::shared_ptr<adapter::Dialer> dialer,
                                                   Socksaddr server, const option::V2RayWebsocketOptions& options,
                                                   tls::ConfigPtr tls);
adapter::V2RayServerTransportPtr NewServer(const ContextPtr& ctx, std::shared_ptr<log::ContextLogger> logger,
                                           const option::V2RayWebsocketOptions& options, tls::ServerConfigPtr tls,
                                           std::shared_ptr<adapter::V2RayServerTransportHandler> handler);

// Puts "ws" into the transport factory.
void Register();

}  // namespace corvane::v2raywebsocket
