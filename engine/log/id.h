#pragma once
// Per-connection log IDs and the level override, both carried in a context.

#include <chrono>
#include <cstdint>
#include <optional>

#include "engine/common/context.h"

namespace corvane::log {

struct ID {
  uint32_t id = 0;
  std::chrono::system_clock::time_point created_at;
};

// A child of ctx carrying a fresh random ID created now. Called once for every
// accepted connection or stream, before routing.
ContextPtr ContextWithNewID(const ContextPtr& ctx);
ContextPtr ContextWithID(const ContextPtr& ctx, ID id);
std::optional<ID> IDFromContext(const ContextPtr& ctx);

// Entries logged under the returned context are at most as severe as level.
ContextPtr ContextWithOverrideLevel(const ContextPtr& ctx, uint8_t level);
// The stored override when it is less severe than level; level otherwise.
uint8_t OverrideLevelFromContext(uint8_t level, const ContextPtr& ctx);

}  // namespace corvane::log
