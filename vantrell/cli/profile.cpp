/*
 * Loads a profile file and builds a Profile by searching its text for quoted keys. ReadProfile
 * checks and reads the file; ParseProfile takes the profile-wide values and then walks the two
 * arrays with FindArray and NextObject. NextObject copies each object into its own string, which
 * confines the lookups of ParseProxy and ParseRule to that object. The profile-wide localhost flag
 * must be read before the rules, since a rule may inherit it.
 */
#include "vantrell/cli/profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vantrell::cli {

namespace {

bool IsJsonBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Folds ASCII letters only, so the result doesn't depend on the locale.
bool EqualsIgnoreCase(const std::string& a, const char* b) {
  size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

const char* FindQuotedKey(const char* text, const char* key) {
  // The quotes are part of the search, so "Host" isn't found inside "TargetHosts".
  std::string quoted = std::string("\"") + key + "\"";
  const char* at = std::strstr(text, quoted.c_str());
  return at == nullptr ? nullptr : at + quoted.size();
}

// The items of a ";"-joined list.
std::vector<std::string> Items(const std::string& list) {
  std::vector<std::string> out;
  size_t start = 0;
  // A trailing ";" gives one more round with an empty item, which is dropped; `start` then passes
  // size() and ends the loop.
  while (start <= list.size()) {
    size_t end = list.find(';', start);
    if (end == std::string::npos) end = list.size();
    if (end > start) out.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

void ParseProxy(const char* obj, Profile* profile) {
  ProxyEntry p;
  std::string text;
  p.id = ReadNumber(obj, "Id");
  ReadStringValue(obj, "Type", 31, &text);
  // Any other type, a missing one included, becomes HTTP.
  p.type = EqualsIgnoreCase(text, "socks5") ? 1 : 0;
  ReadStringValue(obj, "Host", kHostChars, &p.host);
  std::string port;
  ReadStringValue(obj, "Port", kPortChars, &port);
  // Reads the leading digits, so "1080x" gives 1080; an empty string gives 0, which the range
  // check refuses.
  long value = std::strtol(port.c_str(), nullptr, 10);
  ReadStringValue(obj, "Username", kCredentialChars, &p.username);
  ReadStringValue(obj, "Password", kCredentialChars, &p.password);
  p.send_domain = ReadBoolStartsTrue(obj, "SendDomainToProxy", true);
  // Must come before the cast, which would turn 65536 into 0. A refused entry is not added, so it
  // takes no place in the list.
  if (p.host.empty() || value < 1 || value > 65535) return;
  p.port = static_cast<uint16_t>(value);
  profile->proxies.push_back(std::move(p));
}

void ParseRule(const char* obj, Profile* profile) {
  RuleEntry r;
  ReadStringValue(obj, "ProcessName", kProcessChars, &r.process);
  ReadStringValue(obj, "TargetHosts", kTargetHostsChars, &r.hosts);
  ReadStringValue(obj, "TargetPorts", kTargetPortsChars, &r.ports);
  ReadStringValue(obj, "TargetDomains", kTargetDomainsChars, &r.domains);
  // Leaves ";" as the sole separator, the form that SplitHostsAndDomains splits on.
  r.domains = NormalizeList(r.domains);
  r.hosts = NormalizeList(r.hosts);
  SplitHostsAndDomains(&r.hosts, &r.domains);
  std::string text;
  ReadStringValue(obj, "Protocol", 31, &text);
  r.protocol = EqualsIgnoreCase(text, "UDP") ? 1 : EqualsIgnoreCase(text, "BOTH") ? 2 : 0;
  // The read clears `text` first, so a missing Action can't pick up the protocol's text.
  ReadStringValue(obj, "Action", 31, &text);
  r.action = EqualsIgnoreCase(text, "DIRECT") ? 1 : EqualsIgnoreCase(text, "BLOCK") ? 2 : 0;
  r.enabled = ReadBoolNotStartsFalse(obj, "IsEnabled", true);
  // Looked up directly because three outcomes matter: true, false, and absent or anything else,
  // which takes the profile's flag.
  const char* lvp = FindKeyValue(obj, "LocalhostViaProxy");
  if (lvp != nullptr && std::strncmp(lvp, "true", 4) == 0) {
    r.localhost_via_proxy = true;
  } else if (lvp != nullptr && std::strncmp(lvp, "false", 5) == 0) {
    r.localhost_via_proxy = false;
  } else {
    r.localhost_via_proxy = profile->localhost_via_proxy;
  }
  r.proxy_config_id = ReadNumber(obj, "ProxyConfigId");
  profile->rules.push_back(std::move(r));
}

}  // namespace

const char* FindKeyValue(const char* text, const char* key) {
  const char* p = FindQuotedKey(text, key);
  if (p == nullptr) return nullptr;
  while (IsJsonBlank(*p)) ++p;
  if (*p != ':') return nullptr;
  ++p;
  while (IsJsonBlank(*p)) ++p;
  return p;
}

bool ReadStringValue(const char* text, const char* key, size_t max_chars, std::string* out) {
  out->clear();
  const char* p = FindKeyValue(text, key);
  if (p == nullptr || *p != '"') return false;
  ++p;
  // The limit counts resolved characters, so an escape pair counts as one. Reaching the end of the
  // text without a closing quote still succeeds.
  while (*p != '\0' && *p != '"' && out->size() < max_chars) {
    if (*p != '\\') {
      out->push_back(*p++);
      continue;
    }
    char next = p[1];
    // A backslash at the very end is kept as it is; advancing by two would step over the NUL.
    if (next == '\0') {
      out->push_back('\\');
      ++p;
      continue;
    }
    out->push_back(next == 'n' ? '\n' : next == 'r' ? '\r' : next == 't' ? '\t' : next);
    p += 2;
  }
  return true;
}

bool ReadBoolStartsTrue(const char* text, const char* key, bool absent) {
  const char* p = FindKeyValue(text, key);
  // A quoted "true" begins with the quote, so it counts as false.
  return p == nullptr ? absent : std::strncmp(p, "true", 4) == 0;
}

bool ReadBoolNotStartsFalse(const char* text, const char* key, bool absent) {
  const char* p = FindKeyValue(text, key);
  // Anything that doesn't begin with a bare false counts as true, even 0 or "no".
  return p == nullptr ? absent : std::strncmp(p, "false", 5) != 0;
}

int64_t ReadNumber(const char* text, const char* key) {
  const char* p = FindKeyValue(text, key);
  // Stops at the first non-digit, so -12x gives -12 and a quoted "5" gives 0, the same as a
  // missing key.
  return p == nullptr ? 0 : std::strtoll(p, nullptr, 10);
}

const char* FindArray(const char* text, const char* key) {
  const char* p = FindQuotedKey(text, key);
  if (p == nullptr) return nullptr;
  for (; *p != '\0'; ++p) {
    if (*p == '[') return p + 1;
    if (*p == '}') return nullptr;
  }
  return nullptr;
}

bool NextObject(const char* pos, std::string* object, const char** next) {
  while (IsJsonBlank(*pos) || *pos == ',') ++pos;
  if (*pos != '{') return false;
  const char* start = pos;
  int depth = 0;
  bool in_string = false;
  // Braces inside strings must not change the depth, hence the string state kept along the way.
  for (size_t scanned = 0; *pos != '\0' && scanned < kMaxProfileBytes; ++pos, ++scanned) {
    char c = *pos;
    if (in_string) {
      // Skips the escaped character so that \" doesn't end the string. Before the NUL there is
      // nothing to skip, and the object counts as unfinished.
      if (c == '\\') {
        if (pos[1] == '\0') break;
        ++pos;
        ++scanned;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      // Over {"n": {"m": 1}} the depth runs 1, 2, 1, 0, so the inner closing brace doesn't end the
      // object.
      ++depth;
    } else if (c == '}' && --depth == 0) {
      // `pos` is a local copy, so a caller may pass the address of its own position as `next`.
      // Both outputs stay unchanged on failure.
      object->assign(start, pos + 1);
      *next = pos + 1;
      return true;
    }
  }
  return false;
}

std::string NormalizeList(const std::string& list) {
  std::string out;
  size_t i = 0;
  while (i < list.size()) {
    // One item: up to the next separator.
    size_t end = list.find_first_of(",;", i);
    if (end == std::string::npos) end = list.size();
    size_t k = i;
    while (k < end && static_cast<unsigned char>(list[k]) >= 1 && static_cast<unsigned char>(list[k]) <= 32)
      ++k;
    std::string item;
    for (; k < end; ++k) {
      // Drops control characters inside the item but keeps its blanks. The unsigned cast keeps
      // bytes above 127, which a signed char would make negative.
      if (static_cast<unsigned char>(list[k]) >= 32) item.push_back(list[k]);
    }
    while (!item.empty() && item.back() == ' ') item.pop_back();
    if (!item.empty()) {
      if (!out.empty()) out.push_back(';');
      out += item;
    }
    i = end + 1;
  }
  return out;
}

// Hex letters count only beside a colon: 2001:DB8::1 is an address, "abc" a name. Without a digit
// or "*", as in ":::", the item is a name too.
bool AddressLike(const std::string& item) {
  bool colon = item.find(':') != std::string::npos;
  bool digit = false;
  for (char c : item) {
    bool hex_letter = (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if ((c >= '0' && c <= '9') || c == '*') {
      digit = true;
    } else if (c != '.' && c != '-' && c != '/' && c != ':' && !(colon && hex_letter)) {
      return false;
    }
  }
  return digit;
}

std::string CopyList(const std::vector<std::string>& items, size_t max_chars) {
  std::string out;
  for (const auto& item : items) {
    // The separator is counted in. With a limit of 9, "aaaa" and "bbbb" fit exactly; the first
    // item that doesn't fit ends the copy, even if a later one would.
    size_t grown = out.size() + (out.empty() ? 0 : 1) + item.size();
    if (grown > max_chars) break;
    if (!out.empty()) out.push_back(';');
    out += item;
  }
  return out;
}

void SplitHostsAndDomains(std::string* hosts, std::string* domains) {
  // Both fields are copied before either is overwritten. Items from `hosts` come first, so they
  // are the last to be cut.
  std::vector<std::string> all = Items(*hosts), more = Items(*domains);
  all.insert(all.end(), more.begin(), more.end());
  std::vector<std::string> addresses, names;
  for (const auto& item : all) {
    // One "*" in either field replaces both fields and discards all other items.
    if (item == "*") {
      *hosts = "*";
      *domains = "*";
      return;
    }
    (AddressLike(item) ? addresses : names).push_back(item);
  }
  if (addresses.empty()) addresses.push_back("*");
  if (names.empty()) names.push_back("*");
  *hosts = CopyList(addresses, kTargetHostsChars);
  *domains = CopyList(names, kTargetDomainsChars);
}

Profile ParseProfile(const std::string& text) {
  const char* t = text.c_str();
  std::string version;
  // A missing version is accepted silently, and a different one only warns; parsing goes on.
  if (ReadStringValue(t, "Version", 31, &version) && version != "1.0") {
    std::printf("WARNING: Profile version '%s' may differ from expected 1.0.\n", version.c_str());
  }
  Profile profile;
  profile.localhost_via_proxy = ReadBoolStartsTrue(t, "LocalhostViaProxy", false);
  profile.traffic_logging = ReadBoolNotStartsFalse(t, "IsTrafficLoggingEnabled", true);
  std::string object;
  const char* pos = FindArray(t, "ProxyConfigs");
  // The limit counts accepted proxies, not objects seen, and is tested before the next object is
  // copied.
  while (pos != nullptr && profile.proxies.size() < kMaxProxyConfigs && NextObject(pos, &object, &pos)) {
    ParseProxy(object.c_str(), &profile);
  }
  pos = FindArray(t, "ProxyRules");
  while (pos != nullptr && profile.rules.size() < kMaxRules && NextObject(pos, &object, &pos)) {
    ParseRule(object.c_str(), &profile);
  }
  return profile;
}

bool ReadProfile(const std::string& path, Profile* out) {
  auto fail = [&path] {
    std::fprintf(stderr, "ERROR: Cannot read profile: %s\n", path.c_str());
    return false;
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail();
  struct stat st {};
  // The size is known to be positive before the unsigned cast, and exactly kMaxProfileBytes still
  // passes.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
      static_cast<uint64_t>(st.st_size) > kMaxProfileBytes) {
    ::close(fd);
    return fail();
  }
  std::string text(static_cast<size_t>(st.st_size), '\0');
  size_t done = 0;
  // read may deliver less than asked, so it repeats until the buffer is full, and also after an
  // interrupting signal.
  while (done < text.size()) {
    ssize_t n = ::read(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  // A file that ended early is refused, and *out is written only after a complete read.
  if (done != text.size()) return fail();
  *out = ParseProfile(text);
  return true;
}

}  // namespace vantrell::cli
