#pragma once
// The UI's one way to the runner: an operation per runner method on the
// "tarvo/windows" and "tarvo/vpn" channels. Each builds the argument, decodes
// the answer and turns the two ordinary channel failures (an error answer, no
// handler) into a neutral value, so callers rarely see them. An answer of the
// wrong kind is a failure of its own and reaches the caller.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "desktop/app/core/async.h"
#include "desktop/app/data/services/secure_store.h"
#include "desktop/app/root_view.h"

namespace tarvo::app {

enum class WindowsConnectionMode { proxy, tunnel };

struct DeviceIdentity {
  std::string deviceId;
  std::string deviceLabel;
};

struct WindowsRunningGameProcess {
  int64_t pid = 0;
  std::string imageName;
  std::string path;
  std::optional<int64_t> creationTime;

  static WindowsRunningGameProcess fromChannelMap(const channel::Value& map);
  bool operator==(const WindowsRunningGameProcess&) const = default;
};

struct WindowsSteamGameRestart {
  int64_t appId = 0;
  std::vector<WindowsRunningGameProcess> processes;
};

// A channel's failure as it reached the caller: the runner's error answer, or
// nobody serving the method.
class ChannelFailure : public ErrorNode {
 public:
  enum class Kind { kPlatform, kMissingHandler };
  ChannelFailure(Kind kind, std::string code, std::string message)
      : kind(kind), code(std::move(code)), message(std::move(message)) {}
  std::string Text() const override;

  Kind kind;
  std::string code;
  std::string message;
};

inline constexpr const char* kDeviceIdKey = "tarvo_windows_device_id_v1";

class VpnServicePlugin {
 public:
  explicit VpnServicePlugin(RunnerChannels channels) : channels_(channels) {}

  void getWindowsProxyError(Done<Result<std::optional<std::string>>> done) const;
  void setWindowsProxyTargets(const std::vector<std::string>& executables, Done<Result<bool>> done) const;
  void getWindowsFixedDrives(Done<Result<std::vector<std::string>>> done) const;
  void getActiveWindowsTunnelExecutables(Done<Result<std::optional<std::vector<std::string>>>> done) const;
  void getActiveProxyExecutables(Done<Result<std::optional<std::vector<std::string>>>> done) const;
  void getWindowsConnectionMode(Done<Result<std::optional<WindowsConnectionMode>>> done) const;
  void isProxyRunning(Done<Result<bool>> done) const;
  void getWindowsRunningGameProcesses(const std::vector<std::string>& processNames,
                                      Done<Result<std::vector<WindowsRunningGameProcess>>> done) const;
  void stopProxy(Done<Result<bool>> done) const;
  void startProxy(const std::string& config, Done<Result<bool>> done,
                  const std::vector<std::string>& executablePaths = {}) const;
  void startWindowsTunnel(const std::string& config, const std::vector<std::string>& executables,
                          Done<Result<bool>> done) const;
  void pickWindowsExecutables(Done<Result<std::vector<std::string>>> done) const;
  void restartWindowsProxySteamGame(const WindowsSteamGameRestart& restart,
                                    Done<Result<std::string>> done) const;
  void stopVpn(Done<Result<bool>> done) const;
  void hasOtherVpnActive(Done<Result<std::optional<bool>>> done) const;

  // No channel call: the PC's stable id from the store (made and stored when
  // missing or shorter than 32 characters) and its label.
  static void getDeviceIdentity(SecureStore& store, Done<Result<DeviceIdentity>> done);

 private:
  RunnerChannels channels_;
};

// 48 lower-case hexadecimal digits, each drawn alone from the secure source.
Result<std::string> NewDeviceId();

}  // namespace tarvo::app
