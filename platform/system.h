#pragma once
// Process-wide facilities: privilege, the global named mutex, the user's
// directories and private files.

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarvo::platform {

// True when the process may change the network configuration: effective uid 0
// or CAP_NET_ADMIN in its effective set.
bool IsElevated();

// A named lock shared by every process of the machine; released when its holder
// closes it or dies.
class GlobalMutex {
 public:
  ~GlobalMutex();
  GlobalMutex(const GlobalMutex&) = delete;
  GlobalMutex& operator=(const GlobalMutex&) = delete;

  enum class Failure { kAlreadyExists, kOther };
  // Creates the mutex; fails with kAlreadyExists while another holder lives.
  static std::unique_ptr<GlobalMutex> Create(std::string_view name, Failure* kind, Error* error);

 private:
  explicit GlobalMutex(int fd) : fd_(fd) {}
  int fd_;
};

// The user's configuration directory ($XDG_CONFIG_HOME, else $HOME/.config).
Result<std::string> UserConfigDir();
// The temporary directory ($TMPDIR, else /tmp).
std::string TempDir();
// The running executable's path, and its directory.
Result<std::string> ExecutablePath();
Result<std::string> ExecutableDir();

// Creates path and its missing parents with mode 0700.
Error MakePrivateDirs(const std::string& path);
// Creates or truncates path with mode 0600 and writes data to it.
Error WritePrivateFile(const std::string& path, std::string_view data);
// Reads a whole file.
Result<std::string> ReadWholeFile(const std::string& path);

}  // namespace tarvo::platform
