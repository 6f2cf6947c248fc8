#pragma once
// A least-recently-used map with a lifetime per entry, split into shards that
// lock on their own, so concurrent queries for different keys rarely meet.

#include <array>
#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

namespace corvane::dns {

template <typename K, typename V, typename Hash = std::hash<K>>
class LRU {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kShards = 16;

  explicit LRU(size_t capacity) : per_shard_((capacity + kShards - 1) / kShards) {}

  struct Entry {
    V value;
    std::optional<Clock::time_point> expires;  // none: kept until evicted
  };

  // A live entry, made most recent; an expired one is removed and missed.
  std::optional<Entry> Get(const K& key, Clock::time_point now) {
    Shard& s = ShardOf(key);
    std::lock_guard lock(s.mu);
    auto it = s.index.find(key);
    if (it == s.index.end()) return std::nullopt;
    if (it->second->second.expires && now > *it->second->second.expires) {
      s.order.erase(it->second);
      s.index.erase(it);
      return std::nullopt;
    }
    s.order.splice(s.order.begin(), s.order, it->second);
    return it->second->second;
  }

  void Put(const K& key, V value, std::optional<Clock::time_point> expires) {
    Shard& s = ShardOf(key);
    std::lock_guard lock(s.mu);
    auto it = s.index.find(key);
    if (it != s.index.end()) {
      it->second->second = Entry{std::move(value), expires};
      s.order.splice(s.order.begin(), s.order, it->second);
      return;
    }
    s.order.emplace_front(key, Entry{std::move(value), expires});
    s.index.emplace(key, s.order.begin());
    while (s.order.size() > per_shard_) {
      s.index.erase(s.order.back().first);
      s.order.pop_back();
    }
  }

  void Clear() {
    for (auto& s : shards_) {
      std::lock_guard lock(s.mu);
      s.index.clear();
      s.order.clear();
    }
  }

 private:
  struct Shard {
    std::mutex mu;
    std::list<std::pair<K, Entry>> order;  // most recent first
    std::unordered_map<K, typename std::list<std::pair<K, Entry>>::iterator, Hash> index;
  };
  Shard& ShardOf(const K& key) { return shards_[(Hash{}(key) >> 7) % kShards]; }

  size_t per_shard_;
  std::array<Shard, kShards> shards_;
};

}  // namespace corvane::dns
