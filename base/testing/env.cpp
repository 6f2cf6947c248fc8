/*
 * Each change first records the variable's present value, or its absence, in one list, which the
 * destructor walks backwards to restore the environment.
 */
#include "base/testing/env.h"

#include <cstdlib>

namespace tarvo::testing {

ScopedEnv::~ScopedEnv() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      unsetenv(it->first.c_str());
    }
  }
}

void ScopedEnv::Save(const std::string& name) {
  const char* old = getenv(name.c_str());
  // The value is copied, since a later setenv may invalidate getenv's pointer.
  saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
}

void ScopedEnv::Set(const std::string& name, const std::string& value) {
  Save(name);
  setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::Unset(const std::string& name) {
  Save(name);
  unsetenv(name.c_str());
}

}  // namespace tarvo::testing
