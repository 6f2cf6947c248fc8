#pragma once
// Placeholder for a rule-set declaration: keeps the JSON it was given and writes it back
// unchanged, until the full record replaces it.

#include <memory>

#include "engine/option/option.h"

namespace corvane::option {

struct RuleSet : Record {
  std::shared_ptr<JsonValue> raw;
  Error Decode(const ContextPtr& ctx, const JsonValue& value) override;
  Error Encode(const ContextPtr& ctx, JsonValue& out) const override;
};

}  // namespace corvane::option
