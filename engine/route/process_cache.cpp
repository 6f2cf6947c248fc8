/*
 * Each key hashes to one of sixteen shards, which holds its own mutex, a recency list and an index
 * of iterators into that list. A caller builds a string with Key, asks Get, and on a miss does the
 * lookup itself and stores it with Put.
 */
#include "engine/route/process_cache.h"

namespace corvane::route {

namespace {

// FNV-1a, 32 bits.
uint32_t Hash32(std::string_view s) {
  uint32_t h = 2166136261u;
  for (unsigned char c : s) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

}  // namespace

std::string ProcessCache::Key(std::string_view network, const Socksaddr& source,
                              const Socksaddr& destination) {
  std::string key(network);
  key += '|';
  key += source.String();
  key += '|';
  key += destination.String();
  return key;
}

ProcessCache::Shard& ProcessCache::ShardFor(const std::string& key) { return shards_[Hash32(key) % kShards]; }

std::optional<ProcessCacheEntry> ProcessCache::Get(const std::string& key, Clock::time_point now) {
  Shard& shard = ShardFor(key);
  std::lock_guard lock(shard.mu);
  auto it = shard.index.find(key);
  if (it == shard.index.end()) return std::nullopt;
  if (it->second->expires <= now) {
    shard.lru.erase(it->second);
    shard.index.erase(it);
    return std::nullopt;
  }
  // splice moves the node without invalidating iterators. The expiry stays as Put set it.
  shard.lru.splice(shard.lru.begin(), shard.lru, it->second);
  return it->second->entry;
}

void ProcessCache::Put(const std::string& key, ProcessCacheEntry entry, Clock::time_point now) {
  Shard& shard = ShardFor(key);
  std::lock_guard lock(shard.mu);
  if (auto it = shard.index.find(key); it != shard.index.end()) {
    shard.lru.erase(it->second);
    shard.index.erase(it);
  }
  shard.lru.push_front({key, std::move(entry), now + kLifetime});
  shard.index[key] = shard.lru.begin();
  // Capacity is per shard: 256 / 16 = 16 items. The index goes first, since the key sits in the
  // list node.
  while (shard.lru.size() > kCapacity / kShards) {
    shard.index.erase(shard.lru.back().key);
    shard.lru.pop_back();
  }
}

}  // namespace corvane::route
