#pragma once
// Generic URL syntax (RFC 3986) as the configuration reads addresses:
// scheme ":" then either an opaque part or "//" authority, path, "?" query,
// "#" fragment. A scheme is a letter followed by letters, digits, "+", "-" or
// "." up to the first ":", and is kept in lower case. A text without a scheme
// is a path, unless its first segment holds a colon, which is an error (so
// "192.0.2.1:53" is not a URL). "C:\x" parses as scheme "c" with the opaque
// part "\x" and an empty path.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarvo {

struct URL {
  std::string scheme;               // lower case; empty when the text has none
  std::string opaque;               // the part after "scheme:" when it does not begin with "/"
  std::optional<std::string> user;  // userinfo before "@", when present (raw)
  std::string host;                 // host with its port as written ("[::1]:53", "example.com")
  std::string path;                 // percent-decoded
  std::string raw_path;             // as written
  std::string raw_query;
  std::string fragment;

  // The host without port and without IPv6 brackets.
  std::string Hostname() const;
  // The port digits after the host, or empty.
  std::string Port() const;
};

Result<URL> ParseURL(std::string_view text);

}  // namespace tarvo
