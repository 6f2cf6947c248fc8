/*
 * Lets a fallback entry be JSON null and survive a round trip: Decode records the null in a flag
 * without touching the server fields, and Encode writes it back.
 */
#include "engine/protocol/trojan/options.h"

#include <nlohmann/json.hpp>

namespace corvane::trojan {

Error FallbackServer::Decode(const ContextPtr& ctx, const JsonValue& value) {
  null = value.is_null();
  return null ? Error() : ServerOptions::Decode(ctx, value);
}

Error FallbackServer::Encode(const ContextPtr& ctx, JsonValue& out) const {
  if (null) {
    out = nullptr;
    return Error();
  }
  return ServerOptions::Encode(ctx, out);
}

}  // namespace corvane::trojan
