/*
 * Decides whether a request may use the API and whether an origin may read its answers.
 * Authenticate takes one of two paths by whether a secret is set: without one it looks at the peer
 * and the Host header, with one at the token or the bearer header. OriginAllowed is a separate
 * check that the caller must make itself. Both lower-case names before comparing them, while
 * secrets are compared byte for byte.
 */
#include "engine/experimental/clashapi/access.h"

#include <openssl/crypto.h>

#include <algorithm>

namespace corvane::clashapi {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// The host of "host", "host:port", "[v6]" or "[v6]:port", in lower case.
std::string HostOf(std::string_view authority) {
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return {};
    // For "[::1]:9090" the bracket is at 4, so three bytes from 1 give "::1".
    return Lower(authority.substr(1, close - 1));
  }
  // A bare IPv6 address has more than one colon and no port.
  if (std::count(authority.begin(), authority.end(), ':') > 1) return Lower(authority);
  return Lower(authority.substr(0, authority.find(':')));
}

bool IsLocalName(const std::string& host) {
  if (host == "localhost") return true;
  auto ip = IPAddr::Parse(host);
  return ip && ip->IsLoopback();
}

bool WildcardMatch(const std::string& pattern, const std::string& origin) {
  if (pattern == "*") return true;
  auto star = pattern.find('*');
  if (star == std::string::npos) return pattern == origin;
  std::string_view prefix(pattern.data(), star), suffix(pattern.data() + star + 1, pattern.size() - star - 1);
  return origin.size() >= prefix.size() + suffix.size() && origin.starts_with(prefix) &&
         origin.ends_with(suffix);
}

}  // namespace

bool SecretEquals(std::string_view given, std::string_view secret) {
  // The length is no secret worth hiding; the bytes are compared in full.
  if (given.size() != secret.size()) return false;
  return CRYPTO_memcmp(given.data(), secret.data(), secret.size()) == 0;
}

Verdict Authenticate(const AccessPolicy& policy, const RequestFacts& request) {
  if (policy.secret.empty()) {
    if (!request.peer.IsValid() || !request.peer.IsLoopback()) return Verdict::kForbidden;
    std::string host = HostOf(request.host);
    if (!IsLocalName(host) && host != Lower(policy.listen_host)) return Verdict::kForbidden;
    return Verdict::kPass;
  }
  // A WebSocket's token settles the matter: a wrong one is not rescued by a right header.
  if (request.upgrade == "websocket" && !request.token.empty()) {
    return SecretEquals(request.token, policy.secret) ? Verdict::kPass : Verdict::kUnauthorized;
  }
  std::string_view header = request.authorization;
  auto blank = header.find(' ');
  if (blank == std::string_view::npos || header.substr(0, blank) != "Bearer") return Verdict::kUnauthorized;
  // What follows the first blank is compared as it stands, so a second blank counts as part of the
  // secret.
  return SecretEquals(header.substr(blank + 1), policy.secret) ? Verdict::kPass : Verdict::kUnauthorized;
}

bool OriginAllowed(const AccessPolicy& policy, std::string_view origin) {
  std::string o = Lower(origin);
  if (policy.allowed_origins.empty()) {
    auto scheme = o.find("://");
    // An opaque origin such as "null" has no scheme separator.
    if (scheme == std::string::npos) return false;
    return IsLocalName(HostOf(std::string_view(o).substr(scheme + 3)));
  }
  return std::any_of(policy.allowed_origins.begin(), policy.allowed_origins.end(),
                     [&](const std::string& p) { return WildcardMatch(Lower(p), o); });
}

}  // namespace corvane::clashapi
