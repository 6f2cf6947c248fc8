#pragma once
// The engine's one store of trusted roots: a base set (the system's, the
// built-in list or none) plus the certificates the "certificate" block gives
// inline, in files and in directories. The files and directories are watched
// from the "start" stage on, and each change rebuilds the set from the base.

#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/adapter/lifecycle.h"
#include "engine/adapter/router.h"
#include "engine/common/context.h"
#include "engine/common/tls/config.h"
#include "engine/log/logger.h"
#include "engine/option/options.h"
#include "platform/file_watcher.h"

namespace corvane::tls {

// The certificates of Debian's Mozilla set, one PEM block each, in file-name
// order; made at build time.
std::span<const std::string_view> MozillaRoots();

// Adds every certificate of a PEM text to `pool` (PEM again, one block per
// certificate), skipping blocks that do not parse; returns how many it added.
int AppendCertificates(std::string& pool, std::string_view pem);

class Store final : public adapter::CertificateStore,
                    public RootPoolProvider,
                    public std::enable_shared_from_this<Store> {
 public:
  static Result<std::shared_ptr<Store>> New(const ContextPtr& ctx, std::shared_ptr<log::ContextLogger> logger,
                                            const option::CertificateOptions& options);
  ~Store() override;

  std::string Name() const override { return "certificate"; }
  Error Start(adapter::StartStage stage) override;
  Error Close() override;
  std::shared_ptr<const RootPool> Pool() override;

 private:
  Store() = default;
  Result<std::string> BasePool() const;
  // Builds the whole set and installs it; on failure the set in force stays.
  Error Update();

  std::shared_ptr<log::ContextLogger> logger_;
  mutable std::shared_mutex access_;
  std::string store_type_;
  std::string system_pool_;
  std::shared_ptr<const RootPool> current_pool_;
  std::string certificate_;
  std::vector<std::string> certificate_paths_;
  std::vector<std::string> certificate_directory_paths_;
  std::unique_ptr<tarvo::platform::FileWatcher> watcher_;
};

// The constructor of the engine's certificate-store slot.
Result<std::shared_ptr<adapter::CertificateStore>> NewStore(const ContextPtr& ctx,
                                                            std::shared_ptr<log::ContextLogger> logger,
                                                            const option::CertificateOptions& options);

}  // namespace corvane::tls
