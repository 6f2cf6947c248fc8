/*
 * Keeps a shared InboundContext record in a context under one file-local key, and resets the rule
 * flags in that record. ContextFrom hands back the stored record itself, while ExtendContext and
 * OverrideContext store a copy, so assigning to the copy's flags leaves the parent's as they were.
 */
#include "engine/adapter/inbound_context.h"

namespace corvane::adapter {
namespace {

const ContextKey<std::shared_ptr<InboundContext>> kInboundContextKey{"adapter.inbound-context"};

}  // namespace

void InboundContext::ResetRuleCache() {
  ip_cidr_match_source = false;
  ip_cidr_accept_empty = false;
  ResetRuleMatchCache();
}

// Leaves the two ip_cidr flags as they are; only ResetRuleCache clears those too.
void InboundContext::ResetRuleMatchCache() {
  source_address_match = false;
  source_port_match = false;
  destination_address_match = false;
  destination_port_match = false;
  did_match = false;
}

std::shared_ptr<InboundContext> ContextFrom(const ContextPtr& ctx) {
  if (!ctx) return nullptr;
  const auto* stored = ctx->Value(kInboundContextKey);
  return stored ? *stored : nullptr;
}

ContextPtr WithContext(const ContextPtr& ctx, std::shared_ptr<InboundContext> record) {
  // A null context falls back to Background, so ExtendContext accepts null as well.
  return WithValue(ctx ? ctx : Context::Background(), kInboundContextKey, std::move(record));
}

std::pair<ContextPtr, std::shared_ptr<InboundContext>> ExtendContext(const ContextPtr& ctx) {
  auto current = ContextFrom(ctx);
  auto record = current ? std::make_shared<InboundContext>(*current) : std::make_shared<InboundContext>();
  // Passed by copy, not moved: the child and the returned pointer must share one record.
  auto child = WithContext(ctx, record);
  return {std::move(child), std::move(record)};
}

ContextPtr OverrideContext(const ContextPtr& ctx) {
  auto current = ContextFrom(ctx);
  // With no record to copy, the same context comes back, where ExtendContext would add a new
  // record.
  if (!current) return ctx;
  return WithContext(ctx, std::make_shared<InboundContext>(*current));
}

}  // namespace corvane::adapter
