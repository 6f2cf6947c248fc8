#pragma once
// The secure key-value store: the desktop's secret service through QtKeychain,
// with no plain-text fallback, so a session token never lands in a file in
// the clear. Tests use the in-memory store.

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "desktop/app/core/async.h"

namespace tarvo::app {

class SecureStore {
 public:
  virtual ~SecureStore() = default;
  // None when the key is not stored.
  virtual void read(const std::string& key, Done<Result<std::optional<std::string>>> done) = 0;
  virtual void write(const std::string& key, const std::string& value, Done<Error> done) = 0;
  // Deleting a key that is not stored is no failure.
  virtual void remove(const std::string& key, Done<Error> done) = 0;
};

// The system's secret service under the given service name.
std::shared_ptr<SecureStore> MakeKeychainStore(std::string service = "Tarvo");

class MemorySecureStore : public SecureStore {
 public:
  void read(const std::string& key, Done<Result<std::optional<std::string>>> done) override;
  void write(const std::string& key, const std::string& value, Done<Error> done) override;
  void remove(const std::string& key, Done<Error> done) override;

  std::map<std::string, std::string> entries;
  // Makes every later call fail with this error, as a locked keyring does.
  Error fail_with;
  int writes = 0;
};

}  // namespace tarvo::app
