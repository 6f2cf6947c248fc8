#pragma once
// A least-recently-used map with a lifetime per entry, split into shards that
// lock on their own, so concurrent queries for different keys rarely meet.
//
// The capacity holds for the map as a whole: keys never spread evenly over
// the shards, and a bound per shard would evict while the map still has room.
// Eviction takes the oldest entry of the shard being written, or of the next
// shard that has one, so the order is least-recently-used within a shard.

#include <array>
#include <atomic>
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

  explicit LRU(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  struct Entry {
    V value;
    std::optional<Clock::time_point> expires;  // none: kept until evicted
  };

  // A live entry, made most recent; an expired one is removed and missed.
  std::optional<Entry> Get(const K& key, Clock::time_point now) {
    Shard& s = shards_[ShardOf(key)];
    std::lock_guard lock(s.mu);
    auto it = s.index.find(key);
    if (it == s.index.end()) return std::nullopt;
    if (it->second->second.expires && now > *it->second->second.expires) {
      s.order.erase(it->second);
      s.index.erase(it);
      size_.fetch_sub(1, std::memory_order_relaxed);
      return std::nullopt;
    }
    s.order.splice(s.order.begin(), s.order, it->second);
    return it->second->second;
  }

  void Put(const K& key, V value, std::optional<Clock::time_point> expires) {
    size_t home = ShardOf(key);
    {
      Shard& s = shards_[home];
      std::lock_guard lock(s.mu);
      auto it = s.index.find(key);
      if (it != s.index.end()) {
        it->second->second = Entry{std::move(value), expires};
        s.order.splice(s.order.begin(), s.order, it->second);
        return;
      }
      s.order.emplace_front(key, Entry{std::move(value), expires});
      s.index.emplace(key, s.order.begin());
      size_.fetch_add(1, std::memory_order_relaxed);
      // Never the entry just written.
      while (Over() && s.order.size() > 1) PopOldest(s);
    }
    // One lock at a time, so writers of different shards cannot deadlock.
    for (size_t i = 1; i < kShards && Over(); ++i) {
      Shard& other = shards_[(home + i) % kShards];
      std::lock_guard lock(other.mu);
      while (Over() && !other.order.empty()) PopOldest(other);
    }
  }

  void Clear() {
    for (auto& s : shards_) {
      std::lock_guard lock(s.mu);
      size_.fetch_sub(s.order.size(), std::memory_order_relaxed);
      s.index.clear();
      s.order.clear();
    }
  }

  size_t Size() const { return size_.load(std::memory_order_relaxed); }

 private:
  struct Shard {
    std::mutex mu;
    std::list<std::pair<K, Entry>> order;  // most recent first
    std::unordered_map<K, typename std::list<std::pair<K, Entry>>::iterator, Hash> index;
  };
  size_t ShardOf(const K& key) const { return (Hash{}(key) >> 7) % kShards; }
  bool Over() const { return size_.load(std::memory_order_relaxed) > capacity_; }
  void PopOldest(Shard& s) {
    s.index.erase(s.order.back().first);
    s.order.pop_back();
    size_.fetch_sub(1, std::memory_order_relaxed);
  }

  size_t capacity_;
  std::atomic<size_t> size_{0};
  std::array<Shard, kShards> shards_;
};

}  // namespace corvane::dns
