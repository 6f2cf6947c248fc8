/*
 * Exercises the sharded LRU map through Put, Get, Clear and Size, with string keys and integer
 * values. The cases cover filling up to the capacity, eviction beyond it, recency order inside a
 * shard, expiry, clearing and several writers at once. Time is an argument to Get, so expiry is
 * tested by passing a later instant instead of sleeping.
 */
#include "engine/dns/lru.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace corvane::dns {
namespace {

using Cache = LRU<std::string, int>;

std::string Key(int i) { return "n" + std::to_string(i) + ".example."; }

// The capacity is the map's, not a shard's: a set that fits is kept whole
// however its keys fall over the shards.
TEST(LRUTest, KeepsEverythingUpToTheCapacity) {
  struct Case {
    size_t capacity;
    int keys;
  };
  // 16 keys at capacity 16 is the telling case: with 16 shards, a bound of one entry per shard
  // would lose a key as soon as two share a shard.
  for (Case c : {Case{1024, 1000}, Case{1024, 1024}, Case{16, 16}, Case{1, 1}, Case{100, 17}}) {
    Cache cache(c.capacity);
    auto now = Cache::Clock::now();
    for (int i = 0; i < c.keys; ++i) cache.Put(Key(i), i, std::nullopt);
    EXPECT_EQ(cache.Size(), size_t(c.keys)) << c.capacity;
    for (int i = 0; i < c.keys; ++i) {
      auto got = cache.Get(Key(i), now);
      ASSERT_TRUE(got) << "capacity " << c.capacity << " lost " << Key(i);
      EXPECT_EQ(got->value, i);
    }
  }
}

TEST(LRUTest, EvictsOnlyPastTheCapacityAndNeverTheNewEntry) {
  Cache cache(64);
  auto now = Cache::Clock::now();
  for (int i = 0; i < 1000; ++i) {
    cache.Put(Key(i), i, std::nullopt);
    // Checked after each Put, since Put itself must bring the size back: the 65th key makes it 65,
    // and one eviction returns it to 64.
    ASSERT_LE(cache.Size(), 64u);
    ASSERT_TRUE(cache.Get(Key(i), now)) << "the entry just written was evicted";
  }
  EXPECT_EQ(cache.Size(), 64u);
  // Rewriting a present key neither grows nor evicts.
  cache.Put(Key(999), 7, std::nullopt);
  EXPECT_EQ(cache.Size(), 64u);
  EXPECT_EQ(cache.Get(Key(999), now)->value, 7);
}

TEST(LRUTest, OldestOfAShardGoesFirst) {
  // Keys of one shard only, so the order is exact.
  std::vector<std::string> same;
  // Repeats the formula of the private ShardOf and must change along with it; otherwise the keys
  // land in different shards and the expected order no longer follows.
  size_t shard = (std::hash<std::string>{}(Key(0)) >> 7) % Cache::kShards;
  for (int i = 0; same.size() < 4; ++i) {
    if ((std::hash<std::string>{}(Key(i)) >> 7) % Cache::kShards == shard) same.push_back(Key(i));
  }
  Cache cache(3);
  auto now = Cache::Clock::now();
  cache.Put(same[0], 0, std::nullopt);
  cache.Put(same[1], 1, std::nullopt);
  cache.Put(same[2], 2, std::nullopt);
  // The order goes from 2, 1, 0 to 0, 2, 1. Adding the fourth key makes the size 4 against a
  // capacity of 3, so the last entry, 1, is dropped.
  ASSERT_TRUE(cache.Get(same[0], now));  // now the most recent
  cache.Put(same[3], 3, std::nullopt);
  EXPECT_TRUE(cache.Get(same[0], now));
  EXPECT_FALSE(cache.Get(same[1], now));
  EXPECT_TRUE(cache.Get(same[2], now));
  EXPECT_TRUE(cache.Get(same[3], now));
}

TEST(LRUTest, ExpiredAndClearedEntriesFreeTheirRoom) {
  Cache cache(2);
  auto now = Cache::Clock::now();
  cache.Put("a.", 1, now + std::chrono::seconds(1));
  cache.Put("b.", 2, std::nullopt);
  // Get removes the expired entry and lowers the size to 1. That leaves room for "c.", which would
  // otherwise push out "b.".
  EXPECT_FALSE(cache.Get("a.", now + std::chrono::seconds(2)));
  EXPECT_EQ(cache.Size(), 1u);
  cache.Put("c.", 3, std::nullopt);
  EXPECT_TRUE(cache.Get("b.", now));
  EXPECT_TRUE(cache.Get("c.", now));
  cache.Clear();
  EXPECT_EQ(cache.Size(), 0u);
  EXPECT_FALSE(cache.Get("b.", now));
}

TEST(LRUTest, ConcurrentWritersStayWithinTheCapacity) {
  Cache cache(256);
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    // The writer number is captured by value because t changes while the threads run.
    writers.emplace_back([&cache, t] {
      // The factor keeps the key ranges apart: writer 2 uses 200000 to 219999. No Put therefore
      // rewrites a present key, and each one adds an entry.
      for (int i = 0; i < 20000; ++i) cache.Put(Key(t * 100000 + i), i, std::nullopt);
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(cache.Size(), 256u);
}

}  // namespace
}  // namespace corvane::dns
