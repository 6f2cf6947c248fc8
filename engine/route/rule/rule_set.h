#pragma once
// Rule-sets: inline (rules in the configuration), local (a file, reloaded
// when it changes) and remote (downloaded, refreshed, cached). Matching takes
// the current rule list as one snapshot; a reload or download replaces the
// list whole, so a match never sees half of one.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "engine/adapter/router.h"
#include "engine/adapter/rule.h"
#include "engine/common/httpclient/client.h"
#include "engine/log/logger.h"
#include "engine/option/rule_set.h"
#include "platform/file_watcher.h"

namespace corvane::rule {

namespace asio = boost::asio;

// A downloaded rule-set larger than this is refused.
inline constexpr size_t kMaxRuleSetDownloadBytes = size_t(32) << 20;
inline constexpr std::chrono::hours kDefaultUpdateInterval{24};

using RuleList = std::vector<std::shared_ptr<adapter::Rule>>;

// What rule-sets share: the current list, its metadata, callbacks, refs.
class RuleSetBase : public adapter::RuleSet {
 public:
  RuleSetBase(ContextPtr ctx, std::shared_ptr<log::ContextLogger> logger, std::string tag)
      : ctx_(std::move(ctx)), logger_(std::move(logger)), tag_(std::move(tag)) {}

  std::string Name() const override { return tag_; }
  std::string String() const override;
  adapter::RuleSetMetadata Metadata() const override;
  void IncRef() override;
  void DecRef() override;
  void Cleanup() override;
  bool Match(const adapter::InboundContext& metadata, adapter::RuleMatchFlags& flags) const override;
  uint16_t MatchStatesWithBase(const adapter::InboundContext& metadata, adapter::RuleMatchFlags& flags,
                               uint8_t base) const override;
  std::vector<std::shared_ptr<const srs::IPSet>> ExtractIPSet() const override;
  CallbackHandle RegisterCallback(UpdateCallback callback) override;
  void UnregisterCallback(const CallbackHandle& handle) override;
  int32_t refs() const { return refs_.load(); }

 protected:
  // Builds the rules of a decoded file or inline list and installs them,
  // then calls the callbacks; on failure nothing changes.
  Error Install(const std::vector<option::HeadlessRule>& rules);
  // Reads a "binary" or "source" file's bytes into rules.
  static Result<option::PlainRuleSet> Decode(const ContextPtr& ctx, const std::string& format,
                                             std::string_view bytes);
  void DropRules();

  ContextPtr ctx_;
  std::shared_ptr<log::ContextLogger> logger_;
  std::string tag_;

 private:
  mutable std::shared_mutex access_;
  std::shared_ptr<const RuleList> rules_ = std::make_shared<const RuleList>();
  adapter::RuleSetMetadata metadata_;
  std::vector<CallbackHandle> callbacks_;
  std::atomic<int32_t> refs_{0};
};

class LocalRuleSet final : public RuleSetBase, public std::enable_shared_from_this<LocalRuleSet> {
 public:
  static Result<std::shared_ptr<LocalRuleSet>> New(ContextPtr ctx, std::shared_ptr<log::ContextLogger> logger,
                                                   const option::RuleSet& options);
  ~LocalRuleSet() override;
  asio::awaitable<Error> StartContext(ContextPtr ctx,
                                      std::shared_ptr<httpclient::StartContext> http) override;
  Error Close() override;

 private:
  LocalRuleSet(ContextPtr ctx, std::shared_ptr<log::ContextLogger> logger, const option::RuleSet& options);
  Error Load();

  std::string format_;
  std::string path_;  // empty for an inline set
  std::mutex watcher_mu_;
  std::unique_ptr<tarvo::platform::FileWatcher> watcher_;
};

class RemoteRuleSet final : public RuleSetBase, public std::enable_shared_from_this<RemoteRuleSet> {
 public:
  // The dialer of a download detour ("" for the default outbound).
  using DialerSource = std::function<Result<std::shared_ptr<adapter::Dialer>>(const std::string& detour)>;
  // Dialers come from the engine's outbound manager unless `dialers` is given.
  static std::shared_ptr<RemoteRuleSet> New(ContextPtr ctx, std::shared_ptr<log::ContextLogger> logger,
                                            const option::RuleSet& options, DialerSource dialers = nullptr);
  asio::awaitable<Error> StartContext(ContextPtr ctx,
                                      std::shared_ptr<httpclient::StartContext> http) override;
  Error PostStart() override;
  Error Close() override;

  std::chrono::nanoseconds update_interval() const { return update_interval_; }
  std::string last_etag() const;
  std::chrono::system_clock::time_point last_updated() const;

 private:
  RemoteRuleSet(ContextPtr ctx, std::shared_ptr<log::ContextLogger> logger, const option::RuleSet& options,
                DialerSource dialers);
  asio::awaitable<Error> Fetch(ContextPtr ctx, std::shared_ptr<httpclient::StartContext> http);
  Error LoadBytes(std::string_view bytes);
  static asio::awaitable<void> UpdateLoop(std::shared_ptr<RemoteRuleSet> self);

  option::RuleSet options_;
  std::chrono::nanoseconds update_interval_;
  DialerSource dialers_;
  ContextPtr own_ctx_;
  CancelFunc cancel_;
  std::shared_ptr<adapter::Dialer> dialer_;
  std::shared_ptr<adapter::RuleSetCache> cache_file_;
  std::optional<asio::any_io_executor> executor_;
  mutable std::mutex state_mu_;  // last_updated_, last_etag_
  std::chrono::system_clock::time_point last_updated_{};
  std::string last_etag_;
};

// The set the options describe: "remote" downloads, "inline", "local" (and
// empty) hold their rules here.
Result<std::shared_ptr<adapter::RuleSet>> NewRuleSet(const ContextPtr& ctx,
                                                     std::shared_ptr<log::ContextLogger> logger,
                                                     const option::RuleSet& options);

}  // namespace corvane::rule
