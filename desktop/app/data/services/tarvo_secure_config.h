#pragma once
// The connection side's account calls: binding this PC to a device seat and
// downloading the seat's game profile, both through one retry routine, every
// failure a TarvoConfigException with a text for the user, the HTTP status
// and a machine-readable code.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "desktop/app/core/async.h"
#include "desktop/app/data/services/http.h"
#include "desktop/app/domain/vpn_plugin/android_regional_profile.h"

namespace tarvo::app {

class TarvoConfigException : public ErrorNode {
 public:
  TarvoConfigException(std::string message, std::optional<int> statusCode, std::string code)
      : message(std::move(message)), statusCode(statusCode), code(std::move(code)) {}
  std::string Text() const override { return code + ": " + message; }
  std::string message;
  std::optional<int> statusCode;
  std::string code;
};

struct TarvoDeviceClaim {
  int slotNumber = 0;
  std::string deviceToken;
};

struct ConfigRequest {
  std::string deviceId;
  std::string deviceToken;
  int slotNumber = 0;
  std::string mode;
  std::string authToken;
  bool requestPacketRace = false;
  std::optional<std::string> windowsEgress;
  bool windowsPacketRaceProbe = false;
  // The mobile edition's exit region; the PC's is always standard.
  AndroidKvzrRegion androidRegion = AndroidKvzrRegion::standard;
};

// The largest profile the agent's pipe carries.
inline constexpr size_t kProfileLimit = 2097152;

class TarvoSecureConfig {
 public:
  // client: the caller's HTTP client for every try, or none for a new one per try.
  static void claimDeviceSlot(const std::string& deviceId, const std::string& deviceLabel,
                              const std::string& authToken, Done<Result<TarvoDeviceClaim>> done,
                              std::shared_ptr<HttpClient> client = nullptr);
  // The profile as JSON text (an object, members in their received order).
  static void fetchConfig(const ConfigRequest& request, Done<Result<std::string>> done,
                          std::shared_ptr<HttpClient> client = nullptr);

  // At most 4 tries of per_try_ms each; 502-504 on the first try retried once
  // after 650 ms; transport failures retried after 650 ms; then
  // "network_unavailable". An oversized answer ends it at once when
  // too_large_ends (the caller decides what that means), else it is a
  // transport failure.
  static void _requestWithRetry(HttpRequest request, std::shared_ptr<HttpClient> client,
                                Done<Result<HttpResponse>> done, bool too_large_ends = false);
  static std::string _serverMessage(int status, const std::string& body);
  static std::string _safeResponseDiagnosticCode(const std::string& body);
  // The "dns-only" profile's "dns-smart" servers pointed at the service's own
  // DNS-over-HTTPS server; false when the profile has none.
  static bool _pinOwnedSmartDns(corvane::JsonValue& profile);

  // The pause between tries; the product's own value.
  static constexpr int kRetryPauseMs = 650;
};

Error MakeConfigError(std::string message, std::optional<int> status, std::string code);

}  // namespace tarvo::app
