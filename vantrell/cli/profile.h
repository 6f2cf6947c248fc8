#pragma once
// The ".vtprofile" reader. It is a key scanner over the file's text, not a
// JSON parser: profiles written by older front ends are only loosely JSON, and
// the quirks below (a key found at its first occurrence anywhere, silent cuts,
// "Port" read only as a string) are what those files rely on.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vantrell::cli {

inline constexpr size_t kMaxProfileBytes = 4'194'304;
inline constexpr size_t kMaxProxyConfigs = 32;
inline constexpr size_t kMaxRules = 256;
// Field capacities in characters; the buffers hold one more for the NUL.
inline constexpr size_t kHostChars = 255;
inline constexpr size_t kPortChars = 15;
inline constexpr size_t kCredentialChars = 255;
inline constexpr size_t kProcessChars = 8'191;
inline constexpr size_t kTargetHostsChars = 511;
inline constexpr size_t kTargetPortsChars = 255;
inline constexpr size_t kTargetDomainsChars = 8'191;

struct ProxyEntry {
  int64_t id = 0;
  int type = 0;  // 1 SOCKS5, 0 HTTP
  std::string host;
  uint16_t port = 0;
  std::string username, password;
  bool send_domain = true;
};

struct RuleEntry {
  std::string process, hosts, ports, domains;
  int protocol = 0;  // 0 TCP, 1 UDP, 2 BOTH
  int action = 0;    // 0 PROXY, 1 DIRECT, 2 BLOCK
  bool enabled = true;
  int64_t proxy_config_id = 0;
  bool localhost_via_proxy = false;
};

struct Profile {
  bool localhost_via_proxy = false;
  bool traffic_logging = true;
  std::vector<ProxyEntry> proxies;
  std::vector<RuleEntry> rules;
};

// The scanner over NUL-terminated text. Each returns nullptr when the key or
// structure is absent.
const char* FindKeyValue(const char* text, const char* key);
// Copies the key's string value into `out`, at most `max_chars` characters,
// escapes resolved; false (and `out` empty) when the value is not a string.
bool ReadStringValue(const char* text, const char* key, size_t max_chars, std::string* out);
// Bare values: whether the value starts with "true" / "false"; absent keys
// give `absent`.
bool ReadBoolStartsTrue(const char* text, const char* key, bool absent);
bool ReadBoolNotStartsFalse(const char* text, const char* key, bool absent);
int64_t ReadNumber(const char* text, const char* key);
const char* FindArray(const char* text, const char* key);
// The next object of an array at `pos`: its text from "{" to "}" and the
// position behind it; false at the array's end.
bool NextObject(const char* pos, std::string* object, const char** next);

// "," or ";" separated items, trimmed and without control characters, joined
// with ";".
std::string NormalizeList(const std::string& list);
// Sorts the items of both fields by whether they look like addresses; each
// list is cut behind its last whole item that fits its field.
void SplitHostsAndDomains(std::string* hosts, std::string* domains);
std::string CopyList(const std::vector<std::string>& items, size_t max_chars);
bool AddressLike(const std::string& item);

// Reads a profile from its text (the file's bytes). Warnings go to stdout.
Profile ParseProfile(const std::string& text);
// Reads the file; on failure prints "ERROR: Cannot read profile: <path>".
bool ReadProfile(const std::string& path, Profile* out);

}  // namespace vantrell::cli
