#pragma once
// A small HTTP(S) GET client for the update check: Boost.Beast over OpenSSL,
// the system's roots (SSL_CERT_FILE where set), the host's name checked
// against its certificate. Plain HTTP only serves what carries its own
// signature (revocation lists).

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace vantrell::cli {

struct HttpsStage {
  enum Kind {
    kOk,
    kInit,      // no TLS context
    kConnect,   // name or TCP connection
    kRequest,   // TLS handshake or sending the request
    kResponse,  // reading the head or the body
    kStopped,   // the caller's sink or head check said stop
  };
};

struct HttpsResult {
  HttpsStage::Kind stage = HttpsStage::kOk;
  std::string error;
  long code = 0;  // the system's or the TLS library's error number
  int status = 0;
  std::string location;  // a redirect's target
};

// Decides on a response head (status, Location); false stops before the body.
using HeadCheck = std::function<bool(int status, const std::string& location)>;
// Takes a piece of the body; false stops the reading.
using BodySink = std::function<bool(const char* data, size_t size)>;

struct HttpUrl {
  bool tls = true;
  std::string host;  // a name or an address, without brackets
  std::string port = "443";
  std::string path = "/";
};

// Each step (connection, handshake, head, a piece of the body) gets `timeout`;
// the whole exchange ends by `deadline`. Name resolution is bounded only by the
// system's resolver.
HttpsResult HttpGet(
    const HttpUrl& url, const std::vector<std::pair<std::string, std::string>>& headers,
    const HeadCheck& head, const BodySink& body, std::chrono::seconds timeout = std::chrono::seconds(30),
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

// HttpGet over TLS to port 443 of `host`.
HttpsResult HttpsGet(const std::string& host, const std::string& target,
                     const std::vector<std::pair<std::string, std::string>>& headers, const HeadCheck& head,
                     const BodySink& body, std::chrono::seconds timeout = std::chrono::seconds(30));

// Takes a redirect's Location and the target that answered it; sets the next
// target, or refuses to follow (false).
using NextTarget = std::function<bool(const std::string& location, HttpUrl* target)>;

// A GET of a 200 answer's body that follows up to `max_redirects` redirects
// (a 3xx with a Location), each where `next` says. The result is the last
// exchange's; *refused is set when a redirect was not followed (refused, or
// one too many).
HttpsResult HttpGetFollowing(HttpUrl url, int max_redirects, const NextTarget& next, const BodySink& body,
                             std::chrono::seconds timeout, std::chrono::steady_clock::time_point deadline,
                             bool* refused);

// Splits "scheme://host/path" into host and path ("/" when none); false when
// the URL has no "://" or the host is empty or longer than 512 bytes.
bool SplitUrl(const std::string& url, std::string* host, std::string* path);

// "http://" or "https://" (any case), a host (an IPv6 address in brackets), an
// optional port 1 to 65535 and the path ("/" when none); false for any other
// scheme, user information, or a host that SplitUrl refuses.
bool ParseHttpUrl(const std::string& url, HttpUrl* out);

}  // namespace vantrell::cli
