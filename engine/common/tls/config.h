#pragma once
// TLS configurations: what every TLS-capable inbound, outbound, DNS server
// and QUIC protocol holds, made from the "tls" blocks of their options.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/adapter/router.h"
#include "engine/common/context.h"
#include "engine/common/tls/conn.h"
#include "engine/common/tls/ssl_context.h"
#include "engine/log/logger.h"
#include "engine/option/tls.h"
#include "quic/tls.h"

namespace corvane::tls {

using Record = tarvo::quic::TlsConfig;

// A client configuration.
class Config {
 public:
  virtual ~Config() = default;
  // Wraps conn; the handshake runs later (HandshakeContext, or first use).
  virtual Result<ConnPtr> Client(adapter::StreamPtr conn) = 0;
  virtual std::shared_ptr<Config> Clone() const = 0;
  virtual std::vector<std::string> NextProtos() const = 0;
  virtual Result<Record> STDConfig() const = 0;
  virtual std::string ServerName() const = 0;
  virtual void SetNextProtos(std::vector<std::string> protos) = 0;
  virtual void SetServerName(std::string name) = 0;
};
using ConfigPtr = std::shared_ptr<Config>;

// A client configuration whose ECH list the dialer may replace after a
// rejection while other dials read it.
class ECHCapableConfig : public Config {
 public:
  virtual std::vector<uint8_t> ECHConfigList() const = 0;
  virtual void SetECHConfigList(std::vector<uint8_t> list) = 0;
};

// A server refused our encrypted hello; `retry_configs` is what it offers
// instead (empty when it offered nothing).
class ECHRejectionError : public ErrorNode {
 public:
  explicit ECHRejectionError(std::vector<uint8_t> retry_configs) : retry_configs_(std::move(retry_configs)) {}
  std::string Text() const override { return "tls: server rejected ECH"; }
  const std::vector<uint8_t>& retry_configs() const { return retry_configs_; }

 private:
  std::vector<uint8_t> retry_configs_;
};

// A client configuration that runs the whole handshake itself.
class ConfigCompat : public Config {
 public:
  virtual asio::awaitable<Result<ConnPtr>> ClientHandshake(ContextPtr ctx, adapter::StreamPtr conn) = 0;
};

// A server configuration.
class ServerConfig {
 public:
  virtual ~ServerConfig() = default;
  virtual Result<ConnPtr> Client(adapter::StreamPtr conn) = 0;
  virtual std::shared_ptr<ServerConfig> Clone() const = 0;
  virtual Error Close() = 0;
  virtual std::vector<std::string> NextProtos() const = 0;
  virtual Result<Record> STDConfig() const = 0;
  virtual Result<ConnPtr> Server(adapter::StreamPtr conn) = 0;
  virtual std::string ServerName() const = 0;
  virtual void SetNextProtos(std::vector<std::string> protos) = 0;
  virtual void SetServerName(std::string name) = 0;
  virtual Error Start() = 0;
};
using ServerConfigPtr = std::shared_ptr<ServerConfig>;

class ServerConfigCompat : public ServerConfig {
 public:
  virtual asio::awaitable<Result<ConnPtr>> ServerHandshake(ContextPtr ctx, adapter::StreamPtr conn) = 0;
};

// The wall clock every TLS configuration checks certificates with.
class TimeService {
 public:
  virtual ~TimeService() = default;
  virtual TimeFunc GetTimeFunc() = 0;
};

// Registered before any component is made when NTP is on; the NTP service
// is set into it once it exists, and configurations made earlier follow it
// from then on.
class TimeServiceWrapper final : public TimeService {
 public:
  TimeFunc GetTimeFunc() override;
  void SetUpstream(std::shared_ptr<TimeService> service);
  std::shared_ptr<TimeService> Upstream() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<TimeService> upstream_;
};

// The time function of the context's time service, or nullptr (the local clock).
TimeFunc TimeFuncFromContext(const ContextPtr& ctx);

// A certificate store that hands out its roots. The pool is PEM text; an
// empty pool with use_system false trusts nothing.
struct RootPool {
  std::string pem;
  bool use_system = true;
};
class RootPoolProvider {
 public:
  virtual ~RootPoolProvider() = default;
  virtual std::shared_ptr<const RootPool> Pool() = 0;
};
// The pool of the context's certificate store, or nullptr (the system's roots).
std::shared_ptr<const RootPool> RootPoolFromContext(const ContextPtr& ctx);

// "1.0" .. "1.3" to the protocol version; else "unknown tls version:<text>".
Result<uint16_t> ParseTLSVersion(std::string_view text);

struct ClientOptions {
  ContextPtr context;
  std::shared_ptr<log::ContextLogger> logger;
  std::string server_address;  // host or address literal, no port: the default server name
  option::OutboundTLSOptions options;
  bool ktls_compatible = false;
};

// The client configuration of an outbound's "tls" block; "enabled" false
// gives nullptr and no error.
Result<ConfigPtr> NewClientWithOptions(const ClientOptions& options);
Result<ConfigPtr> NewSTDClient(const ContextPtr& ctx, const std::shared_ptr<log::ContextLogger>& logger,
                               std::string_view server_address, const option::OutboundTLSOptions& options);

// The standard client: one OpenSSL context shared by its connections.
class STDClientConfig final : public ECHCapableConfig {
 public:
  // store_pool: the certificate store's set the record's roots came from,
  // null when the options gave roots of their own or there is no store.
  STDClientConfig(ContextPtr ctx, Record record, bool fragment,
                  std::chrono::nanoseconds fragment_fallback_delay, bool record_fragment,
                  std::shared_ptr<const RootPool> store_pool = nullptr);
  Result<ConnPtr> Client(adapter::StreamPtr conn) override;
  std::shared_ptr<Config> Clone() const override;
  std::vector<std::string> NextProtos() const override;
  Result<Record> STDConfig() const override;
  std::string ServerName() const override;
  void SetNextProtos(std::vector<std::string> protos) override;
  void SetServerName(std::string name) override;
  std::vector<uint8_t> ECHConfigList() const override;
  void SetECHConfigList(std::vector<uint8_t> list) override;

