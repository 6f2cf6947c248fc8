#pragma once
// The option records the proxy inbounds share.
#include <string>

#include "engine/option/option.h"

namespace corvane::common {

// One login of a proxy inbound (SOCKS, HTTP, mixed).
struct User : option::Record {
  std::string username;
  std::string password;
  void Fields(option::FieldVisitor& v) override {
    v.Field("username", username);
    v.Field("password", password);
  }
};

}  // namespace corvane::common
