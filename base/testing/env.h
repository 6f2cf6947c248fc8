#pragma once
// Environment variables changed for one scope: each goes back to what it was
// (or away, when it was not set) when the object goes, even after a failed
// assertion left the test early.

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarvo::testing {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const std::string& name, const std::string& value) { Set(name, value); }
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void Set(const std::string& name, const std::string& value);
  void Unset(const std::string& name);

 private:
  void Save(const std::string& name);

  // In the order changed; put back in reverse, so a name changed twice ends
  // as it was before the first change.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace tarvo::testing
