#pragma once
// The browser-shaped TLS client: our own sans-IO client (tls13/) sending a
// named browser's ClientHello, on the engine's stream contract. Nothing here
// goes through OpenSSL's handshake, so QUIC cannot take its record.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/tls/write_queue.h"
#include "engine/common/tls/config.h"
#include "engine/common/tls/conn.h"
#include "tls13/client.h"

namespace corvane::tls {

// A configuration that lets its owner write the session ID of each hello
// (ShadowTLS signs the hello with it).
class WithSessionIDGenerator {
 public:
  virtual ~WithSessionIDGenerator() = default;
  virtual void SetSessionIDGenerator(tarvo::tls13::SessionIdGenerator generator) = 0;
};

// The hello a fingerprint name selects, as client name and version.
struct ClientHelloID {
  std::string client;
  std::string version;
  bool operator==(const ClientHelloID&) const = default;
};
// The identity of a "utls" "fingerprint" name (exact, case-sensitive), or
// "unknown uTLS fingerprint: <name>". "random" is one browser per process.
Result<ClientHelloID> FingerprintID(std::string_view name);
// The hello shape sent for an identity.
tarvo::tls13::HelloSpec HelloForID(const ClientHelloID& id);

// The connection: the sans-IO client driven over any engine stream.
class UTLSConn final : public Conn, public RecordConn, public std::enable_shared_from_this<UTLSConn> {
 public:
  static std::shared_ptr<UTLSConn> New(adapter::StreamPtr raw, tarvo::tls13::ClientConfig config,
                                       std::string server_name);

  asio::awaitable<Error> HandshakeContext(ContextPtr ctx) override;
  tls::ConnectionState ConnectionState() const override;
  adapter::StreamPtr NetConn() const override { return raw_; }

  asio::any_io_executor GetExecutor() override { return raw_->GetExecutor(); }
  Error Close() override { return raw_->Close(); }
  Socksaddr LocalAddr() const override { return raw_->LocalAddr(); }
  Socksaddr RemoteAddr() const override { return raw_->RemoteAddr(); }
  void SetReadDeadline(adapter::Deadline d) override { raw_->SetReadDeadline(d); }
  void SetWriteDeadline(adapter::Deadline d) override { raw_->SetWriteDeadline(d); }

  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override;
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> buf) override;
  // close_notify, then the stream beneath half-closed once it is out; before
  // the handshake, "tls: CloseWrite called before handshake complete".
  Error CloseWrite() override;
  std::shared_ptr<adapter::Stream> Upstream() const override { return raw_; }

  void SetExactRecords(bool exact) override { exact_records_ = exact; }
  size_t Buffered() const override;
  adapter::StreamPtr RawConn() const override { return raw_; }

 private:
  UTLSConn(adapter::StreamPtr raw, tarvo::tls13::ClientConfig config, std::string server_name);
  asio::awaitable<Error> Handshake();
  asio::awaitable<Error> EnsureHandshake();
  // Queues what the client has for the peer and waits until the queue, up to
  // that point, is on the stream.
  asio::awaitable<Error> Flush();
  // Reads once from the stream into the client.
  asio::awaitable<Error> Fill();
  void Track(std::span<const uint8_t> bytes);
  asio::awaitable<Error> WaitChange();
  void Notify() { change_.cancel(); }
  static asio::awaitable<void> FinishCloseWrite(std::shared_ptr<UTLSConn> self);

  adapter::StreamPtr raw_;
  tarvo::tls13::Client client_;
  std::string server_name_;

  enum class HandshakeState { kNone, kRunning, kDone, kFailed };
  HandshakeState hs_ = HandshakeState::kNone;
  Error hs_error_;

  std::vector<uint8_t> in_buf_;
  std::vector<uint8_t> app_;  // decrypted, not yet read
  size_t app_off_ = 0;
  bool read_eof_ = false;
  bool exact_records_ = false;
  uint8_t record_header_[5] = {};
  size_t record_header_have_ = 0;
  size_t record_body_left_ = 0;
  size_t record_body_have_ = 0;

  WriteQueue writes_;
  bool write_closed_ = false;

  asio::steady_timer change_;
};

// The "utls" client configuration.
class UTLSClientConfig final : public ECHCapableConfig, public WithSessionIDGenerator {
 public:
  // The shared record: what every connection's client configuration is
  // cloned from.
  struct Settings {
    tarvo::tls13::ClientConfig client;
    // A name the chain is verified against although none is sent.
    std::string verify_name;
    std::vector<std::string> pins;  // SHA-256 of the leaf's public key
    std::vector<uint8_t> ech_config_list;
    // The certificate store's set the roots came from; null when the
    // options gave roots of their own or there is no store.
    std::shared_ptr<const RootPool> store_pool;
  };
  UTLSClientConfig(ContextPtr ctx, Settings settings, ClientHelloID id, bool fragment,
                   std::chrono::nanoseconds fragment_fallback_delay, bool record_fragment);

  Result<ConnPtr> Client(adapter::StreamPtr conn) override;
  std::shared_ptr<Config> Clone() const override;
  std::vector<std::string> NextProtos() const override;
  // Always "unsupported usage for uTLS".
  Result<Record> STDConfig() const override;
  std::string ServerName() const override;
  // ["h2"] alone becomes ["h2", "http/1.1"], as a browser offers it.
  void SetNextProtos(std::vector<std::string> protos) override;
  void SetServerName(std::string name) override;
  std::vector<uint8_t> ECHConfigList() const override;
  void SetECHConfigList(std::vector<uint8_t> list) override;
  void SetSessionIDGenerator(tarvo::tls13::SessionIdGenerator generator) override;

  const ClientHelloID& id() const { return id_; }

 private:
  ContextPtr ctx_;
  mutable std::mutex mu_;
  Settings settings_;
  ClientHelloID id_;
  bool fragment_;
  std::chrono::nanoseconds fragment_fallback_delay_;
  bool record_fragment_;
};

Result<ConfigPtr> NewUTLSClient(const ContextPtr& ctx, const std::shared_ptr<log::ContextLogger>& logger,
                                std::string_view server_address, const option::OutboundTLSOptions& options);

}  // namespace corvane::tls
