#pragma once
// A TLS connection over any engine stream, driven by OpenSSL through memory
// buffers: the library never touches a socket, so the stream beneath may be a
// socket, a proxy tunnel or another wrapper, and deadlines, close and
// cancellation behave exactly as on that stream.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/adapter/conn.h"
#include "engine/common/context.h"
#include "engine/common/error.h"
#include "engine/common/tls/write_queue.h"

namespace corvane::tls {

namespace asio = boost::asio;

class SslContext;

// What a finished handshake agreed on.
struct ConnectionState {
  bool handshake_complete = false;
  uint16_t version = 0;       // 0x0303 for TLS 1.2, 0x0304 for TLS 1.3
  uint16_t cipher_suite = 0;  // the IANA number
  std::string negotiated_protocol;
  bool negotiated_protocol_is_mutual = true;
  std::string server_name;  // the name the client asked for (sent, or received)
  bool did_resume = false;
  std::vector<std::string> peer_certificates;  // DER, leaf first
  std::vector<std::string> signed_certificate_timestamps;
  std::string ocsp_response;
  std::string tls_unique;  // TLS 1.2's first Finished; empty in TLS 1.3
};

// A TLS connection (the TLS library's connection, or a wrapper around one).
class Conn : public adapter::Stream {
 public:
  // Runs the handshake unless it already ran; ctx's cancellation and deadline
  // end it with ctx's error. Read and Write run it on first use.
  virtual asio::awaitable<Error> HandshakeContext(ContextPtr ctx) = 0;
  virtual tls::ConnectionState ConnectionState() const = 0;
  // The stream the records travel on.
  virtual adapter::StreamPtr NetConn() const = 0;
};

using ConnPtr = std::shared_ptr<Conn>;

// Offered by TLS connections that a flow may leave for the stream beneath
// once both ends agree to (the VLESS Vision flow). From SetExactRecords(true)
// on, reads take the stream's bytes one record at a time and nothing past
// the record in hand, so when the peer's last record has been read, the
// stream's next byte is the first one the peer sent without TLS. Once the
// peer can no longer leave, SetExactRecords(false) lets reads take what the
// stream has again. A write is on the stream when it returns.
class RecordConn {
 public:
  virtual ~RecordConn() = default;
  virtual void SetExactRecords(bool exact) = 0;
  // Bytes taken off the stream, or decrypted, that no read returned yet.
  virtual size_t Buffered() const = 0;
  // The stream the records travel on.
  virtual adapter::StreamPtr RawConn() const = 0;
};

// The OpenSSL connection. `source` yields the context to handshake with; it
// is asked when the handshake starts, so a server whose certificate was
// reloaded in between hands out the new one.
class StdConn final : public Conn, public RecordConn, public std::enable_shared_from_this<StdConn> {
 public:
  using ContextSource = std::function<Result<std::shared_ptr<const SslContext>>()>;
  static std::shared_ptr<StdConn> New(adapter::StreamPtr raw, bool server, ContextSource source);
  ~StdConn() override;

  asio::awaitable<Error> HandshakeContext(ContextPtr ctx) override;
  tls::ConnectionState ConnectionState() const override;
  adapter::StreamPtr NetConn() const override { return raw_; }

  asio::any_io_executor GetExecutor() override { return raw_->GetExecutor(); }
  // Closes the stream beneath at once: a close_notify would need a write
  // that Close cannot wait for. CloseWrite sends one.
  Error Close() override { return raw_->Close(); }
  Socksaddr LocalAddr() const override { return raw_->LocalAddr(); }
  Socksaddr RemoteAddr() const override { return raw_->RemoteAddr(); }
  void SetReadDeadline(adapter::Deadline d) override { raw_->SetReadDeadline(d); }
  void SetWriteDeadline(adapter::Deadline d) override { raw_->SetWriteDeadline(d); }

  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override;
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override;
  // Sends close_notify, then half-closes the stream beneath once it is out.
  Error CloseWrite() override;
  std::shared_ptr<adapter::Stream> Upstream() const override { return raw_; }

  void SetExactRecords(bool exact) override { exact_records_ = exact; }
  size_t Buffered() const override;
  adapter::StreamPtr RawConn() const override { return raw_; }

 private:
  // Follows the record framing of the bytes handed to the library.
  void Track(std::span<const uint8_t> bytes);
  StdConn(adapter::StreamPtr raw, bool server, ContextSource source);
  asio::awaitable<Error> Handshake();
  asio::awaitable<Error> EnsureHandshake();
  // Moves what the library wrote into the send queue and waits until the
  // queue, up to that point, is on the stream.
  asio::awaitable<Error> Flush();
  void DrainOutput();
  // Reads from the stream into the library; an error ends the read side.
  asio::awaitable<Error> Fill();
  Error LibraryError(const char* what);
  asio::awaitable<Error> WaitChange();
  void Notify();
  static asio::awaitable<void> FinishCloseWrite(std::shared_ptr<StdConn> self);

  adapter::StreamPtr raw_;
  bool server_;
  ContextSource source_;
  std::shared_ptr<const SslContext> context_;  // kept while ssl_ lives
  void* ssl_ = nullptr;                        // SSL*
  void* rbio_ = nullptr;                       // BIO*: bytes from the peer
  void* wbio_ = nullptr;                       // BIO*: bytes for the peer
  std::string verify_error_;                   // set by the certificate checks

  enum class HandshakeState { kNone, kRunning, kDone, kFailed };
  HandshakeState hs_ = HandshakeState::kNone;
  Error hs_error_;

  std::vector<uint8_t> in_buf_;
  bool read_eof_ = false;
  bool exact_records_ = false;
  uint8_t record_header_[5] = {};
  size_t record_header_have_ = 0;
  size_t record_body_left_ = 0;

  WriteQueue writes_;
  bool write_closed_ = false;

  // Wakes coroutines that wait for the writer or the handshake.
  asio::steady_timer change_;
};

}  // namespace corvane::tls
