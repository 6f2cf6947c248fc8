#pragma once
// TLS configurations as the QUIC helpers see them: the "tls" blocks of
// outbounds and inbounds turned into the transport's library-neutral record.
// Only what a QUIC handshake can honour is accepted; options the transport
// cannot enforce (pins, client authentication, ECH, REALITY) are refused
// rather than silently dropped.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/context.h"
#include "engine/common/error.h"
#include "engine/log/logger.h"
#include "engine/option/tls.h"
#include "quic/tls.h"

namespace corvane::vellquic {

// Session tickets of earlier connections, by server, for resumption and 0-RTT.
// Safe from any thread; holds a bounded number of servers.
class TicketCache {
 public:
  static constexpr size_t kMaxEntries = 64;
  std::vector<uint8_t> Get(const std::string& key) const;
  void Put(const std::string& key, std::vector<uint8_t> ticket);

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::vector<uint8_t>> tickets_;
};

// A client TLS configuration.
class ClientTLSConfig {
 public:
  virtual ~ClientTLSConfig() = default;
  virtual std::vector<std::string> NextProtos() const = 0;
  virtual void SetNextProtos(std::vector<std::string> protos) = 0;
  virtual std::string ServerName() const = 0;
  // The standard record the transport handshakes with.
  virtual Result<tarvo::quic::TlsConfig> STDConfig() const = 0;
  // Where connections made with this configuration keep their tickets;
  // nullptr keeps none.
  virtual std::shared_ptr<TicketCache> Tickets() const { return nullptr; }
};

// A server TLS configuration. Listeners hold it weakly when it is shared,
// to follow its changes.
class ServerTLSConfig : public std::enable_shared_from_this<ServerTLSConfig> {
 public:
  virtual ~ServerTLSConfig() = default;
  virtual std::vector<std::string> NextProtos() const = 0;
  virtual void SetNextProtos(std::vector<std::string> protos) = 0;
  // The record itself: preparation for HTTP/3 edits it in place.
  virtual Result<tarvo::quic::TlsConfig*> STDConfig() = 0;
  // Follows the certificate and key files from here to Close, where the
  // configuration was made from files; else nothing to do.
  virtual Error Start() { return {}; }
  virtual Error Close() { return {}; }
  // Moves on whenever the record's certificate or key changed, so a
  // listener knows when to build the context of its next handshakes again.
  virtual uint64_t Generation() { return 0; }
};

// A fixed record behind the interfaces (tests, and callers that already hold one).
class STDClientConfig final : public ClientTLSConfig {
 public:
  explicit STDClientConfig(tarvo::quic::TlsConfig record) : record_(std::move(record)) {}
  std::vector<std::string> NextProtos() const override { return record_.alpn; }
  void SetNextProtos(std::vector<std::string> protos) override { record_.alpn = std::move(protos); }
  std::string ServerName() const override { return record_.server_name; }
  Result<tarvo::quic::TlsConfig> STDConfig() const override { return record_; }
  std::shared_ptr<TicketCache> Tickets() const override { return tickets_; }

 private:
  tarvo::quic::TlsConfig record_;
  std::shared_ptr<TicketCache> tickets_ = std::make_shared<TicketCache>();
};

class STDServerConfig final : public ServerTLSConfig {
 public:
  explicit STDServerConfig(tarvo::quic::TlsConfig record) : record_(std::move(record)) {}
  std::vector<std::string> NextProtos() const override { return record_.alpn; }
  void SetNextProtos(std::vector<std::string> protos) override { record_.alpn = std::move(protos); }
  Result<tarvo::quic::TlsConfig*> STDConfig() override { return &record_; }

 private:
  tarvo::quic::TlsConfig record_;
};

// "1.0" .. "1.3" to the protocol version; else "unknown tls version:<text>".
Result<uint16_t> ParseTLSVersion(std::string_view text);

// The client configuration of an outbound's "tls" block; server_address is
// the default server name. "enabled" false gives nullptr and no error.
Result<std::shared_ptr<ClientTLSConfig>> NewClientTLSConfig(std::string_view server_address,
                                                            const option::OutboundTLSOptions& options);

// The server configuration of an inbound's "tls" block. "enabled" false
// gives nullptr and no error. Insecure without a certificate makes a
// self-signed one for the server name.
Result<std::shared_ptr<ServerTLSConfig>> NewServerTLSConfig(const option::InboundTLSOptions& options);
// The same for an inbound that runs: a certificate or key given by path is
// reloaded while it runs (from Start to Close, through the engine's TLS
// server, which logs reloads and their failures), and new handshakes take
// the pair the files hold then; a failed reload keeps the pair in force.
Result<std::shared_ptr<ServerTLSConfig>> NewServerTLSConfig(const ContextPtr& ctx,
                                                            const std::shared_ptr<log::ContextLogger>& logger,
                                                            const option::InboundTLSOptions& options);

}  // namespace corvane::vellquic
