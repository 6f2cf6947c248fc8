#pragma once
// The Vision flow: the first packets of a VLESS stream go padded, and once
// the stream carries TLS 1.3 of its own, both ends leave the outer TLS and
// copy the inner records on the socket beneath as they are.
//
// Each padded frame: the user's UUID (the first frame each way only), a
// command (0 more padding follows, 1 padding ends, 2 padding ends and the
// sender goes on without the outer TLS), the content length and the
// padding length (2 bytes each, big-endian), the content, the padding.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/uuid.h"
#include "engine/adapter/forwarding.h"
#include "engine/common/tls/conn.h"

namespace corvane::vless {

namespace asio = boost::asio;

inline constexpr uint8_t kVisionContinue = 0, kVisionEnd = 1, kVisionDirect = 2;

class VisionConn final : public adapter::ForwardingStream {
 public:
  // `conn` is the VLESS stream; the TLS connection beneath it must offer
  // exact records, else the error says why.
  static Result<std::shared_ptr<VisionConn>> New(adapter::StreamPtr conn, const tarvo::Uuid& uuid);

  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override;
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override;
  Error CloseWrite() override;
  bool NeedHandshake() const override { return inner_->NeedHandshake(); }
  size_t FrontHeadroom() const override { return 0; }
  size_t RearHeadroom() const override { return 0; }
  adapter::StreamPtr Upstream() const override { return direct_read_ || direct_write_ ? raw_ : inner_; }
  bool ReaderReplaceable() const override { return direct_read_; }
  bool WriterReplaceable() const override { return direct_write_; }

  // Whether each side left the outer TLS; for tests.
  bool DirectRead() const { return direct_read_; }
  bool DirectWrite() const { return direct_write_; }

  // One padded frame of `content` (at most 65535 bytes) with `command`; the
  // UUID goes in front when given. Long padding brings a short content up
  // towards 900 bytes.
  static std::vector<uint8_t> Pad(std::span<const uint8_t> content, uint8_t command, const tarvo::Uuid* uuid,
                                  bool long_padding);

 private:
  VisionConn(adapter::StreamPtr conn, tls::RecordConn* tls, adapter::StreamPtr raw, const tarvo::Uuid& uuid)
      : ForwardingStream(std::move(conn)), tls_(tls), raw_(std::move(raw)), uuid_(uuid) {}
  // Watches the first packets either way for the inner TLS handshake.
  void Filter(std::span<const uint8_t> data);
  asio::awaitable<Error> ReadExact(std::span<uint8_t> out);
  // True when nothing of the peer's stays in the layers above the socket.
  bool Drained() const;

  tls::RecordConn* tls_;
  adapter::StreamPtr raw_;
  tarvo::Uuid uuid_;

  int packets_to_filter_ = 8;
  bool is_tls_ = false;
  bool is_tls12_or_above_ = false;
  bool enable_direct_ = false;

  bool write_padding_ = true;
  bool uuid_sent_ = false;
  bool direct_write_ = false;

  bool read_padding_ = true;
  bool uuid_checked_ = false;
  bool direct_read_ = false;
  int command_ = -1;  // of the frame being read; -1 before the first
  size_t content_left_ = 0, padding_left_ = 0;
  std::vector<uint8_t> unpadded_;  // bytes that turned out not to be padded
};

}  // namespace corvane::vless
