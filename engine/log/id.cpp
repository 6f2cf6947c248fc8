/*
 * Stores a connection's ID and a level override as context values and reads them back. Writers
 * return a new context and accept null as the background context; readers take null as nothing
 * stored.
 */
#include "engine/log/id.h"

#include <random>

namespace corvane::log {
namespace {

const ContextKey<ID> kIDKey{"log.id"};
const ContextKey<uint8_t> kOverrideLevelKey{"log.override-level"};

// splitmix64, one state per thread: IDs only need to tell connections apart.
uint32_t NextRandom() {
  // Seeded on a thread's first call from two 32-bit draws; later calls only advance the state,
  // without a lock.
  thread_local uint64_t state =
      (static_cast<uint64_t>(std::random_device{}()) << 32) ^ std::random_device{}();
  // The increment is odd, so the state passes through all 2^64 values before repeating.
  uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return static_cast<uint32_t>((z ^ (z >> 31)) >> 32);
}

ContextPtr OrBackground(const ContextPtr& ctx) { return ctx ? ctx : Context::Background(); }

}  // namespace

ContextPtr ContextWithNewID(const ContextPtr& ctx) {
  return ContextWithID(ctx, ID{NextRandom(), std::chrono::system_clock::now()});
}

ContextPtr ContextWithID(const ContextPtr& ctx, ID id) { return WithValue(OrBackground(ctx), kIDKey, id); }

std::optional<ID> IDFromContext(const ContextPtr& ctx) {
  if (!ctx) return std::nullopt;
  const ID* id = ctx->Value(kIDKey);
  if (!id) return std::nullopt;
  // Returns a copy, so the caller's ID doesn't depend on the context staying alive.
  return *id;
}

ContextPtr ContextWithOverrideLevel(const ContextPtr& ctx, uint8_t level) {
  return WithValue(OrBackground(ctx), kOverrideLevelKey, level);
}

uint8_t OverrideLevelFromContext(uint8_t level, const ContextPtr& ctx) {
  if (!ctx) return level;
  const uint8_t* override_level = ctx->Value(kOverrideLevelKey);
  // A larger number is less severe, so an override can lower an entry's severity but never raise
  // it.
  if (override_level && *override_level > level) return *override_level;
  return level;
}

}  // namespace corvane::log
