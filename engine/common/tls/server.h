#pragma once
// The standard TLS server: a certificate from the options (or issued per
// requested name in insecure mode), client authentication, and reloads of
// the files it was given while it runs.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/common/tls/config.h"
#include "platform/file_watcher.h"

namespace corvane::tls {

class STDServerConfig final : public ServerConfig, public std::enable_shared_from_this<STDServerConfig> {
 public:
  ~STDServerConfig() override;
  Result<ConnPtr> Client(adapter::StreamPtr conn) override;
  std::shared_ptr<ServerConfig> Clone() const override;
  // Stops the file watcher.
  Error Close() override;
  std::vector<std::string> NextProtos() const override;
  Result<Record> STDConfig() const override;
  Result<ConnPtr> Server(adapter::StreamPtr conn) override;
  std::string ServerName() const override;
  void SetNextProtos(std::vector<std::string> protos) override;
  void SetServerName(std::string name) override;
  // Watches the certificate, key and client CA files; never fails: without
  // a watcher the server keeps the files as loaded.
  Error Start() override;

  // Applies a rewritten file; on failure the record in force stays.
  Error CertificateUpdated(const std::string& path);

 private:
  friend Result<ServerConfigPtr> NewSTDServer(const ContextPtr&, const std::shared_ptr<log::ContextLogger>&,
                                              const option::InboundTLSOptions&);
  STDServerConfig() = default;
  std::shared_ptr<const SslContext> Current() const;
  // Builds a context from the record and makes it current.
  Error Swap(Record record);

  mutable std::mutex access_;  // guards current_ only; held for the swap, never for a build
  std::shared_ptr<const SslContext> current_;
  std::mutex update_;  // one change at a time: reloads and setters
  std::shared_ptr<CertificateIssuer> issuer_;
  std::shared_ptr<log::ContextLogger> logger_;
  ContextPtr ctx_;
  std::string certificate_, key_;
  std::string certificate_path_, key_path_;
  std::vector<std::string> client_certificate_path_;
  std::mutex watcher_mu_;
  std::unique_ptr<tarvo::platform::FileWatcher> watcher_;
};

}  // namespace corvane::tls
