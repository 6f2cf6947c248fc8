#pragma once
// The engine's optional persistent state: the control API's mode, each
// selector's choice, remote rule-set copies, fake-address allocations and the
// rejected-answer cache, kept in one file across restarts. A damaged file is
// thrown away and started anew: everything in it can be had again.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <tuple>

#include "engine/adapter/router.h"
#include "engine/adapter/rule.h"
#include "engine/common/context.h"
#include "engine/dns/client.h"
#include "engine/dns/fakeip.h"
#include "engine/experimental/cachefile/store.h"
#include "engine/option/options.h"

namespace corvane::cachefile {

inline constexpr const char* kBucketSelected = "selected";
inline constexpr const char* kBucketExpand = "group_expand";
inline constexpr const char* kBucketMode = "clash_mode";
inline constexpr const char* kBucketRuleSet = "rule_set";
inline constexpr const char* kBucketRDRC = "rdrc2";
inline constexpr const char* kBucketFakeIP = "fakeip_address";
inline constexpr const char* kBucketFakeIPDomain4 = "fakeip_domain4";
inline constexpr const char* kBucketFakeIPDomain6 = "fakeip_domain6";
inline constexpr const char* kKeyMetadata = "fakeip_metadata";
inline constexpr const char* kCacheIDDefault = "default";

class CacheFile final : public adapter::CacheFile,
                        public adapter::RuleSetCache,
                        public dns::RDRCStore,
                        public dns::FakeIPStorage,
                        public std::enable_shared_from_this<CacheFile> {
 public:
  using Clock = std::chrono::system_clock;
  // What tests shorten or replace; the engine uses the defaults.
  struct Tuning {
    std::chrono::milliseconds metadata_delay{10000};
    std::chrono::milliseconds lock_timeout{1000};
    std::chrono::milliseconds retry_delay{100};
    std::function<Clock::time_point()> now;
  };

  CacheFile(const ContextPtr& ctx, const option::CacheFileOptions& options);
  CacheFile(const ContextPtr& ctx, const option::CacheFileOptions& options, Tuning tuning);
  ~CacheFile() override;

  std::string Name() const override { return "cache-file"; }
  // Opens the file at "initialize"; nothing at the later stages.
  Error Start(adapter::StartStage stage) override;
  Error Close() override;

  std::string LoadMode() override;
  Error StoreMode(const std::string& mode) override;
  std::string LoadSelected(const std::string& group) override;
  Error StoreSelected(const std::string& group, const std::string& selected) override;
  bool StoreFakeIP() const override { return store_fakeip_; }

  std::optional<adapter::SavedBinary> LoadRuleSet(const std::string& tag) override;
  Error SaveRuleSet(const std::string& tag, const adapter::SavedBinary& saved) override;

  bool StoreRDRC() const override { return store_rdrc_; }
  bool LoadRDRC(const std::string& transport, const std::string& name, uint16_t qtype) override;
  Error SaveRDRC(const std::string& transport, const std::string& name, uint16_t qtype) override;
  void SaveRDRCAsync(const std::string& transport, const std::string& name, uint16_t qtype,
                     std::shared_ptr<log::ContextLogger> logger) override;

  std::optional<std::string> FakeIPLoad(const IPAddr& address) override;
  std::optional<IPAddr> FakeIPLoadDomain(const std::string& domain, bool is_ipv6) override;
  // Takes the saved allocator state out of the file: a second call finds none.
  std::optional<adapter::FakeIPMetadata> FakeIPMetadata() override;
  // Deletes whichever of the three fake-address buckets exist.
  Error FakeIPReset() override;
  Error FakeIPSaveMetadata(const adapter::FakeIPMetadata& metadata) override;
  // Written once the calls have paused for the delay; the latest record wins.
  void FakeIPSaveMetadataAsync(const adapter::FakeIPMetadata& metadata) override;
  Error FakeIPStore(const IPAddr& address, const std::string& domain) override;

  const std::string& path() const { return path_; }
  std::chrono::nanoseconds rdrc_timeout() const { return rdrc_timeout_; }

 private:
  enum class TxKind { kView, kUpdate, kBatch };
  // Runs fn in one transaction; damage found on the way resets the file and
  // comes back as "database corrupted: ...".
  Error Run(TxKind kind, const std::function<Error(Tx&)>& fn);
  void Reset(const std::shared_ptr<Store>& damaged);
  std::shared_ptr<Store> DB() const;
  // A per-namespace bucket: missing when the namespace or the bucket is.
  std::optional<Bucket> NamespacedBucket(Tx& tx, const char* name) const;
  Result<Bucket> CreateNamespacedBucket(Tx& tx, const char* name) const;
  Error CleanUp(Tx& tx) const;
  Clock::time_point Now() const { return tuning_.now ? tuning_.now() : Clock::now(); }
  void MetadataSaver();

  std::weak_ptr<const Context> ctx_;
  std::string path_;
  std::string cache_id_;  // empty, or a zero byte and the configured id
  bool store_fakeip_;
  bool store_rdrc_;
  std::chrono::nanoseconds rdrc_timeout_;
  Tuning tuning_;

  mutable std::mutex db_mu_;
  std::shared_ptr<Store> db_;
  std::mutex reset_mu_;

  using RDRCKey = std::tuple<std::string, std::string, uint16_t>;
  std::shared_mutex save_rdrc_mu_;
  std::set<RDRCKey> save_rdrc_;

  std::mutex metadata_mu_;
  std::condition_variable metadata_cv_;
  std::optional<adapter::FakeIPMetadata> pending_metadata_;
  std::chrono::steady_clock::time_point metadata_due_steady_;
  bool metadata_stop_ = false;
  std::thread metadata_thread_;
};

// The engine's constructor for the cache file slot.
Result<std::shared_ptr<adapter::CacheFile>> New(const ContextPtr& ctx,
                                                const option::CacheFileOptions& options);

}  // namespace corvane::cachefile
