/*
 * Parses a URL by peeling parts off one shrinking view: the fragment at the first '#', then the
 * scheme, the query, the authority, and what is left is the path. The order matters, since each
 * cut hides its part from the searches that follow. Percent escapes are decoded in the fragment
 * and the path, while user, host, query and opaque part stay as written. A malformed part ends the
 * parse with an error instead of a partly filled URL. Hostname and Port split the stored host
 * again at each call.
 */
#include "base/url.h"

#include "base/strings.h"

namespace tarvo {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Turns each "%XY" into one byte, so "%41" gives 4 * 16 + 1 = 65, 'A'. A '+' is not turned into a
// space.
Result<std::string> Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // A digit past the end counts as -1, so a text ending in "%4" is refused without reading
    // beyond it.
    int hi = i + 1 < s.size() ? HexDigitValue(s[i + 1]) : -1;
    int lo = i + 2 < s.size() ? HexDigitValue(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) return Errorf("invalid URL escape \"{}\"", s.substr(i, 3));
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// The last '@' ends the userinfo, so "a@b@host" has the user "a@b". The port must be digits but
// may be empty, and its range is not checked.
Error ParseAuthority(std::string_view authority, URL& url) {
  auto at = authority.rfind('@');
  std::string_view host = authority;
  if (at != std::string_view::npos) {
    url.user = std::string(authority.substr(0, at));
    host = authority.substr(at + 1);
  }
  std::string_view port;
  if (!host.empty() && host[0] == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return Error::New("missing ']' in host");
    std::string_view after = host.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return Errorf("invalid port \"{}\" after host", after);
      port = after.substr(1);
    }
  } else {
    auto colon = host.rfind(':');
    if (colon != std::string_view::npos) port = host.substr(colon + 1);
  }
  for (char c : port) {
    if (!IsDigit(c)) return Errorf("invalid port \":{}\" after host", port);
  }
  // A '%' may stand only in a bracketed host, where it is kept undecoded; a space is refused in
  // both kinds.
  for (char c : host) {
    if (c == ' ' || (c == '%' && host[0] != '['))
      return Errorf("invalid character \"{}\" in host name", std::string(1, c));
  }
  url.host = std::string(host);
  return {};
}

}  // namespace

std::string URL::Hostname() const {
  std::string_view h = host;
  if (!h.empty() && h[0] == '[') {
    auto close = h.find(']');
    // The index of ']' counts the '[' too: in "[::1]:53" it is 4, and the 3 characters from index
    // 1 are "::1".
    return std::string(h.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  auto colon = h.rfind(':');
  return std::string(colon == std::string_view::npos ? h : h.substr(0, colon));
}

std::string URL::Port() const {
  std::string_view h = host;
  std::size_t from = 0;
  if (!h.empty() && h[0] == '[') {
    // Searching from the bracket skips the colons inside an IPv6 address.
    from = h.find(']');
    if (from == std::string_view::npos) return {};
  }
  auto colon = h.find(':', from);
  if (colon == std::string_view::npos) return {};
  return std::string(h.substr(colon + 1));
}

Result<URL> ParseURL(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return Error::New("invalid control character in URL");
  }
  URL url;
  std::string_view rest = text;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    auto frag = Unescape(rest.substr(hash + 1));
    if (!frag) return frag.error();
    url.fragment = *frag;
    rest = rest.substr(0, hash);
  }
  // Scheme.
  for (std::size_t i = 0; i < rest.size(); i++) {
    char c = rest[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error::New("missing protocol scheme");
      url.scheme = std::string(rest.substr(0, i));
      for (char& s : url.scheme) {
        if (s >= 'A' && s <= 'Z') s = static_cast<char>(s - 'A' + 'a');
      }
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    url.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    if (!url.scheme.empty()) {
      url.opaque = std::string(rest);
      return url;
    }
    auto colon = rest.find(':');
    auto slash = rest.find('/');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
      return Error::New("first path segment in URL cannot contain colon");
    }
  }
  if ((!url.scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    auto slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    if (Error err = ParseAuthority(authority, url)) return err;
  }
  auto path = Unescape(rest);
  if (!path) return path.error();
  url.path = *path;
  url.raw_path = std::string(rest);
  return url;
}

}  // namespace tarvo
