#pragma once
// The short-lived cache in front of the process searcher: the pre-match and
// the routing of one flow, and bursts of flows from one socket, share a
// lookup. Failures are kept like answers.

#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/adapter/inbound_context.h"
#include "engine/common/error.h"
#include "engine/common/netaddr.h"

namespace corvane::route {

struct ProcessCacheEntry {
  std::shared_ptr<const adapter::ConnectionOwner> owner;  // null on failure
  Error error;
};

class ProcessCache {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kCapacity = 256;
  static constexpr size_t kShards = 16;
  static constexpr std::chrono::milliseconds kLifetime{200};

  // A live entry for the key, or nullopt.
  std::optional<ProcessCacheEntry> Get(const std::string& key, Clock::time_point now);
  void Put(const std::string& key, ProcessCacheEntry entry, Clock::time_point now);

  // network, source and destination as one key.
  static std::string Key(std::string_view network, const Socksaddr& source, const Socksaddr& destination);

 private:
  struct Shard {
    struct Item {
      std::string key;
      ProcessCacheEntry entry;
      Clock::time_point expires;
    };
    std::mutex mu;
    std::list<Item> lru;  // most recent first
    std::unordered_map<std::string, std::list<Item>::iterator> index;
  };
  Shard& ShardFor(const std::string& key);
  Shard shards_[kShards];
};

}  // namespace corvane::route
