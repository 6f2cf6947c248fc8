#pragma once
// Who may use the control API. Without a secret the API is open to this
// machine only: loopback peers, a Host that names this machine or the listen
// address (so a web page cannot reach it through a name it rebinds to
// 127.0.0.1), and, unless origins are configured, loopback origins only. With
// a secret, the bearer token or a WebSocket's "token" parameter must equal
// it; the comparison takes the same time wherever the texts differ.

#include <string>
#include <string_view>
#include <vector>

#include "engine/common/netaddr.h"

namespace corvane::clashapi {

struct AccessPolicy {
  std::string secret;
  // Host part of "external_controller" (without port or brackets).
  std::string listen_host;
  // "access_control_allow_origin"; empty: loopback origins only.
  std::vector<std::string> allowed_origins;
  // "access_control_allow_private_network": answer private-network preflights.
  bool allow_private_network = false;
};

// What a request shows of itself.
struct RequestFacts {
  IPAddr peer;
  std::string host;           // Host header
  std::string authorization;  // Authorization header
  std::string upgrade;        // Upgrade header
  std::string token;          // query parameter "token"
};

enum class Verdict {
  kPass,
  kUnauthorized,  // 401 {"message":"Unauthorized"}
  kForbidden,     // 403 {"message":"Forbidden"}: not from this machine
};

Verdict Authenticate(const AccessPolicy& policy, const RequestFacts& request);

// Whether a CORS origin ("scheme://host[:port]") is allowed: by the configured
// list (case-insensitive; "*" for any; one "*" inside as a wildcard), or,
// with no list, when its host is "localhost" or a loopback address.
bool OriginAllowed(const AccessPolicy& policy, std::string_view origin);

// Equal texts, in a time that does not depend on where they differ.
bool SecretEquals(std::string_view given, std::string_view secret);

}  // namespace corvane::clashapi
