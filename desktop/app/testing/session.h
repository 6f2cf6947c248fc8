#pragma once
// Stored sessions of the account service's shape, for tests.

#include <cstdint>
#include <string>

#include "base/base64.h"
#include "engine/common/json.h"

namespace tarvo::app::testing {

// A token of the service's shape, expiring at exp, that the service never issued.
inline std::string UnknownToken(int64_t exp) {
  auto b64url = [](std::string s) {
    std::string t = Base64Encode(s);
    for (char& c : t) c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (!t.empty() && t.back() == '=') t.pop_back();
    return t;
  };
  return b64url("{}") + "." + b64url("{\"exp\":" + std::to_string(exp) + "}") + ".sig";
}

// The stored session's text: the token and the account record.
inline std::string StoredSession(const std::string& token, const corvane::JsonValue& record) {
  corvane::JsonValue s = corvane::JsonValue::object();
  s["token"] = token;
  s["model"] = record;
  return s.dump();
}

// The same without a record.
inline std::string StoredSessionWithoutRecord(const std::string& token) {
  corvane::JsonValue s = corvane::JsonValue::object();
  s["token"] = token;
  return s.dump();
}

}  // namespace tarvo::app::testing
