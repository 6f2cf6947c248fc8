#pragma once
// The HTTP/1 message head, read and written by the proxy server and the
// CONNECT client alike: the request or status line, then header fields up
// to the blank line. Reading is bounded and strict: a head that two HTTP
// parsers could read differently (bare LF, obsolete line folding, a length
// given twice or beside chunked coding) is refused, not guessed at, since
// the proxy forwards what it parsed to a server that parses it again.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "engine/common/bufio/buffered.h"
#include "engine/common/error.h"

namespace corvane::http {

// Header names are compared with an ASCII-only case fold: the C library's
// follows the locale, where a peer's byte above 0x7F can pass for a letter.
using tarvo::EqualFold;
// A token (RFC 9110 section 5.6.2): header names and methods.
bool IsToken(std::string_view s);
// Field value bytes: no control characters but horizontal tab.
bool IsFieldValue(std::string_view s);
// Visible ASCII, not empty: what a request target is made of.
bool IsRequestTarget(std::string_view s);

enum class BodyKind { kNone, kLength, kChunked, kUntilClose };

// What follows the head, as its header fields frame it.
struct Body {
  BodyKind kind = BodyKind::kNone;
  uint64_t length = 0;  // kLength
};

struct Head {
  int major = 1, minor = 1;
  std::vector<std::pair<std::string, std::string>> headers;

  // The first value of a header, or empty.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Remove(std::string_view name);
  void Set(std::string name, std::string value);
  // The framing the read head declared: chunked, a length, or neither, in
  // which case a request has no body and a response runs until the close.
  Body BodyOf(bool response) const;

  // Set by the reader from the validated headers.
  bool chunked = false;
  bool has_length = false;
  uint64_t length = 0;
};

struct Request : Head {
  std::string method;
  std::string target;
};

struct Response : Head {
  int status = 0;
  std::string reason;
  // "502 Bad Gateway"
  std::string StatusText() const;
};

inline constexpr size_t kMaxHeadBytes = 64 * 1024;

// Reads one head of at most `limit` bytes. Errors of the stream come back as
// they are ("EOF" for a peer that closed inside the head).
boost::asio::awaitable<Result<Request>> ReadRequest(bufio::BufferedStream& in, size_t limit = kMaxHeadBytes);
boost::asio::awaitable<Result<Response>> ReadResponse(bufio::BufferedStream& in,
                                                      size_t limit = kMaxHeadBytes);

// The head's text, refused when a part would break its framing.
Result<std::string> Encode(const Request& req);
Result<std::string> Encode(const Response& resp);

std::string VersionText(int major, int minor);

}  // namespace corvane::http