 private:
  // The context, made on first use after a change of the record.
  Result<std::shared_ptr<const SslContext>> Current();
  ContextPtr ctx_;
  mutable std::mutex mu_;
  Record record_;
  std::shared_ptr<const RootPool> store_pool_;
  std::shared_ptr<const SslContext> ssl_;
  std::vector<uint8_t> ech_config_list_;
  bool fragment_;
  std::chrono::nanoseconds fragment_fallback_delay_;
  bool record_fragment_;
};

// The client handshake, bounded by 15 s. On failure conn stays open.
inline constexpr std::chrono::seconds kHandshakeTimeout{15};
asio::awaitable<Result<ConnPtr>> ClientHandshake(ContextPtr ctx, adapter::StreamPtr conn, ConfigPtr config);

// Wraps a dialer with a client handshake: "tcp" only, each handshake
// bounded like ClientHandshake.
class Dialer final : public adapter::Dialer {
 public:
  Dialer(std::shared_ptr<adapter::Dialer> dialer, ConfigPtr config)
      : dialer_(std::move(dialer)), config_(std::move(config)) {}
  asio::awaitable<Result<adapter::StreamPtr>> DialContext(ContextPtr ctx, std::string network,
                                                          Socksaddr destination) override;
  asio::awaitable<Result<ConnPtr>> DialTLSContext(ContextPtr ctx, Socksaddr destination);
  asio::awaitable<Result<adapter::DatagramSocketPtr>> ListenPacket(ContextPtr ctx,
                                                                   Socksaddr destination) override;
  std::shared_ptr<adapter::Dialer> Upstream() const { return dialer_; }

 private:
  std::shared_ptr<adapter::Dialer> dialer_;
  ConfigPtr config_;
};

std::shared_ptr<Dialer> NewDialer(std::shared_ptr<adapter::Dialer> dialer, ConfigPtr config);
// "enabled" false gives the dialer itself.
Result<std::shared_ptr<adapter::Dialer>> NewDialerFromOptions(
    const ContextPtr& ctx, const std::shared_ptr<log::ContextLogger>& logger,
    std::shared_ptr<adapter::Dialer> dialer, std::string_view server_address,
    const option::OutboundTLSOptions& options);

// Server side.

struct ServerOptions {
  ContextPtr context;
  std::shared_ptr<log::ContextLogger> logger;
  option::InboundTLSOptions options;
  bool ktls_compatible = false;
};

Result<ServerConfigPtr> NewServerWithOptions(const ServerOptions& options);

// The warnings both sides give when kernel TLS is asked for.
void WarnKernelTLS(const ContextPtr& ctx, const std::shared_ptr<log::ContextLogger>& logger, bool kernel_tx,
                   bool kernel_rx, bool ktls_compatible);
Result<ServerConfigPtr> NewSTDServer(const ContextPtr& ctx, const std::shared_ptr<log::ContextLogger>& logger,
                                     const option::InboundTLSOptions& options);
// The server handshake, bounded by 15 s. On failure conn stays open.
asio::awaitable<Result<ConnPtr>> ServerHandshake(ContextPtr ctx, adapter::StreamPtr conn,
                                                 ServerConfigPtr config);

// Shared by the client and server constructors: versions, suites and groups
// of an options block into the record, with the options' texts.
Error ApplyVersionsAndSuites(Record& record, const std::string& min_version, const std::string& max_version,
                             const std::vector<std::string>& cipher_suites,
                             const std::vector<option::CurvePreference>& curves);

}  // namespace corvane::tls
